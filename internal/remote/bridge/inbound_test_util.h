#pragma once
// Test support (tests, benchmarks and fuzz targets; never the program): devices of one account,
// each with its own store, forwarding and inbound import over fake providers, so that what one
// device forwards can be fed to another's import exactly as the relay would carry it.

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/conflicts/conflicts.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/remote/bridge/forward.h"
#include "internal/remote/bridge/forward_test_util.h"
#include "internal/remote/bridge/inbound.h"
#include "internal/remote/bridge/recording_publisher.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace torvelin::remote::bridge::testutil {

// The engine's event bus: every notice kept in order.
class NoticeBus {
 public:
  void Publish(const std::string& topic, const base::JsonValue& body) {
    base::MutexLock lock(mu_);
    notices_.emplace_back(topic, body);
  }
  std::vector<base::JsonValue> Of(const std::string& topic) {
    base::MutexLock lock(mu_);
    std::vector<base::JsonValue> out;
    for (const auto& [t, b] : notices_) {
      if (t == topic) out.push_back(b);
    }
    return out;
  }
  void Clear() {
    base::MutexLock lock(mu_);
    notices_.clear();
  }

 private:
  base::Mutex mu_;
  std::vector<std::pair<std::string, base::JsonValue>> notices_ TV_GUARDED_BY(mu_);
};

// The engine's side of the import: the device's providers, its conflict records, and the writes
// into the agents counted per artifact.
class FakeInboundEngine : public InboundEngine {
 public:
  FakeInboundEngine(const tcf::Store& store, FakeForwardEngine& providers, DeviceKeyProvider& keys)
      : store_(store), providers_(providers), keys_(keys) {}

  VerifiedRosterProvider* VerifiedRosters() override { return providers_.VerifiedRosters(); }
  DeviceKeyProvider* V2Identity() override { return providers_.V2Identity(); }
  keyrotation::NamespaceKeyProvider* NamespaceKeys() override { return providers_.NamespaceKeys(); }
  std::string LocalDeviceID() override { return providers_.LocalDeviceID(); }
  base::Result<crypto::X25519Private> DevicePrivateKey() override { return keys_.Private(); }
  conflicts::Records* Conflicts() override { return ConflictRecords; }
  base::Error MaterializeInbound(const std::string& artifact_id, bool strict) override {
    base::MutexLock lock(mu_);
    ++writes_[artifact_id];
    if (strict) ++strict_writes_;
    return {};
  }
  void ForwardCommitted(const std::string& artifact_id) override {
    base::MutexLock lock(mu_);
    forwarded_.push_back(artifact_id);
  }
  base::Result<InboundConversationHead> ConversationHeadForBranch(
      const std::string& artifact_id, const std::string& branch) override {
    TV_ASSIGN_OR_RETURN(
        std::vector<tcf::Event> events,
        tcf::ProjectEventsForBranch(store_, tcf::kKindConversation, artifact_id, branch, {}));
    if (events.empty()) return InboundConversationHead{};
    TV_ASSIGN_OR_RETURN(tcf::FoldedConversation fold, tcf::MaterializedConversationPayload(events));
    if (!fold.Found) return InboundConversationHead{};
    InboundConversationHead h{events.back(), true};
    h.Head.MaterializedConversation =
        std::make_shared<const tcf::ConversationPayload>(std::move(fold.Payload));
    return h;
  }
  void GateLockRead() override { ++GateReads; }
  void GateUnlockRead() override { --GateReads; }

  int Writes(const std::string& artifact_id) {
    base::MutexLock lock(mu_);
    auto it = writes_.find(artifact_id);
    return it == writes_.end() ? 0 : it->second;
  }
  std::vector<std::string> Forwarded() {
    base::MutexLock lock(mu_);
    return forwarded_;
  }

  conflicts::Records* ConflictRecords = nullptr;
  std::atomic<int> GateReads{0};

 private:
  const tcf::Store& store_;
  FakeForwardEngine& providers_;
  DeviceKeyProvider& keys_;
  base::Mutex mu_;
  std::map<std::string, int> writes_ TV_GUARDED_BY(mu_);
  int strict_writes_ TV_GUARDED_BY(mu_) = 0;
  std::vector<std::string> forwarded_ TV_GUARDED_BY(mu_);
};

