// Files changed in two agents: the pair state kept across a restart, and the user's saves that
// land right around the engine's own reads and writes of a file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "internal/adapter/context_values.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/memory_text.h"
#include "internal/adapter/opaque.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/conflicts/conflicts.h"
#include "internal/conflicts/resolution.h"
#include "internal/pausestate/pause_store.h"
#include "internal/remote/bridge/forward_test_util.h"
#include "internal/remote/bridge/recording_publisher.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/remote/wire/envelope_v1.h"
#include "internal/sync/engine_test_peer.h"
#include "internal/sync/fake_adapter_test_util.h"
#include "internal/sync/fanout_in_step.h"
#include "internal/sync/orchestrator.h"
#include "internal/sync/sync_bases.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::syncd {
namespace {

using namespace std::chrono_literals;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// A new record of a global memory named as the agents' memories here are.
tcf::Artifact NotesRecord() {
  tcf::Artifact a;
  a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
  a.ArtifactID = tcf::NewID();
  a.Kind = tcf::kKindMemory;
  a.Scope = tcf::kScopeGlobal;
  a.Name = "notes.md";
  a.CreatedAt = a.UpdatedAt = base::RealClock().Now();
  return a;
}

// An agent whose memory is <root>/<name>/notes.md, fed into an artifact of its own found by the
// file's path (as the agents' memories are); Export writes the artifact's text as memory exports
// do. Hooks play the user's editor inside the next import (right before the file is read, and
// right after) or the next export (before it reads the file it replaces).
class PathAgent : public testutil::StubAdapter {
 public:
  PathAgent(std::string name, const std::string& root) : StubAdapter(std::move(name)) {
    dir_ = root + "/" + name_;
    std::filesystem::create_directories(dir_);
  }
  std::string File() const { return dir_ + "/notes.md"; }
  // The file feeds the artifact of another file from now on, as a copy marked with the artifact
  // it was made from does.
  void FeedArtifactOf(std::string path) {
    std::lock_guard lock(mu_);
    feeds_ = std::move(path);
  }
  // Runs once, inside the next import: before the file is read and after.
  void OnNextImport(std::function<void()> before, std::function<void()> after = nullptr) {
    std::lock_guard lock(mu_);
    before_ = std::move(before);
    after_ = std::move(after);
  }
  // Its exports leave the line out, as an agent's global memory export leaves out what the agent
  // adds from its own memory files.
  void DropOnExport(std::string line) {
    std::lock_guard lock(mu_);
    dropped_ = std::move(line);
  }
  // Runs once, inside the next export: before it reads the file it replaces, and once it has
  // written it.
  void OnNextExport(std::function<void()> before, std::function<void()> after = nullptr) {
    std::lock_guard lock(mu_);
    export_ = std::move(before);
    exported_ = std::move(after);
  }

  adapter::Capabilities Capabilities() const override {
    adapter::Capabilities c = StubAdapter::Capabilities();
    c.Artifacts.Memory = true;
    c.BasenameToKind["notes.md"] = tcf::kKindMemory;
    return c;
  }
  // Its file takes only the memory of the file at path (and its own), as a file another agent
  // keeps beside its own for one other agent's memory does.
  void TakeOnlyFrom(std::string path) {
    std::lock_guard lock(mu_);
    only_from_ = std::move(path);
  }
  base::Result<std::optional<std::string>> NativePath(const tcf::Artifact& art,
                                                      const std::string&) override {
    std::lock_guard lock(mu_);
    if (!only_from_.empty() && art.SourcePath != only_from_ && art.SourcePath != File()) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(File());
  }
  base::Error Export(const base::Context& ctx, tcf::Store& store, const std::string& id,
                     const std::string& dest) override {
    std::function<void()> hook, after;
    {
      std::lock_guard lock(mu_);
      hook.swap(export_);
      after.swap(exported_);
    }
    auto last = store.LastEvent(tcf::kKindMemory, id);
    if (!last || !last->Found) return base::NewError("no memory");
    std::string text = tcf::DecodeMemoryPayload(last->Header)->Content;
    {
      std::lock_guard lock(mu_);
      if (!dropped_.empty()) text = adapter::StripAppendedMemory(text, {dropped_});
    }
    if (hook) hook();
    base::Error err = adapter::WriteMemoryFile(dest, text, {}, ctx);
    if (!err && after) after();
    return err;
  }
  base::Result<std::vector<std::string>> Import(const base::Context& ctx, tcf::Store& store,
                                                const std::string& path) override {
    if (path != File()) return std::unexpected(adapter::ErrFileNotHandled);
    std::function<void()> before, after;
    std::string feeds;
    {
      std::lock_guard lock(mu_);
      before.swap(before_);
      after.swap(after_);
      feeds = feeds_.empty() ? path : feeds_;
    }
    if (before) before();
    auto data = base::ReadFile(path);
    if (after) after();
    if (!data) return std::unexpected(data.error());
    // As the agents' memory imports check what they read.
    if (base::Error err = adapter::RefuseEmptiedRead(ctx, path, *data)) {
      return std::unexpected(err);
    }
    auto found = store.FindBySourcePath(tcf::kKindMemory, feeds);
    if (!found) return std::unexpected(found.error());
    tcf::Artifact a;
    if (*found) {
      a = **found;
    } else {
      a = NotesRecord();
      a.SourcePath = path;
      if (base::Error err = store.WriteArtifact(a)) return std::unexpected(err);
    }
    auto payload = *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, *data});
    auto last = store.LastEvent(tcf::kKindMemory, a.ArtifactID);
    if (last && last->Found && last->Header.Payload == payload) {
      return std::vector<std::string>{a.ArtifactID};
    }
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = a.ArtifactID;
    ev.Type = last && last->Found ? tcf::kEventTypeUpdate : tcf::kEventTypeCreate;
    ev.Timestamp = base::RealClock().Now().UTC();
    ev.Provenance = tcf::Provenance{"dev-1", name_, "1", "1", ""};
    ev.Payload = payload;
    ev.ParentHash = last && last->Found ? last->Header.Hash : "";
    if (base::Error err = store.AppendEventWithRefreshedParent(tcf::kKindMemory, std::move(ev))) {
      return std::unexpected(err);
    }
    return std::vector<std::string>{a.ArtifactID};
  }

 private:
  std::string dir_;
  std::string feeds_;      // the file whose artifact this one feeds; empty: its own
  std::string dropped_;    // the line its exports leave out
  std::string only_from_;  // the one other file whose memory it takes; empty: every one
  std::mutex mu_;
  std::function<void()> before_, after_, export_, exported_;
};

// An agent whose one transcript, <root>/transcripts/session.jsonl, is imported as the turns of a
// conversation of its own.
class TranscriptAgent : public testutil::StubAdapter {
 public:
  explicit TranscriptAgent(const std::string& root) : StubAdapter("transcripts") {
    file_ = root + "/transcripts/session.jsonl";
    std::filesystem::create_directories(root + "/transcripts");
  }
  std::string File() const { return file_; }
  const std::string& ID() const { return id_; }

  adapter::Capabilities Capabilities() const override {
    adapter::Capabilities c = StubAdapter::Capabilities();
    c.Artifacts.Conversation = true;
    c.BasenameToKind["session.jsonl"] = tcf::kKindConversation;
    return c;
  }
  base::Result<std::optional<std::string>> NativePath(const tcf::Artifact& artifact,
                                                      const std::string&) override {
    if (artifact.Kind != tcf::kKindConversation) return std::optional<std::string>();
    return std::optional<std::string>(file_);
  }
  base::Result<std::vector<std::string>> Import(const base::Context&, tcf::Store& store,
                                                const std::string& path) override {
    if (path != file_) return std::unexpected(adapter::ErrFileNotHandled);
    auto data = base::ReadFile(path);
    if (!data) return std::unexpected(data.error());
    tcf::ConversationEvent turn;
    turn.Type = "turn";
    turn.Role = "user";
    turn.Timestamp = base::RealClock().Now();
    turn.Content = {tcf::ContentBlock{"text", *data, ""}};
    tcf::ConversationPayload p;
    p.Format = tcf::kFormatConversationV1;
    p.Events = {turn};
    const base::Time now = base::RealClock().Now();
    return testutil::AppendNote(
        store, {id_, tcf::kKindConversation, path, "session.jsonl", *tcf::EncodePayload(p),
                tcf::Provenance{"dev-1", name_, "1", "1", ""}, now, now});
  }

 private:
  std::string file_;
  const std::string id_ = tcf::NewID();
};

// Writes held for later are counted, not retried: each test calls the engine again itself.
class HeldWrites : public DeferredWrites {
 public:
  void Defer(const DeferredWrite&) override { ++Held; }
  QueueState State(const std::string&, const std::string&) override { return {}; }
  void ScheduleDrain(const std::string&) override {}
  void ReopenForDestination(const std::string&) override {}
  std::atomic<int> Held{0};
};

// Two agents "left" and "right", a store and a conflict store that outlive each engine: Start
// and Stop are a daemon's run.
struct Fixture {
  TempDir Tmp;
  std::string Root = testing::RealPath(Tmp.path());
  base::FakeClock Clock;
  std::unique_ptr<tcf::Store> Store;
  conflicts::Store ConflictRecords{Root + "/conflicts"};
  HeldWrites Deferred;
  std::shared_ptr<PathAgent> Left = std::make_shared<PathAgent>("left", Root);
  std::shared_ptr<PathAgent> Right = std::make_shared<PathAgent>("right", Root);
  std::shared_ptr<TranscriptAgent> Transcripts = std::make_shared<TranscriptAgent>(Root);
  // Agents beside the two (none unless a test adds them before its first Start).
  std::vector<std::shared_ptr<adapter::Adapter>> Extra;
  pausestate::Store Pauses{Root + "/pause.json", Clock};
  // Each path agent owns its folder, as each agent owns its root (else every one claims every
  // notes.md, and a file's agent is the first listed).
  bool OwnFolders = false;
  base::CapturingLogger Log;
  std::unique_ptr<Orchestrator> Engine;

  Fixture() {
    std::filesystem::create_directories(Root + "/watched");
    Store = std::make_unique<tcf::Store>(Root + "/store");
    EXPECT_FALSE(Store->Init());
    EXPECT_FALSE(ConflictRecords.Init());
    WriteFileOrDie(Root + "/rules.toml", "[[sync.rules]]\nname = \"all\"\n");
  }
  ~Fixture() { Stop(); }
  // Both files saved with text and read by a first run: in step on it.
  void StartInStep(const std::string& text) {
    Save(Left->File(), text);
    Save(Right->File(), text);
    Start();
    Settle(Left->File());
    Settle(Right->File());
  }
  void Start() {
    Config cfg;
    cfg.Dir = Root + "/watched";
    cfg.Store = Store.get();
    cfg.Adapters = {Left, Right};
    cfg.Adapters.insert(cfg.Adapters.end(), Extra.begin(), Extra.end());
    cfg.Clock = &Clock;
    cfg.Logger = &Log;
    cfg.Conflicts = &ConflictRecords;
    cfg.Deferred = &Deferred;
    cfg.Pauses = &Pauses;
    if (OwnFolders) {
      for (const auto& a : cfg.Adapters) {
        if (auto* agent = dynamic_cast<PathAgent*>(a.get())) {
          cfg.RootsByAdapter[agent->Name()] = {base::filepath::Dir(agent->File())};
        }
      }
    }
    auto o = Orchestrator::NewOrchestrator(std::move(cfg));
    ASSERT_TRUE(o) << o.error().Message();
    Engine = std::move(*o);
    ASSERT_FALSE(EngineTestPeer::Policy(*Engine).ReloadRulesFile(Root + "/rules.toml"));
  }
  void Stop() {
    if (!Engine) return;
    EXPECT_FALSE(Engine->Close());
    Engine.reset();
  }
  // A save by the user that has settled: its time lies beyond the quiet period.
  static void Save(const std::string& path, const std::string& text) {
    WriteFileOrDie(path, text);
    SetOld(path);
  }
  static void SetOld(const std::string& path) {
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= 10;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }
  // The file's settled change, as the watcher hands it on.
  void Settle(const std::string& path) {
    (void)EngineTestPeer::Importer(*Engine).HandleEventWithDisposition(path);
    EngineTestPeer::Core(*Engine).WaitBackgroundIdle();
  }
  // A write held for later made again: the fan-out of agent's artifact from its file, as the
  // deferred queue makes it.
  void FanOutAgain(const std::shared_ptr<PathAgent>& agent) {
    auto a = Store->FindBySourcePath(tcf::kKindMemory, agent->File());
    ASSERT_TRUE(a && *a);
    FanOutOptions again;
    again.SourcePath = agent->File();
    (void)EngineTestPeer::Writer(*Engine).FanOutWithOptions(base::Background(), agent.get(),
                                                            {(*a)->ArtifactID}, again);
  }
  // Both files hold text, and no conflict is recorded.
  void ExpectInStep(const std::string& text) {
    EXPECT_EQ(ReadFileOrDie(Left->File()), text);
    EXPECT_EQ(ReadFileOrDie(Right->File()), text);
    EXPECT_EQ(Conflicts(), 0u);
  }
  size_t Conflicts() {
    auto list = ConflictRecords.List();
    return list ? list->size() : 0;
  }
  // The ID of the one conflict recorded; empty without exactly one.
  std::string ConflictID() {
    auto list = ConflictRecords.List();
    return list && list->size() == 1 ? list->front().ArtifactID : std::string();
  }
  // One resolve run of the conflict recorded under id with text, as the daemon makes it, settled
  // by the engine (settled tells whether it changed anything).
  base::Result<conflicts::ResolveOutcome> Resolve(const std::string& id, const std::string& text,
                                                  bool* settled_any = nullptr) {
    return conflicts::ResolveRecorded(
        ConflictRecords, conflicts::ResolveLockPath(ConflictRecords.Root), Store.get(), id,
        conflicts::kWebResolveAgent, "",
        [&](const conflicts::Conflict&) {
          return tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, text});
        },
        [&](const conflicts::Conflict& c, const base::RawJSON& chosen,
            const conflicts::ResolutionAppend& append) -> base::Error {
          auto settled = Engine->SettleConflict(c.ArtifactID, c.Kind, chosen, append);
          if (!settled) return settled.error();
          if (settled_any != nullptr) *settled_any = *settled;
          return {};
        });
  }
};

