#include "internal/remote/bridge/sweeps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/remote/bridge/head_key.h"
#include "internal/tcf/core/store_test_util.h"

namespace torvelin::remote::bridge {
namespace {

using base::Time;

constexpr char kLocal[] = "dev-local";
constexpr char kFingerprint[] = "dev-a\ndev-local";

// The engine's side of the sweeps. Forwarding hands every head over (unless told to fail) and
// records it as republished, as the engine's forwarding does.
class FakeEngine : public SweepEngine {
 public:
  bool RemotePublisherSet() override { return Publisher; }
  std::string LocalDeviceID() override { return Local; }
  std::string AccountRecipientsFingerprint() override { return Fingerprint; }
  bool InUnresolvedConflict(const tcf::Artifact& a) override {
    return Conflicted.contains(a.ArtifactID);
  }
  bool RemoteProjectAuthorized(const tcf::Artifact& a) override {
    return !Unauthorized.contains(a.ArtifactID);
  }
  bool ForwardCommitted(const std::string& artifact_id) override {
    Forwarded.push_back(artifact_id);
    if (!ForwardOk) return false;
    for (std::string_view kind : tcf::kAllKinds) {
      auto a = Store->ReadArtifact(kind, artifact_id);
      if (!a) continue;
      auto last = Store->LastEvent(kind, artifact_id);
      Heads->MarkRepublishedLocalRemoteHead(artifact_id, last->Header.Branch, a->HeadEventHash,
                                            Fingerprint);
    }
    return true;
  }

  const tcf::Store* Store = nullptr;
  RemoteHeads* Heads = nullptr;
  bool Publisher = true;
  bool ForwardOk = true;
  std::string Local = kLocal;
  std::string Fingerprint = kFingerprint;
  std::set<std::string> Conflicted, Unauthorized;
  std::vector<std::string> Forwarded;
};

class SweepsTest : public tcf::testutil::StoreFixture {
 protected:
  // Starts the bookkeeping as a daemon start does: every head of the store seeded.
  void Restart() {
    heads_ = std::make_unique<RemoteHeads>(RemoteHeads::Config{&clock_, nullptr, nullptr},
                                           BuildRemoteRepublishedHeadIndex(&GetStore()));
    engine_.Store = &GetStore();
    engine_.Heads = heads_.get();
    engine_.Forwarded.clear();
  }

  // An artifact whose one event, made at t by device, is its head.
  std::string Make(std::string_view kind, const std::string& id, Time t,
                   std::string device = kLocal) {
    tcf::Artifact a = tcf::testutil::NewRecord(kind, id);
    a.CreatedAt = a.UpdatedAt = t;
    EXPECT_FALSE(GetStore().WriteArtifact(a));
    Add(kind, id, tcf::kEventTypeCreate, t, std::move(device));
    return id;
  }
  tcf::Event Add(std::string_view kind, const std::string& id, std::string_view type, Time t,
                 std::string device = kLocal, std::string agent = "claude-code") {
    auto last = GetStore().LastEvent(kind, id);
    tcf::Event ev = tcf::testutil::NewEvent(id, type, last && last->Found ? last->Header.Hash : "");
    ev.Timestamp = t;
    ev.Provenance.DeviceID = std::move(device);
    ev.Provenance.SourceAgent = std::move(agent);
    ev.Hash = tcf::testutil::HashOf(ev);
    base::Error err = GetStore().AppendEvent(kind, ev);
    EXPECT_FALSE(err) << err.Message();
    return ev;
  }

  SweepOutcome Republish() {
    return RepublishLocalRemoteHeads(base::Background(), &GetStore(), *heads_, engine_, clock_);
  }
  SweepOutcome Backfill() {
    return BackfillLocalRemoteHeads(base::Background(), &GetStore(), *heads_, engine_);
  }
  std::vector<std::string> TakeForwarded() { return std::exchange(engine_.Forwarded, {}); }

  Time Minutes(int n) { return clock_.Now().Add(std::chrono::minutes(n)); }

