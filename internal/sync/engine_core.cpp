// Construction and background accounting of the engine's shared core, the adapters by name, the
// records, this device's ID and the providers of the remote paths.

#include "internal/sync/engine_core.h"

#include <sys/stat.h>

#include "internal/base/paths.h"
#include "internal/sync/loops.h"

namespace torvelin::syncd {

namespace {

// Holds the state the engine's parts share: the configuration, the count of background work, the
// adapter lookups and the remote providers. Background work brackets itself with BeginBackground
// and EndBackground; closing first refuses new work through BeginClose, and WaitBackgroundDone
// then waits for the count to reach zero before it closes the task group. The lookups walk
// cfg_.Adapters in order, so the first match wins. Providers can be replaced while the engine
// runs, so their setters and getters take mu_.
constexpr int64_t kDefaultMaxArtifactBytes = 64LL * 1024 * 1024;
constexpr int64_t kDefaultMaxSessionFileBytes = 512LL * 1024 * 1024;

}  // namespace

// The clock is chosen from cfg_, not from the parameter, which has already been moved from.
EngineCore::EngineCore(Config cfg)
    : cfg_(std::move(cfg)), clock_(cfg_.Clock != nullptr ? cfg_.Clock : &base::RealClock()) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  bg_done_ = ctx;
  fire_bg_done_ = cancel;
}

// ---- background work ----

bool EngineCore::BeginBackground() {
  // The closing flag is tested and the count raised under one lock, so no work can slip in after
  // BeginClose. Each true result must be matched by one EndBackground; a false one must not be.
  std::lock_guard lock(bg_mu_);
  if (bg_closing_) return false;
  ++bg_running_;
  return true;
}

// Waits for a moment with nothing running but does not refuse new work, so more may have begun by
// the time the caller goes on.
void EngineCore::WaitBackgroundIdle() {
  std::unique_lock lock(bg_mu_);
  bg_cv_.wait(lock, [this] { return bg_running_ == 0; });
}

void EngineCore::EndBackground() {
  std::lock_guard lock(bg_mu_);
  // Notified with bg_mu_ still held: a waiter cannot return, and perhaps destroy the core, before
  // notify_all has finished.
  if (--bg_running_ == 0) bg_cv_.notify_all();
}

// Only the first caller gets true. From then on BeginBackground refuses, so the running count can
// only fall.
bool EngineCore::BeginClose() {
  std::lock_guard lock(bg_mu_);
  if (bg_closing_) return false;  // closed once; callers close the engine once
  bg_closing_ = true;
  return true;
}

void EngineCore::SignalClosing() {
  std::call_once(bg_once_, [this] { fire_bg_done_(); });
}

void EngineCore::WaitBackgroundDone() {
  {
    std::unique_lock lock(bg_mu_);
    // The count stays at zero after this wait only if BeginClose came first. Counted work has
    // therefore ended before tasks_ is closed.
    bg_cv_.wait(lock, [this] { return bg_running_ == 0; });
  }
  tasks_.Close();
  tasks_.Wait();
}

// ---- adapters, paths and records ----

adapter::Adapter* EngineCore::AdapterNamed(const std::string& name) {
  for (const auto& a : cfg_.Adapters) {
    if (a->Name() == name) return a.get();
  }
  return nullptr;
}

// Ownership by path goes before the file name: the second loop runs only when no configured
// adapter owns the path. An empty string means that neither matched.
std::string EngineCore::AgentForPath(const std::string& path) {
  auto owners = PathOwners(path);
  const std::string base_name = base::filepath::Base(path);
  for (const auto& a : cfg_.Adapters) {
    if (owners && owners->contains(a->Name())) return a->Name();
  }
  for (const auto& a : cfg_.Adapters) {
    if (a->Capabilities().BasenameToKind.contains(base_name)) return a->Name();
  }
  return "";
}

