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
  const std::vector<std::vector<uint8_t>> keys = RemotePluginPublisherKeys(trust);
  for (const auto& key : keys) EXPECT_NE(key, test_key);
  // The version-2 publisher the trust state pins is the ring's own key.
  ASSERT_EQ(trust.V2Publishers.size(), 1u);
  EXPECT_EQ(trust.V2Publishers[0], base::Sha256Sum(keys[0]));
  for (const auto& digest : trust.V2Publishers) EXPECT_NE(digest, base::Sha256Sum(test_key));
  for (const auto& a : trust.Balanced) EXPECT_NE(a.PublisherKeySHA256, base::Sha256Sum(test_key));
  EXPECT_FALSE(trust.Names.SourceRepository.empty());
  EXPECT_FALSE(trust.Names.ModulePath.empty());
}

TEST(ReleaseTrust, RefusesAnUnshippedPlugin) {
  torvelin::testing::TempDir dir;
  auto got = VerifyWithCompiledTrust(dir.Join("plugin"), ProgramTrust());
  ASSERT_FALSE(got.has_value());
  const std::string text = got.error().Message();
  EXPECT_TRUE(text.starts_with("provider manifest: plugin/proto: open signed remote manifest: "))
      << text;
  EXPECT_TRUE(text.ends_with("; balanced authorization: no compiled Balanced plugin authorization"))
      << text;
}

}  // namespace
}  // namespace torvelin::plugin::compiledtrust
