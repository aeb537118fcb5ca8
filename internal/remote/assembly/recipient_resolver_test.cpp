#include "internal/remote/assembly/recipient_resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace torvelin::remote::assembly {
namespace {

using std::chrono::seconds;

std::vector<uint8_t> Key(uint8_t b, size_t n = 32) { return std::vector<uint8_t>(n, b); }

// The relay's device list, counted.
class Lister final : public AccountDeviceLister {
 public:
  std::vector<proto::RemoteAccountDevice> Devices;
  base::Error Fail;
  int Calls = 0;
  base::Result<std::vector<proto::RemoteAccountDevice>> ListAccountDevices(
      const base::Context&) override {
    ++Calls;
    if (Fail) return std::unexpected(Fail);
    return Devices;
  }
};

std::vector<std::string> IDs(const std::vector<syncd::Recipient>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.DeviceID);
  return out;
}

class RecipientResolverTest : public ::testing::Test {
 protected:
  RecipientResolver::Options Opts(AccountDeviceLister* lister, std::string pins = "") {
    RecipientResolver::Options o;
    o.Lister = lister;
    o.DeviceID = [this] { return self_id_; };
    o.SelfPublic = [this]() -> base::Result<std::vector<uint8_t>> {
      if (self_fail_) return std::unexpected(self_fail_);
      return Key(0x11);
    };
    o.Logger = &log_;
    o.Clock = &clock_;
    o.PinsPath = std::move(pins);
    return o;
  }
  std::string self_id_ = "self";
  base::Error self_fail_;
  base::CapturingLogger log_;
  base::FakeClock clock_;
};

// This device first; the relay's devices after it, each once, with a 32-byte key.
TEST_F(RecipientResolverTest, ThisDeviceFirstThenWellFormedRelayDevices) {
  Lister relay;
  relay.Devices = {{"self", Key(0x99)},  {"b", Key(0x22)}, {"", Key(0x23)},    {"c", Key(0x24, 31)},
                   {"d", Key(0x25, 33)}, {"b", Key(0x26)}, {"e", std::nullopt}};
  RecipientResolver r(Opts(&relay));
  auto got = r.Recipients("any-namespace");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"self", "b"}));
  EXPECT_EQ((*got)[0].PubKey[0], 0x11);
  auto info = log_.Find("recipient resolver: account devices resolved");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(*info[0].Attr("recipient_count")->Get<int64_t>(), 2);
  EXPECT_EQ(*info[0].Attr("device_count")->Get<int64_t>(), 7);

  // No lister: this device alone, cached; no device ID either: empty, no error.
  RecipientResolver alone(Opts(nullptr));
  EXPECT_EQ(IDs(*alone.Recipients("")), std::vector<std::string>{"self"});
  self_id_.clear();
  EXPECT_TRUE(alone.Recipients("")->size() == 1) << "cached";
  RecipientResolver none(Opts(nullptr));
  EXPECT_TRUE(none.Recipients("")->empty());
  // This device's key unreadable: left out with a warning, the rest counts.
  self_id_ = "self";
  self_fail_ = base::NewError("secret store locked");
  RecipientResolver no_self(Opts(&relay));
  EXPECT_EQ(IDs(*no_self.Recipients("")), (std::vector<std::string>{"self", "b"}))
      << "the relay's entry for this device is taken when its own key cannot be read";
  EXPECT_EQ(log_.Find("recipient resolver: load self wrap pubkey failed").size(), 1u);
}

TEST_F(RecipientResolverTest, CacheLivesThirtySecondsAndFailuresKeepNothing) {
  Lister relay;
  relay.Devices = {{"b", Key(0x22)}};
  RecipientResolver r(Opts(&relay));
  ASSERT_TRUE(r.Recipients("").has_value());
  clock_.Advance(seconds(10));
  ASSERT_TRUE(r.Recipients("").has_value());
  EXPECT_EQ(relay.Calls, 1);
  clock_.Advance(seconds(21));
  ASSERT_TRUE(r.Recipients("").has_value());
  EXPECT_EQ(relay.Calls, 2);
  clock_.Advance(seconds(1));
  r.InvalidateAll();
  ASSERT_TRUE(r.Recipients("").has_value());
  EXPECT_EQ(relay.Calls, 3);
  // A failed listing: no list, even though this device's key loaded, and nothing cached.
  r.InvalidateAll();
  relay.Fail = ErrRemotePluginReconnecting;
  auto failed = r.Recipients("");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "recipient resolver: refresh failed: daemon: remote plugin reconnecting");
  EXPECT_TRUE(base::Is(failed.error(), ErrRemotePluginReconnecting));
  EXPECT_FALSE(r.Recipients("").has_value());
  EXPECT_EQ(relay.Calls, 5);
}

// The relay cannot swap a device's key: the first key seen for an identifier is pinned, also
// across restarts, and a device whose key changed is left out with a warning. A device paired
// again comes with a new identifier and is taken.
TEST_F(RecipientResolverTest, WrapKeysArePinnedPerDeviceAcrossRestarts) {
  torvelin::testing::TempDir dir;
  const std::string pins = dir.Join(std::string(kRecipientPinsFileName));
  Lister relay;
  relay.Devices = {{"b", Key(0x22)}, {"c", Key(0x33)}};
  {
    RecipientResolver r(Opts(&relay, pins));
    EXPECT_EQ(IDs(*r.Recipients("")), (std::vector<std::string>{"self", "b", "c"}));
  }
  relay.Devices = {{"b", Key(0x66)}, {"c", Key(0x33)}, {"b-repaired", Key(0x66)}};
  RecipientResolver restarted(Opts(&relay, pins));
  auto got = restarted.Recipients("");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"self", "c", "b-repaired"}));
  auto warned = log_.Find("recipient resolver: device wrap key changed; device left out");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].Attr("device_id")->Get<std::string>(), "b");
  // Without a pins file the pins last as long as the resolver.
  RecipientResolver fresh(Opts(&relay));
  EXPECT_EQ(IDs(*fresh.Recipients("")), (std::vector<std::string>{"self", "b", "c", "b-repaired"}));
}

}  // namespace
}  // namespace torvelin::remote::assembly
