/*
 * Checks the row matching, the uuid choice and the refusal of unusable session IDs in session
 * repair. The first two run on in-memory rows and turns, and the last works on a real file in a
 * temporary folder with a policy filled in by hand. That policy skips the location check, so the
 * origin need not lie under a Claude Code home.
 */
#include "internal/adapter/claudecode/session_repair.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file_util.h"
#include "internal/base/text.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::claudecode {
namespace {

// content is inserted as raw JSON, so a string needs its own quotes. extra goes after the message
// object and must start with a comma.
std::string Row(const std::string& type, const std::string& uuid, const std::string& content,
                const std::string& extra = "") {
  return R"({"type":")" + type + R"(","uuid":")" + uuid + R"(","message":{"role":")" + type +
         R"(","content":)" + content + "}" + extra + "}\n";
}

TEST(SessionRepair, MirrorRowsContainment) {
  const TextTurnList turns{{"user", "q1"}, {"assistant", "r1"}, {"user", "q2"}};
  const std::string thinking =
      Row("assistant", "t1", R"([{"type":"thinking","thinking":"hmm"}])");
  // No row shows r1, which is allowed: q1 takes turn 0, the search for q2 passes over turn 1 and
  // takes turn 2. The thinking row becomes a bridge after turn 0, and the summary, having no uuid,
  // is unkeyed.
  auto c = ClaudeMirrorRowsContained(Row("user", "u1", R"("q1")") + thinking +
                                         "{\"type\":\"summary\",\"summary\":\"s\"}\n" +
                                         Row("user", "u2", R"("q2")"),
                                     turns);
  ASSERT_TRUE(c.Contained) << c.Reason;
  EXPECT_EQ(c.TurnUUIDs, (std::map<size_t, std::string>{{0, "u1"}, {2, "u2"}}));
  ASSERT_EQ(c.BridgeRows.size(), 1u);
  EXPECT_EQ(c.BridgeRows[0].UUID, "t1");
  EXPECT_EQ(c.BridgeRows[0].AfterTurn, 0);
  EXPECT_EQ(c.UnkeyedRows.size(), 1u);

  // Each case breaks one rule and expects its own decline reason. The cut row has no closing
  // newline, so it counts as a race and not as malformed.
  struct Case {
    const char* Name;
    std::string Bytes;
    std::string Reason;
  } cases[] = {
      {"empty", "", kDeclineGraphMalformed},
      {"last row incomplete", Row("user", "u1", R"("q1")").substr(0, 20), kDeclineRace},
      {"not a row", "[1]\n", kDeclineGraphMalformed},
      {"sidechain", Row("user", "u1", R"("q1")", R"(,"isSidechain":true)"), kDeclineMirrorDiverged},
      {"a turn the thread lacks", Row("user", "u1", R"("other")"), kDeclineMirrorDiverged},
      {"turns out of order", Row("user", "u2", R"("q2")") + Row("user", "u1", R"("q1")"),
       kDeclineMirrorDiverged},
      {"a tool result row", Row("user", "u1", R"([{"type":"tool_result","tool_use_id":"x"}])"),
       kDeclineMirrorDiverged},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    auto r = ClaudeMirrorRowsContained(k.Bytes, turns);
    EXPECT_FALSE(r.Contained);
    EXPECT_EQ(r.Reason, k.Reason);
  }
}

TEST(SessionRepair, RebuiltUUIDsAreUnique) {
  // Turn 0 keeps its own uuid; turn 1's is a bridge row's; turn 2's derived uuid is taken too.
  const std::string derived2 = DeterministicUUID("s", 2);
  auto uuids = ClaudeRebuildUUIDs("s", 3, {{0, "own"}, {1, "b"}},
                                  {{"{}", "b", 0}, {"{}", derived2, 0}});
  ASSERT_EQ(uuids.size(), 3u);
  EXPECT_EQ(uuids[0], "own");
  EXPECT_EQ(uuids[1], DeterministicUUID("s", 1));
  // The derived uuid for index 2 is held by a bridge row, so the salted fallback must give another
  // one.
  EXPECT_NE(uuids[2], derived2);
  EXPECT_NE(uuids[2], uuids[1]);
}

// The session ID of a diverged session comes from its own rows: one that is not a plain name is
// refused before the old bytes are kept, so nothing is written outside the preimage folder.
TEST(SessionRepair, DivergedRepairKeepsNoPreimageUnderAForeignName) {
  torvelin::testing::TempDir tmp;
  const std::string root = torvelin::testing::RealPath(tmp.path());
  const std::string origin = root + "/projects/-p/s.jsonl";
  ASSERT_FALSE(base::MkdirAll(root + "/projects/-p", 0700));
  // The first ID would climb out of the preimage folder, and the second has a line break in its
  // name.
  for (const std::string session : {"../../escape", "line\nbreak"}) {
    SCOPED_TRACE(session);
    const std::string sid = ",\"sessionId\":" + base::Quote(session);
    torvelin::testing::WriteFileOrDie(
        origin, Row("user", "u1", R"("q1")", R"(,"parentUuid":null)" + sid) +
                    Row("assistant", "a1", R"([{"type":"text","text":"r1"}])",
                        R"(,"parentUuid":"u1")" + sid));
    ClaudeRepairPolicy policy;
    policy.NativeRepair = true;
    policy.OriginPath = origin;
    policy.PreimageDir = root + "/quarantine/x";
    // The thread parts from the session at turn 1, so the repair passes its earlier checks and
    // gets as far as keeping the preimage.
    auto repaired = RepairDivergedNativeSession(origin, {{"user", "q1"}, {"assistant", "other"}},
                                                session, "/p", base::Time::Unix(1700000000, 0),
                                                policy);
    // An error is expected, not a plain false, which would look like an ordinary refusal.
    ASSERT_FALSE(repaired.has_value());
    EXPECT_NE(repaired.error().Message().find("cannot name a preimage"), std::string::npos)
        << repaired.error().Message();
    // The missing folder shows that the name is checked before any directory is made.
    EXPECT_FALSE(std::filesystem::exists(root + "/quarantine"));
    // From quarantine/x, two steps up lead to root, so a preimage that escaped would turn up in
    // this scan.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace torvelin::adapter::claudecode
