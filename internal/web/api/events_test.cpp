/*
 * Checks the event backfill handler through a router, against an accessor that records what it is
 * asked. One table covers the defaults, the upper bound and the refusals, by status, error text
 * and the query that reached the accessor; a last request makes the accessor fail and expects a
 * 500.
 */
#include "internal/web/api/events.h"

#include <gtest/gtest.h>

#include "internal/web/api/handler_test_util.h"

namespace torvelin::web::api {
namespace {

using testutil::Answer;
using testutil::Do;
using testutil::Str;

class RecordingEvents : public EventsAccessor {
 public:
  base::Result<EventPage> Backfill(const EventQuery& query) override {
    Queries.push_back(query);
    if (Fail) return std::unexpected(base::NewError("events: list memory: disk gone"));
    // Before comes back as NextBefore, so the answer's body also shows which bound was passed on.
    return EventPage{{}, query.Before};
  }
  std::vector<EventQuery> Queries;
  bool Fail = false;
};

TEST(EventsHandlerTest, QueryBoundsAndRefusals) {
  auto acc = std::make_shared<RecordingEvents>();
  EventsHandler h(acc);
  struct Case {
    std::string Query;
    int Status;
    int64_t Before = 0, Limit = 0;  // what the accessor was asked, on 200
    std::string Error;
  };
  const std::string kBefore = "before must be a non-negative integer";
  const std::string kLimit = "limit must be a positive integer";
  // "%2B1750000000000" unescapes to a number with a plus sign and is accepted; the twenty-digit
  // values do not fit int64_t and are refused, not clamped.
  const Case cases[] = {
      {"", 200, 0, 100},
      {"?before=&limit=", 200, 0, 100},
      {"?before=0", 200, 0, 100},
      {"?before=%2B1750000000000&limit=7", 200, 1750000000000, 7},
      {"?before=+5", 400, 0, 0, kBefore},  // a "+" in a query is a space
      {"?limit=5000", 200, 0, 1000},
      {"?limit=1000", 200, 0, 1000},
      {"?limit=0", 400, 0, 0, kLimit},
      {"?limit=-1", 400, 0, 0, kLimit},
      {"?limit=-3", 400, 0, 0, kLimit},
      {"?limit=ten", 400, 0, 0, kLimit},
      {"?limit=12345678901234567890", 400, 0, 0, kLimit},
      {"?before=-1", 400, 0, 0, kBefore},
      {"?before=yesterday", 400, 0, 0, kBefore},
      {"?before=12345678901234567890", 400, 0, 0, kBefore},
      {"?before=1.5", 400, 0, 0, kBefore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Query);
    // The cases share one accessor, so the size check below needs an empty list.
    acc->Queries.clear();
    Answer a = Do(h, "GET", "/api/events" + c.Query);
    EXPECT_EQ(a.Status, c.Status) << a.Body;
    if (c.Status != 200) {
      EXPECT_EQ(Str(a.JSON, "error"), c.Error);
      EXPECT_EQ(Str(a.JSON, "code"), "validation");
      // A refusal has to come before the accessor is asked.
      EXPECT_TRUE(acc->Queries.empty());
      continue;
    }
    ASSERT_EQ(acc->Queries.size(), 1u);
    EXPECT_EQ(acc->Queries[0].Before, c.Before);
    EXPECT_EQ(acc->Queries[0].Limit, c.Limit);
    EXPECT_EQ(a.Body, "{\"events\":[],\"nextBefore\":" + std::to_string(c.Before) + "}\n");
  }
  acc->Fail = true;
  Answer failed = Do(h, "GET", "/api/events");
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(Str(failed.JSON, "error"), "events: list memory: disk gone");
  EXPECT_EQ(Str(failed.JSON, "code"), "internal");
}

}  // namespace
}  // namespace torvelin::web::api
