#pragma once
// The test publisher key that the test-key trust unit holds: the "publisher" key of
// internal/plugin/remotemanifest/testdata/release_signer.py. Tests only.

namespace torvelin::plugin::compiledtrust {

inline constexpr char kTestPublisherKeyHex[] =
    "3426715535702b1ec58d39d6b2dffd71a23a7a5b2aa08095c836216ad9733968";

}  // namespace torvelin::plugin::compiledtrust
