#pragma once
// Test support (tests and benchmarks; never the program): runs testdata/release_signer.py
// (python3-cbor2, python3-nacl), which signs a release of an executable with a test key and writes
// its manifest (and, for v2, its inventory) beside it, and reads back the digests it printed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json_value.h"
#include "internal/plugin/remotemanifest/records.h"
#include "internal/plugin/remotemanifest/verify.h"

namespace torvelin::plugin::remotemanifest::testutil {

inline constexpr char kSignerScript[] =
    TV_SOURCE_DIR "/internal/plugin/remotemanifest/testdata/release_signer.py";

// What the signer printed.
struct SignedRelease {
  std::vector<uint8_t> PublisherKey;  // the test publisher key
  std::vector<uint8_t> OtherKey;      // a second test key, signing nothing by default
  Bytes32 PublisherKeySHA256{};
  Bytes32 BinarySHA256{};
  Bytes32 ManifestSHA256{};
  Bytes32 InventorySHA256{};
  BalancedRemotePluginAuthorization Authorization;  // kind "balanced" only
};

// Copies a program to path with mode 0755.
inline void InstallExecutable(const std::string& from, const std::string& path) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  ASSERT_TRUE(in.good() && out.good()) << "copy " << from << " to " << path;
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

namespace internal {

inline std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::vector<uint8_t> HexField(const base::JsonValue& v, std::string_view name) {
  const base::JsonValue* f = v.Find(name);
  if (f == nullptr) return {};
  auto bytes = base::HexDecode(f->AsString());
  return bytes ? *bytes : std::vector<uint8_t>{};
}

inline Bytes32 Fixed(const std::vector<uint8_t>& b) {
  Bytes32 out{};
  if (b.size() == out.size()) std::copy(b.begin(), b.end(), out.begin());
  return out;
}

inline uint64_t Number(const base::JsonValue& v, std::string_view name) {
  const base::JsonValue* f = v.Find(name);
  if (f == nullptr) return 0;
  auto n = f->AsUint64();
  return n ? *n : 0;
}

}  // namespace internal

// Signs the executable as kind "v1", "v2" or "balanced" with names and one change (edits, a JSON
// object; release_signer.py says what it may hold).
inline SignedRelease SignRelease(const std::string& executable, std::string_view kind,
                                 const ReleaseNames& names, const std::string& edits = "{}") {
  using internal::Fixed;
  using internal::HexField;
  const std::string command = std::string("/usr/bin/python3 ") + kSignerScript + " --executable " +
                              internal::ShellQuote(executable) + " --kind " + std::string(kind) +
                              " --repository " + internal::ShellQuote(names.SourceRepository) +
                              " --module-path " + internal::ShellQuote(names.ModulePath) +
                              " --edits " + internal::ShellQuote(edits);
  SignedRelease out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  if (::pclose(p) != 0) {
    ADD_FAILURE() << command << " failed";
    return out;
  }
  auto doc = base::ParseJson(text);
  if (!doc) {
    ADD_FAILURE() << "signer output: " << doc.error().Message();
    return out;
  }
  out.PublisherKey = HexField(*doc, "publisherKey");
  out.OtherKey = HexField(*doc, "otherKey");
  out.PublisherKeySHA256 = Fixed(HexField(*doc, "publisherKeySha256"));
  out.BinarySHA256 = Fixed(HexField(*doc, "binarySha256"));
  out.ManifestSHA256 = Fixed(HexField(*doc, "manifestSha256"));
  out.InventorySHA256 = Fixed(HexField(*doc, "inventorySha256"));
  if (const base::JsonValue* a = doc->Find("authorization")) {
    BalancedRemotePluginAuthorization& r = out.Authorization;
    r.GOOS = a->Find("goos")->AsString();
    r.GOARCH = a->Find("goarch")->AsString();
    r.PluginVersion = a->Find("pluginVersion")->AsString();
    r.Sequence = internal::Number(*a, "sequence");
    r.RollbackFloor = internal::Number(*a, "rollbackFloor");
    if (const base::JsonValue* prev = a->Find("previous"); prev != nullptr && !prev->IsNull()) {
      r.Previous = RemotePluginPrevious{internal::Number(*prev, "sequence"),
                                        prev->Find("pluginVersion")->AsString(),
                                        Fixed(HexField(*prev, "inventorySha256"))};
    }
    for (const base::JsonValue& c : a->Find("capabilities")->Items()) {
      r.Capabilities.push_back(c.AsString());
    }
    r.BinarySHA256 = Fixed(HexField(*a, "binarySha256"));
    r.PublisherKeySHA256 = Fixed(HexField(*a, "publisherKeySha256"));
  }
  return out;
}

}  // namespace torvelin::plugin::remotemanifest::testutil
