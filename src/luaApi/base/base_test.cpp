// placeholder
#include <gtest/gtest.h>

#include "luaApi/base/lvm.h"
namespace tavmira::luaApi::base {
TEST(Lua, Smoke) {
  auto v = DoScriptOnceWithReturn("return 1+2", nullptr);
  ASSERT_TRUE(v) << v.error().Error_();
  EXPECT_EQ(v->AsInt(), 3);
}
}  // namespace tavmira::luaApi::base
