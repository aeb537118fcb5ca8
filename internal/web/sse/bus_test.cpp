/*
 * Checks the bus with queues that are read on the publishing thread itself. Publish has offered
 * its event to the subscribers by the time it returns, so the tests need no waiting: they publish,
 * empty a queue with Drain, and compare exact numbers, stamps, bodies and drop counts. Each test
 * builds its own Bus, so identifiers start again at 0 and sequence numbers at 1.
 */
#include "internal/web/sse/bus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/base/json_value.h"

namespace torvelin::web::sse {
namespace {

// Takes what the queue holds now.
std::vector<Event> Drain(Queue& q) {
  std::vector<Event> out;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Wait blocks on an empty queue and ctx is not cancelled in this loop, so the size is checked
  // first. That is enough only while nobody else reads the queue.
  while (q.Size() > 0) {
    Queue::Next n = q.Wait(ctx);
    if (auto* ev = std::get_if<Event>(&n)) out.push_back(*ev);
  }
  return out;
}

TEST(BusTest, NumbersEveryEventAlsoWithoutSubscribers) {
  base::FakeClock clock;
  Bus bus(clock);
  EXPECT_EQ(bus.Publish(Event{.Seq = 99, .Kind = "a.b"}), 1u);
  EXPECT_EQ(bus.PublishKind("a.b", base::JsonValue::Object()), 2u);
  EXPECT_EQ(bus.Publish(Event{.Kind = "a.b"}), 3u);
  // A drop needs a full queue, so events without a subscriber use up the numbers 1 to 3 but count
  // as no drops.
  EXPECT_EQ(bus.DroppedCount(), 0u);
  EXPECT_EQ(bus.SubscriberCount(), 0u);

  auto q = std::make_shared<Queue>(4);
  EXPECT_EQ(bus.Subscribe(q), 0u);
  EXPECT_EQ(bus.Subscribe(std::make_shared<Queue>(4)), 1u);
  bus.Publish(Event{.Kind = "x.y"});
  base::Time given = base::Time::Unix(1000, 0);
  bus.Publish(Event{.Kind = "x.y", .Timestamp = given});
  std::vector<Event> got = Drain(*q);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Seq, 4u);
  EXPECT_TRUE(got[0].Timestamp.Equal(clock.Now()));  // stamped by the bus
  EXPECT_TRUE(got[1].Timestamp.Equal(given));
  bus.Unsubscribe(0);
  bus.Unsubscribe(42);  // unknown: ignored
  EXPECT_EQ(bus.SubscriberCount(), 1u);
}

// A subscriber that reads nothing holds the first 64 events; each later one counts as dropped,
// for it alone: a subscriber that keeps reading gets every event, in order.
TEST(BusTest, AFullQueueDropsForItsSubscriberOnly) {
  Bus bus;
  auto stuck = std::make_shared<Queue>(64);
  auto reader = std::make_shared<Queue>(64);
  bus.Subscribe(stuck);
  bus.Subscribe(reader);
  std::vector<uint64_t> read;
  for (int i = 0; i < 100; ++i) {
    bus.PublishKind("artifact.synced", base::JsonValue::Object());
    for (const Event& ev : Drain(*reader)) read.push_back(ev.Seq);
  }
  EXPECT_EQ(stuck->Size(), 64u);
  // 100 events less the 64 that fit leave 36 drops. The reader adds none: it is emptied after each
  // publish and so holds one event at most.
  EXPECT_EQ(bus.DroppedCount(), 36u);
  ASSERT_EQ(read.size(), 100u);
  for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], i + 1);
  std::vector<Event> held = Drain(*stuck);
  EXPECT_EQ(held.front().Seq, 1u);
  EXPECT_EQ(held.back().Seq, 64u);
  EXPECT_EQ(bus.SubscriberCount(), 2u);  // the full one stays subscribed
}

// NaN has no JSON form, so encoding this type fails.
struct Unencodable {
  double Value = std::numeric_limits<double>::quiet_NaN();
  static constexpr auto Fields() { return std::tuple{base::Field("value", &Unencodable::Value)}; }
};

TEST(BusTest, BodiesAreCompactWithSortedKeysAndAnEncodingFailureIsPublishedAsAnError) {
  Bus bus;
  auto q = std::make_shared<Queue>(4);
  bus.Subscribe(q);
  auto body = base::ParseJson(
      R"({"source":"codex","agent":"codex","nested":{"b":1,"a":[{"z":1,"y":2}]},"html":"<&>"})");
  ASSERT_TRUE(body);
  bus.PublishKind("artifact.synced", *body);
  bus.PublishKind("remote.inbound_error", Unencodable{});
  std::vector<Event> got = Drain(*q);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got[0].Body.Bytes,
      R"({"agent":"codex","html":"\u003c\u0026\u003e","nested":{"a":[{"y":2,"z":1}],"b":1},"source":"codex"})");
  EXPECT_EQ(got[1].Kind, "remote.inbound_error");
  auto err = base::ParseJson(got[1].Body.Bytes);
  ASSERT_TRUE(err);
  ASSERT_EQ(err->Members().size(), 1u);
  EXPECT_EQ(err->Members()[0].Key, "error");
  EXPECT_TRUE(err->Members()[0].Value.AsString().starts_with("sse: marshal body: "))
      << got[1].Body.Bytes;
}

}  // namespace
}  // namespace torvelin::web::sse