std::string EngineCore::ConversationOriginAgent(const tcf::Artifact& art,
                                                const std::string& fallback) {
  // A remote origin needs both the device and the agent. With a device but no agent the local path
  // is not consulted either, and the fallback is returned.
  if (!art.RemoteOriginDeviceID.empty() && !art.RemoteSourceAgent.empty()) {
    return art.RemoteSourceAgent;
  }
  if (!art.SourcePath.empty() && art.RemoteOriginDeviceID.empty()) {
    // Roots may overlap (a Codex home inside OpenClaw's folder): only one owner names the origin.
    auto owners = PathOwners(art.SourcePath);
    if (owners && owners->size() == 1 && AdapterNamed(*owners->begin()) != nullptr) {
      return *owners->begin();
    }
  }
  return fallback;
}

// The ID alone does not tell the kind, so each kind is tried in turn. A failed read counts as no
// match, so nullopt does not prove that the record is absent.
std::optional<tcf::Artifact> EngineCore::FindArtifact(const std::string& artifact_id) {
  for (std::string_view kind : tcf::kAllKinds) {
    auto a = cfg_.Store->ReadArtifact(kind, artifact_id);
    if (a) return std::move(*a);
  }
  return std::nullopt;
}

bool EngineCore::InUnresolvedConflict(const std::string& artifact_id) {
  if (cfg_.Conflicts == nullptr) return false;
  auto c = cfg_.Conflicts->Get(artifact_id);
  if (!c) return !base::Is(c.error(), ErrNoConflictRecorded);  // unreadable counts as conflict
  // A recorded conflict counts unless the held_apart_ callback is set and returns true for this
  // artifact.
  return !held_apart_ || !held_apart_(artifact_id);
}

std::pair<std::string, bool> EngineCore::AdapterBlocked(const std::string& agent) {
  if (cfg_.Blocker == nullptr) return {"", false};
  return cfg_.Blocker->Blocked(agent);
}

SessionFileOwner EngineCore::SessionFileOwnerOf(const std::string& path) const {
  for (const auto& a : cfg_.Adapters) {
    auto* layout = adapter::Extension<adapter::SessionFileLayout>(*a);
    if (layout != nullptr && layout->HoldsSessionFile(path)) return {a.get(), layout};
  }
  return {};
}

SessionFileOwner EngineCore::DatedSessionRootOwner(const std::string& root) const {
  for (const auto& a : cfg_.Adapters) {
    auto* layout = adapter::Extension<adapter::SessionFileLayout>(*a);
    if (layout != nullptr && layout->SessionScan() == adapter::SessionScanStyle::kDatedFolders &&
        layout->DatedSessionRoot(root)) {
      return {a.get(), layout};
    }
  }
  return {};
}

bool EngineCore::FastLaneImport(const std::string& path) const {
  auto owner = SessionFileOwnerOf(path);
  if (owner.Layout == nullptr ||
      owner.Layout->SessionScan() != adapter::SessionScanStyle::kDatedFolders) {
    return false;
  }
  struct stat st{};
  // A failed stat, anything but a regular file, or a size above kFastLaneBytes gives false;
  // exactly kFastLaneBytes still passes.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kFastLaneBytes;
}

// Only zero selects the default: an ordinary file with MaxArtifactBytes 0 gets 67108864, while -1
// is returned as it is and means no limit.
int64_t EngineCore::IngestSizeLimit(const std::string& path) const {
  if (SessionFileOwnerOf(path).Layout != nullptr) {
    return cfg_.MaxSessionFileBytes == 0 ? kDefaultMaxSessionFileBytes : cfg_.MaxSessionFileBytes;
  }
  return cfg_.MaxArtifactBytes == 0 ? kDefaultMaxArtifactBytes : cfg_.MaxArtifactBytes;
}

base::Error OversizeRefusal(const std::string& path, int64_t size, int64_t limit) {
  return base::Errorf("refused {}: {} bytes exceeds max artifact size {} bytes; not ingested", path,
                      size, limit);
}

// ---- this device ----

