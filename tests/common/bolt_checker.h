// The bbolt checker (tests/go/bolt) as the bolt peer tests call it; BOLTCHECK is its path,
// empty when it was not built.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/common/helpers.h"

namespace {

const char* Checker() {
  static const char* path = BOLTCHECK;
  return path;
}

#define NEED_CHECKER()                                                                      \
  if (std::string(Checker()).empty() || !std::filesystem::exists(Checker()))                \
  GTEST_SKIP() << "go or golang-github-coreos-bbolt-dev is missing: the bbolt checker was " \
                  "not built"

// Runs the checker and returns its standard output; fails the test on a non-zero exit.
std::string RunChecker(const std::string& args) {
  std::string cmd = std::string(Checker()) + " " + args;
  auto r = tavmira::tests::RunCommand(cmd);
  EXPECT_TRUE(r.ok()) << cmd << " failed";
  return r.output;
}

}  // namespace
