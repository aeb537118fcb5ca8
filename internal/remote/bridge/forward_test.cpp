/*
 * Runs a Forwarder against a real store, with fake providers and a recording publisher, and checks
 * what is handed over, which notices are raised and which heads count as sent. The fixture's Reset
 * puts the providers into working order and calls Start, which builds a fresh RemoteHeads and
 * Forwarder around them; a test then writes artifacts, calls ForwardCommitted and reads back the
 * publisher, the bus and the log. Envelopes are opened as the second device, so a pass means that
 * the recipient can read them. A derived fixture tunes envelopes to an exact byte size for the
 * lane caps, and the last test replaces providers while eight threads forward.
 */
#include "internal/remote/bridge/forward.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/remote/bridge/forward_test_util.h"
#include "internal/remote/bridge/head_key.h"
#include "internal/remote/bridge/recording_publisher.h"
#include "internal/remote/bridge/retained_state.h"
#include "internal/remote/wire/compress.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/remote/wire/envelope_v1.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/conversation/conversation_test_util.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::bridge {
namespace {

using remote::wire::testutil::Account;
using remote::wire::testutil::FakeNamespaceKeys;
using remote::wire::testutil::NamespaceKeyOf;
using remote::wire::testutil::NewAccount;
using tcf::Event;
using testutil::CapableRecordingPublisher;
using testutil::RecordingPublisher;

// The sending device, and below it the receiving one. Both are canonical lower-case UUIDs, so
// IsUUIDDeviceID accepts either as an origin.
constexpr char kLocal[] = "0190a5c4-7d2e-7b3a-9c1d-0000000000a1";
constexpr char kPeer[] = "0190a5c4-7d2e-7b3a-9c1d-0000000000a2";
constexpr char kProjectID[] = "codehost/team/app";

// The engine's event bus.
class Bus {
 public:
  void Publish(const std::string& topic, const base::JsonValue& body) {
    base::MutexLock lock(mu_);
    notices_.emplace_back(topic, body);
  }
  // Returns a copy made under the lock, so a test can walk through the notices while other threads
  // publish.
  std::vector<std::pair<std::string, base::JsonValue>> Notices() {
    base::MutexLock lock(mu_);
    return notices_;
  }
  void Clear() {
    base::MutexLock lock(mu_);
    notices_.clear();
  }

 private:
  base::Mutex mu_;
  std::vector<std::pair<std::string, base::JsonValue>> notices_ TV_GUARDED_BY(mu_);
};

// Keeps the level, text and attribute keys of each line and leaves out the values. It accepts any
// level, so the silent skips in the gate table are proven silent at debug level too.
class RecordingLog : public base::Logger {
 public:
  bool Enabled(base::LogLevel) const override { return true; }
  void Log(base::LogLevel level, std::string_view msg,
           std::span<const base::LogAttr> attrs) override {
    base::MutexLock lock(mu_);
    Line line{level, std::string(msg), {}};
    for (const base::LogAttr& a : attrs) line.Keys.push_back(a.Key);
    lines_.push_back(std::move(line));
  }
  struct Line {
    base::LogLevel Level;
    std::string Msg;
    std::vector<std::string> Keys;
  };
  std::vector<Line> Lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }
  void Clear() {
    base::MutexLock lock(mu_);
    lines_.clear();
  }
  // Counts lines whose text equals msg exactly; a line that merely contains it does not count.
  int Count(std::string_view msg) {
    base::MutexLock lock(mu_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.Msg == msg; }));
  }

 private:
  base::Mutex mu_;
  std::vector<Line> lines_ TV_GUARDED_BY(mu_);
};

