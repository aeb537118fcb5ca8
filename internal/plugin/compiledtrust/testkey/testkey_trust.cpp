// The trust unit of test programs: the test publisher key of
// internal/plugin/remotemanifest/testdata/release_signer.py (its "publisher" key, whose private
// half that script derives from a fixed label) and the names that script is given. Never linked
// into the product program.
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"
#include "internal/plugin/compiledtrust/testkey/test_key.h"

namespace torvelin::plugin::compiledtrust {

const CompiledTrust& ProgramTrust() {
  static const CompiledTrust kTrust = [] {
    CompiledTrust t;
    t.Ring = {{.Name = "test-publisher", .Key = kTestPublisherKeyHex}};
    t.V2Publishers = {base::Sha256Sum(*base::HexDecode(kTestPublisherKeyHex))};
    t.Names = {.SourceRepository = "torvelin-test/cloud-plugin",
               .ModulePath = "example.test/torvelin-cloud-plugin"};
    return t;
  }();
  return kTrust;
}

}  // namespace torvelin::plugin::compiledtrust
