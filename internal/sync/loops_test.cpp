// The engine's background loops and catch-up operations: runtime discovery with re-fan-out and
// backfill, the recent session scans, root scans over the import scan cache, the convergence
// sweep's spacing and work, the forced backfill, the re-read of a diverged session, and every
// loop stopping when the engine closes.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "internal/adapter/errors.h"
#include "internal/adapter/testkit/agents.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/sync/engine_test_peer.h"
#include "internal/sync/fake_adapter_test_util.h"
#include "internal/sync/fanout_in_step.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/ids.h"
#include "testing/temp_dir.h"

namespace torvelin::syncd {
namespace {

using namespace std::chrono_literals;
using testutil::ThreadCount;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// Waits for a condition another thread makes true (bounded, so a fault fails instead of hanging).
void WaitUntil(const std::function<bool()>& pred) {
  for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pred());
}

void SetMTime(const std::string& path, base::Time t) {
  struct timespec ts[2] = {{t.UnixSeconds(), t.Nanosecond()}, {t.UnixSeconds(), t.Nanosecond()}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// An agent that records every file offered to it; it takes a file only when told to, and can
// hold an import until released (to keep a large import in flight).
class Agent : public testutil::StubAdapter {
 public:
  explicit Agent(std::string name) : StubAdapter(std::move(name)) {}
  adapter::Capabilities Capabilities() const override {
    adapter::Capabilities c = StubAdapter::Capabilities();
    c.Artifacts.Memory = c.Artifacts.Conversation = true;
    return c;
  }
  base::Result<adapter::Discovery> Discover() override {
    std::lock_guard lock(mu_);
    ++discovers_;
    return discovery_;
  }
  base::Result<std::vector<std::string>> Import(const base::Context&, tcf::Store&,
                                                const std::string& path) override {
    std::unique_lock lock(mu_);
    offered_.push_back(path);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    if (!Take) return std::unexpected(adapter::ErrFileNotHandled);
    return std::vector<std::string>{};
  }

  std::vector<std::string> Offered() {
    std::lock_guard lock(mu_);
    return offered_;
  }
  void ClearOffered() {
    std::lock_guard lock(mu_);
    offered_.clear();
  }
  void WaitOffered(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return offered_.size() >= n; });
  }
  void Hold(bool h) {
    std::lock_guard lock(mu_);
    hold_ = h;
    cv_.notify_all();
  }
  void SetDiscovery(adapter::Discovery d) {
    std::lock_guard lock(mu_);
    discovery_ = std::move(d);
  }
  int Discovers() {
    std::lock_guard lock(mu_);
    return discovers_;
  }
  bool Take = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> offered_;
  bool hold_ = false;
  int discovers_ = 0;
  adapter::Discovery discovery_{.Installed = true};
};

// An agent whose session folders are those of a real adapter's layout.
class SessionAgent : public Agent, public adapter::SessionFileLayout {
 public:
  SessionAgent(std::string name, std::unique_ptr<adapter::SessionFileLayout> layout)
      : Agent(std::move(name)), layout_(std::move(layout)) {}
  bool HoldsSessionFile(const std::string& path) const override {
    return layout_->HoldsSessionFile(path);
  }
  adapter::SessionScanStyle SessionScan() const override { return layout_->SessionScan(); }
  bool DatedSessionRoot(const std::string& root) const override {
    return layout_->DatedSessionRoot(root);
  }
  base::Result<bool> SessionFileReady(const std::string& path, int64_t max_bytes) override {
    return layout_->SessionFileReady(path, max_bytes);
  }
  bool GeneratedMainSession(const std::string& path) const override {
    return layout_->GeneratedMainSession(path);
  }
  bool ReimportAfterScanCacheUpgrade(const std::string& path) const override {
    return layout_->ReimportAfterScanCacheUpgrade(path);
  }

 private:
  std::unique_ptr<adapter::SessionFileLayout> layout_;
};
class CodexSessionAgent : public SessionAgent {
 public:
  explicit CodexSessionAgent(std::string name)
      : SessionAgent(std::move(name), adapter::testkit::CodexSessionLayout()) {}
};
class ClaudeSessionAgent : public SessionAgent {
 public:
  explicit ClaudeSessionAgent(std::string name)
      : SessionAgent(std::move(name), adapter::testkit::ClaudeCodeSessionLayout()) {}
};

// An agent that appears at run time, writes conversation sessions and inspects its own.
class DynamicAgent : public Agent,
                     public adapter::RuntimeDiscoverable,
                     public adapter::ConversationSessionTarget,
                     public adapter::ConversationSessionSourceInspector {
 public:
  using Agent::Agent;
  adapter::Discovery CandidateDiscovery() override { return {}; }
  base::Result<adapter::SessionAnswer> MaterializeConversationSession(const tcf::Artifact&,
                                                                      const tcf::Event&,
                                                                      const std::string&) override {
    return adapter::SessionAnswer{"", !Decline, ""};
  }
  base::Result<adapter::SessionSourceInspection> InspectConversationSessionSource(
      const tcf::Artifact&, const tcf::Event&) override {
    ++Inspections;
    return adapter::SessionSourceInspection{false, true, Reason};
  }
  std::atomic<int> Inspections{0};
  std::string Reason = "diverged";
  bool Decline = false;
};

// Records the engine's fan-out calls.
class FanOutLog : public FanOut {
 public:
  struct Call {
    std::string Source;
    std::vector<std::string> Ids;
    FanOutOptions Opts;
  };
  base::Error FanOutWithOptions(const base::Context&, adapter::Adapter* source,
                                const std::vector<std::string>& ids,
                                const FanOutOptions& o) override {
    std::lock_guard lock(mu_);
    calls_.push_back({source != nullptr ? source->Name() : "", ids, o});
    cv_.notify_all();
    return {};
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// The deferred-write seam with the queue view the sweep and the re-read use.
class Queues : public DeferredWrites, public DeferredQueueInspector {
 public:
  void Defer(const DeferredWrite& w) override {
    std::lock_guard lock(Mu);
    DeferredList.push_back(w);
  }
  QueueState State(const std::string& agent, const std::string& id) override {
    std::lock_guard lock(Mu);
    QueueState s;
    for (const auto& w : DeferredList) {
      if (w.Target != agent || w.ArtifactID != id) continue;
      s.Queued = true;
      s.OriginRepairQueued = w.IncludePrimary && !w.MirrorsOnly && w.OriginAgent == agent;
    }
    return s;
  }
  void ScheduleDrain(const std::string&) override {}
  void ReopenForDestination(const std::string&) override {}
  bool OwedWork() override {
    std::lock_guard lock(Mu);
    return Owed;
  }
  std::vector<Abandoned> AbandonedWrites() override {
    std::lock_guard lock(Mu);
    std::vector<Abandoned> out = AbandonedList;
    for (auto& a : out) {
      for (const auto& w : DeferredList) {
        if (w.Target == a.Agent && w.ArtifactID == a.ArtifactID) a.PendingAgain = true;
      }
    }
    return out;
  }
  void ReofferDeclined(const std::string& agent, const std::string& id) override {
    std::lock_guard lock(Mu);
    Reoffered.push_back(agent + "/" + id);
  }
  std::vector<DeferredWrite> Deferred() {
    std::lock_guard lock(Mu);
    return DeferredList;
  }

  std::mutex Mu;
  std::vector<DeferredWrite> DeferredList;
  std::vector<Abandoned> AbandonedList;
  std::vector<std::string> Reoffered;
  bool Owed = false;
};

struct Fixture {
  TempDir Tmp;
  std::string Native = Tmp.Join("native");
  base::FakeClock Clock;
  std::unique_ptr<tcf::Store> Store;
  FanOutLog Fanout;
  Queues QueueSet;
  AdapterBlocker Blocker;
  std::unique_ptr<Orchestrator> Engine;

  Fixture() {
    std::filesystem::create_directories(Native);
    Store = std::make_unique<tcf::Store>(Tmp.Join("store"));
    EXPECT_FALSE(Store->Init());
  }
  ~Fixture() {
    if (Engine) {
      EXPECT_FALSE(Engine->Close());
    }
  }
  void Start(std::vector<std::shared_ptr<adapter::Adapter>> adapters,
             const std::function<void(Config&)>& tweak = nullptr) {
    Config cfg;
    cfg.Dir = Native;
    cfg.Store = Store.get();
    cfg.Adapters = std::move(adapters);
    cfg.Clock = &Clock;
    cfg.Fanout = &Fanout;
    cfg.Deferred = &QueueSet;
    cfg.Blocker = &Blocker;
    if (tweak) tweak(cfg);
    auto o = Orchestrator::NewOrchestrator(std::move(cfg));
    ASSERT_TRUE(o) << o.error().Message();
    Engine = std::move(*o);
  }

  // A committed artifact with one event from source_agent, last updated at updated.
  std::string Commit(const char* kind, const std::string& source_agent, base::Time updated,
                     const std::function<void(tcf::Artifact&)>& edit = nullptr) {
    std::string id = tcf::NewID();
    tcf::Artifact a;
    a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    a.ArtifactID = id;
    a.Kind = kind;
    a.Scope = tcf::kScopeGlobal;
    a.Name = "n";
    a.CreatedAt = a.UpdatedAt = updated;
    if (edit) edit(a);
    EXPECT_FALSE(Store->WriteArtifact(a));
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = id;
    ev.Type = tcf::kEventTypeCreate;
    ev.Timestamp = updated.UTC();
    ev.Provenance = tcf::Provenance{"dev-1", source_agent, "1", "1", ""};
    if (std::string(kind) == tcf::kKindConversation) {
      tcf::ConversationPayload p;
      p.Format = tcf::kFormatConversationV1;
      tcf::ConversationEvent turn;
      turn.Type = "turn";
      turn.Role = "user";
      turn.Timestamp = updated.UTC();
      turn.Content = {tcf::ContentBlock{"text", "hello", ""}};
      p.Events = {turn};
      ev.Payload = *tcf::EncodePayload(p);
    } else {
      ev.Payload = *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, "remember"});
    }
    EXPECT_FALSE(Store->AppendEvent(kind, ev));
    auto fixed =
        Store->UpdateArtifactRecord(kind, id, [&](tcf::Artifact& rec) -> base::Result<bool> {
          rec.UpdatedAt = updated;
          return true;
        });
    EXPECT_TRUE(fixed.has_value());
    return id;
  }
};

// ---- native live scan and runtime discovery ----

TEST(LiveScanTest, NewlyInstalledAgentGetsActivationRefanOutAndBackfill) {
  Fixture f;
  auto alpha = std::make_shared<Agent>("alpha");
  auto gamma = std::make_shared<DynamicAgent>("gamma");
  gamma->SetDiscovery({.Installed = false});
  std::vector<std::string> activations;
  std::mutex act_mu;
  std::string memory = f.Commit(tcf::kKindMemory, "alpha", f.Clock.Now());
  std::string conversation = f.Commit(tcf::kKindConversation, "alpha", f.Clock.Now());
  f.Start({alpha, gamma}, [&](Config& c) {
    c.DynamicAdapterDiscovery = true;
    c.RuntimeAdapterActivated = [&](const std::string& agent, const adapter::Discovery&) {
      std::lock_guard lock(act_mu);
      activations.push_back(agent);
    };
  });
  // The baseline was written at construction with gamma absent.
  auto baseline = LoadRuntimeDiscoveryCache(f.Store->Root());
  ASSERT_TRUE(baseline);
  EXPECT_FALSE(baseline->at("gamma").Installed);
  EXPECT_FALSE(baseline->contains("alpha"));  // not runtime-discoverable

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread loop([&, ctx = ctx] { f.Engine->RunNativeLiveScan(ctx, 30s); });
  f.Clock.BlockUntilTimers(1);
  gamma->SetDiscovery({.Installed = true, .GlobalRoots = {"/b", "/a"}, .Detail = "found"});
  f.Clock.Advance(30s);
  ASSERT_TRUE(f.Fanout.WaitFor(2));
  // The pass ends by saving the baseline.
  WaitUntil([&] {
    auto b = LoadRuntimeDiscoveryCache(f.Store->Root());
    return b && b->at("gamma").Installed;
  });
  auto calls = f.Fanout.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Memories, skills and tools first: into gamma alone, named after their primary agent.
  EXPECT_EQ(calls[0].Ids, std::vector<std::string>{memory});
  EXPECT_EQ(calls[0].Source, "alpha");
  EXPECT_EQ(calls[0].Opts.Targets, std::set<std::string>{"gamma"});
  EXPECT_FALSE(calls[0].Opts.IncludePrimary);
  // Then the conversation backfill into the changed agent.
  EXPECT_EQ(calls[1].Ids, std::vector<std::string>{conversation});
  EXPECT_EQ(calls[1].Opts.Targets, std::set<std::string>{"gamma"});
  EXPECT_EQ(calls[1].Opts.SourceAgent, "alpha");
  {
    std::lock_guard lock(act_mu);
    EXPECT_EQ(activations, std::vector<std::string>{"gamma"});
  }

  // The same roots in another order and a new detail: nothing changes, nothing runs again.
  gamma->SetDiscovery({.Installed = true, .GlobalRoots = {"/a", "/b"}, .Detail = "other"});
  f.Clock.Advance(30s);
  // One more root: no re-fan-out (not newly installed), only a backfill and a new activation.
  gamma->SetDiscovery({.Installed = true, .GlobalRoots = {"/a", "/b", "/c"}});
  f.Clock.Advance(30s);
  ASSERT_TRUE(f.Fanout.WaitFor(3));
  calls = f.Fanout.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].Ids, std::vector<std::string>{conversation});
  {
    std::lock_guard lock(act_mu);
    EXPECT_EQ(activations, (std::vector<std::string>{"gamma", "gamma"}));
  }
  // Availability is read from the last refresh: asking it does not discover again. Uninstalled,
  // the agent is unavailable from the next refresh on. The loop stops first: a tick of its own
  // still under way would discover beside the counts below.
  cancel();
  loop.join();
  gamma->SetDiscovery({.Installed = false});
  const int discovers = gamma->Discovers();
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(EngineTestPeer::Discoveries(*f.Engine).RuntimeAdapterAvailable(*gamma));
  EXPECT_EQ(gamma->Discovers(), discovers);
  EngineTestPeer::RefreshRuntimeAdapterDiscovery(*f.Engine, base::Background());
  EXPECT_EQ(gamma->Discovers(), discovers + 1);
  EXPECT_FALSE(EngineTestPeer::Discoveries(*f.Engine).RuntimeAdapterAvailable(*gamma));
  EXPECT_TRUE(EngineTestPeer::Discoveries(*f.Engine).RuntimeAdapterAvailable(*alpha));
}

