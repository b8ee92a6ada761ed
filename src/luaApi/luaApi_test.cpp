#include "luaApi/luaApi.h"

#include <gtest/gtest.h>
namespace tavmira::luaApi {
TEST(Host, Smoke) {
  auto stub = std::make_shared<api::WebApiStub>();
  TextMap p;
  auto v = RunScriptWithTavmiraApi(stub, "s1", "u1",
                                   "local q = require('qdb') return q.bid .. q.hosturl", &p);
  ASSERT_TRUE(v) << v.error().Error_();
  EXPECT_EQ(v->AsText(), "u1localstub");
}
}  // namespace tavmira::luaApi