  base::FakeClock clock_{Time::Unix(1750000000, 0)};
  FakeEngine engine_;
  std::unique_ptr<RemoteHeads> heads_;
};

std::string Name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%03d", i);
  return buf;
}

// 300 heads changed since start-up: the 256 newest go in this run, newest first; the other 44 in
// the next.
TEST_F(SweepsTest, RepublishTakesTheNewestChangedHeads) {
  for (int i = 0; i < 300; ++i) Make(tcf::kKindMemory, Name(i), Minutes(-600));
  Restart();
  EXPECT_EQ(Republish().Count, 0);  // seeded memories are not changed heads
  // Commit a new head on each, at shuffled times: m<i> at minute -(i*7 % 300).
  std::vector<std::pair<int, std::string>> by_age;
  for (int i = 0; i < 300; ++i) {
    const int age = (i * 7) % 300;
    Add(tcf::kKindMemory, Name(i), tcf::kEventTypeUpdate, Minutes(-age));
    by_age.emplace_back(age, Name(i));
  }
  std::sort(by_age.begin(), by_age.end());
  std::vector<std::string> newest;
  for (const auto& [age, id] : by_age) newest.push_back(id);

  SweepOutcome first = Republish();
  EXPECT_FALSE(first.Err) << first.Err.Message();
  EXPECT_EQ(first.Count, 256);
  EXPECT_EQ(TakeForwarded(), std::vector<std::string>(newest.begin(), newest.begin() + 256));
  SweepOutcome second = Republish();
  EXPECT_EQ(second.Count, 44);
  EXPECT_EQ(TakeForwarded(), std::vector<std::string>(newest.begin() + 256, newest.end()));
  EXPECT_EQ(Republish().Count, 0);
}

// 100 heads never sent: the 64 oldest go, oldest first; then the other 36.
TEST_F(SweepsTest, BackfillTakesTheOldestUnsentHeads) {
  std::vector<std::pair<int, std::string>> by_age;
  for (int i = 0; i < 100; ++i) {
    const int age = (i * 37) % 100;
    Make(tcf::kKindSkill, Name(i), Minutes(-age));
    by_age.emplace_back(-age, Name(i));
  }
  std::sort(by_age.begin(), by_age.end());
  std::vector<std::string> oldest;
  for (const auto& [age, id] : by_age) oldest.push_back(id);
  Restart();

  EXPECT_EQ(Backfill().Count, 64);
  EXPECT_EQ(TakeForwarded(), std::vector<std::string>(oldest.begin(), oldest.begin() + 64));
  EXPECT_EQ(Backfill().Count, 36);
  EXPECT_EQ(TakeForwarded(), std::vector<std::string>(oldest.begin() + 64, oldest.end()));
  EXPECT_EQ(Backfill().Count, 0);
}

// After a restart every seeded head is unsent: the backfill offers all of them, the republish
// only conversations (or changed heads), and only within the 24-hour window.
TEST_F(SweepsTest, SeededHeadsAndTheWindow) {
  Make(tcf::kKindMemory, "memory", Minutes(-5));
  Make(tcf::kKindConversation, "conversation", Minutes(-5));
  Make(tcf::kKindConversation, "old-conversation", Minutes(-25 * 60));
  Make(tcf::kKindMemory, "foreign", Minutes(-5), "dev-other");
  Restart();
  Make(tcf::kKindMemory, "old-memory", Minutes(-25 * 60));  // changed (never seeded), but old

  EXPECT_EQ(Republish().Count, 1);
  EXPECT_EQ(TakeForwarded(), std::vector<std::string>{"conversation"});
  EXPECT_EQ(Backfill().Count, 3);
  EXPECT_EQ(TakeForwarded(),
            (std::vector<std::string>{"old-memory", "old-conversation", "memory"}));
  // Sent now: neither sweep offers them again until a head or the recipient set changes.
  EXPECT_EQ(Republish().Count, 0);
  EXPECT_EQ(Backfill().Count, 0);
  engine_.Fingerprint = "dev-a\ndev-b\ndev-local";
  EXPECT_EQ(Republish().Count, 2);  // within the window
  EXPECT_EQ(TakeForwarded(), (std::vector<std::string>{"memory", "conversation"}));
  // The backfill has no window: every head sent under another set goes again.
  engine_.Fingerprint = "dev-a\ndev-c\ndev-local";
  EXPECT_EQ(Backfill().Count, 4);
}

TEST_F(SweepsTest, ResolutionAuthorship) {
  struct Case {
    const char* Name;
    std::string Local;
    std::string ParentDevice;
    std::string Type;
    std::string Device;
    std::string Agent;
    bool Want;
  };
  const std::vector<Case> cases = {
      {"this device", kLocal, kLocal, "update", kLocal, "codex", true},
      {"another device", kLocal, kLocal, "update", "dev-b", "codex", false},
      {"no local ID yet", "", "dev-b", "update", "dev-b", "codex", true},
      {"resolve, parent authored here", kLocal, kLocal, "resolution", "", "torvelin:resolve", true},
      {"web resolve", kLocal, kLocal, "resolution", "", "torvelin:web-resolve", true},
      {"auto resolve", kLocal, kLocal, "resolution", "", "torvelin:auto-resolve", false},
      {"resolve, parent from elsewhere", kLocal, "dev-b", "resolution", "", "torvelin:resolve",
       false},
      {"no device, not a resolution", kLocal, kLocal, "update", "", "torvelin:resolve", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string id = "r" + std::to_string(n++);
    Make(tcf::kKindMemory, id, Minutes(-3), c.ParentDevice);
    const tcf::Event head = Add(tcf::kKindMemory, id, c.Type, Minutes(-2), c.Device, c.Agent);
    EXPECT_EQ(RemoteSweepLocalHead(GetStore(), tcf::kKindMemory, id, c.Local, head), c.Want);
    // The sweeps pick by the same test.
    Restart();
    engine_.Local = c.Local;
    EXPECT_FALSE(Backfill().Err);
    const auto forwarded = TakeForwarded();
    EXPECT_EQ(std::count(forwarded.begin(), forwarded.end(), id), c.Want ? 1 : 0);
  }
}

// A backfill that could not forward a branch does not offer it again in this process; the
// republish sweep still does.
TEST_F(SweepsTest, BackfillAttemptedMark) {
  Make(tcf::kKindMemory, "paused", Minutes(-5));
  Restart();
  engine_.ForwardOk = false;
  EXPECT_EQ(Backfill().Count, 0);
  EXPECT_EQ(TakeForwarded(), std::vector<std::string>{"paused"});
  EXPECT_EQ(Backfill().Count, 0);
  EXPECT_TRUE(TakeForwarded().empty());
  Add(tcf::kKindMemory, "paused", tcf::kEventTypeUpdate, Minutes(-1));
  EXPECT_EQ(Backfill().Count, 0);
  EXPECT_TRUE(TakeForwarded().empty());
  engine_.ForwardOk = true;
  EXPECT_EQ(Republish().Count, 1);
}

TEST_F(SweepsTest, Gates) {
  Make(tcf::kKindMemory, "a", Minutes(-5));
  Make(tcf::kKindMemory, "conflicted", Minutes(-5));
  Make(tcf::kKindMemory, "unauthorized", Minutes(-5));
  Restart();
  engine_.Conflicted = {"conflicted"};
  engine_.Unauthorized = {"unauthorized"};

  SweepOutcome nil =
      RepublishLocalRemoteHeads(base::Background(), nullptr, *heads_, engine_, clock_);
  EXPECT_EQ(nil.Err.Message(), "remote republish: store is nil");
  nil = BackfillLocalRemoteHeads(base::Background(), nullptr, *heads_, engine_);
  EXPECT_EQ(nil.Err.Message(), "remote backfill: store is nil");

  engine_.Publisher = false;
  EXPECT_EQ(Backfill().Count, 0);
  engine_.Publisher = true;
  engine_.Fingerprint.clear();  // nobody to send to: the backfill waits
  EXPECT_EQ(Backfill().Count, 0);
  EXPECT_TRUE(TakeForwarded().empty());
  engine_.Fingerprint = kFingerprint;

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  const SweepOutcome cancelled = BackfillLocalRemoteHeads(ctx, &GetStore(), *heads_, engine_);
  EXPECT_EQ(cancelled.Count, 0);
  EXPECT_TRUE(base::Is(cancelled.Err, base::ErrCanceled));
  EXPECT_TRUE(TakeForwarded().empty());

  EXPECT_EQ(Backfill().Count, 1);
  EXPECT_EQ(TakeForwarded(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace torvelin::remote::bridge
