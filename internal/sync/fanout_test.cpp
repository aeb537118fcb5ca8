// The fan-out's gates, target writes and co-targets, the large-conversation timer, and the road
// of one change from an agent's file into the other agents' files with adapters that write
// native files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/adapter/errors.h"
#include "internal/adapter/memory_role.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/project/registry.h"
#include "internal/sync/engine_test_peer.h"
#include "internal/sync/fake_adapter_test_util.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/annotate/orphans.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::syncd {
namespace {

using namespace std::chrono_literals;
using testutil::StaticRules;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// An agent whose native files live in <root>/<name>/: "notes.md" holds a memory and "SKILL.md"
// a skill, each as "<artifact id>|<content>". Export writes the same form.
class NativeWriter : public testutil::StubAdapter {
 public:
  // The directory is made at once, so a test may put files there before the engine starts. The
  // clock is held by reference and has to outlive the writer. With skills false the agent still
  // names a path for a skill but reports that it cannot hold one.
  NativeWriter(std::string name, const std::string& root, base::Clock& clock, bool skills = true)
      : StubAdapter(name), dir_(root + "/" + name), clock_(clock), skills_(skills) {
    std::filesystem::create_directories(dir_);
  }
  // BasenameToKind keeps SKILL.md whatever skills_ says; only the Artifacts.Skill flag follows it,
  // and the skill mode cases depend on that flag.
  adapter::Capabilities Capabilities() const override {
    adapter::Capabilities c = StubAdapter::Capabilities();
    c.Artifacts.Memory = true;
    c.Artifacts.Skill = skills_;
    c.Artifacts.Conversation = true;
    c.BasenameToKind["notes.md"] = tcf::kKindMemory;
    c.BasenameToKind["SKILL.md"] = tcf::kKindSkill;
    return c;
  }
  // A set SharedPath wins for each kind of artifact, so two writers given the same value name one
  // destination, and a writer given the source's file names that one.
  base::Result<std::optional<std::string>> NativePath(const tcf::Artifact& a,
                                                      const std::string&) override {
    if (!SharedPath.empty()) return std::optional<std::string>(SharedPath);
    return std::optional<std::string>(dir_ + "/" +
                                      (a.Kind == tcf::kKindSkill ? "SKILL.md" : "notes.md"));
  }
  // Only the id arrives, not the kind, so the memory log and then the skill log are tried, and the
  // newest event found supplies the text. An id found in neither leaves the text empty, and the
  // file holds just the id and the bar.
  base::Error Export(const base::Context&, tcf::Store& store, const std::string& id,
                     const std::string& dest) override {
    std::string content;
    for (const char* kind : {tcf::kKindMemory, tcf::kKindSkill}) {
      auto last = store.LastEvent(kind, id);
      if (!last || !last->Found) continue;
      if (std::string(kind) == tcf::kKindMemory) {
        content = tcf::DecodeMemoryPayload(last->Header)->Content;
      } else {
        content = tcf::DecodeSkillPayload(last->Header)->Content;
      }
    }
    std::filesystem::create_directories(base::filepath::Dir(dest));
    WriteFileOrDie(dest, id + "|" + content);
    std::lock_guard lock(mu_);
    exports_.push_back(dest);
    return {};
  }
  // Declines a file that does not lie directly in dir_. The first bar splits id from text, so a
  // later bar stays in the text: a1|x|y gives the id a1 and the text x|y. The event names this
  // writer as its agent, unlike the artifacts Fixture::Commit makes, which come from "src".
  base::Result<std::vector<std::string>> Import(const base::Context&, tcf::Store& store,
                                                const std::string& path) override {
    if (base::filepath::Dir(path) != dir_) return std::unexpected(adapter::ErrFileNotHandled);
    const bool skill = base::filepath::Base(path) == "SKILL.md";
    auto data = base::ReadFile(path);
    if (!data) return std::unexpected(data.error());
    auto bar = data->find('|');
    std::string id = data->substr(0, bar), text = data->substr(bar + 1);
    const char* kind = skill ? tcf::kKindSkill : tcf::kKindMemory;
    auto payload = skill ? *tcf::EncodePayload(tcf::SkillPayload{tcf::kFormatSkillMD, text})
                         : *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, text});
    return testutil::AppendNote(store, {.ID = id,
                                        .Kind = kind,
                                        .Path = path,
                                        .Name = "n",
                                        .Payload = payload,
                                        .Provenance = tcf::Provenance{"dev-1", name_, "1", "1", ""},
                                        .Created = clock_.Now(),
                                        .At = clock_.Now()});
  }
  std::vector<std::string> Exports() {
    std::lock_guard lock(mu_);
    return exports_;
  }
  const std::string& Dir() const { return dir_; }
  std::string SharedPath;

 private:
  std::string dir_;
  base::Clock& clock_;
  bool skills_;
  std::mutex mu_;
  std::vector<std::string> exports_;
};

// A writer that also keeps a mirror copy of each file under <root>/<name>-mirror/.
class MirrorWriter : public NativeWriter, public adapter::NativeMirrorTarget {
 public:
  using NativeWriter::NativeWriter;
  base::Result<std::vector<std::string>> NativeMirrorPaths(const tcf::Artifact&, const std::string&,
                                                           const std::string& native) override {
    return std::vector<std::string>{MirrorDir + "/" + base::filepath::Base(native)};
  }
  // Has to be set before the first fan-out: while it is empty the mirror path comes out as
  // /notes.md, at the root of the file system.
  std::string MirrorDir;
};

// A conversation-session target that counts its writes.
class SessionWriter : public NativeWriter, public adapter::ConversationSessionTarget {
 public:
  using NativeWriter::NativeWriter;
  // The lock covers the counters and is dropped for the sleep. Held across it, the lock itself
  // would line the calls up and max_at_once_ could never pass 1; as written, a second call that
  // enters during the first one's sleep raises at_once_ to 2 and is seen.
  base::Result<adapter::SessionAnswer> MaterializeConversationSession(
      const tcf::Artifact&, const tcf::Event&, const std::string& source_agent) override {
    {
      std::lock_guard lock(mu2_);
      ++sessions_;
      source_agent_ = source_agent;
      max_at_once_ = std::max(max_at_once_, ++at_once_);
    }
    if (Hold.count() > 0) std::this_thread::sleep_for(Hold);
    std::lock_guard lock(mu2_);
    --at_once_;
    return adapter::SessionAnswer{"", true, ""};
  }
  int Sessions() {
    std::lock_guard lock(mu2_);
    return sessions_;
  }
  // The most writes in progress at once; each write lasts Hold.
  int MaxAtOnce() {
    std::lock_guard lock(mu2_);
    return max_at_once_;
  }
  // Read without the lock, so a test sets it before the engine starts. It is real time and does
  // not move with the fixture's clock.
  std::chrono::milliseconds Hold{0};
  std::string SourceAgent() {
    std::lock_guard lock(mu2_);
    return source_agent_;
  }

 private:
  std::mutex mu2_;
  int sessions_ = 0;
  int at_once_ = 0;
  int max_at_once_ = 0;
  std::string source_agent_;
};