// Sorted, so a comparison checks which keys a body has and not the order they were added in.
// Expected lists therefore have to be written in alphabetical order.
std::vector<std::string> Keys(const base::JsonValue& body) {
  std::vector<std::string> keys;
  for (const auto& m : body.Members()) keys.push_back(m.Key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Text of n characters that compresses poorly (64 symbols, a fixed seed).
std::string NoisyText(std::size_t n, unsigned seed = 7) {
  // 26 + 26 + 10 + 2 = 64 symbols, so a character carries 6 bits and compression can save about a
  // quarter at most.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The generator's sequence is fixed by the C++ standard, so the same seed gives the same text on
  // every platform, and sizes measured once hold for a second call.
  std::mt19937 rng(seed);
  std::string out(n, 'a');
  for (char& c : out) c = kAlphabet[rng() % 64];
  return out;
}

// Owns the providers, the engine and the head marks. The Forwarder holds plain pointers to them,
// so replacing one of these members means building a new Forwarder before the next call.
class ForwardTest : public tcf::testutil::StoreFixture {
 public:  // the gate table's cases shape the fixture
  void SetUp() override {
    StoreFixture::SetUp();
    // Has to exist before Reset, which derives the snapshots, the namespace key and the recipients
    // from it.
    TestAccount = NewAccount({kLocal, kPeer});
    Reset();
  }

  // Every provider as a working account has it, nothing recorded, signed mode.
  void Reset() {
    // An empty error switches the fake's failure off again, which undoes what an earlier case in
    // the gate table did.
    Rosters.Fail({});
    Rosters.Set("account", testutil::AccountSnapshot(TestAccount));
    // Both scopes are installed, so a case can change one of them and leave the other in order.
    Rosters.Set("namespace", testutil::NamespaceSnapshot(TestAccount));
    NamespaceKeys.Install(NamespaceKeyOf(TestAccount));
    Resolver.Fail({});
    Resolver.Set(testutil::AccountRecipients(TestAccount));
    SenderKeys.Fail = false;
    Publisher.Clear();
    EventBus.Clear();
    Log.Clear();
    // A new engine also forgets the artifacts a case excluded through Exclude.
    Engine = std::make_unique<testutil::FakeForwardEngine>(&GetStore());
    Engine->SetPublisher(&Publisher);
    Engine->SetResolver(&Resolver);
    Engine->SetRosters(&Rosters);
    Engine->SetIdentity(&SenderKeys);
    Engine->SetNamespaceKeys(&NamespaceKeys);
    Engine->SetLocalDeviceID(kLocal);
    // Comes last: until Start runs, the previous Forwarder still points at the engine that was
    // just replaced.
    Start(true);
  }

  // A fresh forwarding with empty head marks, in signed or legacy mode.
  void Start(bool signed_mode, const project::Registry* projects = nullptr) {
    // New head marks mean that no head counts as sent and no device is known as a remote origin.
    // The callback reads Engine when it is called, so a later SetLocalDeviceID takes effect.
    Heads = std::make_unique<RemoteHeads>(
        RemoteHeads::Config{&Clock, [this] { return Engine->LocalDeviceID(); }, nullptr},
        RepublishedHeadIndex{});
    ForwarderConfig cfg;
    cfg.Store = &GetStore();
    cfg.Projects = projects;
    cfg.RequireEnvelopeV2 = signed_mode;
    cfg.Logger = &Log;
    // The bus belongs to the fixture, so notices from a Forwarder built later land in the same
    // list.
    cfg.Publish = [this](const std::string& t, const base::JsonValue& b) {
      EventBus.Publish(t, b);
    };
    cfg.Heads = Heads.get();
    cfg.Engine = Engine.get();
    ForwarderUnderTest = std::make_unique<Forwarder>(std::move(cfg));
  }

  // An artifact of kind whose events are given as (type, payload); each made by device.
  std::string Make(std::string_view kind,
                   const std::vector<std::pair<std::string, std::string>>& evs,
                   std::function<void(tcf::Artifact&)> shape = nullptr,
                   const std::string& device = kLocal) {
    tcf::Artifact a = tcf::testutil::NewRecord(kind);
    // The shape is applied before the record is written, so the store holds the scope and project
    // the case asks for.
    if (shape) shape(a);
    // Store writes return an error value, so false means success.
    EXPECT_FALSE(GetStore().WriteArtifact(a));
    for (const auto& [type, payload] : evs) Add(kind, a.ArtifactID, type, payload, device);
    return a.ArtifactID;
  }
  // Appends one event as a commit would: its parent is the newest event of the same branch, or
  // empty for the first.
  Event Add(std::string_view kind, const std::string& id, const std::string& type,
            const std::string& payload, const std::string& device = kLocal,
            const std::string& branch = "") {
    // An empty branch is looked up as "main", although the event itself keeps the empty name.
    auto last = GetStore().LastEventByBranch(kind, id, branch.empty() ? "main" : branch);
    std::string parent = last && last->Found ? last->Header.Hash : std::string();
    Event ev = tcf::testutil::NewEvent(id, type, parent, branch, ++Seq);
    // Device and payload are filled in before the hash is taken. Changing either afterwards would
    // leave the event with a hash that does not match it.
    ev.Provenance.DeviceID = device;
    ev.Payload = payload.empty() ? base::RawJSON{} : base::RawJSON{payload};
    ev.Hash = tcf::testutil::HashOf(ev);
    EXPECT_FALSE(GetStore().AppendEvent(kind, ev));
    return ev;
  }
  // One create event, so a forwarded memory from this helper has sequence 1.
  std::string Memory(std::function<void(tcf::Artifact&)> shape = nullptr,
                     const std::string& device = kLocal) {
    return Make(
        tcf::kKindMemory,
        {{tcf::kEventTypeCreate, tcf::testutil::MemoryPayloadJSON("# Notes\nuse tabs\n").Bytes}},
        std::move(shape), device);
  }
  // Two turns in the create event and, by default, one more in the update: two events in the
  // history and three turns in the materialized state.
  std::string Conversation(const std::vector<std::string>& more_turns = {"and then?"}) {
    return Make(tcf::kKindConversation,
                {{tcf::kEventTypeCreate, tcf::testutil::Full({"hello", "hi there"})},
                 {tcf::kEventTypeUpdate, tcf::testutil::Delta(more_turns)}});
  }
  // Gives the memory record a namespace ID the store would not write (as an older or damaged
  // record may hold).
  void RewriteNamespace(const std::string& id, const std::string& from, const std::string& to) {
    // Edits the record's file directly, going round the store's own checks.
    const std::string path = RecordPath(tcf::kKindMemory, id);
    std::string text = ::torvelin::testing::ReadFileOrDie(path);
    const std::size_t at = text.find(from);
    // A failed assertion leaves this helper but not the calling test.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    ::torvelin::testing::WriteFileOrDie(path, text);
  }
  // On a store error it records a failure and returns an empty event, so the caller's own
  // comparisons still run.
  Event Last(std::string_view kind, const std::string& id) {
    auto last = GetStore().LastEvent(kind, id);
    EXPECT_TRUE(last && last->Found);
    return last ? last->Header : Event{};
  }

  Account TestAccount;
  testutil::FakeRosters Rosters;
  // Made from a separate account with the same device IDs. Envelopes signed with it must open
  // against TestAccount's roster, so the tests rely on NewAccount giving the same identity for the
  // same IDs.
  testutil::FakeKeys SenderKeys{NewAccount({kLocal, kPeer}).Sender()};
  FakeNamespaceKeys NamespaceKeys;
  testutil::FakeResolver Resolver;
  RecordingPublisher Publisher;
  Bus EventBus;
  RecordingLog Log;
  base::FakeClock Clock{base::Time::Unix(1704067200, 0)};
  std::unique_ptr<testutil::FakeForwardEngine> Engine;
  std::unique_ptr<RemoteHeads> Heads;
  std::unique_ptr<Forwarder> ForwarderUnderTest;
  // Counts on across artifacts, so two events made in one test do not share a number.
  int64_t Seq = 0;
};

// Every gate in both modes: what is forwarded, which notice is raised with exactly which keys,
// and that the silent skips raise nothing and log nothing.
TEST_F(ForwardTest, GateTable) {
  // A real registry with a single entry for kProjectID. A project with another ID is therefore
  // refused, which the "gone" case uses.
  torvelin::testing::TempDir dir;
  const std::string project_dir = dir.Join("app");
  ASSERT_EQ(::mkdir(project_dir.c_str(), 0755), 0);
  auto registry = project::Registry::New(dir.Join("state/projects.json"));
  ASSERT_TRUE(registry.has_value()) << registry.error().Message();
  project::Entry entry;
  entry.ID = kProjectID;
  entry.Path = project_dir;
  entry.VCS = "git";
  ASSERT_FALSE((*registry)->Add(entry));

  // Returns a function that shapes an artifact. It captures copies, so it does not depend on the
  // lifetime of the argument.
  auto in_project = [&](const std::string& project_id) {
    return [=](tcf::Artifact& a) {
      a.Scope = tcf::kScopeProject;
      a.Project = project::ProjectInfo{project_id, project_dir, "git", false};
    };
  };
  auto in_namespace = [](const std::string& ns) {
    return [=](tcf::Artifact& a) {
      a.Scope = tcf::kScopeNamespace;
      a.NamespaceID = ns;
    };
  };
  const std::string ns = remote::wire::testutil::kNamespaceID;
  // Some refusals exist in one mode only: the trust state matters in signed mode, the resolver in
  // legacy mode. The remaining cases run in both.
  enum Modes { kBoth, kSigned, kLegacy };
  struct Case {
    const char* Name;
    Modes Mode;
    // Shapes the world and returns the artifact to forward.
    std::function<std::string(ForwardTest&)> Setup;
    // Also fixes the number of events expected at the publisher, since a memory uses the live lane
    // alone: one or none.
    bool Forwarded;
    std::string Topic;  // "" = no notice
    std::vector<std::string> Keys;
    // Compared in full, because the notice's reason is a text that listeners can see.
    std::string Reason;
  };
  // Drops raised once the event is known carry its ID. The shorter list is for the project
  // refusal, which comes before the event is read, and for the pauses.
  const std::vector<std::string> kDropKeys = {"artifact_id", "event_id", "reason"};
  const std::vector<std::string> kShortKeys = {"artifact_id", "reason"};
  const std::string kPaused = kTopicOutboundPaused, kDropped = kTopicOutboundDropped;
  // The table runs from the checks shared by both modes to the trust state and then the
  // recipients. An empty topic on a refused case means that it must leave no notice and no log
  // line.
  const Case cases[] = {
      {"forwarded", kBoth, [](ForwardTest& t) { return t.Memory(); }, true, "", {}, ""},
      {"no publisher",
       kBoth,
       [](ForwardTest& t) {
         // Without a publisher the call ends before the artifact is looked up.
         t.Engine->SetPublisher(nullptr);
         return t.Memory();
       },
       false,
       "",
       {},
       ""},
      {"not found", kBoth, [](ForwardTest&) { return tcf::NewID(); }, false, "", {}, ""},
      {"no event",
       kBoth,
       [](ForwardTest& t) { return t.Make(tcf::kKindMemory, {}); },
       false,
       "",
       {},
       ""},
      {"echo of a remote origin",
       kBoth,
       [](ForwardTest& t) {
         // The peer is known as a remote origin and the event bears its ID, so sending it would
         // return the event to where it came from.
         t.Heads->MarkRemoteOrigin(kPeer);
         return t.Memory(nullptr, kPeer);
       },
       false,
       "",
       {},
       ""},
      {"authorized project",
       kBoth,
       [&](ForwardTest& t) { return t.Memory(in_project(kProjectID)); },
       true,
       "",
       {},
       ""},
      {"project not authorized", kBoth,
       [&](ForwardTest& t) { return t.Memory(in_project("codehost/team/gone")); }, false, kDropped,
       kShortKeys, "project authorization revoked"},
      {"rules keep it local", kBoth,
       [](ForwardTest& t) {
         // The artifact has to exist first, since the exclusion goes by its ID.
         std::string id = t.Memory();
         t.Engine->Exclude(id);
         return id;
       },
       false, kDropped, kDropKeys, "route.remote=exclude"},
      {"namespace identity not a UUIDv7", kBoth,
       [&](ForwardTest& t) {
         // Written with a valid namespace and then changed on disk, because the store would refuse
         // the bad value.
         std::string id = t.Memory(in_namespace(ns));
         t.RewriteNamespace(id, ns, "team-space");
         return id;
       },
       false, kPaused, kShortKeys, "invalid authenticated namespace identity"},
      {"namespace scope",
       kBoth,
       [&](ForwardTest& t) { return t.Memory(in_namespace(ns)); },
       true,
       "",
       {},
       ""},
      // Signed mode: the trust state.
      {"no roster provider", kSigned,
       [](ForwardTest& t) {
         t.Engine->SetRosters(nullptr);
         return t.Memory();
       },
       false, kPaused, kShortKeys, "verified roster or signing identity unavailable"},
      {"no identity provider", kSigned,
       [](ForwardTest& t) {
         t.Engine->SetIdentity(nullptr);
         return t.Memory();
       },
       false, kPaused, kShortKeys, "verified roster or signing identity unavailable"},
      {"roster error", kSigned,
       [](ForwardTest& t) {
         // The provider is present but its read fails, which pauses with a different reason than a
         // missing provider.
         t.Rosters.Fail(base::NewError("roster: chain broken"));
         return t.Memory();
       },
       false, kPaused, kShortKeys, "verified roster or security barrier stale"},
      {"zero barrier", kSigned,
       [](ForwardTest& t) {
         // Everything else in the snapshot stays valid, so the barrier alone causes the pause.
         RosterSnapshot s = testutil::AccountSnapshot(t.TestAccount);
         s.BarrierID = {};
         t.Rosters.Set("account", s);
         return t.Memory();
       },
       false, kPaused, kShortKeys, "verified roster or security barrier stale"},
      {"account scope in namespace key mode",
       kSigned,
       [](ForwardTest& t) {
         // The snapshot is a valid one but of the wrong kind: an account artifact must not be
         // sealed in the namespace key mode. The refusal is silent.
         t.Rosters.Set("account", testutil::NamespaceSnapshot(t.TestAccount));
         return t.Memory();
       },
       false,
       "",
       {},
       ""},
      {"account scope with a key version",
       kSigned,
       [](ForwardTest& t) {
         // The key mode fits the account here and only the version is wrong, which tests the
         // second half of that condition.
         RosterSnapshot s = testutil::AccountSnapshot(t.TestAccount);
         s.KeyVersion = 1;
         t.Rosters.Set("account", s);
         return t.Memory();
       },
       false,
       "",
       {},
       ""},
      {"namespace scope in recipient-wrap mode",
       kSigned,
       [&](ForwardTest& t) {
         // The reverse mismatch: a namespace artifact meets a snapshot that wraps for single
         // recipients and has no namespace key version.
         t.Rosters.Set("namespace", testutil::AccountSnapshot(t.TestAccount));
         return t.Memory(in_namespace(ns));
       },
       false,
       "",
       {},
       ""},
      {"namespace key provider missing",
       kSigned,
       [&](ForwardTest& t) {
         t.Engine->SetNamespaceKeys(nullptr);
         return t.Memory(in_namespace(ns));
       },
       false,
       "",
       {},
       ""},
      {"namespace key not finalized",
       kSigned,
       [&](ForwardTest& t) {
         // The version and roster match, so the refusal can only come from the missing final
         // state.
         auto k = NamespaceKeyOf(t.TestAccount);
         k.Finalized = false;
         t.NamespaceKeys.Install(k);
         return t.Memory(in_namespace(ns));
       },
       false,
       "",
       {},
       ""},
      {"namespace key of another roster",
       kSigned,
       [&](ForwardTest& t) {
         // One flipped bit in the roster hash is enough: the key then belongs to a different
         // roster and nothing is sent.
         auto k = NamespaceKeyOf(t.TestAccount);
         k.IssuedRosterHash[0] ^= 1;
         t.NamespaceKeys.Install(k);
         return t.Memory(in_namespace(ns));
       },
       false,
       "",
       {},
       ""},
      {"signing identity unavailable",
       kSigned,
       [](ForwardTest& t) {
         // The provider is set but cannot give the identity. Unlike the missing provider above,
         // this is a silent refusal.
         t.SenderKeys.Fail = true;
         return t.Memory();
       },
       false,
       "",
       {},
       ""},
      {"resolver not consulted",
       kSigned,
       [](ForwardTest& t) {
         // A resolver that fails shows that signed mode takes its devices from the roster: the
         // event goes out all the same.
         t.Resolver.Fail(base::NewError("recipient resolver: refresh failed"));
         return t.Memory();
       },
       true,
       "",
       {},
       ""},
      // Legacy mode: the recipients.
      {"resolver fails", kLegacy,
       [](ForwardTest& t) {
         t.Resolver.Fail(base::NewError("recipient resolver: refresh failed"));
         return t.Memory();
       },
       false, kDropped, kDropKeys, "no recipients (refusing to send plaintext)"},
      {"resolver finds only a device without an ID", kLegacy,
       [](ForwardTest& t) {
         // The entry is dropped for its empty ID and the list becomes empty, so the reason is the
         // same as for no recipients.
         t.Resolver.Set({Recipient{"", {}}});
         return t.Memory();
       },
       false, kDropped, kDropKeys, "no recipients (refusing to send plaintext)"},
      {"no resolver", kLegacy,
       [](ForwardTest& t) {
         t.Engine->SetResolver(nullptr);
         return t.Memory();
       },
       false, kDropped, kDropKeys, "no recipients (refusing to send plaintext)"},
      {"roster provider not needed",
       kLegacy,
       [](ForwardTest& t) {
         // Legacy mode works without the signed mode's providers.
         t.Engine->SetRosters(nullptr);
         t.Engine->SetIdentity(nullptr);
         return t.Memory();
       },
       true,
       "",
       {},
       ""},
  };
  for (const Case& c : cases) {
    for (bool signed_mode : {true, false}) {
      // A case bound to one mode is skipped in the other, and a kBoth case passes here twice.
      if ((c.Mode == kSigned && !signed_mode) || (c.Mode == kLegacy && signed_mode)) continue;
      SCOPED_TRACE(std::string(c.Name) + (signed_mode ? " (signed)" : " (legacy)"));
      // Reset builds a signed Forwarder without a registry; the Start after it builds the one this
      // round uses, with the right mode and the registry.
      Reset();
      Start(signed_mode, registry->get());
      // Setup runs after Start, because a case may mark a remote origin on the head marks that
      // Start creates.
      const std::string id = c.Setup(*this);
      // Noted before the call, so the check further down sees only the resolver calls that
      // forwarding itself makes.
      const int resolver_calls = Resolver.Calls.load();
      EventBus.Clear();
      EXPECT_EQ(ForwarderUnderTest->ForwardCommitted(id), c.Forwarded);
      EXPECT_EQ(Publisher.Count(), c.Forwarded ? 1u : 0u);
      const auto notices = EventBus.Notices();
      if (c.Topic.empty()) {
        EXPECT_TRUE(notices.empty());
      } else {
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].first, c.Topic);
        EXPECT_EQ(Keys(notices[0].second), c.Keys);
        EXPECT_EQ(notices[0].second.Find("reason")->AsString(), c.Reason);
        EXPECT_EQ(notices[0].second.Find("artifact_id")->AsString(), id);
      }
      // The recipient line is logged at the end of Gate, so a silent refusal has to happen before
      // it.
      if (!c.Forwarded && c.Topic.empty()) {
        EXPECT_TRUE(Log.Lines().empty());
      }
      if (signed_mode) {
        EXPECT_EQ(Resolver.Calls.load(), resolver_calls);
      }
      if (!c.Forwarded) continue;
      const OutboundEvent o = Publisher.Events().front();
      const Event ev = Last(tcf::kKindMemory, id);
      EXPECT_EQ(o.Lane, kLaneLive);
      EXPECT_EQ(o.EventID, ev.EventID);
      EXPECT_EQ(o.EventHash, ev.Hash);
      EXPECT_EQ(o.Origin, kLocal);
      EXPECT_EQ(o.Sequence, 1u);
      // The event was stored with an empty branch name and leaves with the normalised one.
      EXPECT_EQ(o.BranchID, "main");
      EXPECT_EQ(o.SourceAgent, "claude-code");
      EXPECT_EQ(Log.Count("remote: outbound recipient set resolved"), 1);
      const tcf::Artifact a = *Engine->FindArtifact(id);
      if (a.Scope == tcf::kScopeProject) {
        EXPECT_EQ(o.ProjectID, kProjectID);
        // The generation must be the registry entry's, as the publisher gets it along with the
        // project ID.
        EXPECT_EQ(o.ProjectAuthorizationGeneration,
                  (*registry)->Get(kProjectID)->AuthorizationGeneration);
      } else {
        EXPECT_EQ(o.ProjectID, "");
      }
      EXPECT_EQ(o.NamespaceID, a.Scope == tcf::kScopeNamespace ? ns : "");
      if (signed_mode) {
        // The expected values are built anew from the account and not read from the fake provider.
        const RosterSnapshot s = a.Scope == tcf::kScopeNamespace
                                     ? testutil::NamespaceSnapshot(TestAccount)
                                     : testutil::AccountSnapshot(TestAccount);
        EXPECT_EQ(o.KeyMode, s.KeyMode);
        EXPECT_EQ(o.KeyVersion, s.KeyVersion);
        EXPECT_EQ(o.SecurityBarrierID, TestAccount.Barrier);
        EXPECT_EQ(o.SecurityGeneration, 5u);
        EXPECT_EQ(o.AccessGeneration, TestAccount.Roster.Manifest.Manifest.AccessGeneration);
        EXPECT_EQ(o.AccessSetHash, TestAccount.Roster.Manifest.Manifest.AccessSetHash);
        // Opened with the peer's private key, so this proves that the envelope was sealed for the
        // other device and that it holds the committed event.
        auto opened =
            remote::wire::OpenEnvelopeV2(o.Bytes, kPeer, &NamespaceKeys, TestAccount.Roster,
                                         TestAccount.Device(kPeer).WrapPrivate, nullptr);
        ASSERT_FALSE(opened.Err) << opened.Err.Message();
        EXPECT_EQ(opened.Body.Event.Hash, ev.Hash);
      } else {
        // Without a roster these fields keep their defaults.
        EXPECT_EQ(o.KeyMode, "");
        EXPECT_EQ(o.SecurityBarrierID, (std::array<uint8_t, 32>{}));
        EXPECT_EQ(o.AccessGeneration, 0u);
        // The version 1 function is used here, which also shows that the legacy mode did not
        // produce a later envelope.
        auto opened =
            remote::wire::OpenEnvelope(o.Bytes, kPeer, TestAccount.Device(kPeer).WrapPrivate);
        ASSERT_TRUE(opened.has_value()) << opened.error().Message();
        EXPECT_EQ(opened->Event.Hash, ev.Hash);
      }
    }
  }
}

