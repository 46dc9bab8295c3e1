// A key pair made with pq-keygen -out in a fresh directory, for the pq command tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/cli_run.h"
#include "support/temp_dir.h"

namespace qorm2 {

// Not in an unnamed namespace: every test file of the program shares these (GoogleTest
// wants one fixture class per suite).
class PqCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix = dir.path("alice");
    auto r = test::runCli({"pq-keygen", "-out", prefix});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "Saved CNSA 2.0 Hybrid keys: " + prefix + ".pub.json & " + prefix + ".sec.json\n");
    ASSERT_EQ(r.err, "");
    pub = prefix + ".pub.json";
    sec = prefix + ".sec.json";
  }
  test::TempDir dir;
  std::string prefix, pub, sec;
};

}  // namespace qorm2
