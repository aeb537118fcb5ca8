#pragma once
// The engine's side of the inbound import: events from the user's other devices are imported by
// remote/bridge's InboundImporter, which reaches the engine through this bridge for the providers,
// the conflict records, the native-restore gate, the conversation heads, the forwarding of a merge
// and the writes into the agents.
//
// Who may call: the Orchestrator (its inbound entry points). Every call may come from any task.

#include <mutex>
#include <set>
#include <string>

#include "internal/remote/bridge/inbound.h"
#include "internal/sync/engine_core.h"
#include "internal/sync/remote_bridge.h"
#include "internal/sync/writer.h"

namespace torvelin::syncd {

class Importer;

class InboundBridge final : public remote::bridge::InboundEngine {
 public:
  InboundBridge(EngineCore& core, Writer& writer, syncd::Importer& files, RemoteBridge& remote);
  InboundBridge(const InboundBridge&) = delete;
  InboundBridge& operator=(const InboundBridge&) = delete;

  remote::bridge::InboundImporter& Importer() { return importer_; }

  // From here until StartupImportDone, inbound writes into the agents wait: a start-up import
  // of every agent's files is to come, and no file is written before the store has seen it. A
  // strict write (finalisation) answers "native materialization incomplete", which the relay
  // retries; every write is held and made by StartupImportDone.
  void HoldUntilStartupImport();
  // The start-up import is over (also when it failed: each write then imports a changed file
  // first, as at any time): the held writes are made.
  void StartupImportDone();
  // Whether a canonical-only import of events waits for the start-up import: it holds a
  // conversation event, and this device's own transcripts, which may have grown while the daemon
  // was stopped, are not read yet. Imported first, another device's delta would become the head
  // that this device's own exchange then diverges from. Logged once a run.
  bool CanonicalImportWaits(const std::vector<remote::bridge::RemoteEvent>& events);

  // remote::bridge::InboundEngine.
  remote::bridge::VerifiedRosterProvider* VerifiedRosters() override {
    return core_.VerifiedRosters();
  }
  remote::bridge::DeviceKeyProvider* V2Identity() override { return core_.V2Identity(); }
  keyrotation::NamespaceKeyProvider* NamespaceKeys() override { return core_.NamespaceKeys(); }
  std::string LocalDeviceID() override { return core_.LocalDeviceID(); }
  base::Result<crypto::X25519Private> DevicePrivateKey() override {
    return core_.DevicePrivateKey();
  }
  conflicts::Records* Conflicts() override { return core_.Cfg().Conflicts; }
  // The artifact written through the fan-out, with the agent it came from among the targets.
  [[nodiscard]] base::Error MaterializeInbound(const std::string& artifact_id,
                                               bool strict) override;
  void ForwardCommitted(const std::string& artifact_id) override {
    (void)remote_.ForwardCommitted(artifact_id);
  }
  base::Result<remote::bridge::InboundConversationHead> ConversationHeadForBranch(
      const std::string& artifact_id, const std::string& branch) override;
  void GateLockRead() override { core_.GateLockRead(); }
  void GateUnlockRead() override { core_.GateUnlockRead(); }

 private:
  // An artifact that no file here feeds yet (it came from another device) takes on the file it
  // is written into when no artifact of this device claims that file and the file does not exist
  // yet: from then on the file's saves are events of that one artifact on every device, not of a
  // second artifact this device would make for the same file. A file that exists is left to the
  // import first (its text, unseen by the store, is never taken as an edit of the arriving one).
  void AdoptFreeNativeFile(tcf::Artifact& art, adapter::Adapter& agent, const std::string& dir);

  EngineCore& core_;
  Writer& writer_;
  syncd::Importer& files_;
  RemoteBridge& remote_;
  remote::bridge::InboundImporter importer_;
  std::mutex startup_mu_;
  bool startup_pending_ = false;
  bool import_wait_logged_ = false;
  std::set<std::string> held_;  // artifacts whose writes wait for the start-up import
};

}  // namespace torvelin::syncd
