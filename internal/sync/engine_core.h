#pragma once
// The engine's shared core: the configuration it was built from, its clock and log, the
// background work every part starts and closing waits for, the adapters and which of them owns a
// path, the artifact records as the engine reads them, this device's ID, the remote paths'
// providers and the native-restore gate.
//
// Who may call: the engine's parts (intake, importer, target policy, writer, deferred queue,
// loops) and the Orchestrator, which builds the core first and hands it to every part. Nothing
// outside internal/sync holds it.
//
// The methods are split over files by concern:
//   engine_core.cpp     construction, background work, adapters, records, device ID, providers
//   primary_import.cpp  path ownership (PathOwners, AdaptersByPathOwnership)
//   project_roots.cpp   the agents' folders below a project folder and who owns a file there
//   gates.cpp           the native-restore gate and its lease

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/sync/engine_config.h"

namespace torvelin::syncd {

class EngineCore;

// Held by a native restore: while valid no import runs.
class NativeRestoreGateLease {
 public:
  NativeRestoreGateLease(EngineCore* core, uint64_t generation)
      : core_(core), generation_(generation) {}
  ~NativeRestoreGateLease() { Close(); }
  NativeRestoreGateLease(const NativeRestoreGateLease&) = delete;
  NativeRestoreGateLease& operator=(const NativeRestoreGateLease&) = delete;

  // "syncd: native restore lease stale" once closed or superseded.
  [[nodiscard]] base::Error CheckCurrent() const;
  // Releases the gate; a second Close does nothing.
  void Close();

 private:
  EngineCore* core_;
  uint64_t generation_;
  std::atomic<bool> closed_{false};
};

// A folder below a project folder where the agents keep that project's files, a tree or a single
// folder.
struct ProjectNativeRoot {
  std::string Dir;
  bool Tree = false;
};

// An adapter that describes its session files (adapter::SessionFileLayout), with that layout.
struct SessionFileOwner {
  adapter::Adapter* Agent = nullptr;
  adapter::SessionFileLayout* Layout = nullptr;
};

// The most bytes of a session file imported in the fast lane.
inline constexpr int64_t kFastLaneBytes = 2LL * 1024 * 1024;

class EngineCore {
 public:
  // cfg as NewOrchestrator normalised it (absolute Dir, defaults filled, adapters sorted).
  explicit EngineCore(Config cfg);
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  // The configuration. The parts read it; only construction and the providers' setters below
  // change it.
  const Config& Cfg() const { return cfg_; }
  Config& MutableCfg() { return cfg_; }
  base::Clock& Clock() { return *clock_; }

  // ---- background work ----
  // Registers one background task; false once the engine closes.
  bool BeginBackground();
  void EndBackground();
  // The engine's tasks; a task started here is registered with BeginBackground first.
  base::TaskGroup& Tasks() { return tasks_; }
  // Done once the engine closes: every wait of the engine also watches it.
  const base::Context& Closing() const { return bg_done_; }
  // Waits until no background work runs (tests).
  void WaitBackgroundIdle();
  // Closing, in three steps: refuse new background work (false when already closing), end the
  // closing context, then wait for every registered task and the task group.
  bool BeginClose();
  void SignalClosing();
  void WaitBackgroundDone();

  // ---- adapters, paths and records ----
  adapter::Adapter* AdapterNamed(const std::string& name);
  // The agents whose roots hold path (RootsByAdapter), else the owners of a project's file; none
  // without roots.
  std::optional<std::set<std::string>> PathOwners(const std::string& path);
  // The adapters in configured order, the owners of path first.
  std::vector<adapter::Adapter*> AdaptersByPathOwnership(const std::string& path);
  // The agent a file belongs to: the first owner of its folder, else the first adapter that
  // claims its base name; "" for none.
  std::string AgentForPath(const std::string& path);
  // The agent a conversation is labelled with and read for wherever it is written: the one whose
  // files hold its source (for one from another device, the agent it came from there), else
  // fallback. Stable for the conversation's life, whichever agent imported its newest turn, so
  // its exported titles and session keys do not follow the last writer.
  std::string ConversationOriginAgent(const tcf::Artifact& art, const std::string& fallback);
  // The folders below a project folder where the agents keep that project's files (the folders
  // of their project skills, settings and memories other than the project folder itself). Worked
  // out from the adapters' own NativePath answers, so a folder is watched exactly where an
  // adapter would write.
  std::vector<ProjectNativeRoot> ProjectNativeRoots(const std::string& project_dir);
  // The agents whose NativePath, for some project folder above path, is path itself: the owners
  // of a project's file (its skills below .agents or .claude, its .codex/config.toml).
  std::set<std::string> ProjectNativeOwners(const std::string& path);
  // The artifact's record, whatever its kind.
  std::optional<tcf::Artifact> FindArtifact(const std::string& artifact_id);
  // Whether the artifact has a recorded conflict (an unreadable record counts as one). The
  // record of files held apart (two agents' texts that could not be merged) holds nothing back:
  // each file's edits still go out, and its writes are reconciled file by file.
  bool InUnresolvedConflict(const std::string& artifact_id);
  // The test whether a record stands for files held apart (set once, by the importer).
  void SetHeldApartRecord(std::function<bool(const std::string&)> held_apart) {
    held_apart_ = std::move(held_apart);
  }
  // The agent's safety block: (reason, blocked).
  std::pair<std::string, bool> AdapterBlocked(const std::string& agent);
  // The most bytes a file may have to be imported (0 or less: no limit): the session-file limit
  // for a file in an agent's session folders, else the artifact one.
  int64_t IngestSizeLimit(const std::string& path) const;
  // The first adapter whose session folders hold path, with its layout; both null for none.
  SessionFileOwner SessionFileOwnerOf(const std::string& path) const;
  // The first adapter that keeps root as a session root by day, with its layout; null for none.
  SessionFileOwner DatedSessionRootOwner(const std::string& root) const;
  // A regular file of at most kFastLaneBytes in the session folders of an agent that keeps its
  // sessions by day: imported beside the large ones.
  bool FastLaneImport(const std::string& path) const;