constexpr char kBase[] = "# notes\n\nbase\n";

// The table of the texts in step is read when a file's import first asks for one after a restart:
// a transcript's import (a row appended) asks for none, and a memory's does. The table here does
// not read, which the engine reports when it is read.
TEST(ReconcileTest, ATranscriptsImportAfterARestartReadsNoSyncBase) {
  Fixture f;
  f.Extra = {f.Transcripts};
  f.StartInStep(kBase);
  f.Save(f.Transcripts->File(), "first row\n");
  f.Settle(f.Transcripts->File());
  f.Stop();
  WriteFileOrDie(base::filepath::Join({f.Store->Root(), kSyncBasesFile}), "{cut");
  const std::string unread = "sync bases not read; every file counts as changed";

  f.Start();
  EXPECT_TRUE(f.Log.Find(unread).empty()) << "at the start";
  f.Save(f.Transcripts->File(), "first row\nsecond row\n");
  f.Settle(f.Transcripts->File());
  auto last = f.Store->LastEvent(tcf::kKindConversation, f.Transcripts->ID());
  ASSERT_TRUE(last && last->Found);
  EXPECT_NE(last->Header.Payload.Bytes.find("second row"), std::string::npos);
  EXPECT_TRUE(f.Log.Find(unread).empty());

  f.Save(f.Left->File(), "# notes\n\nbase\nmore\n");
  f.Settle(f.Left->File());
  EXPECT_EQ(f.Log.Find(unread).size(), 1u);
}

// Two files held in step, both edited while the daemon is stopped: the next run merges the two
// edits against the text both last held, which only the state kept from the run before knows.
// Edits of the same line are kept in both files as a conflict, still known after another restart.
// A merge made on an artifact whose newest event is a baseline taken from another device: the
// branch's head is the event the baseline aligned with, and the merge goes on top of it (named as
// the baseline's own hash, every retry was refused, the text never committed).
TEST(ReconcileTest, AMergeOnTopOfABaselineCommits) {
  Fixture f;
  f.StartInStep(kBase);
  auto a = f.Store->FindBySourcePath(tcf::kKindMemory, f.Left->File());
  ASSERT_TRUE(a && *a);
  const std::string id = (*a)->ArtifactID;
  tcf::Event baseline;
  baseline.EventID = tcf::NewID();
  baseline.ArtifactID = id;
  baseline.Type = tcf::kEventTypeBaseline;
  baseline.Timestamp = f.Clock.Now().UTC();
  baseline.Provenance = tcf::Provenance{"dev-2", "left", "1", "1", ""};
  baseline.Payload = *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, kBase});
  baseline.ParentHash = (*a)->HeadEventHash;
  baseline.Branch = tcf::kMainBranch;
  baseline.AlignedHead = std::string(64, 'e');
  baseline.AlignedEventID = tcf::NewID();
  ASSERT_FALSE(f.Store->AppendEvent(tcf::kKindMemory, baseline));
  auto last = f.Store->LastEvent(tcf::kKindMemory, id);
  ASSERT_TRUE(last && last->Found);
  ASSERT_EQ(last->Header.Type, tcf::kEventTypeBaseline);

  ASSERT_FALSE(EngineTestPeer::Importer(*f.Engine).CommitMerged(tcf::kKindMemory, id, last->Header,
                                                                "merged\n"));
  auto merged = f.Store->LastEvent(tcf::kKindMemory, id);
  ASSERT_TRUE(merged && merged->Found);
  EXPECT_EQ(merged->Header.ParentHash, baseline.AlignedHead);
  EXPECT_EQ(tcf::DecodeMemoryPayload(merged->Header)->Content, "merged\n");
  EXPECT_EQ(f.Store->ReadArtifact(tcf::kKindMemory, id)->HeadEventHash, merged->Header.Hash);
}

TEST(ReconcileTest, PairStateKeptAcrossRestarts) {
  Fixture f;
  f.StartInStep(kBase);
  f.Stop();

  SyncBases kept(base::filepath::Join({f.Store->Root(), kSyncBasesFile}));
  ASSERT_FALSE(kept.Load());
  for (const auto& file : {f.Left->File(), f.Right->File()}) {
    SCOPED_TRACE(file);
    auto b = kept.Base(file);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Content, kBase);
    EXPECT_EQ(b->Kind, tcf::kKindMemory);
    EXPECT_FALSE(b->Artifact.empty());
    EXPECT_FALSE(b->Hash.empty());
  }
  EXPECT_NE(kept.Base(f.Left->File())->Artifact, kept.Base(f.Right->File())->Artifact);

  // Apart: merged into both.
  f.Save(f.Left->File(), "# notes\n\nleft top\nbase\n");
  f.Save(f.Right->File(), "# notes\n\nbase\nright bottom\n");
  f.Start();
  f.Settle(f.Left->File());
  f.Settle(f.Right->File());
  const std::string merged = "# notes\n\nleft top\nbase\nright bottom\n";
  f.ExpectInStep(merged);
  f.Stop();

  // The same line: both keep their text, and the conflict is known to the next run.
  const std::string left_text = "# notes\n\nleft top\nfrom left\nright bottom\n";
  const std::string right_text = "# notes\n\nleft top\nfrom right\nright bottom\n";
  f.Save(f.Left->File(), left_text);
  f.Save(f.Right->File(), right_text);
  f.Start();
  f.Settle(f.Left->File());
  f.Settle(f.Right->File());
  EXPECT_EQ(f.Conflicts(), 1u);
  f.Stop();
  f.Start();
  ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), left_text);
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), right_text);
  EXPECT_EQ(f.Conflicts(), 1u);

  // The user settles it in one file, keeping both lines: carried, and the conflict is gone.
  const std::string settled = "# notes\n\nleft top\nfrom left\nfrom right\nright bottom\n";
  f.Save(f.Left->File(), settled);
  f.Settle(f.Left->File());
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), settled);
  EXPECT_EQ(f.Conflicts(), 0u);
}

// Two edits of the same line are a conflict; the rest of both edits goes across all the same,
// and each file keeps its own text of that line.
TEST(ReconcileTest, AnOverlapHoldsBackOnlyTheOverlap) {
  Fixture f;
  f.Save(f.Left->File(), "# notes\n\none\ntwo\nthree\n");
  f.Save(f.Right->File(), "# notes\n\none\ntwo\nthree\n");
  f.Start();
  f.Settle(f.Left->File());
  f.Settle(f.Right->File());
  f.Save(f.Left->File(), "# notes\n\nleft top\none\nTWO (left)\nthree\n");
  f.Save(f.Right->File(), "# notes\n\none\nTWO (right)\nthree\nright end\n");
  f.Settle(f.Left->File());
  f.Settle(f.Right->File());
  EXPECT_EQ(ReadFileOrDie(f.Left->File()),
            "# notes\n\nleft top\none\nTWO (left)\nthree\nright end\n");
  EXPECT_EQ(ReadFileOrDie(f.Right->File()),
            "# notes\n\nleft top\none\nTWO (right)\nthree\nright end\n");
  EXPECT_EQ(f.Conflicts(), 1u);
  // Settled in one file, keeping both lines: the other takes it.
  const std::string settled =
      "# notes\n\nleft top\none\nTWO (left)\nTWO (right)\nthree\nright end\n";
  f.Save(f.Right->File(), settled);
  f.Settle(f.Right->File());
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), settled);
  EXPECT_EQ(f.Conflicts(), 0u);
}

// A line replaced in one file while the other added a line right beside it: an overlap, and in a
// short text every later line lies beside it. From the conflict on, each file keeps its own text
// of the overlap and every line either file adds goes into the other, and the conflict keeps the
// ID the user saw first whichever file is edited; joined by the user in one file, the two are in
// step again.
TEST(ReconcileTest, LinesAddedBesideAnOverlapStillGoAcross) {
  Fixture f;
  f.StartInStep(kBase);
  f.Save(f.Left->File(), "# notes\n\nBASE\n");
  f.Save(f.Right->File(), "# notes\n\nbase\nright 1\n");
  f.Settle(f.Left->File());
  f.Settle(f.Right->File());
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), "# notes\n\nBASE\n");
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nbase\nright 1\n");
  EXPECT_EQ(f.Conflicts(), 1u);
  const std::string id = f.ConflictID();

  f.Save(f.Left->File(), "# notes\n\nBASE\nleft 2\n");
  f.Settle(f.Left->File());
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nbase\nright 1\nleft 2\n");
  EXPECT_EQ(f.ConflictID(), id);
  f.Save(f.Right->File(), "# notes\n\nright 3\nbase\nright 1\nleft 2\n");
  f.Settle(f.Right->File());
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), "# notes\n\nBASE\nright 3\nleft 2\n");
  EXPECT_EQ(f.ConflictID(), id);
  f.Stop();  // still so after a restart
  f.Save(f.Left->File(), "# notes\n\nBASE\nright 3\nleft 2\nleft 4\n");
  f.Start();
  f.Settle(f.Left->File());
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nright 3\nbase\nright 1\nleft 2\nleft 4\n");
  EXPECT_EQ(f.ConflictID(), id);

  const std::string joined = "# notes\n\nBASE\nright 3\nright 1\nleft 2\nleft 4\n";
  f.Save(f.Right->File(), joined);
  f.Settle(f.Right->File());
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), joined);
  EXPECT_EQ(f.Conflicts(), 0u);
  // In step: a removal goes across too.
  f.Save(f.Left->File(), "# notes\n\nBASE\nright 1\nleft 2\nleft 4\n");
  f.Settle(f.Left->File());
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nBASE\nright 1\nleft 2\nleft 4\n");
}

// Two different texts with nothing both files held (a first start): each keeps its own and a
// conflict is listed. Lines added since in either file still go across, beside the lines the two
// share, also after a restart; the conflict stays until the user joins the texts in one file.
TEST(ReconcileTest, TextsWithNoCommonBaseTakeEachOthersNewLines) {
  Fixture f;
  f.Save(f.Left->File(), "# notes\n\nleft first\n");
  f.Save(f.Right->File(), "# notes\n\nright first\n");
  f.Start();
  f.Settle(f.Left->File());
  f.Settle(f.Right->File());
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), "# notes\n\nleft first\n");
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nright first\n");
  EXPECT_EQ(f.Conflicts(), 1u);

  // A line carried while the texts are apart goes below the other file's own text there.
  f.Save(f.Left->File(), "# notes\n\nleft top\nleft first\n");
  f.Settle(f.Left->File());
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nright first\nleft top\n");
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), "# notes\n\nleft top\nleft first\n");
  EXPECT_EQ(f.Conflicts(), 1u);

  f.Stop();
  f.Save(f.Right->File(), "# notes\n\nright first\nleft top\nright end\n");
  f.Start();
  f.Settle(f.Right->File());
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), "# notes\n\nleft top\nleft first\nright end\n");
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nright first\nleft top\nright end\n");
  EXPECT_EQ(f.Conflicts(), 1u);

  const std::string joined = "# notes\n\nright first\nleft top\nleft first\nright end\n";
  f.Save(f.Left->File(), joined);
  f.Settle(f.Left->File());
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), joined);
  EXPECT_EQ(f.Conflicts(), 0u);
  // In step from here on: an edit is an ordinary one (a removal goes across too).
  f.Save(f.Right->File(), "# notes\n\nleft top\nleft first\nright end\n");
  f.Settle(f.Right->File());
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), "# notes\n\nleft top\nleft first\nright end\n");
}