// A conversation sends its delta live and its full state retained; the retained event, opened by
// the other device, holds the materialized state aligned to the committed event.
TEST_F(ForwardTest, ConversationRetainedStateIsAlignedToTheCommittedEvent) {
  const std::string id = Conversation();
  const Event committed = Last(tcf::kKindConversation, id);
  ASSERT_TRUE(ForwarderUnderTest->ForwardCommitted(id));
  const auto events = Publisher.Events();
  // The live event is handed over before the retained one, and the indexes below depend on that
  // order.
  ASSERT_EQ(events.size(), 2u);
  const OutboundEvent& live = events[0];
  const OutboundEvent& retained = events[1];
  EXPECT_EQ(live.Lane, kLaneLive);
  EXPECT_EQ(live.EventID, committed.EventID);
  EXPECT_EQ(live.EventHash, committed.Hash);
  EXPECT_EQ(live.CheckpointAlignmentHash, "");
  EXPECT_EQ(retained.Lane, kLaneRetained);
  EXPECT_EQ(retained.EventID, RetainedWireEventID(committed.EventID, kLocal));
  // The suffix is "-r", "-" and 8 hex digits: 2 + 1 + 8 = 11 characters.
  EXPECT_EQ(retained.EventID.size(), committed.EventID.size() + 11);
  // The validator returns an error, so false means that the ID is accepted.
  EXPECT_FALSE(tcf::ValidateWireEventID(retained.EventID));
  // The retained event points at the committed one through this field, while its own EventHash is
  // that of the state.
  EXPECT_EQ(retained.CheckpointAlignmentHash, committed.Hash);
  EXPECT_EQ(retained.ParentHash, committed.ParentHash);
  EXPECT_EQ(retained.Type, committed.Type);
  EXPECT_EQ(retained.Sequence, 2u);
  EXPECT_FALSE(retained.Clear);

  // No namespace key provider is needed to open an event of the account scope.
  auto opened = remote::wire::OpenEnvelopeV2(retained.Bytes, kPeer, nullptr, TestAccount.Roster,
                                             TestAccount.Device(kPeer).WrapPrivate, nullptr);
  ASSERT_FALSE(opened.Err) << opened.Err.Message();
  const Event& state = opened.Body.Event;
  EXPECT_EQ(state.AlignedHead, committed.Hash);
  EXPECT_EQ(state.AlignedEventID, committed.EventID);
  // The hash outside the envelope must be that of the state inside it, not the committed event's.
  EXPECT_EQ(state.Hash, retained.EventHash);
  // The wire ID is also part of the sealed header, so both places have to name the same one.
  EXPECT_EQ(opened.Header->Routing.WireEventID, retained.EventID);
  auto head = tcf::MaterializedConversationHeadFromStore(GetStore(), id);
  ASSERT_TRUE(head && head->Found);
  // The state is materialized a second time straight from the store and compared byte for byte.
  EXPECT_EQ(state.Payload.Bytes, tcf::EncodePayload(head->Payload)->Bytes);
  // Two turns from the create event and one from the delta.
  EXPECT_EQ(head->Payload.Events.size(), 3u);

  // Both lanes sent: the head counts as published under the roster's devices.
  const std::string fingerprint = std::string(kLocal) + "\n" + kPeer;
  // The fingerprint above is written out by hand, as the two device IDs with a line break between
  // them, so a change of its form would show up here.
  const tcf::Artifact a = *Engine->FindArtifact(id);
  EXPECT_FALSE(Heads->ShouldRepublishLocalRemoteHead(id, "main", a.HeadEventHash, fingerprint));
}

