// The product program's trust unit, linked alone: it holds no test key and refuses a plug-in
// that no shipped key or authorization covers.
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"
#include "internal/plugin/compiledtrust/testkey/test_key.h"
#include "testing/temp_dir.h"

namespace torvelin::plugin::compiledtrust {
namespace {

TEST(ReleaseTrust, HoldsNoTestKey) {
  const CompiledTrust& trust = ProgramTrust();
  const std::vector<uint8_t> test_key = *base::HexDecode(kTestPublisherKeyHex);
  for (const auto& key : trust.PublisherKeys) EXPECT_NE(key, test_key);
  for (const auto& digest : trust.V2Publishers) EXPECT_NE(digest, base::Sha256Sum(test_key));
  for (const auto& a : trust.Balanced) EXPECT_NE(a.PublisherKeySHA256, base::Sha256Sum(test_key));
  EXPECT_FALSE(trust.Names.SourceRepository.empty());
  EXPECT_FALSE(trust.Names.ModulePath.empty());
}

TEST(ReleaseTrust, RefusesAnUnshippedPlugin) {
  torvelin::testing::TempDir dir;
  auto got = VerifyWithCompiledTrust(dir.Join("plugin"), ProgramTrust());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "provider manifest: plugin/proto: publisher trust unavailable; balanced "
            "authorization: no compiled Balanced plugin authorization");
}

}  // namespace
}  // namespace torvelin::plugin::compiledtrust