// A write held while its destination was being saved, made once the source file's artifact has
// fallen behind the file (a merge was written into the file and a save began right after it): the
// artifact's older text is not written, or it would take back the undo the merge carried; the
// save's own import goes across instead.
TEST(ReconcileTest, AHeldWriteIsNotMadeFromAnArtifactBehindItsFile) {
  Fixture f;
  const std::string both = "# notes\n\nbase\nl0\n";
  f.StartInStep(both);
  f.Save(f.Left->File(), both + "l1\n");
  WriteFileOrDie(f.Right->File(), "# notes\n\nr1\nbase\n");  // l0 undone, still being saved
  f.Settle(f.Left->File());
  ASSERT_GT(f.Deferred.Held.load(), 0) << "the write into the file being saved was not held";
  f.SetOld(f.Right->File());
  const std::string merged = "# notes\n\nr1\nbase\nl1\n";
  // The user's save begins right after the engine's write into the left file: truncated, not
  // yet written, when the engine reads its write back.
  f.Left->OnNextExport(nullptr, [&] { WriteFileOrDie(f.Left->File(), ""); });
  f.Settle(f.Right->File());
  ASSERT_EQ(ReadFileOrDie(f.Right->File()), merged);
  f.Save(f.Left->File(), merged + "l2\n");

  f.FanOutAgain(f.Left);
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), merged);
  f.Settle(f.Left->File());
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), merged + "l2\n");
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), merged + "l2\n");
  EXPECT_EQ(f.Conflicts(), 0u);
}

// One agent's memory file is made by the engine as a copy of the other's. The user's first save
// there that drops copied text is their own text written over a copy they never saw: both texts
// stay, each in its file, with a conflict listed, and lines added later still go across. A first
// save that keeps the copy whole is an ordinary edit. The copy is known as one after a restart.
TEST(ReconcileTest, TheUsersTextSavedOverACopyTheEngineMadeKeepsTheOtherText) {
  struct Case {
    const char* Name;
    std::string Saved;
    bool Conflict;
  };
  const Case cases[] = {
      {"text of the user's own", "# notes\n\nright own\n", true},
      {"an edit of the copy", "# notes\n\nbase\nright end\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    f.Save(f.Left->File(), kBase);
    f.Start();
    f.Settle(f.Left->File());
    ASSERT_EQ(ReadFileOrDie(f.Right->File()), kBase) << "no copy made";
    f.Stop();
    f.Start();
    f.Save(f.Right->File(), c.Saved);
    f.Settle(f.Right->File());
    EXPECT_EQ(ReadFileOrDie(f.Right->File()), c.Saved);
    EXPECT_EQ(f.Conflicts(), c.Conflict ? 1u : 0u);
    if (!c.Conflict) {
      EXPECT_EQ(ReadFileOrDie(f.Left->File()), c.Saved);
      continue;
    }
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), kBase);
    f.Save(f.Right->File(), c.Saved + "right 2\n");
    f.Settle(f.Right->File());
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), std::string(kBase) + "right 2\n");
  }
}

// A merge went into one file, and its write into the other was refused (the user saved it just
// then): the two files no longer last held one text. The other file's next change is merged
// with the first file's text, not written over it.
TEST(ReconcileTest, AFailedWriteLeavesNoFileToBeOverwritten) {
  Fixture f;
  f.StartInStep(kBase);
  f.Save(f.Left->File(), "# notes\n\nleft\nbase\n");
  f.Save(f.Right->File(), "# notes\n\nbase\nright 1\n");
  f.Right->OnNextExport([&] { f.Save(f.Right->File(), "# notes\n\nbase\nright 1\nright 2\n"); });
  f.Settle(f.Left->File());
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), "# notes\n\nleft\nbase\nright 1\n");
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nbase\nright 1\nright 2\n");
  f.Settle(f.Right->File());
  const std::string all = "# notes\n\nleft\nbase\nright 1\nright 2\n";
  f.ExpectInStep(all);
}

// As above, and the save that refused the write was an undo of a line carried in earlier: its
// import merges the undo into the merge written elsewhere, and that text goes across as an edit
// of what the other file holds, so the undone line leaves the other file too.
TEST(ReconcileTest, AnUndoSavedWhileAMergeIsWrittenGoesAcross) {
  Fixture f;
  f.StartInStep(kBase);
  f.Save(f.Left->File(), "# notes\n\nbase\nleft\n");
  f.Settle(f.Left->File());
  ASSERT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nbase\nleft\n");
  f.Save(f.Left->File(), "# notes\n\nbase\nleft\nleft 2\n");
  f.Save(f.Right->File(), "# notes\n\nright\nbase\nleft\n");
  f.Right->OnNextExport([&] { f.Save(f.Right->File(), "# notes\n\nright\nbase\n"); });
  f.Settle(f.Right->File());
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), "# notes\n\nright\nbase\nleft\nleft 2\n");
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nright\nbase\n");
  f.Settle(f.Right->File());
  const std::string undone = "# notes\n\nright\nbase\nleft 2\n";
  f.ExpectInStep(undone);
}

// A save imported while the engine commits a merge to the file's artifact: the held write of the
// file's older text is made again (on a task of its own, played here inside the import) after the
// import looked at the artifact and before the save is read, and merges the other file's undo
// into the artifact. The save is then committed on top of that merge: merged only with the text
// the artifact held before, it would take the undo back, and the undone line would return to
// both files.
TEST(ReconcileTest, ASaveImportedOnTopOfAMergeKeepsTheMerge) {
  Fixture f;
  const std::string held = "# notes\n\none\ntwo\nundo\nthree\nfour\n";
  f.StartInStep(held);
  // Left's edit reaches right while right is being saved (the undo): its write waits.
  f.Save(f.Left->File(), "# notes\n\none\nleft 1\ntwo\nundo\nthree\nfour\n");
  WriteFileOrDie(f.Right->File(), "# notes\n\none\ntwo\nthree\nfour\n");
  f.Settle(f.Left->File());
  ASSERT_GT(f.Deferred.Held.load(), 0) << "the write into the file being saved was not held";
  f.SetOld(f.Right->File());

  auto left = f.Store->FindBySourcePath(tcf::kKindMemory, f.Left->File());
  ASSERT_TRUE(left && *left);
  const std::string left_id = (*left)->ArtifactID;
  f.Save(f.Left->File(), "# notes\n\none\nleft 1\ntwo\nundo\nthree\nfour\nleft 2\n");
  f.Left->OnNextImport([&] {
    FanOutOptions retry;
    retry.SourcePath = f.Left->File();
    (void)EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(base::Background(), f.Left.get(),
                                                              {left_id}, retry);
    // The merge is committed to left's artifact and written into right (left is being saved).
    EXPECT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\none\nleft 1\ntwo\nthree\nfour\n");
  });
  f.Settle(f.Left->File());
  f.Settle(f.Right->File());
  f.Settle(f.Left->File());
  const std::string all = "# notes\n\none\nleft 1\ntwo\nthree\nfour\nleft 2\n";
  f.ExpectInStep(all);
}

// A line taken back in the file that wrote it while the merge carrying it could not be written
// there (the file was being saved: the undo): the merge went into the other file and became the
// artifact's text. It was made from the file's own save, so the undo's import is merged with it
// against that save, not against the older text both files last held: against that, the line
// counted as one the other file added, and came back into both.
TEST(ReconcileTest, AnUndoSavedWhileItsLineIsMergedStaysUndone) {
  Fixture f;
  f.StartInStep("# notes\n\none\ntwo\nthree\nfour\n");
  // Left's line waits for right, which is being saved (a line of its own).
  f.Save(f.Left->File(), "# notes\n\none\ntwo\nthree\nfour\nleft\n");
  WriteFileOrDie(f.Right->File(), "# notes\n\none\ntwo\nright\nthree\nfour\n");
  f.Settle(f.Left->File());
  ASSERT_GT(f.Deferred.Held.load(), 0) << "the write into the file being saved was not held";
  // Left's user takes the line back (and adds another) while the held write is made again: it
  // merges right's save, goes into right, and waits for left.
  const std::string undone = "# notes\ntop\n\none\ntwo\nthree\nfour\n";
  WriteFileOrDie(f.Left->File(), undone);
  f.SetOld(f.Right->File());
  f.FanOutAgain(f.Left);
  ASSERT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\none\ntwo\nright\nthree\nfour\nleft\n");
  ASSERT_EQ(ReadFileOrDie(f.Left->File()), undone);
  f.Settle(f.Right->File());
  f.SetOld(f.Left->File());
  f.Settle(f.Left->File());
  f.FanOutAgain(f.Right);
  f.Settle(f.Left->File());
  f.Settle(f.Right->File());
  f.ExpectInStep("# notes\ntop\n\none\ntwo\nright\nthree\nfour\n");
}

// The same undo, and the other file's user then edits the merge that still holds the line: that
// save is an edit of the merge, and the file that took the line out holds the merge with its own
// edits. Merged against the lines the two files share, the line counted as one the other file
// added, and came back into both.
TEST(ReconcileTest, AnEditOfTheMergeAnUndoWentIntoKeepsTheUndo) {
  Fixture f;
  f.StartInStep("# notes\n\none\ntwo\nthree\nfour\n");
  f.Save(f.Left->File(), "# notes\n\none\ntwo\nthree\nfour\nleft\n");
  WriteFileOrDie(f.Right->File(), "# notes\n\none\ntwo\nright\nthree\nfour\n");
  f.Settle(f.Left->File());
  ASSERT_GT(f.Deferred.Held.load(), 0) << "the write into the file being saved was not held";
  WriteFileOrDie(f.Left->File(), "# notes\ntop\n\none\ntwo\nthree\nfour\n");
  f.SetOld(f.Right->File());
  f.FanOutAgain(f.Left);
  ASSERT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\none\ntwo\nright\nthree\nfour\nleft\n");
  // Right's user adds a line to the merge it holds as left's undo is imported: its write into
  // right waits.
  WriteFileOrDie(f.Right->File(), "# notes\n\none\nright 2\ntwo\nright\nthree\nfour\nleft\n");
  f.SetOld(f.Left->File());
  f.Settle(f.Left->File());
  ASSERT_EQ(ReadFileOrDie(f.Left->File()), "# notes\ntop\n\none\ntwo\nright\nthree\nfour\n");
  f.SetOld(f.Right->File());
  f.Settle(f.Right->File());
  f.FanOutAgain(f.Left);
  f.Settle(f.Left->File());
  f.Settle(f.Right->File());
  f.ExpectInStep("# notes\ntop\n\none\nright 2\ntwo\nright\nthree\nfour\n");
}

