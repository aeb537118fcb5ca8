/*
 * Maps the native backup routes onto the accessor. A handler that takes a body decodes it into a
 * record, checks the required field if there is one, makes one accessor call and hands the result
 * to Answer, which writes the value or the error. Bad bodies are therefore refused before the
 * accessor is touched. The handlers hold no state besides the shared accessor, so job progress and
 * stored settings live behind it.
 */
#include "internal/web/api/native_backups.h"

#include <algorithm>

#include "internal/web/api/conventions.h"

namespace torvelin::web::api {
namespace {

// The request records pair each JSON key with a member through Fields, so "jobId" fills JobID;
// changing a key string there changes the API.
struct CreateBackupReq {
  std::vector<std::string> Agents;
  std::string Destination;
  static constexpr auto Fields() {
    return std::tuple{base::Field("agents", &CreateBackupReq::Agents),
                      base::Field("destination", &CreateBackupReq::Destination)};
  }
};

struct CancelBackupJobReq {
  std::string JobID;
  static constexpr auto Fields() {
    return std::tuple{base::Field("jobId", &CancelBackupJobReq::JobID)};
  }
};

struct OverrideBackupReq {
  std::string Agent;
  static constexpr auto Fields() {
    return std::tuple{base::Field("agent", &OverrideBackupReq::Agent)};
  }
};

struct DeleteBackupReq {
  std::string BackupID;
  std::string Location;
  static constexpr auto Fields() {
    return std::tuple{base::Field("backupId", &DeleteBackupReq::BackupID),
                      base::Field("location", &DeleteBackupReq::Location)};
  }
};

struct RestoreReq {
  std::string BackupID;
  std::string Agent;
  std::string Location;
  static constexpr auto Fields() {
    return std::tuple{base::Field("backupId", &RestoreReq::BackupID),
                      base::Field("agent", &RestoreReq::Agent),
                      base::Field("location", &RestoreReq::Location)};
  }
};

// The schedule body without the two times only the manager sets: they are dropped before the
// record is read, so a client cannot move the next run.
base::Error DecodeScheduleRequest(httpserver::Request& r, ScheduleConfig* out) {
  auto body = r.ReadBody(kMaxBody);
  if (!body) return base::Errorf("invalid JSON: {}", base::W(body.error()));
  auto value = base::ParseJson(*body, BodyReadOptions());
  if (!value) return base::Errorf("invalid JSON: {}", base::W(value.error()));
  // Members is asked only of an object, so an array, a string or null is refused here with its
  // JSON type in the text.
  if (!value->IsObject()) {
    return base::Errorf("invalid JSON: json: cannot unmarshal {} into a schedule",
                        JSONTypeName(*value));
  }
  auto& members = value->Members();
  // Edits the parsed value in place: {"a":1,"nextRunAt":5} becomes {"a":1}. The two keys raise no
  // error, so a client may send back the schedule it was given.
  std::erase_if(members, [](const base::JsonMember& m) {
    return m.Key == "lastRunAt" || m.Key == "nextRunAt";
  });
  // DecodeJson reads text, so the trimmed object is encoded again, then read with the same options
  // as the body was.
  auto rest = base::EncodeJson(*value);
  if (!rest) return base::Errorf("invalid JSON: {}", base::W(rest.error()));
  if (base::Error err = base::DecodeJson(*rest, out, BodyReadOptions())) {
    return base::Errorf("invalid JSON: {}", base::W(err));
  }
  return {};
}

// Writes the value with ok_status, or the failure's text with fail_status. The error code follows
// from that status: 400 gives kCodeValidation, anything else kCodeInternal. A call without a
// fail_status therefore reports the accessor's failure as a refused request.
template <class T>
void Answer(httpserver::ResponseWriter& w, int ok_status, const base::Result<T>& result,
            int fail_status = 400) {
  if (!result) {
    WriteError(w, fail_status, fail_status == 400 ? kCodeValidation : kCodeInternal,
               result.error().Message());
    return;
  }
  WriteJSON(w, ok_status, *result);
}

}  // namespace

void NativeBackupsHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/native-backups", Bind(this, &NativeBackupsHandler::List));
  router.Handle("POST /api/native-backups", Bind(this, &NativeBackupsHandler::Create));
  router.Handle("GET /api/native-backups/status", Bind(this, &NativeBackupsHandler::Status));
  router.Handle("POST /api/native-backups/jobs/cancel",
                Bind(this, &NativeBackupsHandler::CancelJob));
  router.Handle("POST /api/native-backups/override", Bind(this, &NativeBackupsHandler::Override));
  router.Handle("PUT /api/native-backups/schedule", Bind(this, &NativeBackupsHandler::SetSchedule));
  router.Handle("PUT /api/native-backups/retention",
                Bind(this, &NativeBackupsHandler::SetRetention));
  router.Handle("POST /api/native-backups/restore", Bind(this, &NativeBackupsHandler::Restore));
  router.Handle("DELETE /api/native-backups", Bind(this, &NativeBackupsHandler::Delete));
}

