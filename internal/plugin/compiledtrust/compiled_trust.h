#pragma once
// The trust material compiled into the program: the ring of publisher keys that sign the remote
// plug-in's manifests and release inventories, the balanced authorizations (exact releases
// accepted by their executable digest), the legacy releases still allowed, the digests of the
// publishers whose version-2 releases may be pinned, and the publisher's fixed source repository
// and module path that every release inventory must name. It is build-time data: nothing here
// reads configuration, the environment or files of its own.
//
// The program links exactly one trust unit, which defines ProgramTrust(): the release unit
// (tv_compiledtrust_release) in the product program, the test-key unit
// (tv_compiledtrust_testkey) in test programs only. A unit that breaks the table rules (a digest
// that is not 64 lower-case hex digits, an invalid ring) can only come from a faulty build: the
// program stops with the rule's text before any command runs (CheckProgramTrust).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugin/remotemanifest/records.h"
#include "internal/plugin/remotemanifest/verify.h"
#include "internal/plugin/truststate/store.h"

namespace torvelin::plugin::compiledtrust {

inline constexpr size_t kMaxPublisherKeys = 8;

// One publisher key of the ring: a label and the Ed25519 public key as 64 lower-case hex digits.
struct PublisherKeyEntry {
  std::string Name;
  std::string Key;
};

struct CompiledTrust {
  std::vector<PublisherKeyEntry> Ring;  // 1 to 8 entries, in the order keys are tried
  std::vector<remotemanifest::BalancedRemotePluginAuthorization> Balanced;  // tried in order
  bool AllowLegacyV1 = false;
  std::vector<truststate::LegacyIdentity> LegacyV1;
  std::vector<remotemanifest::Bytes32> V2Publishers;
  remotemanifest::ReleaseNames Names;
};

// The trust of this program: defined by the trust unit it links, built once.
const CompiledTrust& ProgramTrust();

// The ring's public keys in ring order, or the first broken rule: "must contain between 1 and 8
// keys", "entry N has an invalid name" (empty or with white space around it), "entry N
// duplicates name \"X\"", "entry N has an invalid Ed25519 public key" (not 64 lower-case hex
// digits), "entry N has an all-zero Ed25519 public key", "entry N duplicates a public key"
// (N counts from 0).
base::Result<std::vector<std::vector<uint8_t>>> ValidateCompiledRemotePluginPublisherKeyRing(
    std::span<const PublisherKeyEntry> ring);

// The validated keys of trust's ring; an invalid ring stops the program ("invalid compiled
// remote-plugin publisher key ring: <rule>").
std::vector<std::vector<uint8_t>> RemotePluginPublisherKeys(const CompiledTrust& trust);

// Builds ProgramTrust() and validates its ring; stops the program on a faulty table. main calls
// it first. (Inline: only programs that link a trust unit call it.)
inline void CheckProgramTrust() { (void)RemotePluginPublisherKeys(ProgramTrust()); }

// The 32 bytes of a compiled digest; anything but exactly 64 lower-case hex digits stops the
// program ("invalid compiled remote plugin digest").
remotemanifest::Bytes32 MustRemotePluginDigest(std::string_view hex);

// The release the executable is, by its signed manifest under trust's keys, else by the first of
// trust's balanced authorizations that matches it. When both fail: "provider manifest: <manifest
// failure>; balanced authorization: <failure>", both messages printed and neither wrapped (the
// last authorization's failure, or "no compiled Balanced plugin authorization" when there is
// none).
base::Result<remotemanifest::VerifiedRemotePlugin> VerifyWithCompiledTrust(
    const std::string& executable, const CompiledTrust& trust);

// The pinned trust state's policy from trust: fresh copies of its lists.
truststate::Policy TrustPolicy(const CompiledTrust& trust);

}  // namespace torvelin::plugin::compiledtrust
