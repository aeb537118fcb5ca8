// Deferred writes: the journal's form and its survival across restarts and a killed process,
// the retry backoff on a fake clock, coalescing into a whole-target reconcile, escalation and its
// texts, the gates that withhold a write, and the views and drops.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/json_record.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/sync/engine_test_peer.h"
#include "internal/sync/fake_adapter_test_util.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::syncd {
namespace {

using namespace std::chrono_literals;
using testutil::StaticRules;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// A memory target: each artifact goes to <dir>/<id>.md; every landed write appends "<id>\n" to a
// log file shared by every process of a test, so a write made twice shows.
class Target : public testutil::StubAdapter {
 public:
  // The initialisers run base first, then dir_, then log_, so each parameter is moved once. The
  // directory is made here because Export's destinations are files directly inside it.
  Target(std::string name, std::string dir, std::string log)
      : StubAdapter(std::move(name)), dir_(std::move(dir)), log_(std::move(log)) {
    std::filesystem::create_directories(dir_);
  }
  adapter::Capabilities Capabilities() const override {
    adapter::Capabilities c = StubAdapter::Capabilities();
    c.Artifacts.Memory = true;
    return c;
  }
  base::Result<adapter::Discovery> Discover() override { return adapter::Discovery{}; }
  // The path depends on the artifact ID alone, so a test can work out a destination before the
  // write is made: with dir "/tmp/t" and ID "A1" it is "/tmp/t/A1.md". The tests that pass a
  // settling destination or read a landed file back rely on this form.
  base::Result<std::optional<std::string>> NativePath(const tcf::Artifact& a,
                                                      const std::string&) override {
    return std::optional<std::string>(dir_ + "/" + a.ArtifactID + ".md");
  }
  // Failing here keeps the data flow one-way: what this target puts on disk comes from the store
  // through Export, and none of it is read back as a new artifact that would disturb the counts.
  base::Result<std::vector<std::string>> Import(const base::Context&, tcf::Store&,
                                                const std::string&) override {
    return std::unexpected(base::NewError("target: no imports"));
  }
  // The steps run in a fixed order: count the attempt, call OnAttempt, fail if told to, call
  // BeforeWrite, write the file, append to the log. A process stopped inside BeforeWrite has
  // therefore left neither file nor log line, and a log line means that the file was already
  // written.
  base::Error Export(const base::Context&, tcf::Store& store, const std::string& id,
                     const std::string& dest) override {
    // The hooks are copied under mu_ and called after it is released. One test's OnAttempt calls
    // Attempts(), which takes the same non-recursive mutex, so calling a hook inside the lock
    // would deadlock.
    std::function<void(const std::string&)> hook, attempt;
    bool fail;
    {
      std::lock_guard lock(mu_);
      // Counted before the failure check, so Attempts() includes the refused writes. The back-off
      // tests depend on this, since with SetFail(true) no log line is ever added.
      ++attempts_;
      fail = fail_;
      hook = BeforeWrite;
      attempt = OnAttempt;
    }
    if (attempt) attempt(id);
    if (fail) return base::NewError("target: disk full");
    if (hook) hook(id);
    // The content is taken from the store's newest event at the time of the write, not from what
    // was current when the write was queued. An artifact without an event gives an error, which
    // the engine sees as a failed attempt.
    auto last = store.LastEvent(tcf::kKindMemory, id);
    if (!last || !last->Found) return base::NewError("target: no event");
    WriteFileOrDie(dest, tcf::DecodeMemoryPayload(last->Header)->Content);
    // Append mode lets the forked child and its parent add to one log without overwriting each
    // other. The log is extended after the destination file is complete, so a counted write is one
    // whose content is in place.
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string line = id + "\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::fsync(fd);
    ::close(fd);
    return {};
  }
  void SetFail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  int Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  // Both hooks are plain members that a test assigns without taking mu_, so they have to be set
  // before any drain can reach Export.
  std::function<void(const std::string&)> BeforeWrite;
  std::function<void(const std::string&)> OnAttempt;  // every attempt, failing ones too

 private:
  std::string dir_, log_;
  std::mutex mu_;
  bool fail_ = false;
  int attempts_ = 0;
};

// Publish can be called from a drain task while the test reads, hence the lock and the copy
// returned by Topics(). Topic and JSON body are joined by one space, so a test can match a prefix
// such as the topic name followed by the body's first key.
class RecordingEvents : public EventPublisher {
 public:
  void Publish(const std::string& topic, const base::JsonValue& body) override {
    std::lock_guard lock(mu_);
    topics_.push_back(topic + " " + *base::EncodeJson(body));
  }
  std::vector<std::string> Topics() {
    std::lock_guard lock(mu_);
    return topics_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> topics_;
};

// The member order matters. Tmp comes first because Native and Log are built from it, and Engine
// comes last so that it is destroyed first: its Config holds raw pointers to Store, Clock, Blocker
// and Events.
struct Fixture {
  TempDir Tmp;
  std::string Native = Tmp.Join("native");
  std::string Log = Tmp.Join("writes.log");
  base::FakeClock Clock;
  std::unique_ptr<tcf::Store> Store;
  AdapterBlocker Blocker;
  RecordingEvents Events;
  std::shared_ptr<Target> TargetAgent;
  std::unique_ptr<Orchestrator> Engine;

  // The store is ready here but no engine runs yet. This lets a test write a journal by hand or
  // commit artifacts first, and then have Start() find them as a previous run's leftovers.
  // EXPECT_FALSE on an Error means success, because an Error tests true when it holds a failure.
  Fixture() {
    std::filesystem::create_directories(Native);
    Store = std::make_unique<tcf::Store>(Tmp.Join("store"));
    EXPECT_FALSE(Store->Init());
    TargetAgent = std::make_shared<Target>("t", Tmp.Join("t"), Log);
  }
  // An engine left running is closed here, when the test's later locals are already gone. A test
  // that declares its logger after the fixture must therefore call Stop() itself before it
  // returns.
  ~Fixture() { Stop(); }
  std::string Root() const { return Store->Root(); }
  std::string Journal() const { return Root() + "/" + kDeferredMaterializationJournal; }

  // Called again after Stop(), this acts as a daemon restart on the same store, journal and fake
  // time. The tweak runs last, so it can replace any default, including the adapter list. The
  // function returns void because ASSERT_TRUE requires it.
  void Start(const std::function<void(Config&)>& tweak = nullptr) {
    Config cfg;
    cfg.Dir = Native;
    cfg.Store = Store.get();
    cfg.Adapters = {TargetAgent};
    cfg.Clock = &Clock;
    cfg.Blocker = &Blocker;
    cfg.Events = &Events;
    if (tweak) tweak(cfg);
    auto o = Orchestrator::NewOrchestrator(std::move(cfg));
    ASSERT_TRUE(o) << o.error().Message();
    Engine = std::move(*o);
  }
  // Close() runs before the engine is destroyed so that its error is checked. A second call finds
  // a null Engine and does nothing, which lets tests stop early and still go through the
  // destructor.
  void Stop() {
    if (Engine) {
      EXPECT_FALSE(Engine->Close());
    }
    Engine.reset();
  }

  // A memory committed by agent "src", which no adapter serves.
  std::string Commit(const std::string& content) {
    // Artifact and event go straight into the store, past the engine, so a running engine queues
    // nothing by itself: the test decides when the write is deferred. The artifact is written
    // before its event, and both share one ID so that Export can find the content.
    std::string id = tcf::NewID();
    tcf::Artifact a;
    a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    a.ArtifactID = id;
    a.Kind = tcf::kKindMemory;
    a.Scope = tcf::kScopeGlobal;
    a.Name = "n";
    a.CreatedAt = a.UpdatedAt = Clock.Now();
    EXPECT_FALSE(Store->WriteArtifact(a));
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = id;
    ev.Type = tcf::kEventTypeCreate;
    ev.Timestamp = Clock.Now().UTC();
    ev.Provenance = tcf::Provenance{"dev-1", "src", "1", "1", ""};
    ev.Payload = *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, content});
    EXPECT_FALSE(Store->AppendEvent(tcf::kKindMemory, ev));
    return id;
  }