// A queue that only takes in: nothing is drained or removed, so a test sees each write that was
// ever deferred. Defer appends without looking for duplicates, so where a test expects a single
// entry after two requests, it is the caller that held the second one back. State answers from the
// same list, matching on target and artifact.
class RecordingDeferred : public DeferredWrites {
 public:
  void Defer(const DeferredWrite& w) override {
    std::lock_guard lock(mu_);
    writes_.push_back(w);
  }
  QueueState State(const std::string& agent, const std::string& id) override {
    std::lock_guard lock(mu_);
    QueueState s;
    for (const auto& w : writes_) {
      if (w.Target == agent && w.ArtifactID == id) s.Queued = true;
    }
    return s;
  }
  void ScheduleDrain(const std::string&) override {}
  void ReopenForDestination(const std::string&) override {}
  std::vector<DeferredWrite> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<DeferredWrite> writes_;
};

// One engine with everything it borrows. Config gets raw pointers to the store, clock, queue,
// blocker and quarantine, so Engine is declared last and destroyed first. Tmp comes first because
// Native is built from it, and the directory has to outlast the rest. The store is ready from
// construction on, so artifacts can be committed before or after Start.
struct Fixture {
  TempDir Tmp;
  std::string Native = Tmp.Join("native");
  base::FakeClock Clock;
  std::unique_ptr<tcf::Store> Store;
  RecordingDeferred Deferred;
  AdapterBlocker Blocker;
  QuarantineTracker Quarantine{1, 10min};
  std::unique_ptr<Orchestrator> Engine;

  Fixture() {
    std::filesystem::create_directories(Native);
    Store = std::make_unique<tcf::Store>(Tmp.Join("store"));
    // base::Error converts to true when it holds a failure, so EXPECT_FALSE on a call that returns
    // one means that it has to succeed; the other calls that return an Error read the same way.
    EXPECT_FALSE(Store->Init());
  }
  // Runs tweak after the defaults are filled in, so a test can replace any of them, and before the
  // engine is built. The ASSERT leaves only this function when construction fails: the test goes
  // on with a null Engine.
  void Start(std::vector<std::shared_ptr<adapter::Adapter>> adapters,
             const std::function<void(Config&)>& tweak = nullptr) {
    Config cfg;
    cfg.Dir = Native;
    cfg.Store = Store.get();
    cfg.Adapters = std::move(adapters);
    cfg.Clock = &Clock;
    cfg.Deferred = &Deferred;
    cfg.Blocker = &Blocker;
    cfg.Quarantine = &Quarantine;
    if (tweak) tweak(cfg);
    auto o = Orchestrator::NewOrchestrator(std::move(cfg));
    ASSERT_TRUE(o) << o.error().Message();
    Engine = std::move(*o);
  }
  // The timer test has already closed the engine when this runs, so a second Close has to succeed
  // as well.
  ~Fixture() {
    if (Engine) {
      EXPECT_FALSE(Engine->Close());
    }
  }

  // A committed artifact from agent "src".
  std::string Commit(const char* kind, const std::string& content,
                     const std::string& source_path = "") {
    // Nothing here passes through an adapter: the record and a first create event go straight to
    // the store. The provenance says "src" even when the test has no writer of that name, which is
    // why the seeding test expects it as OriginAgent. source_path is only written into the record;
    // the file is the test's to create.
    std::string id = tcf::NewID();
    tcf::Artifact a;
    a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    a.ArtifactID = id;
    a.Kind = kind;
    a.Scope = tcf::kScopeGlobal;
    a.Name = "n";
    a.SourcePath = source_path;
    a.CreatedAt = a.UpdatedAt = Clock.Now();
    EXPECT_FALSE(Store->WriteArtifact(a));
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = id;
    ev.Type = tcf::kEventTypeCreate;
    ev.Timestamp = Clock.Now().UTC();
    ev.Provenance = tcf::Provenance{"dev-1", "src", "1", "1", ""};
    if (std::string(kind) == tcf::kKindMemory) {
      ev.Payload = *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, content});
    } else if (std::string(kind) == tcf::kKindSkill) {
      ev.Payload = *tcf::EncodePayload(tcf::SkillPayload{tcf::kFormatSkillMD, content});
    } else {
      // Whatever is neither memory nor skill becomes a conversation of one user turn with one text
      // block, so the length of content decides the size of the stored state.
      tcf::ConversationPayload p;
      p.Format = tcf::kFormatConversationV1;
      tcf::ConversationEvent turn;
      turn.Type = "turn";
      turn.Role = "user";
      turn.Timestamp = Clock.Now().UTC();
      turn.Content = {tcf::ContentBlock{"text", content, ""}};
      p.Events = {turn};
      ev.Payload = *tcf::EncodePayload(p);
    }
    EXPECT_FALSE(Store->AppendEvent(kind, ev));
    return id;
  }
  std::shared_ptr<NativeWriter> Writer(const std::string& name, bool skills = true) {
    return std::make_shared<NativeWriter>(name, Native, Clock, skills);
  }
  // Keyed by agent, so of several rows for one agent only the last reason read would remain.
  // Comparing the whole map also proves that no other agent has a row.
  std::map<std::string, std::string> Rows() {
    std::map<std::string, std::string> out;
    for (const auto& s : EngineTestPeer::Suppressions(*Engine)) out[s.Agent] = s.Reason;
    return out;
  }
};