// A branch whose state ends in a redaction: a signed retained clear; in the legacy mode no
// retained event at all (receivers refuse an unsigned clear) and the live lane carries the
// redaction.
TEST_F(ForwardTest, RedactedStateSendsASignedClearAndNoLegacyClear) {
  for (bool signed_mode : {true, false}) {
    SCOPED_TRACE(signed_mode ? "signed" : "legacy");
    Publisher.Clear();
    // Fresh head marks for each mode, so the second round does not profit from marks of the first.
    Start(signed_mode);
    const std::string id = Conversation();
    // The redaction has an empty payload and becomes the newest event, so it is the one that is
    // forwarded.
    Add(tcf::kKindConversation, id, tcf::kEventTypeRedaction, "");
    const Event redaction = Last(tcf::kKindConversation, id);
    ASSERT_TRUE(ForwarderUnderTest->ForwardCommitted(id));
    const auto events = Publisher.Events();
    ASSERT_EQ(events.size(), signed_mode ? 2u : 1u);
    EXPECT_EQ(events[0].Lane, kLaneLive);
    EXPECT_EQ(events[0].Type, tcf::kEventTypeRedaction);
    EXPECT_FALSE(events[0].Bytes.empty());
    const tcf::Artifact a = *Engine->FindArtifact(id);
    // The head counts as sent in both modes. In legacy mode no clear goes out, yet the backfill
    // must not offer the redaction again and again.
    EXPECT_FALSE(Heads->ShouldBackfillLocalRemoteHead(
        id, "main", a.HeadEventHash,
        RecipientsFingerprint(testutil::AccountRecipients(TestAccount))));
    if (!signed_mode) continue;
    const OutboundEvent& clear = events[1];
    EXPECT_EQ(clear.Lane, kLaneRetained);
    EXPECT_TRUE(clear.Clear);
    // A clear stands for no state, so both hashes are empty, while its ID still derives from the
    // redaction event.
    EXPECT_EQ(clear.EventHash, "");
    EXPECT_EQ(clear.CheckpointAlignmentHash, "");
    EXPECT_EQ(clear.EventID, RetainedWireEventID(redaction.EventID, kLocal));
    auto opened = remote::wire::OpenEnvelopeV2(clear.Bytes, kPeer, nullptr, TestAccount.Roster,
                                               TestAccount.Device(kPeer).WrapPrivate, nullptr);
    ASSERT_FALSE(opened.Err) << opened.Err.Message();
    // Purpose and flag are checked in the opened header, so the instruction is part of what the
    // sender signed and not just a field beside the envelope.
    EXPECT_EQ(opened.Header->Purpose, remote::wire::kPurposeRetainedClear);
    EXPECT_TRUE(opened.Header->Routing.Clear);
  }
}