// A save that lands right after the engine's write (before its read-back, or while the write is
// read back) was made in an editor that read the file before the write: it lacks the lines the
// write brought. It is merged with the write against the text the file held before it, so the
// other file's line stays and the user's own edit (an undo, or a new line) goes across. Taken for
// an edit of the write, the save took the other file's line out of both files; merged against
// the text in step, the undo came back.
TEST(ReconcileTest, ASaveOverTheEnginesWriteMadeFromTheTextBeforeItKeepsTheWrittenLines) {
  const std::string base = "# notes\n\none\ntwo\nthree\n";
  struct Case {
    const char* Name;
    std::string Saved;   // left's save, made from base
    bool WhileReadBack;  // landing after the read-back's read, else right after the write
    std::string Both;
  };
  const std::string undo = "# notes\n\none\nthree\n";
  const std::string line = "# notes\nleft\n\none\ntwo\nthree\n";
  const Case cases[] = {
      {"an undo, after the write", undo, false, "# notes\n\none\nthree\nright\n"},
      {"an undo, while read back", undo, true, "# notes\n\none\nthree\nright\n"},
      {"a new line, after the write", line, false, "# notes\nleft\n\none\ntwo\nthree\nright\n"},
      {"a new line, while read back", line, true, "# notes\nleft\n\none\ntwo\nthree\nright\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    f.StartInStep(base);
    f.Save(f.Right->File(), "# notes\n\none\ntwo\nthree\nright\n");
    auto save = [&] { WriteFileOrDie(f.Left->File(), c.Saved); };
    if (c.WhileReadBack) {
      f.Left->OnNextImport(nullptr, save);
    } else {
      f.Left->OnNextExport(nullptr, save);
    }
    f.Settle(f.Right->File());
    f.SetOld(f.Left->File());
    f.Settle(f.Left->File());
    f.Settle(f.Right->File());
    f.ExpectInStep(c.Both);
  }
}

// A save's import merges what its artifact took in from the other file and writes the merge back
// into the file, while a held write into that file is made again from another thread (as the
// deferred queue makes it). The write waits until the import has ended: made in the middle of it,
// it read the file's text from before the merge was written back and committed that on top of
// the merge, and what the file held in step was recorded wrong; a later merge against it brought
// the undone line back into both files.
TEST(ReconcileTest, AWriteIntoAFileWaitsForTheImportOfItUnderWay) {
  Fixture f;
  f.StartInStep(kBase);
  // Left's line meets right's save; the merge goes into right, and waits for left, which its
  // user saves meanwhile: the line undone, another added.
  f.Save(f.Left->File(), "# notes\n\nleft 1\nbase\n");
  f.Save(f.Right->File(), "# notes\n\nbase\nright 1\n");
  const std::string undone = "# notes\nleft 2\n\nbase\n";
  f.Right->OnNextImport([&] { f.Save(f.Left->File(), undone); });
  f.Settle(f.Left->File());
  ASSERT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nleft 1\nbase\nright 1\n");
  ASSERT_EQ(ReadFileOrDie(f.Left->File()), undone);

  const int held = f.Deferred.Held.load();
  f.Left->OnNextExport([&] {
    std::thread again([&] { f.FanOutAgain(f.Right); });
    again.join();
  });
  f.Settle(f.Left->File());
  EXPECT_GT(f.Deferred.Held.load(), held) << "left was written while its import was under way";
  f.FanOutAgain(f.Right);
  f.Settle(f.Right->File());
  f.Settle(f.Left->File());
  f.ExpectInStep("# notes\nleft 2\n\nbase\nright 1\n");
}

// One file saved twice before its first save went across (the fan-out held, as a write into a
// file being saved waits): the second save is an edit of the first, made in the file itself, and
// nothing came from the other file to merge it with. Merged with the first against the text both
// last held, its lines would come back reordered and that merge be taken for the file's text in
// step: the other file's line the first save undid would count as one the other file added, and
// go back into both.
TEST(ReconcileTest, ASecondSaveBeforeTheFirstWentAcrossIsNoMerge) {
  Fixture f;
  f.StartInStep(kBase);
  f.Save(f.Right->File(), "# notes\nright\n\nbase\n");
  f.Settle(f.Right->File());
  ASSERT_EQ(ReadFileOrDie(f.Left->File()), "# notes\nright\n\nbase\n");

  Importer& importer = EngineTestPeer::Importer(*f.Engine);
  importer.HoldFanOut();
  f.Save(f.Left->File(), "# notes\n\nleft 1\nbase\n");  // the carried line undone
  f.Settle(f.Left->File());
  const std::string saved = "# notes\n\nleft 2\nleft 1\nbase\n";
  f.Save(f.Left->File(), saved);
  f.Settle(f.Left->File());
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), saved) << "the save was rewritten";
  importer.ReleaseFanOut(base::Background());
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  f.ExpectInStep(saved);
}

// As above, the second save taking back a line of the first, with a restart between the two
// saves: the first is still the file's own save, and the second a plain edit of it. Merged with
// the first against the text both last held, the line the user took back would return.
TEST(ReconcileTest, ASecondSaveAfterARestartIsNoMergeEither) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "a restart between the saves" : "no restart");
    Fixture f;
    f.StartInStep(kBase);
    f.Save(f.Right->File(), "# notes\nright\n\nbase\n");
    f.Settle(f.Right->File());
    ASSERT_EQ(ReadFileOrDie(f.Left->File()), "# notes\nright\n\nbase\n");

    EngineTestPeer::Importer(*f.Engine).HoldFanOut();
    f.Save(f.Left->File(), "# notes\n\nleft 1\nbase\n");
    f.Settle(f.Left->File());
    if (restart) {
      f.Stop();  // the held fan-out goes with it
      f.Start();
      EngineTestPeer::Importer(*f.Engine).HoldFanOut();
    }
    const std::string saved = "# notes\n\nleft 2\nbase\n";  // left 1 taken back
    f.Save(f.Left->File(), saved);
    f.Settle(f.Left->File());
    f.Settle(f.Right->File());
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), saved) << "the save was rewritten";
    EngineTestPeer::Importer(*f.Engine).ReleaseFanOut(base::Background());
    EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    f.ExpectInStep(saved);
  }
}

// One artifact fed by both files (right's is a copy marked with left's artifact), either file
// edited while the daemon is stopped: the next start's first imports hold their fan-out, and the
// held fan-out goes out from the file that changed. Taken from the artifact's own file, an edit
// of right's would never be written into left's, the file the artifact names. A stop that cuts
// the held fan-out short leaves the edit to the next start's pass over every artifact, which
// goes out from the file of the newest edit as well.
TEST(ReconcileTest, AHeldEditOfAMarkedCopyReachesTheArtifactsOwnFile) {
  for (const auto& [edit_copy, cut_short] :
       {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(std::string(edit_copy ? "the copy edited" : "the artifact's own file edited") +
                 (cut_short ? ", its held fan-out cut short by a stop" : ""));
    Fixture f;
    f.Right->FeedArtifactOf(f.Left->File());
    f.StartInStep(kBase);
    auto shared = f.Store->FindBySourcePath(tcf::kKindMemory, f.Left->File());
    ASSERT_TRUE(shared && *shared);
    auto own = f.Store->FindBySourcePath(tcf::kKindMemory, f.Right->File());
    ASSERT_TRUE(own && !*own) << "the copy made an artifact of its own";
    f.Stop();

    const std::string edited = std::string(kBase) + "edited while stopped\n";
    f.Save(edit_copy ? f.Right->File() : f.Left->File(), edited);
    f.Start();
    Importer& importer = EngineTestPeer::Importer(*f.Engine);
    importer.HoldFanOut();
    f.Settle(f.Left->File());
    f.Settle(f.Right->File());
    if (cut_short) {
      auto [stopping, stop] = base::WithCancel(base::Background());
      stop();
      importer.ReleaseFanOut(stopping);
      f.Stop();
      f.Start();
      f.Settle(f.Left->File());
      f.Settle(f.Right->File());
      ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
    } else {
      importer.ReleaseFanOut(base::Background());
    }
    EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    f.ExpectInStep(edited);
  }
}

// A fan-out of the file's artifact that commits a merge right between the file's import and the
// engine's look at what the import read (played here by the import's observer), and whose write
// of the merge into the file is refused (the user saves it just then): the file holds the save
// the import read, not the merge. Taken for what the file held, the merge would make the user's
// next save an edit of it, and the other file's line that only the merge held be lost.
TEST(ReconcileTest, AMergeLandingRightAfterAnImportIsNotWhatTheFileHolds) {
  Fixture f;
  f.StartInStep(kBase);
  // Left's edit reaches right while right is being saved: its write waits.
  f.Save(f.Left->File(), "# notes\n\nbase\nleft 1\n");
  WriteFileOrDie(f.Right->File(), "# notes\n\nright 1\nbase\n");
  f.Settle(f.Left->File());
  ASSERT_GT(f.Deferred.Held.load(), 0) << "the write into the file being saved was not held";
  f.SetOld(f.Right->File());

  auto left = f.Store->FindBySourcePath(tcf::kKindMemory, f.Left->File());
  ASSERT_TRUE(left && *left);
  const std::string left_id = (*left)->ArtifactID;
  const std::string saved = "# notes\n\nbase\nleft 1\nleft 2\n";
  const std::string again = saved + "left 3\n";
  f.Save(f.Left->File(), saved);
  bool once = false;
  EngineTestPeer::Importer(*f.Engine).SetImportedObserver([&](const std::string& path) {
    if (path != f.Left->File() || std::exchange(once, true)) return;
    // The held write is made again: it merges right's line into left's artifact and writes the
    // merge into right; as it writes it into left, the user saves left again.
    f.Left->OnNextExport([&] { f.Save(f.Left->File(), again); });
    FanOutOptions retry;
    retry.SourcePath = f.Left->File();
    (void)EngineTestPeer::Writer(*f.Engine).FanOutWithOptions(base::Background(), f.Left.get(),
                                                              {left_id}, retry);
    EXPECT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nright 1\nbase\nleft 1\nleft 2\n");
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), again);
  });
  f.Settle(f.Left->File());
  f.Settle(f.Left->File());
  f.Settle(f.Right->File());
  const std::string all = "# notes\n\nright 1\nbase\nleft 1\nleft 2\nleft 3\n";
  f.ExpectInStep(all);
}

// A fan-out that merged the other file's edit into its artifact (and wrote the merge into the
// artifact's own file) and, before it writes the merge into the other file, the artifact's own
// file is saved on top of its older text and that save committed (the watcher's import commits
// what it read before it merges it with the artifact's newer text). Writing the artifact's newest
// text then would put that save over the other file's own line, and the file's read-back would
// take it for what the file holds: the line would be gone from both.
TEST(ReconcileTest, ASaveCommittedBetweenAMergeAndItsWriteIsNotWrittenOverTheOtherFile) {
  Fixture f;
  f.StartInStep(kBase);
  f.Save(f.Right->File(), "# notes\n\nright 1\nbase\n");
  f.Save(f.Left->File(), "# notes\n\nbase\nleft 1\n");
  f.Left->OnNextExport(nullptr, [&] {
    f.Save(f.Left->File(), "# notes\n\nbase\nleft 1\nleft 2\n");
    ASSERT_TRUE(f.Left->Import(base::Background(), *f.Store, f.Left->File()));
  });
  // Right, right after the engine's write into it, is saved by its user on top of what it holds
  // (its read-back waits for that save to settle): the engine's write must have kept right's line.
  f.Right->OnNextExport(nullptr, [&] {
    const std::string written = ReadFileOrDie(f.Right->File());
    EXPECT_NE(written.find("right 1\n"), std::string::npos) << "written over right's line";
    WriteFileOrDie(f.Right->File(), written + "right 2\n");
  });
  f.Settle(f.Left->File());
  // The held write made again (the save's own import, played here by the adapter alone, has not
  // fanned it out).
  f.FanOutAgain(f.Left);
  f.SetOld(f.Right->File());
  f.Settle(f.Right->File());
  f.Settle(f.Left->File());
  f.ExpectInStep("# notes\n\nright 1\nbase\nleft 1\nleft 2\nright 2\n");
}

