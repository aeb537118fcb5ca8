// The adapter plug-in proxy against the adapter plug-in double, a real child process started in
// its plug-in folder, and the store side of its imports and exports.

#include "internal/plugin/proxy/adapter_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/adapter/context_values.h"
#include "internal/adapter/errors.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/fakeadapter/fakeadapter.h"
#include "testing/temp_dir.h"

namespace torvelin::plugin::proxy {
namespace {

using namespace std::chrono_literals;
using fakeadapter::Settings;
using tcf::testutil::NewEvent;
using testing::WriteFileOrDie;

// Waits (at most 20 s) until n timers are armed on clock: the calls under test have begun to wait.
// A call that never arms its deadline fails the test instead of blocking it.
void AwaitTimers(base::FakeClock& clock, size_t n) {
  for (int i = 0; i < 2000 && clock.PendingTimers() < n; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(clock.PendingTimers(), n) << "no deadline armed";
}

class AdapterProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plug_ = testing::RealPath(tmp_.path()) + "/plug";
    notes_ = plug_ + "/notes";
    store_ = std::make_unique<tcf::Store>(tmp_.Join("store"));
    ASSERT_FALSE(store_->Init());
  }
  void TearDown() override {
    proxy_.reset();
    if (stream_) stream_->Close();
  }

  // Starts the double in its plug-in folder with settings and opens the proxy over it.
  base::Result<std::unique_ptr<Proxy>> Start(Settings s, AdapterProxyOptions options = {},
                                             const base::Context& ctx = base::Background()) {
    s.NotesDir = notes_;
    fakeadapter::WritePlugin(plug_, s.Name, TV_FAKEADAPTER, s);
    auto stream =
        ChildStream::Start(TV_FAKEADAPTER, {TV_FAKEADAPTER}, {}, 2, platform::ChildOptions{plug_});
    if (!stream) return std::unexpected(stream.error());
    stream_ = *stream;
    return Proxy::Open(ctx, stream_, "", "0.9", options);
  }
  Proxy& Open(Settings s = {}, AdapterProxyOptions options = {}) {
    auto p = Start(std::move(s), options);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    proxy_ = p ? std::move(*p) : nullptr;
    return *proxy_;
  }
  // A future's value, failing the test when it takes longer than 20 s: the call would never have
  // ended, and is ended by ending the plug-in.
  template <class T>
  T Within20s(std::future<T>& f) {
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not return";
      if (stream_) stream_->Close();
    }
    return f.get();
  }
  static Settings Faults(std::vector<std::string> faults) {
    Settings s;
    s.Faults = std::move(faults);
    return s;
  }
  std::string Note(const std::string& name, const std::string& text) {
    const std::string path = notes_ + "/" + name + ".note";
    WriteFileOrDie(path, text);
    return path;
  }
  tcf::Artifact Memory(const std::string& name) {
    tcf::Artifact a = tcf::testutil::NewRecord(tcf::kKindMemory, tcf::NewID(), name);
    EXPECT_FALSE(store_->WriteArtifact(a));
    return a;
  }
  std::vector<tcf::Event> Events(const tcf::Kind& kind, const std::string& id) {
    auto ev = store_->ReadEvents(kind, id);
    EXPECT_TRUE(ev.has_value());
    return ev ? *ev : std::vector<tcf::Event>{};
  }
  // Appends a create event by claude-code, giving the artifact a source path first.
  std::string ForeignMemory(const std::string& source_path) {
    tcf::Artifact a = Memory("CLAUDE.md");
    a.SourcePath = source_path;
    EXPECT_FALSE(store_->WriteArtifact(a));
    EXPECT_FALSE(store_->AppendEvent(tcf::kKindMemory, NewEvent(a.ArtifactID, "create", "")));
    return a.ArtifactID;
  }