// Each of the first seven targets is set up to fail one gate and t8 none, so a single fan-out of a
// skill has to give seven different reasons and one write. Some gates refuse through Config,
// others through state set before Start.
TEST(FanOutTest, GateOrderRecordsEachReason) {
  Fixture f;
  auto src = f.Writer("src");
  auto t_missing = f.Writer("t1-missing"), t_blocked = f.Writer("t2-blocked"),
       t_off = f.Writer("t3-off"), t_denied = f.Writer("t4-denied"),
       t_noskill = f.Writer("t5-noskill", false), t_paused = f.Writer("t6-paused"),
       t_quar = f.Writer("t7-quarantined"), t_ok = f.Writer("t8-ok");
  pausestate::Store pauses(f.Tmp.Join("pause.json"), f.Clock);
  ASSERT_FALSE(pauses.PauseAdapter("t6-paused", 0s));
  f.Blocker.Set("t2-blocked", "verifying");
  f.Quarantine.RecordFailure("t7-quarantined", f.Clock.Now());
  // Only t4-denied is missing from the allowed agents. Strict mode bears on all of them but stops
  // only t5-noskill, the one writer built without skills. The "routed" value turns up as a tag on
  // the record at the end.
  StaticRules rules({"src", "t1-missing", "t2-blocked", "t3-off", "t5-noskill", "t6-paused",
                     "t7-quarantined", "t8-ok"},
                    "strict", 1, {"routed"});
  f.Start({src, t_missing, t_blocked, t_off, t_denied, t_noskill, t_paused, t_quar, t_ok},
          [&](Config& c) {
            c.AdapterAvailable = [](const std::string& a) { return a != "t1-missing"; };
            c.SyncGate = syncgate::New({.All = true, .Agents = {{"t3-off", false}}});
            c.Pauses = &pauses;
            c.Rules = &rules;
          });
  std::string id = f.Commit(tcf::kKindSkill, "skill body");
  // t4 had received the skill before the rules changed: it becomes an orphan.
  ASSERT_TRUE(f.Store->UpdateArtifactRecord(tcf::kKindSkill, id,
                                            [](tcf::Artifact& a) -> base::Result<bool> {
                                              a.SyncedAgents = {"t4-denied"};
                                              return true;
                                            }));
  EXPECT_FALSE(
      EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(base::Background(), src.get(), {id}, {}));
  // Of the seven refused targets only t4 is listed in SyncedAgents, so it alone holds a copy that
  // the rules no longer cover. The other six never received the skill and leave no orphan.
  auto orphans = tcf::LoadOrphanRecord(*f.Store, id);
  ASSERT_TRUE(orphans);
  EXPECT_TRUE(orphans->ByAgent.contains("t4-denied"));
  EXPECT_EQ(orphans->ByAgent.size(), 1u);

  const std::map<std::string, std::string> want = {
      {"t1-missing", "adapter_not_installed"}, {"t2-blocked", "adapter_blocked_safety"},
      {"t3-off", "target_sync_disabled"},      {"t4-denied", "rules_denied"},
      {"t5-noskill", "skill_mode_strict"},     {"t6-paused", "paused"},
      {"t7-quarantined", "quarantined"}};
  EXPECT_EQ(f.Rows(), want);
  for (const auto& s : EngineTestPeer::Suppressions(*f.Engine)) {
    ASSERT_EQ(s.Exemplars, std::vector<std::string>{id});
    if (s.Reason == "skill_mode_strict") {
      EXPECT_EQ(s.Explain,
                "Strict skill mode is on and this agent cannot represent the skill without loss.");
      EXPECT_EQ(s.Remedy, "torvelin rules edit  (set route.skillMode)");
    }
    if (s.Reason == "target_sync_disabled") {
      EXPECT_EQ(s.Remedy, "torvelin sync enable <agent>  (then torvelin daemon reload)");
    }
  }
  // Only the open target was written, and the blocked one waits in its queue.
  EXPECT_EQ(t_ok->Exports().size(), 1u);
  EXPECT_EQ(ReadFileOrDie(t_ok->Dir() + "/SKILL.md"), id + "|skill body");
  for (auto* t : {t_missing.get(), t_blocked.get(), t_off.get(), t_denied.get(), t_noskill.get(),
                  t_paused.get(), t_quar.get(), src.get()}) {
    EXPECT_TRUE(t->Exports().empty()) << t->Name();
  }
  auto deferred = f.Deferred.Writes();
  // Seven targets were refused but one write is queued: the safety block is a refusal that defers,
  // the others only leave a row.
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0].Target, "t2-blocked");
  EXPECT_EQ(deferred[0].OriginAgent, "src");
  auto rec = f.Store->ReadArtifact(tcf::kKindSkill, id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->SyncedAgents, (std::vector<std::string>{"t4-denied", "t8-ok"}));
  EXPECT_EQ(rec->Tags, std::vector<std::string>{"routed"});

  // Strict mode: the blocked target is a shortfall, not a queued write.
  base::Error err = EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(
      base::Background(), src.get(), {id},
      {.Targets = std::set<std::string>{"t2-blocked"}, .Strict = true});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrInboundMaterializationIncomplete));
  // Still the entry of the first call. Under Strict the same refusal comes back as an error and
  // nothing is added to the queue.
  EXPECT_EQ(f.Deferred.Writes().size(), 1u);
}

// One artifact is fanned out twice, first with its source switched off and then with no gate. The
// empty rule set is in place both times, so the missing row after the first call shows that the
// source's switch settles the matter before the rules leave a trace.
TEST(FanOutTest, NoRulesAndSwitchedOffSource) {
  Fixture f;
  auto src = f.Writer("src"), t = f.Writer("t");
  StaticRules empty({}, "lossy", 0);
  auto gate = syncgate::New({.All = true, .Agents = {{"src", false}}});
  f.Start({src, t}, [&](Config& c) {
    c.Rules = &empty;
    c.SyncGate = gate;
  });
  std::string id = f.Commit(tcf::kKindMemory, "m");
  // A source whose switch is off writes and records nothing.
  EXPECT_FALSE(
      EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(base::Background(), src.get(), {id}, {}));
  EXPECT_TRUE(f.Rows().empty());
  f.Engine->SetSyncGate(nullptr);
  EXPECT_FALSE(
      EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(base::Background(), src.get(), {id}, {}));
  EXPECT_EQ(f.Rows(), (std::map<std::string, std::string>{{"t", "no_rules_configured"}}));
  EXPECT_TRUE(t->Exports().empty());
}