  // A conversation whose one turn came from source_agent.
  std::string CommitConversation(const std::string& source_agent, const std::string& source_path,
                                 base::Duration updated_later) {
    // updated_later moves the artifact's update time and its event's time, but not the turn's, so
    // conversations can be ranked by age without moving the clock. For example, 11s makes a
    // conversation newer than one committed with 0s. source_agent becomes the writer of the head,
    // and an empty source_path gives a conversation with no local file.
    std::string id = tcf::NewID();
    tcf::Artifact a;
    a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    a.ArtifactID = id;
    a.Kind = tcf::kKindConversation;
    a.Scope = tcf::kScopeGlobal;
    a.Name = "c";
    a.SourcePath = source_path;
    a.CreatedAt = Clock.Now();
    a.UpdatedAt = Clock.Now().Add(updated_later);
    EXPECT_FALSE(Store->WriteArtifact(a));
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = id;
    ev.Type = tcf::kEventTypeCreate;
    ev.Timestamp = Clock.Now().Add(updated_later).UTC();
    ev.Provenance = tcf::Provenance{"dev-1", source_agent, "1", "1", ""};
    tcf::ConversationPayload p;
    p.Format = tcf::kFormatConversationV1;
    tcf::ConversationEvent turn;
    turn.Type = "turn";
    turn.Role = "user";
    turn.Timestamp = Clock.Now().UTC();
    turn.Content = {tcf::ContentBlock{"text", "hi", ""}};
    p.Events = {turn};
    ev.Payload = *tcf::EncodePayload(p);
    EXPECT_FALSE(Store->AppendEvent(tcf::kKindConversation, ev));
    return id;
  }

  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    for (const auto& r : Engine->Deferred().DeferredMaterializations())
      out.push_back(*base::EncodeJson(r));
    return out;
  }
  // Returns an empty string when no row names the artifact, which is how tests recognise a write
  // that has landed.
  std::string State(const std::string& id) {
    for (const auto& r : Engine->Deferred().DeferredMaterializations()) {
      // The row of an overflowed queue stands for a whole target and carries no artifactId, so the
      // key must be tested before it is read.
      if (r.Find("artifactId") && r.Find("artifactId")->AsString() == id) {
        return r.Find("state")->AsString();
      }
    }
    return "";
  }
  // Lets the drain reach its next wait, or end.
  void Settle() {
    // There are two ways out. A pending timer means that the drain has finished its attempt and
    // waits. No row other than needs_attention means that nothing is left to try, and then the
    // background tasks are waited for. Waiting for idle with a timer pending would hang, since the
    // fake clock does not move by itself.
    while (Clock.PendingTimers() == 0) {
      bool work = false;
      for (const auto& r : Engine->Deferred().DeferredMaterializations()) {
        // An abandoned write has no next attempt and so arms no timer. Counting it as work would
        // make this loop spin for ever once the other rows are gone.
        work = work || r.Find("state")->AsString() != "needs_attention";
      }
      if (!work) {
        EngineTestPeer::Core(*Engine).WaitBackgroundIdle();
        return;
      }
      std::this_thread::yield();
    }
  }
  // Maps each artifact ID to the number of its landed writes, so comparing with a map of ones
  // proves both that nothing was lost and that nothing was written twice. No log file yet means no
  // write has landed.
  std::map<std::string, int> Written() {
    std::map<std::string, int> n;
    if (!std::filesystem::exists(Log)) return n;
    std::string data = ReadFileOrDie(Log);
    size_t at = 0;
    while (at < data.size()) {
      // Export ends every record with a newline, so the search succeeds as long as at is below the
      // size.
      size_t nl = data.find('\n', at);
      ++n[data.substr(at, nl - at)];
      at = nl + 1;
    }
    return n;
  }
};

DeferredMaterializationEntry Entry() { return {}; }

// Builds the least a record needs for the escalation budget: whose it is and when it was given up.
// An empty ID stands for an abandoned reconcile of a whole target.
AbandonedMaterialization Gave(std::string id, base::Time at) {
  AbandonedMaterialization a;
  a.ArtifactID = std::move(id);
  a.Attempts = 1;
  a.AbandonedAt = at;
  return a;
}

// ---- pure rules ----

TEST(DeferredRulesTest, BackoffDoublesFrom500msTo15Minutes) {
  // The value at index i belongs to attempt i + 1. Attempt 1 gives 250 ms * 2 = 500 ms and attempt
  // 11 gives 250 ms * 2048 = 512 s; attempt 12 would give 1024 s, which is over the 900 s limit
  // and so becomes 15 minutes.
  const std::vector<base::Duration> want = {500ms, 1s,   2s,   4s,   8s,    16s,  32s,
                                            64s,   128s, 256s, 512s, 15min, 15min};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(DeferredMaterializationBackoff(static_cast<int>(i) + 1), want[i]) << i + 1;
  }
  // A thousand doublings do not fit in a duration, so the limit has to take effect before the
  // multiplication could overflow.
  EXPECT_EQ(DeferredMaterializationBackoff(1000), 15min);
}

TEST(DeferredRulesTest, ExhaustionQuietAndBudget) {
  const base::Time t0 = base::Time::Unix(1704067200, 0);
  // Exhaustion needs both 64 attempts and an age of 24 hours: 64 attempts at 23 hours are too
  // young, and 63 attempts at 48 hours are too few. A zero first-deferred time means that the age
  // is unknown, so it does not count as very old.
  EXPECT_FALSE(DeferredMaterializationExhausted(64, t0, t0.Add(23h)));
  EXPECT_TRUE(DeferredMaterializationExhausted(64, t0, t0.Add(24h)));
  EXPECT_FALSE(DeferredMaterializationExhausted(63, t0, t0.Add(48h)));
  EXPECT_FALSE(DeferredMaterializationExhausted(64, base::Time(), t0));

  DeferredMaterializationEntry e;
  // Quiescence needs an age of 6 hours and 2 hours without change. With the quiet starting at 4 h,
  // 5 h 59 min misses both limits by a minute and 6 h meets both exactly. With the quiet starting
  // at 5 h, the age suffices at 6 h but the entry has been quiet for one hour.
  e.FirstDeferred = t0;
  e.QuietSince = t0.Add(4h);
  EXPECT_FALSE(DeferredMaterializationQuiescent(t0.Add(5h + 59min), e));
  EXPECT_TRUE(DeferredMaterializationQuiescent(t0.Add(6h), e));
  e.QuietSince = t0.Add(5h);
  EXPECT_FALSE(DeferredMaterializationQuiescent(t0.Add(6h), e));

  DeferredQueues qs;
  qs["a"] = std::make_shared<DeferredMaterializationQueue>();
  qs["b"] = std::make_shared<DeferredMaterializationQueue>();
  const base::Time now = t0.Add(48h);
  // The expected count of 3 is made of x (1 h ago), y (2 h ago) and z (3 h ago, known from its
  // entry's LastEscalatedAt). The record 25 hours old falls outside the window, and y has both a
  // record and an entry but is one escalation.
  qs["a"]->Abandoned.push_back(Gave("x", now.Add(-1h)));
  qs["a"]->Abandoned.push_back(Gave("", now.Add(-25h)));  // outside the window
  qs["b"]->Abandoned.push_back(Gave("y", now.Add(-2h)));
  auto e2 = Entry();
  e2.LastEscalatedAt = now.Add(-3h);
  qs["b"]->Entries["z"] = e2;  // a re-admitted write counts by its memory
  qs["b"]->Entries["y"] = e2;  // not twice when its record is still there
  EXPECT_EQ(EscalationsInWindow(qs, now), 3);

  DeferredMaterializationQueue q;
  // Each call takes a slot and changes the queue, so the order of these lines matters. The first
  // returns now + 1 h and moves the next slot to 1 h 15 min; the second finds that slot later than
  // now + 1 h and takes it. At now + 3 h the stored slot of 1 h 30 min has passed, so one hour
  // from then wins.
  EXPECT_TRUE(q.HeldRetryDueLocked(now).Equal(now.Add(1h)));
  EXPECT_TRUE(q.HeldRetryDueLocked(now).Equal(now.Add(1h + 15min)));
  EXPECT_TRUE(q.HeldRetryDueLocked(now.Add(3h)).Equal(now.Add(4h)));
}