  testing::TempDir tmp_;
  std::string plug_, notes_;
  std::unique_ptr<tcf::Store> store_;
  std::shared_ptr<ChildStream> stream_;
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(AdapterProxyTest, OpenTakesTheInitializeAnswer) {
  Settings named;
  named.Name = "notes";
  named.Version = "2.5.0";
  Proxy& p = Open(named);
  EXPECT_EQ(p.Name(), "notes");
  EXPECT_EQ(p.Version(), "2.5.0");
  EXPECT_EQ(p.InitializeResult().Kinds, std::vector<tcf::Kind>{tcf::kKindMemory});
  // Discovery asks the plug-in nothing: it answers the same once the plug-in is gone.
  stream_->Close();
  auto d = p.Discover();
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->Installed);
  EXPECT_EQ(d->Detail, "adapter plugin loaded (notes)");
  EXPECT_TRUE(d->GlobalRoots.empty());

  Settings other_abi;
  other_abi.ABI = "1.0";
  auto refused = Start(other_abi);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "plugin/proxy: abi_version mismatch — plugin \"1.0\", daemon \"1\"");
}

TEST_F(AdapterProxyTest, InitializeEndsWithItsContext) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), clock, 5s);
  auto open = std::async(std::launch::async,
                         [&, ctx = ctx] { return Start(Faults({"hang=initialize"}), {}, ctx); });
  AwaitTimers(clock, 1);
  clock.Advance(5s);
  auto p = Within20s(open);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "plugin/proxy: initialize: context deadline exceeded");
  EXPECT_TRUE(base::Is(p.error(), base::ErrDeadlineExceeded));
  cancel();
}

TEST_F(AdapterProxyTest, QueriesAnswerOrFallBack) {
  tcf::Artifact global = Memory("CLAUDE.md");
  tcf::Artifact in_project = global;
  in_project.Scope = tcf::kScopeProject;
  struct Case {
    std::vector<std::string> Faults;
    bool MemoryOnly;        // capabilities as answered, else the fallback
    bool Handles;           // HandlesFormat(memory, markdown)
    std::string PathError;  // of NativePath(global)
  };
  const Case cases[] = {
      {{}, true, true, ""},
      // A call that fails claims all four kinds and nothing else.
      {{"error=capabilities"}, false, true, ""},
      {{"error=handles_format"}, true, false, ""},
      {{"error=native_path"},
       true,
       true,
       "plugin rpc error -32000: fakeadapter: native_path failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Faults.empty() ? "no fault" : c.Faults[0]);
    Proxy& p = Open(Faults(c.Faults));
    adapter::Capabilities caps = p.Capabilities();
    EXPECT_EQ(caps.Name, "fake-notes");
    EXPECT_EQ(caps.Artifacts,
              (adapter::ArtifactSupport{true, !c.MemoryOnly, !c.MemoryOnly, !c.MemoryOnly}));
    EXPECT_TRUE(caps.NativeBasenames.empty() && caps.BasenameToKind.empty());
    EXPECT_EQ(p.HandlesFormat(tcf::kKindMemory, tcf::kFormatMarkdown), c.Handles);
    EXPECT_FALSE(p.HandlesFormat(tcf::kKindSkill, tcf::kFormatSkillMD));
    auto path = p.NativePath(global, "");
    if (!c.PathError.empty()) {
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error().Message(), c.PathError);
    } else {
      ASSERT_TRUE(path.has_value()) << path.error().Message();
      EXPECT_EQ(*path, notes_ + "/CLAUDE.md.note");
      auto none = p.NativePath(in_project, "/proj");
      ASSERT_TRUE(none.has_value());
      EXPECT_FALSE(none->has_value());
    }
    proxy_.reset();
    stream_->Close();
  }
}

// A line before the answer that is not the answer (here: a response to another id) is passed
// over; taking it as the answer would give every later call the answer of the one before.
TEST_F(AdapterProxyTest, AStrayLineDoesNotShiftLaterAnswers) {
  Proxy& p = Open(Faults({"stray=capabilities", "stray=handles_format", "stray=native_path"}));
  tcf::Artifact global = Memory("todo");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(p.Capabilities().Name, "fake-notes");
    EXPECT_TRUE(p.HandlesFormat(tcf::kKindMemory, tcf::kFormatMarkdown));
    auto path = p.NativePath(global, "");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    EXPECT_EQ(path->value_or(""), notes_ + "/todo.note");
  }
}