  // ---- this device and the remote paths' providers ----
  // This device's ID: the one set at run time, else the configured one.
  std::string LocalDeviceID();
  // Adopts a new device ID (an empty or unchanged ID does nothing) and logs the change.
  void SetLocalDeviceID(const std::string& id);
  // Set or replaced at any time (null clears); every remote operation reads them afresh, each
  // read under the core's lock alone.
  void SetRemoteEventPublisher(RemoteEventPublisher* publisher);
  void SetRecipientResolver(RecipientResolver* resolver);
  void SetDeviceKeyProvider(DeviceKeyProvider* provider);
  void SetV2IdentityProvider(DeviceKeyProvider* provider);
  void SetVerifiedRosterProvider(VerifiedRosterProvider* provider);
  void SetNamespaceKeyProvider(keyrotation::NamespaceKeyProvider* provider);
  void SetWriteAuthorizer(WriteAuthorizer* authorizer);
  RemoteEventPublisher* RemotePublisher();
  RecipientResolver* Recipients();
  DeviceKeyProvider* DeviceKeys();
  DeviceKeyProvider* V2Identity();
  VerifiedRosterProvider* VerifiedRosters();
  keyrotation::NamespaceKeyProvider* NamespaceKeys();
  WriteAuthorizer* Authorizer();
  // This device's wrap private key (it opens legacy envelopes): the device key provider's answer,
  // or "syncd: no device key provider configured" without one.
  base::Result<crypto::X25519Private> DevicePrivateKey();

  // ---- the native-restore gate ----
  // Imports, deferred attempts and catch-up writes hold the read side; a native restore takes
  // the write side, trying every 10 ms without queueing so that imports keep starting while it
  // waits. The gate may be released from any thread.
  void GateLockRead();
  void GateUnlockRead();
  base::Result<std::unique_ptr<NativeRestoreGateLease>> AcquireNativeRestore(
      const base::Context& ctx);

 private:
  friend class NativeRestoreGateLease;
  bool GateTryLockWrite();
  void GateUnlockWrite();

  Config cfg_;
  std::function<bool(const std::string&)> held_apart_;
  base::Clock* clock_;

  // Background accounting: bg_closing_ refuses new tasks; bg_done_ is the closing signal.
  std::mutex bg_mu_;
  std::condition_variable bg_cv_;
  bool bg_closing_ = false;
  int bg_running_ = 0;
  base::Context bg_done_;
  std::function<void()> fire_bg_done_;
  std::once_flag bg_once_;
  base::TaskGroup tasks_;

  // Guards the providers below and cfg_.Remote, cfg_.V2Identity, cfg_.VerifiedRosters,
  // cfg_.NamespaceKeys.
  std::mutex mu_;
  RecipientResolver* recipients_ = nullptr;
  DeviceKeyProvider* device_keys_ = nullptr;
  WriteAuthorizer* write_authorizer_ = nullptr;
  std::mutex device_id_mu_;  // guards local_device_id_override_ alone
  std::string local_device_id_override_;

  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  int gate_readers_ = 0;
  bool gate_writer_ = false;
  std::atomic<uint64_t> native_restore_generation_{0};
};

// Ends one background registration (EngineCore::BeginBackground) when it leaves scope.
struct EndBackgroundOnExit {
  EngineCore& Core;
  ~EndBackgroundOnExit() { Core.EndBackground(); }
};

// The refusal of a file over the size limit ("refused %s: %d bytes exceeds max artifact size %d
// bytes; not ingested").
base::Error OversizeRefusal(const std::string& path, int64_t size, int64_t limit);

}  // namespace torvelin::syncd
