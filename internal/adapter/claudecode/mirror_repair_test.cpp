/*
 * Tests the repair of session files on three levels: pure functions on row text, the guarded
 * in-place rewrite and preimage writer on temporary files, and whole repairs run through an
 * Adapter or the forked-mirror function. Small builders make JSONL rows, which are matched against
 * a list of canonical turns whose index decides order and derived ids. Two hooks make hidden
 * behaviour visible: a system-call override that appends a row in the middle of a rewrite, and a
 * counter around snapshot reads that shows when a refusal is remembered. The end-to-end tests also
 * check that the old bytes survive as a preimage and that a declined repair leaves the file alone.
 */
#include "internal/adapter/claudecode/mirror_repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/repair_test_services.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/platform/sys_calls.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::claudecode {
namespace {

namespace fs = std::filesystem;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

// Serves as the sessionId of rows, the seed of derived row ids, and the stem of session and
// preimage file names, so expected ids and names below are computed from it.
const std::string kSession = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";

// Text, ids and extra are spliced in without JSON escaping, so they must need none. An empty
// parent becomes JSON null, which marks a root row; extra has to begin with its own comma, as in
// ",\"isSidechain\":true". The closing newline makes the row complete.
std::string userRow(const std::string& uuid, const std::string& parent, const std::string& text,
                    const std::string& extra = "") {
  std::string p = parent.empty() ? "null" : "\"" + parent + "\"";
  return "{\"type\":\"user\",\"uuid\":\"" + uuid + "\",\"parentUuid\":" + p + ",\"sessionId\":\"" +
         kSession + "\",\"message\":{\"role\":\"user\",\"content\":\"" + text + "\"}" + extra +
         "}\n";
}
// The parent is quoted even when empty, unlike in userRow, so this cannot build a root row;
// callers pass a real parent id.
std::string assistantRow(const std::string& uuid, const std::string& parent,
                         const std::string& text) {
  return "{\"type\":\"assistant\",\"uuid\":\"" + uuid + "\",\"parentUuid\":\"" + parent +
         "\",\"sessionId\":\"" + kSession +
         "\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"" +
         text + "\"}]}}\n";
}
// Carries a uuid but no message, so containment treats it as a bridge that is re-chained, not as a
// turn or a kept row.
std::string systemRow(const std::string& uuid, const std::string& parent) {
  return "{\"type\":\"system\",\"uuid\":\"" + uuid + "\",\"parentUuid\":\"" + parent +
         "\",\"subtype\":\"note\"}\n";
}

// The digit in each text is the turn's index, so a row saying "q2" should map to index 2.
std::vector<tcf::TextTurn> fourTurns() {
  return {{"user", "q0"}, {"assistant", "a1"}, {"user", "q2"}, {"assistant", "a3"}};
}

// Each input breaks one condition of containment, and the reason matters as much as the refusal:
// "race" is reported for a cut-off last row, "graph_malformed" for bytes or ids that cannot be
// read as rows, and "mirror_diverged" for readable rows that do not show the branch. The
// 20-character prefix has no newline, which sets it apart from the complete but invalid "not json"
// line. In the out-of-order case both texts are canonical, but turn 0 comes after turn 1.
TEST(ClaudeMirrorContainment, Declines) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"empty", "", "graph_malformed"},
      {"row being written", userRow("u0", "", "q0").substr(0, 20), "race"},
      {"not JSON", "not json\n", "graph_malformed"},
      {"uuid spelled otherwise", "{\"type\":\"system\",\"Uuid\":\"s1\"}\n", "graph_malformed"},
      {"uuid given twice", "{\"type\":\"system\",\"uuid\":\"a\",\"uuId\":\"b\"}\n",
       "graph_malformed"},
      {"side chain", userRow("u0", "", "q0", ",\"isSidechain\":true"), "mirror_diverged"},
      {"out of order", assistantRow("u1", "u0", "a1") + userRow("u0", "", "q0"), "mirror_diverged"},
      {"text nowhere in the branch", userRow("u0", "", "other"), "mirror_diverged"},
      {"thinking then text",
       "{\"type\":\"assistant\",\"uuid\":\"x\",\"message\":{\"role\":\"assistant\",\"content\":"
       "[{\"type\":\"thinking\",\"thinking\":\"hm\"},{\"type\":\"text\",\"text\":\"a1\"}]}}\n",
       "mirror_diverged"},
      {"tool result",
       "{\"type\":\"user\",\"uuid\":\"x\",\"message\":{\"role\":\"user\",\"content\":"
       "[{\"type\":\"tool_result\",\"tool_use_id\":\"t\",\"content\":\"ok\"}]}}\n",
       "mirror_diverged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    claudeContainment got = claudeMirrorRowsContained(c.bytes, fourTurns());
    EXPECT_FALSE(got.contained);
    EXPECT_EQ(got.reason, c.reason);
  }
}

