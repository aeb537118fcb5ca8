#include "internal/sync/remote_bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/remote/bridge/forward_test_util.h"
#include "internal/remote/bridge/recording_publisher.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/remote/wire/envelope_v1.h"
#include "internal/sync/engine_test_peer.h"
#include "internal/sync/fake_adapter_test_util.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/ids.h"
#include "testing/temp_dir.h"

namespace torvelin::syncd {
namespace {

using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

class Bus : public EventPublisher {
 public:
  void Publish(const std::string& topic, const base::JsonValue& body) override {
    std::lock_guard lock(mu_);
    if (topic.starts_with("remote.")) notices_.emplace_back(topic, body);
  }
  std::vector<std::pair<std::string, base::JsonValue>> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, base::JsonValue>> notices_;
};

// Clean commits go nowhere: the test watches the remote road alone.
class NoFanOut : public FanOut {
 public:
  base::Error FanOutWithOptions(const base::Context&, adapter::Adapter*,
                                const std::vector<std::string>&, const FanOutOptions&) override {
    return {};
  }
};

// An engine in the legacy mode over one fake memory agent, its device "dev-1" (the fake adapter's
// provenance), with a recording publisher and the account's devices as recipients.
struct RemoteFixture {
  TempDir Tmp;
  std::string Dir = Tmp.Join("native");
  base::FakeClock Clock{base::Time::Unix(1704067200, 0)};
  std::unique_ptr<tcf::Store> Store;
  std::shared_ptr<testutil::FakeAdapter> Alpha =
      std::make_shared<testutil::FakeAdapter>("alpha", Clock);
  Bus EventBus;
  NoFanOut Fanout;
  remote::wire::testutil::Account Account = remote::wire::testutil::NewAccount({"dev-1", "dev-2"});
  remote::bridge::testutil::FakeResolver Resolver;
  remote::bridge::testutil::RecordingPublisher Publisher;
  std::unique_ptr<Orchestrator> Engine;

  RemoteFixture() {
    ::mkdir(Dir.c_str(), 0700);
    Store = std::make_unique<tcf::Store>(Tmp.Join("store"));
    EXPECT_FALSE(Store->Init());
    Config cfg;
    cfg.Dir = Dir;
    cfg.Store = Store.get();
    cfg.Adapters = {Alpha};
    cfg.Clock = &Clock;
    cfg.Events = &EventBus;
    cfg.Fanout = &Fanout;
    cfg.LocalDeviceID = "dev-1";
    auto o = Orchestrator::NewOrchestrator(std::move(cfg));
    EXPECT_TRUE(o) << (o ? "" : o.error().Message());
    if (o) Engine = std::move(*o);
    Resolver.Set(remote::bridge::testutil::AccountRecipients(Account));
  }
  ~RemoteFixture() {
    if (Engine) {
      EXPECT_FALSE(Engine->Close());
    }
  }
  bool Import(const std::string& id, const std::string& text) {
    const std::string p = Dir + "/alpha.md";
    WriteFileOrDie(p, id + "|" + text);
    return EngineTestPeer::HandleScanEvent(*Engine, p);
  }
};

// Each commit of the import road is forwarded once the publisher is set: sealed for the
// resolver's devices, opened by the other one; the sweeps then find nothing unsent. Without a
// publisher nothing is forwarded; a rule keeping the artifact local drops it with its notice.
TEST(RemoteBridgeTest, TheImportRoadForwardsEachCommit) {
  RemoteFixture f;
  ASSERT_TRUE(f.Engine);
  const std::string id = tcf::NewID();
  ASSERT_TRUE(f.Import(id, "before the publisher"));
  EXPECT_EQ(f.Publisher.Count(), 0u);

  f.Engine->SetRemoteEventPublisher(&f.Publisher);
  f.Engine->SetRecipientResolver(&f.Resolver);
  ASSERT_TRUE(f.Import(id, "remember the milk"));
  auto events = f.Publisher.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ArtifactID, id);
  EXPECT_EQ(events[0].Lane, remote::bridge::kLaneLive);
  EXPECT_EQ(events[0].Origin, "dev-1");
  EXPECT_EQ(events[0].Sequence, 2u);
  auto opened =
      remote::wire::OpenEnvelope(events[0].Bytes, "dev-2", f.Account.Device("dev-2").WrapPrivate);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_NE(opened->Event.Payload.Bytes.find("remember the milk"), std::string::npos);