TEST(DeferredRulesTest, ExplanationAndRemedy) {
  const std::string d =
      "This agent's own session has diverged from the canonical conversation — each side holds "
      "turns the other does not, so neither can be written over the other.";
  const std::string hint =
      "set \"sync\": {\"repairForkedMirrors\": true} in <state-dir>/config.json, then run: "
      "torvelin daemon restart";
  // A diverged decline has three outcomes. If the target supports the rebuild but it is switched
  // off, the remedy is the setting; if it is switched on, or not supported, the remedy is the
  // repair command. An empty Remedy means that the user can do nothing, and an unknown gate code
  // falls back to the doctor command.
  struct Case {
    std::string Decline, Withheld;
    bool Supported, Enabled;
    std::string ExplainSuffix, Remedy;
  } cases[] = {
      {"diverged", "", true, false,
       " The automatic rebuild that repairs this is switched off on this device.", hint},
      {"diverged", "", true, true,
       " The automatic rebuild is enabled and still refused, which means the file holds a row "
       "the canonical conversation cannot reproduce.",
       "torvelin repair conversation A1"},
      {"diverged", "", false, false, "", "torvelin repair conversation A1"},
      {"opt_out", "", false, false, "", "torvelin repair materialization --drop --artifact A1"},
      {"race", "", false, false, "", ""},
      {"chain_unspanned", "", false, false, " The daemon log records the file's structural fault.",
       ""},
      {"", "target_sync_disabled", false, false,
       " Torvelin stopped retrying the write while that held.",
       "torvelin sync enable t  (then torvelin daemon reload)"},
      {"", "made_up", false, false, " Torvelin stopped retrying the write while that held.",
       "torvelin doctor"},
      {"", "", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Decline + "/" + c.Withheld);
    std::string explain =
        EscalatedMaterializationExplain(c.Decline, c.Withheld, c.Supported, c.Enabled);
    // An empty suffix matches any text, so for cases such as opt_out and race this line checks
    // nothing and the remedy is what is tested.
    EXPECT_TRUE(explain.ends_with(c.ExplainSuffix)) << explain;
    if (c.Decline == "diverged") {
      EXPECT_TRUE(explain.starts_with(d));
    }
    EXPECT_EQ(
        EscalatedMaterializationRemedy("t", "A1", c.Decline, c.Withheld, c.Supported, c.Enabled),
        c.Remedy);
  }
  // These two full texts tell the fallbacks apart: a gate code without a known explanation still
  // says that retrying stopped while it held, whereas no code at all points to the daemon log.
  EXPECT_EQ(EscalatedMaterializationExplain("", "made_up", false, false),
            "This write was declined for an unrecognized reason. Torvelin stopped retrying the "
            "write while that held.");
  EXPECT_EQ(EscalatedMaterializationExplain("", "", false, false),
            "Torvelin stopped retrying this write and the agent reported no reason for refusing "
            "it. The daemon log records the last error.");
}

// ---- the journal ----

TEST(DeferredJournalTest, WriteLoadAndOldForms) {
  TempDir tmp;
  const std::string root = tmp.path();
  const std::string file = tmp.Join(kDeferredMaterializationJournal);
  // The half second shows that the journal keeps fractions: it must come back as "00:00:00.5Z",
  // and the loaded time must equal the one written.
  const base::Time t0 = base::Time::Unix(1704067200, 500000000);
  EXPECT_TRUE(DeferredMaterializationProjectionMigrationNeeded(root));  // no file yet

  DeferredQueues qs;
  auto a = std::make_shared<DeferredMaterializationQueue>();
  a->ConversationsOnly = true;
  // The IDs are deliberately not in alphabetical order. The journal has to follow Ids, the order
  // of first deferral, and not the sorted order of the Entries map.
  a->Ids = {"id2", "id1"};
  auto e = Entry();
  e.IncludePrimary = true;
  e.OriginAgent = "src";
  e.Attempts = 3;
  e.FirstDeferred = t0;
  e.NextAttempt = t0.Add(1h);  // not written
  e.WithheldReason = SuppressionReason("paused");
  a->Entries["id2"] = e;
  auto held = Entry();
  held.EscalationHeld = true;
  a->Entries["id1"] = held;
  // The values follow the field order of AbandonedMaterialization, so a field added in the middle
  // of that struct shifts them. t0 plus 25 hours is the 2024-01-02T01:00:00.5Z expected below.
  a->Abandoned.push_back({"gone", "", 64, t0, t0.Add(25h), "boom", false, false, "race", {}});
  qs["b-agent"] = a;
  auto over = std::make_shared<DeferredMaterializationQueue>();
  // An overflowed queue is saved without its entries, because the whole-target reconcile covers
  // them. The loaded queue therefore has Overflow set and no Ids.
  over->Overflow = true;
  over->OverflowAttempts = 2;
  over->OverflowFirstDeferred = t0;
  over->Ids = {"kept-in-memory-only"};
  over->Entries["kept-in-memory-only"] = Entry();
  qs["a-agent"] = over;
  qs["empty"] = std::make_shared<DeferredMaterializationQueue>();
  ASSERT_FALSE(WriteDeferredMaterializationQueues(root, qs));

  // The comparison is exact because the file is read by later runs. Targets come in byte order, so
  // a-agent precedes b-agent although it was added second; fields that are false, zero or empty
  // are left out, and so is the queue with nothing in it.
  EXPECT_EQ(ReadFileOrDie(file),
            R"({"version":2,"queues":[{"target":"a-agent","overflow":true,"overflowAttempts":2,)"
            R"("overflowFirstDeferred":"2024-01-01T00:00:00.5Z"},{"target":"b-agent",)"
            R"("conversationsOnly":true,"entries":[{"artifactId":"id2","includePrimary":true,)"
            R"("originAgent":"src","attempts":3,"firstDeferred":"2024-01-01T00:00:00.5Z",)"
            R"("withheldReason":"paused"},{"artifactId":"id1","escalationHeld":true}],)"
            R"("abandoned":[{"artifactId":"gone","attempts":64,)"
            R"("firstDeferred":"2024-01-01T00:00:00.5Z","abandonedAt":"2024-01-02T01:00:00.5Z",)"
            R"("lastError":"boom","declineReason":"race"}]}]})");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(DeferredMaterializationProjectionMigrationNeeded(root));

  const base::Time now = t0.Add(48h);
  auto loaded = LoadDeferredMaterializationQueues(root, now);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_TRUE(loaded->at("a-agent")->Overflow);
  EXPECT_TRUE(loaded->at("a-agent")->Ids.empty());
  const auto& lb = *loaded->at("b-agent");
  EXPECT_EQ(lb.Ids, (std::vector<std::string>{"id2", "id1"}));
  // Loading counts as one deferral per entry, so two entries give generation 2. The per-target
  // marks further down give generation 1.
  EXPECT_EQ(lb.Generation, 2u);
  EXPECT_TRUE(lb.Entries.at("id2").NextAttempt.IsZero());  // due at once
  EXPECT_EQ(lb.Entries.at("id2").WithheldReason, SuppressionReason("paused"));
  EXPECT_TRUE(lb.Entries.at("id2").FirstDeferred.Equal(t0));
  // A held entry must not be due at once like the others: restarting would otherwise be a way past
  // the escalation budget. It gets the first held slot, one hour after the load.
  EXPECT_TRUE(lb.Entries.at("id1").NextAttempt.Equal(now.Add(1h)));  // a held slot
  ASSERT_EQ(lb.Abandoned.size(), 1u);
  EXPECT_EQ(lb.Abandoned[0].DeclineReason, "race");

  // Duplicate IDs: the first object wins.
  WriteFileOrDie(file, R"({"version":2,"queues":[{"target":"t","entries":[)"
                       R"({"artifactId":"x","attempts":1},{"artifactId":"x","attempts":9},)"
                       R"({"artifactId":""}]},{"target":"","overflow":true}]})");
  loaded = LoadDeferredMaterializationQueues(root, now);
  ASSERT_TRUE(loaded);
  // The second queue has an empty target and is skipped, and so is the entry with the empty
  // artifact ID.
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->at("t")->Ids.size(), 1u);
  EXPECT_EQ(loaded->at("t")->Entries.at("x").Attempts, 1);

  // The first form's per-target marks become reconciles; it still needs the migration.
  WriteFileOrDie(file, R"({"version":1,"targets":["codex","claude-code",""]})");
  loaded = LoadDeferredMaterializationQueues(root, now);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_TRUE(loaded->at("codex")->Overflow);
  EXPECT_EQ(loaded->at("codex")->Generation, 1u);
  EXPECT_TRUE(DeferredMaterializationProjectionMigrationNeeded(root));
  // The old form does not say which artifacts are waiting, so a drop cannot tell what it would
  // remove. It refuses and leaves the conversion to a starting daemon.
  auto drop = DropDeferredMaterializationJournal(root, "", "");
  EXPECT_EQ(drop.Err.Message(),
            "deferred materialization journal predates per-artifact tracking; start the daemon "
            "once to migrate it, then retry");

  // An object without a version reads as version 0 and is refused like any unknown version. The
  // truncated text fails in the parser, so only the fixed start of that message is compared.
  for (auto [text, err] : std::vector<std::pair<std::string, std::string>>{
           {R"({"version":3})", "unsupported deferred materialization state version 3"},
           {R"({})", "unsupported deferred materialization state version 0"},
           {R"({"version":)", "decode deferred materialization state: "}}) {
    WriteFileOrDie(file, text);
    loaded = LoadDeferredMaterializationQueues(root, now);
    ASSERT_FALSE(loaded) << text;
    EXPECT_TRUE(loaded.error().Message().starts_with(err)) << loaded.error().Message();
  }
  // The file still holds the truncated text from the last turn of the loop. A file that cannot be
  // decoded asks for no migration, unlike a missing one.
  EXPECT_FALSE(DeferredMaterializationProjectionMigrationNeeded(root));  // undecodable
  WriteFileOrDie(file, "{}");
  EXPECT_TRUE(DeferredMaterializationProjectionMigrationNeeded(root));  // version 0 < 2
  WriteFileOrDie(file, "not json");
  EXPECT_FALSE(DeferredMaterializationProjectionMigrationNeeded(root));
}