// The backfill depths given at construction hold from the first pass on: an agent that appears
// gets only that many of the newest conversations (none for 0), not the default 10.
TEST(LiveScanTest, ConfiguredBackfillDepthHoldsFromTheStart) {
  for (int depth : {1, 0}) {
    SCOPED_TRACE(depth);
    Fixture f;
    auto alpha = std::make_shared<Agent>("alpha");
    auto gamma = std::make_shared<DynamicAgent>("gamma");
    gamma->SetDiscovery({.Installed = false});
    std::string memory = f.Commit(tcf::kKindMemory, "alpha", f.Clock.Now());
    std::vector<std::string> conversations;
    for (int i = 0; i < 3; ++i) {
      conversations.push_back(
          f.Commit(tcf::kKindConversation, "alpha", f.Clock.Now().Add(std::chrono::seconds(i))));
    }
    f.Start({alpha, gamma}, [&](Config& c) {
      c.DynamicAdapterDiscovery = true;
      c.ConvBackfill = {{"gamma", depth}};
    });
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread loop([&, ctx = ctx] { f.Engine->RunNativeLiveScan(ctx, 30s); });
    f.Clock.BlockUntilTimers(1);
    gamma->SetDiscovery({.Installed = true, .GlobalRoots = {"/g"}});
    f.Clock.Advance(30s);
    ASSERT_TRUE(f.Fanout.WaitFor(1));
    WaitUntil([&] {
      auto b = LoadRuntimeDiscoveryCache(f.Store->Root());
      return b && b->at("gamma").Installed;
    });
    cancel();
    loop.join();
    std::vector<std::string> backfilled;
    for (const auto& call : f.Fanout.Calls()) {
      if (call.Ids != std::vector<std::string>{memory}) {
        backfilled.insert(backfilled.end(), call.Ids.begin(), call.Ids.end());
      }
    }
    EXPECT_EQ(backfilled.size(), static_cast<size_t>(depth));
  }
}

// After a restart the baseline comes from the last run's file; what is installed now is still
// asked once at construction, so no change has to ask an adapter before the first refresh.
TEST(LiveScanTest, RestartAsksEachDiscoveryOnceAtConstruction) {
  Fixture f;
  auto gamma = std::make_shared<DynamicAgent>("gamma");
  gamma->SetDiscovery({.Installed = true, .GlobalRoots = {"/g"}});
  auto dynamic = [](Config& c) { c.DynamicAdapterDiscovery = true; };
  f.Start({gamma}, dynamic);  // the first run writes the baseline
  ASSERT_TRUE(LoadRuntimeDiscoveryCache(f.Store->Root()));
  ASSERT_FALSE(f.Engine->Close());
  f.Engine.reset();

  f.Start({gamma}, dynamic);
  auto& discoveries = EngineTestPeer::Discoveries(*f.Engine);
  EXPECT_EQ(discoveries.AdapterAsks(), 1u);
  EXPECT_TRUE(discoveries.AdapterAvailable("gamma"));
  EXPECT_TRUE(discoveries.AdapterAvailable("gamma"));
  EXPECT_EQ(discoveries.AdapterAsks(), 1u);
}

TEST(LiveScanTest, DiscoveryTokenAndDynamicDiscoveryOff) {
  adapter::Discovery a{.Installed = true,
                       .ActiveSurfaces = {"desktop", "cli"},
                       .GlobalRoots = {"/y", "/x"},
                       .RuntimeToken = "r1",
                       .Detail = "one"};
  adapter::Discovery b = a;
  b.ActiveSurfaces = {"cli", "desktop"};
  b.GlobalRoots = {"/x", "/y"};
  b.Detail = "two";
  EXPECT_EQ(RuntimeDiscoveryToken(a), RuntimeDiscoveryToken(b));
  EXPECT_EQ(RuntimeDiscoveryToken(a), "installed=true;surfaces=cli,desktop;global=/x" +
                                          std::string(1, '\0') +
                                          "/y;recursive=;metadata=;files=;runtime=r1");
  b.RuntimeToken = "r2";
  EXPECT_NE(RuntimeDiscoveryToken(a), RuntimeDiscoveryToken(b));

  // With dynamic discovery off every agent is available, Discover is not asked, no callback
  // runs and no baseline file is written.
  Fixture f;
  auto gamma = std::make_shared<DynamicAgent>("gamma");
  gamma->SetDiscovery({.Installed = false});
  int callbacks = 0;
  f.Start({gamma}, [&](Config& c) {
    c.RuntimeAdapterActivated = [&](const std::string&, const adapter::Discovery&) { ++callbacks; };
  });
  EXPECT_TRUE(EngineTestPeer::Discoveries(*f.Engine).RuntimeAdapterAvailable(*gamma));
  EngineTestPeer::RefreshRuntimeAdapterDiscovery(*f.Engine, base::Background());
  EXPECT_EQ(gamma->Discovers(), 0);
  EXPECT_EQ(callbacks, 0);
  EXPECT_FALSE(LoadRuntimeDiscoveryCache(f.Store->Root()));
}

