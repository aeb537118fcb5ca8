#include "internal/adapter/claudecode/session_repair.h"

#include <gtest/gtest.h>

namespace torvelin::adapter::claudecode {
namespace {

std::string Row(const std::string& type, const std::string& uuid, const std::string& content,
                const std::string& extra = "") {
  return R"({"type":")" + type + R"(","uuid":")" + uuid + R"(","message":{"role":")" + type +
         R"(","content":)" + content + "}" + extra + "}\n";
}

TEST(SessionRepair, MirrorRowsContainment) {
  const TextTurnList turns{{"user", "q1"}, {"assistant", "r1"}, {"user", "q2"}};
  const std::string thinking =
      Row("assistant", "t1", R"([{"type":"thinking","thinking":"hmm"}])");
  auto c = claudeMirrorRowsContained(Row("user", "u1", R"("q1")") + thinking +
                                         "{\"type\":\"summary\",\"summary\":\"s\"}\n" +
                                         Row("user", "u2", R"("q2")"),
                                     turns);
  ASSERT_TRUE(c.contained) << c.reason;
  EXPECT_EQ(c.turnUUIDs, (std::map<size_t, std::string>{{0, "u1"}, {2, "u2"}}));
  ASSERT_EQ(c.bridgeRows.size(), 1u);
  EXPECT_EQ(c.bridgeRows[0].uuid, "t1");
  EXPECT_EQ(c.bridgeRows[0].afterTurn, 0);
  EXPECT_EQ(c.unkeyedRows.size(), 1u);

  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"empty", "", DeclineGraphMalformed},
      {"last row incomplete", Row("user", "u1", R"("q1")").substr(0, 20), DeclineRace},
      {"not a row", "[1]\n", DeclineGraphMalformed},
      {"sidechain", Row("user", "u1", R"("q1")", R"(,"isSidechain":true)"), DeclineMirrorDiverged},
      {"a turn the thread lacks", Row("user", "u1", R"("other")"), DeclineMirrorDiverged},
      {"turns out of order", Row("user", "u2", R"("q2")") + Row("user", "u1", R"("q1")"),
       DeclineMirrorDiverged},
      {"a tool result row", Row("user", "u1", R"([{"type":"tool_result","tool_use_id":"x"}])"),
       DeclineMirrorDiverged},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = claudeMirrorRowsContained(k.bytes, turns);
    EXPECT_FALSE(r.contained);
    EXPECT_EQ(r.reason, k.reason);
  }
}

TEST(SessionRepair, RebuiltUUIDsAreUnique) {
  // Turn 0 keeps its own uuid; turn 1's is a bridge row's; turn 2's derived uuid is taken too.
  const std::string derived2 = deterministicUUID("s", 2);
  auto uuids = claudeRebuildUUIDs("s", 3, {{0, "own"}, {1, "b"}},
                                  {{"{}", "b", 0}, {"{}", derived2, 0}});
  ASSERT_EQ(uuids.size(), 3u);
  EXPECT_EQ(uuids[0], "own");
  EXPECT_EQ(uuids[1], deterministicUUID("s", 1));
  EXPECT_NE(uuids[2], derived2);
  EXPECT_NE(uuids[2], uuids[1]);
}

}  // namespace
}  // namespace torvelin::adapter::claudecode
