// Moved to the shared test support: tests/common/bolt_checker.h.
#pragma once
#include "tests/common/bolt_checker.h"
