#include <gtest/gtest.h>
#include "platform/hprose/hprose.h"
