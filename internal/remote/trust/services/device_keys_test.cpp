#include "internal/remote/trust/services/device_keys.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/secrets/store.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::trust::services {
namespace {

struct Fixture {
  testing::TempDir Dir;
  std::shared_ptr<keys::AtomicSecretsStore> Secrets =
      keys::NewAtomicSecretsStore(secrets::Store(Dir.Join("secrets")));
  DeviceKeyProvider Provider(bool with_identity = true) const {
    std::optional<keys::DeviceIdentityStore> identity;
    if (with_identity) identity = keys::DeviceIdentityStore{Secrets};
    return DeviceKeyProvider(keys::NewDeviceKeyStore(Secrets), identity);
  }
};

// Whichever call comes first on a device without keys creates them, and all three then agree.
TEST(DeviceKeyProviderTest, AllCallsServeTheSameKeys) {
  for (int first = 0; first < 3; ++first) {
    SCOPED_TRACE(first);
    Fixture f;
    DeviceKeyProvider p = f.Provider();
    const bool made = first == 0   ? p.Public().has_value()
                      : first == 1 ? p.Private().has_value()
                                   : p.Identity().has_value();
    ASSERT_TRUE(made);
    auto identity = p.Identity();
    ASSERT_TRUE(identity) << identity.error().Message();
    auto pub = p.Public();
    ASSERT_TRUE(pub) << pub.error().Message();
    EXPECT_EQ(*pub, std::vector<uint8_t>(identity->WrapPublic.begin(), identity->WrapPublic.end()));
    auto priv = p.Private();
    ASSERT_TRUE(priv) << priv.error().Message();
    EXPECT_TRUE(*priv == identity->WrapPrivate);
    // A second provider over the same store (another process) sees the same keys.
    EXPECT_EQ(f.Provider().Public(), pub);
  }
}

TEST(DeviceKeyProviderTest, Failures) {
  Fixture f;
  auto missing = f.Provider(false).Identity();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrDeviceIdentityUnavailable);
  EXPECT_EQ(missing.error().Message(), "daemon: device identity provider unavailable");

  // A stored wrap key that is not a clamped scalar fails every call with the key store's error.
  std::array<uint8_t, 32> unclamped{};
  unclamped.fill(0xff);
  ASSERT_FALSE(
      secrets::Store(f.Dir.Join("secrets"))
          .Put(keys::kDeviceArtifact, keys::kWrapKeyName, base::Base64StdEncode(unclamped)));
  DeviceKeyProvider p = f.Provider();
  auto pub = p.Public();
  ASSERT_FALSE(pub);
  EXPECT_TRUE(base::Is(pub.error(), keys::ErrX25519NotClamped)) << pub.error().Message();
  auto priv = p.Private();
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().Message(), pub.error().Message());
  auto identity = p.Identity();
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().Message(), pub.error().Message());
}

}  // namespace
}  // namespace torvelin::remote::trust::services