// Without a device ID the origin is the provenance's device when it is a UUID, else blanked (one
// warning per process); without an origin the retained lane waits, since "<id>-r" is no wire
// event ID, and the head stays unsent for the sweeps.
TEST_F(ForwardTest, RetainedLaneWaitsForAnOrigin) {
  // With no ID of its own, the device has to take the origin from the event, and "laptop.local" is
  // not a UUID.
  Engine->SetLocalDeviceID("");
  const std::string a =
      Make(tcf::kKindConversation, {{tcf::kEventTypeCreate, tcf::testutil::Full({"one"})}}, nullptr,
           "laptop.local");
  const std::string b =
      Make(tcf::kKindConversation, {{tcf::kEventTypeCreate, tcf::testutil::Full({"two"})}}, nullptr,
           "laptop.local");
  // Builds new head marks after the events are written, so this part starts with nothing sent and
  // no warning given.
  Start(false);
  const char kBlanked[] =
      "remote: blanking non-cloud outbound origin; plugin will stamp its current identity";
  // Two conversations pass through the same branch, which is what makes the single warning counted
  // below meaningful.
  for (const std::string& id : {a, b}) {
    Publisher.Clear();
    ASSERT_TRUE(ForwarderUnderTest->ForwardCommitted(id));
    const auto events = Publisher.Events();
    // Just the live lane goes out. The call is still true, because something was handed over.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Lane, kLaneLive);
    EXPECT_EQ(events[0].Origin, "");
    const tcf::Artifact rec = *Engine->FindArtifact(id);
    // The head was not marked although its delta went out, so a sweep can pick up the retained
    // state later.
    EXPECT_TRUE(Heads->ShouldRepublishLocalRemoteHead(id, "main", rec.HeadEventHash, ""));
  }
  EXPECT_EQ(Log.Count(kBlanked), 1);
  EXPECT_EQ(RetainedWireEventID("e", ""), "e-r");
  // Here true means an error: the form without an origin is not a valid wire event ID.
  EXPECT_TRUE(
      tcf::ValidateWireEventID(RetainedWireEventID(Last(tcf::kKindConversation, a).EventID, "")));

  // A provenance device in UUID form is the origin.
  const std::string c =
      Make(tcf::kKindConversation, {{tcf::kEventTypeCreate, tcf::testutil::Full({"three"})}},
           nullptr, kPeer);
  Publisher.Clear();
  ASSERT_TRUE(ForwarderUnderTest->ForwardCommitted(c));
  // With a usable origin both lanes go, and the retained ID carries the hash of the peer's ID.
  ASSERT_EQ(Publisher.Count(), 2u);
  EXPECT_EQ(Publisher.Events()[1].Origin, kPeer);
  EXPECT_EQ(Publisher.Events()[1].EventID,
            RetainedWireEventID(Last(tcf::kKindConversation, c).EventID, kPeer));

  // Once the device has its ID, the held retained state goes.
  Engine->SetLocalDeviceID(kLocal);
  Publisher.Clear();
  // Forwards the same head as before, without a new commit; the origin now comes from the device
  // itself.
  ASSERT_TRUE(ForwarderUnderTest->ForwardCommitted(a));
  ASSERT_EQ(Publisher.Count(), 2u);
  const OutboundEvent retained = Publisher.Events()[1];
  EXPECT_EQ(retained.Origin, kLocal);
  EXPECT_FALSE(tcf::ValidateWireEventID(retained.EventID));
  // Still one: with a local ID present the event's device is not looked at.
  EXPECT_EQ(Log.Count(kBlanked), 1);
}