// ---- the engine ----

TEST(DeferredEngineTest, RetriesBackOffFrom500msTo15MinutesThenLand) {
  Fixture f;
  f.TargetAgent->SetFail(true);
  f.Start();
  std::string id = f.Commit("hello");
  EngineTestPeer::Deferred(*f.Engine).DeferMaterialization("t", id, "src", false, false, false);
  // The first attempt is made at once; each failure doubles the wait.
  const std::vector<base::Duration> waits = {500ms, 1s,   2s,   4s,   8s,    16s,  32s,
                                             64s,   128s, 256s, 512s, 15min, 15min};
  // Waiting for a timer first proves that the attempt is over and its back-off is armed; advancing
  // earlier would start the wait from a later time and shift every later step. In round 0 one
  // attempt has been made, 499 ms bring no other, and the last millisecond makes the second one
  // due.
  for (size_t i = 0; i < waits.size(); ++i) {
    f.Clock.BlockUntilTimers(1);
    ASSERT_EQ(f.TargetAgent->Attempts(), static_cast<int>(i) + 1);
    f.Clock.Advance(waits[i] - 1ms);
    EXPECT_EQ(f.TargetAgent->Attempts(), static_cast<int>(i) + 1) << "early at wait " << i;
    f.Clock.Advance(1ms);
  }
  f.Clock.BlockUntilTimers(1);
  EXPECT_EQ(f.TargetAgent->Attempts(), static_cast<int>(waits.size()) + 1);
  auto rows = f.Engine->Deferred().DeferredMaterializations();
  ASSERT_EQ(rows.size(), 1u);
  // Thirteen waits lie between fourteen attempts. The journal holds the same number, so a restart
  // at this point would not reset the history that exhaustion is judged by.
  EXPECT_EQ(rows[0].Find("attempts")->NumberText(), "14");
  EXPECT_EQ(rows[0].Find("lastError")->AsString(),
            "syncd: inbound native materialization incomplete: target: disk full");
  EXPECT_NE(ReadFileOrDie(f.Journal()).find("\"attempts\":14"), std::string::npos);

  f.TargetAgent->SetFail(false);
  f.Clock.Advance(15min);
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(ReadFileOrDie(f.Tmp.Join("t/" + id + ".md")), "hello");
  EXPECT_TRUE(f.Rows().empty());
  EXPECT_FALSE(EngineTestPeer::Deferred(*f.Engine).DeferredOwedWork());
  // The landed write leaves the journal as well as memory. An empty set of queues is saved as a
  // bare version and the file is not removed, since a missing file would count as needing the
  // migration.
  EXPECT_EQ(ReadFileOrDie(f.Journal()), R"({"version":2})");
}

// A write held while its destination was being saved is tried again as soon as that file's save
// is imported, not after the back-off its failed attempts have grown meanwhile; the import of
// another file leaves it waiting.
TEST(DeferredEngineTest, AWriteHeldWhileItsFileWasSavedIsDueOnceTheSaveIsImported) {
  Fixture f;
  f.TargetAgent->SetFail(true);
  f.Start();
  std::string id = f.Commit("hello");
  const std::string dest = f.Tmp.Join("t/" + id + ".md");
  EngineTestPeer::Deferred(*f.Engine).DeferMaterialization("t", id, "src", false, false, false,
                                                           dest);
  // The first attempt is immediate and these four waits bring four more. The fifth failure sets a
  // wait of 250 ms * 32 = 8 s, which the reopen below must cut short.
  for (const base::Duration wait : std::vector<base::Duration>{500ms, 1s, 2s, 4s}) {
    f.Clock.BlockUntilTimers(1);
    f.Clock.Advance(wait);
  }
  f.Clock.BlockUntilTimers(1);
  ASSERT_EQ(f.TargetAgent->Attempts(), 5);  // the next one is 8 s away
  f.TargetAgent->SetFail(false);
  // The path matches no held destination, so the 8 s timer has to stay armed and no sixth attempt
  // may follow, even though the target would now accept the write.
  EngineTestPeer::Deferred(*f.Engine).ReopenDeferredMaterializationForDest(f.Tmp.Join("other.md"));
  f.Clock.BlockUntilTimers(1);
  EXPECT_EQ(f.TargetAgent->Attempts(), 5);
  // The fake clock is not moved between this call and the sixth attempt, so that attempt can only
  // come from the reopen and not from the back-off running out.
  EngineTestPeer::Deferred(*f.Engine).ReopenDeferredMaterializationForDest(dest);
  // The drain runs on its own task: it is given a while of real time, not of the engine's clock.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (f.TargetAgent->Attempts() < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(f.TargetAgent->Attempts(), 6) << "still waiting for its back-off";
  f.Clock.Advance(8s);  // lets a drain still waiting end
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(ReadFileOrDie(dest), "hello");
  EXPECT_TRUE(f.Rows().empty());
}