  // Sent once: neither sweep offers it again; a restarted engine's backfill would.
  auto republished = f.Engine->RepublishLocalRemoteHeads(base::Background());
  EXPECT_FALSE(republished.Err);
  EXPECT_EQ(republished.Count, 0);
  EXPECT_EQ(f.Engine->BackfillLocalRemoteHeads(base::Background()).Count, 0);
  EXPECT_EQ(f.Publisher.Count(), 1u);

  auto local_only = std::make_shared<testutil::StaticRules>(std::vector<std::string>{});
  local_only->AllCandidates = true;  // every agent of the device, and nothing leaves it
  local_only->RemoteAllowed = false;
  f.Engine->SetOwnedRulesEngine(local_only);
  ASSERT_TRUE(f.Import(id, "keep this here"));
  EXPECT_EQ(f.Publisher.Count(), 1u);
  const auto notices = f.EventBus.Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, "remote.outbound_dropped");
  EXPECT_EQ(notices[0].second.Find("reason")->AsString(), "route.remote=exclude");

  f.Engine->SetRemoteEventPublisher(nullptr);
  EXPECT_FALSE(f.Engine->ForwardCommitted(id));
}

// The providers the daemon sets are the ones the remote road reads; the device key helper says
// when there is none.
TEST(RemoteBridgeTest, ProvidersAreReadAfresh) {
  RemoteFixture f;
  ASSERT_TRUE(f.Engine);
  EngineCore& core = EngineTestPeer::Core(*f.Engine);
  auto none = core.DevicePrivateKey();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "syncd: no device key provider configured");
  remote::bridge::testutil::FakeKeys keys{f.Account.Device("dev-1")};
  remote::bridge::testutil::FakeRosters rosters;
  remote::wire::testutil::FakeNamespaceKeys namespace_keys;
  f.Engine->SetDeviceKeyProvider(&keys);
  f.Engine->SetVerifiedRosterProvider(&rosters);
  f.Engine->SetNamespaceKeyProvider(&namespace_keys);
  auto key = core.DevicePrivateKey();
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(std::equal(key->begin(), key->end(), f.Account.Device("dev-1").WrapPrivate.begin()));
  EXPECT_EQ(core.VerifiedRosters(), &rosters);
  EXPECT_EQ(core.NamespaceKeys(), &namespace_keys);
  f.Engine->SetVerifiedRosterProvider(nullptr);
  EXPECT_EQ(core.VerifiedRosters(), nullptr);
}

// The heads already in the store are seeded as unsent when the engine is built, so the backfill
// offers them once.
TEST(RemoteBridgeTest, HeadsOfTheStoreAreSeededUnsent) {
  std::string id = tcf::NewID();
  {
    RemoteFixture first;
    ASSERT_TRUE(first.Engine);
    ASSERT_TRUE(first.Import(id, "made before the restart"));
    // The next engine opens the same store.
    ASSERT_FALSE(first.Engine->Close());
    first.Engine.reset();
    Config cfg;
    cfg.Dir = first.Dir;
    cfg.Store = first.Store.get();
    cfg.Adapters = {first.Alpha};
    cfg.Clock = &first.Clock;
    cfg.Fanout = &first.Fanout;
    cfg.LocalDeviceID = "dev-1";
    auto o = Orchestrator::NewOrchestrator(std::move(cfg));
    ASSERT_TRUE(o);
    first.Engine = std::move(*o);
    first.Engine->SetRemoteEventPublisher(&first.Publisher);
    first.Engine->SetRecipientResolver(&first.Resolver);
    EXPECT_EQ(first.Engine->BackfillLocalRemoteHeads(base::Background()).Count, 1);
    EXPECT_EQ(first.Engine->BackfillLocalRemoteHeads(base::Background()).Count, 0);
    ASSERT_EQ(first.Publisher.Count(), 1u);
    EXPECT_EQ(first.Publisher.Events()[0].ArtifactID, id);
  }
}

}  // namespace
}  // namespace torvelin::syncd