// The file may lack turns as long as the ones it has appear in order: here 0 and 2 match and 1 and
// 3 are absent. Non-turn rows split by uuid: "s1" and the synthetic "syn" become bridges, while
// the title row, having none, is kept. The synthetic row without a uuid and the last-prompt row
// end up in neither list.
TEST(ClaudeMirrorContainment, SubsequenceWithBridgesAndKeptRows) {
  std::string bytes =
      "{\"type\":\"custom-title\",\"customTitle\":\"T\",\"torvelinThreadId\":\"art\"}\n" +
      userRow("u0", "", "q0") + systemRow("s1", "u0") +
      "{\"type\":\"assistant\",\"uuid\":\"syn\",\"message\":{\"role\":\"assistant\",\"model\":"
      "\"<synthetic>\",\"content\":[{\"type\":\"text\",\"text\":\"No response\"}]}}\n"
      "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"model\":\"<synthetic>\","
      "\"content\":[{\"type\":\"text\",\"text\":\"dropped\"}]}}\n" +
      userRow("u2", "s1", "q2") + "{\"type\":\"last-prompt\",\"lastPrompt\":\"q2\"}\n";
  claudeContainment got = claudeMirrorRowsContained(bytes, fourTurns());
  ASSERT_TRUE(got.contained) << got.reason;
  EXPECT_EQ(got.turnIDs, (std::map<int, std::string>{{0, "u0"}, {2, "u2"}}));
  ASSERT_EQ(got.bridges.size(), 2u);
  EXPECT_EQ(got.bridges[0].uuid, "s1");
  EXPECT_EQ(got.bridges[0].afterTurn, 0);
  EXPECT_EQ(got.bridges[1].uuid, "syn");
  ASSERT_EQ(got.keptRows.size(), 1u);
  EXPECT_NE(got.keptRows[0].find("custom-title"), std::string::npos);
  // The stamp comes from the torvelinThreadId on the title row, the only row here that has one.
  EXPECT_TRUE(got.keptRowStamped);

  // Turns 1 and 3 get derived ids; a derived id that a bridge row holds is derived again.
  auto derive = testutil::DeterministicUUID;
  std::vector<claudeBridgeRow> bridges = got.bridges;
  // Occupies the id that turn 1 would normally be given, which forces the collision.
  bridges.push_back({"{}", derive(kSession, 1), 0});
  auto ids = claudeRebuildUUIDs(derive, kSession, 4, got.turnIDs, bridges);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], "u0");
  // The second derivation changes the seed to the session id plus ":rebuild:1" and keeps the index
  // at 1. Turn 3 has no collision, so it uses the plain seed.
  EXPECT_EQ(ids[1], derive(kSession + ":rebuild:1", 1));
  EXPECT_EQ(ids[2], "u2");
  EXPECT_EQ(ids[3], derive(kSession, 3));
}

