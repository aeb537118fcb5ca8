#pragma once
// Runs testdata/chain_builder.py (python3-cbor2, python3-nacl): the chain it builds, decoded with
// the identity decoder, and its check of records and signatures made here.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/identity/chain_store_internal.h"
#include "internal/identity/chain_test_util.h"
#include "internal/identity/codec.h"
#include "testing/temp_dir.h"

namespace torvelin::identity {

using BuilderFields = std::map<std::string, std::vector<uint8_t>>;

inline BuilderFields ParseBuilderLines(const std::string& out) {
  BuilderFields fields;
  std::istringstream lines(out);
  std::string name, hex;
  while (lines >> name >> hex) {
    auto bytes = base::HexDecode(hex);
    EXPECT_TRUE(bytes) << name;
    if (bytes) fields[name] = *bytes;
  }
  return fields;
}

// The builder's path; tests of other packages set TV_CHAIN_BUILDER to this package's copy.
#ifndef TV_CHAIN_BUILDER
#define TV_CHAIN_BUILDER TV_TESTDATA_DIR "/chain_builder.py"
#endif

inline BuilderFields RunBuilder(const std::string& args) {
  std::string out;
  const int rc = testing::RunCommand("/usr/bin/python3 " TV_CHAIN_BUILDER " " + args, &out);
  EXPECT_EQ(rc, 0) << "chain_builder.py (python3-cbor2, python3-nacl) failed";
  return ParseBuilderLines(out);
}

// The builder's check of named records ("record.N") and signatures ("verify.N.*").
inline BuilderFields RunBuilderCheck(const BuilderFields& request) {
  testing::TempDir dir;
  {
    std::ofstream f(dir.Join("request"));
    for (const auto& [name, value] : request) f << name << ' ' << base::HexEncode(value) << '\n';
  }
  return RunBuilder("check " + dir.Join("request"));
}

// The builder's standard chain, verified at kBuilderNow: anchor, genesis roster of dev-a, dev-b
// and dev-c (authorities dev-a and dev-b, threshold 2), the pairing of dev-d, a renewal, the key
// replacement of dev-c and the atomic recovery step.
inline constexpr int64_t kBuilderNow = 1704067200;

struct BuiltChain {
  BuilderFields Fields;
  AccountTrustAnchorV1 Anchor;
  RosterManifestV1 Genesis, Pair, Renewal, Rekey;
  AtomicAuthorityRosterTransitionV1 Atomic;
  // By the builder's seed names: "dev-a" ... "dev-e", "dev-b#2", "dev-c#2" (signing keys only).
  std::map<std::string, TestDevice> Devices;
  crypto::Ed25519PrivateKey Root;
  Bytes32 RootPublic{};

  const TestDevice& Device(const std::string& name) const { return Devices.at(name); }
  Bytes32 Hash(const std::string& name) const {
    Bytes32 out{};
    const auto& v = Fields.at(name);
    std::copy(v.begin(), v.end(), out.begin());
    return out;
  }
};

// Checks a result against an expected text: empty for success; otherwise the exact message and
// the shared value that the error must be or wrap.
template <class T>
void ExpectOutcome(const base::Result<T>& got, const std::string& want, const base::Error& shared) {
  if (want.empty()) {
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return;
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), want);
  EXPECT_TRUE(base::Is(got.error(), shared));
}

template <class T>
T DecodeOrFail(const std::vector<uint8_t>& bytes, const char* what) {
  T record;
  const base::Error err = Decode(bytes, &record);
  EXPECT_FALSE(err) << what << ": " << err.Message();
  return record;
}

inline const BuiltChain& PythonChain() {
  static const BuiltChain kChain = [] {
    BuiltChain c;
    c.Fields = RunBuilder("build --now " + std::to_string(kBuilderNow));
    if (!c.Fields.contains("anchor")) return c;
    c.Anchor = DecodeOrFail<AccountTrustAnchorV1>(c.Fields.at("anchor"), "anchor");
    c.Genesis = DecodeOrFail<RosterManifestV1>(c.Fields.at("roster.genesis"), "genesis");
    c.Pair = DecodeOrFail<RosterManifestV1>(c.Fields.at("roster.pair"), "pair");
    c.Renewal = DecodeOrFail<RosterManifestV1>(c.Fields.at("roster.renewal"), "renewal");
    c.Rekey = DecodeOrFail<RosterManifestV1>(c.Fields.at("roster.rekey"), "rekey");
    c.Atomic = DecodeOrFail<AtomicAuthorityRosterTransitionV1>(c.Fields.at("atomic"), "atomic");
    for (const auto& [name, value] : c.Fields) {
      if (!name.starts_with("seed.") || value.size() != 32) continue;
      std::string id = name.substr(5);
      id = id.substr(0, id.find('#'));
      c.Devices.emplace(name.substr(5),
                        TestDeviceFromSeeds(id, std::span<const uint8_t, 32>(value.data(), 32)));
    }
    const auto& root = c.Fields.at("recovery_root_seed");
    c.Root = TestMust(crypto::Ed25519KeyFromSeed(std::span<const uint8_t, 32>(root.data(), 32)),
                      "root key");
    c.RootPublic = crypto::Ed25519PublicHalf(c.Root.Span());
    return c;
  }();
  return kChain;
}

// A small account of the builder's "renewal" or "sole" command: its anchor, its genesis roster
// verified on a clock at the builder's now, the builder's other fields and its devices' keys.
struct BuiltRenewal {
  BuilderFields Fields;
  AccountTrustAnchorV1 Anchor;
  RosterManifestV1 Genesis;
  Bytes32 RootPublic{};
  std::map<std::string, TestDevice> Devices;  // "dev-a", "dev-b", "dev-c" (signing keys only)

  const TestDevice& Device(const std::string& name) const { return Devices.at(name); }
  // The verified genesis roster (empty when the builder failed).
  VerifiedRoster Verified(base::Clock& clock) const;
  // The builder's record under name decoded as a T.
  template <class T>
  T Record(const std::string& name) const {
    return DecodeOrFail<T>(Fields.at(name), name.c_str());
  }
};

inline BuiltRenewal RunRenewalBuilder(const std::string& args) {
  BuiltRenewal b;
  b.Fields = RunBuilder(args);
  if (!b.Fields.contains("anchor")) return b;
  b.Anchor = b.Record<AccountTrustAnchorV1>("anchor");
  b.Genesis = b.Record<RosterManifestV1>("roster.genesis");
  for (const auto& [name, value] : b.Fields) {
    if (!name.starts_with("seed.") || value.size() != 32) continue;
    b.Devices.emplace(
        name.substr(5),
        TestDeviceFromSeeds(name.substr(5), std::span<const uint8_t, 32>(value.data(), 32)));
  }
  const auto& root = b.Fields.at("recovery_root_seed");
  const auto key = TestMust(
      crypto::Ed25519KeyFromSeed(std::span<const uint8_t, 32>(root.data(), 32)), "root key");
  b.RootPublic = crypto::Ed25519PublicHalf(key.Span());
  return b;
}

inline VerifiedRoster BuiltRenewal::Verified(base::Clock& clock) const {
  ChainState state;
  state.Version = 1;
  state.ExpectedRecoveryRoot = RootPublic;
  state.Anchor = Anchor;
  state.Steps.push_back(RosterStep::Plain(Genesis));
  auto head = VerifyChain(clock, state);
  EXPECT_TRUE(head) << head.error().Message();
  return head ? *head : VerifiedRoster{};
}

}  // namespace torvelin::identity
