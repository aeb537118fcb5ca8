/*
 * Turns one request line into the answer to write back, with no socket or other state involved.
 * Answer first decodes the line, then checks the command, and leaves through Refusal when either
 * step fails.
 */
#include "internal/traycontrol/protocol.h"

#include "internal/base/json.h"

namespace torvelin::traycontrol {

base::Result<Request> DecodeRequest(std::string_view line) {
  base::JsonReadOptions options;
  options.RejectUnknownFields = true;
  options.AllowTrailingData = true;
  options.MaxDepth = 64;
  Request req;
  TV_TRY(base::DecodeJson(line, &req, options));
  return req;
}

Reply Refusal(std::string_view error) {
  Reply r;
  r.Body.Error = error;
  return r;
}

Reply Answer(std::string_view line, std::string_view version, int64_t pid) {
  base::Result<Request> req = DecodeRequest(line);
  if (!req) return Refusal(kInvalidRequest);
  if (req->Command != kCommandStatus && req->Command != kCommandQuitForUpdate) {
    return Refusal("unknown command");
  }
  Reply r;
  r.Body.OK = true;
  r.Body.Version = version;
  r.Body.PID = pid;
  // Only a flag: the caller acts on it after writing the answer.
  r.Quit = req->Command == kCommandQuitForUpdate;
  return r;
}

}  // namespace torvelin::traycontrol
