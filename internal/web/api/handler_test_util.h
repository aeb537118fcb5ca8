/*
 * Sends one request straight to a handler's routes, with no socket, and returns the recorded
 * status, content type and body, parsed as well where it is JSON.
 */
#pragma once
// Drives one handler family through a router as the server would, and reads its answer. A path
// may carry a query after "?".

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json_value.h"
#include "internal/httpserver/header.h"
#include "internal/httpserver/router.h"
#include "internal/web/server.h"

namespace torvelin::web::api::testutil {

struct Answer {
  int Status = 0;
  std::string ContentType;
  std::string Body;
  base::JsonValue JSON;
};

inline Answer Do(HandlerRegistrar& h, const std::string& method, const std::string& path,
                 std::optional<std::string> body = std::nullopt) {
  // The router is new for each call; only state inside h carries over to the next.
  httpserver::Router router;
  h.Register(router);
  httpserver::Request r;
  r.Method = method;
  const size_t q = path.find('?');
  r.RawPath = path.substr(0, q);
  r.Path = httpserver::PathUnescape(r.RawPath).value_or(r.RawPath);
  if (q != std::string::npos) r.RawQuery = path.substr(q + 1);
  r.Ctx = base::Background();
  r.SetBody(body.value_or(""));
  httpserver::Recorder w;
  router.ServeHTTP(w, r);
  Answer a{w.Status(), w.SentHeaders().Get("Content-Type"), w.Body(), {}};
  // A body that does not parse leaves JSON at its default and is no error here.
  if (auto v = base::ParseJson(w.Body())) a.JSON = *v;
  return a;
}

// A missing key gives "<absent>", which a test can tell from an empty string.
inline std::string Str(const base::JsonValue& v, std::string_view key) {
  const base::JsonValue* m = v.Find(key);
  return m == nullptr ? "<absent>" : m->IsString() ? m->AsString() : m->NumberText();
}

}  // namespace torvelin::web::api::testutil
