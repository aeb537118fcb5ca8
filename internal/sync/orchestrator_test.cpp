#include "internal/sync/orchestrator.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include "internal/agentfile/agentfile.h"
#include "internal/mcp/toml_shape.h"
#include "internal/sync/engine_test_peer.h"
#include "internal/sync/fake_adapter_test_util.h"
#include "internal/tcf/core/ids.h"
#include "testing/temp_dir.h"

namespace torvelin::syncd {
namespace {

using namespace std::chrono_literals;
using testutil::ThreadCount;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

class Publisher : public EventPublisher {
 public:
  void Publish(const std::string& topic, const base::JsonValue& body) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(topic, body);
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
  }
  std::vector<std::pair<std::string, base::JsonValue>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, base::JsonValue>> events_;
};

class RecordingFanOut : public FanOut {
 public:
  base::Error FanOutWithOptions(const base::Context&, adapter::Adapter* source,
                                const std::vector<std::string>& ids,
                                const FanOutOptions& o) override {
    std::lock_guard lock(Mu);
    for (const auto& id : ids) Recorded.push_back({source->Name(), id, o.SourcePath});
    return {};
  }
  struct Call {
    std::string Source, ID, Path;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(Mu);
    return Recorded;
  }
  std::mutex Mu;
  std::vector<Call> Recorded;
};

class MemoryConflicts : public ConflictStore {
 public:
  base::Result<Conflict> Get(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::unexpected(ErrNoConflictRecorded);
    return it->second;
  }
  base::Error Record(const Conflict& c) override {
    std::lock_guard lock(mu_);
    records_[c.ArtifactID] = c;
    return base::Error();
  }
  base::Error Clear(const std::string& id) override {
    std::lock_guard lock(mu_);
    records_.erase(id);
    return base::Error();
  }
  base::Result<bool> ClearIf(const Conflict& c) override {
    std::lock_guard lock(mu_);
    auto it = records_.find(c.ArtifactID);
    if (it != records_.end() && it->second.Heads.size() == c.Heads.size()) {
      for (size_t i = 0; i < c.Heads.size(); ++i)
        if (!it->second.Heads[i].SameHead(c.Heads[i])) return false;
      records_.erase(it);
      return true;
    }
    return false;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return records_.size();
  }

 private:
  std::mutex mu_;
  std::map<std::string, Conflict> records_;
};

// An engine over a watched folder with two fake adapters, a FakeClock and recording
// collaborators.
struct EngineFixture {
  TempDir Tmp;
  std::string Dir = Tmp.Join("native");
  base::FakeClock Clock;
  std::unique_ptr<tcf::Store> Store;
  std::shared_ptr<testutil::FakeAdapter> Alpha =
      std::make_shared<testutil::FakeAdapter>("alpha", Clock);
  std::shared_ptr<testutil::FakeAdapter> Beta =
      std::make_shared<testutil::FakeAdapter>("beta", Clock);
  Publisher Events;
  RecordingFanOut Fanout;
  MemoryConflicts Conflicts;
  AdapterBlocker Blocker;
  QuarantineTracker Quarantine{3, 10min};
  std::unique_ptr<Orchestrator> Engine;

  explicit EngineFixture(std::function<void(Config&)> tweak = nullptr) {
    mkdir(Dir.c_str(), 0700);
    Store = std::make_unique<tcf::Store>(Tmp.Join("store"));
    EXPECT_FALSE(Store->Init());
    Config cfg;
    cfg.Dir = Dir;
    cfg.Store = Store.get();
    cfg.Adapters = {Beta, Alpha};  // sorted by the engine
    cfg.Clock = &Clock;
    cfg.Events = &Events;
    cfg.Fanout = &Fanout;
    cfg.Conflicts = &Conflicts;
    cfg.Blocker = &Blocker;
    cfg.Quarantine = &Quarantine;
    if (tweak) tweak(cfg);
    auto o = Orchestrator::NewOrchestrator(std::move(cfg));
    EXPECT_TRUE(o) << (o ? "" : o.error().Message());
    if (o) Engine = std::move(*o);
  }
  ~EngineFixture() {
    if (Engine) {
      EXPECT_FALSE(Engine->Close());
    }
  }

