#pragma once
// The event backfill: the history behind the live stream, rebuilt from the store's event logs on
// each request, newest first, one page at a time.
//
//   GET /api/events?before=MS&limit=N   200 {"events":[..],"nextBefore":MS}: events whose key
//                                       (seq) is below before (0 or absent: no bound), at least
//                                       limit of them when there are (absent: 100; above 1000:
//                                       1000), never splitting one millisecond; the client asks
//                                       for the next page with nextBefore.
//                                       400 validation "before must be a non-negative integer",
//                                       "limit must be a positive integer"; 500 internal

#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/httpserver/router.h"
#include "internal/web/api/agents.h"
#include "internal/web/server.h"

namespace torvelin::web::api {

struct EventQuery {
  int64_t Before = 0;  // milliseconds; 0 or less: no bound
  int64_t Limit = 0;
};

struct EventPage {
  std::vector<EventRecord> Events;  // newest first
  int64_t NextBefore = 0;

  static constexpr auto Fields() {
    return std::tuple{base::Field("events", &EventPage::Events),
                      base::Field("nextBefore", &EventPage::NextBefore)};
  }
};

class EventsAccessor {
 public:
  virtual ~EventsAccessor() = default;
  virtual base::Result<EventPage> Backfill(const EventQuery& query) = 0;
};

class EventsHandler final : public HandlerRegistrar {
 public:
  static constexpr int64_t kDefaultLimit = 100;
  static constexpr int64_t kMaxLimit = 1000;

  explicit EventsHandler(std::shared_ptr<EventsAccessor> accessor)
      : accessor_(std::move(accessor)) {}
  void Register(httpserver::Router& router) override;
  void Backfill(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::shared_ptr<EventsAccessor> accessor_;
};

}  // namespace torvelin::web::api