// ---- recent session scans ----

std::string Row(std::string_view type, std::string_view payload) {
  return fmt::format(R"({{"timestamp":"2025-01-01T00:00:00Z","type":"{}","payload":{}}})", type,
                     payload) +
         "\n";
}
const std::string kReadyRollout =
    Row("session_meta", R"({"id":"s"})") +
    Row("response_item",
        R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]})");
const std::string kUnreadyRollout = Row("session_meta", R"({"id":"s"})");

TEST(SessionScanTest, DayFoldersAroundTodayInLocalTimeThenUtc) {
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "UTC-2", 1);  // two hours ahead of UTC
  tzset();
  // 00:30 local on the 10th is 22:30 UTC on the 9th.
  auto dirs = RecentSessionDayDirs("/r", base::Time::Date(2026, 3, 9, 22, 30, 0, 0));
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(dirs, (std::vector<std::string>{"/r/2026/03/09", "/r/2026/03/10", "/r/2026/03/11",
                                            "/r/2026/03/08"}));
}

TEST(SessionScanTest, CodexScanTakesTheNewestReadyFiles) {
  Fixture f;
  auto codex = std::make_shared<CodexSessionAgent>("codex");
  const std::string root = f.Tmp.Join("home/.codex/sessions");
  f.Start({codex}, [&](Config& c) {
    c.RecursiveRoots = {root};
    c.DedicatedDatedSessionScan = true;
  });
  base::Time now = f.Clock.Now();
  std::string day = RecentSessionDayDirs(root, now)[1];  // today, local
  std::filesystem::create_directories(day);
  std::vector<std::string> ready;
  for (int i = 0; i < 20; ++i) {
    std::string p = fmt::format("{}/rollout-{:02}.jsonl", day, i);
    WriteFileOrDie(p, kReadyRollout);
    SetMTime(p, now.Add(std::chrono::seconds(-100 + i)));
    ready.push_back(p);
  }
  // Newer than all of them but without a real turn yet, and a file of another extension.
  std::string unready = day + "/rollout-unready.jsonl";
  WriteFileOrDie(unready, kUnreadyRollout);
  WriteFileOrDie(day + "/notes.JSONL", kReadyRollout);

  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 16u);
  auto offered = codex->Offered();
  std::vector<std::string> newest16(ready.rbegin(), ready.rbegin() + 16);
  EXPECT_EQ(offered, newest16);
  // Nobody took them: they are remembered as unchanged and the next poll takes the other four.
  codex->ClearOffered();
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 4u);
  EXPECT_EQ(codex->Offered(), std::vector<std::string>(ready.rbegin() + 16, ready.rend()));
  codex->ClearOffered();
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 0u);
  // Once it holds a turn the unready file is taken.
  WriteFileOrDie(unready, kReadyRollout);
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 1u);
  EXPECT_EQ(codex->Offered(), std::vector<std::string>{unready});
  // The scan cache reached the store root.
  auto reloaded = ImportScanCache::Load(f.Store->Root());
  EXPECT_TRUE(reloaded->Entry(ready[0]).has_value());

  // The native-root scan leaves the dedicated Codex root alone.
  WriteFileOrDie(ready[3], kReadyRollout + kReadyRollout);
  codex->ClearOffered();
  EngineTestPeer::ScanNativeRoots(*f.Engine, base::Background());
  EXPECT_TRUE(codex->Offered().empty());
}

// A change of a listed folder's entries and the file the next scan should offer for it.
struct ListingChange {
  const char* What;
  std::function<std::string()> Change;  // makes the change, returns the file
};

// Each change shows at the next scan (scan: what it offered), and nothing more at the one after,
// the folder listed again while still.
void ExpectEachListingChangeOffered(const std::vector<ListingChange>& changes,
                                    const std::function<std::vector<std::string>()>& scan) {
  for (const ListingChange& c : changes) {
    SCOPED_TRACE(c.What);
    const std::string want = c.Change();
    EXPECT_EQ(scan(), std::vector<std::string>{want});
    EXPECT_TRUE(scan().empty());
  }
}

// The dated scan keeps the listing of a day folder that has been still for a while; any entry
// added, removed or renamed since is seen at the next scan, a folder whose time was put back
// included.
// Starts the engine with a Codex sessions root scanned by the dated scan alone; today's folder.
std::string StartDatedScan(Fixture& f, const std::shared_ptr<CodexSessionAgent>& codex) {
  const std::string root = f.Tmp.Join("home/.codex/sessions");
  f.Start({codex}, [&](Config& c) {
    c.RecursiveRoots = {root};
    c.DedicatedDatedSessionScan = true;
  });
  const std::string day = RecentSessionDayDirs(root, f.Clock.Now())[1];
  std::filesystem::create_directories(day);
  return day;
}

TEST(SessionScanTest, ADayFolderListedBeforeStillShowsEveryChangeOfItsEntries) {
  Fixture f;
  auto codex = std::make_shared<CodexSessionAgent>("codex");
  const std::string day = StartDatedScan(f, codex);
  const base::Time now = f.Clock.Now();
  const base::Time long_ago = base::Time::Unix(1700000000, 0);
  auto file = [&](const std::string& name) {
    const std::string p = day + "/" + name;
    WriteFileOrDie(p, kReadyRollout);
    SetMTime(p, now.Add(-10s));
    return p;
  };
  const std::string a = file("rollout-a.jsonl");
  SetMTime(day, long_ago);
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 1u);
  EXPECT_EQ(codex->Offered(), std::vector<std::string>{a});

  const std::vector<ListingChange> changes = {
      {"a file added, the folder's time put back",
       [&] {
         std::string p = file("rollout-b.jsonl");
         SetMTime(day, long_ago);
         return p;
       }},
      {"a file renamed, the folder's time put back",
       [&] {
         const std::string to = day + "/rollout-c.jsonl";
         EXPECT_EQ(::rename(a.c_str(), to.c_str()), 0);
         SetMTime(day, long_ago);
         return to;
       }},
      {"a file added", [&] { return file("rollout-d.jsonl"); }},
  };
  ExpectEachListingChangeOffered(changes, [&] {
    codex->ClearOffered();
    const size_t n = f.Engine->ScanDatedSessionFolders(base::Background());
    EXPECT_EQ(n, codex->Offered().size());
    return codex->Offered();
  });
}

// A rollout found unchanged and last written long ago is looked at again after 30 s (its folder's
// watch tells a change at once); a recently written one at every poll.
TEST(SessionScanTest, ARolloutLongUnwrittenIsLookedAtAgainAfterAWhile) {
  Fixture f;
  auto codex = std::make_shared<CodexSessionAgent>("codex");
  codex->Take = true;
  const std::string day = StartDatedScan(f, codex);
  const base::Time now = f.Clock.Now();
  const std::string old_one = day + "/rollout-old.jsonl", recent = day + "/rollout-new.jsonl";
  WriteFileOrDie(old_one, kReadyRollout);
  WriteFileOrDie(recent, kReadyRollout);
  SetMTime(old_one, now.Add(-1h));
  SetMTime(recent, now.Add(-10s));
  SetMTime(day, base::Time::Unix(1700000000, 0));  // a folder still for long: its listing is kept
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 2u);
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 0u);

  // Both are appended to.
  for (const auto& p : {old_one, recent}) {
    WriteFileOrDie(p, kReadyRollout + kReadyRollout);
    SetMTime(p, now.Add(-2s));
  }
  codex->ClearOffered();
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 1u);
  EXPECT_EQ(codex->Offered(), std::vector<std::string>{recent});
  f.Clock.Advance(31s);
  codex->ClearOffered();
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 1u);
  EXPECT_EQ(codex->Offered(), std::vector<std::string>{old_one});
}

// Files of one folder found quiet at different polls fall due together at the next re-check, so
// that the folder is gone through once a re-check and not at every poll.
TEST(SessionScanTest, TheQuietFilesOfAFolderFallDueTogether) {
  Fixture f;
  auto codex = std::make_shared<CodexSessionAgent>("codex");
  codex->Take = true;
  const std::string day = StartDatedScan(f, codex);
  const int64_t recheck = std::chrono::nanoseconds(30s).count();
  // One second past a whole re-check of the clock.
  f.Clock.Advance(
      std::chrono::nanoseconds(recheck - f.Clock.Now().UnixNanos() % recheck + 1000000000));
  auto old_file = [&](const std::string& p, const std::string& text) {
    WriteFileOrDie(p, text);
    SetMTime(p, f.Clock.Now().Add(-1h));
  };
  const std::string a = day + "/rollout-a.jsonl", b = day + "/rollout-b.jsonl";
  old_file(a, kReadyRollout);
  SetMTime(day, base::Time::Unix(1700000000, 0));
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 1u);
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 0u);  // a is quiet from now
  f.Clock.Advance(10s);
  old_file(b, kReadyRollout);
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 1u);
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 0u);  // b is quiet from now
  old_file(a, kReadyRollout + kReadyRollout);
  old_file(b, kReadyRollout + kReadyRollout);
  codex->ClearOffered();
  f.Clock.Advance(20500ms);  // 30.5 s after a was found quiet, 20.5 s after b
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 2u);
  auto offered = codex->Offered();
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{a, b}));
}