  // Writes "<id>|<text>" into the adapter's file and imports it as the scan entry does.
  bool Import(testutil::FakeAdapter& a, const std::string& id, const std::string& text) {
    std::string p = Dir + "/" + a.Name() + ".md";
    WriteFileOrDie(p, id + "|" + text);
    return EngineTestPeer::HandleScanEvent(*Engine, p);
  }
  std::vector<tcf::Event> Log(const std::string& id) {
    auto evs = Store->ReadEvents(tcf::kKindMemory, id);
    return evs ? *evs : std::vector<tcf::Event>{};
  }
};

const base::JsonValue* Member(const base::JsonValue& obj, const std::string& key) {
  for (const auto& m : obj.Members())
    if (m.Key == key) return &m.Value;
  return nullptr;
}

// Agent roots missing at the start are watched from the moment they appear, whoever makes them
// (the user, or this engine writing an artifact into the agent): the next change in each reaches
// the debouncer at once (from inotify, not a scan) and is imported exactly one quiet period later.
TEST(OrchestratorTest, RootsMadeAfterTheStartCarryTheirNextChange) {
  TempDir other;
  const std::string by_user = other.Join("user/.agents/skills");
  const std::string by_engine = other.Join("engine/.claude/skills");
  EngineFixture f([&](Config& c) { c.RecursiveRoots = {by_user, by_engine}; });
  ASSERT_TRUE(f.Engine);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run([&, ctx = ctx] { f.Engine->Run(ctx); });

  // Lets whatever the watchers noted settle (folders, and a change reported twice, are dropped
  // by the digest step).
  // Quiet means nothing pending at two looks 100 ms apart: on a loaded machine an event of the
  // last change can reach the watcher well after it was made, and would then be taken for the
  // next change's.
  auto settle = [&] {
    for (int quiet_looks = 0; quiet_looks < 2;) {
      std::this_thread::sleep_for(100ms);
      if (f.Engine->Debouncer().Pending() == 0) {
        ++quiet_looks;
        continue;
      }
      quiet_looks = 0;
      while (f.Engine->Debouncer().Pending() > 0) {
        f.Clock.Advance(500ms);
        std::this_thread::sleep_for(1ms);
      }
    }
  };

  // Saves "<id>|<text>" as path (renamed into place, as editors save: one event) and checks the
  // timing of its import.
  size_t imported = 0;
  auto change = [&](const std::string& path, const std::string& text) {
    settle();
    const std::string id = tcf::NewID();
    const std::string saved = other.Join("saved.tmp");
    WriteFileOrDie(saved, id + "|" + text);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::rename(saved.c_str(), path.c_str()), 0) << path;
    while (f.Engine->Debouncer().Pending() == 0 && std::chrono::steady_clock::now() - t0 < 10s) {
      std::this_thread::sleep_for(1ms);
    }
    // Noted from inotify at once (a few milliseconds when idle; the bound is wide for loaded
    // test machines and far below the 30 s scan).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << path;
    f.Clock.Advance(499ms);
    EXPECT_EQ(f.Fanout.Calls().size(), imported) << "imported before the quiet period: " << path;
    f.Clock.Advance(1ms);
    ++imported;
    for (int i = 0; i < 10000 && f.Fanout.Calls().size() < imported; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(f.Fanout.Calls().size(), imported) << path;
    EXPECT_EQ(f.Fanout.Calls().back().Path, path);
    EXPECT_EQ(f.Log(id).size(), 1u);
  };

  // Made by the user.
  ASSERT_EQ(system(("mkdir -p '" + by_user + "/x'").c_str()), 0);
  settle();
  change(by_user + "/x/alpha.md", "made by the user");
  change(by_user + "/x/alpha.md", "changed by the user");

  // Made by the engine's own write, marked and fingerprinted as the fan-out does (so it is not
  // imported back, while a later change by somebody else is).
  const std::string written = by_engine + "/y/alpha.md";
  f.Engine->Guard().Mark(written);
  ASSERT_FALSE(base::MkdirAll(by_engine + "/y", 0755));
  WriteFileOrDie(written, tcf::NewID() + "|written by the engine");
  EngineTestPeer::Fingerprints(*f.Engine).RecordDestHash(written);
  settle();
  EXPECT_EQ(f.Fanout.Calls().size(), imported) << "the engine's own write was imported back";
  change(written, "then edited by the user");
  change(by_engine + "/y/beta.md", "a new file");

  cancel();
  run.join();
}

TEST(OrchestratorTest, SettledFileIsImportedPublishedAndHandedToTheFanOut) {
  size_t threads_before = ThreadCount();
  {
    EngineFixture f;
    ASSERT_TRUE(f.Engine);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread run([&, ctx = ctx] { f.Engine->Run(ctx); });
    std::string id = tcf::NewID();
    std::string path = f.Dir + "/alpha.md";
    WriteFileOrDie(path, id + "|remember this");
    f.Clock.BlockUntilTimers(1);  // the watcher noted the file
    f.Clock.Advance(500ms);
    ASSERT_TRUE(f.Events.WaitFor(1));
    auto ev = f.Events.Events()[0];
    EXPECT_EQ(ev.first, "artifact.synced");
    EXPECT_EQ(Member(ev.second, "agent")->AsString(), "alpha");
    EXPECT_EQ(Member(ev.second, "artifactId")->AsString(), id);
    EXPECT_EQ(Member(ev.second, "name")->AsString(), "notes");
    EXPECT_EQ(Member(ev.second, "kind")->AsString(), "memory");
    EXPECT_EQ(Member(ev.second, "action")->AsString(), "synced");
    EXPECT_EQ(f.Log(id).size(), 1u);
    auto calls = f.Fanout.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Source, "alpha");
    EXPECT_EQ(calls[0].Path, path);
    EXPECT_EQ(f.Engine->Notes().AdapterStates()["alpha"], "active");
    EXPECT_FALSE(f.Engine->Notes().LastActivity().IsZero());

    // The same bytes again: the scan entry imports, the adapter appends nothing, nothing is
    // announced.
    EXPECT_TRUE(EngineTestPeer::HandleScanEvent(*f.Engine, path));
    EXPECT_EQ(f.Events.Events().size(), 1u);

    cancel();
    run.join();
    EXPECT_FALSE(f.Engine->Close());
  }
  EXPECT_EQ(ThreadCount(), threads_before) << "Close left threads behind";
}

