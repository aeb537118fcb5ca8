/*
 * Tests how the Forwarder turns a committed artifact event into sealed outbound events: whether it
 * goes, on the live or retained lane, and which notice explains a refusal. The fixture writes real
 * records to a store, plugs fake providers into a fake engine, calls ForwardCommitted, and then
 * reads the publisher, bus, log and head marks. Sent envelopes are opened as the peer device,
 * which checks the content as well as the routing fields. Reset must come before Start when both
 * are used, because the new forwarder borrows the engine that Reset creates.
 */
#include "internal/remotesync/forward.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/envelope/compress.h"
#include "internal/envelope/envelope_test_util.h"
#include "internal/envelope/envelope_v1.h"
#include "internal/envelope/envelope_v2.h"
#include "internal/remotesync/forward_test_util.h"
#include "internal/remotesync/head_key.h"
#include "internal/remotesync/recording_publisher.h"
#include "internal/remotesync/retained_state.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/conversation/conversation_test_util.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remotesync {
namespace {

using envelope::testutil::Account;
using envelope::testutil::FakeNamespaceKeys;
using envelope::testutil::NamespaceKeyOf;
using envelope::testutil::NewAccount;
using tcf::Event;
using testutil::CapableRecordingPublisher;
using testutil::RecordingPublisher;

// Both device IDs are 36-character UUIDs. The origin rule accepts a provenance device only in that
// form, so a changed format would alter which events get a retained lane.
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
  // Returns a copy, so a test can walk the notices after the lock is released.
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

// Stores the attribute keys but not their values, and copies the message because a string_view
// need not outlive the call. Enabled is true for all levels, so a caller that asks first does not
// hold a line back and a check for an empty log covers debug lines too.
class RecordingLog : public base::Logger {
 public:
  bool Enabled(base::LogLevel) const override { return true; }
  void Log(base::LogLevel level, std::string_view msg,
           std::span<const base::LogAttr> attrs) override {
    base::MutexLock lock(mu_);
    Line line{level, std::string(msg), {}};
    for (const base::LogAttr& a : attrs) line.keys.push_back(a.key);
    lines_.push_back(std::move(line));
  }
  struct Line {
    base::LogLevel level;
    std::string msg;
    std::vector<std::string> keys;
  };
  std::vector<Line> Lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }
  void Clear() {
    base::MutexLock lock(mu_);
    lines_.clear();
  }
  // Matches the whole message exactly, so rewording a log line in the forwarder makes the count 0.
  int Count(std::string_view msg) {
    base::MutexLock lock(mu_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.msg == msg; }));
  }

 private:
  base::Mutex mu_;
  std::vector<Line> lines_ TV_GUARDED_BY(mu_);
};

