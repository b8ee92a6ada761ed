// EXPECT_OK and ASSERT_OK for std::expected results (pub::Result, pub::Status): a failure
// prints the expression and the error it carried.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <sstream>
#include <string>

namespace tavmira::tests {

// The text of an error: message() (pub::Error), else what streaming it writes.
template <class E>
std::string ErrorText(const E& e) {
  if constexpr (requires { e.message(); }) {
    return std::string(e.message());
  } else {
    std::ostringstream out;
    out << e;
    return out.str();
  }
}

template <class T, class E>
::testing::AssertionResult IsOk(const char* text, const std::expected<T, E>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text << " failed: " << ErrorText(r.error());
}

}  // namespace tavmira::tests

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::tavmira::tests::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::tavmira::tests::IsOk, expr)
