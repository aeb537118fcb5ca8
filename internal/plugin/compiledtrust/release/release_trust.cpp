// The trust unit of the product program: the publisher's provider-neutral root key, under which
// releases of the plug-in for linux/amd64 are signed (manifest version 2 with its release
// inventory), and its digest as the one publisher whose version-2 releases may be pinned. No
// balanced authorization and no legacy version-1 release is listed: none has been published. A
// release adds its rows here; the private half of the key is never part of the repository.
#include "internal/plugin/compiledtrust/compiled_trust.h"

namespace torvelin::plugin::compiledtrust {

const CompiledTrust& ProgramTrust() {
  static const CompiledTrust kTrust{
      .Ring = {{.Name = "torvelin-publisher-root-2026",
                .Key = "04724d41535d5607555c21080713b499a21a5ff50a382a56bef857d882ae78bb"}},
      .Balanced = {},
      .AllowLegacyV1 = true,
      .LegacyV1 = {},
      .V2Publishers = {MustRemotePluginDigest(
          "f2282d6627d3611df7d54f586185e96ec7b43c2ed6f22a61f9cdb2dfe3672334")},
      .Names = {.SourceRepository = "torvelin/torvelin-cloud-plugin",
                .ModulePath = "torvelin.dev/cloud-plugin"},
  };
  return kTrust;
}

}  // namespace torvelin::plugin::compiledtrust