std::string EngineCore::LocalDeviceID() {
  std::lock_guard lock(device_id_mu_);
  return local_device_id_override_.empty() ? cfg_.LocalDeviceID : local_device_id_override_;
}

void EngineCore::SetLocalDeviceID(const std::string& id) {
  if (id.empty()) return;
  std::string old;
  {
    std::lock_guard lock(device_id_mu_);
    // Compared with the ID in effect, not just the override. With "a" configured, setting "b" logs
    // a rotation from "a" to "b"; setting "b" again returns silently.
    old = local_device_id_override_.empty() ? cfg_.LocalDeviceID : local_device_id_override_;
    if (old == id) return;
    local_device_id_override_ = id;
  }
  // Logging happens after device_id_mu_ is released, so a slow logger does not hold up
  // LocalDeviceID.
  if (cfg_.Logger == nullptr) return;
  if (!old.empty()) {
    cfg_.Logger->Warn("sync: cloud device identity rotated",
                      {{"old_device_id", old}, {"new_device_id", id}});
  } else {
    cfg_.Logger->Info("sync: cloud device identity adopted", {{"device_id", id}});
  }
}

// ---- the remote paths' providers ----

void EngineCore::SetRemoteEventPublisher(RemoteEventPublisher* publisher) {
  std::lock_guard lock(mu_);
  cfg_.Remote = publisher;
}

void EngineCore::SetRecipientResolver(RecipientResolver* resolver) {
  std::lock_guard lock(mu_);
  recipients_ = resolver;
}

void EngineCore::SetDeviceKeyProvider(DeviceKeyProvider* provider) {
  std::lock_guard lock(mu_);
  device_keys_ = provider;
}

void EngineCore::SetV2IdentityProvider(DeviceKeyProvider* provider) {
  std::lock_guard lock(mu_);
  cfg_.V2Identity = provider;
}

void EngineCore::SetWriteAuthorizer(WriteAuthorizer* authorizer) {
  std::lock_guard lock(mu_);
  write_authorizer_ = authorizer;
}

// The lock covers only the copying of the pointer. The publisher must outlive any use by a caller
// that fetched it before a replacement; the same holds for the other getters here.
RemoteEventPublisher* EngineCore::RemotePublisher() {
  std::lock_guard lock(mu_);
  return cfg_.Remote;
}

RecipientResolver* EngineCore::Recipients() {
  std::lock_guard lock(mu_);
  return recipients_;
}

DeviceKeyProvider* EngineCore::DeviceKeys() {
  std::lock_guard lock(mu_);
  return device_keys_;
}

DeviceKeyProvider* EngineCore::V2Identity() {
  std::lock_guard lock(mu_);
  return cfg_.V2Identity;
}

void EngineCore::SetVerifiedRosterProvider(VerifiedRosterProvider* provider) {
  std::lock_guard lock(mu_);
  cfg_.VerifiedRosters = provider;
}

void EngineCore::SetNamespaceKeyProvider(keyrotation::NamespaceKeyProvider* provider) {
  std::lock_guard lock(mu_);
  cfg_.NamespaceKeys = provider;
}

VerifiedRosterProvider* EngineCore::VerifiedRosters() {
  std::lock_guard lock(mu_);
  return cfg_.VerifiedRosters;
}

keyrotation::NamespaceKeyProvider* EngineCore::NamespaceKeys() {
  std::lock_guard lock(mu_);
  return cfg_.NamespaceKeys;
}

base::Result<crypto::X25519Private> EngineCore::DevicePrivateKey() {
  // DeviceKeys releases mu_ before Private runs, so the provider's work does not block the setters
  // and getters.
  DeviceKeyProvider* keys = DeviceKeys();
  if (keys == nullptr) {
    return std::unexpected(base::NewError("syncd: no device key provider configured"));
  }
  return keys->Private();
}

WriteAuthorizer* EngineCore::Authorizer() {
  std::lock_guard lock(mu_);
  return write_authorizer_;
}

}  // namespace torvelin::syncd
