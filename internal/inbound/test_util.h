#pragma once
// Shared fixtures of the inbound store tests.

#include <string>

#include "internal/base/hash.h"
#include "testing/temp_dir.h"

namespace torvelin::inbound::testutil {

inline std::string Hex(std::string_view s) { return base::Sha256Hex(s); }

// A 64-digit lower-case digest derived from a label.
inline std::string Digest(std::string_view label) { return Hex(std::string("d:") + std::string(label)); }

// Runs the independent python encoder on a record file; "ok" when it reproduces the file.
inline std::string RunOracle(const std::string& args) {
  std::string out;
  torvelin::testing::RunCommand("/usr/bin/python3 " TV_TESTDATA_DIR "/record_oracle.py " + args +
                                    " 2>&1",
                                &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace torvelin::inbound::testutil
