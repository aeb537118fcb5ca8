/*
 * Turns values and errors into JSON answers and reads request bodies under one size cap and one
 * set of parse options. WriteError goes through WriteJSON and so ends in WriteEncodedJSON, which
 * gives errors and results the same headers and closing line feed.
 */
#include "internal/web/api/conventions.h"

namespace torvelin::web::api {

void WriteEncodedJSON(httpserver::ResponseWriter& w, int status, std::string_view json) {
  // The header has to be set before WriteHeader, which sends the headers along with the status.
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  std::string body(json);
  body += '\n';
  (void)w.Write(body);
}

void WriteError(httpserver::ResponseWriter& w, int status, std::string_view code,
                std::string_view message) {
  WriteJSON(w, status, ErrorBody{std::string(message), std::string(code)});
}

base::JsonReadOptions BodyReadOptions() {
  base::JsonReadOptions o;
  o.AllowTrailingData = true;
  return o;
}

base::Result<base::JsonValue> ReadJSONBody(httpserver::Request& r) {
  auto body = r.ReadBody(kMaxBody);
  if (!body) return std::unexpected(base::Errorf("invalid JSON: {}", base::W(body.error())));
  auto v = base::ParseJson(*body, BodyReadOptions());
  if (!v) return std::unexpected(base::Errorf("invalid JSON: {}", base::W(v.error())));
  return std::move(*v);
}

bool BodyWithinLimit(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto body = r.ReadBody(kMaxBody);
  // Only the too-large error is answered here. Any other read error returns true, and the handler
  // then meets it in its own ReadBody call and reports it in its own way.
  if (body || body.error() != httpserver::ErrBodyTooLarge) return true;
  WriteError(w, 413, kCodeValidation, "request body too large (the limit is 8 MiB)");
  return false;
}

std::string_view JSONTypeName(const base::JsonValue& v) {
  switch (v.GetKind()) {
    case base::JsonValue::Kind::kNull:
      return "null";
    case base::JsonValue::Kind::kBool:
      return "bool";
    case base::JsonValue::Kind::kNumber:
      return "number";
    case base::JsonValue::Kind::kString:
      return "string";
    case base::JsonValue::Kind::kArray:
      return "array";
    case base::JsonValue::Kind::kObject:
      return "object";
  }
  // Reached only for a kind outside the enumerators; the switch has no default.
  return "null";
}

}  // namespace torvelin::web::api