// The expected order is b0, b1, t0, b2, t1: bridges with afterTurn -1 precede turn 0, and each
// row's parent is the row before it. Hence b1 hangs under b0, t0 under b1, b2 under t0 and t1
// under b2.
TEST(ClaudeMirrorChain, BridgesBeforeTheFirstTurnAndReparenting) {
  std::vector<claudeBridgeRow> bridges = {
      {R"({"uuid":"b0","type":"system","n":1.50,"parentUuid":"x"})", "b0", -1},
      {R"({"uuid":"b1","type":"system","z":"<&>"})", "b1", -1},
      {R"({"uuid":"b2","type":"system"})", "b2", 0}};
  std::vector<std::string> parents;
  // Records the parent handed over for each turn, so the test can check the links from bridge to
  // turn as well as those written into the bridge rows.
  auto chain = claudeChainRows({"t0", "t1"}, bridges, [&](int k, const std::string& parent) {
    parents.push_back(parent);
    base::JsonValue row = base::JsonValue::Object();
    row.Add("uuid", base::JsonValue::String(k == 0 ? "t0" : "t1"));
    row.Add("parentUuid", base::JsonValue::String(parent));
    return std::optional<base::JsonValue>(row);
  });
  ASSERT_TRUE(chain);
  // The first row loses its old parent "x" and becomes the root with null. The number stays 1.50
  // instead of turning into 1.5, and the keys are sorted.
  EXPECT_EQ(chain->rows[0], R"({"n":1.50,"parentUuid":null,"type":"system","uuid":"b0"})");
  EXPECT_EQ(chain->rows[1],
            R"({"parentUuid":"b0","type":"system","uuid":"b1","z":"\u003c\u0026\u003e"})");
  EXPECT_EQ(parents, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(chain->rows[3], R"({"parentUuid":"t0","type":"system","uuid":"b2"})");
  EXPECT_EQ(chain->leaf, "t1");

  // Valid JSON, but not an object, so no parentUuid can be set in it; one such bridge fails the
  // whole chain instead of being skipped.
  bridges[0].line = "null";
  EXPECT_FALSE(claudeChainRows({"t0"}, bridges, [](int, const std::string&) {
    return std::optional<base::JsonValue>(base::JsonValue::Object());
  }));
}

// Appends a row to a file at a chosen fstat of it, as Claude Code would append between two looks
// of the rewrite.
class AppendAtFstat : public platform::SysCalls {
 public:
  // The position is 1-based and counts only fstat calls on the given inode, so calls on other
  // files do not shift it.
  AppendAtFstat(std::string path, ino_t ino, int at) : path_(std::move(path)), ino_(ino), at_(at) {}
  int Fstat(int fd, struct stat* st) override {
    struct stat probe;
    // The order of the conditions matters: the counter advances only after the probe succeeds and
    // the inode matches. Because it keeps rising, the append happens at most once.
    if (SysCalls::Fstat(fd, &probe) == 0 && probe.st_ino == ino_ && ++seen_ == at_) {
      // Goes through the C library rather than through this object, so the append itself is not
      // counted. Closing the stream flushes the row before the caller's fstat is answered.
      std::FILE* f = std::fopen(path_.c_str(), "ab");
      std::fputs(kLateRow, f);
      std::fclose(f);
    }
    // Queried again after the append, so the caller receives the grown size at the very look where
    // the row arrived.
    return SysCalls::Fstat(fd, st);
  }
  static constexpr const char* kLateRow = "{\"type\":\"user\",\"uuid\":\"late\"}\n";

 private:
  std::string path_;
  ino_t ino_;
  int at_;
  int seen_ = 0;
};

class ClaudeSessionRewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = torvelin::testing::RealPath(tmp_.path()) + "/s.jsonl";
    WriteFileOrDie(path_, old_);
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. After
  // a failed read the test goes on with an empty snapshot instead of dereferencing an error.
  claudeSessionSnapshot Snap() {
    auto s = testutil::ReadSnapshot(path_);
    EXPECT_TRUE(s && s->exists && !s->raced);
    return s.value_or(claudeSessionSnapshot{});
  }
  torvelin::testing::TempDir tmp_;
  std::string path_;
  std::string old_ = userRow("u0", "", "q0");
  // Differs from the old content in ids as well as length, so reading the file back tells plainly
  // which version it holds.
  std::string new_ = userRow("n0", "", "q0") + assistantRow("n1", "n0", "a1");
};

