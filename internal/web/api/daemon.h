#pragma once
// The daemon, sync and onboarding families: the daemon's own state with pause and resume, the
// cross-agent fan-out switches, and the first-run checklist.
//
//   GET  /api/daemon               200 daemon status (never fails)
//   POST /api/daemon/pause         200 {"paused":true};  500 pause_failed
//   POST /api/daemon/resume        200 {"paused":false}; 500 resume_failed
//   GET  /api/sync                 200 {"all":..,"agents":{..}}; 500 internal
//   POST /api/sync/all             body {"enabled":bool}: 200 the new state; 400; 500 internal
//   POST /api/sync/agents/{name}   the same for one agent (any name is stored)
//   GET  /api/onboarding/state     200 the checklist

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/httpserver/router.h"
#include "internal/onboarding/checklist.h"
#include "internal/web/server.h"

namespace torvelin::web::api {

class DaemonAccessor {
 public:
  virtual ~DaemonAccessor() = default;
  virtual std::string Version() = 0;
  virtual int64_t PID() = 0;
  virtual std::string WatchedDir() = 0;
  virtual base::Time StartedAt() = 0;
  virtual bool Paused() = 0;
  virtual std::string State() = 0;  // "paused", "active" or "idle"
  virtual int64_t PendingImports() = 0;
  [[nodiscard]] virtual base::Error Pause() = 0;
  [[nodiscard]] virtual base::Error Resume() = 0;
};

// Offered by a DaemonAccessor that knows the relay link (asked of the same object).
class RemoteStatusAccessor {
 public:
  virtual ~RemoteStatusAccessor() = default;
  virtual bool RemoteConfigured() = 0;
  virtual bool RemoteEnabled() = 0;
  virtual std::string RemoteConnState() = 0;
  virtual uint64_t RemoteRestartCount() = 0;
};

struct RemoteStatusBody {
  bool Configured = false;
  bool Enabled = false;
  std::string ConnState;
  uint64_t RestartCount = 0;

  static constexpr auto Fields() {
    return std::tuple{base::Field("configured", &RemoteStatusBody::Configured),
                      base::Field("enabled", &RemoteStatusBody::Enabled),
                      base::Field("conn_state", &RemoteStatusBody::ConnState),
                      base::Field("restart_count", &RemoteStatusBody::RestartCount)};
  }
};

struct DaemonStatusBody {
  std::string Version;
  int64_t PID = 0;
  std::string WatchedDir;
  bool Paused = false;
  double Uptime = 0;  // seconds
  std::string State;
  int64_t PendingImports = 0;
  std::optional<RemoteStatusBody> Remote;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("version", &DaemonStatusBody::Version),
                      Field("pid", &DaemonStatusBody::PID),
                      Field("watchedDir", &DaemonStatusBody::WatchedDir),
                      Field("paused", &DaemonStatusBody::Paused),
                      Field("uptime", &DaemonStatusBody::Uptime),
                      Field("state", &DaemonStatusBody::State),
                      Field("pendingImports", &DaemonStatusBody::PendingImports),
                      Field("remote", &DaemonStatusBody::Remote, base::kOmitEmpty)};
  }
};

class DaemonHandler final : public HandlerRegistrar {
 public:
  DaemonHandler(std::shared_ptr<DaemonAccessor> accessor, base::Clock& clock = base::RealClock())
      : accessor_(std::move(accessor)), clock_(clock) {}
  void Register(httpserver::Router& router) override;
  void Get(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Pause(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Resume(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::shared_ptr<DaemonAccessor> accessor_;
  base::Clock& clock_;
};

struct SyncStateResponse {
  bool All = false;
  std::map<std::string, bool> Agents;

  static constexpr auto Fields() {
    return std::tuple{base::Field("all", &SyncStateResponse::All),
                      base::Field("agents", &SyncStateResponse::Agents)};
  }
};

class SyncAccessor {
 public:
  virtual ~SyncAccessor() = default;
  [[nodiscard]] virtual base::Error SetAgent(const std::string& name, bool enabled) = 0;
  [[nodiscard]] virtual base::Error SetAll(bool enabled) = 0;
  virtual base::Result<SyncStateResponse> State() = 0;
};

// Whether a name is one of the agents this program knows (the daemon passes its registry's
// lookup); a switch for any other name is refused 404 not_found "agent not found: <name>" before
// anything is stored. Absent: every name is taken.
using KnownAgentFn = std::function<bool(std::string_view name)>;

class SyncHandler final : public HandlerRegistrar {
 public:
  explicit SyncHandler(std::shared_ptr<SyncAccessor> accessor, KnownAgentFn known = nullptr)
      : accessor_(std::move(accessor)), known_(std::move(known)) {}
  void Register(httpserver::Router& router) override;
  void Get(httpserver::ResponseWriter& w, httpserver::Request& r);
  void SetAll(httpserver::ResponseWriter& w, httpserver::Request& r);
  void SetAgent(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  void WriteState(httpserver::ResponseWriter& w);
  std::shared_ptr<SyncAccessor> accessor_;
  KnownAgentFn known_;
};

class OnboardingAccessor {
 public:
  virtual ~OnboardingAccessor() = default;
  virtual onboarding::State State() = 0;
};

class OnboardingHandler final : public HandlerRegistrar {
 public:
  explicit OnboardingHandler(std::shared_ptr<OnboardingAccessor> accessor)
      : accessor_(std::move(accessor)) {}
  void Register(httpserver::Router& router) override;
  void Get(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::shared_ptr<OnboardingAccessor> accessor_;
};

}  // namespace torvelin::web::api