// A merge the fan-out wrote into the artifact's own file only: its write into the other file
// found that file saved again. The two files' texts in step now differ, and the one is the merge
// made against the other; merged against the lines the two share instead, a line the merge
// took out (an undo made in the artifact's own file) counts as one the other file added, and
// comes back into both. Each row is a save landing at another point of the merge's two writes.
TEST(ReconcileTest, AMergeWrittenIntoOneFileOnlyKeepsTheUndoItCarried) {
  // Held in step with "left 0" in both; right then undoes it and adds a line, left adds one.
  const std::string both = "# notes\n\na\nleft 0\nb\nc\n";
  const std::string right_undo = "# notes\n\na\nb\nc\nright 1\n";
  const std::string left_edit = "# notes\n\nleft 1\na\nleft 0\nb\nc\n";
  struct Row {
    const char* Name;
    // Right is saved right after the merge's write into it (before the engine looks at it again).
    bool UndoAfterRightsWrite;
    const char* Right;  // the text right's save leaves (or none)
    const char* End;    // both files at the end
  };
  const Row rows[] = {
      {"left saved again as the merge is written into it", false, nullptr,
       "# notes\n\nleft 1\na\nb\nc\nleft 2\nright 1\n"},
      // A save landing before the engine looks at its write again is no edit the engine can tell
      // from an editor's save of the text it held before the write: nothing it lacks is taken
      // out of the other file, and the merge is held as one no file was seen holding.
      {"right saves its text from before the merge, right after its write", true,
       "# notes\n\na\nb\nc\nright 1\n", "# notes\n\nleft 1\na\nleft 0\nb\nc\nleft 2\nright 1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    Fixture f;
    f.StartInStep(both);
    f.Save(f.Right->File(), right_undo);
    f.Save(f.Left->File(), left_edit);
    if (row.UndoAfterRightsWrite) {
      // The merge (right's undo and line with left's line) is written into right first; right is
      // saved again with its own text the moment it arrives.
      f.Right->OnNextExport(nullptr, [&] {
        EXPECT_NE(ReadFileOrDie(f.Right->File()).find("left 1\n"), std::string::npos);
        WriteFileOrDie(f.Right->File(), row.Right);
      });
    }
    // The merge's write into left finds it saved again.
    f.Left->OnNextExport([&] {
      const std::string text = ReadFileOrDie(f.Left->File());
      f.Save(f.Left->File(), text + "left 2\n");
    });
    f.Settle(f.Right->File());
    f.SetOld(f.Right->File());
    f.Settle(f.Left->File());
    f.Settle(f.Right->File());
    f.FanOutAgain(f.Right);  // the write held meanwhile
    f.Settle(f.Left->File());
    f.Settle(f.Right->File());
    f.ExpectInStep(row.End);
  }
}

// A save's import merged with what the artifact took in from the other file meanwhile, and the
// merge written back into the file; the user's editor saves the file right after that write,
// from the text it held before (its buffer never saw the write). The file does not hold the
// merge: taken for one that does, its save would count as an edit of the merge that removed the
// other file's line, and that removal would go across.
TEST(ReconcileTest, ASaveRightAfterAMergeWrittenBackIsNoEditOfTheMerge) {
  Fixture f;
  f.StartInStep(kBase);
  f.Save(f.Left->File(), "# notes\n\nleft 1\nbase\n");
  f.Save(f.Right->File(), "# notes\n\nbase\nright 1\n");
  // As the engine reads left to merge right's edit into it, right is saved again: the merge goes
  // into left, not into right.
  f.Left->OnNextImport([&] { f.Save(f.Right->File(), "# notes\n\nbase\nright 1\nright 2\n"); });
  f.Settle(f.Right->File());
  ASSERT_EQ(ReadFileOrDie(f.Left->File()), "# notes\n\nleft 1\nbase\nright 1\n");
  // Right's second save is merged with left's line and written back; its editor saves its own
  // older text again at once.
  f.Right->OnNextExport(
      nullptr, [&] { f.Save(f.Right->File(), "# notes\n\nbase\nright 1\nright 2\nright 3\n"); });
  f.Settle(f.Right->File());
  f.Settle(f.Right->File());
  f.Settle(f.Left->File());
  f.Settle(f.Right->File());
  for (const auto& file : {f.Left->File(), f.Right->File()}) {
    SCOPED_TRACE(file);
    const std::string text = ReadFileOrDie(file);
    for (const char* line : {"left 1\n", "right 2\n", "right 3\n"}) {
      EXPECT_NE(text.find(line), std::string::npos) << text << "lost " << line;
    }
  }
}

// A file read by the engine, or written by it, while the user saves it. Each hook plays the
// user's editor at the moment the engine reads the file.
TEST(ReconcileTest, SavesAroundTheEnginesOwnReadsAndWrites) {
  {
    SCOPED_TRACE("an undo the moment the carried line arrives");
    Fixture f;
    f.StartInStep(kBase);
    f.Save(f.Left->File(), "# notes\n\nbase\nadded\n");
    // The engine's own write into right is read back: by then the user has undone it there.
    f.Right->OnNextImport([&] { WriteFileOrDie(f.Right->File(), kBase); });
    f.Settle(f.Left->File());
    EXPECT_EQ(ReadFileOrDie(f.Right->File()), kBase);
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), kBase) << "the undo was not carried";
    EXPECT_EQ(f.Conflicts(), 0u);
  }
  {
    SCOPED_TRACE("an undo under way the moment the engine's write is done");
    Fixture f;
    f.StartInStep(kBase);
    f.Save(f.Left->File(), "# notes\n\nbase\nadded\n");
    // The user's editor has truncated right and not yet written the undo into it.
    f.Right->OnNextExport(nullptr, [&] { WriteFileOrDie(f.Right->File(), ""); });
    f.Settle(f.Left->File());
    WriteFileOrDie(f.Right->File(), kBase);
    f.Settle(f.Right->File());
    EXPECT_EQ(ReadFileOrDie(f.Right->File()), kBase);
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), kBase) << "the undo was not carried";
    EXPECT_EQ(f.Conflicts(), 0u);
  }
  {
    SCOPED_TRACE("a save right after the engine's write, carried, then undone in the other file");
    Fixture f;
    f.StartInStep(kBase);
    const std::string carried = "# notes\n\nbase\nfrom right\n";
    const std::string saved = carried + "then left\n";
    f.Save(f.Right->File(), carried);
    // The engine reads back its write into left: the user has saved left again by then.
    f.Left->OnNextImport([&] { WriteFileOrDie(f.Left->File(), saved); });
    f.Settle(f.Right->File());
    ASSERT_EQ(ReadFileOrDie(f.Right->File()), saved) << "the save was not carried";
    f.SetOld(f.Left->File());  // the save has settled by the time of the undo
    f.Save(f.Right->File(), carried);
    f.Settle(f.Right->File());
    EXPECT_EQ(ReadFileOrDie(f.Right->File()), carried) << "the undo was overwritten";
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), carried) << "the undo was not carried";
    EXPECT_EQ(f.Conflicts(), 0u);
  }
  {
    SCOPED_TRACE("a merge neither save let into its file, undone in the other file");
    Fixture f;
    f.StartInStep(kBase);
    f.Save(f.Left->File(), "# notes\n\nleft\nbase\n");
    f.Save(f.Right->File(), "# notes\n\nbase\nright\n");
    // As the engine reads right before writing the merge there, the user saves left again: the
    // merge goes into right, and its write back into left is held.
    f.Right->OnNextImport([&] { f.Save(f.Left->File(), "# notes\n\nleft\nbase\nleft 2\n"); });
    f.Settle(f.Left->File());
    ASSERT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nleft\nbase\nright\n");
    // The user undoes the carried line in right. The engine reads left's save and merges it with
    // what left's artifact took in; left is saved again as that merge is written back, so left
    // never holds the merge (its "right" line included).
    f.Save(f.Right->File(), "# notes\n\nbase\nright\n");
    f.Left->OnNextExport(
        [&] { f.Save(f.Left->File(), "# notes\n\nleft\nbase\nleft 2\nleft 3\n"); });
    f.Settle(f.Right->File());
    f.Settle(f.Left->File());
    f.Settle(f.Right->File());
    for (const auto& file : {f.Left->File(), f.Right->File()}) {
      SCOPED_TRACE(file);
      const std::string text = ReadFileOrDie(file);
      EXPECT_EQ(text.find("left\n"), std::string::npos) << text << "the undo was not carried";
      for (const char* line : {"left 2\n", "left 3\n", "right\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << text << "lost " << line;
      }
    }
    EXPECT_EQ(f.Conflicts(), 0u);
  }
  {
    SCOPED_TRACE("an undo in one file next to a line added in the other");
    Fixture f;
    const std::string held = "# notes\n\nbase\nundo\n";
    f.StartInStep(held);
    f.Save(f.Left->File(), held + "added\n");
    f.Save(f.Right->File(), kBase);
    f.Settle(f.Left->File());
    // No line is changed by both: the undo and the added line both go across, and no conflict
    // is left to hold the two files apart.
    const std::string both = std::string(kBase) + "added\n";
    EXPECT_EQ(ReadFileOrDie(f.Right->File()), both) << "the undo was written over";
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), both) << "the undo was not carried";
    EXPECT_EQ(f.Conflicts(), 0u);
  }
  {
    SCOPED_TRACE("an undo saved right after the engine's read-back of a merge it wrote there");
    Fixture f;
    f.StartInStep(kBase);
    // Both files edited at the same place before either went across: the merge holds left's
    // line first, and is written into both.
    f.Save(f.Right->File(), "# notes\n\nbase\nright\n");
    f.Save(f.Left->File(), "# notes\n\nbase\nleft\n");
    const std::string merged = "# notes\n\nbase\nleft\nright\n";
    const std::string undone = "# notes\n\nbase\nright\n";
    // The user removes the carried line from right just after the engine read its write there
    // back: should the engine write right again then, the undo lands first.
    bool saved = false;
    auto undo = [&] {
      if (!std::exchange(saved, true)) f.Save(f.Right->File(), undone);
    };
    f.Right->OnNextExport(nullptr, [&] { f.Right->OnNextExport(undo); });
    f.Settle(f.Left->File());
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), merged);
    undo();
    f.Right->OnNextExport(nullptr);
    f.Settle(f.Right->File());
    f.Settle(f.Left->File());
    f.ExpectInStep(undone);
  }
  {
    SCOPED_TRACE("a save after the engine looked at the file, before its write read it");
    Fixture f;
    f.StartInStep(kBase);
    f.Save(f.Left->File(), "# notes\n\nleft\nbase\n");
    f.Right->OnNextExport([&] { f.Save(f.Right->File(), "# notes\n\nbase\nright\n"); });
    f.Settle(f.Left->File());
    EXPECT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nbase\nright\n")
        << "the save was overwritten";
    f.Settle(f.Right->File());
    const std::string both = "# notes\n\nleft\nbase\nright\n";
    f.ExpectInStep(both);
  }
  {
    SCOPED_TRACE("a save of the source file imported while its text is merged into the other");
    Fixture f;
    f.StartInStep(kBase);
    // Left's edit reaches right while right is being saved: its write waits.
    f.Save(f.Left->File(), "# notes\n\nleft 1\nbase\n");
    WriteFileOrDie(f.Right->File(), "# notes\n\nbase\nright 1\n");
    f.Settle(f.Left->File());
    ASSERT_GT(f.Deferred.Held.load(), 0);
    f.SetOld(f.Right->File());
    // The write is made again (as a held write's retry is), and as the engine reads right to
    // merge left's text into it, left is saved again: the watcher's import of that save (on a
    // thread of its own) commits it, and its fan-out waits for the one under way.
    std::mutex mu;
    std::condition_variable cv;
    bool imported = false;
    EngineTestPeer::Importer(*f.Engine).SetImportedObserver([&](const std::string& path) {
      if (path != f.Left->File()) return;
      std::lock_guard lock(mu);
      imported = true;
      cv.notify_all();
    });
    std::thread watcher;
    f.Right->OnNextImport([&] {
      f.Save(f.Left->File(), "# notes\n\nleft 1\nbase\nleft 2\n");
      watcher = std::thread([&] {
        (void)EngineTestPeer::Importer(*f.Engine).HandleEventWithDisposition(f.Left->File());
      });
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return imported; }));
    });
    ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
    EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    ASSERT_TRUE(watcher.joinable());
    watcher.join();
    EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    f.Settle(f.Left->File());
    f.Settle(f.Right->File());
    const std::string left = ReadFileOrDie(f.Left->File());
    EXPECT_EQ(ReadFileOrDie(f.Right->File()), left);
    for (const char* line : {"left 1\n", "left 2\n", "right 1\n"}) {
      EXPECT_NE(left.find(line), std::string::npos) << left << "lost " << line;
    }
    EXPECT_EQ(f.Conflicts(), 0u);
  }
  {
    SCOPED_TRACE("a save of the source file imported while the engine writes its older text");
    Fixture f;
    f.StartInStep(kBase);
    // As the engine writes left's text into right (having read it), left is saved again and the
    // watcher's import of that save commits it; its fan-out waits for the one under way.
    const std::string saved = "# notes\n\nbase\nleft 1\nleft 2\n";
    std::mutex mu;
    std::condition_variable cv;
    bool imported = false;
    EngineTestPeer::Importer(*f.Engine).SetImportedObserver([&](const std::string& path) {
      if (path != f.Left->File()) return;
      std::lock_guard lock(mu);
      imported = true;
      cv.notify_all();
    });
    std::thread watcher;
    f.Right->OnNextExport([&] {
      f.Save(f.Left->File(), saved);
      watcher = std::thread([&] {
        (void)EngineTestPeer::Importer(*f.Engine).HandleEventWithDisposition(f.Left->File());
      });
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return imported; }));
    });
    f.Save(f.Left->File(), "# notes\n\nbase\nleft 1\n");
    // The settled save's own fan-out holds left's path; a held write's retry does not.
    ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
    EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    ASSERT_TRUE(watcher.joinable());
    watcher.join();
    EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    f.Settle(f.Right->File());
    f.Settle(f.Left->File());
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), saved) << "the save was undone";
    EXPECT_EQ(ReadFileOrDie(f.Right->File()), saved);
    EXPECT_EQ(f.Conflicts(), 0u);
  }
  {
    SCOPED_TRACE("a save landing as the engine reads back its rewrite of the same text");
    Fixture f;
    f.StartInStep(kBase);
    f.Stop();
    f.Start();
    f.Settle(f.Left->File());
    f.Settle(f.Right->File());
    // The start-up writes the text both files hold into each again, left's into right first;
    // the user saves left just as the engine reads its write there back (the save is read, but
    // not as a settled file).
    const std::string saved = "# notes\n\nbase\nsaved in left\n";
    f.Left->OnNextImport([&] { WriteFileOrDie(f.Left->File(), saved); });
    ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
    EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    f.SetOld(f.Left->File());
    f.Settle(f.Left->File());
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), saved);
    EXPECT_EQ(ReadFileOrDie(f.Right->File()), saved) << "the save was not carried";
    EXPECT_EQ(f.Conflicts(), 0u);
  }
  {
    SCOPED_TRACE("a file truncated by a save under way is not read as emptied");
    Fixture f;
    f.StartInStep(kBase);
    WriteFileOrDie(f.Right->File(), "");
    f.Settle(f.Right->File());
    auto found = f.Store->FindBySourcePath(tcf::kKindMemory, f.Right->File());
    ASSERT_TRUE(found && *found);
    auto head = f.Store->LastEvent(tcf::kKindMemory, (*found)->ArtifactID);
    ASSERT_TRUE(head && head->Found);
    EXPECT_EQ(tcf::DecodeMemoryPayload(head->Header)->Content, kBase) << "half a save committed";
    f.Save(f.Right->File(), "# notes\n\nbase\nright\n");
    f.Settle(f.Right->File());
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), "# notes\n\nbase\nright\n");
    EXPECT_EQ(f.Conflicts(), 0u);
  }
  {
    SCOPED_TRACE("a memory file left empty past the quiet period (a save stalled mid-way)");
    Fixture f;
    f.StartInStep(kBase);
    f.Save(f.Right->File(), "");
    f.Settle(f.Right->File());
    f.Save(f.Left->File(), "# notes\n\nbase\nleft\n");
    f.Settle(f.Left->File());
    auto found = f.Store->FindBySourcePath(tcf::kKindMemory, f.Right->File());
    ASSERT_TRUE(found && *found);
    auto head = f.Store->LastEvent(tcf::kKindMemory, (*found)->ArtifactID);
    ASSERT_TRUE(head && head->Found);
    EXPECT_EQ(tcf::DecodeMemoryPayload(head->Header)->Content, kBase)
        << "an emptied file committed";
    // The stalled save is written at last, with a line of its own.
    f.Save(f.Right->File(), "# notes\n\nbase\nright\n");
    f.Settle(f.Right->File());
    f.Settle(f.Left->File());
    // Both lines were added at one place: the merge holds first the one that went across.
    const std::string both = "# notes\n\nbase\nright\nleft\n";
    f.ExpectInStep(both);
  }
  {
    SCOPED_TRACE("a save truncating the file between the engine's look at it and its read");
    Fixture f;
    f.StartInStep(kBase);
    f.Save(f.Right->File(), "# notes\n\nbase\nright\n");
    f.Right->OnNextImport([&] { WriteFileOrDie(f.Right->File(), ""); });
    f.Settle(f.Right->File());
    auto found = f.Store->FindBySourcePath(tcf::kKindMemory, f.Right->File());
    ASSERT_TRUE(found && *found);
    auto head = f.Store->LastEvent(tcf::kKindMemory, (*found)->ArtifactID);
    ASSERT_TRUE(head && head->Found);
    EXPECT_EQ(tcf::DecodeMemoryPayload(head->Header)->Content, kBase) << "half a save committed";
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), kBase);
    f.Save(f.Right->File(), "# notes\n\nbase\nright 2\n");
    f.Settle(f.Right->File());
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), "# notes\n\nbase\nright 2\n");
    EXPECT_EQ(f.Conflicts(), 0u);
  }
  {
    SCOPED_TRACE("a save under way while the start-up writes the other agent's text");
    Fixture f;
    f.StartInStep(kBase);
    f.Stop();
    // Saved while stopped and not yet imported; the next save is under way (the file truncated,
    // its text not yet written) just as the start-up reads the file before writing into it.
    const std::string saved = "# notes\n\nchanged\n";
    f.Save(f.Left->File(), "# notes\n\nbase\nfirst\n");
    f.Left->OnNextImport([&] { WriteFileOrDie(f.Left->File(), ""); },
                         [&] { WriteFileOrDie(f.Left->File(), saved); });
    f.Start();
    ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
    EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), saved) << "the save was overwritten";
    EXPECT_GT(f.Deferred.Held.load(), 0) << "the write into the file being saved was not held";
    f.SetOld(f.Left->File());
    f.Settle(f.Left->File());
    EXPECT_EQ(ReadFileOrDie(f.Right->File()), saved);
    EXPECT_EQ(f.Conflicts(), 0u);
  }
}