// A rollout the engine wrote itself is not taken again by the dated scan, neither at once nor
// after its guard window and the quiet re-check, whether or not its write's import put it in the
// scan cache too; it is looked at only at the quiet re-check (its folder's watch tells a change at
// once), so that a first start's one fresh rollout per conversation is not read every poll. Once
// somebody else changes it, the re-check takes it.
TEST(SessionScanTest, TheEnginesOwnRolloutIsNotImportedAgainUntilSomebodyChangesIt) {
  for (const bool imported : {false, true}) {
    SCOPED_TRACE(imported ? "imported as well" : "written only");
    Fixture f;
    auto codex = std::make_shared<CodexSessionAgent>("codex");
    codex->Take = true;
    const std::string day = StartDatedScan(f, codex);
    const std::string p = day + "/rollout-written.jsonl";
    WriteFileOrDie(p, kReadyRollout);
    SetMTime(p, f.Clock.Now().Add(-2s));  // fresh: the long-unwritten rule does not apply
    SetMTime(day, base::Time::Unix(1700000000, 0));  // a folder still for long
    if (imported) {
      EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 1u);
      codex->ClearOffered();
    }
    EngineTestPeer::Fingerprints(*f.Engine).RecordDestHash(p);  // as after the engine's write
    EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 0u);
    f.Clock.Advance(31s);
    EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 0u);
    EXPECT_TRUE(codex->Offered().empty());

    WriteFileOrDie(p, kReadyRollout + kReadyRollout);
    SetMTime(p, f.Clock.Now().Add(-2s));
    EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 0u);  // not looked at yet
    // A rollout added beside it is taken at once; the quiet one still waits for its re-check.
    const std::string added = day + "/rollout-added.jsonl";
    WriteFileOrDie(added, kReadyRollout);
    SetMTime(added, f.Clock.Now().Add(-2s));
    EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 1u);
    EXPECT_EQ(codex->Offered(), std::vector<std::string>{added});
    codex->ClearOffered();
    f.Clock.Advance(31s);
    EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 1u);
    EXPECT_EQ(codex->Offered(), std::vector<std::string>{p});
  }
}

// After a restart, a rollout still as the last run recorded it is quiet at once, however recently
// it was written: a change to it waits for the re-check (its folder's watch tells one at once),
// as for the engine's own rollouts. One changed behind the restart is taken at the first poll, and
// one this run imports is looked at every poll again.
TEST(SessionScanTest, ARestartLeavesTheRolloutsItsLastRunRecordedQuiet) {
  Fixture f;
  auto codex = std::make_shared<CodexSessionAgent>("codex");
  codex->Take = true;
  std::string day = StartDatedScan(f, codex);
  const std::string kept = day + "/rollout-kept.jsonl", changed = day + "/rollout-changed.jsonl";
  for (const auto& p : {kept, changed}) {
    WriteFileOrDie(p, kReadyRollout);
    SetMTime(p, f.Clock.Now().Add(-2min));  // young: the long-unwritten rule does not apply
  }
  SetMTime(day, base::Time::Unix(1700000000, 0));  // a folder still for long
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 2u);

  // The restart; meanwhile one of them was written to.
  EXPECT_FALSE(f.Engine->Close());
  f.Engine.reset();
  WriteFileOrDie(changed, kReadyRollout + kReadyRollout);
  SetMTime(changed, f.Clock.Now().Add(-1min));
  f.Clock.Advance(1s);
  day = StartDatedScan(f, codex);
  codex->ClearOffered();
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 1u);
  EXPECT_EQ(codex->Offered(), std::vector<std::string>{changed});

  for (const auto& p : {kept, changed}) {
    WriteFileOrDie(p, kReadyRollout + kReadyRollout + kReadyRollout);
    SetMTime(p, f.Clock.Now().Add(-2s));
  }
  codex->ClearOffered();
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 1u);
  EXPECT_EQ(codex->Offered(), std::vector<std::string>{changed});
  f.Clock.Advance(31s);
  codex->ClearOffered();
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 1u);
  EXPECT_EQ(codex->Offered(), std::vector<std::string>{kept});
}

TEST(SessionScanTest, ARolloutTheEngineIsWritingIsNotTakenBeforeItsWriteIsRecorded) {
  Fixture f;
  auto codex = std::make_shared<CodexSessionAgent>("codex");
  codex->Take = true;
  const std::string day = StartDatedScan(f, codex);
  const std::string p = day + "/rollout-being-written.jsonl";
  WriteFileOrDie(p, kReadyRollout);
  SetMTime(p, f.Clock.Now().Add(-2s));
  f.Engine->Guard().Mark(p);  // the write has begun: marked, its fingerprint not recorded yet
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 0u);
  EngineTestPeer::Fingerprints(*f.Engine).RecordDestHash(p);  // the write ends
  f.Clock.Advance(31s);
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 0u);
  EXPECT_TRUE(codex->Offered().empty());
}

TEST(SessionScanTest, OneLargeCodexFileAtATime) {
  Fixture f;
  auto codex = std::make_shared<CodexSessionAgent>("codex");
  const std::string root = f.Tmp.Join("home/.codex/sessions");
  f.Start({codex}, [&](Config& c) { c.RecursiveRoots = {root}; });
  base::Time now = f.Clock.Now();
  std::string day = RecentSessionDayDirs(root, now)[1];
  std::filesystem::create_directories(day);
  std::string older = day + "/rollout-a.jsonl", newer = day + "/rollout-b.jsonl";
  for (const auto& p : {older, newer}) {
    WriteFileOrDie(p, kReadyRollout);
    ASSERT_EQ(truncate(p.c_str(), 5 << 20), 0);  // 5 MiB: outside the fast lane
  }
  SetMTime(older, now.Add(-10s));
  SetMTime(newer, now.Add(-5s));

  codex->Hold(true);
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 1u);  // newer, in background
  codex->WaitOffered(1);
  EXPECT_EQ(codex->Offered(), std::vector<std::string>{newer});
  // While it is in flight the older one waits.
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 0u);
  codex->Hold(false);
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(f.Engine->ScanDatedSessionFolders(base::Background()), 1u);
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(codex->Offered(), (std::vector<std::string>{newer, older}));
}

TEST(SessionScanTest, ClaudeHotSessions) {
  const std::string rel = "home/.claude/projects/p";
  {
    Fixture f;  // window zero: nothing becomes hot
    auto claude = std::make_shared<ClaudeSessionAgent>("claude-code");
    f.Start({claude});
    std::string p = f.Tmp.Join(rel + "/s.jsonl");
    std::filesystem::create_directories(base::filepath::Dir(p));
    WriteFileOrDie(p, "{}\n");
    EngineTestPeer::MarkHotSession(*f.Engine, p);
    EXPECT_EQ(f.Engine->ScanHotSessionFiles(base::Background()), 0u);
  }
  Fixture f;
  auto claude = std::make_shared<ClaudeSessionAgent>("claude-code");
  f.Start({claude}, [](Config& c) {
    c.HotSessionWindow = 15min;
    c.QuietPeriod = 500ms;
  });
  const std::string dir = f.Tmp.Join(rel);
  std::filesystem::create_directories(dir);
  base::Time now = f.Clock.Now();
  std::string fresh = dir + "/fresh.jsonl", settled = dir + "/settled.jsonl",
              huge = dir + "/huge.jsonl", other = dir + "/notes.txt";
  for (const auto& p : {fresh, settled, huge, other}) WriteFileOrDie(p, "{}\n");
  ASSERT_EQ(truncate(huge.c_str(), 70 << 20), 0);
  SetMTime(fresh, now.Add(-200ms));
  SetMTime(settled, now.Add(-2s));
  SetMTime(huge, now.Add(-2s));
  for (const auto& p : {fresh, settled, huge, other}) EngineTestPeer::MarkHotSession(*f.Engine, p);
  EngineTestPeer::MarkHotSession(*f.Engine,
                                 f.Tmp.Join("elsewhere/x.jsonl"));  // not a Claude session path

  EXPECT_EQ(f.Engine->ScanHotSessionFiles(base::Background()), 1u);
  EXPECT_EQ(claude->Offered(), std::vector<std::string>{settled});
  // The fresh file stays hot and is taken once it has settled; the settled one is now known.
  f.Clock.Advance(1s);
  claude->ClearOffered();
  EXPECT_EQ(f.Engine->ScanHotSessionFiles(base::Background()), 1u);
  EXPECT_EQ(claude->Offered(), std::vector<std::string>{fresh});
  // After the window nothing is hot any more.
  WriteFileOrDie(settled, "{}\n{}\n");
  SetMTime(settled, f.Clock.Now().Add(-2s));
  f.Clock.Advance(16min);
  EXPECT_EQ(f.Engine->ScanHotSessionFiles(base::Background()), 0u);
}