TEST(OrchestratorTest, ConflictsWithinTheWindowAreRecordedAndKeptFromTheFanOut) {
  struct Case {
    const char* Name;
    base::Duration Gap;
    std::string BetaText;
    std::string BetaFormat;
    bool Conflict;
  };
  std::vector<Case> cases = {
      {"different text 30 s apart", 30s, "theirs", tcf::kFormatMarkdown, true},
      {"different text 31 s apart", 31s, "theirs", tcf::kFormatMarkdown, false},
      {"same text in other bytes", 10s, "mine", "text/markdown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EngineFixture f;
    std::string id = tcf::NewID();
    ASSERT_TRUE(f.Import(*f.Alpha, id, "mine"));
    f.Clock.Advance(c.Gap);
    f.Beta->Format = c.BetaFormat;
    ASSERT_TRUE(f.Import(*f.Beta, id, c.BetaText));
    ASSERT_TRUE(f.Events.WaitFor(2));  // announced either way
    EXPECT_EQ(f.Conflicts.Size(), c.Conflict ? 1u : 0u);
    EXPECT_EQ(f.Fanout.Calls().size(), c.Conflict ? 1u : 2u);
    if (c.Conflict) {
      auto rec = f.Conflicts.Get(id);
      ASSERT_TRUE(rec);
      ASSERT_EQ(rec->Heads.size(), 2u);
      EXPECT_EQ(rec->Heads[0].SourceAgent, "alpha");  // the earlier head first
      EXPECT_EQ(rec->Heads[1].SourceAgent, "beta");
      // While recorded, even a non-conflicting later change is not fanned out.
      f.Clock.Advance(1h);
      ASSERT_TRUE(f.Import(*f.Beta, id, "theirs again"));
      EXPECT_EQ(f.Fanout.Calls().size(), 1u);
    }
  }
}

tcf::ConversationEvent ConversationTurn(const std::string& role, const std::string& text) {
  tcf::ConversationEvent e;
  e.Type = "turn";
  e.Role = role;
  e.Timestamp = base::Time::Unix(1700000000, 0);
  e.Content = {tcf::ContentBlock{"text", text, ""}};
  return e;
}

// A conversation event of agent, at seconds after a fixed time, on parent.
tcf::Event ConversationEventOf(const std::string& id, const char* type, const std::string& agent,
                               const tcf::ConversationPayload& p, std::string parent, int64_t at) {
  tcf::Event ev;
  ev.EventID = tcf::NewID();
  ev.ArtifactID = id;
  ev.Type = type;
  ev.Timestamp = base::Time::Unix(1700000000 + at, 0);
  ev.Provenance.DeviceID = "device-1";
  ev.Provenance.SourceAgent = agent;
  auto raw = tcf::EncodePayload(p);
  EXPECT_TRUE(raw.has_value());
  if (raw) ev.Payload = std::move(*raw);
  ev.ParentHash = std::move(parent);
  return ev;
}

// The first edit of a long conversation after a start is judged without reading its state
// line: the store kept the newest event of the long log across the restart. A delta on top is no
// conflict; another agent's different state within the window still is one.
TEST(OrchestratorTest, TheFirstEditAfterAStartIsJudgedWithoutReadingTheStateLine) {
  auto turn = ConversationTurn;
  auto event = ConversationEventOf;
  struct Case {
    const char* Name;
    const char* Agent;
    bool Delta;
    bool Conflict;
  } cases[] = {
      {"a delta of the same agent on top", "alpha", true, false},
      {"another agent's different state", "beta", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EngineFixture f;
    f.Store->KeepRecordsInStep();
    const std::string id = tcf::NewID();
    tcf::ConversationPayload state{tcf::kFormatConversationV1, "", {}, {}};
    for (int i = 0; i < 40; ++i) {
      state.Events.push_back(
          turn(i % 2 ? "assistant" : "user", std::string(64 << 10, 'a' + i % 26)));
    }
    std::string head;
    {
      // The run before the start: it imported the conversation's whole state (about 2.6 MB).
      tcf::Store before(f.Store->Root());
      before.KeepRecordsInStep();
      tcf::Artifact a;
      a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
      a.ArtifactID = id;
      a.Kind = tcf::kKindConversation;
      a.Scope = tcf::kScopeGlobal;
      a.Name = "talk";
      ASSERT_FALSE(before.WriteArtifact(a));
      ASSERT_FALSE(before.AppendEvent(tcf::kKindConversation,
                                      event(id, tcf::kEventTypeCreate, "alpha", state, "", 0)));
      auto last = before.LastEventSummary(tcf::kKindConversation, id);
      ASSERT_TRUE(last.has_value() && last->Found);
      head = last->Header.Hash;
      ASSERT_FALSE(before.FlushRecords());
    }
    tcf::ConversationPayload edit{
        c.Delta ? tcf::kFormatConversationDeltaV1 : tcf::kFormatConversationV1,
        "",
        {turn("user", "one more question")},
        {}};
    if (!c.Delta)
      edit.Events.insert(edit.Events.begin(), state.Events.begin(), state.Events.end() - 1);
    const int64_t read_before = torvelin::testing::ProcessBytesRead();
    ASSERT_FALSE(f.Store->AppendEvent(tcf::kKindConversation,
                                      event(id, tcf::kEventTypeUpdate, c.Agent, edit, head, 10)));
    auto record = f.Store->ReadArtifact(tcf::kKindConversation, id);
    ASSERT_TRUE(record.has_value()) << record.error().Message();
    EXPECT_EQ(EngineTestPeer::Importer(*f.Engine).MaybeRecordConflict(nullptr, *record),
              c.Conflict);
    const int64_t read = torvelin::testing::ProcessBytesRead() - read_before;
    EXPECT_EQ(f.Conflicts.Size(), c.Conflict ? 1u : 0u);
    if (c.Delta) {
      EXPECT_LT(read, 256 << 10) << "the state line was read";
    }
  }
}

// A conversation continued in another agent comes back from it as that agent's whole session
// (Kilo's and Hermes' imports carry whole states): appended on the head it extends, it is the same
// head, not a second one. A whole state that changes or drops a turn of its parent still is.
TEST(OrchestratorTest, AWholeSessionExtendingItsParentIsNoConflict) {
  using Turns = std::vector<std::pair<const char*, const char*>>;
  auto full = [](const Turns& turns, const char* format = tcf::kFormatConversationV1) {
    tcf::ConversationPayload p{format, "", {}, {}};
    for (const auto& [role, text] : turns) p.Events.push_back(ConversationTurn(role, text));
    return p;
  };
  // Hermes' own form: its session bundle as the payload's content.
  auto hermes = [](const Turns& turns) {
    std::string messages;
    for (const auto& [role, text] : turns) {
      if (!messages.empty()) messages += ',';
      messages +=
          fmt::format(R"({{"role":"{}","content":"{}","timestamp":1700000000}})", role, text);
    }
    return tcf::ConversationPayload{
        tcf::kFormatHermesSessionV1,
        fmt::format(R"({{"session":{{"id":"h-one","source":"cli"}},"messages":[{}]}})", messages),
        {},
        {}};
  };
  const Turns asked = {{"user", "alpha"}, {"assistant", "ack alpha"}};
  const Turns continued = {
      {"user", "alpha"}, {"assistant", "ack alpha"}, {"user", "beta"}, {"assistant", "ack beta"}};
  struct Step {
    const char* Agent;
    tcf::ConversationPayload Payload;
  };
  struct Case {
    const char* Name;
    std::vector<Step> Steps;  // the first creates, each later one is appended on the head
    bool Conflict;
  } cases[] = {
      {"a whole state extending another agent's",
       {{"kilo", full(asked)}, {"claude-code", full(continued)}},
       false},
      {"Hermes' bundle continued in another agent",
       {{"hermes", hermes(asked)}, {"claude-code", full(continued)}},
       false},
      {"a delta on top, then the first agent's whole session with one more turn",
       {{"kilo", full(asked)},
        {"claude-code",
         full({{"user", "beta"}, {"assistant", "ack beta"}}, tcf::kFormatConversationDeltaV1)},
        {"kilo", full({{"user", "alpha"},
                       {"assistant", "ack alpha"},
                       {"user", "beta"},
                       {"assistant", "ack beta"},
                       {"user", "gamma"}})}},
       false},
      {"a whole state that changes a turn",
       {{"kilo", full(asked)},
        {"claude-code", full({{"user", "alpha"}, {"assistant", "other"}, {"user", "beta"}})}},
       true},
      {"a whole state that drops the last turn",
       {{"kilo", full(continued)}, {"claude-code", full(asked)}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EngineFixture f;
    const std::string id = tcf::NewID();
    tcf::Artifact a;
    a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    a.ArtifactID = id;
    a.Kind = tcf::kKindConversation;
    a.Scope = tcf::kScopeGlobal;
    a.Name = "talk";
    ASSERT_FALSE(f.Store->WriteArtifact(a));
    std::string head;
    for (size_t i = 0; i < c.Steps.size(); ++i) {
      const Step& step = c.Steps[i];
      ASSERT_FALSE(f.Store->AppendEvent(
          tcf::kKindConversation,
          ConversationEventOf(id, i == 0 ? tcf::kEventTypeCreate : tcf::kEventTypeUpdate,
                              step.Agent, step.Payload, head, static_cast<int64_t>(i) * 5)));
      auto last = f.Store->LastEventSummary(tcf::kKindConversation, id);
      ASSERT_TRUE(last.has_value() && last->Found);
      head = last->Header.Hash;
    }
    auto record = f.Store->ReadArtifact(tcf::kKindConversation, id);
    ASSERT_TRUE(record.has_value()) << record.error().Message();
    EXPECT_EQ(EngineTestPeer::Importer(*f.Engine).MaybeRecordConflict(nullptr, *record),
              c.Conflict);
    EXPECT_EQ(f.Conflicts.Size(), c.Conflict ? 1u : 0u);
  }
}

TEST(OrchestratorTest, EquivalentEditsResolveAutomatically) {
  EngineFixture f;
  std::string id = tcf::NewID();
  ASSERT_TRUE(f.Import(*f.Alpha, id, "same words"));
  // A stale record of an older disagreement is cleared by an equivalent pair.
  ASSERT_FALSE(f.Conflicts.Record(Conflict{id, "memory", {}}));
  f.Clock.Advance(5s);
  f.Beta->Format = "text/markdown";
  f.Beta->TimeOffset = -10s;  // appended later, but stamped earlier than alpha's event
  ASSERT_TRUE(f.Import(*f.Beta, id, "same words"));
  EXPECT_EQ(f.Conflicts.Size(), 0u);
  auto log = f.Log(id);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].Type, "resolution");
  EXPECT_EQ(log[2].Provenance.SourceAgent, "torvelin:auto-resolve");
  EXPECT_EQ(log[2].Payload.Bytes, log[0].Payload.Bytes) << "alpha's later-stamped payload wins";
  EXPECT_EQ(log[2].ParentHash, log[1].Hash);
}

TEST(OrchestratorTest, OwnershipBlocksOversizeAndTheEnginesOwnWrites) {
  EngineFixture f([](Config& c) { c.MaxArtifactBytes = 64; });
  std::string id = tcf::NewID();
  std::string path = f.Dir + "/alpha.md";

  // Blocked owner: not handled, withheld, nothing imported.
  f.Blocker.Set("alpha", "native safety backup verification pending");
  WriteFileOrDie(path, id + "|x");
  auto d = EngineTestPeer::Importer(*f.Engine).HandleEventWithDisposition(path);
  EXPECT_FALSE(d.Handled);
  EXPECT_TRUE(d.Withheld);
  EXPECT_EQ(f.Alpha->Imports(), 0);
  f.Blocker.Clear("alpha");

  // Oversized: refused once, then silently within the hour.
  WriteFileOrDie(path, id + "|" + std::string(100, 'y'));
  EXPECT_TRUE(EngineTestPeer::HandleScanEvent(*f.Engine, path));
  EXPECT_TRUE(EngineTestPeer::HandleScanEvent(*f.Engine, path));
  auto evs = f.Events.Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].first, "artifact.refused");
  EXPECT_EQ(Member(evs[0].second, "limit")->NumberText(), "64");
  EXPECT_TRUE(f.Engine->Notes().AdapterLastErrors()["max-artifact-size"].ends_with(
      "bytes exceeds max artifact size 64 bytes; not ingested"));
  EXPECT_EQ(f.Alpha->Imports(), 0);

  // The engine's own write is dropped while it is unchanged; a change by someone else within
  // the window is imported.
  WriteFileOrDie(path, id + "|ours");
  f.Engine->Guard().Mark(path);
  auto fp = DestFingerprints::FingerprintDest(path);
  ASSERT_TRUE(fp);
  EngineTestPeer::Fingerprints(*f.Engine).RecordDestFingerprint(path, *fp);
  EXPECT_TRUE(EngineTestPeer::OnSettled(*f.Engine, path));
  EXPECT_EQ(f.Alpha->Imports(), 0);
  WriteFileOrDie(path, id + "|theirs, longer");
  EXPECT_TRUE(EngineTestPeer::OnSettled(*f.Engine, path));
  EXPECT_EQ(f.Alpha->Imports(), 1);

  // A failing import is the adapter's last error; the next success clears it.
  f.Alpha->SetFail(true);
  WriteFileOrDie(path, id + "|again");
  EXPECT_FALSE(EngineTestPeer::HandleScanEvent(*f.Engine, path));
  EXPECT_EQ(f.Engine->Notes().AdapterLastErrors()["alpha"], "fake: broken import");
  f.Alpha->SetFail(false);
  EXPECT_TRUE(EngineTestPeer::HandleScanEvent(*f.Engine, path));
  EXPECT_FALSE(f.Engine->Notes().AdapterLastErrors().contains("alpha"));
}

