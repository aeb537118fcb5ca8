#pragma once
// Shared fixtures of the inbound store tests.

#include <string>

#include "internal/remote/inboundstore/test_fixtures.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::inboundstore::testutil {

// Runs the independent python encoder on a record file; "ok" when it reproduces the file.
inline std::string RunOracle(const std::string& args) {
  std::string out;
  torvelin::testing::RunCommand(
      "/usr/bin/python3 " TV_TESTDATA_DIR "/record_oracle.py " + args + " 2>&1", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace torvelin::remote::inboundstore::testutil
