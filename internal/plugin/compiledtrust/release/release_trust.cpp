// The trust unit of the product program. No publisher key, authorization or legacy release is
// shipped yet: until a release of the plug-in is published with its key, every plug-in is refused
// ("plugin/proto: publisher trust unavailable"). A release adds its entries here.
#include "internal/plugin/compiledtrust/compiled_trust.h"

namespace torvelin::plugin::compiledtrust {

const CompiledTrust& ProgramTrust() {
  static const CompiledTrust kTrust{
      .PublisherKeys = {},
      .Balanced = {},
      .AllowLegacyV1 = false,
      .LegacyV1 = {},
      .V2Publishers = {},
      .Names = {.SourceRepository = "torvelin/torvelin-cloud-plugin",
                .ModulePath = "torvelin.dev/cloud-plugin"},
  };
  return kTrust;
}

}  // namespace torvelin::plugin::compiledtrust