// The database of an agent that keeps no poller of its own is imported when it or a side file
// settles: as the database, past the size bound of one artifact's file, and handed on. A commit
// that only grew its write-ahead log reads it again, a reader touching "-shm" does not; another
// agent's database stays with its poller.
TEST(OrchestratorTest, SettledDatabasesAreReadForTheAgentsThatAskForIt) {
  EngineFixture f([](Config& c) {
    c.RootsByAdapter = {{"alpha", {c.Dir + "/alpha"}}, {"beta", {c.Dir + "/beta"}}};
    c.SettledDatabaseAgents = {"alpha"};
    c.MaxArtifactBytes = 16;
  });
  f.Alpha->ClaimAny = f.Beta->ClaimAny = true;
  ASSERT_EQ(system(("mkdir -p '" + f.Dir + "/alpha' '" + f.Dir + "/beta'").c_str()), 0);
  const std::string id = tcf::NewID(), db = f.Dir + "/alpha/sessions.db";
  WriteFileOrDie(db, id + "|a session longer than the bound");
  WriteFileOrDie(db + "-wal", "commit 1");

  EXPECT_TRUE(EngineTestPeer::OnSettled(*f.Engine, db + "-wal"));
  EXPECT_EQ(f.Alpha->Imports(), 1);
  EXPECT_EQ(f.Log(id).size(), 1u);
  auto calls = f.Fanout.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Path, db);

  WriteFileOrDie(db + "-shm", "read lock");
  EXPECT_TRUE(EngineTestPeer::OnSettled(*f.Engine, db + "-shm"));
  EXPECT_TRUE(EngineTestPeer::HandleScanEvent(*f.Engine, db));
  EXPECT_EQ(f.Alpha->Imports(), 1);
  WriteFileOrDie(db + "-wal", "commit 1, commit 2");
  EXPECT_TRUE(EngineTestPeer::OnSettled(*f.Engine, db + "-wal"));
  EXPECT_EQ(f.Alpha->Imports(), 2);

  const std::string other = f.Dir + "/beta/state.db";
  WriteFileOrDie(other, tcf::NewID() + "|x");
  EXPECT_TRUE(EngineTestPeer::OnSettled(*f.Engine, other));
  EXPECT_TRUE(EngineTestPeer::HandleScanEvent(*f.Engine, other));
  EXPECT_EQ(f.Beta->Imports(), 0);
}