// The legacy envelope's size grows by one byte per character of a recipient's device ID, so a
// second recipient's ID tunes an envelope to an exact size.
class LaneCapTest : public ForwardTest {
 protected:
  void SetUp() override {
    ForwardTest::SetUp();
    // Replaces the signed Forwarder that the base SetUp has just built.
    Start(false);
  }
  // The legacy envelope size of event for the local device and a device ID of pad characters.
  std::size_t SealedSize(const Event& event, std::size_t pad) {
    // The same two entries in the same order as TuneTo gives the resolver, so the size measured
    // here is the size the Forwarder will produce.
    std::vector<Recipient> r = {testutil::AccountRecipients(TestAccount)[0],
                                Recipient{std::string(pad, 'p'), {}}};
    r[1].PubKey = TestAccount.Device(kPeer).WrapPublic;
    // Mirrors the call that Seal makes in legacy mode, including the compression level; another
    // level would give another size.
    auto sealed = remote::wire::SealEnvelopeWithLevel(tcf::kScopeGlobal, nullptr, r,
                                                      remote::wire::kGzipDefaultLevel, event);
    EXPECT_TRUE(sealed.has_value());
    // Zero after a failure, which the expectation above has already recorded.
    return sealed ? sealed->size() : 0;
  }
  // A turn text whose one-turn payload seals to a little under target.
  std::string TextBelow(std::size_t target) {
    // A first guess: for the cap of 4194304 bytes it is 2516582 characters. The loop then corrects
    // it by measuring.
    std::size_t n = target * 3 / 5;
    for (int i = 0; i < 6; ++i) {
      Event probe = tcf::testutil::NewEvent("x", tcf::kEventTypeCreate, "");
      probe.Payload = base::RawJSON{tcf::testutil::Full({NoisyText(n)})};
      const std::size_t s = SealedSize(probe, 1);
      // Aims 6000 bytes under the target, leaving room for the padding that TuneTo adds and for
      // the other turn in the real event.
      const std::size_t want = target - 6000;
      // Accepts sizes from 9000 to 3000 bytes below the target, which for the cap is 4185304 to
      // 4191304.
      if (s <= target - 3000 && s >= want - 3000) break;
      // Scales the length by wanted over measured size: if the envelope came out twice too large,
      // the text is halved.
      n = static_cast<std::size_t>(static_cast<double>(n) * static_cast<double>(want) /
                                   static_cast<double>(s));
    }
    return NoisyText(n);
  }
  // The resolver's devices such that event seals to exactly size bytes.
  void TuneTo(const Event& event, std::size_t size) {
    // Measured with a device ID of one character, the shortest used; padding can only add to this,
    // so a base above the target cannot be tuned and stops the helper.
    const std::size_t base = SealedSize(event, 1);
    ASSERT_LE(base, size);
    // One byte for each extra character: a base 6000 bytes short of the size gives an ID of 6001
    // characters.
    Recipient pad{std::string(1 + size - base, 'p'), {}};
    pad.PubKey = TestAccount.Device(kPeer).WrapPublic;
    Resolver.Set({testutil::AccountRecipients(TestAccount)[0], pad});
  }
};