// A conflict of two files held apart, settled with the text the user chose: both files hold it,
// it is the text both hold in step (an edit on either side goes across again), and no conflict
// or held-apart state lingers. A file changed since the store last read it refuses the whole
// settling: no resolution, no write, the conflict kept.
struct PairConflict {
  Fixture F;
  std::string RecordID;
  std::vector<std::string> Members;

  static constexpr char kLeft[] = "# notes\n\nleft first\n";
  static constexpr char kRight[] = "# notes\n\nright first\n";

  PairConflict() {
    F.Save(F.Left->File(), kLeft);
    F.Save(F.Right->File(), kRight);
    F.Start();
    F.Settle(F.Left->File());
    F.Settle(F.Right->File());
    auto list = F.ConflictRecords.List();
    EXPECT_TRUE(list && list->size() == 1u);
    if (list && !list->empty()) RecordID = list->front().ArtifactID;
    Members = EngineTestPeer::Importer(*F.Engine).Bases().PairMembers(RecordID);
    EXPECT_EQ(Members.size(), 2u);
  }
  // One resolve run as the daemon makes it, settled by the engine.
  base::Result<conflicts::ResolveOutcome> Resolve(const std::string& text) {
    bool settled = false;
    auto outcome = F.Resolve(RecordID, text, &settled);
    if (outcome) {
      EXPECT_TRUE(settled);
    }
    return outcome;
  }
  size_t Events(const std::string& id) {
    auto events = F.Store->ReadEvents(tcf::kKindMemory, id);
    EXPECT_TRUE(events);
    if (!events) return 0;
    EXPECT_FALSE(tcf::VerifyChain(*events));
    return events->size();
  }
};

TEST(ReconcileTest, APairConflictSettledWithTheChosenText) {
  struct Case {
    const char* Name;
    std::string Text;
    bool Restart;  // resolved by the next run, which has not read either file yet
  };
  const Case cases[] = {
      {"accept left", PairConflict::kLeft, false},
      {"accept right", PairConflict::kRight, false},
      {"manual merge", "# notes\n\nright first\n  joined by hand \n", false},
      {"after a restart", "# notes\n\nleft first\nright first\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PairConflict p;
    ASSERT_EQ(p.Members.size(), 2u);
    if (c.Restart) {
      p.F.Stop();
      p.F.Start();
    }
    auto outcome = p.Resolve(c.Text);
    ASSERT_TRUE(outcome) << outcome.error().Message();
    ASSERT_FALSE(outcome->ReadErr) << outcome->ReadErr.Message();
    EXPECT_TRUE(outcome->Cleared);
    EXPECT_EQ(ReadFileOrDie(p.F.Left->File()), c.Text);
    EXPECT_EQ(ReadFileOrDie(p.F.Right->File()), c.Text);
    EXPECT_EQ(p.F.Conflicts(), 0u);
    EXPECT_TRUE(EngineTestPeer::Importer(*p.F.Engine).Bases().PairMembers(p.RecordID).empty());
    for (const auto& id : p.Members) {
      auto head = p.F.Store->LastEvent(tcf::kKindMemory, id);
      ASSERT_TRUE(head && head->Found);
      EXPECT_EQ(head->Header.Type, tcf::kEventTypeResolution);
      EXPECT_EQ(head->Header.Provenance.SourceAgent, conflicts::kWebResolveAgent);
      EXPECT_EQ(tcf::DecodeMemoryPayload(head->Header)->Content, c.Text);
      p.Events(id);
    }
    // Each side's next edit goes across again, merged against the text both now hold.
    const std::string left_edit = "# notes\n\nleft top\n" + c.Text.substr(9);
    p.F.Save(p.F.Left->File(), left_edit);
    p.F.Settle(p.F.Left->File());
    EXPECT_EQ(ReadFileOrDie(p.F.Right->File()), left_edit);
    const std::string right_edit = left_edit + "right end\n";
    p.F.Save(p.F.Right->File(), right_edit);
    p.F.Settle(p.F.Right->File());
    EXPECT_EQ(ReadFileOrDie(p.F.Left->File()), right_edit);
    EXPECT_EQ(p.F.Conflicts(), 0u);
  }
}

TEST(ReconcileTest, APairConflictIsNotSettledOverAnUnreadChange) {
  for (const bool left : {true, false}) {
    SCOPED_TRACE(left ? "left changed" : "right changed");
    PairConflict p;
    ASSERT_EQ(p.Members.size(), 2u);
    const std::string changed = "# notes\n\nsaved since, not read yet\n";
    const std::string& path = left ? p.F.Left->File() : p.F.Right->File();
    const std::string& other = left ? p.F.Right->File() : p.F.Left->File();
    const std::string other_text = ReadFileOrDie(other);
    const size_t before[] = {p.Events(p.Members[0]), p.Events(p.Members[1])};
    p.F.Save(path, changed);

    auto outcome = p.Resolve("# notes\n\nchosen\n");
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().Message().find("changed since the store last read it"),
              std::string::npos)
        << outcome.error().Message();
    EXPECT_EQ(ReadFileOrDie(path), changed);
    EXPECT_EQ(ReadFileOrDie(other), other_text);
    EXPECT_EQ(p.F.Conflicts(), 1u);
    EXPECT_EQ(EngineTestPeer::Importer(*p.F.Engine).Bases().PairMembers(p.RecordID), p.Members);
    EXPECT_EQ(p.Events(p.Members[0]), before[0]);
    EXPECT_EQ(p.Events(p.Members[1]), before[1]);
  }
}

// A folder watched for a while (a project) and let go: a change noted in it before that and not
// yet settled is dropped, so that a save made there after the removal is never imported.
TEST(ReconcileTest, AFolderLetGoImportsNothingItNotedBefore) {
  Fixture f;
  f.StartInStep(kBase);
  const std::string folder = base::filepath::Dir(f.Left->File());
  ASSERT_FALSE(f.Engine->WatchFolder(base::Background(), folder));
  WriteFileOrDie(f.Left->File(), "# notes\n\nbefore the removal\n");
  const auto t0 = std::chrono::steady_clock::now();
  while (f.Engine->Debouncer().Pending() == 0 && std::chrono::steady_clock::now() - t0 < 10s) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(f.Engine->Debouncer().Pending(), 0u) << "the change was never noted";
  ASSERT_FALSE(f.Engine->UnwatchFolder(folder));
  EXPECT_EQ(f.Engine->Debouncer().Pending(), 0u);
  f.Save(f.Left->File(), "# notes\n\nafter the removal\n");
  f.Clock.Advance(f.Engine->Debouncer().QuietPeriod());
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  auto found = f.Store->FindBySourcePath(tcf::kKindMemory, f.Left->File());
  ASSERT_TRUE(found && *found);
  auto head = f.Store->LastEvent(tcf::kKindMemory, (*found)->ArtifactID);
  ASSERT_TRUE(head && head->Found);
  EXPECT_EQ(tcf::DecodeMemoryPayload(head->Header)->Content, kBase);
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), kBase);
}

