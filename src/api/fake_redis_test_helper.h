// Moved to the shared test support: tests/common/fake_redis.h.
#pragma once
#include "tests/common/fake_redis.h"