// One device of the account: a store, the forwarding road with a recording publisher, and the
// inbound import, with the account's roster for both scopes and the namespace's key installed.
// signed_mode chooses signed envelopes (else legacy ones for the account's devices).
struct InboundDevice {
  InboundDevice(const std::string& root, const remote::wire::testutil::Account& account,
                const std::string& device_id, bool signed_mode)
      : ID(device_id),
        Store(root + "/store"),
        Conflicts(root + "/conflicts"),
        Keys(account.Device(device_id)),
        Providers(&Store),
        Heads(RemoteHeads::Config{
                  &Clock, [this] { return ID; },
                  [this](const std::string& t, const base::JsonValue& b) { Bus.Publish(t, b); }},
              {}),
        Forwarding(ForwarderConfig{
            &Store, nullptr, signed_mode, nullptr,
            [this](const std::string& t, const base::JsonValue& b) { Bus.Publish(t, b); }, &Heads,
            &Providers}),
        Engine(Store, Providers, Keys),
        Import(InboundImporterConfig{
            &Store, nullptr, signed_mode, &Log,
            [this](const std::string& t, const base::JsonValue& b) { Bus.Publish(t, b); }, &Clock,
            &Heads, &Engine}) {
    ::mkdir(root.c_str(), 0700);
    (void)Store.Init();
    (void)Conflicts.Init();
    Engine.ConflictRecords = &Conflicts;
    Rosters.Set("account", AccountSnapshot(account));
    Rosters.Set("namespace", NamespaceSnapshot(account));
    NamespaceKeys.Install(remote::wire::testutil::NamespaceKeyOf(account));
    Resolver.Set(AccountRecipients(account));
    Providers.SetLocalDeviceID(device_id);
    Providers.SetPublisher(&Published);
    Providers.SetResolver(&Resolver);
    Providers.SetRosters(&Rosters);
    Providers.SetIdentity(&Keys);
    Providers.SetNamespaceKeys(&NamespaceKeys);
  }

  // Appends an event of kind to the artifact (made global on first sight) on top of its head and
  // returns it as stored; source is its agent.
  tcf::Event Commit(const std::string& kind, const std::string& artifact_id, base::RawJSON payload,
                    const std::string& source = "claude-code") {
    if (!Store.ReadArtifact(kind, artifact_id)) {
      tcf::Artifact a;
      a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
      a.ArtifactID = artifact_id;
      a.Kind = kind;
      a.Scope = tcf::kScopeGlobal;
      a.Name = "n";
      a.CreatedAt = a.UpdatedAt = Clock.Now();
      (void)Store.WriteArtifact(a);
    }
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = artifact_id;
    ev.Type = tcf::kEventTypeUpdate;
    ev.Timestamp = Clock.Now();
    ev.Provenance = tcf::Provenance{ID, source, "1", "1", ""};
    ev.Payload = std::move(payload);
    auto head = Store.HeadHash(kind, artifact_id);
    ev.ParentHash = head ? *head : "";
    (void)Store.AppendEvent(kind, ev);
    Clock.Advance(std::chrono::seconds(1));
    auto last = Store.LastEvent(kind, artifact_id);
    return last ? last->Header : tcf::Event{};
  }

  // What the forwarding of the artifact's head handed to the publisher.
  std::vector<RemoteEvent> Forward(const std::string& artifact_id) {
    Published.Clear();
    (void)Forwarding.ForwardCommitted(artifact_id);
    return Published.Events();
  }

  std::vector<InboundResult> Receive(const std::vector<RemoteEvent>& events,
                                     bool materialize = true) {
    return Import.ImportBatch(events, materialize);
  }

  std::string ID;
  base::FakeClock Clock{base::Time::Unix(1704067200, 0)};
  base::CapturingLogger Log;
  NoticeBus Bus;
  tcf::Store Store;
  conflicts::Store Conflicts;
  FakeKeys Keys;
  FakeRosters Rosters;
  remote::wire::testutil::FakeNamespaceKeys NamespaceKeys;
  FakeResolver Resolver;
  RecordingPublisher Published;
  FakeForwardEngine Providers;
  RemoteHeads Heads;
  Forwarder Forwarding;
  FakeInboundEngine Engine;
  InboundImporter Import;
};

// The relay's record of a forwarded event, as the publisher hands it over.
inline plugin::proto::RemoteEvent WireRecordOf(const RemoteEvent& e) {
  plugin::proto::RemoteEvent w;
  w.AccessGeneration = e.AccessGeneration;
  w.AccessSetHash = e.AccessSetHash;
  w.SecurityBarrierID = e.SecurityBarrierID;
  w.SecurityGeneration = e.SecurityGeneration;
  w.KeyMode = e.KeyMode;
  w.KeyVersion = e.KeyVersion;
  w.NamespaceID = e.NamespaceID;
  w.BranchID = e.BranchID;
  w.ArtifactID = e.ArtifactID;
  w.EventID = e.EventID;
  w.ParentHash = e.ParentHash;
  w.CheckpointAlignmentHash = e.CheckpointAlignmentHash;
  w.EventHash = e.EventHash;
  w.Kind = e.Kind;
  w.EventType = e.Type;
  w.TS = e.Timestamp;
  w.Bytes = base::RawJSON{e.Bytes};
  w.Seq = e.Sequence;
  w.Origin = e.Origin;
  w.SourceAgent = e.SourceAgent;
  w.Lane = e.Lane;
  w.Clear = e.Clear;
  return w;
}

// A memory payload of the text.
inline base::RawJSON MemoryText(const std::string& text) {
  return *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, text});
}

}  // namespace torvelin::remote::bridge::testutil
