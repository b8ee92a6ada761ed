// Start-up of pub. Its registries fill themselves on first use, so no order of static
// initialisation between packages can find them empty: the error bases start with "pub" at 0
// (err.h), the identifier prefixes with "qdb:", "qfile:" and "file:" (id.cpp), and
// ErrPermissionDenied carries kAccessErrBase + 1 from its declaration (err.h).
#include "pub/err.h"