// A file the agent-file reader refuses is logged once and shown as a suppression until it is read
// again; a failed import of an unchanged file waits for its backoff instead of being read on
// every scan.
TEST(OrchestratorTest, RefusedFilesAreToldOnceAndFailedImportsBackOff) {
  base::CapturingLogger log;
  EngineFixture f([&](Config& c) { c.Logger = &log; });
  const std::string path = f.Dir + "/alpha.md";
  WriteFileOrDie(path, "id-1|text");
  f.Alpha->SetFailWith(agentfile::Refused(path, "is not valid UTF-8 text"));
  auto refusal_row = [&]() -> std::optional<SuppressionSnapshot> {
    for (const auto& s : EngineTestPeer::Suppressions(*f.Engine)) {
      if (s.Agent == "alpha" && s.Reason == reasons::kNativeFileRefused) return s;
    }
    return std::nullopt;
  };

  // One try asks the adapter twice: as the one claiming the name, then as an owner.
  EXPECT_FALSE(EngineTestPeer::HandleScanEvent(*f.Engine, path));
  const int per_try = f.Alpha->Imports();
  EXPECT_FALSE(EngineTestPeer::HandleScanEvent(*f.Engine, path));  // unchanged: not read again
  EXPECT_EQ(f.Alpha->Imports(), per_try);
  const auto told = log.Find("agent file refused");
  ASSERT_EQ(told.size(), 1u);
  const base::LogValue* logged = told[0].Attr("error");
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(*logged->Get<std::string>(),
            "agentfile: refused " + path + ": is not valid UTF-8 text");
  auto row = refusal_row();
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->Stale);
  EXPECT_EQ(row->Exemplars, std::vector<std::string>{path});

  // The backoff ends after 10 minutes, then doubles; the refusal is not told again.
  f.Clock.Advance(10min);
  EXPECT_FALSE(EngineTestPeer::HandleScanEvent(*f.Engine, path));
  EXPECT_EQ(f.Alpha->Imports(), 2 * per_try);
  f.Clock.Advance(10min);
  EXPECT_FALSE(EngineTestPeer::HandleScanEvent(*f.Engine, path));
  EXPECT_EQ(f.Alpha->Imports(), 2 * per_try);
  f.Clock.Advance(10min);
  EXPECT_FALSE(EngineTestPeer::HandleScanEvent(*f.Engine, path));
  EXPECT_EQ(f.Alpha->Imports(), 3 * per_try);
  EXPECT_EQ(log.Find("agent file refused").size(), 1u);

  // A change is read at once; read fine, the refusal no longer holds.
  f.Alpha->SetFailWith({});
  WriteFileOrDie(path, "id-1|fixed text");
  EXPECT_TRUE(EngineTestPeer::HandleScanEvent(*f.Engine, path));
  EXPECT_EQ(f.Alpha->Imports(), 3 * per_try + 1);
  row = refusal_row();
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Stale);

  // Refused again later: told again.
  f.Alpha->SetFailWith(agentfile::Refused(path, "is not a regular file (named pipe)"));
  WriteFileOrDie(path, "id-1|broken again");
  EXPECT_FALSE(EngineTestPeer::HandleScanEvent(*f.Engine, path));
  EXPECT_EQ(log.Find("agent file refused").size(), 2u);
  EXPECT_FALSE(refusal_row()->Stale);
}

