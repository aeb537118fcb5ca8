#pragma once
// What every handler family of the daemon's JSON API under /api/ shares: the one JSON writer,
// the error body and its codes, and the reading of request bodies.
//
// Handlers own routes, path values, body checks and statuses; the daemon-side work is done by an
// accessor the daemon implements, one small interface per family. Requests get here only past
// the server's guards and the session and CSRF checks, whose refusals are plain text.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/json_value.h"
#include "internal/httpserver/request.h"

namespace torvelin::web::api {

// The codes an ErrorBody carries (each family's statuses are listed beside its routes).
inline constexpr std::string_view kCodeValidation = "validation";
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCodeInternal = "internal";
inline constexpr std::string_view kCodePauseFailed = "pause_failed";
inline constexpr std::string_view kCodeResumeFailed = "resume_failed";

struct ErrorBody {
  std::string Error;
  std::string Code;

  static constexpr auto Fields() {
    return std::tuple{base::Field("error", &ErrorBody::Error),
                      base::Field("code", &ErrorBody::Code)};
  }
};

// Writes an already encoded JSON document: Content-Type "application/json; charset=utf-8", the
// status, the document and a line feed. A write failure is ignored (the status is sent).
void WriteEncodedJSON(httpserver::ResponseWriter& w, int status, std::string_view json);

// Every handler answer with a body: value as one compact JSON document (HTML characters
// escaped) followed by a line feed.
template <class T>
void WriteJSON(httpserver::ResponseWriter& w, int status, const T& value) {
  auto json = base::EncodeJson(value);
  WriteEncodedJSON(w, status, json ? *json : std::string("null"));
}

void WriteError(httpserver::ResponseWriter& w, int status, std::string_view code,
                std::string_view message);

// The API sets no body limit of its own: the server's cap holds.
inline constexpr size_t kMaxBody = size_t(8) << 20;
base::JsonReadOptions BodyReadOptions();

// Reads the request body as one JSON value (what follows the first value is not looked at). A
// body that is no JSON, the empty body included, fails with "invalid JSON: <cause>".
base::Result<base::JsonValue> ReadJSONBody(httpserver::Request& r);

// Reads the body into a record: unknown keys ignored, keys matched without regard to case.
// Failures as ReadJSONBody, and for a value of the wrong type.
template <class T>
[[nodiscard]] base::Error DecodeBody(httpserver::Request& r, T* out) {
  auto body = r.ReadBody(kMaxBody);
  if (!body) return base::Errorf("invalid JSON: {}", base::W(body.error()));
  if (base::Error err = base::DecodeJson(*body, out, BodyReadOptions())) {
    return base::Errorf("invalid JSON: {}", base::W(err));
  }
  return {};
}

// Reads the body before a route's handler does (ReadBody keeps it for the handler): a body over
// kMaxBody is answered here, 413 with code validation and "request body too large (the limit is
// 8 MiB)", and false is returned. Other read failures are left for the handler to meet.
bool BodyWithinLimit(httpserver::ResponseWriter& w, httpserver::Request& r);

// A route's handler: method of h (which must outlive the router), behind BodyWithinLimit.
template <class H>
httpserver::Handler Bind(H* h,
                         void (H::*method)(httpserver::ResponseWriter&, httpserver::Request&)) {
  return [h, method](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (BodyWithinLimit(w, r)) (h->*method)(w, r);
  };
}

// The JSON type name of a value in messages: "null", "bool", "number", "object", "array",
// "string".
std::string_view JSONTypeName(const base::JsonValue& v);

}  // namespace torvelin::web::api