TEST(SessionScanTest, AnImportMakesOnlyATranscriptModifiedWithinTheWindowHot) {
  Fixture f;
  auto claude = std::make_shared<ClaudeSessionAgent>("claude-code");
  claude->Take = true;
  f.Start({claude}, [](Config& c) {
    c.HotSessionWindow = 15min;
    c.QuietPeriod = 500ms;
  });
  const std::string dir = f.Tmp.Join("home/.claude/projects/p");
  std::filesystem::create_directories(dir);
  const base::Time now = f.Clock.Now();
  struct Case {
    std::string Name;
    base::Duration Age;  // of the file's modification time when it is imported
    bool Hot;
  };
  const std::vector<Case> cases = {
      {"months.jsonl", -24h * 90, false},
      {"just-outside.jsonl", -(15min + 1s), false},
      {"just-inside.jsonl", -(15min - 1s), true},
      {"active.jsonl", -2s, true},
  };
  for (const auto& c : cases) {
    const std::string p = dir + "/" + c.Name;
    WriteFileOrDie(p, "{}\n");
    SetMTime(p, now.Add(c.Age));
    ASSERT_TRUE(EngineTestPeer::HandleScanEvent(*f.Engine, p)) << c.Name;
  }
  // Every file changes after its import: the hot scan takes the hot ones only.
  for (const auto& c : cases) {
    WriteFileOrDie(dir + "/" + c.Name, "{}\n{}\n");
    SetMTime(dir + "/" + c.Name, now.Add(-1s));
  }
  claude->ClearOffered();
  std::vector<std::string> hot;
  for (const auto& c : cases) {
    if (c.Hot) hot.push_back(dir + "/" + c.Name);
  }
  EXPECT_EQ(f.Engine->ScanHotSessionFiles(base::Background()), hot.size());
  auto offered = claude->Offered();
  std::sort(offered.begin(), offered.end());
  std::sort(hot.begin(), hot.end());
  EXPECT_EQ(offered, hot);
  // A session written for a conversation from elsewhere is hot whatever its file's time.
  const std::string written = dir + "/written.jsonl";
  WriteFileOrDie(written, "{}\n");
  SetMTime(written, now.Add(-24h));
  EngineTestPeer::MarkHotSession(*f.Engine, written);
  claude->ClearOffered();
  EXPECT_EQ(f.Engine->ScanHotSessionFiles(base::Background()), 1u);
  EXPECT_EQ(claude->Offered(), std::vector<std::string>{written});
}

// ---- root scans ----

// Starts the engine with the folder "tree" as alpha's recursive root; the folder.
std::string StartTreeScan(Fixture& f, const std::shared_ptr<Agent>& agent) {
  const std::string tree = f.Tmp.Join("tree");
  f.Start({agent}, [&](Config& c) {
    c.MetadataRoots = {tree};
    c.RootsByAdapter = {{"alpha", {tree}}};
  });
  return tree;
}

TEST(RootScanTest, NewestFirstSkipsVcsFoldersAndPassesOverNobodysFiles) {
  Fixture f;
  auto agent = std::make_shared<Agent>("alpha");
  const std::string tree = StartTreeScan(f, agent);
  base::Time t0 = f.Clock.Now();
  struct File {
    std::string Rel;
    int Minute;
  };
  std::vector<File> files = {{"a.txt", 0},     {"b.txt", 5},          {"sub/c.txt", 5},
                             {".git/x", 9},    {"node_modules/y", 9}, {"Node_Modules/z", 1},
                             {"sub/.svn/w", 9}};
  for (const auto& fl : files) {
    std::string p = tree + "/" + fl.Rel;
    std::filesystem::create_directories(base::filepath::Dir(p));
    WriteFileOrDie(p, "x");
    SetMTime(p, t0.Add(std::chrono::minutes(fl.Minute)));
  }
  EXPECT_FALSE(EngineTestPeer::ScanRootRecursive(*f.Engine, tree));
  EXPECT_EQ(agent->Offered(),
            (std::vector<std::string>{tree + "/b.txt", tree + "/sub/c.txt",
                                      tree + "/Node_Modules/z", tree + "/a.txt"}));
  // Nobody took them: a second scan offers nothing; a touched file comes back.
  agent->ClearOffered();
  EXPECT_FALSE(EngineTestPeer::ScanRootRecursive(*f.Engine, tree));
  EXPECT_TRUE(agent->Offered().empty());
  SetMTime(tree + "/a.txt", t0.Add(30min));
  EXPECT_FALSE(EngineTestPeer::ScanRootRecursive(*f.Engine, tree));
  EXPECT_EQ(agent->Offered(), std::vector<std::string>{tree + "/a.txt"});
  // A blocked owner withholds the file: it is not recorded and is offered again after.
  WriteFileOrDie(tree + "/b.txt", "changed");
  f.Blocker.Set("alpha", "snapshot pending");
  agent->ClearOffered();
  EXPECT_FALSE(EngineTestPeer::ScanRootRecursive(*f.Engine, tree));
  EXPECT_TRUE(agent->Offered().empty());
  f.Blocker.Clear("alpha");
  EXPECT_FALSE(EngineTestPeer::ScanRootRecursive(*f.Engine, tree));
  EXPECT_EQ(agent->Offered(), std::vector<std::string>{tree + "/b.txt"});
  // A file that an adapter took is not offered again while unchanged.
  agent->Take = true;
  WriteFileOrDie(tree + "/b.txt", "changed again");
  EXPECT_TRUE(EngineTestPeer::HandleScanEvent(*f.Engine, tree + "/b.txt"));
  agent->ClearOffered();
  EXPECT_TRUE(EngineTestPeer::HandleScanEvent(*f.Engine, tree + "/b.txt"));
  EXPECT_TRUE(agent->Offered().empty());
}

// A later walk of a recursive root lists again only the folders whose entries changed: every
// change still shows, the folder's time put back or not.
TEST(RootScanTest, AFolderAnEarlierWalkListedStillShowsEveryChangeOfItsEntries) {
  Fixture f;
  auto agent = std::make_shared<Agent>("alpha");
  const std::string tree = StartTreeScan(f, agent);
  const base::Time long_ago = base::Time::Unix(1700000000, 0);
  auto file = [&](const std::string& rel) {
    const std::string p = tree + "/" + rel;
    std::filesystem::create_directories(base::filepath::Dir(p));
    WriteFileOrDie(p, "x");
    return p;
  };
  const std::string a = file("sub/a.txt");
  SetMTime(tree + "/sub", long_ago);
  SetMTime(tree, long_ago);
  EXPECT_FALSE(EngineTestPeer::ScanRootRecursive(*f.Engine, tree));
  EXPECT_EQ(agent->Offered(), std::vector<std::string>{a});

  const std::vector<ListingChange> changes = {
      {"a file added, its folder's time put back",
       [&] {
         std::string p = file("sub/b.txt");
         SetMTime(tree + "/sub", long_ago);
         return p;
       }},
      {"a file renamed, its folder's time put back",
       [&] {
         const std::string to = tree + "/sub/c.txt";
         EXPECT_EQ(::rename(a.c_str(), to.c_str()), 0);
         SetMTime(tree + "/sub", long_ago);
         return to;
       }},
      {"a folder added, the root's time put back",
       [&] {
         std::string p = file("new/d.txt");
         SetMTime(tree + "/new", long_ago);
         SetMTime(tree, long_ago);
         return p;
       }},
      {"a file added", [&] { return file("new/e.txt"); }},
  };
  ExpectEachListingChangeOffered(changes, [&] {
    agent->ClearOffered();
    EXPECT_FALSE(EngineTestPeer::ScanRootRecursive(*f.Engine, tree));
    return agent->Offered();
  });
}

TEST(RootScanTest, ConfiguredRootsAndTheInitialScan) {
  Fixture f;
  auto agent = std::make_shared<CodexSessionAgent>("alpha");
  const std::string extra = f.Tmp.Join("extra"), codex_root = f.Tmp.Join("h/.codex/sessions");
  std::filesystem::create_directories(extra);
  std::filesystem::create_directories(codex_root + "/2001/01/01");
  WriteFileOrDie(codex_root + "/2001/01/01/rollout-old.jsonl", kReadyRollout);
  WriteFileOrDie(extra + "/e.md", "x");
  WriteFileOrDie(f.Native + "/d.md", "x");
  const std::string watched = f.Tmp.Join("w.json");
  WriteFileOrDie(watched, "{}");
  f.Start({agent}, [&](Config& c) {
    c.AdditionalRoots = {extra, f.Tmp.Join("missing")};
    c.RecursiveRoots = {codex_root};
    c.WatchFiles = {watched, f.Tmp.Join("absent.json"), extra};
  });
  const std::string today = RecentSessionDayDirs(codex_root, f.Clock.Now())[1];
  std::filesystem::create_directories(today);
  const std::string rollout = today + "/rollout-today.jsonl";
  WriteFileOrDie(rollout, kReadyRollout);
  SetMTime(rollout, f.Clock.Now().Add(-10s));
  EXPECT_FALSE(f.Engine->InitialImportProgress().Started);
  EXPECT_FALSE(f.Engine->InitialScan(base::Background()));
  auto offered = agent->Offered();
  // Dir first, then the extra root, today's Codex day, then the single file; the old Codex day
  // is not walked.
  EXPECT_EQ(offered,
            (std::vector<std::string>{f.Native + "/d.md", extra + "/e.md", rollout, watched}));
  // Every file the first import took is counted: two of one byte, the rollout, the watched file.
  auto progress = f.Engine->InitialImportProgress();
  EXPECT_TRUE(progress.Started && progress.Finished);
  const auto bytes = static_cast<int64_t>(2 + kReadyRollout.size() + 2);
  EXPECT_EQ(progress.FilesDone, 4);
  EXPECT_EQ(progress.FilesTotal, 4);
  EXPECT_EQ(progress.BytesDone, bytes);
  EXPECT_EQ(progress.BytesTotal, bytes);

  std::filesystem::remove_all(f.Native);
  base::Error err = f.Engine->InitialScan(base::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("syncd: initial scan: ")) << err.Message();
}

