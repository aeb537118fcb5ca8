#pragma once
// The store pressure cache: the canonical store's last measured size with the figures derived
// from it under the retention settings. The emergency-quota ingest gate asks it before every
// append (so no append walks the store), the pressure task refreshes it, and the control socket's
// status reports it. Also the resolution of the daemon's retention settings and of the store
// watermark that starts a disk-pressure sweep.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/effective.h"
#include "internal/daemon/control.h"
#include "internal/retention/pressure.h"
#include "internal/retention/retention_config.h"

namespace torvelin::daemon {

class PressureCache {
 public:
  // Replaces the retention settings the figures are computed under.
  void SetConfig(const retention::Config& cfg);
  // Recomputes the state from one store walk.
  void Update(const retention::StoreSize& size);
  // The last measured total size; 0 before the first measurement.
  int64_t Bytes() const;
  // The figures the control socket reports.
  StorePressure Snapshot() const;
  retention::PressureState State() const;

 private:
  mutable std::mutex mu_;
  retention::Config cfg_;  // no cap until the start-up sets one
  retention::PressureState state_;
};

// The layered configuration as the daemon reads it: the system and user files, the project file
// dir/.torvelin/config.toml when dir is set and the file exists, env ("NAME=value" items) and the
// --config-set overrides.
base::Result<config::Effective> DaemonRetentionEffective(const std::string& dir,
                                                         const std::vector<std::string>& env,
                                                         const std::vector<std::string>& overrides);

struct ResolvedRetention {
  retention::Config Settings;
  int64_t WatermarkBytes = 0;
  base::Error Err;  // the settings loader's failure (settings zero, watermark 0)
};

// The retention settings and the effective watermark in bytes, the first that applies: the
// watermark flag given on the command line and above 0; cap x high watermark when both are above
// 0; the flag's value (which may come from config.json) when above 0; else 0.
ResolvedRetention LoadRetentionConfig(const retention::ConfigGetter& get, bool flag_given,
                                      double flag_gb);

// The ingest gate the start-up installs for a positive cap: always admits when the quota is 0 or
// less, else refuses at or above quota x cap x 2^30 bytes of the cache's last measured size.
retention::IngestGate PressureIngestGate(const retention::Config& cfg, PressureCache& cache);

}  // namespace torvelin::daemon
