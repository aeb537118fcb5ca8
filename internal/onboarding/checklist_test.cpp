/*
 * Compares the whole encoded JSON under a fixed clock, which pins field order and time format as
 * well as the step logic.
 */
#include "internal/onboarding/checklist.h"

#include <gtest/gtest.h>

namespace torvelin::onboarding {
namespace {

TEST(ChecklistTest, StepsInFixedOrderWithTheirTimes) {
  // The 500 ns must appear as .0000005, and the two-hour offset must vanish because Compute
  // converts now to UTC.
  base::FakeClock clock(base::Time::Unix(1704067200, 500, 7200));  // shown at +02:00
  struct Case {
    const char* Name;
    int Agents;
    base::Time FirstSync;
    std::string Json;
  };
  // In the second case 1700000000 is 22:13:20Z; the offset of -18000 s gives 17:13:20-05:00, so
  // first_sync keeps its own zone.
  const Case cases[] = {
      {"fresh install", 0, base::Time(),
       R"({"steps":[{"id":"install-daemon","complete":true,"completedAt":"2024-01-01T00:00:00.0000005Z"},)"
       R"({"id":"detect-agents","complete":false,"completedAt":"0001-01-01T00:00:00Z"},)"
       R"({"id":"first-sync","complete":false,"completedAt":"0001-01-01T00:00:00Z"}]})"},
      {"agents found and synced", 2, base::Time::Unix(1700000000, 0, -18000),
       R"({"steps":[{"id":"install-daemon","complete":true,"completedAt":"2024-01-01T00:00:00.0000005Z"},)"
       R"({"id":"detect-agents","complete":true,"completedAt":"2024-01-01T00:00:00.0000005Z"},)"
       R"({"id":"first-sync","complete":true,"completedAt":"2023-11-14T17:13:20-05:00"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto json = base::EncodeJson(Compute(c.Agents, c.FirstSync, clock));
    // A failed encoding ends the test here, before *json is read without a value.
    ASSERT_TRUE(json.has_value()) << json.error().Message();
    EXPECT_EQ(*json, c.Json);
  }
}

}  // namespace
}  // namespace torvelin::onboarding