TEST_F(ClaudeSessionRewrite, WritesInPlaceWhileUnchanged) {
  auto snap = Snap();
  auto r = rewriteClaudeSessionIfSnapshotCurrent(path_, snap.bytes, snap.info, new_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->written);
  EXPECT_FALSE(r->raced);
  EXPECT_EQ(ReadFileOrDie(path_), new_);
  auto after = platform::Lstat(path_);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->SameNode(snap.info));  // the identity stays: no rename
}

// A lost race is a successful result with raced set, not an error, even when the file is gone. The
// replacement case keeps the bytes equal, so only the file's identity can reveal it.
TEST_F(ClaudeSessionRewrite, DeclinesWhenTheFileChangedAfterTheSnapshot) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    // False means there is nothing to read back after the change, so the content comparison is
    // skipped.
    bool exists_after;
  } cases[] = {
      {"grew by a row",
       [](const std::string& p) { WriteFileOrDie(p, ReadFileOrDie(p) + AppendAtFstat::kLateRow); },
       true},
      {"replaced by a new file with the same bytes",
       [](const std::string& p) {
         // The old file stays alive beside it, so its inode cannot be reused.
         std::string bytes = ReadFileOrDie(p);
         ASSERT_EQ(::rename(p.c_str(), (p + ".old").c_str()), 0);
         WriteFileOrDie(p, bytes);
       },
       true},
      {"deleted", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the file back for each case, since an earlier one may have replaced or removed it.
    WriteFileOrDie(path_, old_);
    auto snap = Snap();
    c.change(path_);
    // Taken after the change and before the rewrite: what must survive is the other writer's
    // version, not the original content.
    const std::string before = c.exists_after ? ReadFileOrDie(path_) : "";
    auto r = rewriteClaudeSessionIfSnapshotCurrent(path_, snap.bytes, snap.info, new_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->written);
    EXPECT_TRUE(r->raced);
    if (c.exists_after) {
      EXPECT_EQ(ReadFileOrDie(path_), before);
    }
  }
}

TEST_F(ClaudeSessionRewrite, RowAppendedBetweenTheCheckAndTheReplaceIsKept) {
  // The rewrite looks at the open file three times before it truncates: before reading, after
  // reading (the content check) and right before the truncation. A row appended at any of them
  // declines the rewrite and stays in the file.
  for (int at = 1; at <= 3; ++at) {
    SCOPED_TRACE(at);
    WriteFileOrDie(path_, old_);
    auto snap = Snap();
    {
      // The inode comes from the snapshot, which ties the hook to the session file itself.
      auto calls = std::make_shared<AppendAtFstat>(path_, snap.info.id.ino, at);
      platform::testing::SetSysCalls(calls);
      auto r = rewriteClaudeSessionIfSnapshotCurrent(path_, snap.bytes, snap.info, new_);
      // Restored before the assertions, because a failing ASSERT leaves the test at once and would
      // keep the hook installed for later tests.
      platform::testing::SetSysCalls(nullptr);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_FALSE(r->written);
      EXPECT_TRUE(r->raced);
    }
    EXPECT_EQ(ReadFileOrDie(path_), old_ + AppendAtFstat::kLateRow);
  }
}