// The live cap: a conversation delta sealed at exactly the cap goes live; one byte more and the
// live lane is skipped while the retained state (staged here) still goes and the call is true.
TEST_F(LaneCapTest, LiveLaneCapAtExactSizes) {
  auto capable = std::make_unique<CapableRecordingPublisher>(false);
  // The retained state holds the big turn too, so it needs staged transfer to go out beside the
  // live lane.
  capable->LargeRetained = true;
  Engine->SetPublisher(capable.get());
  const std::string text = TextBelow(kLaneCap);
  for (std::size_t size : {kLaneCap, kLaneCap + 1}) {
    SCOPED_TRACE(size);
    capable->Clear();
    // The large text sits in the update, since the live lane carries the newest event alone.
    const std::string id =
        Make(tcf::kKindConversation, {{tcf::kEventTypeCreate, tcf::testutil::Full({"hi"})},
                                      {tcf::kEventTypeUpdate, tcf::testutil::Delta({text})}});
    // Tunes the envelope of the committed delta; the retained envelope gets whatever size follows
    // from the same recipients.
    TuneTo(Last(tcf::kKindConversation, id), size);
    ASSERT_TRUE(ForwarderUnderTest->ForwardCommitted(id));
    const auto events = capable->Events();
    const auto sizes = capable->Sizes();
    const bool live = size <= kLaneCap;
    // At the cap both lanes are sent, one byte above it just the retained one.
    ASSERT_EQ(events.size(), live ? 2u : 1u);
    if (live) {
      EXPECT_EQ(events[0].Lane, kLaneLive);
      EXPECT_EQ(sizes[0], kLaneCap);
    } else {
      // The log still holds the lines of the first round, so a count of 1 also shows that nothing
      // was skipped at the cap.
      EXPECT_EQ(Log.Count("remote: live lane skipped (sealed size over cap)"), 1);
    }
    EXPECT_EQ(events.back().Lane, kLaneRetained);
  }
}

// The retained cap: a state sealed at exactly the cap goes; one byte more is marked oversized
// with its notice, unless the publisher can stage it.
TEST_F(LaneCapTest, RetainedLaneCapAtExactSizesAndTheStagedSwitch) {
  // This time the big text goes into the create event and the update is a short "ok", so the delta
  // stays small and the retained state is the one that reaches the cap.
  const std::string text = TextBelow(kLaneCap);
  struct Case {
    std::size_t Size;
    int Publisher;  // 0 plain, 1 capable refusing, 2 capable staging
    bool Sent;
  };
  // The cap itself needs no special publisher. One byte above it the result depends on the
  // publisher: a plain one and a refusing one both leave the state unsent, a staging one sends it.
  for (const Case c : {Case{kLaneCap, 0, true}, Case{kLaneCap + 1, 0, false},
                       Case{kLaneCap + 1, 1, false}, Case{kLaneCap + 1, 2, true}}) {
    SCOPED_TRACE(std::to_string(c.Size) + " publisher " + std::to_string(c.Publisher));
    RecordingPublisher plain(false);
    CapableRecordingPublisher capable(false);
    capable.LargeRetained = c.Publisher == 2;
    // Both publishers are made anew in each round and used through the common base type; the
    // Forwarder finds the extra ability by itself with a dynamic cast.
    RecordingPublisher& used = c.Publisher == 0 ? plain : capable;
    Engine->SetPublisher(&used);
    EventBus.Clear();
    const std::string id =
        Make(tcf::kKindConversation, {{tcf::kEventTypeCreate, tcf::testutil::Full({text})},
                                      {tcf::kEventTypeUpdate, tcf::testutil::Delta({"ok"})}});
    const tcf::Artifact a = *Engine->FindArtifact(id);
    const Event committed = Last(tcf::kKindConversation, id);
    // Builds the retained event exactly as forwarding will, since that event, and not the
    // committed one, has to be tuned to the size.
    auto retained = RetainedConversationEvent(GetStore(), a, committed);
    ASSERT_TRUE(retained && retained->OK);
    TuneTo(retained->Event, c.Size);
    // Taken after TuneTo, because the padded device ID changes the fingerprint.
    const std::string fp = RecipientsFingerprint(*Resolver.Recipients(""));

    ASSERT_TRUE(ForwarderUnderTest->ForwardCommitted(id));  // the live delta went in every case
    const auto events = used.Events();
    ASSERT_EQ(events.size(), c.Sent ? 2u : 1u);
    // The question is put once per oversized state, also when the answer is no, and a plain
    // publisher has no such question to answer.
    EXPECT_EQ(capable.LargeRetainedAsked.load(), c.Publisher == 0 ? 0 : 1);
    const auto notices = EventBus.Notices();
    if (c.Sent) {
      EXPECT_EQ(events[1].Lane, kLaneRetained);
      // The size handed over equals the tuned one, which confirms that the tuning was exact.
      EXPECT_EQ(used.Sizes()[1], c.Size);
      EXPECT_TRUE(notices.empty());
      EXPECT_FALSE(Heads->ShouldRepublishLocalRemoteHead(id, "main", a.HeadEventHash, fp));
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, kTopicOutboundOversized);
    const base::JsonValue& body = notices[0].second;
    EXPECT_EQ(Keys(body), (std::vector<std::string>{"artifact_id", "bytes", "event_id", "lane",
                                                    "limit", "retained_too_large"}));
    // The notice names the retained wire ID, not the ID of the committed event.
    EXPECT_EQ(body.Find("event_id")->AsString(), RetainedWireEventID(committed.EventID, kLocal));
    EXPECT_EQ(*body.Find("bytes")->AsInt64(), static_cast<int64_t>(c.Size));
    // Written as a number on purpose of the comparison, so a changed kLaneCap would make this
    // check fail.
    EXPECT_EQ(*body.Find("limit")->AsInt64(), 4194304);
    EXPECT_TRUE(body.Find("retained_too_large")->AsBool());
    EXPECT_EQ(body.Find("lane")->AsString(), kLaneRetained);
    // Marked: the sweeps leave this head alone until it changes.
    EXPECT_FALSE(Heads->ShouldRepublishLocalRemoteHead(id, "main", a.HeadEventHash, fp));
    EXPECT_FALSE(Heads->ShouldBackfillLocalRemoteHead(id, "main", a.HeadEventHash, fp));
  }
}

// Memories, skills and tools have no cap at forwarding: a 5 MiB skill goes live.
TEST_F(ForwardTest, LargeSkillStillGoesLive) {
  // 5 << 20 is 5242880 characters. At 6 bits each, compression cannot take them much below 3932160
  // bytes, and the envelope adds its own overhead.
  tcf::SkillPayload skill{"markdown", "# Big skill\n" + NoisyText(5 << 20)};
  const std::string id =
      Make(tcf::kKindSkill, {{tcf::kEventTypeCreate, tcf::EncodePayload(skill)->Bytes}});
  ASSERT_TRUE(ForwarderUnderTest->ForwardCommitted(id));
  ASSERT_EQ(Publisher.Count(), 1u);
  // Makes sure that the skill really exceeds the cap; otherwise the test would prove nothing.
  EXPECT_GT(Publisher.Sizes()[0], kLaneCap);
  EXPECT_EQ(Publisher.Events()[0].Lane, kLaneLive);
}

