/*
 * Keeps one pressure state behind a mutex, recomputed from a measured store size and handed out as
 * copies, so readers get figures from a single Update. The remaining functions load the layered
 * configuration, turn its retention settings into a watermark in bytes, and build an ingest gate
 * that reads the cached size.
 */
#include "internal/daemon/pressure_cache.h"

#include <sys/stat.h>

#include "internal/config/load.h"

namespace torvelin::daemon {

// Leaves state_ as it was: figures computed under the previous settings stay visible until the
// next Update.
void PressureCache::SetConfig(const retention::Config& cfg) {
  std::lock_guard l(mu_);
  cfg_ = cfg;
}

void PressureCache::Update(const retention::StoreSize& size) {
  std::lock_guard l(mu_);
  state_ = retention::ComputePressureState(size, cfg_);
}

int64_t PressureCache::Bytes() const {
  std::lock_guard l(mu_);
  return state_.Bytes;
}

retention::PressureState PressureCache::State() const {
  std::lock_guard l(mu_);
  return state_;
}

StorePressure PressureCache::Snapshot() const {
  std::lock_guard l(mu_);
  StorePressure p;
  p.StoreBytes = state_.Bytes;
  p.StoreMaxBytes = state_.MaxBytes;
  p.StoreHighWatermarkBytes = state_.HighWatermarkBytes;
  p.StoreReclaimableBytes = state_.ReclaimableBytes;
  p.StorePinnedBytes = state_.PinnedBytes;
  p.StoreEventLogBytes = state_.EventLogBytes;
  p.OverHighWatermark = state_.OverHighWatermark;
  p.OverEmergency = state_.OverEmergency;
  p.WatermarkUnreachable = state_.WatermarkUnreachable;
  return p;
}

base::Result<config::Effective> DaemonRetentionEffective(
    const std::string& dir, const std::vector<std::string>& env,
    const std::vector<std::string>& overrides) {
  config::Sources sources = config::DefaultSources();
  std::string project;
  if (!dir.empty()) {
    std::string candidate = dir + "/.torvelin/config.toml";
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0) project = candidate;
  }
  return config::Load(sources.System, sources.User, project, env, overrides);
}

ResolvedRetention LoadRetentionConfig(const retention::ConfigGetter& get, bool flag_given,
                                      double flag_gb) {
  ResolvedRetention r;
  auto settings = retention::Load(get);
  if (!settings) {
    // Returning here leaves the watermark at 0 even when a valid command-line flag was given.
    r.Err = settings.error();
    return r;
  }
  r.Settings = *settings;
  // With a cap of 10, a high watermark of 0.8 and a flag value of 3, the result is 3 GiB if
  // flag_given, else 10 x 0.8 = 8 GiB.
  if (flag_given && flag_gb > 0) {
    r.WatermarkBytes = retention::GigabytesToBytes(flag_gb);
  } else if (r.Settings.StoreMaxGB > 0 && r.Settings.StoreHighWatermark > 0) {
    r.WatermarkBytes =
        retention::GigabytesToBytes(r.Settings.StoreMaxGB * r.Settings.StoreHighWatermark);
  } else if (flag_gb > 0) {
    r.WatermarkBytes = retention::GigabytesToBytes(flag_gb);
  }
  return r;
}

retention::IngestGate PressureIngestGate(const retention::Config& cfg, PressureCache& cache) {
  // The lambda holds a reference, so the cache must outlive the gate. Bytes() locks mu_, so the
  // gate must not be called with that mutex held.
  return retention::EmergencyQuotaGate(cfg, [&cache] { return cache.Bytes(); });
}

}  // namespace torvelin::daemon