// The native live scan lists the same roots again while the first import runs (at a large
// home, several times): only the first import's own listing counts in its progress.
TEST(RootScanTest, TheFirstImportCountsEachFileItTakesOnce) {
  Fixture f;
  auto agent = std::make_shared<Agent>("alpha");
  const std::string extra = f.Tmp.Join("extra");
  std::filesystem::create_directories(extra);
  WriteFileOrDie(f.Native + "/d.md", "dd");
  WriteFileOrDie(extra + "/e.md", "eee");
  f.Start({agent}, [&](Config& c) { c.AdditionalRoots = {extra}; });
  // An earlier live scan offered e.md and nobody took it: from then on it is passed over
  // without an import (so the live scan below never waits for the held one).
  EngineTestPeer::ScanNativeRoots(*f.Engine, base::Background());
  agent->Take = true;
  agent->Hold(true);
  std::thread first([&] { EXPECT_FALSE(f.Engine->InitialScan(base::Background())); });
  agent->WaitOffered(2);  // the first import holds d.md
  EngineTestPeer::ScanNativeRoots(*f.Engine, base::Background());
  auto during = f.Engine->InitialImportProgress();
  EXPECT_EQ(during.FilesTotal, 1);
  EXPECT_EQ(during.BytesTotal, 2);
  EXPECT_EQ(during.FilesDone, 0);
  agent->Hold(false);
  first.join();
  auto after = f.Engine->InitialImportProgress();
  EXPECT_TRUE(after.Finished);
  EXPECT_EQ(after.FilesDone, 2);
  EXPECT_EQ(after.FilesTotal, 2);
  EXPECT_EQ(after.BytesDone, 5);
  EXPECT_EQ(after.BytesTotal, 5);
}

// A live-scan tick that comes while the first import walks the roots leaves their files to it:
// the tick's other steps run at once, and it offers nothing the first import has not reached.
TEST(LiveScanTest, ATickDuringTheFirstImportLeavesTheRootsToIt) {
  Fixture f;
  auto agent = std::make_shared<DynamicAgent>("alpha");
  const std::string extra = f.Tmp.Join("extra");
  std::filesystem::create_directories(extra);
  WriteFileOrDie(f.Native + "/d.md", "dd");
  WriteFileOrDie(extra + "/e.md", "eee");
  f.Start({agent}, [&](Config& c) {
    c.AdditionalRoots = {extra};
    c.DynamicAdapterDiscovery = true;
  });
  agent->Take = true;
  agent->Hold(true);
  std::thread first([&] { EXPECT_FALSE(f.Engine->InitialScan(base::Background())); });
  agent->WaitOffered(1);  // the first import holds d.md, before it reaches e.md
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread loop([&, ctx = ctx] { f.Engine->RunNativeLiveScan(ctx, 30s); });
  f.Clock.BlockUntilTimers(1);
  const int discovers = agent->Discovers();
  f.Clock.Advance(30s);
  // The tick's discovery refresh ran: it did not wait behind the held import for e.md.
  WaitUntil([&] { return agent->Discovers() > discovers; });
  EXPECT_EQ(agent->Offered(), std::vector<std::string>{f.Native + "/d.md"});
  agent->Hold(false);
  first.join();
  EXPECT_EQ(agent->Offered(), (std::vector<std::string>{f.Native + "/d.md", extra + "/e.md"}));
  cancel();
  loop.join();
}

TEST(RootScanTest, AWatchedProjectFolderIsScannedOnce) {
  Fixture f;
  auto agent = std::make_shared<Agent>("alpha");
  f.Start({agent});
  const std::string project = f.Tmp.Join("project");
  std::filesystem::create_directories(project + "/sub");
  WriteFileOrDie(project + "/old.md", "x");
  WriteFileOrDie(project + "/new.md", "x");
  WriteFileOrDie(project + "/sub/deep.md", "x");
  SetMTime(project + "/old.md", f.Clock.Now().Add(-1h));
  SetMTime(project + "/new.md", f.Clock.Now());
  EXPECT_FALSE(f.Engine->WatchFolder(base::Background(), project));
  EXPECT_EQ(agent->Offered(), (std::vector<std::string>{project + "/new.md", project + "/old.md"}));
  EXPECT_FALSE(f.Engine->WatchFolder(base::Background(), project));  // already watched
  EXPECT_EQ(agent->Offered().size(), 2u);
}

// ---- convergence sweep ----

TEST(ConvergenceTest, IdleSpacingDoublesToSixHoursAndAChangeSweepsEarly) {
  Fixture f;
  f.Start({std::make_shared<Agent>("alpha")});
  base::Time t = f.Clock.Now();
  EngineTestPeer::MarkConvergenceBaseline(*f.Engine, t);
  std::vector<int> gaps;  // minutes between sweeps, ticking every 5 minutes
  base::Time last = t;
  for (int tick = 1; gaps.size() < 7; ++tick) {
    base::Time now = t.Add(std::chrono::minutes(5 * tick));
    EngineTestPeer::ConvergenceSweepOnce(*f.Engine, base::Background(), now);
    base::Time swept = EngineTestPeer::ConvergenceSnapshot(*f.Engine).LastSweepAt;
    if (!swept.Equal(last)) {
      gaps.push_back(static_cast<int>(swept.Sub(last) / 1min));
      last = swept;
    }
  }
  EXPECT_EQ(gaps, (std::vector<int>{15, 30, 60, 120, 240, 360, 360}));

  // A new artifact: swept at the first tick at least 15 minutes after the last sweep; an
  // unproductive sweep still doubles the idle interval (capped).
  f.Commit(tcf::kKindMemory, "alpha", last);
  EngineTestPeer::ConvergenceSweepOnce(*f.Engine, base::Background(), last.Add(10min));
  EXPECT_TRUE(EngineTestPeer::ConvergenceSnapshot(*f.Engine).LastSweepAt.Equal(last));
  EngineTestPeer::ConvergenceSweepOnce(*f.Engine, base::Background(), last.Add(15min));
  auto st = EngineTestPeer::ConvergenceSnapshot(*f.Engine);
  EXPECT_TRUE(st.LastSweepAt.Equal(last.Add(15min)));
  EXPECT_EQ(st.NextInterval, 6h);
  EXPECT_EQ(st.LastFingerprint.Artifacts, 1);

  // A tick before the spacing has passed reads no artifact record; one that sweeps reads them.
  for (int i = 0; i < 200; ++i) f.Commit(tcf::kKindMemory, "alpha", last);
  int64_t before = testing::ProcessBytesRead();
  EngineTestPeer::ConvergenceSweepOnce(*f.Engine, base::Background(), last.Add(20min));
  EXPECT_LT(testing::ProcessBytesRead() - before, 4096);
  before = testing::ProcessBytesRead();
  EngineTestPeer::ConvergenceSweepOnce(*f.Engine, base::Background(), last.Add(30min));
  EXPECT_GT(testing::ProcessBytesRead() - before, 200 * 100);

  // Owed work sweeps every 15 minutes and keeps the interval at its minimum.
  f.QueueSet.Owed = true;
  EngineTestPeer::ConvergenceSweepOnce(*f.Engine, base::Background(), last.Add(45min));
  st = EngineTestPeer::ConvergenceSnapshot(*f.Engine);
  EXPECT_TRUE(st.LastSweepAt.Equal(last.Add(45min)));
  EXPECT_EQ(st.NextInterval, 15min);
}

TEST(ConvergenceTest, ReadmitsTwoStuckWritesPerSweep) {
  Fixture f;
  f.Start({std::make_shared<Agent>("alpha")});
  base::Time now = f.Clock.Now();
  for (int i = 0; i < 5; ++i) {
    f.QueueSet.AbandonedList.push_back(
        {"alpha", "id" + std::to_string(i), "beta", i == 0, false, now.Add(-25h), false});
  }
  f.QueueSet.AbandonedList.push_back(
      {"alpha", "recent", "beta", false, false, now.Add(-23h), false});
  f.QueueSet.AbandonedList.push_back({"alpha", "", "beta", false, false, {}, false});
  EXPECT_EQ(EngineTestPeer::ReadmitStuckMaterializations(*f.Engine, now), 2u);
  EXPECT_EQ(EngineTestPeer::ReadmitStuckMaterializations(*f.Engine, now),
            2u);  // the first two are pending again
  EXPECT_EQ(EngineTestPeer::ReadmitStuckMaterializations(*f.Engine, now), 1u);
  EXPECT_EQ(EngineTestPeer::ReadmitStuckMaterializations(*f.Engine, now), 0u);
  auto d = f.QueueSet.Deferred();
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[0].ArtifactID, "id0");
  EXPECT_EQ(d[0].Target, "alpha");
  EXPECT_EQ(d[0].OriginAgent, "beta");
  EXPECT_TRUE(d[0].IncludePrimary);
  EXPECT_FALSE(d[0].Conversation);
}

