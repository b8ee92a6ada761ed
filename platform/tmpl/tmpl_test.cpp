#include <gtest/gtest.h>
TEST(Tmpl, Placeholder) {}