// The start-up's pass over every memory, skill and tool passes over an artifact that its last
// pass left settled, without reading it, while every input the record guards is as it was; a
// change of any one of them, or a record it cannot trust, has the artifact fanned out as before
// and nothing is lost.
TEST(ReconcileTest, AStartPassesOverWhatItsLastPassLeftSettled) {
  const std::string newer = "# notes\n\nbase\ncommitted while stopped\n";
  auto records_path = [](Fixture& f) {
    return base::filepath::Join({f.Store->Root(), kFanOutInStepFile});
  };
  auto left_id = [](Fixture& f) {
    auto found = f.Store->FindBySourcePath(tcf::kKindMemory, f.Left->File());
    EXPECT_TRUE(found && *found);
    return found && *found ? (*found)->ArtifactID : std::string();
  };
  // A newer text committed to the artifact while no engine runs (another process's commit).
  auto append = [&](Fixture& f, const std::string& id, const char* agent) {
    auto last = f.Store->LastEvent(tcf::kKindMemory, id);
    ASSERT_TRUE(last && last->Found);
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = id;
    ev.Type = tcf::kEventTypeUpdate;
    ev.Timestamp = base::RealClock().Now().UTC();
    ev.Provenance = tcf::Provenance{"dev-1", agent, "1", "1", ""};
    ev.Payload = *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, newer});
    ev.ParentHash = last->Header.Hash;
    ASSERT_FALSE(f.Store->AppendEventWithRefreshedParent(tcf::kKindMemory, std::move(ev)));
  };
  struct Case {
    const char* Name;
    std::function<void(Fixture&)> Change;  // made while the engine is stopped
    bool FannedOut;
    std::function<void(Fixture&)> Check;  // afterwards
  };
  const Case cases[] = {
      {"nothing changed", [](Fixture&) {}, false,
       [](Fixture& f) { EXPECT_EQ(ReadFileOrDie(f.Right->File()), kBase); }},
      {"a destination removed", [](Fixture& f) { ASSERT_EQ(::unlink(f.Right->File().c_str()), 0); },
       true, [](Fixture& f) { EXPECT_EQ(ReadFileOrDie(f.Right->File()), kBase); }},
      {"the event log holds a newer event", [&](Fixture& f) { append(f, left_id(f), "left"); },
       true, [&](Fixture& f) { EXPECT_EQ(ReadFileOrDie(f.Right->File()), newer); }},
      {"the artifact a destination feeds holds a newer event",
       [&](Fixture& f) {
         auto found = f.Store->FindBySourcePath(tcf::kKindMemory, f.Right->File());
         ASSERT_TRUE(found && *found);
         append(f, (*found)->ArtifactID, "right");
       },
       true, [](Fixture&) {}},
      {"the record no longer lists a target it was written into",
       [&](Fixture& f) {
         ASSERT_TRUE(f.Store->UpdateArtifactRecord(tcf::kKindMemory, left_id(f),
                                                   [](tcf::Artifact& a) -> base::Result<bool> {
                                                     std::erase(a.SyncedAgents, "right");
                                                     return true;
                                                   }));
       },
       true,
       [&](Fixture& f) {
         auto art = f.Store->ReadArtifact(tcf::kKindMemory, left_id(f));
         ASSERT_TRUE(art);
         EXPECT_NE(std::find(art->SyncedAgents.begin(), art->SyncedAgents.end(), "right"),
                   art->SyncedAgents.end());
       }},
      {"the rules route it nowhere", [](Fixture& f) { WriteFileOrDie(f.Root + "/rules.toml", ""); },
       true, [](Fixture& f) { EXPECT_EQ(ReadFileOrDie(f.Right->File()), kBase); }},
      {"the record file cut short",
       [&](Fixture& f) {
         const std::string whole = ReadFileOrDie(records_path(f));
         WriteFileOrDie(records_path(f), whole.substr(0, whole.size() / 2));
       },
       true, [](Fixture&) {}},
      {"the record file of another version",
       [&](Fixture& f) {
         std::string text = ReadFileOrDie(records_path(f));
         const std::string v = "\"version\":1";
         ASSERT_NE(text.find(v), std::string::npos) << text;
         text.replace(text.find(v), v.size(), "\"version\":2");
         WriteFileOrDie(records_path(f), text);
       },
       true, [](Fixture&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    f.Save(f.Left->File(), kBase);
    f.Save(f.Right->File(), kBase);
    f.Start();
    f.Settle(f.Left->File());
    f.Settle(f.Right->File());
    ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
    EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    f.Stop();
    ASSERT_TRUE(std::filesystem::exists(records_path(f)));
    c.Change(f);
    f.Start();
    const std::string id = left_id(f);
    std::atomic<int> reads{0};
    f.Store->SetReadObserver([&](std::string_view kind, std::string_view read_id) {
      if (kind == tcf::kKindMemory && read_id == id) ++reads;
    });
    ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
    EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    f.Store->SetReadObserver(nullptr);
    // The listing reads each record once; a fan-out reads the artifact again.
    if (c.FannedOut) {
      EXPECT_GT(reads.load(), 1);
    } else {
      EXPECT_EQ(reads.load(), 1);
    }
    c.Check(f);
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), ReadFileOrDie(f.Right->File()));
    EXPECT_EQ(f.Conflicts(), 0u);
  }
}

// A pair held in conflict: a start's pass over it, repeated, changes nothing (both files, both
// logs, the conflict record and the bases stay as they were), so a later start whose inputs are
// as the last pass left them passes over both artifacts without reading them; an edit of either
// file, or the conflict's record gone, has them reconciled again.
TEST(ReconcileTest, AStartPassesOverAPairHeldInConflictAsItsLastPassLeftIt) {
  struct State {
    std::string Left, Right, Bases, Record;
    size_t Events[2];
    bool operator==(const State&) const = default;
  };
  auto state = [](PairConflict& p) {
    State st{ReadFileOrDie(p.F.Left->File()),
             ReadFileOrDie(p.F.Right->File()),
             ReadFileOrDie(p.F.Store->Root() + "/" + kSyncBasesFile),
             ReadFileOrDie(p.F.ConflictRecords.RecordPath(p.RecordID)),
             {p.Events(p.Members[0]), p.Events(p.Members[1])}};
    return st;
  };
  // One start with its pass; the reads of either artifact's log or record during the pass.
  auto start_pass = [](PairConflict& p, const std::function<void(PairConflict&)>& change) {
    p.F.Stop();
    change(p);
    p.F.Start();
    std::atomic<int> reads{0};
    p.F.Store->SetReadObserver([&](std::string_view kind, std::string_view id) {
      if (kind == tcf::kKindMemory && (id == p.Members[0] || id == p.Members[1])) ++reads;
    });
    EXPECT_TRUE(p.F.Engine->RefanOutAll(base::Background()));
    EngineTestPeer::Core(*p.F.Engine).WaitBackgroundIdle();
    p.F.Store->SetReadObserver(nullptr);
    return reads.load();
  };
  struct Case {
    const char* Name;
    std::function<void(PairConflict&)> Change;  // made while the engine is stopped
    bool Passed;
  };
  const Case cases[] = {
      {"nothing changed", [](PairConflict&) {}, true},
      {"the conflict settled elsewhere",
       [](PairConflict& p) { ASSERT_FALSE(p.F.ConflictRecords.Clear(p.RecordID)); }, false},
      {"the right file edited",
       [](PairConflict& p) {
         p.F.Save(p.F.Right->File(), "# notes\n\nright first\nright again\n");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PairConflict p;
    ASSERT_EQ(p.Members.size(), 2u);
    ASSERT_TRUE(p.F.Engine->RefanOutAll(base::Background()));
    EngineTestPeer::Core(*p.F.Engine).WaitBackgroundIdle();
    start_pass(p, [](PairConflict&) {});
    const State held = state(p);
    // The pair's reconcile repeated by a start (nothing recorded to pass over) changes nothing.
    start_pass(p, [](PairConflict& q) {
      ASSERT_EQ(::unlink((q.F.Store->Root() + "/" + kFanOutInStepFile).c_str()), 0);
    });
    EXPECT_TRUE(state(p) == held) << "repeating the pair's reconcile changed what it holds";
    // The listing reads each record once; a reconcile reads them again.
    const int reads = start_pass(p, c.Change);
    if (c.Passed) {
      EXPECT_EQ(reads, 2);
      EXPECT_TRUE(state(p) == held);
    } else {
      EXPECT_GT(reads, 2);
    }
    EXPECT_NE(ReadFileOrDie(p.F.Left->File()).find("left first"), std::string::npos);
    EXPECT_NE(ReadFileOrDie(p.F.Right->File()).find("right first"), std::string::npos);
  }
}

// The artifact of the right agent's memory on another device, as the inbound import makes it (no
// file of this device feeds it).
std::string OtherDevicesMemory(Fixture& f) {
  tcf::Artifact a = NotesRecord();
  a.RemoteSourceAgent = "right";
  EXPECT_FALSE(f.Store->WriteArtifact(a));
  return a.ArtifactID;
}

// A text of it edited there, recorded at now + from_now.
void CommitOtherDevicesText(Fixture& f, const std::string& id, const std::string& text,
                            base::Duration from_now) {
  auto last = f.Store->LastEvent(tcf::kKindMemory, id);
  ASSERT_TRUE(last);
  tcf::Event ev;
  ev.EventID = tcf::NewID();
  ev.ArtifactID = id;
  ev.Type = last->Found ? tcf::kEventTypeUpdate : tcf::kEventTypeCreate;
  ev.Timestamp = base::RealClock().Now().Add(from_now).UTC();
  ev.Provenance = tcf::Provenance{"dev-2", "right", "1", "1", ""};
  ev.Payload = *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, text});
  ev.ParentHash = last->Found ? last->Header.Hash : "";
  ASSERT_FALSE(f.Store->AppendEventWithRefreshedParent(tcf::kKindMemory, std::move(ev)));
}

// Each device has an artifact of its own for each agent's memory, and the other device's come
// across too: the right agent's memory of another device, last edited an hour ago, claims the left
// file as well. A pass over every artifact writes a text only while it is newer, by the events'
// recorded times, than the one the file holds in step; else the last artifact passed would win.
TEST(ReconcileTest, APassWritesNoOlderTextOverANewerOneInStep) {
  Fixture f;
  const std::string remote = OtherDevicesMemory(f);
  CommitOtherDevicesText(f, remote, "# notes\n\nold\n", -1h);
  f.StartInStep(kBase);

  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
    EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    f.ExpectInStep(kBase);
  }
  // Edited on the other device after the text in step: written.
  const std::string newer = "# notes\n\nbase\nfrom the other device\n";
  CommitOtherDevicesText(f, remote, newer, 1h);
  ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), newer);
}

// Both devices edit the memory at the same time: this one's edit is in step in both files when
// the other device's edit of the text before it arrives. Its text is no edit of what the files
// hold: written as it is, it would take this device's edit out of both; it is merged instead.
TEST(ReconcileTest, AnotherDevicesEditOfAnEarlierTextIsMergedWithTheFilesText) {
  Fixture f;
  const std::string remote = OtherDevicesMemory(f);
  CommitOtherDevicesText(f, remote, kBase, -1h);
  f.StartInStep(kBase);
  const std::string here = "# notes\n\nleft top\nbase\n";
  f.Save(f.Left->File(), here);
  f.Settle(f.Left->File());
  f.ExpectInStep(here);

  CommitOtherDevicesText(f, remote, "# notes\n\nbase\nfrom the other device\n", 0s);
  f.Engine->MaterializeInboundArtifacts({remote});
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  f.ExpectInStep("# notes\n\nleft top\nbase\nfrom the other device\n");
}

// The user saves the left file, and before the watcher's import has read the save (not begun, or
// begun and not yet at the file), another device's text is written into both files: the write
// reads the file first, and the save goes out from there into the right file and, as any edit
// does, to the other devices, once (a watcher's import begun before counts it as its own commit).
TEST(ReconcileTest, ASaveReadBeforeAnInboundWriteGoesToTheOtherDevicesOnce) {
  for (const bool watcher_begun : {false, true}) {
    SCOPED_TRACE(watcher_begun ? "the watcher's import begun" : "no import begun");
    Fixture f;
    const std::string remote = OtherDevicesMemory(f);
    CommitOtherDevicesText(f, remote, kBase, -1h);
    f.StartInStep(kBase);
    const remote::wire::testutil::Account account =
        remote::wire::testutil::NewAccount({"dev-1", "dev-2"});
    remote::bridge::testutil::FakeResolver resolver;
    resolver.Set(remote::bridge::testutil::AccountRecipients(account));
    remote::bridge::testutil::RecordingPublisher published;
    f.Engine->SetRecipientResolver(&resolver);
    f.Engine->SetRemoteEventPublisher(&published);

    const std::string here = "# notes\n\nbase\nsaved here\n";
    f.Save(f.Left->File(), here);
    auto inbound = [&] {
      f.Engine->MaterializeInboundArtifacts({remote});
      EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    };
    if (watcher_begun) {
      f.Left->OnNextImport(inbound);
      f.Settle(f.Left->File());
    } else {
      inbound();
      f.Settle(f.Left->File());
    }
    f.ExpectInStep(here);
    auto left = f.Store->FindBySourcePath(tcf::kKindMemory, f.Left->File());
    ASSERT_TRUE(left && *left);
    const auto sent = published.Events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ArtifactID, (*left)->ArtifactID);
    auto opened =
        remote::wire::OpenEnvelope(sent[0].Bytes, "dev-2", account.Device("dev-2").WrapPrivate);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_NE(opened->Event.Payload.Bytes.find("saved here"), std::string::npos);
  }
}

// The right file's text is all lines the left agent's export leaves out (what that agent adds from
// its own memory files): nothing of it is for the left file, which keeps its text. That is no
// write: taken for one, the left file's read-back found its old text and carried it as a save
// back over the right file, and the user's edit there was gone.
TEST(ReconcileTest, AnExportLeftBlankKeepsTheFileAndIsNoWrite) {
  Fixture f;
  f.StartInStep(kBase);
  f.Left->DropOnExport("appended");
  f.Save(f.Right->File(), "appended\n");
  f.Settle(f.Right->File());
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), kBase);
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), "appended\n");
  EXPECT_EQ(f.Conflicts(), 0u);
}

// The debug records of an import and of the write it leads to carry the keys the daemon's log
// readers match on, spelled as they always were.
TEST(ReconcileTest, TheDebugRecordsOfAnImportAndItsWriteKeepTheirKeys) {
  Fixture f;
  f.StartInStep(kBase);
  f.Log.Clear();
  f.Save(f.Left->File(), "# notes\n\nbase\nleft\n");
  EXPECT_TRUE(EngineTestPeer::OnSettled(*f.Engine, f.Left->File()));
  EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
  ASSERT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nbase\nleft\n");

  const struct {
    const char* Msg;
    std::vector<std::string> Keys;
  } kRecords[] = {
      {"settled file imported", {"path", "handled", "withheld", "failed", "committed", "read"}},
      {"destination reconciled",
       {"path", "artifact", "action", "retry", "reason", "incoming", "read", "merged"}},
  };
  for (const auto& r : kRecords) {
    SCOPED_TRACE(r.Msg);
    const std::vector<base::LogEntry> found = f.Log.Find(r.Msg);
    ASSERT_FALSE(found.empty());
    std::vector<std::string> keys;
    for (const base::LogAttr& a : found.front().Attrs) keys.push_back(a.Key);
    EXPECT_EQ(keys, r.Keys);
  }
}