// Settings that do not parse stop the agent's sync of that file as a refusal does: told once in
// the log and shown as the same suppression, not only as the agent's last error.
TEST(OrchestratorTest, SettingsThatDoNotParseAreToldAsARefusal) {
  base::CapturingLogger log;
  EngineFixture f([&](Config& c) { c.Logger = &log; });
  const std::string path = f.Dir + "/alpha.md";
  WriteFileOrDie(path, "id-1|text");
  auto parse = mcp::FromMCPTOML("[mcp_servers.x\n");
  ASSERT_FALSE(parse.has_value());
  f.Alpha->SetFailWith(base::Errorf("codex: {}", base::W(parse.error())));
  EXPECT_FALSE(EngineTestPeer::HandleScanEvent(*f.Engine, path));
  f.Clock.Advance(10min);
  EXPECT_FALSE(EngineTestPeer::HandleScanEvent(*f.Engine, path));
  const auto told = log.Find("agent file refused");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Attr("error")->Get<std::string>()->rfind("codex: mcp: parse codex TOML: ", 0),
            0u);
  bool shown = false;
  for (const auto& row : EngineTestPeer::Suppressions(*f.Engine)) {
    shown |= row.Agent == "alpha" && row.Reason == reasons::kNativeFileRefused && !row.Stale;
  }
  EXPECT_TRUE(shown);
}

TEST(OrchestratorTest, ConstructionChecksAndDefaults) {
  TempDir tmp;
  tcf::Store store(tmp.Join("store"));
  struct Case {
    const char* Name;
    std::string Dir;
    tcf::Store* Store;
    std::string Err;
  };
  for (const auto& c : std::vector<Case>{
           {"no dir, no store", "", nullptr, "syncd: Dir is required"},
           {"no store", tmp.path(), nullptr, "syncd: Store is required"},
           {"missing dir", tmp.Join("nope"), &store, "syncd: watcher: watcher: open "}}) {
    SCOPED_TRACE(c.Name);
    Config cfg;
    cfg.Dir = c.Dir;
    cfg.Store = c.Store;
    auto o = Orchestrator::NewOrchestrator(cfg);
    ASSERT_FALSE(o);
    EXPECT_TRUE(o.error().Message().starts_with(c.Err)) << o.error().Message();
  }
  ASSERT_FALSE(store.Init());
  base::FakeClock clock;
  Config cfg;
  cfg.Dir = tmp.path();
  cfg.Store = &store;
  cfg.Clock = &clock;
  cfg.GuardWindow = -1s;
  cfg.AdditionalRoots = {tmp.Join("missing"), tmp.Join("store/VERSION")};  // skipped silently
  auto o = Orchestrator::NewOrchestrator(cfg);
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)->Debouncer().QuietPeriod(), 500ms);
  EXPECT_EQ((*o)->Guard().Window(), 5s);
  EXPECT_TRUE((*o)->Notes().AdapterLastErrors().empty());
  EXPECT_FALSE((*o)->Close());
  (*o)->Run(base::Background());  // a closed engine returns at once
}

TEST(OrchestratorTest, NativeRestoreLeaseExcludesImports) {
  EngineFixture f;
  auto lease = EngineTestPeer::Core(*f.Engine).AcquireNativeRestore(base::Background());
  ASSERT_TRUE(lease);
  EXPECT_FALSE((*lease)->CheckCurrent());
  std::string id = tcf::NewID();
  std::atomic<bool> done{false};
  std::thread importer([&] {
    f.Import(*f.Alpha, id, "during restore");
    done = true;
  });
  // The import waits at the gate until the lease is closed.
  EXPECT_FALSE(done.load());
  EXPECT_EQ(f.Alpha->Imports(), 0);
  (*lease)->Close();
  importer.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(f.Alpha->Imports(), 1);
  EXPECT_EQ((*lease)->CheckCurrent().Message(), "syncd: native restore lease stale");
  (*lease)->Close();  // a second close does nothing
}

// ---- the small gates
// -----------------------------------------------------------------------------

TEST(QuarantineTrackerTest, ThreeFailuresInTenMinutesQuarantineForTenMinutes) {
  base::Time t0 = base::Time::Unix(1704067200, 0);
  auto at = [&](base::Duration d) { return t0.Add(d); };
  {
    QuarantineTracker q(3, 10min);
    EXPECT_FALSE(q.RecordFailure("codex", at(0min)));
    EXPECT_FALSE(q.RecordFailure("codex", at(4min)));
    EXPECT_TRUE(q.RecordFailure("codex", at(9min)));
    EXPECT_FALSE(q.RecordFailure("codex", at(10min))) << "a running quarantine is not restarted";
    EXPECT_TRUE(q.IsQuarantined("codex", at(19min)));
    EXPECT_FALSE(q.IsQuarantined("codex", at(19min + 1ns)));
    EXPECT_FALSE(q.RecordFailure("codex", at(20min))) << "a clean record afterwards";
  }
  {
    QuarantineTracker q(3, 10min);
    q.RecordFailure("codex", at(0min));
    q.RecordFailure("codex", at(4min));
    EXPECT_FALSE(q.RecordFailure("codex", at(11min))) << "the first failure dropped out";
    q.RecordSuccess("codex");
    EXPECT_FALSE(q.RecordFailure("codex", at(12min)));
    EXPECT_TRUE(q.Snapshot(at(12min)).empty());
  }
}

TEST(QuarantineTrackerTest, SuccessfulImportClearsTheAgentsFailures) {
  EngineFixture f;
  f.Quarantine.RecordFailure("alpha", f.Clock.Now());
  f.Quarantine.RecordFailure("alpha", f.Clock.Now());
  ASSERT_TRUE(f.Import(*f.Alpha, tcf::NewID(), "ok"));
  EXPECT_FALSE(f.Quarantine.RecordFailure("alpha", f.Clock.Now()));
  EXPECT_FALSE(f.Quarantine.IsQuarantined("alpha", f.Clock.Now()));
}

