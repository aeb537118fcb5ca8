#include "internal/plugin/compiledtrust/compiled_trust.h"

namespace torvelin::plugin::compiledtrust {

base::Result<remotemanifest::VerifiedRemotePlugin> VerifyWithCompiledTrust(
    const std::string& executable, const CompiledTrust& trust) {
  auto signed_release =
      remotemanifest::VerifyRemotePluginDetailed(executable, trust.PublisherKeys, trust.Names);
  if (signed_release) return signed_release;
  base::Error balanced = base::NewError("no compiled Balanced plugin authorization");
  for (const remotemanifest::BalancedRemotePluginAuthorization& a : trust.Balanced) {
    auto authorized = remotemanifest::VerifyBalancedRemotePluginDetailed(executable, a);
    if (authorized) return authorized;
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
