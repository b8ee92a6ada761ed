// Moved to the shared test support: tests/common/mem_store.h.
#pragma once
#include "tests/common/mem_store.h"