TEST(PathLockSetTest, CleanedSpellingsShareAShard) {
  EXPECT_EQ(PathLockSet::ShardOf("/a/b/c.md"), PathLockSet::ShardOf("/a//b/./c.md"));
  EXPECT_EQ(PathLockSet::ShardOf("/a/b/c.md"), PathLockSet::ShardOf("/a/x/../b/c.md"));
}

// A try of a path's lock fails only while another thread holds it: the thread holding it (an
// import whose fan-out writes into its own file again) goes on, and releases nothing early.
TEST(PathLockSetTest, TryLockFailsOnlyWhileAnotherThreadHoldsThePath) {
  PathLockSet locks;
  auto others_try = [&] {
    bool got = false;
    std::thread([&] {
      if (auto release = locks.TryLock("/a/b.md")) {
        got = true;
        (*release)();
      }
    }).join();
    return got;
  };
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "LockAll" : "Lock");
    std::function<void()> unlock =
        all ? locks.LockAll({"/a/b.md", "/c.md"}) : locks.Lock("/a/b.md");
    auto again = locks.TryLock("/a/b.md");
    ASSERT_TRUE(again);
    (*again)();  // the holder's own try releases nothing
    EXPECT_FALSE(others_try());
    unlock();
    EXPECT_TRUE(others_try());
  }
  {
    PathHold hold;
    ASSERT_TRUE(hold.Take(locks, "/a/b.md"));
    EXPECT_FALSE(others_try());
  }
  EXPECT_TRUE(others_try());
}

TEST(RecursionGuardTest, WindowBoundaryAndSequencedUnmark) {
  base::FakeClock clock;
  RecursionGuard g(5s, clock);
  g.Mark("/p");
  clock.Advance(5s);
  EXPECT_TRUE(g.Suppressed("/p"));
  clock.Advance(1ns);
  EXPECT_FALSE(g.Suppressed("/p"));
  uint64_t first = g.Mark("/q");
  uint64_t second = g.Mark("/q");
  g.Unmark("/q", first);
  EXPECT_TRUE(g.Suppressed("/q"));
  g.Unmark("/q", second);
  EXPECT_FALSE(g.Suppressed("/q"));
}

TEST(AdapterBlockerTest, ClearNotifiesOnlyBlockedAgentsAndUnsubscribeOnce) {
  AdapterBlocker b;
  std::vector<std::string> seen;
  auto unsubscribe = b.SubscribeClears([&](const std::string& a) { seen.push_back(a); });
  b.Clear("codex");
  EXPECT_TRUE(seen.empty());
  b.Set("", "ignored");
  b.Set("codex", "");
  EXPECT_EQ(b.Blocked("codex"), std::make_pair(std::string(), true));
  b.Clear("codex");
  EXPECT_EQ(seen, std::vector<std::string>{"codex"});
  unsubscribe();
  unsubscribe();
  b.Set("codex", "r");
  b.Clear("codex");
  EXPECT_EQ(seen.size(), 1u);
}

TEST(SuppressionTest, ReasonTableAndLedger) {
  struct Case {
    std::string Code;
    std::string Cls;
    std::string Remedy;
  };
  for (const auto& c : std::vector<Case>{
           {"paused", "policy", "torvelin sync resume"},
           {"quarantined", "defect", "torvelin status  (quarantine clears automatically)"},
           {"adapter_not_installed", "capability", ""},
           {"Paused", "defect", "torvelin doctor"},
           {"", "defect", "torvelin doctor"}}) {
    SCOPED_TRACE(c.Code);
    SuppressionReason r(c.Code);
    EXPECT_EQ(String(r.Class()), c.Cls);
    EXPECT_EQ(r.Remedy(), c.Remedy);
  }
  EXPECT_EQ(String(static_cast<SuppressionClass>(4)), "unknown");
  EXPECT_EQ(SuppressionReason("nope").Explain(),
            "This write was declined for an unrecognized reason.");

  base::Time t0 = base::Time::Unix(1704067200, 0);
  SuppressionLedger l;
  for (int i = 0; i < 3; ++i) l.Record("codex", "paused", "a1", t0);
  for (int i = 0; i < 17; ++i) l.Record("codex", "quarantined", "x" + std::to_string(i), t0);
  l.Record("kilo", "export_failed", "e", t0);
  for (int i = 0; i < 10; ++i) l.Record("hermes", "export_failed", "", t0.Add(i * 20min));
  auto rows = l.SnapshotAt(t0.Add(31min));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Agent, "codex");
  EXPECT_EQ(rows[0].Reason, "paused");
  EXPECT_EQ(rows[0].Count, 3);
  EXPECT_EQ(rows[0].Exemplars, std::vector<std::string>{"a1"});
  EXPECT_FALSE(rows[0].Stale) << "policy rows are never stale by age";
  EXPECT_EQ(rows[1].Exemplars.size(), 16u);
  EXPECT_EQ(rows[1].Exemplars.front(), "x1");
  EXPECT_TRUE(rows[1].Stale);
  EXPECT_FALSE(rows[2].Stale) << "hermes was seen until t0+180min";
  EXPECT_TRUE(rows[3].Stale) << "kilo: a defect quiet for 31 minutes";
  auto later = l.SnapshotAt(t0.Add(180min + 80min));
  EXPECT_FALSE(later[2].Stale) << "four mean gaps of 20 minutes";
  EXPECT_TRUE(l.SnapshotAt(t0.Add(180min + 80min + 1ns))[2].Stale);
  auto live = l.SnapshotAt(t0, [](const std::string&, const std::string& r) {
    return std::make_pair(false, r == "paused");
  });
  EXPECT_TRUE(live[0].Stale) << "the pause has ended";
  SuppressionSnapshot cap;
  cap.Agent = "a";
  cap.Reason = "adapter_not_installed";
  cap.Class = "capability";
  auto json = base::EncodeJson(cap);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("remedy"), std::string::npos);
}