// Writing the same bytes twice succeeds both times but leaves one file, since the name depends on
// the session, the content hash and the label. An Error that tests false means success, hence the
// ASSERT_FALSE calls.
TEST(ClaudeMirrorPreimage, KeptOnceUnderItsHashedName) {
  torvelin::testing::TempDir tmp;
  const std::string dir = tmp.Join("q/claude-conversations/abc");
  ASSERT_FALSE(writeClaudeMirrorPreimage(dir, kSession, "forked", "bytes\n"));
  ASSERT_FALSE(writeClaudeMirrorPreimage(dir, kSession, "forked", "bytes\n"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], kSession + "-" + claudeShortHash("bytes\n") + ".forked.jsonl");
  EXPECT_EQ(claudeShortHash("bytes\n").size(), 16u);
  EXPECT_EQ(ReadFileOrDie(dir + "/" + names[0]), "bytes\n");
  // owner_all is mode 0700, so group and others have no access to the folder.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // An empty folder name is not treated as a failure.
  EXPECT_FALSE(writeClaudeMirrorPreimage("", kSession, "forked", "x"));
}

// The forked-mirror policy needs the switch, a target equal to the default synced path, and a
// target that is not the native source. The native policy needs a native source, a known identity
// and a localSourcePath service that accepts the path.
TEST(ClaudeRepairPolicy, OnlyWithTheSwitchAndAMatchingPlan) {
  Adapter a;
  a.HomeDir = "/home/u";
  // The two paths differ only by "/./", so the policy has to compare them in normalized form; the
  // path it hands out is still the default one as spelled.
  claudeRepairPlan synced{"/home/u/.claude/projects/-p/s.jsonl",
                          "/home/u/.claude/projects/-p/./s.jsonl", false, false};
  EXPECT_FALSE(a.ForkedMirrorRepairEnabled());
  EXPECT_FALSE(a.mirrorRepairPolicy("art", synced).forkedMirror);
  a.RepairForkedMirrors = true;
  claudeRepairPolicy p = a.mirrorRepairPolicy("art", synced);
  EXPECT_TRUE(p.forkedMirror);
  EXPECT_EQ(p.forkedMirrorPath, synced.defaultSyncedPath);
  EXPECT_EQ(p.preimageDir,
            "/home/u/.torvelin/quarantine/claude-conversations/" + claudeShortHash("art"));
  // Changes just this flag, showing that a native source rules out mirror repair even with the
  // switch on and the paths matching.
  synced.nativeSource = true;
  EXPECT_FALSE(a.mirrorRepairPolicy("art", synced).forkedMirror);

  claudeRepairPlan native{"/home/u/.claude/projects/-p/n.jsonl", "", true, true};
  EXPECT_FALSE(a.nativeRepairPolicy("art", native).nativeSession);  // no source check wired
  a.SessionServices.localSourcePath = [](const std::string& p) {
    return std::optional<std::string>(p);
  };
  EXPECT_TRUE(a.nativeRepairPolicy("art", native).nativeSession);
  native.nativeIdentity = false;
  EXPECT_FALSE(a.nativeRepairPolicy("art", native).nativeSession);
}

// ---- repairs end to end -------------------------------------------------------------------------

// Every line parses, and the parentUuid links from the last-prompt row's leaf reach a root row
// through rows of the file, holding exactly want as the visible turns.
void ExpectSpanningChain(const std::string& text, const std::vector<tcf::TextTurn>& want) {
  ASSERT_FALSE(text.empty());
  // The loop below depends on this: without a final newline, find would return npos, and npos + 1
  // wraps to 0, restarting the scan forever.
  ASSERT_EQ(text.back(), '\n');
  std::map<std::string, std::string> parent_of;
  std::string leaf;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    auto v = base::ParseJson(line);
    ASSERT_TRUE(v && v->IsObject()) << line;
    // A later last-prompt row overrides an earlier one, so the walk starts from the last leaf
    // named.
    if (v->Find("type")->AsString() == "last-prompt") leaf = v->Find("leafUuid")->AsString();
    if (const auto* id = v->Find("uuid")) {
      const auto* p = v->Find("parentUuid");
      // A row without a parentUuid is stored with an empty parent, the same mark that ends the
      // walk below.
      parent_of[id->AsString()] = p ? p->AsString() : "";
    }
  }
  ASSERT_FALSE(leaf.empty());
  int steps = 0;
  // The membership check runs before the step reads parent_of, so a broken link is reported rather
  // than silently inserted as an empty parent that would look like a root.
  for (std::string cur = leaf; !cur.empty(); cur = parent_of[cur]) {
    ASSERT_TRUE(parent_of.contains(cur)) << "chain broken at " << cur;
    // Bounds the walk, so a cycle of parent links fails the test instead of hanging it.
    ASSERT_LT(++steps, 100);
  }
  claudeVisibleLeaf visible = testutil::ParseVisibleLeaf(text);
  EXPECT_EQ(visible.fault, "");
  EXPECT_EQ(visible.turns, want);
  EXPECT_FALSE(visible.forked);
}