// A plug-in that stops answering holds a call only until its deadline; the call queued behind it
// gives up at its own, and the plug-in, ended, fails every later call at once.
TEST_F(AdapterProxyTest, AHungPlugInCostsOneDeadline) {
  base::FakeClock clock;
  Proxy& p = Open(Faults({"hang=native_path"}), AdapterProxyOptions{&clock, 5s, 30s});
  tcf::Artifact global = Memory("todo");
  auto hung = std::async(std::launch::async, [&] { return p.NativePath(global, ""); });
  AwaitTimers(clock, 1);
  auto queued = std::async(std::launch::async,
                           [&] { return p.HandlesFormat(tcf::kKindMemory, tcf::kFormatMarkdown); });
  AwaitTimers(clock, 2);
  clock.Advance(5s);
  auto path = Within20s(hung);
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(base::Is(path.error(), base::ErrDeadlineExceeded)) << path.error().Message();
  EXPECT_FALSE(Within20s(queued));
  auto later = std::async(std::launch::async, [&] { return p.Capabilities(); });
  EXPECT_EQ(Within20s(later).Artifacts, (adapter::ArtifactSupport{true, true, true, true}));
  auto exit = stream_->Exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->Signal, SIGKILL);
}

TEST_F(AdapterProxyTest, ImportRecordsEachItemAsThePlugIns) {
  Proxy& p = Open();
  const std::string note = Note("todo", "buy milk\n");
  auto ids = p.Import(adapter::WithCausedBy(base::Background(), "sha256:cause"), *store_, note);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  ASSERT_EQ(ids->size(), 1u);
  auto a = store_->ReadArtifact(tcf::kKindMemory, (*ids)[0]);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->TcfSchemaVersion, "1.0");
  EXPECT_EQ(a->Scope, tcf::kScopeGlobal);
  EXPECT_EQ(a->Name, "todo");
  EXPECT_EQ(a->SourcePath, note);
  auto events = Events(tcf::kKindMemory, a->ArtifactID);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, tcf::kEventTypeCreate);
  EXPECT_EQ(events[0].Provenance, (tcf::Provenance{"", "fake-notes", "", "0.1.0", "sha256:cause"}));
  auto memory = tcf::DecodeMemoryPayload(events[0]);
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->Content, "buy milk\n");

  // The same file again is the same artifact, one event further.
  Note("todo", "buy oat milk\n");
  auto again = p.Import(base::Background(), *store_, note);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, *ids);
  events = Events(tcf::kKindMemory, a->ArtifactID);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Type, tcf::kEventTypeUpdate);
  EXPECT_EQ(events[1].ParentHash, events[0].Hash);
  EXPECT_EQ(events[1].Provenance.CausedBy, "");

  // A file that is not one of the plug-in's imports nothing.
  WriteFileOrDie(tmp_.Join("other.txt"), "x");
  auto none = p.Import(base::Background(), *store_, tmp_.Join("other.txt"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The first items are kept and named on the error of the one that failed.
TEST_F(AdapterProxyTest, ImportStopsAtTheFirstFailingItem) {
  struct Case {
    std::string SecondKind;
    std::string Error;
  };
  const Case cases[] = {
      {"bogus", "kind"},  // the store refuses the record
      // A kind the plug-in did not declare.
      {tcf::kKindSkill, "plugin/proxy: plugin \"fake-notes\" did not declare kind \"skill\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.SecondKind);
    Proxy& p = Open(Faults({"second=" + c.SecondKind}));
    const std::string note = Note("todo-" + c.SecondKind, "text");
    auto ids = p.Import(base::Background(), *store_, note);
    ASSERT_FALSE(ids.has_value());
    EXPECT_NE(ids.error().Message().find(c.Error), std::string::npos) << ids.error().Message();
    const auto* partial = base::As<PartialImport>(ids.error());
    ASSERT_NE(partial, nullptr);
    ASSERT_EQ(partial->ArtifactIDs.size(), 1u);
    EXPECT_EQ(Events(tcf::kKindMemory, partial->ArtifactIDs[0]).size(), 1u);
    auto skill = store_->FindBySourcePath(tcf::kKindSkill, note + ".second");
    ASSERT_TRUE(skill.has_value());
    EXPECT_FALSE(skill->has_value());
    proxy_.reset();
    stream_->Close();
  }
}

// An item naming another agent's file (outside the folder imported from), or a file whose
// artifact another agent created, never adds to that artifact.
TEST_F(AdapterProxyTest, ImportNeverReachesAnotherAgentsArtifact) {
  const std::string claude_md = tmp_.Join("home/.claude/CLAUDE.md");
  const std::string claude_id = ForeignMemory(claude_md);
  Settings s = Faults({"outside"});
  s.OutsidePath = claude_md;
  Proxy& p = Open(s);
  auto outside = p.Import(base::Background(), *store_, Note("todo", "text"));
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().Message(),
            "plugin/proxy: source path \"" + claude_md + "\" lies outside \"" + notes_ + "\"");
  EXPECT_EQ(Events(tcf::kKindMemory, claude_id).size(), 1u);

  const std::string shared = Note("shared", "text");
  const std::string shared_id = ForeignMemory(shared);
  auto foreign = p.Import(base::Background(), *store_, shared);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Message(), "plugin/proxy: artifact " + shared_id + " at \"" + shared +
                                           "\" was not created by plugin \"fake-notes\"");
  EXPECT_EQ(Events(tcf::kKindMemory, shared_id).size(), 1u);
}

TEST_F(AdapterProxyTest, ExportHandsThePlugInTheCurrentPayload) {
  Proxy& p = Open();
  tcf::Artifact m = Memory("todo");
  tcf::Event first = NewEvent(m.ArtifactID, "create", "", "", 1);
  ASSERT_FALSE(store_->AppendEvent(tcf::kKindMemory, first));
  tcf::Event second = NewEvent(m.ArtifactID, "update", tcf::testutil::HashOf(first), "", 2);
  ASSERT_FALSE(store_->AppendEvent(tcf::kKindMemory, second));
  const std::string dest = notes_ + "/todo.note";
  ASSERT_FALSE(p.Export(base::Background(), *store_, m.ArtifactID, dest));
  EXPECT_EQ(testing::ReadFileOrDie(dest), "content 2");

  // Found as a conversation after the three other kinds: the plug-in gets it (and refuses it).
  tcf::Artifact conv = tcf::testutil::NewRecord(tcf::kKindConversation);
  ASSERT_FALSE(store_->WriteArtifact(conv));
  ASSERT_FALSE(
      store_->AppendEvent(tcf::kKindConversation, NewEvent(conv.ArtifactID, "create", "")));
  base::Error err = p.Export(base::Background(), *store_, conv.ArtifactID, dest);
  EXPECT_EQ(err.Message(), "plugin rpc error -32000: fakeadapter: kind conversation not kept");

  EXPECT_EQ(p.Export(base::Background(), *store_, "missing", dest).Message(),
            "plugin/proxy: artifact missing not found in any kind");
  tcf::Event redaction = NewEvent(m.ArtifactID, "redaction", tcf::testutil::HashOf(second), "", 3);
  ASSERT_FALSE(store_->AppendEvent(tcf::kKindMemory, redaction));
  EXPECT_TRUE(base::Is(p.Export(base::Background(), *store_, m.ArtifactID, dest),
                       adapter::ErrArtifactTombstoned));
}

// ---- the store side, without a plug-in ----

class ReconcilerTest : public AdapterProxyTest {
 protected:
  Reconciler Rec() {
    return Reconciler{*store_, "dev-1", "fake-notes",
                      "0.1.0", notes_,  {tcf::kKindMemory, tcf::kKindSkill},
                      nullptr};
  }
  proto::ImportedItem Item(const tcf::Kind& kind, const std::string& path) {
    return proto::ImportedItem{kind, tcf::kScopeGlobal, "todo", path,
                               tcf::testutil::MemoryPayloadJSON("text")};
  }
};

TEST_F(ReconcilerTest, MatchesByKindAndSourcePath) {
  const std::string path = notes_ + "/todo.note";
  auto created = Rec().Apply(base::Background(), Item(tcf::kKindMemory, path), "");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  auto updated = Rec().Apply(base::Background(), Item(tcf::kKindMemory, path), "c");
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ(*updated, *created);
  auto events = Events(tcf::kKindMemory, *created);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].ParentHash, events[0].Hash);
  EXPECT_EQ(events[1].Provenance.DeviceID, "dev-1");
  // Another kind at the same path is another artifact.
  auto skill = Rec().Apply(base::Background(), Item(tcf::kKindSkill, path), "");
  ASSERT_TRUE(skill.has_value()) << skill.error().Message();
  EXPECT_NE(*skill, *created);
}