// The fan-out and the deferred-write drain ask one target policy: for every gate input the
// drain's reason is the one the fan-out records for the target (or, for a reason that holds for
// the whole artifact, the fan-out passes it over without a row), and a write the drain would
// allow is one the fan-out makes.
TEST(TargetPolicyTest, FanOutAndDeferredDrainDecideAlike) {
  struct Case {
    const char* Name;
    const char* Kind = tcf::kKindMemory;
    std::string Want;  // the decision's reason; empty: written
    // Set where the refusal comes from the source or from a project that is not registered, and
    // not from dst: the fan-out then writes nothing and leaves no row.
    bool ArtifactWide = false;
    bool TargetSkills = true;
    // Called from Start's tweak, so it can change both the config and the fixture's shared state
    // before the engine exists. Null keeps the defaults.
    std::function<void(Fixture&, Config&)> Set;
  };
  auto rules = [](std::vector<std::string> allowed, std::string mode, size_t count = 1) {
    return std::make_shared<StaticRules>(std::move(allowed), std::move(mode), count);
  };
  // Kept alive for every engine of the table.
  std::vector<std::shared_ptr<StaticRules>> engines;
  std::vector<std::unique_ptr<pausestate::Store>> pauses;
  std::vector<std::unique_ptr<project::Registry>> registries;
  // A registry is installed even when registered is false; it is then empty, and the artifact's
  // proj-1 is not found in it. With registered true, proj-1 lists the given agents: {src} refuses
  // dst and {dst, src} lets it through.
  auto project = [&](Fixture& f, Config& c, std::vector<std::string> agents, bool registered) {
    auto reg = project::NewRegistry(f.Tmp.Join("state/projects.json"));
    ASSERT_TRUE(reg) << reg.error().Message();
    if (registered) {
      project::Entry e;
      e.ID = "proj-1";
      e.Path = f.Tmp.Join("proj");
      e.VCS = "none";
      e.Agents = std::move(agents);
      ASSERT_FALSE(base::MkdirAll(e.Path, 0755));
      ASSERT_FALSE((*reg)->Add(e));
    }
    // Config keeps a bare pointer, so the registry moves into the outer vector; moving the
    // unique_ptr leaves the object itself where it is.
    c.Projects = reg->get();
    registries.push_back(std::move(*reg));
  };
  const Case cases[] = {
      {"open", tcf::kKindMemory, "", false, true, nullptr},
      {"project unregistered", tcf::kKindMemory, "project_unregistered", true, true,
       [&](Fixture& f, Config& c) { project(f, c, {}, false); }},
      {"project lists only the source", tcf::kKindMemory, "project_agent_not_listed", false, true,
       [&](Fixture& f, Config& c) { project(f, c, {"src"}, true); }},
      {"project lists the target", tcf::kKindMemory, "", false, true,
       [&](Fixture& f, Config& c) { project(f, c, {"dst", "src"}, true); }},
      {"source switch off", tcf::kKindMemory, "source_sync_disabled", true, true,
       [](Fixture&, Config& c) {
         c.SyncGate = syncgate::New({.All = true, .Agents = {{"src", false}}});
       }},
      {"source blocked", tcf::kKindMemory, "source_adapter_blocked", true, true,
       [](Fixture& f, Config&) { f.Blocker.Set("src", "verifying"); }},
      {"target not installed", tcf::kKindMemory, "adapter_not_installed", false, true,
       [](Fixture&, Config& c) {
         c.AdapterAvailable = [](const std::string& a) { return a != "dst"; };
       }},
      {"target blocked", tcf::kKindMemory, "adapter_blocked_safety", false, true,
       [](Fixture& f, Config&) { f.Blocker.Set("dst", "verifying"); }},
      {"target switch off", tcf::kKindMemory, "target_sync_disabled", false, true,
       [](Fixture&, Config& c) {
         c.SyncGate = syncgate::New({.All = true, .Agents = {{"dst", false}}});
       }},
      {"strict skill into an agent without skills", tcf::kKindSkill, "skill_mode_strict", false,
       false,
       [&](Fixture&, Config& c) {
         c.Rules = engines.emplace_back(rules({"src", "dst"}, "strict")).get();
       }},
      {"lossy skill into an agent without skills", tcf::kKindSkill, "", false, false,
       [&](Fixture&, Config& c) {
         // Same kind of target as in the row before, one that cannot hold skills; under lossy the
         // write goes ahead, so what refuses the strict row is the mode and not the missing
         // ability alone.
         c.Rules = engines.emplace_back(rules({"src", "dst"}, "lossy")).get();
       }},
      {"paused", tcf::kKindMemory, "paused", false, true,
       [&](Fixture& f, Config& c) {
         auto& p = pauses.emplace_back(
             std::make_unique<pausestate::Store>(f.Tmp.Join("pause.json"), f.Clock));
         ASSERT_FALSE(p->PauseAdapter("dst", 0s));
         c.Pauses = p.get();
       }},
      {"quarantined", tcf::kKindMemory, "quarantined", false, true,
       [](Fixture& f, Config&) { f.Quarantine.RecordFailure("dst", f.Clock.Now()); }},
      {"rules empty", tcf::kKindMemory, "no_rules_configured", false, true,
       [&](Fixture&, Config& c) { c.Rules = engines.emplace_back(rules({}, "", 0)).get(); }},
      {"rules route elsewhere", tcf::kKindMemory, "rules_denied", false, true,
       [&](Fixture&, Config& c) { c.Rules = engines.emplace_back(rules({"src"}, "")).get(); }},
      {"blocked wins over paused", tcf::kKindMemory, "adapter_blocked_safety", false, true,
       [&](Fixture& f, Config& c) {
         f.Blocker.Set("dst", "verifying");
         auto& p = pauses.emplace_back(
             std::make_unique<pausestate::Store>(f.Tmp.Join("pause.json"), f.Clock));
         ASSERT_FALSE(p->PauseAdapter("dst", 0s));
         c.Pauses = p.get();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    auto src = f.Writer("src"), dst = f.Writer("dst", c.TargetSkills);
    f.Start({src, dst}, [&](Config& cfg) {
      if (c.Set) c.Set(f, cfg);
    });
    std::string id = f.Commit(c.Kind, "body");
    // The case name decides this: a row whose name begins with "project" gets a project artifact,
    // the others stay global. Renaming a row therefore changes what it tests. The id proj-1 has to
    // match the entry the project helper registers.
    if (std::string(c.Name).starts_with("project")) {
      ASSERT_TRUE(
          f.Store->UpdateArtifactRecord(c.Kind, id, [&](tcf::Artifact& a) -> base::Result<bool> {
            a.Scope = tcf::kScopeProject;
            a.Project = project::ProjectInfo{"proj-1", f.Tmp.Join("proj"), "none", false};
            return true;
          }));
    }
    auto art = f.Store->ReadArtifact(c.Kind, id);
    ASSERT_TRUE(art);
    // The drain's verdict is taken first, before the fan-out can add dst to SyncedAgents, so both
    // decide over the same record.
    auto [reason, withheld] =
        EngineTestPeer::Policy(*f.Engine).DeferredMaterializationTargetWithheld("dst", "src", false,
                                                                                *art);
    EXPECT_EQ(reason.Code, c.Want);
    EXPECT_EQ(withheld, !c.Want.empty());

    EXPECT_FALSE(EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(base::Background(), src.get(),
                                                                     {id}, {}));
    auto rows = f.Rows();
    if (c.Want.empty()) {
      EXPECT_EQ(dst->Exports().size(), 1u);
      EXPECT_TRUE(rows.empty());
    } else {
      EXPECT_TRUE(dst->Exports().empty());
      if (c.ArtifactWide) {
        EXPECT_TRUE(rows.empty());
      } else {
        EXPECT_EQ(rows, (std::map<std::string, std::string>{{"dst", c.Want}}));
      }
    }
  }
}

// Two ways to be credited without a write: a and b name one file, so one of them writes it and the
// other is a co-target; c names the source file itself. All three have to end up in SyncedAgents.
TEST(FanOutTest, CoTargetsAreCreditedWithOneWrite) {
  Fixture f;
  auto src = f.Writer("src"), a = f.Writer("a"), b = f.Writer("b"), c = f.Writer("c");
  const std::string shared = f.Native + "/shared/notes.md";
  a->SharedPath = b->SharedPath = shared;
  // c's file is the very file the change came from: credited, never written.
  const std::string source_file = src->Dir() + "/notes.md";
  c->SharedPath = source_file;
  f.Start({src, a, b, c});
  std::string id = f.Commit(tcf::kKindMemory, "same file");
  WriteFileOrDie(source_file, id + "|same file");
  EXPECT_FALSE(EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(
      base::Background(), src.get(), {id}, {.SourcePath = source_file}));
  EXPECT_EQ(a->Exports().size() + b->Exports().size(), 1u);
  EXPECT_TRUE(c->Exports().empty());
  EXPECT_EQ(ReadFileOrDie(shared), id + "|same file");
  auto rec = f.Store->ReadArtifact(tcf::kKindMemory, id);
  ASSERT_TRUE(rec);
  // src is a plain writer without mirrors, so it is not its own target.
  EXPECT_EQ(rec->SyncedAgents, (std::vector<std::string>{"a", "b", "c"}));
}

// A writer whose notes.md is a memory file of one role.
class RoleWriter : public NativeWriter, public adapter::MemoryRoleSource {
 public:
  RoleWriter(std::string name, const std::string& root, base::Clock& clock, adapter::MemoryRole r)
      : NativeWriter(std::move(name), root, clock), role_(r) {}
  // Claims a role only for its own notes.md. For a path outside all the writers' directories each
  // of them answers nullopt, which is how the unclaimed case below comes about.
  std::optional<adapter::MemoryRole> MemoryRoleOf(const std::string& path) const override {
    if (path == Dir() + "/notes.md") return role_;
    return std::nullopt;
  }

 private:
  adapter::MemoryRole role_;
};

// A memory is written only into other agents' files of its own role; an agent's own setup file
// goes nowhere and takes nothing. A file no agent claims counts as instructions.
TEST(FanOutTest, MemoryGoesOnlyIntoFilesOfItsRole) {
  using R = adapter::MemoryRole;
  // Two agents share each role except persona, which has one. So persona writes nowhere for lack
  // of a second file, while own-a writes nowhere although own-b has its role: there the role
  // itself shuts the file off.
  const std::vector<std::pair<std::string, R>> agents = {
      {"instr-a", R::kInstructions}, {"instr-b", R::kInstructions}, {"persona", R::kPersona},
      {"log-a", R::kMemoryLog},      {"log-b", R::kMemoryLog},      {"own-a", R::kAgentOwn},
      {"own-b", R::kAgentOwn},
  };
  const struct {
    std::string Source;  // empty: a file no agent claims
    std::set<std::string> Written;
  } cases[] = {
      {"instr-a", {"instr-b"}},     {"persona", {}}, {"log-a", {"log-b"}}, {"own-a", {}},
      {"", {"instr-a", "instr-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Source.empty() ? "unclaimed" : c.Source);
    Fixture f;
    std::vector<std::shared_ptr<adapter::Adapter>> ads;
    std::map<std::string, std::shared_ptr<RoleWriter>> by_name;
    for (const auto& [name, role] : agents) {
      auto w = std::make_shared<RoleWriter>(name, f.Native, f.Clock, role);
      by_name[name] = w;
      ads.push_back(w);
    }
    f.Start(ads);
    // A path under elsewhere lies in no writer's directory. The source file is never created; only
    // its name reaches the record and the options.
    const std::string source_file = c.Source.empty() ? f.Native + "/elsewhere/notes.md"
                                                     : by_name[c.Source]->Dir() + "/notes.md";
    std::string id = f.Commit(tcf::kKindMemory, "text", source_file);
    adapter::Adapter* source = c.Source.empty() ? nullptr : by_name[c.Source].get();
    EXPECT_FALSE(EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(
        base::Background(), source, {id},
        {.SourcePath = source_file, .SourceAgent = c.Source.empty() ? "elsewhere" : c.Source}));
    std::set<std::string> written;
    for (const auto& [name, w] : by_name) {
      if (!w->Exports().empty()) written.insert(name);
    }
    EXPECT_EQ(written, c.Written);
  }
}

// The same event is sent three times, and the exports go 1, 2, 2. Between the first two only the
// modification time moves, by five seconds, and the file is written again; before the third its
// text differs, and it is left alone. So a newer time by itself does not count as a user's edit.
TEST(FanOutTest, DestinationChangedSinceTheLastWriteIsNotOverwritten) {
  Fixture f;
  auto src = f.Writer("src"), t = f.Writer("t");
  f.Start({src, t});
  std::string id = f.Commit(tcf::kKindMemory, "v1");
  const std::string dest = t->Dir() + "/notes.md";
  EXPECT_FALSE(EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(base::Background(), src.get(),
                                                                   {id}, {.Strict = true}));
  ASSERT_EQ(t->Exports().size(), 1u);
  // Touched but identical: written again.
  std::filesystem::last_write_time(dest, std::filesystem::last_write_time(dest) + 5s);
  EXPECT_FALSE(EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(base::Background(), src.get(),
                                                                   {id}, {.Strict = true}));
  EXPECT_EQ(t->Exports().size(), 2u);
  // Changed by the user since: kept, and a strict call says so.
  WriteFileOrDie(dest, id + "|the user's edit");
  EXPECT_TRUE(EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(base::Background(), src.get(),
                                                                  {id}, {.Strict = true}));
  EXPECT_EQ(t->Exports().size(), 2u);
  EXPECT_EQ(ReadFileOrDie(dest), id + "|the user's edit");
}

// A mirror the sync has never written may be the user's own file, so one that already exists is
// refused; once it is gone, the same artifact may create it.
TEST(FanOutTest, ExistingNativeMirrorIsRefusedOnFirstContact) {
  Fixture f;
  auto src = f.Writer("src");
  auto m = std::make_shared<MirrorWriter>("m", f.Native, f.Clock);
  m->MirrorDir = f.Native + "/m-mirror";
  std::filesystem::create_directories(m->MirrorDir);
  WriteFileOrDie(m->MirrorDir + "/notes.md", "the user's own copy");
  f.Start({src, m});
  std::string id = f.Commit(tcf::kKindMemory, "canonical");
  base::Error err = EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(
      base::Background(), src.get(), {id}, {.MirrorsOnly = true, .Strict = true});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("native mirror already exists; refusing first write: " +
                               m->MirrorDir + "/notes.md"),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(ReadFileOrDie(m->MirrorDir + "/notes.md"), "the user's own copy");
  EXPECT_NE(f.Engine->Notes().AdapterLastErrors()["m"].find("refusing first write"),
            std::string::npos);
  EXPECT_TRUE(m->Exports().empty());

  // A mirror that does not exist yet is created.
  std::filesystem::remove(m->MirrorDir + "/notes.md");
  EXPECT_FALSE(EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(base::Background(), src.get(),
                                                                   {id}, {.Strict = true}));
  EXPECT_EQ(ReadFileOrDie(m->MirrorDir + "/notes.md"), id + "|canonical");
  EXPECT_EQ(ReadFileOrDie(m->Dir() + "/notes.md"), id + "|canonical");
}

// Follows a held conversation write through its whole life: the first fan-out arms a timer, a
// second one joins it and pushes it back, quiet lets it fire, FlushLarge goes around it, and Close
// turns what is still waiting into a deferred write.
TEST(FanOutTest, LargeConversationTimerJoinsRearmsFlushesAndDefersOnClose) {
  Fixture f;
  auto src = f.Writer("src");
  auto sess = std::make_shared<SessionWriter>("sess", f.Native, f.Clock);
  f.Start({src, sess});
  // A source file one byte over the threshold (sparse: nothing is written).
  const std::string big = f.Tmp.Join("big.jsonl");
  WriteFileOrDie(big, "");
  // It is the source file's size that makes the write wait: the test after this one commits a few
  // bytes of text beside such a file and is held just the same.
  ASSERT_EQ(::truncate(big.c_str(), Writer::kLargeConversationBytes + 1), 0);
  // A turn longer than the fold cache's cold budget.
  std::string id =
      f.Commit(tcf::kKindConversation, std::string(tcf::kColdFoldCacheBytes + 1024, 'h'), big);
  FanOutOptions to_sess{.Targets = std::set<std::string>{"sess"}};
  auto fan = [&] {
    (void)EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(base::Background(), src.get(), {id},
                                                              to_sess);
  };

  fan();
  EXPECT_EQ(EngineTestPeer::Writer(*f.Engine).PendingLargeMaterializations(), 1u);
  EXPECT_EQ(sess->Sessions(), 0);
  // The timer's sums: armed at 0 s and pushed back at 30 s, it is due at 90 s. The 59 s step
  // reaches 89 s, past the 60 s at which an unmoved timer would have fired, and still nothing is
  // written; the last second brings it to 90 s.
  f.Clock.Advance(30s);
  fan();  // joins and pushes the timer back
  EXPECT_EQ(EngineTestPeer::Writer(*f.Engine).PendingLargeMaterializations(), 1u);
  f.Clock.Advance(59s);
  // Waiting before the check gives a write that started too early time to finish and be counted;
  // without it a zero could just mean not yet.
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(sess->Sessions(), 0);
  f.Clock.Advance(1s);
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(sess->Sessions(), 1);  // one write for the whole burst
  EXPECT_EQ(sess->SourceAgent(), "src") << "the writer learns where the conversation came from";
  EXPECT_EQ(EngineTestPeer::Writer(*f.Engine).PendingLargeMaterializations(), 0u);
  // Its writes done, the long conversation's fold is not kept.
  auto cached = tcf::CachedConversationHeadFromStore(*f.Store, id);
  ASSERT_TRUE(cached.has_value());
  EXPECT_FALSE(cached->Found);

  // flushLarge writes at once.
  FanOutOptions now = to_sess;
  now.FlushLarge = true;
  (void)EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(base::Background(), src.get(), {id},
                                                            now);
  EXPECT_EQ(sess->Sessions(), 2);

  // Closing with a write held back hands it to the deferred-write queue.
  fan();
  EXPECT_EQ(EngineTestPeer::Writer(*f.Engine).PendingLargeMaterializations(), 1u);
  EXPECT_FALSE(f.Engine->Close());
  // Two minutes would be enough for the old timer, so the count staying at 2 shows that Close
  // dropped it and the write now lives only in the queue.
  f.Clock.Advance(2min);
  EXPECT_EQ(sess->Sessions(), 2);
  auto d = f.Deferred.Writes();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Target, "sess");
  EXPECT_EQ(d[0].ArtifactID, id);
  EXPECT_EQ(d[0].OriginAgent, "src");
  EXPECT_TRUE(d[0].Conversation);
}

// The held writes of two long conversations due at once run one after the other: each folds its
// conversation whole.
TEST(FanOutTest, HeldWritesOfLongConversationsRunOneAtATime) {
  // Both timers are armed at the same reading of the fake clock, so one 60 s step makes them due
  // together. Otherwise the writes could be apart by chance and MaxAtOnce would prove nothing.
  Fixture f;
  auto src = f.Writer("src");
  auto sess = std::make_shared<SessionWriter>("sess", f.Native, f.Clock);
  sess->Hold = std::chrono::milliseconds(100);
  f.Start({src, sess});
  std::vector<std::string> ids;
  for (const char* name : {"a.jsonl", "b.jsonl"}) {
    const std::string big = f.Tmp.Join(name);
    WriteFileOrDie(big, "");
    ASSERT_EQ(::truncate(big.c_str(), Writer::kLargeConversationBytes + 1), 0);
    ids.push_back(f.Commit(tcf::kKindConversation, name, big));
  }
  (void)EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(
      base::Background(), src.get(), ids, {.Targets = std::set<std::string>{"sess"}});
  EXPECT_EQ(EngineTestPeer::Writer(*f.Engine).PendingLargeMaterializations(), 2u);
  f.Clock.Advance(60s);
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(sess->Sessions(), 2);
  EXPECT_EQ(sess->MaxAtOnce(), 1);
}

// A session target that also writes a long conversation from passes over its state's line.
class StreamingSessionWriter : public SessionWriter,
                               public adapter::ConversationSessionStreamTarget {
 public:
  using SessionWriter::SessionWriter;
  // Here nullopt stands for a target with no path for the session, and the engine then goes to the
  // whole write without calling the streamed one.
  base::Result<std::optional<std::string>> StreamedConversationSessionPath(
      const tcf::Artifact& a, const tcf::Event&) override {
    if (!Plans) return std::nullopt;
    return Dir() + "/" + a.ArtifactID + ".jsonl";
  }
  // The events are read to the end even when Takes is false, and only then does nullopt decline
  // the write, so a refusal comes after the work has been done. An error from the pass is handed
  // on as it is.
  base::Result<std::optional<adapter::SessionAnswer>> MaterializeConversationSessionStreamed(
      const tcf::Artifact&, const tcf::Event& head, const std::string&,
      const adapter::ConversationEventPass& events) override {
    ++Streamed;
    // Adds up both forms in which the state could travel with the head, raw bytes or a decoded
    // conversation, so zero means that neither came along.
    HeadPayload = head.Payload.Bytes.size() + (head.MaterializedConversation ? 1 : 0);
    Texts.clear();
    base::Error err = events([&](tcf::ConversationEvent&& e) {
      Texts.push_back(e.Content.at(0).Text.size());
      return base::Error{};
    });
    if (err) return std::unexpected(err);
    if (!Takes) return std::nullopt;
    return adapter::SessionAnswer{"", true, ""};
  }
  bool Plans = true, Takes = true;
  int Streamed = 0;
  size_t HeadPayload = 0;
  std::vector<size_t> Texts;  // the length of each event's text
};

// A held long conversation whose log ends in its full state is written from that state's line by
// a target that takes it, never folded; whatever it does not take is written from the fold.
TEST(FanOutTest, AHeldLongStateIsWrittenFromItsLineWhereTheTargetTakesIt) {
  // The ten bytes put the text alone over the limit, whatever the encoding around it adds.
  const size_t long_text = Writer::kStreamedStateMinBytes + 10;
  struct Case {
    const char* Name;
    size_t Text;
    bool Plans, Takes;
    int Streamed, Whole;
    bool Primed = false;  // the state's fold is in the cache (a whole import primed it)
  };
  // Streamed and Whole trace the fallback: a target that takes the state gives 1 and 0, one that
  // declines after reading gives 1 and 1, and one with no path, or a state under the limit, gives
  // 0 and 1.
  const Case cases[] = {
      {"taken", long_text, true, true, 1, 0},
      {"taken, its fold cached", long_text, true, true, 1, 0, true},
      {"not taken", long_text, true, false, 1, 1},
      {"no path for it", long_text, false, true, 0, 1},
      {"a short state", 100, true, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    auto src = f.Writer("src");
    auto sess = std::make_shared<StreamingSessionWriter>("sess", f.Native, f.Clock);
    sess->Plans = c.Plans;
    sess->Takes = c.Takes;
    f.Start({src, sess});
    const std::string big = f.Tmp.Join("big.jsonl");
    WriteFileOrDie(big, "");
    ASSERT_EQ(::truncate(big.c_str(), Writer::kLargeConversationBytes + 1), 0);
    std::string id = f.Commit(tcf::kKindConversation, std::string(c.Text, 'x'), big);
    // Puts the decoded state into the fold cache by hand and makes sure it is there. The expected
    // counts are those of the plain taken row, so a cached fold must not draw the write away from
    // the stream.
    if (c.Primed) {
      auto last = f.Store->LastEvent(tcf::kKindConversation, id);
      ASSERT_TRUE(last.has_value());
      auto payload = tcf::DecodeConversationPayload(last->Header);
      ASSERT_TRUE(payload.has_value());
      tcf::PrimeMaterializedConversation(*f.Store, id, std::move(*payload));
      auto cached = tcf::CachedConversationHeadFromStore(*f.Store, id);
      ASSERT_TRUE(cached.has_value() && cached->Found);
    }
    (void)EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(
        base::Background(), src.get(), {id}, {.Targets = std::set<std::string>{"sess"}});
    f.Clock.Advance(60s);
    EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    EXPECT_EQ(sess->Streamed, c.Streamed);
    EXPECT_EQ(sess->Sessions(), c.Whole);
    if (c.Streamed > 0) {
      EXPECT_EQ(sess->Texts, std::vector<size_t>{c.Text});
      EXPECT_EQ(sess->HeadPayload, 0u) << "the head comes without its state";
    }
    EXPECT_TRUE(f.Deferred.Writes().empty());
  }
}

// The road of one change with writers of native files: a memory edited in one agent lands in the
// other's file once; the echo of that write is not imported again; a skill goes the other way.
TEST(FanOutTest, EndToEndWithNativeWriters) {
  // Unlike the tests above, which call the fan-out directly, this one enters by HandleScanEvent,
  // so import, store and fan-out all take part.
  Fixture f;
  auto claude = f.Writer("claude-code"), codex = f.Writer("codex");
  WriteFileOrDie(f.Tmp.Join("rules.toml"), "[[sync.rules]]\nname = \"all\"\n");
  f.Start({claude, codex});
  ASSERT_FALSE(EngineTestPeer::Policy(*f.Engine).ReloadRulesFile(f.Tmp.Join("rules.toml")));
  // A refused file keeps the rules in force.
  WriteFileOrDie(f.Tmp.Join("bad.toml"), "[[sync.rules]]\nname = \"x\"\nbogus = 1\n");
  base::Error bad = EngineTestPeer::Policy(*f.Engine).ReloadRulesFile(f.Tmp.Join("bad.toml"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(), "syncrules: parse: unrecognized key(s): sync.rules.bogus (line 3)");

  std::string mem = tcf::NewID();
  WriteFileOrDie(claude->Dir() + "/notes.md", mem + "|remember the deploy key rotation");
  ASSERT_TRUE(EngineTestPeer::HandleScanEvent(*f.Engine, claude->Dir() + "/notes.md"));
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(codex->Exports(), std::vector<std::string>{codex->Dir() + "/notes.md"});
  EXPECT_EQ(ReadFileOrDie(codex->Dir() + "/notes.md"), mem + "|remember the deploy key rotation");
  // The echo from the target imports nothing new and writes nothing back.
  EngineTestPeer::HandleScanEvent(*f.Engine, codex->Dir() + "/notes.md");
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(f.Store->ReadEvents(tcf::kKindMemory, mem)->size(), 1u);
  EXPECT_TRUE(claude->Exports().empty());
  EXPECT_EQ(codex->Exports().size(), 1u);

  std::string skill = tcf::NewID();
  WriteFileOrDie(codex->Dir() + "/SKILL.md", skill + "|lint before commit");
  ASSERT_TRUE(EngineTestPeer::HandleScanEvent(*f.Engine, codex->Dir() + "/SKILL.md"));
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(ReadFileOrDie(claude->Dir() + "/SKILL.md"), skill + "|lint before commit");
  EXPECT_EQ(claude->Exports().size(), 1u);
  EXPECT_EQ(codex->Exports().size(), 1u);
}

}  // namespace
}  // namespace torvelin::syncd

namespace torvelin::syncd {
namespace {

// A session agent whose origin sessions can be inspected and whose session paths can be planned:
// sessions lie at <dir>/<artifact id>.jsonl.
class InspectingWriter : public SessionWriter,
                         public adapter::ConversationSessionSourceInspector,
                         public adapter::ConversationSessionPathTarget {
 public:
  using SessionWriter::SessionWriter;
  // Counts its calls, so a test can tell a source that was inspected from one that was let pass.
  // The answer differs only in Reason, which the test changes to steer the outcome.
  base::Result<adapter::SessionSourceInspection> InspectConversationSessionSource(
      const tcf::Artifact&, const tcf::Event&) override {
    ++Inspected;
    return adapter::SessionSourceInspection{false, true, Reason};
  }
  base::Result<bool> ConversationSessionSourceNeedsNoRepair(const tcf::Artifact&, int64_t size,
                                                            int64_t mod_nano) override {
    AskedLog = {size, mod_nano};
    return NeedsNoRepair;
  }
  // The file name depends on the artifact's id alone, so the seeding test can create the file
  // beforehand and make one session count as present.
  base::Result<adapter::SessionAnswer> ConversationSessionPath(const tcf::Artifact& a,
                                                               const tcf::Event&,
                                                               const std::string&) override {
    return adapter::SessionAnswer{Dir() + "/" + a.ArtifactID + ".jsonl", true, ""};
  }
  std::string Reason = "diverged";
  bool NeedsNoRepair = false;
  int Inspected = 0;
  std::pair<int64_t, int64_t> AskedLog{-1, 0};
};

TEST(OriginRepairTest, QueuesOneRepairForADivergedOriginSession) {
  Fixture f;
  auto cc = std::make_shared<InspectingWriter>("claude-code", f.Native, f.Clock);
  f.Start({cc});
  const std::string session = cc->Dir() + "/s.jsonl";
  WriteFileOrDie(session, "{}");
  std::string id = f.Commit(tcf::kKindConversation, "hi", session);
  // Its source path is another file, so although its id is passed along with the first, it adds no
  // repair for this session.
  std::string other = f.Commit(tcf::kKindConversation, "hi", cc->Dir() + "/other.jsonl");
  EngineTestPeer::Importer(*f.Engine).QueueOriginSessionRepairs(cc.get(), session, {id, other});
  EngineTestPeer::Importer(*f.Engine).QueueOriginSessionRepairs(cc.get(), session,
                                                                {id});  // already queued
  auto d = f.Deferred.Writes();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Target, "claude-code");
  EXPECT_EQ(d[0].OriginAgent, "claude-code");
  EXPECT_TRUE(d[0].IncludePrimary);
  EXPECT_FALSE(d[0].MirrorsOnly);
  EXPECT_TRUE(d[0].Conversation);

  cc->Reason = "race";
  // A new artifact, since the first one has a repair queued and would add none whatever the
  // reason. The count staying at 1 is therefore due to "race".
  std::string raced = f.Commit(tcf::kKindConversation, "hi", session);
  EngineTestPeer::Importer(*f.Engine).QueueOriginSessionRepairs(cc.get(), session, {raced});
  EXPECT_EQ(f.Deferred.Writes().size(), 1u);

  // An origin the agent knows needs no repair at the log as it stands is not inspected: its
  // conversation is not folded for it.
  cc->Reason = "diverged";
  cc->NeedsNoRepair = true;
  const int inspected = cc->Inspected;
  // Again a fresh id, with the reason back at the one that queued a repair earlier; only
  // NeedsNoRepair now stands in the way.
  std::string known = f.Commit(tcf::kKindConversation, "hi", session);
  EngineTestPeer::Importer(*f.Engine).QueueOriginSessionRepairs(cc.get(), session, {known});
  EXPECT_EQ(cc->Inspected, inspected);
  EXPECT_EQ(f.Deferred.Writes().size(), 1u);
  // AskedLog starts at -1 and a failed size read falls back to -2, so the comparison cannot pass
  // by two missing values meeting.
  const int64_t log_size = f.Store->EventLogSize(tcf::kKindConversation, known).value_or(-2);
  EXPECT_EQ(cc->AskedLog.first, log_size);
}

// The seeding runs while the engine is built, so the conversations, the existing session file and
// the pause all have to be in place before Start, and the queue can be read right after it.
TEST(SeedingTest, SeedsMissingSessionsOfTheNewestRemoteConversations) {
  Fixture f;
  auto codex = std::make_shared<InspectingWriter>("codex", f.Native, f.Clock);
  auto paused = std::make_shared<InspectingWriter>("kilo", f.Native, f.Clock);
  pausestate::Store pauses(f.Tmp.Join("pause.json"), f.Clock);
  ASSERT_FALSE(pauses.PauseAdapter("kilo", 0s));
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    // One second apart, so the conversations have distinct times and the index gives their age: 59
    // is the newest, 0 the oldest.
    f.Clock.Advance(1s);
    std::string id = f.Commit(tcf::kKindConversation, "remote " + std::to_string(i));
    auto updated = f.Store->UpdateArtifactRecord(
        tcf::kKindConversation, id, [&](tcf::Artifact& a) -> base::Result<bool> {
          // Only the newest comes from this device; it takes up a place among the 50 newest but is
          // not seeded.
          a.RemoteOriginDeviceID = i == 59 ? "this-device" : "other-device";
          a.UpdatedAt = f.Clock.Now();
          return true;
        });
    ASSERT_TRUE(updated.has_value());
    ids.push_back(id);
  }
  // The newest foreign conversation already has its session file.
  WriteFileOrDie(codex->Dir() + "/" + ids[58] + ".jsonl", "{}");
  f.Start({codex, paused}, [&](Config& c) {
    c.LocalDeviceID = "this-device";
    c.Pauses = &pauses;
  });
  std::set<std::string> seeded;
  for (const auto& w : f.Deferred.Writes()) {
    EXPECT_EQ(w.Target, "codex");
    EXPECT_EQ(w.OriginAgent, "src");
    EXPECT_TRUE(w.IncludePrimary && w.Conversation);
    seeded.insert(w.ArtifactID);
  }
  // Of the 50 newest, one is this device's own and one has its file: 48 seeded.
  EXPECT_EQ(seeded.size(), 48u);
  EXPECT_FALSE(seeded.contains(ids[59]));
  EXPECT_FALSE(seeded.contains(ids[58]));
  // The 50 newest are the indices 10 to 59, so 10 is the last one inside and 9 the first outside.
  EXPECT_TRUE(seeded.contains(ids[10]));
  EXPECT_FALSE(seeded.contains(ids[9]));
}

}  // namespace
}  // namespace torvelin::syncd

namespace torvelin::syncd {
namespace {

// Four calls, two log lines: the empty id is ignored, the first dev-a is adopted, its repeat says
// nothing, and dev-b replaces it and is logged as a warning.
TEST(DeviceIdentityTest, SetLocalDeviceIDAdoptsRotatesAndIgnores) {
  Fixture f;
  base::CapturingLogger log;
  f.Start({}, [&](Config& c) { c.Logger = &log; });
  EXPECT_EQ(EngineTestPeer::Core(*f.Engine).LocalDeviceID(), "");
  f.Engine->SetLocalDeviceID("");
  f.Engine->SetLocalDeviceID("dev-a");
  f.Engine->SetLocalDeviceID("dev-a");  // unchanged: nothing logged
  f.Engine->SetLocalDeviceID("dev-b");
  EXPECT_EQ(EngineTestPeer::Core(*f.Engine).LocalDeviceID(), "dev-b");
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Msg, "sync: cloud device identity adopted");
  EXPECT_EQ(entries[1].Msg, "sync: cloud device identity rotated");
  EXPECT_EQ(entries[1].Level, base::LogLevel::kWarn);
}

}  // namespace
}  // namespace torvelin::syncd