// Sets up a home with one native session path and a request whose policy allows repairing exactly
// that path. Individual tests write the file and, where needed, change a copy of the request.
class ClaudeNativeRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = torvelin::testing::RealPath(tmp_.path());
    path_ = home_ + "/.claude/projects/-p/" + kSession + ".jsonl";
    ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(path_), 0755));
    a_.HomeDir = home_;
    a_.SessionServices = testutil::Services();
    // Copied before the member is replaced; the wrapper would otherwise call itself. Counting here
    // shows whether a repair opened the file's content or stopped earlier.
    auto read = a_.SessionServices.readSnapshot;
    a_.SessionServices.readSnapshot = [this, read](const std::string& p) {
      ++reads_;
      return read(p);
    };
    req_.cwd = "/p";
    req_.activity = base::Time::Unix(1700000000, 0);
    req_.policy.nativeSession = true;
    req_.policy.nativeSessionPath = path_;
    req_.policy.preimageDir = a_.mirrorPreimageDir("art");
  }
  std::vector<std::string> Preimages() {
    std::vector<std::string> out;
    // The folder is not there until a preimage is written, and iterating over a missing directory
    // throws.
    if (!fs::exists(req_.policy.preimageDir)) return out;
    for (const auto& e : fs::directory_iterator(req_.policy.preimageDir)) {
      out.push_back(e.path().filename());
    }
    return out;
  }
  torvelin::testing::TempDir tmp_;
  std::string home_, path_;
  Adapter a_;
  claudeNativeRepairRequest req_;
  int reads_ = 0;
  std::vector<tcf::TextTurn> turns_ = {{"user", "q0"}, {"assistant", "a1"}, {"user", "q2"}};
};