TEST_F(ReconcilerTest, RefusesWhatIsNotThePlugIns) {
  const std::string foreign = notes_ + "/foreign.note";
  ForeignMemory(foreign);
  struct Case {
    proto::ImportedItem Item;
    std::string Error;
  };
  const Case cases[] = {
      {Item(tcf::kKindTool, notes_ + "/t.note"), "did not declare kind \"tool\""},
      {Item(tcf::kKindMemory, tmp_.Join("elsewhere.md")), "lies outside"},
      {Item(tcf::kKindMemory, notes_ + "/../plug.note"), "lies outside"},
      {Item(tcf::kKindMemory, notes_), "lies outside"},
      {Item(tcf::kKindMemory, foreign), "was not created by plugin \"fake-notes\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Item.SourcePath);
    auto r = Rec().Apply(base::Background(), c.Item, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(c.Error), std::string::npos) << r.error().Message();
  }
  auto listed = store_->ListArtifacts(tcf::kKindMemory);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);  // the foreign one alone

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = Rec().Apply(ctx, Item(tcf::kKindMemory, notes_ + "/x.note"), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
}

// A refused append leaves no new artifact behind; an existing one keeps only its new update time.
TEST_F(ReconcilerTest, AFailedAppendLeavesNoEmptyArtifact) {
  const std::string path = notes_ + "/todo.note";
  auto kept = Rec().Apply(base::Background(), Item(tcf::kKindMemory, path), "");
  ASSERT_TRUE(kept.has_value());
  const base::Error full = base::NewError("store full");
  store_->IngestGate = [&] { return full; };
  auto r = Rec().Apply(base::Background(), Item(tcf::kKindMemory, notes_ + "/new.note"), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), full)) << r.error().Message();
  auto update = Rec().Apply(base::Background(), Item(tcf::kKindMemory, path), "");
  ASSERT_FALSE(update.has_value());
  auto listed = store_->ListArtifacts(tcf::kKindMemory);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ArtifactID, *kept);
  EXPECT_EQ(Events(tcf::kKindMemory, *kept).size(), 1u);
}