void NativeBackupsHandler::List(httpserver::ResponseWriter& w, httpserver::Request&) {
  // There is no client input to refuse here, so a failure is the server's, 500.
  Answer(w, 200, accessor_->List(), 500);
}

void NativeBackupsHandler::Create(httpserver::ResponseWriter& w, httpserver::Request& r) {
  CreateBackupReq req;
  if (base::Error err = DecodeBody(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  // 202 because the job is only started here; its outcome is read later from the status route.
  // Agents and destination go on as sent, empty ones too.
  Answer(w, 202, accessor_->StartCreate(req.Agents, req.Destination));
}

void NativeBackupsHandler::Status(httpserver::ResponseWriter& w, httpserver::Request&) {
  Answer(w, 200, accessor_->Status(), 500);
}

void NativeBackupsHandler::CancelJob(httpserver::ResponseWriter& w, httpserver::Request& r) {
  CancelBackupJobReq req;
  if (base::Error err = DecodeBody(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  // Only emptiness is checked here; a job id the accessor refuses also ends in a 400, through
  // Answer.
  if (req.JobID.empty()) {
    WriteError(w, 400, kCodeValidation, "jobId is required");
    return;
  }
  Answer(w, 200, accessor_->CancelJob(req.JobID));
}

void NativeBackupsHandler::Override(httpserver::ResponseWriter& w, httpserver::Request& r) {
  OverrideBackupReq req;
  if (base::Error err = DecodeBody(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  if (req.Agent.empty()) {
    WriteError(w, 400, kCodeValidation, "agent is required");
    return;
  }
  Answer(w, 200, accessor_->Override(req.Agent));
}

void NativeBackupsHandler::SetSchedule(httpserver::ResponseWriter& w, httpserver::Request& r) {
  ScheduleConfig req;
  if (base::Error err = DecodeScheduleRequest(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  // The answer is the config the accessor returns, not the one sent, so the client sees what was
  // stored.
  Answer(w, 200, accessor_->SetSchedule(req));
}

void NativeBackupsHandler::SetRetention(httpserver::ResponseWriter& w, httpserver::Request& r) {
  RetentionConfig req;
  if (base::Error err = DecodeBody(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  Answer(w, 200, accessor_->SetRetention(req));
}

void NativeBackupsHandler::Restore(httpserver::ResponseWriter& w, httpserver::Request& r) {
  RestoreReq req;
  if (base::Error err = DecodeBody(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  if (req.BackupID.empty()) {
    WriteError(w, 400, kCodeValidation, "backupId is required");
    return;
  }
  // Only backupId is required; agent and location go on even when empty, for the accessor to
  // interpret.
  Answer(w, 200, accessor_->Restore(r.Ctx, req.BackupID, req.Agent, req.Location));
}

void NativeBackupsHandler::Delete(httpserver::ResponseWriter& w, httpserver::Request& r) {
  DeleteBackupReq req;
  if (base::Error err = DecodeBody(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  if (req.BackupID.empty()) {
    WriteError(w, 400, kCodeValidation, "backupId is required");
    return;
  }
  // Like a restore, this runs under the request's context, and an empty location is passed on.
  Answer(w, 200, accessor_->Delete(r.Ctx, req.BackupID, req.Location));
}

}  // namespace torvelin::web::api