// Three agents in step: a line one adds goes into both others, and its undo in a second goes
// into the first and the third alike. Each write of the undo is decided against what its file
// held in step with the second's file before the call began: the first write moves that record
// on to the undone text, and read after it, the third's line looked like an edit of its own
// and came back into all three.
TEST(ReconcileTest, AnUndoReachesEveryOtherAgent) {
  Fixture f;
  auto third = std::make_shared<PathAgent>("third", f.Root);
  f.Extra = {third};
  f.Save(third->File(), kBase);
  f.StartInStep(kBase);
  f.Settle(third->File());
  const std::string added = "# notes\n\nbase\nadded\n";
  f.Save(f.Left->File(), added);
  f.Settle(f.Left->File());
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), added);
  EXPECT_EQ(ReadFileOrDie(third->File()), added);
  f.Settle(f.Right->File());
  f.Settle(third->File());
  f.Save(f.Right->File(), kBase);
  f.Settle(f.Right->File());
  f.Settle(f.Left->File());
  f.Settle(third->File());
  for (const auto& file : {f.Left->File(), f.Right->File(), third->File()}) {
    EXPECT_EQ(ReadFileOrDie(file), kBase) << file;
  }
  EXPECT_EQ(f.Conflicts(), 0u);
}

// A first start of three agents whose files all differ, as a daemon makes it (every file read
// before anything goes out): no file takes another's text unless the texts share a line that is
// not blank, and every file that differs is a head of the one conflict listed, named by its agent.
TEST(ReconcileTest, AFirstStartMergesOnlyTextsThatShareALine) {
  struct Case {
    const char* Name;
    const char* Left;
    const char* Right;
    const char* Third;
    size_t Heads;  // 0: no conflict; else every file, each apart from one other at least
  };
  const Case cases[] = {
      {"blank lines only in common", "# My notes\n\n- a\n- b\n", "# Codex rules\n\n- c\n",
       "# Third rules\n\n- d\n", 3},
      {"two alike, one apart", "# notes\n\n- a\n", "# Codex rules\n\n- c\n", "# notes\n\n- a\n", 3},
      {"identical", "# notes\n\n- a\n", "# notes\n\n- a\n", "# notes\n\n- a\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    auto third = std::make_shared<PathAgent>("third", f.Root);
    // Two agents without a memory file yet: one takes every memory, one only left's (as a file
    // an agent keeps for one other agent's memory does).
    auto fourth = std::make_shared<PathAgent>("fourth", f.Root);
    auto fifth = std::make_shared<PathAgent>("fifth", f.Root);
    fifth->TakeOnlyFrom(f.Left->File());
    f.Extra = {third, fourth, fifth};
    f.OwnFolders = true;
    f.Save(f.Left->File(), c.Left);
    f.Save(f.Right->File(), c.Right);
    f.Save(third->File(), c.Third);
    f.Start();
    Importer& importer = EngineTestPeer::Importer(*f.Engine);
    importer.HoldFanOut();
    for (const auto& file : {f.Left->File(), f.Right->File(), third->File()}) f.Settle(file);
    importer.ReleaseFanOut(base::Background());
    EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    // Each file's own text, and a second look changes nothing.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(ReadFileOrDie(f.Left->File()), c.Left);
      EXPECT_EQ(ReadFileOrDie(f.Right->File()), c.Right);
      EXPECT_EQ(ReadFileOrDie(third->File()), c.Third);
      for (const auto& file : {f.Left->File(), f.Right->File(), third->File()}) f.Settle(file);
    }
    auto list = f.ConflictRecords.List();
    ASSERT_TRUE(list);
    if (c.Heads == 0) {
      EXPECT_TRUE(list->empty());
      EXPECT_EQ(ReadFileOrDie(fourth->File()), c.Left);
      EXPECT_EQ(ReadFileOrDie(fifth->File()), c.Left);
      continue;
    }
    // While the texts are apart, a new file takes neither side: it waits for the resolve.
    EXPECT_FALSE(std::filesystem::exists(fourth->File()));
    EXPECT_FALSE(std::filesystem::exists(fifth->File()));
    ASSERT_EQ(list->size(), 1u);
    std::set<std::string> agents;
    for (const auto& h : list->front().Heads) agents.insert(h.SourceAgent);
    EXPECT_EQ(list->front().Heads.size(), c.Heads);
    EXPECT_TRUE(agents.contains("right"));
    EXPECT_EQ(agents.size(), c.Heads);
    // Resolved with one text, every file takes it and the agents are in step.
    const std::string joined = std::string(c.Left) + "- c\n- d\n";
    auto outcome = f.Resolve(list->front().ArtifactID, joined);
    ASSERT_TRUE(outcome) << outcome.error().Message();
    EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    for (const auto& file :
         {f.Left->File(), f.Right->File(), third->File(), fourth->File(), fifth->File()}) {
      EXPECT_EQ(ReadFileOrDie(file), joined) << file;
    }
    EXPECT_EQ(f.Conflicts(), 0u);
    const std::string edited = joined + "- e\n";
    f.Save(third->File(), edited);
    f.Settle(third->File());
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), edited);
    EXPECT_EQ(ReadFileOrDie(f.Right->File()), edited);
  }
}

// A conflict keeps its ID and its one record while either file is edited, also between an
// edit's import and its fan-out; its heads follow the files' texts.
TEST(ReconcileTest, AConflictKeepsItsIDWhileEditsGoOn) {
  Fixture f;
  f.StartInStep(kBase);
  f.Save(f.Left->File(), "# notes\n\nBASE\n");
  f.Save(f.Right->File(), "# notes\n\nbase (right)\n");
  f.Settle(f.Left->File());
  f.Settle(f.Right->File());
  ASSERT_EQ(f.Conflicts(), 1u);
  const std::string id = f.ConflictID();
  std::string seen_between;
  f.Right->OnNextExport([&] { seen_between = f.ConflictID(); });
  f.Save(f.Left->File(), "# notes\n\nBASE\nleft 2\n");
  f.Settle(f.Left->File());
  EXPECT_EQ(seen_between, id);
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\nbase (right)\nleft 2\n");
  f.Save(f.Right->File(), "# notes\n\nbase (right)\nleft 2\nright 3\n");
  f.Settle(f.Right->File());
  EXPECT_EQ(ReadFileOrDie(f.Left->File()), "# notes\n\nBASE\nleft 2\nright 3\n");
  ASSERT_EQ(f.ConflictID(), id);
  auto c = f.ConflictRecords.Get(id);
  ASSERT_TRUE(c);
  std::set<std::string> previews;
  for (const auto& h : c->Heads) previews.insert(h.PayloadPreview);
  EXPECT_EQ(previews.size(), 2u);
  for (const auto& p : previews) EXPECT_NE(p.find("right 3"), std::string::npos) << p;
}

// A merge taking in right's new line is refused by right (its user took the line out right then,
// back to the very bytes it last held in step) and goes into left. The held write made again
// finds right as it was in step by its bytes, but the engine read it holding the line since:
// right is read again, and the merge goes in without the line.
TEST(ReconcileTest, AnUndoBackToTheTextInStepIsNoUntouchedFile) {
  Fixture f;
  const std::string both = "# notes\n\na\nb\nc\n";
  f.StartInStep(both);
  f.Save(f.Left->File(), "# notes\n\na\nb\nc\nleft\n");
  WriteFileOrDie(f.Right->File(), "# notes\n\nright\na\nb\nc\n");  // still being saved
  f.Settle(f.Left->File());
  ASSERT_GT(f.Deferred.Held.load(), 0) << "the write into the file being saved was not held";
  f.SetOld(f.Right->File());
  f.Right->OnNextExport([&] { WriteFileOrDie(f.Right->File(), both); });
  f.FanOutAgain(f.Left);
  ASSERT_EQ(ReadFileOrDie(f.Right->File()), both);
  f.SetOld(f.Right->File());
  f.FanOutAgain(f.Left);
  EXPECT_EQ(ReadFileOrDie(f.Right->File()), "# notes\n\na\nb\nc\nleft\n");
  f.Settle(f.Right->File());
  f.Settle(f.Left->File());
  f.ExpectInStep("# notes\n\na\nb\nc\nleft\n");
}

// Four agents in step (the fourth's file takes only the first's memory); the user gives one line
// two different texts in two of them. Recorded as a conflict, it holds until the user resolves
// it: each edited file keeps its own text, the two files that were not edited keep theirs (no
// later fan-out of theirs merges the line the user replaced back in beside both new ones), and
// the resolved text goes into all four, with what a held-out file's user added meanwhile. The
// same whether the two saves settle within one quiet period or while sync is paused, with every
// artifact fanned out again at resume.
TEST(ReconcileTest, AnOverlapOfTwoAgentsHoldsOverEveryOtherAgentsCopy) {
  const std::string in_step =
      "# notes\n\n- Prefer small commits.\n- Run the tests before pushing.\n";
  const std::string left_text = "# notes\n\n- Prefer small commits.\n- Run all tests first.\n";
  const std::string right_text = "# notes\n\n- Prefer small commits.\n- Run no tests.\n";
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "edited while paused" : "edited within one quiet period");
    Fixture f;
    auto third = std::make_shared<PathAgent>("third", f.Root);
    auto fourth = std::make_shared<PathAgent>("fourth", f.Root);
    fourth->TakeOnlyFrom(f.Left->File());
    f.Extra = {third, fourth};
    f.OwnFolders = true;
    f.Save(third->File(), in_step);
    f.Save(fourth->File(), in_step);
    f.StartInStep(in_step);
    f.Settle(third->File());
    f.Settle(fourth->File());
    ASSERT_EQ(f.Conflicts(), 0u);

    if (paused) {
      ASSERT_FALSE(f.Pauses.PauseGlobal(0s));
    }
    f.Save(f.Left->File(), left_text);
    f.Save(f.Right->File(), right_text);
    f.Settle(f.Left->File());
    f.Settle(f.Right->File());
    if (paused) {
      ASSERT_FALSE(f.Pauses.ResumeGlobal());
      ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
      EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    }
    // A second pass, and every file read again, change nothing.
    for (int look = 0; look < 2; ++look) {
      SCOPED_TRACE(look);
      EXPECT_EQ(ReadFileOrDie(f.Left->File()), left_text);
      EXPECT_EQ(ReadFileOrDie(f.Right->File()), right_text);
      EXPECT_EQ(ReadFileOrDie(third->File()), in_step);
      EXPECT_EQ(ReadFileOrDie(fourth->File()), in_step);
      ASSERT_EQ(f.Conflicts(), 1u);
      ASSERT_TRUE(f.Engine->RefanOutAll(base::Background()));
      for (const auto& file : {f.Left->File(), f.Right->File(), third->File(), fourth->File()}) {
        f.Settle(file);
      }
    }
    // An edit of a file held out of the conflict waits with it, and is kept when the conflict is
    // resolved.
    const std::string held_out_edit =
        "# notes\n\n- Keep notes short.\n- Prefer small commits.\n- Run the tests before "
        "pushing.\n";
    f.Save(third->File(), held_out_edit);
    f.Settle(third->File());
    EXPECT_EQ(ReadFileOrDie(f.Left->File()), left_text);
    EXPECT_EQ(ReadFileOrDie(f.Right->File()), right_text);
    EXPECT_EQ(ReadFileOrDie(fourth->File()), in_step);

    const std::string chosen = "# notes\n\n- Prefer small commits.\n- Run the fast tests first.\n";
    auto outcome = f.Resolve(f.ConflictID(), chosen);
    ASSERT_TRUE(outcome) << outcome.error().Message();
    EngineTestPeer::Core(*f.Engine).WaitBackgroundIdle();
    for (const auto& file : {f.Left->File(), f.Right->File(), third->File(), fourth->File()}) {
      EXPECT_EQ(
          ReadFileOrDie(file),
          "# notes\n\n- Keep notes short.\n- Prefer small commits.\n- Run the fast tests first.\n")
          << file;
    }
    EXPECT_EQ(f.Conflicts(), 0u);
    // In step again: the next edit goes everywhere as it is.
    const std::string next =
        "# notes\n\n- Keep notes short.\n- Prefer small commits.\n- Run the fast tests first.\n"
        "- After the resolve.\n";
    f.Save(f.Left->File(), next);
    f.Settle(f.Left->File());
    for (const auto& file : {f.Left->File(), f.Right->File(), third->File(), fourth->File()}) {
      EXPECT_EQ(ReadFileOrDie(file), next) << file;
    }
    EXPECT_EQ(f.Conflicts(), 0u);
  }
}

}  // namespace

}  // namespace torvelin::syncd