// Two writes held for one file each import that file when tried (as a reconcile of the file
// does): each attempt brings the other forward at most once per back-off step, and a step is
// logged once, however often the file is imported.
TEST(DeferredEngineTest, WritesOfOneFileDoNotBringEachOtherForwardWithoutEnd) {
  // Declared before the fixture and so destroyed after it: the engine may still log while the
  // fixture's destructor closes it.
  base::CapturingLogger log(base::LogLevel::kInfo);
  Fixture f;
  f.TargetAgent->SetFail(true);
  f.Start([&](Config& cfg) { cfg.Logger = &log; });
  auto& deferred = EngineTestPeer::Deferred(*f.Engine);
  const std::string shared = f.Tmp.Join("t/shared.json");
  // Bounded, so that a queue that never waits still ends and the counts below show it.
  f.TargetAgent->OnAttempt = [&](const std::string&) {
    if (f.TargetAgent->Attempts() < 200) deferred.ReopenDeferredMaterializationForDest(shared);
  };
  const std::string x = f.Commit("x"), y = f.Commit("y");
  // Holding the drains puts both writes in the queue before the first attempt. Without it, the
  // first could run alone and the two would not meet in the same back-off step.
  deferred.HoldDrains();
  deferred.DeferMaterialization("t", x, "src", false, false, false, shared);
  deferred.DeferMaterialization("t", y, "src", false, false, false, shared);
  deferred.ReleaseDrains();

  // Each advance is at least as long as the back-off reached by then, so both writes come due in
  // every round. The bound is two writes times two attempts per round: at most 4 after the first
  // round and 20 after the fifth.
  const std::vector<base::Duration> steps = {0ms, 1s, 2s, 4s, 8s};
  for (size_t i = 0; i < steps.size(); ++i) {
    f.Clock.Advance(steps[i]);
    f.Clock.BlockUntilTimers(1);
    // One attempt at its time and at most one brought forward, for each write.
    EXPECT_LE(f.TargetAgent->Attempts(), static_cast<int>(4 * (i + 1))) << "step " << i;
  }
  // Keyed by artifact and wait length, so each back-off step of each write has its own count. A
  // count of 2 would mean that a forwarded attempt logged the same step again.
  std::map<std::pair<std::string, int64_t>, int> lines;
  for (const auto& e : log.Find("native materialization retry deferred")) {
    ++lines[{*e.Attr("artifact_id")->Get<std::string>(),
             e.Attr("retry_in")->Get<base::Duration>()->count()}];
  }
  EXPECT_FALSE(lines.empty());
  for (const auto& [step, n] : lines) {
    EXPECT_EQ(n, 1) << step.first << " at " << step.second;
  }
}

TEST(DeferredEngineTest, JournalSurvivesRestartAndBlockedWritesResumeOnUnblock) {
  Fixture f;
  f.Blocker.Set("t", "verifying");
  f.Start();
  std::string a = f.Commit("one"), b = f.Commit("two");
  EngineTestPeer::Deferred(*f.Engine).DeferMaterialization("t", a, "src", false, false, false);
  EngineTestPeer::Deferred(*f.Engine).DeferMaterialization("t", b, "src", false, true, false);
  EngineTestPeer::Deferred(*f.Engine).DeferMaterialization("t", b, "src", false, false,
                                                           false);  // mirrorsOnly ANDs to false
  // The timer shows that the drain has met the block and gone to wait, so the zero attempts
  // checked next are the result of a finished pass and not of one that has yet to start.
  f.Clock.BlockUntilTimers(1);
  f.Settle();
  EXPECT_EQ(f.TargetAgent->Attempts(), 0);  // withheld by the block, never tried
  f.Stop();
  std::string journal = ReadFileOrDie(f.Journal());
  EXPECT_NE(journal.find(a), std::string::npos);
  EXPECT_NE(journal.find("\"withheldReason\":\"adapter_blocked_safety\""), std::string::npos);
  // The second deferral of b cleared mirrorsOnly, and false flags are left out of the journal, so
  // the key must be missing altogether.
  EXPECT_EQ(journal.find("mirrorsOnly"), std::string::npos);

  // A new engine on the same store keeps the writes; they wait while the block holds.
  f.Start();
  f.Clock.BlockUntilTimers(1);
  auto rows = f.Engine->Deferred().DeferredMaterializations();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Find("artifactId")->AsString(), a);
  EXPECT_EQ(rows[0].Find("state")->AsString(), "pending");
  EXPECT_EQ(rows[0].Find("originAgent")->AsString(), "src");
  ASSERT_TRUE(rows[0].Find("nextAttemptAt"));
  // The age of a write survives the restart. Were it reset, a daemon restarted often would never
  // let a stuck write grow old enough to escalate.
  EXPECT_EQ(rows[0].Find("firstDeferredAt")->AsString(), "2024-01-01T00:00:00Z");
  // The cleared block makes them due at once.
  f.Blocker.Clear("t");
  // No time is advanced after the block is cleared, so the engine can only become idle if the
  // clearing itself ended the waits.
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(f.Written(), (std::map<std::string, int>{{a, 1}, {b, 1}}));
  EXPECT_EQ(ReadFileOrDie(f.Journal()), R"({"version":2})");
}

// The daemon's start: writes the last run left in the journal wait until the start-up import
// has read the agents' files (a file edited while the daemon was down is read before a write
// made from the store's older text can go over it), and go right after it.
TEST(DeferredEngineTest, JournalledWritesWaitForTheStartUpImport) {
  Fixture f;
  f.Blocker.Set("t", "verifying");
  f.Start();
  std::string a = f.Commit("one");
  EngineTestPeer::Deferred(*f.Engine).DeferMaterialization("t", a, "src", false, false, false);
  f.Clock.BlockUntilTimers(1);
  f.Settle();
  f.Stop();
  // Cleared while no engine runs, so in the second run the start-up hold is the one thing left
  // that can keep the write back.
  f.Blocker.Clear("t");

  f.Start([](Config& c) { c.HoldWritesUntilInitialScan = true; });
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  f.Clock.Advance(1h);  // no back-off timer either
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(f.TargetAgent->Attempts(), 0);
  EXPECT_EQ(f.State(a), "pending");
  // The scan releases the drains when it has finished, and the write then lands without any
  // further move of the clock.
  ASSERT_FALSE(f.Engine->InitialScan(base::Background()));
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(f.Written(), (std::map<std::string, int>{{a, 1}}));
}

// A drain killed in the middle loses nothing and writes nothing twice: every landed write left
// the journal before the next began, and the one in flight had not landed.
TEST(DeferredEngineTest, KilledDrainLosesNothingAndWritesNothingTwice) {
  TORVELIN_TEST_ALONE();
  Fixture f;
  std::vector<std::string> ids;
  DeferredQueues qs;
  // The journal is made by hand with zero next attempts, so all ten writes are due at once. Ties
  // go by the order of Ids, which makes ids[5] the sixth write.
  auto q = std::make_shared<DeferredMaterializationQueue>();
  for (int i = 0; i < 10; ++i) {
    ids.push_back(f.Commit("content " + std::to_string(i)));
    q->Ids.push_back(ids.back());
    auto e = Entry();
    e.OriginAgent = "src";
    e.FirstDeferred = f.Clock.Now().UTC();
    q->Entries[ids.back()] = e;
  }
  qs["t"] = q;
  ASSERT_FALSE(WriteDeferredMaterializationQueues(f.Root(), qs));

  // The pipe tells the parent exactly when the child stands before its sixth write, so the kill
  // does not depend on timing.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::torvelin::testing::ForkAlone();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child drains the journal it finds and stops for good before the sixth write.
    ::close(fds[0]);
    const std::string stop_at = ids[5];
    // Set after the fork, so it exists in the child's copy of the target alone; the parent's
    // engine later runs without it.
    f.TargetAgent->BeforeWrite = [&](const std::string& id) {
      if (id != stop_at) return;
      (void)!::write(fds[1], "B", 1);
      for (;;) ::pause();
    };
    f.Start();
    // The child must not leave this block: returning would run the fixture's destructor and delete
    // the directory that the parent still needs.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char c = 0;
  // The parent has closed its own write end, so if the child dies early the read returns 0 and the
  // test fails instead of blocking for ever.
  ASSERT_EQ(::read(fds[0], &c, 1), 1) << "the child ended before its sixth write";
  ::close(fds[0]);
  // SIGKILL runs no destructor and no Close(), so what is checked from here on is what the drain
  // had already put on disk by itself.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::map<std::string, int> first_five;
  for (int i = 0; i < 5; ++i) first_five[ids[i]] = 1;
  EXPECT_EQ(f.Written(), first_five);
  std::string journal = ReadFileOrDie(f.Journal());
  for (int i = 0; i < 10; ++i) {
    // The first five have left the journal and the last five are still in it, including the sixth,
    // which was under way. Had removals been saved later than the next write, an ID below 5 would
    // still be found and would be written again.
    EXPECT_EQ(journal.find(ids[i]) != std::string::npos, i >= 5) << i;
  }

  f.Start();
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  std::map<std::string, int> all;
  for (const auto& id : ids) all[id] = 1;
  EXPECT_EQ(f.Written(), all);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(ReadFileOrDie(f.Tmp.Join("t/" + ids[i] + ".md")), "content " + std::to_string(i));
  }
  EXPECT_EQ(ReadFileOrDie(f.Journal()), R"({"version":2})");
}

