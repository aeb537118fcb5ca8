#pragma once
// Test support (tests, benchmarks and fuzz seeds; never the program): the inputs of an
// existing-account genesis with fixed keys, phrase, random bytes and clock.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/hash.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/x25519.h"
#include "internal/identity/chain_test_util.h"
#include "internal/identity/genesis.h"
#include "internal/keys/device_identity.h"
#include "internal/platform/file.h"

namespace torvelin::identity {

inline constexpr int64_t kGenesisTestNow = 1766000000;  // 2025-12-17T19:33:20Z

// A 24-word phrase with a valid checksum (entropy 0x01 repeated).
inline std::string GenesisTestPhrase() {
  return "absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic "
         "avoid letter advice cage absurd amount doctor acoustic avoid letter advice comic";
}

// This device's key pairs grown from label.
inline keys::DeviceIdentity GenesisTestIdentity(std::string_view label = "genesis-device") {
  keys::DeviceIdentity id;
  const Bytes32 seed = base::Sha256Sum("signing:" + std::string(label));
  id.SigningPrivate = TestMust(crypto::Ed25519KeyFromSeed(seed), "ed25519 key");
  id.SigningPublic = crypto::Ed25519PublicHalf(id.SigningPrivate.Span());
  id.SigningKeyID = base::Sha256Sum(id.SigningPublic);
  Bytes32 wrap = base::Sha256Sum("wrap:" + std::string(label));
  crypto::ClampX25519(wrap);
  id.WrapPrivate = crypto::X25519Private(wrap);
  id.WrapPublic = TestMust(crypto::X25519Base(id.WrapPrivate), "x25519 key");
  id.WrapKeyID = base::Sha256Sum(id.WrapPublic);
  return id;
}

// The random bytes of a genesis: 128 bytes, none of the five draws all zero.
inline std::vector<uint8_t> GenesisTestRandom(uint8_t variant = 0) {
  std::vector<uint8_t> out;
  for (int block = 0; out.size() < 128; ++block) {
    const auto d =
        base::Sha256Sum("random:" + std::to_string(variant) + ":" + std::to_string(block));
    out.insert(out.end(), d.begin(), d.end());
  }
  out.resize(128);
  return out;
}

// A random source over fixed bytes that gives at most chunk bytes a read and counts its reads;
// at the end of its bytes it reports the end of input, or fail when set.
class ScriptedRandom final : public platform::Reader {
 public:
  explicit ScriptedRandom(std::vector<uint8_t> bytes, size_t chunk = 7)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    ++Reads;
    if (pos_ == bytes_.size()) {
      if (Fail) return std::unexpected(Fail);
      return 0;
    }
    const size_t n = std::min({buf.size(), chunk_, bytes_.size() - pos_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n,
                reinterpret_cast<uint8_t*>(buf.data()));
    pos_ += n;
    return n;
  }
  int Reads = 0;
  base::Error Fail;

 private:
  std::vector<uint8_t> bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

// The input of a genesis over phrase (the caller's buffer) and random; the clock reads
// kGenesisTestNow and half a second.
inline ExistingAccountGenesisInput GenesisTestInput(std::vector<uint8_t>& phrase,
                                                    platform::Reader* random) {
  ExistingAccountGenesisInput in;
  in.ServiceOrigin = "https://relay.example.test";
  in.AccountID = "acct-genesis";
  in.UserID = "user-genesis";
  in.DeviceID = "dev-genesis";
  in.Confirmed = true;
  in.RecoveryPhrase = phrase;
  in.Identity = GenesisTestIdentity();
  in.Random = random;
  in.Now = [] { return base::Time::Unix(kGenesisTestNow, 500'000'000); };
  return in;
}

inline std::vector<uint8_t> PhraseBytes(const std::string& phrase) {
  return {phrase.begin(), phrase.end()};
}

}  // namespace torvelin::identity