namespace torvelin::syncd {
namespace {

class DocWriter : public NativeWriter, public adapter::ConversationDocTarget {
 public:
  DocWriter(std::string name, std::string root, base::Clock& clock, std::string docs)
      : NativeWriter(std::move(name), std::move(root), clock), docs_(std::move(docs)) {}
  std::optional<std::string> ConversationDocDir() override { return docs_; }

 private:
  std::string docs_;
};

class Renderer : public ConversationDocs {
 public:
  // The name is made of source, id and branch and says nothing of the target, so targets that
  // share a directory arrive at the same path.
  std::string FileName(const std::string& source, const std::string& id,
                       const std::string& branch) override {
    return source + "-" + id + "-" + branch + ".md";
  }
  base::Result<std::string> Render(const std::string& source, const tcf::Artifact& a,
                                   const tcf::Event&) override {
    ++Renders;
    return "# " + a.ArtifactID + " from " + source + "\n";
  }
  int Renders = 0;
};

// Here d1 and d2 have one document path, so a single render has to serve both. Strict is on, so a
// target left without its document would fail the call.
TEST(FanOutTest, ConversationDocumentsAreSharedPerPath) {
  Fixture f;
  Renderer docs;
  const std::string shared = f.Native + "/docs";
  auto src = f.Writer("src");
  auto d1 = std::make_shared<DocWriter>("d1", f.Native, f.Clock, shared);
  auto d2 = std::make_shared<DocWriter>("d2", f.Native, f.Clock, shared);
  f.Start({src, d1, d2}, [&](Config& c) { c.Docs = &docs; });
  std::string id = f.Commit(tcf::kKindConversation, "hello");
  EXPECT_FALSE(EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(
      base::Background(), src.get(), {id},
      {.Targets = std::set<std::string>{"d1", "d2"}, .Strict = true}));
  EXPECT_EQ(docs.Renders, 1);
  EXPECT_EQ(ReadFileOrDie(shared + "/src-" + id + "-main.md"), "# " + id + " from src\n");
  EXPECT_TRUE(d1->Exports().empty() && d2->Exports().empty());
}

}  // namespace
}  // namespace torvelin::syncd