TEST(DeferredEngineTest, TooManyWritesCoalesceIntoAWholeTargetReconcile) {
  Fixture f;
  // 4096 writes wait for an agent that is not configured (its queue is kept, not drained).
  DeferredQueues qs;
  auto ghost = std::make_shared<DeferredMaterializationQueue>();
  // Fills the queue exactly to its limit, so that the next new ID is the one that tips it over.
  for (size_t i = 0; i < kMaxDeferredIDs; ++i) {
    std::string id = "id-" + std::to_string(i);
    ghost->Ids.push_back(id);
    ghost->Entries[id] = Entry();
  }
  qs["ghost"] = ghost;
  ASSERT_FALSE(WriteDeferredMaterializationQueues(f.Root(), qs));
  f.Start();
  EXPECT_EQ(f.Engine->Deferred().DeferredMaterializations().size(), kMaxDeferredIDs);
  EngineTestPeer::Deferred(*f.Engine).DeferMaterialization("ghost", "id-0", "", false, false,
                                                           false);  // already queued
  EXPECT_EQ(f.Engine->Deferred().DeferredMaterializations().size(), kMaxDeferredIDs);
  // The 4097th different ID turns the queue into one reconcile of the whole target. The view then
  // shows a single row without an artifactId, and its age starts at the moment of the overflow.
  EngineTestPeer::Deferred(*f.Engine).DeferMaterialization("ghost", "one-more", "", false, false,
                                                           false);
  auto rows = f.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], R"({"agent":"ghost","attempts":0,"firstDeferredAt":"2024-01-01T00:00:00Z",)"
                     R"("state":"overflow"})");
  EXPECT_EQ(ReadFileOrDie(f.Journal()),
            R"({"version":2,"queues":[{"target":"ghost","overflow":true,)"
            R"("overflowFirstDeferred":"2024-01-01T00:00:00Z"}]})");
  // One artifact dropped leaves the overflow; the agent's drop clears it.
  EXPECT_EQ(f.Engine->Deferred().DropDeferredMaterializations("ghost", "id-7").Count, 1);
  EXPECT_EQ(f.Rows().size(), 1u);
  // The entries stay in memory under the overflow. Of the 4096, id-7 is already gone, which leaves
  // 4095, and the overflow itself counts as one, so the drop reports 4096 again.
  EXPECT_EQ(f.Engine->Deferred().DropDeferredMaterializations("ghost", "").Count, kMaxDeferredIDs);
  EXPECT_TRUE(f.Rows().empty());
  f.Stop();

  // An overflowed queue of a configured target reconciles every artifact into it, and retries
  // the whole reconcile when one write fails.
  std::vector<std::string> ids = {f.Commit("a"), f.Commit("b"), f.Commit("c")};
  qs.clear();
  auto over = std::make_shared<DeferredMaterializationQueue>();
  over->Overflow = true;
  qs["t"] = over;
  ASSERT_FALSE(WriteDeferredMaterializationQueues(f.Root(), qs));
  f.TargetAgent->SetFail(true);
  f.Start();
  f.Clock.BlockUntilTimers(1);
  EXPECT_EQ(f.TargetAgent->Attempts(), 1);  // the reconcile ended at its first failure
  auto orow = f.Engine->Deferred().DeferredMaterializations();
  ASSERT_EQ(orow.size(), 1u);
  EXPECT_EQ(orow[0].Find("state")->AsString(), "overflow");
  EXPECT_EQ(orow[0].Find("attempts")->NumberText(), "1");
  f.TargetAgent->SetFail(false);
  // The failures of a reconcile have their own back-off, which starts at the same 500 ms as that
  // of a single write.
  f.Clock.Advance(500ms);
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  std::map<std::string, int> all;
  for (const auto& id : ids) all[id] = 1;
  EXPECT_EQ(f.Written(), all);
  EXPECT_TRUE(f.Rows().empty());
}

TEST(DeferredEngineTest, StuckWithheldWritesEscalateWithinTheBudget) {
  Fixture f;
  f.Blocker.Set("t", "verifying");
  f.Start();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(f.Commit("x" + std::to_string(i)));
    EngineTestPeer::Deferred(*f.Engine).DeferMaterialization("t", ids.back(), "src", false, false,
                                                             false);
  }
  // Withheld writes never exhaust; they escalate once 6 hours old and unchanged for 2.
  auto abandoned_count = [&] {
    int n = 0;
    for (const auto& id : ids) n += f.State(id) == "needs_attention";
    return n;
  };
  // Settle() must come before each advance, so that the drain has armed its timer and the step can
  // fire it. The loop is limited to 200 steps of 15 minutes, or 50 hours, so a rule that never
  // escalates fails the test instead of hanging it.
  for (int i = 0; i < 200 && abandoned_count() < 3; ++i) {
    f.Settle();
    f.Clock.Advance(15min);
  }
  f.Settle();
  EXPECT_GE(f.Clock.Now().Sub(base::Time::Unix(1704067200, 0)), 6h);
  // The age limit is 6 hours. By then the retry wait has reached its 15 minute maximum and the
  // loop moves in steps of 15 minutes, which together allow about half an hour of delay.
  EXPECT_LT(f.Clock.Now().Sub(base::Time::Unix(1704067200, 0)), 6h + 31min);
  auto rows = f.Engine->Deferred().DeferredMaterializations();
  ASSERT_EQ(rows.size(), 4u);
  std::string held, gave_up;
  for (const auto& r : rows) {
    if (r.Find("state")->AsString() == "pending") {
      // The fourth waits for a held slot: the budget is 3 escalations a day.
      held = r.Find("artifactId")->AsString();
      EXPECT_TRUE(r.Find("escalationDeferred") && r.Find("escalationDeferred")->AsBool());
      continue;
    }
    gave_up = r.Find("artifactId")->AsString();
    EXPECT_EQ(r.Find("reason")->AsString(), "adapter_blocked_safety");
    EXPECT_EQ(r.Find("explain")->AsString(),
              "Writes to this agent are blocked until its safety snapshot finishes verifying. "
              "Torvelin stopped retrying the write while that held. Torvelin resumes this write "
              "automatically if the artifact changes again.");
    EXPECT_EQ(r.Find("remedy")->AsString(),
              "torvelin daemon restart  (re-runs the verification; it also clears on its own)");
    // A retry class goes with an agent's decline. This write was withheld by a gate and the agent
    // was never asked, so the row has a reason but no class.
    EXPECT_FALSE(r.Find("retryClass"));
    EXPECT_TRUE(r.Find("abandonedAt"));
    EXPECT_FALSE(r.Find("nextAttemptAt"));
  }
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(abandoned_count(), 3);
  auto topics = f.Events.Topics();
  // One event for each abandoned write and none for the held one. The attempts in the body are 0
  // because a withheld try does not count as a failure.
  ASSERT_EQ(topics.size(), 3u);
  for (const auto& t : topics) {
    EXPECT_TRUE(t.starts_with("conversation.materialize_gave_up {\"artifact_id\":\""));
    EXPECT_NE(t.find("\"agent\":\"t\",\"attempts\":0,\"reason\":\"syncd: inbound native "
                     "materialization incomplete"),
              std::string::npos)
        << t;
    EXPECT_EQ(t.find(held), std::string::npos);
  }

  // Deferred again, an abandoned write is shown once, as needing attention, until it lands.
  EngineTestPeer::Deferred(*f.Engine).DeferMaterialization("t", gave_up, "src", false, false,
                                                           false);
  // The artifact now has both an entry and an abandoned record, yet the rows stay at four: the two
  // are merged into one that keeps needs_attention.
  EXPECT_EQ(f.Engine->Deferred().DeferredMaterializations().size(), 4u);
  EXPECT_EQ(f.State(gave_up), "needs_attention");
  auto state = EngineTestPeer::Deferred(*f.Engine).OriginSessionQueueState("t", gave_up);
  EXPECT_TRUE(state.Queued && state.Abandoned);
  // What the convergence sweep sees: three abandoned writes, one of them pending again.
  auto seen = EngineTestPeer::Deferred(*f.Engine).DeferredAbandonedWrites();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& a : seen) {
    EXPECT_EQ(a.Agent, "t");
    EXPECT_EQ(a.OriginAgent, "src");
    EXPECT_EQ(a.PendingAgain, a.ArtifactID == gave_up);
  }
  EXPECT_TRUE(EngineTestPeer::Deferred(*f.Engine).DeferredOwedWork());
  // Clearing the block resumes the re-queued write. Its State() becomes empty only when both the
  // entry and the abandoned record are gone, which is what the loop below waits for.
  f.Blocker.Clear("t");
  while (f.State(gave_up) != "") std::this_thread::yield();
  EXPECT_EQ(f.Written()[gave_up], 1);
  // The held entry keeps its slot after the unblock.
  EXPECT_EQ(f.Written().count(held), 0u);
}