// Sorted, so a notice's member order does not matter. Lists compared with the result must be in
// alphabetical order themselves.
std::vector<std::string> Keys(const base::JsonValue& body) {
  std::vector<std::string> keys;
  for (const auto& m : body.Members()) keys.push_back(m.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Text of n characters that compresses poorly (64 symbols, a fixed seed).
std::string NoisyText(std::size_t n, unsigned seed = 7) {
  // 26 + 26 + 10 + 2 = 64 symbols, so a character carries 6 bits and compression can save little
  // more than a quarter. The generator's output is fixed by the C++ standard, and with one seed a
  // shorter text is a prefix of a longer one, which the size search in TextBelow relies on to
  // converge.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::mt19937 rng(seed);
  std::string out(n, 'a');
  for (char& c : out) c = kAlphabet[rng() % 64];
  return out;
}

class ForwardTest : public tcf::testutil::StoreFixture {
 public:  // the gate table's cases shape the fixture
  void SetUp() override {
    StoreFixture::SetUp();
    // Made once per test and kept across Reset, so the gate table's cases share one roster and one
    // set of device keys.
    account_ = NewAccount({kLocal, kPeer});
    Reset();
  }

  // Every provider as a working account has it, nothing recorded, signed mode.
  void Reset() {
    // An empty error takes back the failure that an earlier case may have set.
    rosters_.Fail({});
    rosters_.Set("account", testutil::AccountSnapshot(account_));
    rosters_.Set("namespace", testutil::NamespaceSnapshot(account_));
    namespace_keys_.Install(NamespaceKeyOf(account_));
    resolver_.Fail({});
    resolver_.Set(testutil::AccountRecipients(account_));
    keys_.fail = false;
    publisher_.Clear();
    bus_.Clear();
    log_.Clear();
    // A new engine drops whatever providers the last case removed or replaced. The former
    // forwarder still points at the old engine, so nothing may forward until Start has built the
    // next one.
    engine_ = std::make_unique<testutil::FakeForwardEngine>(&store());
    engine_->SetPublisher(&publisher_);
    engine_->SetResolver(&resolver_);
    engine_->SetRosters(&rosters_);
    engine_->SetIdentity(&keys_);
    engine_->SetNamespaceKeys(&namespace_keys_);
    engine_->SetLocalDeviceID(kLocal);
    Start(true);
  }

  // A fresh forwarding with empty head marks, in signed or legacy mode.
  void Start(bool signed_mode, const project::Registry* projects = nullptr) {
    // The device ID is read through the engine at the time of each call, so a later
    // SetLocalDeviceID takes effect without new heads. The old forwarder still refers to the heads
    // replaced here and must not be used before it is replaced below.
    heads_ = std::make_unique<RemoteHeads>(
        RemoteHeads::Config{&clock_, [this] { return engine_->LocalDeviceID(); }, nullptr},
        RepublishedHeadIndex{});
    ForwarderConfig cfg;
    cfg.Store = &store();
    cfg.Projects = projects;
    cfg.RequireEnvelopeV2 = signed_mode;
    cfg.Logger = &log_;
    cfg.Publish = [this](const std::string& t, const base::JsonValue& b) { bus_.Publish(t, b); };
    cfg.Heads = heads_.get();
    cfg.Engine = engine_.get();
    forwarder_ = std::make_unique<Forwarder>(std::move(cfg));
  }

  // An artifact of kind whose events are given as (type, payload); each made by device.
  std::string Make(std::string_view kind,
                   const std::vector<std::pair<std::string, std::string>>& evs,
                   std::function<void(tcf::Artifact&)> shape = nullptr,
                   const std::string& device = kLocal) {
    // The shape runs before the write, so scope, project and namespace are in the record from the
    // start. Only the ID is returned: this local copy does not follow the events appended after
    // it, and tests read the record again through FindArtifact when they need its head hash.
    tcf::Artifact a = tcf::testutil::NewRecord(kind);
    if (shape) shape(a);
    EXPECT_FALSE(store().WriteArtifact(a));
    for (const auto& [type, payload] : evs) Add(kind, a.ArtifactID, type, payload, device);
    return a.ArtifactID;
  }
  // Appends one event to the end of a branch. The parent is the hash of the branch's last event,
  // or empty for the first. An empty branch argument is looked up as "main" but handed to NewEvent
  // unchanged. The hash is taken after device and payload are set, since a later change would
  // leave the stored event not matching its own hash.
  Event Add(std::string_view kind, const std::string& id, const std::string& type,
            const std::string& payload, const std::string& device = kLocal,
            const std::string& branch = "") {
    auto last = store().LastEventByBranch(kind, id, branch.empty() ? "main" : branch);
    std::string parent = last && last->found ? last->event.Hash : std::string();
    Event ev = tcf::testutil::NewEvent(id, type, parent, branch, ++seq_);
    ev.Provenance.DeviceID = device;
    ev.Payload = payload.empty() ? base::RawJSON{} : base::RawJSON{payload};
    ev.Hash = tcf::testutil::HashOf(ev);
    EXPECT_FALSE(store().AppendEvent(kind, ev));
    return ev;
  }
  std::string Memory(std::function<void(tcf::Artifact&)> shape = nullptr,
                     const std::string& device = kLocal) {
    return Make(
        tcf::KindMemory,
        {{tcf::EventTypeCreate, tcf::testutil::MemoryPayloadJSON("# Notes\nuse tabs\n").bytes}},
        std::move(shape), device);
  }
  // Two turns in a create event, then an update that holds only the added turns. The last event is
  // therefore a delta, which makes the live event differ from the full retained state; with the
  // default argument the full state has 2 + 1 = 3 turns.
  std::string Conversation(const std::vector<std::string>& more_turns = {"and then?"}) {
    return Make(tcf::KindConversation,
                {{tcf::EventTypeCreate, tcf::testutil::Full({"hello", "hi there"})},
                 {tcf::EventTypeUpdate, tcf::testutil::Delta(more_turns)}});
  }
  // Gives the memory record a namespace ID the store would not write (as an older or damaged
  // record may hold).
  void RewriteNamespace(const std::string& id, const std::string& from, const std::string& to) {
    const std::string path = RecordPath(tcf::KindMemory, id);
    std::string text = ::torvelin::testing::ReadFileOrDie(path);
    // Changes the first occurrence only, directly in the record's file and not through the store.
    // A failed ASSERT leaves just this helper, so the calling test goes on but is marked as
    // failed.
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    ::torvelin::testing::WriteFileOrDie(path, text);
  }
  // On failure the test is marked and a blank event is returned, so callers can compare its fields
  // without a null check.
  Event Last(std::string_view kind, const std::string& id) {
    auto last = store().LastEvent(kind, id);
    EXPECT_TRUE(last && last->found);
    return last ? last->event : Event{};
  }

  Account account_;
  testutil::FakeRosters rosters_;
  testutil::FakeKeys keys_{NewAccount({kLocal, kPeer}).Sender()};
  FakeNamespaceKeys namespace_keys_;
  testutil::FakeResolver resolver_;
  RecordingPublisher publisher_;
  Bus bus_;
  RecordingLog log_;
  base::FakeClock clock_{base::Time::Unix(1704067200, 0)};
  // The engine points at the fakes above, and the forwarder points at the engine and the heads.
  // Members are destroyed in reverse order, so this order of declaration removes the users before
  // what they use.
  std::unique_ptr<testutil::FakeForwardEngine> engine_;
  std::unique_ptr<RemoteHeads> heads_;
  std::unique_ptr<Forwarder> forwarder_;
  // Counts on through the whole test and is not set back by Reset, so no two events from Add share
  // a number.
  int64_t seq_ = 0;
};

// Every gate in both modes: what is forwarded, which notice is raised with exactly which keys,
// and that the silent skips raise nothing and log nothing.
TEST_F(ForwardTest, GateTable) {
  torvelin::testing::TempDir dir;
  const std::string project_dir = dir.Join("app");
  ASSERT_EQ(::mkdir(project_dir.c_str(), 0755), 0);
  auto registry = project::Registry::New(dir.Join("state/projects.json"));
  ASSERT_TRUE(registry.has_value()) << registry.error().Message();
  // The only project in the registry. The case with "codehost/team/gone" is refused because that
  // ID was not added.
  project::Entry entry;
  entry.ID = kProjectID;
  entry.Path = project_dir;
  entry.VCS = "git";
  ASSERT_FALSE((*registry)->Add(entry));

  auto in_project = [&](const std::string& project_id) {
    // Captures by value, because the parameter is a reference, often to a temporary string, and
    // the returned closure must not depend on it.
    return [=](tcf::Artifact& a) {
      a.Scope = tcf::ScopeProject;
      a.Project = project::ProjectInfo{project_id, project_dir, "git", false};
    };
  };
  auto in_namespace = [](const std::string& ns) {
    return [=](tcf::Artifact& a) {
      a.Scope = tcf::ScopeNamespace;
      a.NamespaceID = ns;
    };
  };
  const std::string ns = envelope::testutil::kNamespaceID;
  // Says in which envelope modes a case runs: kBoth runs it twice, the other two once.
  enum Modes { kBoth, kSigned, kLegacy };
  struct Case {
    const char* name;
    Modes modes;
    // Shapes the world and returns the artifact to forward.
    std::function<std::string(ForwardTest&)> setup;
    bool forwarded;
    std::string topic;  // "" = no notice
    std::vector<std::string> keys;
    std::string reason;
  };
  // Both lists are in the sorted order that Keys returns. In this table the pauses and the revoked
  // project name just the artifact, while drops by a routing rule or for lack of recipients also
  // name the event.
  const std::vector<std::string> kDropKeys = {"artifact_id", "event_id", "reason"};
  const std::vector<std::string> kShortKeys = {"artifact_id", "reason"};
  const std::string kPaused = kTopicOutboundPaused, kDropped = kTopicOutboundDropped;
  const Case cases[] = {
      {"forwarded", kBoth, [](ForwardTest& t) { return t.Memory(); }, true, "", {}, ""},
      {"no publisher",
       kBoth,
       [](ForwardTest& t) {
         // The removal lasts for this run only, since the next Reset builds an engine with all
         // providers in place.
         t.engine_->SetPublisher(nullptr);
         return t.Memory();
       },
       false,
       "",
       {},
       ""},
      {"not found", kBoth, [](ForwardTest&) { return tcf::NewID(); }, false, "", {}, ""},
      {"no event",
       kBoth,
       [](ForwardTest& t) { return t.Make(tcf::KindMemory, {}); },
       false,
       "",
       {},
       ""},
      {"echo of a remote origin",
       kBoth,
       [](ForwardTest& t) {
         // The mark and the matching provenance device belong together. An event made by kPeer is
         // not skipped for its device alone: the retained lane test forwards one without the mark.
         t.heads_->MarkRemoteOrigin(kPeer);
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
         // The record has to exist first, because the exclusion is made by its ID.
         std::string id = t.Memory();
         t.engine_->Exclude(id);
         return id;
       },
       false, kDropped, kDropKeys, "route.remote=exclude"},
      {"namespace identity not a UUIDv7", kBoth,
       [&](ForwardTest& t) {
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
         t.engine_->SetRosters(nullptr);
         return t.Memory();
       },
       false, kPaused, kShortKeys, "verified roster or signing identity unavailable"},
      {"no identity provider", kSigned,
       [](ForwardTest& t) {
         t.engine_->SetIdentity(nullptr);
         return t.Memory();
       },
       false, kPaused, kShortKeys, "verified roster or signing identity unavailable"},
      {"roster error", kSigned,
       [](ForwardTest& t) {
         t.rosters_.Fail(base::NewError("roster: chain broken"));
         return t.Memory();
       },
       false, kPaused, kShortKeys, "verified roster or security barrier stale"},
      {"zero barrier", kSigned,
       [](ForwardTest& t) {
         // Starts from a valid snapshot and blanks a single field, so the refusal can come from
         // the barrier alone. The neighbouring cases are built in the same way.
         RosterSnapshot s = testutil::AccountSnapshot(t.account_);
         s.BarrierID = {};
         t.rosters_.Set("account", s);
         return t.Memory();
       },
       false, kPaused, kShortKeys, "verified roster or security barrier stale"},
      {"account scope in namespace key mode",
       kSigned,
       [](ForwardTest& t) {
         // Answers the account scope with the namespace snapshot, so the key mode does not fit the
         // artifact's scope. Such a mismatch is skipped without a notice, unlike a stale roster,
         // which pauses with one.
         t.rosters_.Set("account", testutil::NamespaceSnapshot(t.account_));
         return t.Memory();
       },
       false,
       "",
       {},
       ""},
      {"account scope with a key version",
       kSigned,
       [](ForwardTest& t) {
         RosterSnapshot s = testutil::AccountSnapshot(t.account_);
         s.KeyVersion = 1;
         t.rosters_.Set("account", s);
         return t.Memory();
       },
       false,
       "",
       {},
       ""},
      {"namespace scope in recipient-wrap mode",
       kSigned,
       [&](ForwardTest& t) {
         t.rosters_.Set("namespace", testutil::AccountSnapshot(t.account_));
         return t.Memory(in_namespace(ns));
       },
       false,
       "",
       {},
       ""},
      {"namespace key provider missing",
       kSigned,
       [&](ForwardTest& t) {
         t.engine_->SetNamespaceKeys(nullptr);
         return t.Memory(in_namespace(ns));
       },
       false,
       "",
       {},
       ""},
      {"namespace key not finalized",
       kSigned,
       [&](ForwardTest& t) {
         auto k = NamespaceKeyOf(t.account_);
         k.Finalized = false;
         t.namespace_keys_.Install(k);
         return t.Memory(in_namespace(ns));
       },
       false,
       "",
       {},
       ""},
      {"namespace key of another roster",
       kSigned,
       [&](ForwardTest& t) {
         auto k = NamespaceKeyOf(t.account_);
         // Flipping one bit always gives a different hash, whatever the byte was, for example 0x40
         // becomes 0x41. The key is otherwise valid and finalized, so only its tie to the roster
         // is broken.
         k.IssuedRosterHash[0] ^= 1;
         t.namespace_keys_.Install(k);
         return t.Memory(in_namespace(ns));
       },
       false,
       "",
       {},
       ""},
      {"signing identity unavailable",
       kSigned,
       [](ForwardTest& t) {
         t.keys_.fail = true;
         return t.Memory();
       },
       false,
       "",
       {},
       ""},
      {"resolver not consulted",
       kSigned,
       [](ForwardTest& t) {
         // The same failure drops the event in legacy mode. Here it must not matter, because
         // signed mode takes its recipients from the verified roster.
         t.resolver_.Fail(base::NewError("recipient resolver: refresh failed"));
         return t.Memory();
       },
       true,
       "",
       {},
       ""},
      // Legacy mode: the recipients.
      {"resolver fails", kLegacy,
       [](ForwardTest& t) {
         t.resolver_.Fail(base::NewError("recipient resolver: refresh failed"));
         return t.Memory();
       },
       false, kDropped, kDropKeys, "no recipients (refusing to send plaintext)"},
      {"resolver finds only a device without an ID", kLegacy,
       [](ForwardTest& t) {
         // A recipient with an empty ID counts as no recipient, so the list is treated as empty
         // although it has one entry.
         t.resolver_.Set({Recipient{"", {}}});
         return t.Memory();
       },
       false, kDropped, kDropKeys, "no recipients (refusing to send plaintext)"},
      {"no resolver", kLegacy,
       [](ForwardTest& t) {
         t.engine_->SetResolver(nullptr);
         return t.Memory();
       },
       false, kDropped, kDropKeys, "no recipients (refusing to send plaintext)"},
      {"roster provider not needed",
       kLegacy,
       [](ForwardTest& t) {
         // Both of these removals pause forwarding in signed mode. Legacy mode needs neither, so
         // the event still goes.
         t.engine_->SetRosters(nullptr);
         t.engine_->SetIdentity(nullptr);
         return t.Memory();
       },
       true,
       "",
       {},
       ""},
  };
  for (const Case& c : cases) {
    for (bool signed_mode : {true, false}) {
      if ((c.modes == kSigned && !signed_mode) || (c.modes == kLegacy && signed_mode)) continue;
      SCOPED_TRACE(std::string(c.name) + (signed_mode ? " (signed)" : " (legacy)"));
      // Reset ends by starting signed mode without a project registry, so Start runs again with
      // the mode and registry of this case. The setup must come last: it changes the engine and
      // head marks that these two calls create, and running it earlier would lose, say, the remote
      // origin mark.
      Reset();
      Start(signed_mode, registry->get());
      const std::string id = c.setup(*this);
      // A baseline taken after setup, so the check below measures only what ForwardCommitted adds,
      // whatever the counter holds from earlier cases.
      const int resolver_calls = resolver_.calls.load();
      bus_.Clear();
      EXPECT_EQ(forwarder_->ForwardCommitted(id), c.forwarded);
      EXPECT_EQ(publisher_.Count(), c.forwarded ? 1u : 0u);
      const auto notices = bus_.Notices();
      if (c.topic.empty()) {
        EXPECT_TRUE(notices.empty());
      } else {
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].first, c.topic);
        EXPECT_EQ(Keys(notices[0].second), c.keys);
        EXPECT_EQ(notices[0].second.Find("reason")->AsString(), c.reason);
        EXPECT_EQ(notices[0].second.Find("artifact_id")->AsString(), id);
      }
      // Cases without a notice must also leave the log empty, so a skip that starts to log fails
      // here even when nothing was sent.
      if (!c.forwarded && c.topic.empty()) {
        EXPECT_TRUE(log_.Lines().empty());
      }
      // Holds for all signed cases, also those that are sent: the resolver is not asked even when
      // it would answer.
      if (signed_mode) {
        EXPECT_EQ(resolver_.calls.load(), resolver_calls);
      }
      if (!c.forwarded) continue;
      const OutboundEvent o = publisher_.Events().front();
      // Every case that is forwarded makes a memory record, so this kind is right for all of them.
      // A new case with another kind would need its own lookup.
      const Event ev = Last(tcf::KindMemory, id);
      EXPECT_EQ(o.Lane, kLaneLive);
      EXPECT_EQ(o.EventID, ev.EventID);
      EXPECT_EQ(o.EventHash, ev.Hash);
      EXPECT_EQ(o.Origin, kLocal);
      // Start has just built this forwarder, and this is the first event it hands over. A retained
      // event following in the same call gets 2, as the conversation test shows.
      EXPECT_EQ(o.Sequence, 1u);
      EXPECT_EQ(o.BranchID, "main");
      EXPECT_EQ(o.SourceAgent, "claude-code");
      EXPECT_EQ(log_.Count("remote: outbound recipient set resolved"), 1);
      const tcf::Artifact a = *engine_->FindArtifact(id);
      if (a.Scope == tcf::ScopeProject) {
        EXPECT_EQ(o.ProjectID, kProjectID);
        EXPECT_EQ(o.ProjectAuthorizationGeneration,
                  (*registry)->Get(kProjectID)->AuthorizationGeneration);
      } else {
        EXPECT_EQ(o.ProjectID, "");
      }
      EXPECT_EQ(o.NamespaceID, a.Scope == tcf::ScopeNamespace ? ns : "");
      if (signed_mode) {
        // Chooses the expected snapshot by scope, because key mode and key version come from the
        // roster of that scope and not from the account in general.
        const RosterSnapshot s = a.Scope == tcf::ScopeNamespace
                                     ? testutil::NamespaceSnapshot(account_)
                                     : testutil::AccountSnapshot(account_);
        EXPECT_EQ(o.KeyMode, s.KeyMode);
        EXPECT_EQ(o.KeyVersion, s.KeyVersion);
        EXPECT_EQ(o.SecurityBarrierID, account_.barrier);
        EXPECT_EQ(o.SecurityGeneration, 5u);
        EXPECT_EQ(o.AccessGeneration, account_.roster.Manifest.Manifest.AccessGeneration);
        EXPECT_EQ(o.AccessSetHash, account_.roster.Manifest.Manifest.AccessSetHash);
        // Opened as the peer and not as the sender, which shows that the other device was among
        // the recipients. The namespace keys serve the namespace cases, and the device's private
        // wrap key serves the account scope.
        auto opened = envelope::OpenEnvelopeV2(o.Bytes, kPeer, &namespace_keys_, account_.roster,
                                               account_.Device(kPeer).WrapPrivate, nullptr);
        ASSERT_FALSE(opened.Err) << opened.Err.Message();
        EXPECT_EQ(opened.Body.Event.Hash, ev.Hash);
      } else {
        // Legacy events leave the trust fields at their zero values, so a publisher can tell the
        // two modes apart by an empty key mode.
        EXPECT_EQ(o.KeyMode, "");
        EXPECT_EQ(o.SecurityBarrierID, (std::array<uint8_t, 32>{}));
        EXPECT_EQ(o.AccessGeneration, 0u);
        auto opened = envelope::OpenEnvelope(o.Bytes, kPeer, account_.Device(kPeer).WrapPrivate);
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
  const Event committed = Last(tcf::KindConversation, id);
  ASSERT_TRUE(forwarder_->ForwardCommitted(id));
  const auto events = publisher_.Events();
  // The order is part of the check: the live delta is handed over before the retained state.
  ASSERT_EQ(events.size(), 2u);
  const OutboundEvent& live = events[0];
  const OutboundEvent& retained = events[1];
  EXPECT_EQ(live.Lane, kLaneLive);
  EXPECT_EQ(live.EventID, committed.EventID);
  EXPECT_EQ(live.EventHash, committed.Hash);
  EXPECT_EQ(live.CheckpointAlignmentHash, "");
  EXPECT_EQ(retained.Lane, kLaneRetained);
  EXPECT_EQ(retained.EventID, RetainedWireEventID(committed.EventID, kLocal));
  // With this origin the suffix is 11 characters long, so a 36-character event ID becomes 47. The
  // next check makes sure that the longer form is still accepted as a wire event ID, where an
  // empty error means valid.
  EXPECT_EQ(retained.EventID.size(), committed.EventID.size() + 11);
  EXPECT_FALSE(tcf::ValidateWireEventID(retained.EventID));
  EXPECT_EQ(retained.CheckpointAlignmentHash, committed.Hash);
  EXPECT_EQ(retained.ParentHash, committed.ParentHash);
  EXPECT_EQ(retained.Type, committed.Type);
  EXPECT_EQ(retained.Sequence, 2u);
  EXPECT_FALSE(retained.Clear);

  // No namespace keys are passed, because an account-scoped event is wrapped for the devices
  // themselves.
  auto opened = envelope::OpenEnvelopeV2(retained.Bytes, kPeer, nullptr, account_.roster,
                                         account_.Device(kPeer).WrapPrivate, nullptr);
  ASSERT_FALSE(opened.Err) << opened.Err.Message();
  const Event& state = opened.Body.Event;
  EXPECT_EQ(state.AlignedHead, committed.Hash);
  EXPECT_EQ(state.AlignedEventID, committed.EventID);
  // The routing hash is that of the state event built for this lane, while the alignment hash
  // above names the committed event. Mixing up the two would break the match between the envelope
  // and its routing.
  EXPECT_EQ(state.Hash, retained.EventHash);
  EXPECT_EQ(opened.Header->Routing.WireEventID, retained.EventID);
  // The expected state is built again from the store and compared byte for byte. It has three
  // turns, two from the create event and one from the delta, so sending the delta alone would
  // fail.
  auto head = tcf::MaterializedConversationHeadFromStore(store(), id);
  ASSERT_TRUE(head && head->found);
  EXPECT_EQ(state.Payload.bytes, tcf::EncodePayload(head->payload)->bytes);
  EXPECT_EQ(head->payload.Events.size(), 3u);

  // Both lanes sent: the head counts as published under the roster's devices.
  const std::string fingerprint = std::string(kLocal) + "\n" + kPeer;
  // Written out by hand to pin the format: device IDs in order, joined by a newline, with none at
  // the end. Another device set gives another fingerprint.
  const tcf::Artifact a = *engine_->FindArtifact(id);
  EXPECT_FALSE(heads_->ShouldRepublishLocalRemoteHead(id, "main", a.HeadEventHash, fingerprint));
}

// A branch whose state ends in a redaction: a signed retained clear; in the legacy mode no
// retained event at all (receivers refuse an unsigned clear) and the live lane carries the
// redaction.
TEST_F(ForwardTest, RedactedStateSendsASignedClearAndNoLegacyClear) {
  for (bool signed_mode : {true, false}) {
    SCOPED_TRACE(signed_mode ? "signed" : "legacy");
    publisher_.Clear();
    // Builds new head marks as well as a new forwarder, so the second mode does not start with
    // marks from the first.
    Start(signed_mode);
    const std::string id = Conversation();
    Add(tcf::KindConversation, id, tcf::EventTypeRedaction, "");
    const Event redaction = Last(tcf::KindConversation, id);
    ASSERT_TRUE(forwarder_->ForwardCommitted(id));
    const auto events = publisher_.Events();
    ASSERT_EQ(events.size(), signed_mode ? 2u : 1u);
    EXPECT_EQ(events[0].Lane, kLaneLive);
    EXPECT_EQ(events[0].Type, tcf::EventTypeRedaction);
    EXPECT_FALSE(events[0].Bytes.empty());
    const tcf::Artifact a = *engine_->FindArtifact(id);
    // The head counts as sent in both modes. In legacy mode only the live event went out, and
    // without the mark the backfill would offer the same redaction again.
    EXPECT_FALSE(heads_->ShouldBackfillLocalRemoteHead(
        id, "main", a.HeadEventHash, RecipientsFingerprint(testutil::AccountRecipients(account_))));
    if (!signed_mode) continue;
    const OutboundEvent& clear = events[1];
    EXPECT_EQ(clear.Lane, kLaneRetained);
    EXPECT_TRUE(clear.Clear);
    // A clear carries no state, so there is no event hash and nothing to align to. Its wire ID
    // still comes from the redaction, which ties the clear to the event that caused it.
    EXPECT_EQ(clear.EventHash, "");
    EXPECT_EQ(clear.CheckpointAlignmentHash, "");
    EXPECT_EQ(clear.EventID, RetainedWireEventID(redaction.EventID, kLocal));
    auto opened = envelope::OpenEnvelopeV2(clear.Bytes, kPeer, nullptr, account_.roster,
                                           account_.Device(kPeer).WrapPrivate, nullptr);
    ASSERT_FALSE(opened.Err) << opened.Err.Message();
    EXPECT_EQ(opened.Header->Purpose, envelope::kPurposeRetainedClear);
    EXPECT_TRUE(opened.Header->Routing.Clear);
  }
}

// Without a device ID the origin is the provenance's device when it is a UUID, else blanked (one
// warning per process); without an origin the retained lane waits, since "<id>-r" is no wire
// event ID, and the head stays unsent for the sweeps.
TEST_F(ForwardTest, RetainedLaneWaitsForAnOrigin) {
  // Emptied before any forwarding, so the origin can come only from the provenance device.
  // "laptop.local" is not a UUID and is therefore blanked.
  engine_->SetLocalDeviceID("");
  const std::string a =
      Make(tcf::KindConversation, {{tcf::EventTypeCreate, tcf::testutil::Full({"one"})}}, nullptr,
           "laptop.local");
  const std::string b =
      Make(tcf::KindConversation, {{tcf::EventTypeCreate, tcf::testutil::Full({"two"})}}, nullptr,
           "laptop.local");
  Start(false);
  const char kBlanked[] =
      "remote: blanking non-cloud outbound origin; plugin will stamp its current identity";
  // Two artifacts are forwarded to show that the warning is not repeated: the count after the loop
  // is 1, not 2.
  for (const std::string& id : {a, b}) {
    publisher_.Clear();
    ASSERT_TRUE(forwarder_->ForwardCommitted(id));
    const auto events = publisher_.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Lane, kLaneLive);
    EXPECT_EQ(events[0].Origin, "");
    const tcf::Artifact rec = *engine_->FindArtifact(id);
    // The call returned true because the live event went, yet the head is not marked. A mark here
    // would stop the sweeps from sending the retained state later.
    EXPECT_TRUE(heads_->ShouldRepublishLocalRemoteHead(id, "main", rec.HeadEventHash, ""));
  }
  EXPECT_EQ(log_.Count(kBlanked), 1);
  EXPECT_EQ(RetainedWireEventID("e", ""), "e-r");
  EXPECT_TRUE(
      tcf::ValidateWireEventID(RetainedWireEventID(Last(tcf::KindConversation, a).EventID, "")));

  // A provenance device in UUID form is the origin.
  const std::string c =
      Make(tcf::KindConversation, {{tcf::EventTypeCreate, tcf::testutil::Full({"three"})}}, nullptr,
           kPeer);
  publisher_.Clear();
  ASSERT_TRUE(forwarder_->ForwardCommitted(c));
  ASSERT_EQ(publisher_.Count(), 2u);
  EXPECT_EQ(publisher_.Events()[1].Origin, kPeer);
  EXPECT_EQ(publisher_.Events()[1].EventID,
            RetainedWireEventID(Last(tcf::KindConversation, c).EventID, kPeer));

  // Once the device has its ID, the held retained state goes.
  engine_->SetLocalDeviceID(kLocal);
  publisher_.Clear();
  // The same forwarder and artifact as in the loop above, with only the engine's device ID
  // changed. The ID is thus read on each call, and both lanes go this time, the live event once
  // more.
  ASSERT_TRUE(forwarder_->ForwardCommitted(a));
  ASSERT_EQ(publisher_.Count(), 2u);
  const OutboundEvent retained = publisher_.Events()[1];
  EXPECT_EQ(retained.Origin, kLocal);
  EXPECT_FALSE(tcf::ValidateWireEventID(retained.EventID));
  EXPECT_EQ(log_.Count(kBlanked), 1);
}

// The legacy envelope's size grows by one byte per character of a recipient's device ID, so a
// second recipient's ID tunes an envelope to an exact size.
class LaneCapTest : public ForwardTest {
 protected:
  // The fixture starts in signed mode, but the tuning below depends on how the legacy envelope
  // grows, so it switches over before each test.
  void SetUp() override {
    ForwardTest::SetUp();
    Start(false);
  }
  // The legacy envelope size of event for the local device and a device ID of pad characters.
  std::size_t SealedSize(const Event& event, std::size_t pad) {
    // Seals as the forwarder is expected to in legacy mode: same scope, same compression level and
    // the recipients that TuneTo installs. If one of these drifted apart, the measured size would
    // no longer be the sent size and the exact caps would be missed. The padded recipient uses the
    // peer's real public key, since it has to be wrapped for like any other.
    std::vector<Recipient> r = {testutil::AccountRecipients(account_)[0],
                                Recipient{std::string(pad, 'p'), {}}};
    r[1].PubKey = account_.Device(kPeer).WrapPublic;
    auto sealed = envelope::SealEnvelopeWithLevel(tcf::ScopeGlobal, nullptr, r,
                                                  envelope::kGzipDefaultLevel, event);
    EXPECT_TRUE(sealed.has_value());
    return sealed ? sealed->size() : 0;
  }
  // A turn text whose one-turn payload seals to a little under target.
  std::string TextBelow(std::size_t target) {
    // A first guess for the text length, scaled by wanted over measured size until the probe lands
    // between 9000 and 3000 bytes below the target. For 4194304 it starts at 2516582 characters
    // and accepts 4185304 to 4191304. The gap leaves room for what a real event has beyond the
    // probe, such as longer IDs or a second turn. After six rounds the last length is used
    // unchecked, and TuneTo reports it if it is too large.
    std::size_t n = target * 3 / 5;
    for (int i = 0; i < 6; ++i) {
      Event probe = tcf::testutil::NewEvent("x", tcf::EventTypeCreate, "");
      probe.Payload = base::RawJSON{tcf::testutil::Full({NoisyText(n)})};
      const std::size_t s = SealedSize(probe, 1);
      const std::size_t want = target - 6000;
      if (s <= target - 3000 && s >= want - 3000) break;
      n = static_cast<std::size_t>(static_cast<double>(n) * static_cast<double>(want) /
                                   static_cast<double>(s));
    }
    return NoisyText(n);
  }
  // The resolver's devices such that event seals to exactly size bytes.
  void TuneTo(const Event& event, std::size_t size) {
    // Measured with a one-character ID, so the pad needs one character plus the missing bytes.
    // With a base of 4190000 and a size of 4194304 that is 1 + 4304 = 4305 characters. A base
    // above the size would wrap the unsigned subtraction, hence the check.
    const std::size_t base = SealedSize(event, 1);
    ASSERT_LE(base, size);
    Recipient pad{std::string(1 + size - base, 'p'), {}};
    pad.PubKey = account_.Device(kPeer).WrapPublic;
    resolver_.Set({testutil::AccountRecipients(account_)[0], pad});
  }
};

// The live cap: a conversation delta sealed at exactly the cap goes live; one byte more and the
// live lane is skipped while the retained state (staged here) still goes and the call is true.
TEST_F(LaneCapTest, LiveLaneCapAtExactSizes) {
  auto capable = std::make_unique<CapableRecordingPublisher>(false);
  // The full state holds the same long text plus the first turn, so it is about as large as the
  // delta and could pass its own cap. Accepting large retained events leaves the live lane as the
  // only one that can be skipped.
  capable->large_retained = true;
  engine_->SetPublisher(capable.get());
  const std::string text = TextBelow(kLaneCap);
  for (std::size_t size : {kLaneCap, kLaneCap + 1}) {
    SCOPED_TRACE(size);
    capable->Clear();
    const std::string id =
        Make(tcf::KindConversation, {{tcf::EventTypeCreate, tcf::testutil::Full({"hi"})},
                                     {tcf::EventTypeUpdate, tcf::testutil::Delta({text})}});
    // Tuned after the event is written, because its IDs and hash are part of what is sealed. Each
    // pass makes a new artifact and installs a recipient list for it.
    TuneTo(Last(tcf::KindConversation, id), size);
    ASSERT_TRUE(forwarder_->ForwardCommitted(id));
    const auto events = capable->Events();
    const auto sizes = capable->Sizes();
    const bool live = size <= kLaneCap;
    ASSERT_EQ(events.size(), live ? 2u : 1u);
    if (live) {
      EXPECT_EQ(events[0].Lane, kLaneLive);
      EXPECT_EQ(sizes[0], kLaneCap);
    } else {
      // The log is not cleared between passes, so a count of 1 also shows that the pass at exactly
      // the cap did not skip.
      EXPECT_EQ(log_.Count("remote: live lane skipped (sealed size over cap)"), 1);
    }
    EXPECT_EQ(events.back().Lane, kLaneRetained);
  }
}

// The retained cap: a state sealed at exactly the cap goes; one byte more is marked oversized
// with its notice, unless the publisher can stage it.
TEST_F(LaneCapTest, RetainedLaneCapAtExactSizesAndTheStagedSwitch) {
  const std::string text = TextBelow(kLaneCap);
  struct Case {
    std::size_t size;
    int publisher;  // 0 plain, 1 capable refusing, 2 capable staging
    bool sent;
  };
  // The first two rows differ by one byte with the same publisher, and the last three differ only
  // in what the publisher can take. Together they show that size alone decides for a plain
  // publisher, and that being asked is not enough for a capable one: it has to agree.
  for (const Case c : {Case{kLaneCap, 0, true}, Case{kLaneCap + 1, 0, false},
                       Case{kLaneCap + 1, 1, false}, Case{kLaneCap + 1, 2, true}}) {
    SCOPED_TRACE(std::to_string(c.size) + " publisher " + std::to_string(c.publisher));
    RecordingPublisher plain(false);
    CapableRecordingPublisher capable(false);
    capable.large_retained = c.publisher == 2;
    // Refers to one of the two publishers made for this pass. The engine keeps only the raw
    // pointer, so it is set again in each pass before anything is forwarded.
    RecordingPublisher& used = c.publisher == 0 ? plain : capable;
    engine_->SetPublisher(&used);
    bus_.Clear();
    const std::string id =
        Make(tcf::KindConversation, {{tcf::EventTypeCreate, tcf::testutil::Full({text})},
                                     {tcf::EventTypeUpdate, tcf::testutil::Delta({"ok"})}});
    const tcf::Artifact a = *engine_->FindArtifact(id);
    const Event committed = Last(tcf::KindConversation, id);
    // Builds the retained event in advance to learn what will be sealed. It has to come out the
    // same as the one the forwarder makes, or the tuned size would not be exact. The long text
    // sits in the create event, so the live delta "ok" stays far below the cap.
    auto retained = RetainedConversationEvent(store(), a, committed);
    ASSERT_TRUE(retained && retained->OK);
    TuneTo(retained->Event, c.size);
    // Taken after tuning, since the padded device ID is part of the fingerprint. An earlier value
    // would not match the mark that forwarding sets.
    const std::string fp = RecipientsFingerprint(*resolver_.Recipients(""));

    ASSERT_TRUE(forwarder_->ForwardCommitted(id));  // the live delta went in every case
    const auto events = used.Events();
    ASSERT_EQ(events.size(), c.sent ? 2u : 1u);
    // Exactly one question per oversized state, whether the answer is yes or no. The plain
    // publisher has no such question to answer.
    EXPECT_EQ(capable.large_retained_asked.load(), c.publisher == 0 ? 0 : 1);
    const auto notices = bus_.Notices();
    if (c.sent) {
      EXPECT_EQ(events[1].Lane, kLaneRetained);
      EXPECT_EQ(used.Sizes()[1], c.size);
      EXPECT_TRUE(notices.empty());
      EXPECT_FALSE(heads_->ShouldRepublishLocalRemoteHead(id, "main", a.HeadEventHash, fp));
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, kTopicOutboundOversized);
    const base::JsonValue& body = notices[0].second;
    EXPECT_EQ(Keys(body), (std::vector<std::string>{"artifact_id", "bytes", "event_id", "lane",
                                                    "limit", "retained_too_large"}));
    EXPECT_EQ(body.Find("event_id")->AsString(), RetainedWireEventID(committed.EventID, kLocal));
    // Reports the sealed size, 4194305 here, next to a limit of 4194304, so the notice shows the
    // single byte over the cap.
    EXPECT_EQ(*body.Find("bytes")->AsInt64(), static_cast<int64_t>(c.size));
    EXPECT_EQ(*body.Find("limit")->AsInt64(), 4194304);
    EXPECT_TRUE(body.Find("retained_too_large")->AsBool());
    EXPECT_EQ(body.Find("lane")->AsString(), kLaneRetained);
    // Marked: the sweeps leave this head alone until it changes.
    EXPECT_FALSE(heads_->ShouldRepublishLocalRemoteHead(id, "main", a.HeadEventHash, fp));
    EXPECT_FALSE(heads_->ShouldBackfillLocalRemoteHead(id, "main", a.HeadEventHash, fp));
  }
}

// Memories, skills and tools have no cap at forwarding: a 5 MiB skill goes live.
TEST_F(ForwardTest, LargeSkillStillGoesLive) {
  // 5 << 20 is 5242880 characters. Noisy text is needed because a repeated pattern would compress
  // to far below the cap, and the size check would then fail.
  tcf::SkillPayload skill{"markdown", "# Big skill\n" + NoisyText(5 << 20)};
  const std::string id =
      Make(tcf::KindSkill, {{tcf::EventTypeCreate, tcf::EncodePayload(skill)->bytes}});
  ASSERT_TRUE(forwarder_->ForwardCommitted(id));
  ASSERT_EQ(publisher_.Count(), 1u);
  EXPECT_GT(publisher_.Sizes()[0], kLaneCap);
  EXPECT_EQ(publisher_.Events()[0].Lane, kLaneLive);
}

// The sweeps over this forwarding: what was forwarded is not offered again until it changes;
// after a restart the backfill offers every head once.
TEST_F(ForwardTest, SweepsOfferWhatForwardingHasNotSent) {
  Start(false);
  const std::string one = Memory(), two = Memory();
  EXPECT_TRUE(forwarder_->ForwardCommitted(one));
  EXPECT_TRUE(forwarder_->ForwardCommitted(two));
  publisher_.Clear();
  base::FakeClock soon(tcf::testutil::TestTime(3600));  // within a day of the records
  auto republished = forwarder_->RepublishLocalRemoteHeads(base::Background(), soon);
  EXPECT_FALSE(republished.Err);
  EXPECT_EQ(republished.Count, 0);
  // A new event changes this record's head hash, so its old mark no longer fits. The other record
  // keeps its hash and stays out of the sweep, which gives a count of 1.
  Add(tcf::KindMemory, two, tcf::EventTypeUpdate, tcf::testutil::MemoryPayloadJSON("v2").bytes);
  republished = forwarder_->RepublishLocalRemoteHeads(base::Background(), soon);
  EXPECT_EQ(republished.Count, 1);
  EXPECT_EQ(publisher_.Events().at(0).ArtifactID, two);

  // Stands in for a restart: the marks in memory are gone and the index is read from the store.
  // forwarder_ still points at the heads replaced here, so from now on only the new forwarder may
  // be used.
  heads_ = std::make_unique<RemoteHeads>(RemoteHeads::Config{&clock_, nullptr, nullptr},
                                         BuildRemoteRepublishedHeadIndex(&store()));
  ForwarderConfig cfg;
  cfg.Store = &store();
  cfg.Heads = heads_.get();
  cfg.Engine = engine_.get();
  Forwarder restarted(std::move(cfg));
  publisher_.Clear();
  // The first run offers both records and marks them, so the second finds nothing. The publisher's
  // total of 2 confirms that no record went twice.
  EXPECT_EQ(restarted.BackfillLocalRemoteHeads(base::Background()).Count, 2);
  EXPECT_EQ(restarted.BackfillLocalRemoteHeads(base::Background()).Count, 0);
  EXPECT_EQ(publisher_.Count(), 2u);
}

// Eight threads forward 100 artifacts while a ninth replaces every provider (null included):
// each call uses what it read, nothing is torn, and every event handed over opens.
TEST_F(ForwardTest, ConcurrentForwardingWhileProvidersAreReplaced) {
  std::vector<std::string> ids;
  // Every fourth artifact is a conversation, so 25 of the 100 use both lanes and 75 use the live
  // lane alone.
  for (int i = 0; i < 100; ++i) ids.push_back(i % 4 == 0 ? Conversation() : Memory());
  RecordingPublisher second;
  // The second set of providers describes the same account. A call may therefore read from either
  // set, and its envelope still opens with one roster.
  testutil::FakeRosters other_rosters;
  other_rosters.Set("account", testutil::AccountSnapshot(account_));
  testutil::FakeKeys other_keys{account_.Sender()};
  testutil::FakeResolver other_resolver;
  other_resolver.Set(testutil::AccountRecipients(account_));

  std::atomic<bool> stop{false};
  std::thread replacer([&] {
    for (int i = 0; !stop.load(); ++i) {
      // The moduli 3, 5, 7, 11 and 2 share no factor, so the mix of providers repeats only after
      // 2310 steps. At step 0 the publisher, rosters and identity are null and the device ID is
      // empty; at step 1 all are present.
      engine_->SetPublisher(i % 3 == 0 ? nullptr : i % 3 == 1 ? &publisher_ : &second);
      engine_->SetRosters(i % 5 == 0 ? nullptr : i % 2 ? &rosters_ : &other_rosters);
      engine_->SetIdentity(i % 7 == 0 ? nullptr : i % 2 ? &keys_ : &other_keys);
      engine_->SetResolver(i % 2 ? &resolver_ : &other_resolver);
      // The artifacts were made by kLocal, which is a UUID, so the origin falls back to it while
      // the ID is empty. Retained events thus keep their full suffix.
      engine_->SetLocalDeviceID(i % 11 == 0 ? "" : kLocal);
      std::this_thread::yield();
    }
  });
  std::atomic<int> forwarded{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Thread t starts 13 * t places into the list, from 0 up to 91 for the last one, so the
        // threads meet on the same artifacts at different moments. In all there are 8 * 3 * 100 =
        // 2400 calls.
        for (std::size_t i = 0; i < ids.size(); ++i) {
          if (forwarder_->ForwardCommitted(ids[(i + t * 13) % ids.size()])) ++forwarded;
        }
      }
    });
  }
  // The workers are joined before the replacer is told to stop, so providers keep changing until
  // the last call is done. The replacer is then joined before the providers local to this test go
  // out of scope.
  for (std::thread& w : workers) w.join();
  stop = true;
  replacer.join();

  // Only a lower bound, because how many calls meet a null provider depends on thread timing.
  EXPECT_GT(forwarded.load(), 0);
  for (RecordingPublisher* p : {&publisher_, &second}) {
    for (const OutboundEvent& o : p->Events()) {
      auto opened = envelope::OpenEnvelopeV2(o.Bytes, kPeer, nullptr, account_.roster,
                                             account_.Device(kPeer).WrapPrivate, nullptr);
      ASSERT_FALSE(opened.Err) << opened.Err.Message();
      EXPECT_EQ(opened.Header->Routing.WireEventID, o.EventID);
      // 36 is a plain event ID, and 47 is one with the 11-character retained suffix. A shorter
      // retained ID would mean that an event left without an origin.
      EXPECT_EQ(o.EventID.size(), o.Lane == kLaneRetained ? 47u : 36u);
    }
  }
  // With every provider in place again, each artifact forwards.
  Reset();
  for (const std::string& id : ids) EXPECT_TRUE(forwarder_->ForwardCommitted(id));
}

}  // namespace
}  // namespace torvelin::remotesync