TEST(ReplayCurrentPayload, TakesTheLastPayloadEventAsItIs) {
  auto ev = [](const char* type, std::string payload) {
    tcf::Event e;
    e.Type = type;
    e.Payload.Bytes = std::move(payload);
    return e;
  };
  struct Case {
    std::string Name;
    std::vector<tcf::Event> Events;
    std::string Want;  // the payload, or the error's text
    bool Ok;
  };
  const Case cases[] = {
      {"none", {}, "plugin/proxy: no events to replay", false},
      {"update after create", {ev("create", "1"), ev("update", "2")}, "2", true},
      {"resolution counts", {ev("create", "1"), ev("resolution", "3")}, "3", true},
      {"others pass over",
       {ev("create", "1"), ev("snapshot", "9"), ev("baseline", "9"), ev("redaction", "9"),
        ev("fork", "9"), ev("merge", "9")},
       "1",
       true},
      {"the last one is empty",
       {ev("create", "1"), ev("update", "")},
       "plugin/proxy: no create/update/resolution events in log",
       false},
      {"no payload event",
       {ev("snapshot", "1")},
       "plugin/proxy: no create/update/resolution events in log",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = ReplayCurrentPayload(c.Events);
    ASSERT_EQ(got.has_value(), c.Ok);
    EXPECT_EQ(c.Ok ? *got : got.error().Message(), c.Want);
  }
}

}  // namespace
}  // namespace torvelin::plugin::proxy