// A conversation target that declines while told to, naming its session file.
class DecliningTarget : public Target, public adapter::ConversationSessionDeclineReporter {
 public:
  // dir is copied into the base and not moved, because Session is built from it afterwards.
  DecliningTarget(std::string name, std::string dir, std::string log)
      : Target(std::move(name), dir, std::move(log)), Session(dir + "/session.jsonl") {}
  // The session path is returned with a refusal too. It tells the queue which file to watch, and
  // that is what lets later attempts be skipped until the file changes. Accepted writes are noted
  // in written_ and not in the shared log, so tests read WrittenIDs() and not Written().
  base::Result<adapter::SessionAnswer> MaterializeConversationSessionReason(
      const tcf::Artifact& a, const tcf::Event&, const std::string&) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (!decline_) written_.push_back(a.ArtifactID);
    if (decline_) return adapter::SessionAnswer{Session, false, Reason};
    return adapter::SessionAnswer{Session, true, ""};
  }
  void SetDecline(bool d) {
    std::lock_guard lock(mu_);
    decline_ = d;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> WrittenIDs() {
    std::lock_guard lock(mu_);
    return written_;
  }
  const std::string Session;
  std::string Reason = "native_ahead";

 private:
  std::mutex mu_;
  std::vector<std::string> written_;
  bool decline_ = true;
  int calls_ = 0;
};

TEST(DeferredEngineTest, DeclinedWriteWaitsUntilItsDestinationChanges) {
  Fixture f;
  auto t = std::make_shared<DecliningTarget>("t", f.Tmp.Join("t"), f.Log);
  WriteFileOrDie(t->Session, "{}\n");
  f.Start([&](Config& c) { c.Adapters = {t}; });
  std::string id = f.CommitConversation("src", "", 0s);

  EngineTestPeer::Deferred(*f.Engine).DeferMaterialization("t", id, "src", false, false, true);
  f.Clock.BlockUntilTimers(1);
  // The attempts of this test come at 0 s and then after waits of 500 ms, 1 s, 2 s, 4 s and 8 s.
  // The agent is asked in the first, in the one after the file has changed, and in the last; the
  // others are skipped.
  EXPECT_EQ(t->Calls(), 1);  // declined, naming the session file
  // Nothing changed: the next attempts are skipped without asking the agent.
  f.Clock.Advance(500ms);
  f.Clock.BlockUntilTimers(1);
  f.Clock.Advance(1s);
  f.Clock.BlockUntilTimers(1);
  EXPECT_EQ(t->Calls(), 1);
  auto rows = f.Engine->Deferred().DeferredMaterializations();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(
      rows[0].Find("lastError")->AsString().find("nothing changed since the previous attempt"),
      std::string::npos);
  // The waits keep doubling through the skips although this number stays at 1, so skips lengthen
  // the back-off without bringing the write nearer to exhaustion.
  EXPECT_EQ(rows[0].Find("attempts")->NumberText(), "1");  // skips are not failures

  // The session file changes: the next attempt asks again.
  WriteFileOrDie(t->Session, "{}\n{}\n");
  f.Clock.Advance(2s);
  f.Clock.BlockUntilTimers(1);
  EXPECT_EQ(t->Calls(), 2);
  // An import of that file reopens it too; this time the write lands.
  f.Clock.Advance(4s);
  f.Clock.BlockUntilTimers(1);
  EXPECT_EQ(t->Calls(), 2);
  t->SetDecline(false);
  // The file is the same as at the second refusal, so without this call the next attempt would be
  // skipped as well and the agent would not be asked a third time.
  EngineTestPeer::Deferred(*f.Engine).ReopenDeferredMaterializationForDest(t->Session);
  f.Clock.Advance(8s);
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(t->Calls(), 3);
  EXPECT_TRUE(f.Rows().empty());
}

// A session that diverged is re-read, so that canonical can absorb the agent's own turns.
TEST(DeferredEngineTest, DivergedDeclineAsksForAReRead) {
  Fixture f;
  auto t = std::make_shared<DecliningTarget>("t", f.Tmp.Join("t"), f.Log);
  t->Reason = "diverged";
  WriteFileOrDie(t->Session, "{}\n");
  base::CapturingLogger logs;
  f.Start([&](Config& c) {
    c.Adapters = {t};
    c.Logger = &logs;
  });
  std::string id = f.CommitConversation("src", "", 0s);
  EngineTestPeer::Deferred(*f.Engine).DeferMaterialization("t", id, "src", false, false, true);
  f.Clock.BlockUntilTimers(1);
  EXPECT_EQ(t->Calls(), 1);
  EXPECT_EQ(logs.Find("re-read a diverged native session so canonical can absorb its turns").size(),
            1u);
  auto rows = f.Engine->Deferred().DeferredMaterializations();
  ASSERT_EQ(rows.size(), 1u);
  // The refusal's reason and its class both appear in the stored error, which is what a user sees
  // while the write is still pending.
  EXPECT_NE(rows[0].Find("lastError")->AsString().find("(diverged, structural)"),
            std::string::npos);
  f.Stop();  // before the logger goes
}

// Without a journal (one that predates per-artifact tracking) the start-up queues repairs of the
// newest local conversations whose owning agent's session lags a head another agent wrote.
TEST(DeferredEngineTest, StartUpSeedsProjectionRepairsOnce) {
  Fixture f;
  auto t = std::make_shared<DecliningTarget>("t", f.Tmp.Join("t"), f.Log);
  t->SetDecline(false);
  const std::string sessions = f.Tmp.Join("t-sessions");
  std::vector<std::string> lagging;
  // The twelve differ in age by one second each, s11 being the newest, so a limit of ten leaves
  // out exactly s0 and s1.
  for (int i = 0; i < 12; ++i) {
    lagging.push_back(f.CommitConversation("other", sessions + "/s" + std::to_string(i) + ".jsonl",
                                           std::chrono::seconds(i)));
  }
  // This one and the next are newer than all twelve. If either were wrongly accepted, it would
  // show up in the result and push out one of the expected ten.
  std::string own = f.CommitConversation("t", sessions + "/own.jsonl", 100s);
  std::string remote = f.CommitConversation("other", "", 100s);
  auto start = [&] {
    f.Start([&](Config& c) {
      c.Adapters = {t};
      // The session directory is registered as a root of t, which is how a conversation whose
      // source path lies below it is matched to that agent.
      c.RootsByAdapter["t"] = {sessions};
    });
  };
  start();
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  auto written = t->WrittenIDs();
  std::set<std::string> got(written.begin(), written.end());
  // The ten newest, each once; none for the agent's own head or a conversation without a source.
  std::set<std::string> want(lagging.begin() + 2, lagging.end());
  EXPECT_EQ(got, want);
  // The set above would hide a conversation written twice, so the length of the list is checked as
  // well.
  EXPECT_EQ(written.size(), 10u);
  EXPECT_EQ(ReadFileOrDie(f.Journal()), R"({"version":2})");
  f.Stop();
  start();  // the journal is current now: no second seeding
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(t->WrittenIDs().size(), 10u);
}

