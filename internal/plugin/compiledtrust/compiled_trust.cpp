/*
 * Turns the compiled trust tables into checked keys, digests and a policy, and judges an
 * executable against them. Ring keys and digests both pass through LowerHex, so one rule decides
 * what counts as well-formed hex. The ring validator returns a broken rule as an error, while
 * RemotePluginPublisherKeys and MustRemotePluginDigest end the process with status 2.
 * VerifyWithCompiledTrust validates the ring again on each call, then tries the signed manifest
 * before the balanced authorizations.
 */
#include "internal/plugin/compiledtrust/compiled_trust.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/text.h"

namespace torvelin::plugin::compiledtrust {
namespace {

[[noreturn]] void StopFaultyBuild(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  // _Exit runs no exit handlers or static destructors and need not flush stdio, so the text is
  // flushed first.
  std::_Exit(2);
}

// The bytes of text when it is exactly the lower-case hex form of n bytes.
std::optional<std::vector<uint8_t>> LowerHex(std::string_view text, size_t n) {
  auto bytes = base::HexDecode(text);
  // Encoding the bytes again catches upper-case digits: 64 'A's spell 32 bytes, but those encode
  // to 64 'a's, which differ from the text.
  if (!bytes || bytes->size() != n || base::HexEncode(*bytes) != text) return std::nullopt;
  return *bytes;
}

}  // namespace

base::Result<std::vector<std::vector<uint8_t>>> ValidateCompiledRemotePluginPublisherKeyRing(
    std::span<const PublisherKeyEntry> ring) {
  if (ring.empty() || ring.size() > kMaxPublisherKeys) {
    return std::unexpected(base::Errorf("must contain between 1 and {} keys", kMaxPublisherKeys));
  }
  std::set<std::string> names;
  std::set<std::vector<uint8_t>> seen;
  std::vector<std::vector<uint8_t>> keys;
  for (size_t i = 0; i < ring.size(); ++i) {
    const PublisherKeyEntry& e = ring[i];
    if (e.Name.empty() || base::TrimSpace(e.Name) != e.Name) {
      return std::unexpected(base::Errorf("entry {} has an invalid name", i));
    }
    if (!names.insert(e.Name).second) {
      return std::unexpected(base::Errorf("entry {} duplicates name {}", i, base::Quote(e.Name)));
    }
    auto key = LowerHex(e.Key, 32);
    if (!key) return std::unexpected(base::Errorf("entry {} has an invalid Ed25519 public key", i));
    // 64 '0' digits are well-formed hex for 32 bytes and pass LowerHex, so this key needs a check
    // of its own.
    if (std::all_of(key->begin(), key->end(), [](uint8_t b) { return b == 0; })) {
      return std::unexpected(base::Errorf("entry {} has an all-zero Ed25519 public key", i));
    }
    // The set takes a copy of the key, so moving the original into the result below leaves later
    // comparisons intact.
    if (!seen.insert(*key).second) {
      return std::unexpected(base::Errorf("entry {} duplicates a public key", i));
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

std::vector<std::vector<uint8_t>> RemotePluginPublisherKeys(const CompiledTrust& trust) {
  auto keys = ValidateCompiledRemotePluginPublisherKeyRing(trust.Ring);
  if (!keys) {
    StopFaultyBuild("invalid compiled remote-plugin publisher key ring: " + keys.error().Message());
  }
  return std::move(*keys);
}

remotemanifest::Bytes32 MustRemotePluginDigest(std::string_view hex) {
  auto bytes = LowerHex(hex, 32);
  if (!bytes) StopFaultyBuild("invalid compiled remote plugin digest");
  remotemanifest::Bytes32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

base::Result<remotemanifest::VerifiedRemotePlugin> VerifyWithCompiledTrust(
    const std::string& executable, const CompiledTrust& trust) {
  auto signed_release = remotemanifest::VerifyRemotePluginDetailed(
      executable, RemotePluginPublisherKeys(trust), trust.Names);
  if (signed_release) return signed_release;
  base::Error balanced = base::NewError("no compiled Balanced plugin authorization");
  for (const remotemanifest::BalancedRemotePluginAuthorization& a : trust.Balanced) {
    auto authorized = remotemanifest::VerifyBalancedRemotePluginDetailed(executable, a);
    if (authorized) return authorized;
    // Overwritten on each turn: after two failing entries only the second one's failure reaches
    // the message.
    balanced = authorized.error();
  }
  return std::unexpected(base::Errorf("provider manifest: {}; balanced authorization: {}",
                                      signed_release.error(), balanced));
}

truststate::Policy TrustPolicy(const CompiledTrust& trust) {
  truststate::Policy p;
  p.AllowLegacyV1 = trust.AllowLegacyV1;
  p.LegacyV1 = trust.LegacyV1;
  p.V2Publishers = trust.V2Publishers;
  return p;
}

}  // namespace torvelin::plugin::compiledtrust