// The sweeps over this forwarding: what was forwarded is not offered again until it changes;
// after a restart the backfill offers every head once.
TEST_F(ForwardTest, SweepsOfferWhatForwardingHasNotSent) {
  Start(false);
  const std::string one = Memory(), two = Memory();
  EXPECT_TRUE(ForwarderUnderTest->ForwardCommitted(one));
  EXPECT_TRUE(ForwarderUnderTest->ForwardCommitted(two));
  Publisher.Clear();
  base::FakeClock soon(tcf::testutil::TestTime(3600));  // within a day of the records
  auto republished = ForwarderUnderTest->RepublishLocalRemoteHeads(base::Background(), soon);
  EXPECT_FALSE(republished.Err);
  // Both heads were marked by the two calls above, for the same devices.
  EXPECT_EQ(republished.Count, 0);
  // Appends to the store without forwarding, as if the hand-off had been missed. The head hash
  // changes, so the old mark no longer covers it.
  Add(tcf::kKindMemory, two, tcf::kEventTypeUpdate, tcf::testutil::MemoryPayloadJSON("v2").Bytes);
  republished = ForwarderUnderTest->RepublishLocalRemoteHeads(base::Background(), soon);
  EXPECT_EQ(republished.Count, 1);
  EXPECT_EQ(Publisher.Events().at(0).ArtifactID, two);

  // Stands for a restart: the marks in memory are gone and the index is rebuilt from the store.
  // From here on ForwarderUnderTest points at marks that no longer exist and must not be used.
  Heads = std::make_unique<RemoteHeads>(RemoteHeads::Config{&Clock, nullptr, nullptr},
                                        BuildRemoteRepublishedHeadIndex(&GetStore()));
  ForwarderConfig cfg;
  // Logger, bus and registry are left unset, so this also runs the paths without them, and the
  // mode is the legacy default.
  cfg.Store = &GetStore();
  cfg.Heads = Heads.get();
  cfg.Engine = Engine.get();
  Forwarder restarted(std::move(cfg));
  Publisher.Clear();
  // The first backfill offers both heads and marks them, so the second finds nothing to do.
  EXPECT_EQ(restarted.BackfillLocalRemoteHeads(base::Background()).Count, 2);
  EXPECT_EQ(restarted.BackfillLocalRemoteHeads(base::Background()).Count, 0);
  EXPECT_EQ(Publisher.Count(), 2u);
}

// Eight threads forward 100 artifacts while a ninth replaces every provider (null included):
// each call uses what it read, nothing is torn, and every event handed over opens.
TEST_F(ForwardTest, ConcurrentForwardingWhileProvidersAreReplaced) {
  std::vector<std::string> ids;
  // Every fourth artifact is a conversation: 25 conversations and 75 memories, so both the
  // one-lane and the two-lane path run.
  for (int i = 0; i < 100; ++i) ids.push_back(i % 4 == 0 ? Conversation() : Memory());
  RecordingPublisher second;
  testutil::FakeRosters other_rosters;
  // Holds the same account snapshot as the first provider, so swapping the two changes the object
  // but not the trust state, and an envelope opens whichever was read.
  other_rosters.Set("account", testutil::AccountSnapshot(TestAccount));
  testutil::FakeKeys other_keys{TestAccount.Sender()};
  testutil::FakeResolver other_resolver;
  other_resolver.Set(testutil::AccountRecipients(TestAccount));

  std::atomic<bool> stop{false};
  std::thread replacer([&] {
    for (int i = 0; !stop.load(); ++i) {
      // The cycles of 3, 5, 7 and 11 steps drift against each other, so many mixtures of present
      // and missing providers occur.
      Engine->SetPublisher(i % 3 == 0 ? nullptr : i % 3 == 1 ? &Publisher : &second);
      Engine->SetRosters(i % 5 == 0 ? nullptr : i % 2 ? &Rosters : &other_rosters);
      Engine->SetIdentity(i % 7 == 0 ? nullptr : i % 2 ? &SenderKeys : &other_keys);
      Engine->SetResolver(i % 2 ? &Resolver : &other_resolver);
      // With an empty local ID the origin falls back on the event's device, which is also kLocal,
      // so retained events keep a full wire ID.
      Engine->SetLocalDeviceID(i % 11 == 0 ? "" : kLocal);
      // A forward reads the providers one at a time, so one that sees a set changed under it
      // declines; now and then every provider stays in place for a moment, so that forwards
      // also complete while the others are being replaced, however the threads are scheduled.
      if (i % 64 == 63) {
        Engine->SetPublisher(&Publisher);
        Engine->SetRosters(&Rosters);
        Engine->SetIdentity(&SenderKeys);
        Engine->SetResolver(&Resolver);
        Engine->SetLocalDeviceID(kLocal);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::yield();
    }
  });
  std::atomic<int> forwarded{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      // At least three rounds, and more only while nothing at all has been forwarded; the deadline
      // keeps an unlucky schedule from running for ever.
      for (int round = 0;
           round < 3 || (forwarded.load() == 0 && std::chrono::steady_clock::now() < deadline);
           ++round) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
          // Each thread starts 13 artifacts after the one before it: thread 0 at 0, thread 1 at
          // 13, thread 7 at 91. They mostly work on different artifacts and sometimes meet on the
          // same one.
          if (ForwarderUnderTest->ForwardCommitted(ids[(i + t * 13) % ids.size()])) ++forwarded;
        }
      }
    });
  }
  // The workers are joined before the replacer is stopped, so the providers keep changing for as
  // long as anyone forwards.
  for (std::thread& w : workers) w.join();
  stop = true;
  replacer.join();

  EXPECT_GT(forwarded.load(), 0);
  for (RecordingPublisher* p : {&Publisher, &second}) {
    for (const OutboundEvent& o : p->Events()) {
      // Opening each envelope is the test for torn state: a mixture of two reads would not verify
      // against the roster.
      auto opened = remote::wire::OpenEnvelopeV2(o.Bytes, kPeer, nullptr, TestAccount.Roster,
                                                 TestAccount.Device(kPeer).WrapPrivate, nullptr);
      ASSERT_FALSE(opened.Err) << opened.Err.Message();
      EXPECT_EQ(opened.Header->Routing.WireEventID, o.EventID);
      // A plain event ID has 36 characters, and the retained form has 36 + 11 = 47.
      EXPECT_EQ(o.EventID.size(), o.Lane == kLaneRetained ? 47u : 36u);
    }
  }
  // With every provider in place again, each artifact forwards.
  Reset();
  // Shows that the refusals during the replacement left nothing behind in the store that would
  // block a later forward.
  for (const std::string& id : ids) EXPECT_TRUE(ForwarderUnderTest->ForwardCommitted(id));
}

}  // namespace
}  // namespace torvelin::remote::bridge
