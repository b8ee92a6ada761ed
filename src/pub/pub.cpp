// Start-up of the package lives with the registries it fills.
#include "pub/err.h"