TEST(ConversationErrorsTest, DeclineAndGateErrors) {
  struct Case {
    std::string Agent, Reason, Text;
  };
  for (const auto& c : std::vector<Case>{
           {"codex", "diverged",
            "syncd: inbound native materialization incomplete: codex declined conversation A1 "
            "(diverged, structural)"},
           {"claude-code", "native_ahead",
            "syncd: inbound native materialization incomplete: claude-code declined "
            "conversation A1 (native_ahead, race)"},
           {"kilo", "",
            "syncd: inbound native materialization incomplete: kilo declined "
            "conversation A1 (unreported, unknown)"}}) {
    base::Error err = NewConversationDeclineError(c.Agent, "A1", "main", c.Reason, "/x");
    EXPECT_EQ(err.Message(), c.Text);
    EXPECT_TRUE(base::Is(err, ErrInboundMaterializationIncomplete));
    EXPECT_FALSE(base::Is(err, ErrMaterializationWithheld));
    ASSERT_NE(base::As<ConversationDeclineError>(err), nullptr);
  }
  base::Error gate = NewMaterializationGateError("paused");
  EXPECT_EQ(gate.Message(),
            "syncd: inbound native materialization incomplete (syncd: native materialization "
            "withheld by policy: paused)");
  EXPECT_TRUE(base::Is(gate, ErrInboundMaterializationIncomplete));
  EXPECT_TRUE(base::Is(gate, ErrMaterializationWithheld));
  EXPECT_TRUE(base::Is(kErrNothingChanged, ErrMaterializationWithheld));
  EXPECT_EQ(RuleBranchName(""), "main");
  tcf::Artifact a;
  a.MaterializedBranchByAgent["codex"] = "feature/x";
  EXPECT_EQ(SelectedBranchForAgent("codex", a), RuleBranchName("feature/x"));
  EXPECT_EQ(SelectedBranchForAgent("kilo", a), "main");
}

}  // namespace
}  // namespace torvelin::syncd

namespace torvelin::syncd {
namespace {

// The snapshot cadence a settings reload hands over applies to the next import: a memory whose
// event count reaches a multiple of its kind's cadence gets a snapshot; 0 stops them.
TEST(OrchestratorTest, SnapshotCadenceIsReplacedWhileTheEngineRuns) {
  EngineFixture f;
  ASSERT_TRUE(f.Engine);
  EXPECT_TRUE(EngineTestPeer::Importer(*f.Engine).SnapshotCadence().empty());
  const std::string id = tcf::NewID();
  auto snapshots = [&] {
    int n = 0;
    for (const tcf::Event& e : f.Log(id)) n += e.Type == tcf::kEventTypeSnapshot ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(f.Import(*f.Alpha, id, "one"));
  ASSERT_TRUE(f.Import(*f.Alpha, id, "two"));
  EXPECT_EQ(snapshots(), 0);  // no cadence configured

  f.Engine->SetSnapshotCadence({{tcf::kKindMemory, 3}, {tcf::kKindSkill, 1}});
  EXPECT_EQ(EngineTestPeer::Importer(*f.Engine).SnapshotCadence().at(tcf::kKindMemory), 3u);
  ASSERT_TRUE(f.Import(*f.Alpha, id, "three"));  // third event: a snapshot follows
  EXPECT_EQ(snapshots(), 1);
  EXPECT_EQ(f.Log(id).size(), 4u);

  f.Engine->SetSnapshotCadence({{tcf::kKindMemory, 0}});
  ASSERT_TRUE(f.Import(*f.Alpha, id, "five"));
  ASSERT_TRUE(f.Import(*f.Alpha, id, "six"));  // a multiple of 3 again, but the cadence is off
  EXPECT_EQ(snapshots(), 1);
}

// The read-back of the engine's own write takes the write's digest while the file keeps the
// write's size and time, and reads the file for any other stamp or for a fingerprint that an
// import recorded. A rewrite behind the engine that keeps size and time (to the nanosecond) shows
// which: the written digest where the file was not read, the new bytes' digest where it was.
TEST(DestFingerprintsTest, TheEnginesOwnWriteStillAsWrittenIsNotHashedAgain) {
  TempDir tmp;
  const std::string path = tmp.Join("AGENTS.md");
  auto put_back = [&](const std::string& text, int64_t mtime_nano) {
    WriteFileOrDie(path, text);
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = mtime_nano / 1000000000;
    ts[0].tv_nsec = ts[1].tv_nsec = mtime_nano % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  };
  struct Case {
    const char* Name;
    bool Written;    // recorded by the engine's write (else by an import)
    bool SameStamp;  // the rewrite keeps the recorded size and time
    bool TakesRecorded;
  };
  for (const Case& c : {Case{"own write, same stamp", true, true, true},
                        Case{"own write, later time", true, false, false},
                        Case{"an import's fingerprint, same stamp", false, true, false}}) {
    SCOPED_TRACE(c.Name);
    WriteFileOrDie(path, "ours\n");
    DestFingerprints fps;
    if (c.Written) {
      fps.RecordDestHash(path);
    } else {
      auto read = DestFingerprints::FingerprintDest(path);
      ASSERT_TRUE(read);
      fps.RecordDestFingerprint(path, *read);
    }
    const std::optional<DestFingerprint> recorded = fps.Recorded(path);
    ASSERT_TRUE(recorded && !recorded->Hash.empty());
    put_back("OURS\n", recorded->MtimeNano + (c.SameStamp ? 0 : 1000000));
    const std::optional<DestFingerprint> now = fps.FingerprintUnlessWritten(path);
    const std::optional<DestFingerprint> read = DestFingerprints::FingerprintDest(path);
    ASSERT_TRUE(now && read);
    EXPECT_NE(read->Hash, recorded->Hash);
    EXPECT_EQ(now->Hash, c.TakesRecorded ? recorded->Hash : read->Hash);
    EXPECT_EQ(now->Size, read->Size);
    EXPECT_EQ(now->MtimeNano, read->MtimeNano);
  }
}

}  // namespace
}  // namespace torvelin::syncd
