#pragma once
// Runs testdata/oracle.py (python3-cryptography, python3-nacl, python3-cbor2) on a request of
// named byte strings and returns its named answers.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "testing/temp_dir.h"

namespace torvelin::keys {

using OracleFields = std::map<std::string, std::vector<uint8_t>>;

inline std::vector<uint8_t> Bytes(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The oracle's answers; fails the test (and returns what it got) when the oracle fails.
inline OracleFields RunOracle(const OracleFields& request) {
  testing::TempDir dir;
  {
    std::ofstream f(dir.Join("request"));
    for (const auto& [name, value] : request) f << name << ' ' << base::HexEncode(value) << '\n';
  }
  std::string out;
  const int rc = testing::RunCommand(
      "/usr/bin/python3 " TV_TESTDATA_DIR "/oracle.py " + dir.Join("request"), &out);
  EXPECT_EQ(rc, 0) << "the oracle (python3-cryptography, python3-nacl, python3-cbor2) failed";
  OracleFields answers;
  std::istringstream lines(out);
  std::string name, hex;
  while (lines >> name >> hex) {
    auto bytes = base::HexDecode(hex);
    EXPECT_TRUE(bytes) << name;
    if (bytes) answers[name] = *bytes;
  }
  return answers;
}

}  // namespace torvelin::keys
