/*
 * Implements the handlers for daemon status and pausing, for the sync switches and for the
 * onboarding state. Each reads or changes state through its accessor and keeps none between
 * requests. A sync change is answered with the state read back afterwards, whereas pause and
 * resume answer with a fixed body once the accessor reports success.
 */
#include "internal/web/api/daemon.h"

#include <chrono>

#include "internal/web/api/conventions.h"

namespace torvelin::web::api {
namespace {

struct PausedBody {
  bool Paused = false;
  static constexpr auto Fields() { return std::tuple{base::Field("paused", &PausedBody::Paused)}; }
};

struct SyncToggleRequest {
  bool Enabled = false;  // a body without the key turns the switch off
  static constexpr auto Fields() {
    return std::tuple{base::Field("enabled", &SyncToggleRequest::Enabled)};
  }
};

}  // namespace

void DaemonHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/daemon", Bind(this, &DaemonHandler::Get));
  router.Handle("POST /api/daemon/pause", Bind(this, &DaemonHandler::Pause));
  router.Handle("POST /api/daemon/resume", Bind(this, &DaemonHandler::Resume));
}

void DaemonHandler::Get(httpserver::ResponseWriter& w, httpserver::Request&) {
  DaemonStatusBody body;
  const base::Time started = accessor_->StartedAt();
  // A zero start time means there is nothing to count from, so Uptime keeps its default.
  if (!started.IsZero()) {
    const base::Duration up = clock_.Now().Sub(started);
    // Uptime is in seconds with a fraction, so 1500 ms gives 1.5. A start time later than the
    // current one, as after the clock was set back, gives 0 instead of a negative number.
    body.Uptime = up > base::Duration::zero() ? std::chrono::duration<double>(up).count() : 0;
  }
  body.Version = accessor_->Version();
  body.PID = accessor_->PID();
  body.WatchedDir = accessor_->WatchedDir();
  body.Paused = accessor_->Paused();
  body.State = accessor_->State();
  body.PendingImports = accessor_->PendingImports();
  // Remote status is optional: the accessor offers it by also implementing RemoteStatusAccessor.
  // When it does not, the cast gives null and Remote is left as it was constructed.
  if (auto* remote = dynamic_cast<RemoteStatusAccessor*>(accessor_.get())) {
    body.Remote = RemoteStatusBody{remote->RemoteConfigured(), remote->RemoteEnabled(),
                                   remote->RemoteConnState(), remote->RemoteRestartCount()};
  }
  WriteJSON(w, 200, body);
}

void DaemonHandler::Pause(httpserver::ResponseWriter& w, httpserver::Request&) {
  if (base::Error err = accessor_->Pause()) {
    WriteError(w, 500, kCodePauseFailed, err.Message());
    return;
  }
  // The value is written as a constant and not asked of the accessor again; this line is reached
  // only when Pause returned no error.
  WriteJSON(w, 200, PausedBody{true});
}

void DaemonHandler::Resume(httpserver::ResponseWriter& w, httpserver::Request&) {
  if (base::Error err = accessor_->Resume()) {
    WriteError(w, 500, kCodeResumeFailed, err.Message());
    return;
  }
  WriteJSON(w, 200, PausedBody{false});
}

void SyncHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/sync", Bind(this, &SyncHandler::Get));
  router.Handle("POST /api/sync/all", Bind(this, &SyncHandler::SetAll));
  router.Handle("POST /api/sync/agents/{name}", Bind(this, &SyncHandler::SetAgent));
}

// The shared ending of all three sync routes, so a client gets the same document from a change as
// from a plain read. After a change, a 500 from here means that reading the state failed, not that
// the switch was refused.
void SyncHandler::WriteState(httpserver::ResponseWriter& w) {
  auto state = accessor_->State();
  if (!state) {
    WriteError(w, 500, kCodeInternal, state.error().Message());
    return;
  }
  WriteJSON(w, 200, *state);
}

void SyncHandler::Get(httpserver::ResponseWriter& w, httpserver::Request&) { WriteState(w); }

void SyncHandler::SetAll(httpserver::ResponseWriter& w, httpserver::Request& r) {
  SyncToggleRequest req;
  if (base::Error err = DecodeBody(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  if (base::Error err = accessor_->SetAll(req.Enabled)) {
    WriteError(w, 500, kCodeInternal, err.Message());
    return;
  }
  WriteState(w);
}

void SyncHandler::SetAgent(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string name = r.PathValue("name");
  if (name.empty()) {
    WriteError(w, 400, kCodeValidation, "agent name required");
    return;
  }
  // An empty known_ turns the name check off and leaves unknown names to the accessor. The check
  // comes before the body is decoded, so an unknown agent with a malformed body is answered 404,
  // not 400.
  if (known_ && !known_(name)) {
    WriteError(w, 404, kCodeNotFound, "agent not found: " + name);
    return;
  }
  SyncToggleRequest req;
  if (base::Error err = DecodeBody(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  if (base::Error err = accessor_->SetAgent(name, req.Enabled)) {
    WriteError(w, 500, kCodeInternal, err.Message());
    return;
  }
  // The answer holds the whole sync state, not just the agent that was changed.
  WriteState(w);
}

void OnboardingHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/onboarding/state", Bind(this, &OnboardingHandler::Get));
}

void OnboardingHandler::Get(httpserver::ResponseWriter& w, httpserver::Request&) {
  // State is passed straight to the writer, so this route has no error answer of its own.
  WriteJSON(w, 200, accessor_->State());
}

}  // namespace torvelin::web::api
