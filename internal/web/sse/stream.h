#pragma once
// The live event stream "GET /api/events/stream": one long-lived server-sent-event answer per
// request, fed by one bus subscription made when the stream opens (nothing published before is
// replayed, and a Last-Event-ID is ignored).
//
// At most Slots streams are open at once; one more is refused with 429, "Retry-After: 1" and
// "too many streams". An open stream writes every event as one frame
//   id: <seq>\nevent: <topic>\ndata: <body JSON, or null>\n\n
// and, on its own fixed period, the comment ": keepalive\n\n", flushing each at once. Every frame
// and keepalive must reach the client's socket within WriteTimeout: a client that stops reading
// ends its stream there, which frees its slot and its subscription. The stream also ends when
// its request's context does (the client left, or the server stopped), when the Closing
// context of its options does, and, with a session store in its options, when the session of
// its request ends (a logout, a revocation of all sessions, or its expiry): no event published
// after that reaches the client.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/httpserver/request.h"
#include "internal/httpserver/router.h"
#include "internal/web/server.h"
#include "internal/web/sse/bus.h"

namespace torvelin::web::sse {

inline constexpr int kStreamSlots = 8;
inline constexpr size_t kStreamQueueCapacity = 64;

struct StreamOptions {
  int Slots = kStreamSlots;
  base::Duration KeepAlive = std::chrono::seconds(25);
  // The time one frame or keepalive may take to leave, write and flush together.
  base::Duration WriteTimeout = std::chrono::seconds(10);
  base::Clock* Clock = &base::RealClock();  // the keepalive period; must outlive the stream
  // The context whose end closes every open stream at once (the daemon's serve context, so
  // that a shutdown does not wait out the server's grace period for open dashboards); null or
  // absent: only the request's context ends a stream.
  std::function<std::optional<base::Context>()> Closing;
  // The store of the request's session cookie (the server's); null: the session is not looked
  // at again after the guard in front of the stream let the request in. Must outlive the stream.
  SessionStore* Sessions = nullptr;
};

class Stream final : public HandlerRegistrar {
 public:
  explicit Stream(Bus& bus, StreamOptions options = {});

  // Adds "GET /api/events/stream".
  void Register(httpserver::Router& router) override;
  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  Bus& bus_;
  const StreamOptions opts_;
  base::Semaphore connections_;
};

// Writes one frame (see the file comment); the writer's error, if any.
[[nodiscard]] base::Error WriteFrame(httpserver::ResponseWriter& w, const Event& ev);

}  // namespace torvelin::web::sse