// Without a journal the start-up writes the current form once; a journal that cannot be
// understood reconciles every configured agent in full.
TEST(DeferredEngineTest, StartWithoutJournalAndWithAnUnreadableOne) {
  Fixture f;
  f.Start();
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(ReadFileOrDie(f.Journal()), R"({"version":2})");
  f.Stop();

  // The version is unknown, so the entry for x cannot be taken over. Recovery replaces it with a
  // reconcile of each agent, which is why the memory committed next gets written although the
  // journal does not name it.
  WriteFileOrDie(f.Journal(),
                 R"({"version":3,"queues":[{"target":"t","entries":[{"artifactId":"x"}]}]})");
  std::string id = f.Commit("again");
  base::CapturingLogger logs;
  f.Start([&](Config& c) { c.Logger = &logs; });
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(f.Written(), (std::map<std::string, int>{{id, 1}}));
  EXPECT_EQ(ReadFileOrDie(f.Journal()), R"({"version":2})");
  EXPECT_EQ(logs.Find("recover native materialization deferrals").size(), 1u);
  f.Stop();  // before the logger goes
}

TEST(DeferredEngineTest, GateTestOrder) {
  Fixture f;
  auto src = std::make_shared<Target>("src", f.Tmp.Join("src"), f.Log);
  StaticRules none({}, "", 2), others({"src"}, "", 2), empty({}, "", 0);
  RulesEngine* rules = nullptr;
  f.Start([&](Config& c) {
    c.Adapters.push_back(src);
    c.Rules = &none;
  });
  std::string id = f.Commit("m");
  auto art = *EngineTestPeer::Core(*f.Engine).FindArtifact(id);
  // The cases run in order on one fixture and their setups add up: src stays blocked from the
  // third case to the end. The last three are not stopped by that block, since with IncludePrimary
  // set the source gate does not apply and the rules decide. An empty Want means that nothing
  // withholds the write.
  struct Case {
    std::string TargetAgent, Source;
    bool IncludePrimary;
    std::function<void()> Setup;
    std::string Want;
  } cases[] = {
      {"nobody", "src", false, nullptr, "adapter_not_installed"},
      {"t", "src", false, [&] { f.Blocker.Set("t", "x"); }, "adapter_blocked_safety"},
      {"t", "src", false,
       [&] {
         f.Blocker.Clear("t");
         f.Blocker.Set("src", "x");
       },
       "source_adapter_blocked"},
      {"t", "src", true, [&] { rules = &none; }, "no_rules_configured"},
      {"t", "src", true, [&] { rules = &others; }, "rules_denied"},
      {"t", "src", true, [&] { rules = nullptr; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    if (c.Setup) c.Setup();
    // Applied after Setup, which may have changed the pointer. In the first three cases it is
    // still null, so the rules cannot be what withholds those writes.
    EngineTestPeer::Policy(*f.Engine).SetRulesEngine(rules);
    auto [reason, withheld] =
        EngineTestPeer::Policy(*f.Engine).DeferredMaterializationTargetWithheld(
            c.TargetAgent, c.Source, c.IncludePrimary, art);
    EXPECT_EQ(withheld, !c.Want.empty());
    EXPECT_EQ(reason.Code, c.Want);
  }
  // An engine with no rules in it disables sync as a whole, whereas having no rules engine at all
  // does not.
  EngineTestPeer::Policy(*f.Engine).SetRulesEngine(&empty);
  EXPECT_TRUE(f.Engine->SyncStructurallyDisabled());
  EngineTestPeer::Policy(*f.Engine).SetRulesEngine(nullptr);
  EXPECT_FALSE(f.Engine->SyncStructurallyDisabled());

  // A suppression of a known reason is stale exactly when its condition no longer holds.
  EngineTestPeer::Notes(*f.Engine).Ledger().Record("src", reasons::kAdapterBlockedSafety, id,
                                                   f.Clock.Now());
  EngineTestPeer::Notes(*f.Engine).Ledger().Record("src", "made_up", id, f.Clock.Now());
  auto stale = [&] {
    std::map<std::string, bool> m;
    for (const auto& r : f.Engine->SyncSuppressions()) {
      // The stale key is present only on a stale row, so its presence is tested and not its value.
      m[r.Find("reason")->AsString()] = r.Find("stale") != nullptr;
    }
    return m;
  };
  // src is still blocked from the gate cases, so its suppression is current. The unknown reason
  // has no condition that could be checked, so it is not called stale before or after the block is
  // cleared.
  EXPECT_EQ(stale(),
            (std::map<std::string, bool>{{"adapter_blocked_safety", false}, {"made_up", false}}));
  f.Blocker.Clear("src");
  EXPECT_EQ(stale(),
            (std::map<std::string, bool>{{"adapter_blocked_safety", true}, {"made_up", false}}));
}

TEST(DeferredViewsTest, JournalRowsAndDrops) {
  TempDir tmp;
  // The 750 ms show that the rows cut times to whole seconds and do not round them: t0 appears as
  // 00:00:00Z, and t0 plus 30 hours as 06:00:00Z on the next day.
  const base::Time t0 = base::Time::Unix(1704067200, 750000000);
  DeferredQueues qs;
  auto q = std::make_shared<DeferredMaterializationQueue>();
  q->Ids = {"p1"};
  q->Entries["p1"] = Entry();
  q->Entries["p1"].FirstDeferred = t0;
  q->Abandoned.push_back(
      {"c1", "codex", 70, t0, t0.Add(30h), "~/x declined", false, false, "diverged", {}});
  q->Abandoned.push_back({"c2", "", 5, t0, t0.Add(7h), "", false, false, "", "paused"});
  qs["claude-code"] = q;
  ASSERT_FALSE(WriteDeferredMaterializationQueues(tmp.path(), qs));

  auto rows = LoadDeferredMaterializationJournal(tmp.path());
  ASSERT_TRUE(rows);
  // Waiting entries come before the abandoned records of the same target, so the indexes 0, 1 and
  // 2 below are p1, c1 and c2.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(*base::EncodeJson((*rows)[0]),
            R"({"agent":"claude-code","artifactId":"p1","attempts":0,)"
            R"("firstDeferredAt":"2024-01-01T00:00:00Z","state":"pending"})");
  const auto& d = (*rows)[1];
  EXPECT_EQ(d.Find("state")->AsString(), "needs_attention");
  EXPECT_EQ(d.Find("reason")->AsString(), "diverged");
  EXPECT_EQ(d.Find("retryClass")->AsString(), "structural");
  EXPECT_EQ(d.Find("remedy")->AsString(), "torvelin repair conversation c1");
  // With no engine running, nothing is known about the target's automatic rebuild. The text must
  // not mention it, and the remedy is the manual repair command.
  EXPECT_EQ(d.Find("explain")->AsString().find("rebuild"), std::string::npos);
  EXPECT_EQ(d.Find("abandonedAt")->AsString(), "2024-01-02T06:00:00Z");
  EXPECT_EQ(d.Find("originAgent")->AsString(), "codex");
  EXPECT_EQ((*rows)[2].Find("remedy")->AsString(), "torvelin sync resume");

  // The agent filter means the target of the queue. codex is only the origin of c1, whose queue
  // belongs to claude-code, so nothing matches, and an empty match is not an error.
  auto none = DropDeferredMaterializationJournal(tmp.path(), "codex", "");
  EXPECT_EQ(none.Count, 0);
  EXPECT_FALSE(none.Err);
  auto one = DropDeferredMaterializationJournal(tmp.path(), "", "c1");
  EXPECT_EQ(one.Count, 1);
  EXPECT_FALSE(one.Err);
  EXPECT_EQ(LoadDeferredMaterializationJournal(tmp.path())->size(), 2u);
  // The entry p1 and the record c2 are left at this point, which gives the count of 2. The emptied
  // queue then disappears from the file.
  auto all = DropDeferredMaterializationJournal(tmp.path(), "claude-code", "");
  EXPECT_EQ(all.Count, 2);
  EXPECT_EQ(ReadFileOrDie(tmp.Join(kDeferredMaterializationJournal)), R"({"version":2})");
}

}  // namespace
}  // namespace torvelin::syncd
