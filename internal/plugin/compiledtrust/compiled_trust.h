#pragma once
// The trust material compiled into the program: the publisher keys that sign the remote plug-in's
// manifests and release inventories, the balanced authorizations (exact releases accepted by
// their executable digest), the legacy releases still allowed, the digests of the publishers whose
// version-2 releases may be pinned, and the publisher's fixed source repository and module path
// that every release inventory must name. It is build-time data: nothing here reads
// configuration, the environment or files of its own.
//
// The program links exactly one trust unit, which defines ProgramTrust(): the release unit
// (tv_compiledtrust_release) in the product program, the test-key unit
// (tv_compiledtrust_testkey) in test programs only.

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugin/remotemanifest/records.h"
#include "internal/plugin/remotemanifest/verify.h"
#include "internal/plugin/truststate/store.h"

namespace torvelin::plugin::compiledtrust {

struct CompiledTrust {
  std::vector<std::vector<uint8_t>> PublisherKeys;  // Ed25519 public keys, in ring order
  std::vector<remotemanifest::BalancedRemotePluginAuthorization> Balanced;  // tried in order
  bool AllowLegacyV1 = false;
  std::vector<truststate::LegacyIdentity> LegacyV1;
  std::vector<remotemanifest::Bytes32> V2Publishers;
  remotemanifest::ReleaseNames Names;
};

// The trust of this program: defined by the trust unit it links, built once.
const CompiledTrust& ProgramTrust();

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