TEST(ConvergenceTest, QueuesADivergedOriginSessionOnceAndRemembersCleanVerdicts) {
  Fixture f;
  auto claude = std::make_shared<DynamicAgent>("claude-code");
  auto other = std::make_shared<DynamicAgent>("other");
  const std::string root = f.Tmp.Join("cc");
  std::filesystem::create_directories(root);
  f.Start({claude, other}, [&](Config& c) {
    c.RootsByAdapter = {{"claude-code", {root}}, {"other", {f.Tmp.Join("ot")}}};
  });
  base::Time now = f.Clock.Now();
  auto with_source = [](const std::string& p, const std::string& device = "") {
    return [p, device](tcf::Artifact& a) {
      a.SourcePath = p;
      a.RemoteOriginDeviceID = device;
    };
  };
  WriteFileOrDie(root + "/a.jsonl", "{}");
  WriteFileOrDie(root + "/b.jsonl", "{}");
  std::string diverged =
      f.Commit(tcf::kKindConversation, "claude-code", now.Add(-1h), with_source(root + "/a.jsonl"));
  std::string in_step =
      f.Commit(tcf::kKindConversation, "claude-code", now.Add(-2h), with_source(root + "/b.jsonl"));
  f.Commit(tcf::kKindConversation, "claude-code", now.Add(-3h),
           with_source(root + "/c.jsonl", "other-device"));
  f.Commit(tcf::kKindConversation, "claude-code", now.Add(-8 * 24h),
           with_source(root + "/d.jsonl"));

  claude->Reason = "diverged";
  EXPECT_EQ(EngineTestPeer::QueueForkedOriginSessions(*f.Engine, now),
            2u);  // both inspected, both diverged
  auto d = f.QueueSet.Deferred();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].ArtifactID, diverged);
  EXPECT_EQ(d[0].Target, "claude-code");
  EXPECT_EQ(d[0].OriginAgent, "claude-code");
  EXPECT_TRUE(d[0].IncludePrimary && d[0].Conversation);
  // Pending repairs are not queued again; the remote and the old conversation are never looked at.
  int inspected = claude->Inspections;
  EXPECT_EQ(inspected, 2);
  EXPECT_EQ(EngineTestPeer::QueueForkedOriginSessions(*f.Engine, now), 0u);
  EXPECT_EQ(claude->Inspections, inspected);

  // An in-step verdict is remembered while the file and the head stay the same.
  Fixture g;
  auto cc = std::make_shared<DynamicAgent>("claude-code");
  const std::string groot = g.Tmp.Join("cc");
  std::filesystem::create_directories(groot);
  g.Start({cc}, [&](Config& c) { c.RootsByAdapter = {{"claude-code", {groot}}}; });
  WriteFileOrDie(groot + "/s.jsonl", "{}");
  g.Commit(tcf::kKindConversation, "claude-code", now.Add(-1h), with_source(groot + "/s.jsonl"));
  cc->Reason = "native_ahead";
  EXPECT_EQ(EngineTestPeer::QueueForkedOriginSessions(*g.Engine, now), 0u);
  EXPECT_EQ(EngineTestPeer::QueueForkedOriginSessions(*g.Engine, now), 0u);
  EXPECT_EQ(cc->Inspections, 1);
  WriteFileOrDie(groot + "/s.jsonl", "{\"more\":1}");
  EXPECT_EQ(EngineTestPeer::QueueForkedOriginSessions(*g.Engine, now), 0u);
  EXPECT_EQ(cc->Inspections, 2);
  (void)in_step;
}

// ---- conversation backfill ----

TEST(BackfillTest, ForcedPlanDepthsTargetsAndOneRunAtATime) {
  Fixture f;
  auto codex = std::make_shared<DynamicAgent>("codex");
  auto claude = std::make_shared<DynamicAgent>("claude-code");
  auto plain = std::make_shared<Agent>("plain");  // writes no conversations
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(f.Commit(tcf::kKindConversation, i == 4 ? "codex" : "src",
                           f.Clock.Now().Add(std::chrono::minutes(i))));
  }
  f.Start({codex, claude, plain});

  auto [zero, zero_err] = f.Engine->ForcedConversationBackfillPlan({}, 0);
  EXPECT_EQ(zero_err.Message(),
            "syncd: backfill depth 0 plans nothing; use a positive depth or -1 for full history");
  auto [plan, err] = f.Engine->ForcedConversationBackfillPlan({}, 2);
  EXPECT_FALSE(err);
  EXPECT_TRUE(plan.DryRun);
  EXPECT_EQ(plan.Targets, (std::vector<std::string>{"claude-code", "codex"}));
  // The newest conversation came from codex: codex gets the next two instead.
  EXPECT_EQ(plan.PerAgent, (std::map<std::string, int64_t>{{"claude-code", 2}, {"codex", 2}}));
  EXPECT_EQ(plan.Conversations, 3);
  auto [all, all_err] = f.Engine->ForcedConversationBackfillPlan({"codex"}, -1);
  EXPECT_EQ(all.PerAgent, (std::map<std::string, int64_t>{{"codex", 4}}));
  EXPECT_EQ(*base::EncodeJson(all),
            R"({"conversations":4,"perAgent":{"codex":4},"targets":["codex"],"dryRun":true})");
  EXPECT_TRUE(f.Fanout.Calls().empty());

  EXPECT_EQ(f.Engine->ForcedConversationBackfillPlan({"codex", "plain"}, 2).second.Message(),
            "syncd: agent \"plain\" is not an enabled conversation-capable target");
  EXPECT_EQ(f.Engine->StartForcedConversationBackfill({"nobody"}, 2).second.Message(),
            "syncd: no enabled conversation-capable agent matches the request");

  // A started run writes through the fan-out in the background (here held back by a native
  // restore); a second start is refused while it runs.
  auto lease = EngineTestPeer::Core(*f.Engine).AcquireNativeRestore(base::Background());
  ASSERT_TRUE(lease);
  auto [started, start_err] = f.Engine->StartForcedConversationBackfill({}, 2);
  EXPECT_FALSE(start_err);
  EXPECT_FALSE(started.DryRun);
  EXPECT_EQ(f.Engine->StartForcedConversationBackfill({}, 2).second.Message(),
            "syncd: a forced conversation backfill is already running");
  (*lease)->Close();
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(f.Fanout.Calls().size(), 3u);
  EXPECT_FALSE(f.Engine->StartForcedConversationBackfill({}, 2).second);
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
}

// ---- re-fan-out ----

TEST(RefanOutTest, ByProjectSelectsExactlyThatProject) {
  Fixture f;
  auto alpha = std::make_shared<Agent>("alpha");
  auto beta = std::make_shared<Agent>("beta");
  f.Start({alpha, beta});
  auto in_project = [](const std::string& id) {
    return [id](tcf::Artifact& a) {
      a.Scope = tcf::kScopeProject;
      a.Project = project::ProjectInfo{id, "/work/" + id, "git", false};
    };
  };
  std::string mine = f.Commit(tcf::kKindMemory, "beta", f.Clock.Now(), in_project("p1"));
  f.Commit(tcf::kKindSkill, "beta", f.Clock.Now(), in_project("P1"));
  f.Commit(tcf::kKindMemory, "beta", f.Clock.Now());

  EXPECT_EQ(f.Engine->RefanOutByProject("").error().Message(), "refanout: empty projectID");
  auto n = f.Engine->RefanOutByProject("p1");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  auto calls = f.Fanout.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Ids, std::vector<std::string>{mine});
  EXPECT_EQ(calls[0].Source, "beta");
  EXPECT_EQ(calls[0].Opts.ContextDir, "/work/p1");
  EXPECT_FALSE(calls[0].Opts.IncludePrimary);

  auto everything = f.Engine->RefanOutAll(base::Background());
  ASSERT_TRUE(everything);
  EXPECT_EQ(*everything, 3);  // three memories and skills, no conversations

  auto m = f.Engine->MaterializeConversationBranch(" ", "alpha", "");
  EXPECT_EQ(m.Err.Message(), "materialize: empty artifactID");
  m = f.Engine->MaterializeConversationBranch(mine, " ", "");
  EXPECT_EQ(m.Err.Message(), "materialize: empty agent");
}

// A secret's sync turned on: every server set is written again, each from its own agent.
TEST(RefanOutTest, ToolsTakesEveryServerSetAndNothingElse) {
  Fixture f;
  auto alpha = std::make_shared<Agent>("alpha");
  auto beta = std::make_shared<Agent>("beta");
  f.Start({alpha, beta});
  const std::string global = f.Commit(tcf::kKindTool, "alpha", f.Clock.Now());
  const std::string local = f.Commit(tcf::kKindTool, "beta", f.Clock.Now(), [](tcf::Artifact& a) {
    a.Scope = tcf::kScopeProject;
    a.Project = project::ProjectInfo{"p1", "/work/p1", "git", false};
  });
  f.Commit(tcf::kKindMemory, "beta", f.Clock.Now());
  auto n = f.Engine->RefanOutTools();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  std::map<std::string, std::pair<std::string, std::string>> got;  // id -> source, context dir
  for (const auto& c : f.Fanout.Calls()) {
    ASSERT_EQ(c.Ids.size(), 1u);
    EXPECT_TRUE(c.Opts.Pass);
    got[c.Ids[0]] = {c.Source, c.Opts.ContextDir};
  }
  EXPECT_EQ(got, (std::map<std::string, std::pair<std::string, std::string>>{
                     {global, {"alpha", ""}}, {local, {"beta", "/work/p1"}}}));
}