TEST_F(ClaudeNativeRepair, RebuildsKeepingOwnIdsAndRowsWithThePreimage) {
  // Canonical turns 0 and 1 of three, a title row without uuid last and a system row after
  // turn 0; the user then forked off turn 0 (a side branch the canonical branch does not have
  // is not allowed, so the fork here is a missing continuation: the leaf is the system row).
  const std::string before =
      userRow("u0", "", "q0") + systemRow("s1", "u0") + assistantRow("a1", "s1", "a1") +
      "{\"type\":\"custom-title\",\"customTitle\":\"Mine\",\"sessionId\":\"" + kSession + "\"}\n";
  WriteFileOrDie(path_, before);
  auto r = a_.repairDivergedNativeSession(path_, turns_, kSession, req_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);

  const std::string after = ReadFileOrDie(path_);
  ExpectSpanningChain(after, turns_);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < after.size();) {
    size_t nl = after.find('\n', pos);
    lines.push_back(after.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // The six rows are the title, u0, s1, a1, the new turn 2 and a last-prompt row.
  ASSERT_EQ(lines.size(), 6u);
  // The kept row was last in the old file and now comes first, ahead of the chain.
  EXPECT_NE(lines[0].find("custom-title"), std::string::npos);
  EXPECT_NE(lines[1].find("\"uuid\":\"u0\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"uuid\":\"s1\""), std::string::npos);
  EXPECT_NE(lines[3].find("\"uuid\":\"a1\""), std::string::npos);
  // Turn 2 had no row in the file, so its id is derived from the session id and index 2, while
  // turns 0 and 1 keep "u0" and "a1".
  const std::string t2 = testutil::DeterministicUUID(kSession, 2);
  EXPECT_NE(lines[4].find("\"uuid\":\"" + t2 + "\""), std::string::npos);
  // The closing row names the last user text, "q2", and the leaf of the new chain; its keys are in
  // byte order.
  EXPECT_EQ(lines[5], "{\"lastPrompt\":\"q2\",\"leafUuid\":\"" + t2 + "\",\"sessionId\":\"" +
                          kSession + "\",\"type\":\"last-prompt\"}");
  // A rebuilt native row must not carry a thread stamp, since a stamped row makes a native repair
  // refuse, as the next test shows.
  EXPECT_EQ(lines[4].find("torvelinThreadId"), std::string::npos);

  auto pre = Preimages();
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(pre[0], kSession + "-" + claudeShortHash(before) + ".diverged.jsonl");
  EXPECT_EQ(ReadFileOrDie(req_.policy.preimageDir + "/" + pre[0]), before);

  // Already canonical now: nothing to do, nothing remembered.
  auto again = a_.repairDivergedNativeSession(path_, turns_, kSession, req_);
  ASSERT_TRUE(again);
  // False here means nothing needed repair; the same value also stands for a refusal, so callers
  // cannot tell the two apart by it.
  EXPECT_FALSE(*again);
  EXPECT_EQ(ReadFileOrDie(path_), after);
}

// Traces the read counter: the first refusal reads once, an identical call stays at 1, a longer
// branch raises it to 2, and a grown file to 3. A remembered refusal therefore holds only for the
// same file state and the same turns.
TEST_F(ClaudeNativeRepair, RefusalIsRememberedUntilTheFileOrTheBranchChanges) {
  // The text matches turn 0, so the thread stamp is what makes the repair refuse.
  const std::string stamped = userRow("u0", "", "q0", ",\"torvelinThreadId\":\"art\"");
  WriteFileOrDie(path_, stamped);
  auto r = a_.repairDivergedNativeSession(path_, turns_, kSession, req_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(reads_, 1);
  r = a_.repairDivergedNativeSession(path_, turns_, kSession, req_);
  EXPECT_EQ(reads_, 1);  // only the file's information was read
  auto more = turns_;
  more.push_back({"assistant", "a3"});
  r = a_.repairDivergedNativeSession(path_, more, kSession, req_);
  EXPECT_EQ(reads_, 2);
  WriteFileOrDie(path_, stamped + systemRow("s9", "u0"));
  r = a_.repairDivergedNativeSession(path_, more, kSession, req_);
  EXPECT_EQ(reads_, 3);
  EXPECT_EQ(ReadFileOrDie(path_), stamped + systemRow("s9", "u0"));
  EXPECT_TRUE(Preimages().empty());
}

// Both cases return false without remembering a refusal, so a file that is completed later can
// still be repaired.
TEST_F(ClaudeNativeRepair, PassesOverWithoutAVerdict) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"row still being written",
       [&] { WriteFileOrDie(path_, userRow("u0", "", "q0") + "{\"type\":\"assis"); }},
      {"over 64 MiB",
       [&] {
         WriteFileOrDie(path_, userRow("u0", "", "q0"));
         // Extends the file with zero bytes to 67108865, one byte past the limit.
         ASSERT_EQ(::truncate(path_.c_str(), kNativeRepairMaxBytes + 1), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const auto before = fs::file_size(path_);
    const int reads_before = reads_;
    auto r = a_.repairDivergedNativeSession(path_, turns_, kSession, req_);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    (void)a_.repairDivergedNativeSession(path_, turns_, kSession, req_);
    // No verdict: a second call looks again (except at the size limit, before any read).
    if (std::string(c.name) == "over 64 MiB") {
      EXPECT_EQ(reads_, reads_before);
    } else {
      // Two calls add two reads; a remembered refusal would have made it one.
      EXPECT_EQ(reads_, reads_before + 2);
    }
    EXPECT_EQ(fs::file_size(path_), before);
  }
  EXPECT_TRUE(Preimages().empty());
  // Once the row is complete the repair goes ahead.
  WriteFileOrDie(path_, userRow("u0", "", "q0"));
  auto r = a_.repairDivergedNativeSession(path_, turns_, kSession, req_);
  ASSERT_TRUE(r);
  // A single matching row is enough: turns 1 and 2 are simply missing and get rebuilt.
  EXPECT_TRUE(*r);
}

// A missing policy or one for another path stops the repair before any read, so the counter stays
// at 0. With the right policy the file is read once and then refused, because "not canonical" is
// no turn of the branch.
TEST_F(ClaudeNativeRepair, NothingWithoutThePolicyOrAgainstANonCanonicalRow) {
  WriteFileOrDie(path_, userRow("u0", "", "q0") + assistantRow("x", "u0", "not canonical"));
  claudeNativeRepairRequest off = req_;
  off.policy = {};
  EXPECT_FALSE(*a_.repairDivergedNativeSession(path_, turns_, kSession, off));
  off = req_;
  off.policy.nativeSessionPath = path_ + ".other";
  EXPECT_FALSE(*a_.repairDivergedNativeSession(path_, turns_, kSession, off));
  EXPECT_EQ(reads_, 0);
  EXPECT_FALSE(*a_.repairDivergedNativeSession(path_, turns_, kSession, req_));
  EXPECT_EQ(reads_, 1);
  EXPECT_TRUE(Preimages().empty());
  // The turns agree, so the empty session id alone causes the mismatch.
  EXPECT_FALSE(claudeNativeSessionMatches(a_.SessionServices, userRow("u0", "", "q0"),
                                          {{"user", "q0"}}, ""));
}

TEST(ClaudeForkedMirrorRepair, RebuildsTheExaminedBytesOnly) {
  torvelin::testing::TempDir tmp;
  const std::string home = torvelin::testing::RealPath(tmp.path());
  const std::string path = home + "/s.jsonl";
  // Both assistant rows hang under u0, which makes the file fork, yet each shows canonical turn 1,
  // so nothing outside the branch would be lost.
  const std::string forked =
      userRow("u0", "", "q0") + assistantRow("a1", "u0", "a1") + assistantRow("a1b", "u0", "a1");
  WriteFileOrDie(path, forked);
  claudeSessionServices svc = testutil::Services();
  int matches = 0;
  svc.sessionMatches = [&](std::string_view bytes, const std::vector<tcf::TextTurn>& turns,
                           const std::string&, const std::string&, const std::string&) {
    ++matches;
    return base::Result<bool>(testutil::ParseVisibleLeaf(bytes).turns == turns);
  };
  claudeForkedRepairRequest req;
  req.turns = {{"user", "q0"}, {"assistant", "a1"}};
  req.newBytes = userRow("u0", "", "q0") + assistantRow("a1", "u0", "a1");
  req.policy.forkedMirror = true;
  req.policy.forkedMirrorPath = path;
  req.policy.preimageDir = home + "/pre";
  auto snap = testutil::ReadSnapshot(path);
  ASSERT_TRUE(snap);

  // Bytes that differ from what was examined: nothing is touched.
  auto r = repairForkedClaudeMirror(svc, path, forked + "\n", snap->info, kSession, req);
  // The file information is right but the examined bytes have an extra newline, so the repair
  // declines without an error and before creating the preimage folder.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(home + "/pre"));

  r = repairForkedClaudeMirror(svc, path, forked, snap->info, kSession, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  // The count covers both calls: the declined one never reached the match check, and the
  // successful one ran it once.
  EXPECT_EQ(matches, 1);
  EXPECT_EQ(ReadFileOrDie(path), req.newBytes);
  EXPECT_EQ(
      ReadFileOrDie(home + "/pre/" + kSession + "-" + claudeShortHash(forked) + ".forked.jsonl"),
      forked);
}

}  // namespace
}  // namespace torvelin::adapter::claudecode