// The start-up's pass reads a conversation's newest event (which may be its whole state) for its
// source agent only while it has no record of it for the log as it stands: a restart whose log
// is as the last pass left it takes the recorded agent without reading the log, and a log that
// changed is read again.
TEST(RefanOutTest, AConversationsSourceAgentIsReadOncePerLogState) {
  Fixture f;
  auto restart = [&] {
    ASSERT_FALSE(f.Engine->Close());
    f.Engine.reset();
    // A store of a new process: nothing remembered of the logs.
    f.Store = std::make_unique<tcf::Store>(f.Tmp.Join("store"));
    ASSERT_FALSE(f.Store->Init());
    f.Start({std::make_shared<Agent>("alpha")});
  };
  auto recorded = [&](const std::string& id) -> std::optional<std::string> {
    auto t = FanOutInStepRecords::Load(f.Store->Root());
    const FanOutInStep* rec = t.Find(FanOutInStepRecords::Key(tcf::kKindConversation, id));
    if (rec == nullptr) return std::nullopt;
    return rec->LastSourceAgent;
  };
  f.Start({std::make_shared<Agent>("alpha")});
  const std::string id = f.Commit(tcf::kKindConversation, "beta", f.Clock.Now());
  ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
  EXPECT_EQ(recorded(id), "beta");

  // A log that changed is read again: a newer event from another agent.
  {
    auto last = f.Store->LastEvent(tcf::kKindConversation, id);
    ASSERT_TRUE(last && last->Found);
    tcf::Event ev = last->Header;
    ev.EventID = tcf::NewID();
    ev.Type = tcf::kEventTypeUpdate;
    ev.Provenance.SourceAgent = "gamma";
    ev.ParentHash = last->Header.Hash;
    ASSERT_FALSE(f.Store->AppendEventWithRefreshedParent(tcf::kKindConversation, std::move(ev)));
  }
  restart();
  ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
  EXPECT_EQ(recorded(id), "gamma");

  // The log's bytes replaced in place, its size and time kept: trusted as recorded, so not read
  // (read, its garbage would leave no agent to record).
  const std::string log =
      base::filepath::Join({f.Store->Root(), tcf::EventsRel(tcf::kKindConversation, id)});
  struct stat before{};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  {
    std::string garbage(static_cast<size_t>(before.st_size) - 1, 'x');
    garbage += '\n';
    int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 0),
              static_cast<ssize_t>(garbage.size()));
    ::close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
  }
  restart();
  ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
  EXPECT_EQ(recorded(id), "gamma");

  // A conversation gone from the store leaves no record behind.
  ASSERT_FALSE(f.Store->DeleteArtifact(tcf::kKindConversation, id));
  ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
  EXPECT_EQ(recorded(id), std::nullopt);
}

TEST(RefanOutTest, MaterializeABranchIntoOneAgent) {
  Fixture f;
  auto claude = std::make_shared<DynamicAgent>("claude-code");
  auto plain = std::make_shared<Agent>("plain");
  f.Start({claude, plain});
  std::string id = f.Commit(tcf::kKindConversation, "codex", f.Clock.Now());
  struct Case {
    std::string Agent, Branch, Err;
  } cases[] = {
      {"claude-code", "nope", "materialize: branch \"nope\" does not exist on conversation " + id},
      {"ghost", "", "materialize: agent \"ghost\" is not configured"},
      {"plain", "", "materialize: agent \"plain\" does not support conversation materialization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Agent);
    auto r = f.Engine->MaterializeConversationBranch(id, c.Agent, c.Branch);
    EXPECT_EQ(r.Err.Message(), c.Err);
    EXPECT_FALSE(r.Materialized);
  }
  f.Blocker.Set("claude-code", "");
  EXPECT_EQ(f.Engine->MaterializeConversationBranch(id, "claude-code", "").Err.Message(),
            "materialize: agent \"claude-code\" is blocked");
  f.Blocker.Clear("claude-code");

  claude->Decline = true;
  auto declined = f.Engine->MaterializeConversationBranch(id, "claude-code", "");
  EXPECT_EQ(declined.Err.Message(),
            "materialize: agent \"claude-code\" did not materialize the conversation (the agent "
            "reported no reason)");
  EXPECT_TRUE(f.Store->ReadArtifact(tcf::kKindConversation, id)->SyncedAgents.empty());

  claude->Decline = false;
  for (int i = 0; i < 2; ++i) {
    auto r = f.Engine->MaterializeConversationBranch(" " + id, "claude-code ", "");
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_TRUE(r.Materialized);
  }
  auto art = f.Store->ReadArtifact(tcf::kKindConversation, id);
  ASSERT_TRUE(art);
  EXPECT_EQ(art->MaterializedBranchByAgent.at("claude-code"), "main");
  EXPECT_EQ(art->SyncedAgents, std::vector<std::string>{"claude-code"});
  EXPECT_FALSE(f.Engine->Notes().AdapterLastErrors().contains("claude-code"));
}

// ---- diverged session re-read ----

TEST(RereadTest, RereadsEachVersionOnceWithinTheRateLimit) {
  Fixture f;
  auto claude = std::make_shared<Agent>("claude-code");
  f.Start({claude});
  std::vector<std::string> files;
  std::filesystem::create_directories(f.Tmp.Join("sessions"));  // not watched
  for (int i = 0; i < 5; ++i) {
    files.push_back(f.Tmp.Join("sessions/s" + std::to_string(i) + ".jsonl"));
    WriteFileOrDie(files.back(), "{}");
  }
  EXPECT_FALSE(
      EngineTestPeer::Importer(*f.Engine).NudgeDivergedNativeImport("claude-code", "a0", files[0]));
  EXPECT_FALSE(EngineTestPeer::Importer(*f.Engine).NudgeDivergedNativeImport(
      "claude-code", "a0", files[0]));  // same version
  EXPECT_EQ(claude->Offered().size(), 1u);
  EXPECT_FALSE(EngineTestPeer::Importer(*f.Engine).NudgeDivergedNativeImport(
      "claude-code", "a9", f.Native + "/gone.jsonl"));
  for (int i = 1; i < 4; ++i) {
    EXPECT_FALSE(EngineTestPeer::Importer(*f.Engine).NudgeDivergedNativeImport(
        "claude-code", "a" + std::to_string(i), files[i]));
  }
  EXPECT_EQ(claude->Offered().size(), 4u);
  // A fifth within ten minutes is refused; the caller re-offers the write.
  EXPECT_TRUE(
      EngineTestPeer::Importer(*f.Engine).NudgeDivergedNativeImport("claude-code", "a4", files[4]));
  EngineTestPeer::Deferred(*f.Engine).ReofferDivergedNativeNudge("claude-code", "a4");
  EXPECT_EQ(f.QueueSet.Reoffered, std::vector<std::string>{"claude-code/a4"});
  f.Clock.Advance(10min);
  EXPECT_FALSE(
      EngineTestPeer::Importer(*f.Engine).NudgeDivergedNativeImport("claude-code", "a4", files[4]));
  EXPECT_EQ(claude->Offered().size(), 5u);
}

TEST(RereadTest, AbsorbedConversationsBecomeDeferredWritesIntoTheOtherAgents) {
  Fixture f;
  auto claude = std::make_shared<DynamicAgent>("claude-code");
  auto codex = std::make_shared<DynamicAgent>("codex");
  f.Start({claude, codex, std::make_shared<Agent>("plain")});
  std::string conv = f.Commit(tcf::kKindConversation, "claude-code", f.Clock.Now());
  std::string memory = f.Commit(tcf::kKindMemory, "claude-code", f.Clock.Now());
  EngineTestPeer::Importer(*f.Engine).DeferAbsorbedConversationFanOut({memory, conv, "missing"});
  auto d = f.QueueSet.Deferred();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Target, "codex");
  EXPECT_EQ(d[0].ArtifactID, conv);
  EXPECT_EQ(d[0].OriginAgent, "claude-code");
  EXPECT_TRUE(d[0].Conversation);
  EXPECT_FALSE(d[0].IncludePrimary || d[0].MirrorsOnly);
  EXPECT_TRUE(f.Fanout.Calls().empty());
}

// ---- every loop ends with the engine ----

TEST(LoopsTest, EveryLoopStopsWhenTheEngineCloses) {
  size_t before = ThreadCount();
  {
    Fixture f;
    auto gamma = std::make_shared<DynamicAgent>("gamma");
    const std::string tree = f.Tmp.Join("tree");
    std::filesystem::create_directories(tree);
    f.Start({gamma}, [&](Config& c) {
      c.DynamicAdapterDiscovery = true;
      c.MetadataRoots = {tree};
      c.LiveScanInterval = 1min;
    });
    Fixture idle;  // nothing to live-scan: the loop only waits
    idle.Start({std::make_shared<Agent>("alpha")});
    auto ctx = base::Background();  // never cancelled: Close alone must end them
    std::vector<std::thread> loops;
    loops.emplace_back([&] { f.Engine->RunNativeLiveScan(ctx, 30s); });
    loops.emplace_back([&] { f.Engine->RunConvergence(ctx); });
    loops.emplace_back([&] { f.Engine->Run(ctx); });
    loops.emplace_back([&] { idle.Engine->RunNativeLiveScan(ctx, 30s); });
    f.Clock.BlockUntilTimers(3);  // live scan, convergence and the Run live-scan tickers
    f.Clock.Advance(5min);        // a few passes of each
    EXPECT_FALSE(f.Engine->Close());
    EXPECT_FALSE(idle.Engine->Close());
    for (auto& t : loops) t.join();
    // After Close nothing starts.
    f.Engine->RunConvergence(ctx);
    EXPECT_EQ(f.Engine->ScanDatedSessionFolders(ctx), 0u);
  }
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace torvelin::syncd
