// merge through the program's command tree on a fixture store built fresh for each case.

#include <gtest/gtest.h>

#include "cmd/torvelin/artifact_cmds.h"
#include "cmd/torvelin/browse_fixture_test_util.h"
#include "cmd/torvelin/cmd_test_util.h"
#include "cmd/torvelin/root.h"
#include "cmd/torvelin/run_test_util.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::cli {
namespace {

using testutil::FixtureAppend;
using testutil::FixtureEvent;
using testutil::FixtureFork;
using testutil::FixtureID;
using testutil::Memory;
using testutil::TempHome;

// The browsing fixture plus: on the memory, an update on alt ("alt text") and a branch ff forked
// at main's head with one update ("ff text"); a memory Split with main e1, e2 and the branches b1
// and b2 forked at e2, one update each.
struct MergeFixture {
  testutil::BrowseFixture Browse;
  std::string Split = FixtureID(0x900);
  std::string M4Hash;  // main's head of the memory
};

// Leaves the memory with two kinds of source branch: alt, which main has moved past, and ff, which
// starts at main's head and can be fast-forwarded. Split has two branches from one point, so
// merging the first one blocks a fast-forward of the second.
MergeFixture BuildMergeFixture(const std::string& root) {
  MergeFixture f;
  f.Browse = testutil::BuildBrowseFixture(root);
  tcf::Store store(root);
  const std::string& m = f.Browse.Memory;
  // The positions depend on the order in which BuildBrowseFixture appends: index 3 is main's head
  // and index 4 is alt's event. If that order changes, these must follow.
  const tcf::Event& alt = f.Browse.MemoryEvents[4];
  const tcf::Event& m4 = f.Browse.MemoryEvents[3];
  f.M4Hash = m4.Hash;
  // The parent is alt's event rather than main's head, so the update extends alt and leaves main
  // unchanged.
  FixtureAppend(store, tcf::kKindMemory,
                FixtureEvent(m, 0x110, tcf::kEventTypeUpdate, 30, "codex", Memory("alt text"),
                             alt.Hash, "alt"));
  tcf::Event ff = FixtureAppend(store, tcf::kKindMemory, FixtureFork(m, 0x111, 31, m4, "ff"));
  FixtureAppend(
      store, tcf::kKindMemory,
      FixtureEvent(m, 0x112, tcf::kEventTypeUpdate, 32, "codex", Memory("ff text"), ff.Hash, "ff"));

  // The store's writes return an Error that converts to true on failure, so EXPECT_FALSE means the
  // call succeeded.
  EXPECT_FALSE(
      store.WriteArtifact(testutil::FixtureRecord(f.Split, tcf::kKindMemory, "split.md", 40)));
  // The empty last argument is the parent hash: this is the first event of its chain.
  tcf::Event e1 = FixtureAppend(
      store, tcf::kKindMemory,
      FixtureEvent(f.Split, 0x901, tcf::kEventTypeCreate, 40, "claude-code", Memory("one"), ""));
  tcf::Event e2 = FixtureAppend(store, tcf::kKindMemory,
                                FixtureEvent(f.Split, 0x902, tcf::kEventTypeUpdate, 41,
                                             "claude-code", Memory("two"), e1.Hash));
  // Event numbers run on across both branches: b1 takes 0x903 for its fork and 0x904 for its
  // update, b2 takes 0x905 and 0x906.
  int next = 0x903;
  for (const char* b : {"b1", "b2"}) {
    tcf::Event fork =
        FixtureAppend(store, tcf::kKindMemory, FixtureFork(f.Split, next++, 42, e2, b));
    FixtureAppend(store, tcf::kKindMemory,
                  FixtureEvent(f.Split, next++, tcf::kEventTypeUpdate, 43, "codex",
                               Memory(std::string("on ") + b), fork.Hash, b));
  }
  // The program under test and the Log helper open the folder through stores of their own, so the
  // records must be written out before this store goes away.
  EXPECT_FALSE(store.FlushRecords());
  return f;
}

// Each run goes through a newly built program, and results are read back through a separate store
// on the same folder. The checks therefore see what the command really wrote, not the state of an
// object in memory.
class MergeTest : public ::testing::Test {
 protected:
  // A fresh store for each run.
  void Fresh() {
    // The counter gives each call its own folder, so nothing from an earlier case is left in the
    // store. The folders are siblings under .torvelin.
    store_ = home_.Join(fmt::format(".torvelin/store{}", ++stores_));
    fx_ = BuildMergeFixture(store_);
  }

  // A new program per run keeps flag values from one command line from leaking into the next. The
  // store flag is added last, so callers pass just the command and its own arguments.
  test::RunOutcome Run(std::vector<std::string> args, const std::string& input = "") {
    auto program = NewProgram(builders_);
    args.push_back("--store=" + store_);
    return test::RunProgram(*program, args, input);
  }

  // A read failure is recorded as a test failure and yields an empty log, so the caller can go on
  // without dereferencing a missing result.
  std::vector<tcf::Event> Log(const std::string& id) {
    tcf::Store store(store_);
    auto events = store.ReadEvents(tcf::kKindMemory, id);
    EXPECT_TRUE(events.has_value());
    return events ? *events : std::vector<tcf::Event>{};
  }

  // Every merge event of the artifact's log carries a valid wire ID, and the log's chain holds.
  void ExpectSoundLog(const std::string& id) {
    std::vector<tcf::Event> log = Log(id);
    // VerifyChain and ValidateWireEventID return an error, so false is the good outcome in both
    // checks.
    EXPECT_FALSE(tcf::VerifyChain(log));
    for (const tcf::Event& ev : log) {
      if (ev.Type == tcf::kEventTypeMerge) {
        EXPECT_FALSE(tcf::ValidateWireEventID(ev.EventID)) << ev.EventID;
      }
    }
  }

  TempHome home_;
  AdapterBuilders builders_;
  int stores_ = 0;
  std::string store_;
  MergeFixture fx_;
};

// Runs one merge per case with explicit --from and --into. A refused merge must leave the log as
// long as it was, while a successful one adds exactly one merge event with the expected branches,
// notes, payload and provenance.
TEST_F(MergeTest, TwoWayStrategiesAndRefusals) {
  // The fields are filled by position, so a new one belongs at the end with a default; otherwise
  // the values in the table shift. Into and From are the names expected after normalisation, not
  // the spelling passed in Args.
  struct Case {
    std::string Name;
    std::vector<std::string> Args;  // after "merge <memory>"; "@split" names the Split artifact
    std::string Input;
    std::string Out;      // printed before the report, or the whole output on failure
    std::string Err;      // the error; empty: success
    std::string Payload;  // the merge event's payload content on success
    std::string Notes;    // and its notes
    std::string Into = "main";
    std::string From = "alt";
  };
  const std::string manual_prompt_prefix = "Manual merge resolver \u2014 divergent heads:\n";
  // Since main moved past alt's fork point, alt needs a strategy other than fast-forward, while ff
  // works with the default. The mixed-case names "FF", "Main" and "ALT" check that branch names
  // are normalised before lookup. Merging alt into itself is refused as a fast-forward but
  // recorded with ours.
  const Case cases[] = {
      {"only --from",
       {"--from=alt"},
       "",
       "",
       "--from and --into are both required (or omit both for N-way mode)"},
      {"unknown strategy before anything is read",
       {"--from=nope", "--into=main", "--strategy=rebase"},
       "",
       "",
       "unknown strategy \"rebase\" (allowed: fast-forward, manual, ours, theirs)"},
      {"no source events",
       {"--from=nope", "--into=main"},
       "",
       "",
       "source branch \"nope\" has no events"},
      {"no destination",
       {"--from=alt", "--into=gone"},
       "",
       "",
       "destination branch \"gone\" does not exist on artifact " + FixtureID(0x100)},
      {"main moved past the fork point",
       {"--from=alt", "--into=main"},
       "",
       "",
       "fast-forward merge refused: branch \"main\" is not a strict prefix of \"alt\" (use "
       "--strategy manual or theirs)"},
      {"into itself",
       {"--from=alt", "--into=alt"},
       "",
       "",
       "fast-forward merge refused: branch \"alt\" is not a strict prefix of \"alt\" (use "
       "--strategy manual or theirs)"},
      {"fast-forward from main's head",
       {"--from=FF", "--into=Main"},
       "",
       "",
       "",
       "ff text",
       "",
       "main",
       "ff"},
      {"theirs",
       {"--from=ALT", "--into=main", "--strategy=theirs", "--notes=kept alt"},
       "",
       "",
       "",
       "alt text",
       "kept alt"},
      {"ours",
       {"--from=alt", "--into=main", "--strategy=ours"},
       "",
       "",
       "",
       "# Plans\n\n- ship v2\n- celebrate\n"},
      {"ours into itself",
       {"--from=alt", "--into=alt", "--strategy=ours"},
       "",
       "",
       "",
       "alt text",
       "",
       "alt"},
      {"manual accept into",
       {"--from=alt", "--into=main", "--strategy=manual", "--accept=into"},
       "",
       "",
       "",
       "# Plans\n\n- ship v2\n- celebrate\n",
       "accepted into-side via --accept"},
      {"manual accept from with notes",
       {"--from=alt", "--into=main", "--strategy=manual", "--accept=from", "--notes=mine"},
       "",
       "",
       "",
       "alt text",
       "mine"},
      {"manual bad accept",
       {"--from=alt", "--into=main", "--strategy=manual", "--accept=both"},
       "",
       "",
       "--accept must be \"from\" or \"into\""},
      {"manual empty answer picks A",
       {"--from=alt", "--into=main", "--strategy=manual"},
       "\n",
       manual_prompt_prefix,
       "",
       "alt text",
       "picked A (from-side) interactively"},
      {"manual end of input picks A",
       {"--from=alt", "--into=main", "--strategy=manual", "--non-interactive"},
       "",
       manual_prompt_prefix,
       "",
       "alt text",
       "picked A (from-side) interactively"},
      {"manual b",
       {"--from=alt", "--into=main", "--strategy=manual"},
       " b \n",
       manual_prompt_prefix,
       "",
       "# Plans\n\n- ship v2\n- celebrate\n",
       "picked B (into-side) interactively"},
      {"manual other letter",
       {"--from=alt", "--into=main", "--strategy=manual"},
       "c\n",
       manual_prompt_prefix,
       "invalid pick \"C\""},
      {"name refused by normalisation", {"--from=!!!", "--into=main"}, "", "", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A successful merge moves the destination's head, which would change what the next case may
    // do, so the cases can't share a store.
    Fresh();
    const std::string& id = fx_.Browse.Memory;
    const size_t before = Log(id).size();
    std::vector<std::string> args = {"merge", id};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    test::RunOutcome r = Run(args, c.Input);
    std::vector<tcf::Event> log = Log(id);
    if (!c.Err.empty()) {
      EXPECT_NE(r.Code, 0);
      // "*" stands for any error: the command must fail, but its wording is left open.
      if (c.Err != "*") {
        EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
      }
      EXPECT_TRUE(r.Out.starts_with(c.Out)) << r.Out;
      // Holds for the manual cases too: a bad answer after the prompt must be refused before
      // anything is appended.
      EXPECT_EQ(log.size(), before);
      continue;
    }
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_TRUE(r.Out.starts_with(c.Out)) << r.Out;
    // The report names the strategy even if no flag was given, so the expected text starts from
    // the default. "--strategy=" has 11 characters, and substr(11) leaves the value.
    std::string strategy = "fast-forward";
    for (const std::string& a : c.Args) {
      if (a.starts_with("--strategy=")) strategy = a.substr(11);
    }
    // Compared at the end of the output because the manual strategy prints its prompt before the
    // report line.
    EXPECT_TRUE(r.Out.ends_with("merged " + c.From + " \u2192 " + c.Into + " on " + id +
                                " (strategy: " + strategy + ")\n"))
        << r.Out;
    // Must stop the case on failure, since log.back() below is taken to be the new merge event.
    ASSERT_EQ(log.size(), before + 1);
    const tcf::Event& merge = log.back();
    EXPECT_EQ(merge.Type, "merge");
    EXPECT_EQ(merge.Branch, c.Into);
    EXPECT_EQ(merge.MergeFromBranch, c.From);
    EXPECT_EQ(merge.MergeResolutionNotes, c.Notes);
    EXPECT_EQ(merge.Provenance.SourceAgent, "torvelin-cli");
    EXPECT_EQ(merge.Provenance.AdapterVersion, "torvelin-cli");
    EXPECT_TRUE(merge.Provenance.DeviceID.empty());
    auto payload = tcf::DecodeMemoryPayload(merge);
    ASSERT_TRUE(payload.has_value()) << merge.Payload.Bytes;
    EXPECT_EQ(payload->Content, c.Payload);
    // Checked for main alone, because its head is the one the fixture records. The merge event
    // must follow that head, not the source branch's.
    if (c.Into == "main") {
      EXPECT_EQ(merge.ParentHash, fx_.M4Hash);
    }
    ExpectSoundLog(id);
  }
}

// Follows one fast-forward into three places: the JSON report, the journal of branch operations
// and the branch list.
TEST_F(MergeTest, JsonReportJournalAndMergedBranch) {
  Fresh();
  const std::string& id = fx_.Browse.Memory;
  test::RunOutcome r = Run({"merge", id, "--from=ff", "--into=main", "--json"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // Compares the whole output, so any extra line beside the JSON object fails the test.
  EXPECT_EQ(r.Out, R"({"artifactId":")" + id +
                       R"(","from":"ff","into":"main","strategy":"fast-forward"})" + "\n");
  // The journal lies beside the store folder, not in it: for .torvelin/store1 it is
  // .torvelin/logs/branch-ops.jsonl.
  const std::string journal = torvelin::testing::ReadFileOrDie(
      base::filepath::Join({base::filepath::Dir(store_), "logs/branch-ops.jsonl"}));
  EXPECT_NE(journal.find(R"("fromHead":")"), std::string::npos) << journal;
  // The recorded head is the one main had before the merge, not the hash of the new merge event.
  EXPECT_NE(journal.find(R"("intoHead":")" + fx_.M4Hash + "\""), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"("op":"merge")"), std::string::npos) << journal;
  tcf::Store store(store_);
  auto branches = tcf::ListBranches(store, tcf::kKindMemory, id, true);
  ASSERT_TRUE(branches.has_value());
  // Only ff may be marked as merged; main and alt must keep an empty MergedInto.
  for (const tcf::BranchInfo& b : *branches) {
    EXPECT_EQ(b.MergedInto, b.Name == "ff" ? "main" : "") << b.Name;
  }
}

// Runs merge without --from and --into, where the program lists the branches, settles on a
// destination and merges the others into it one by one. Input feeds the destination prompt first
// and the confirmation second.
TEST_F(MergeTest, NWayMode) {
  struct Case {
    std::string Name;
    std::string Artifact;  // "split", "memory2" or "conversation"
    std::vector<std::string> Args;
    std::string Input;
    std::vector<std::string> OutParts;  // in this order in the output
    std::string Err;                    // empty: success
    std::vector<std::string> Merged;    // branches merged into main afterwards
  };
  // In the first case b1 and b2 both fork at main's head e2. Merging b1 adds an event to main, so
  // main is no longer a prefix of b2 and that fast-forward is refused, while b1 stays merged. The
  // names are padded to 32 columns: "main" plus 28 spaces, "b1" plus 30. Merging into b1 leaves
  // Merged empty, since that list covers merges into main.
  const Case cases[] = {
      {"non-interactive into main, one refused",
       "split",
       {"--non-interactive"},
       "",
       {"Detected 3 diverging branches:\n  main" + std::string(28, ' ') + "  (head: ",
        "  b1" + std::string(30, ' ') + "  (head: ", ", 2 events)\n",
        "Will merge b1, b2 into \"main\" in that order.\n", "merged b1 \u2192 main on "},
       "merge b2 \u2192 main: fast-forward merge refused: branch \"main\" is not a strict prefix "
       "of \"b2\"",
       {"b1"}},
      {"non-interactive theirs",
       "conversation",
       {"--non-interactive", "--strategy=theirs"},
       "",
       {"Will merge try-a, try-b into \"main\" in that order.\n",
        "merged 2 branch(es) into \"main\"\n"},
       "",
       {"try-a", "try-b"}},
      {"destination by number, confirmed",
       "split",
       {"--strategy=ours"},
       "2\n YES \n",
       {"Which branch should become the destination?\n> 1) main\n  2) b1\n  3) b2\nPick [1]: ",
        "Will merge main, b2 into \"b1\" in that order.\nContinue? [y/N] ",
        "merged 2 branch(es) into \"b1\"\n"},
       "",
       {}},
      {"destination by name, refused",
       "split",
       {},
       "b2\nyep\n",
       {"into \"b2\" in that order"},
       "aborted",
       {}},
      {"no answer to continue", "split", {}, "\n", {"into \"main\" in that order"}, "aborted", {}},
      {"destination out of range",
       "split",
       {},
       "9\n",
       {"Pick [1]: "},
       "invalid selection \"9\"",
       {}},
      {"one branch", "memory2", {}, "", {}, "fewer than 2 active branches; nothing to merge", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Fresh();
    const std::string id = c.Artifact == "split"     ? fx_.Split
                           : c.Artifact == "memory2" ? fx_.Browse.Memory2
                                                     : fx_.Browse.Conversation;
    // The kind picks the log to read; Split and Memory2 are both memories.
    const std::string kind = c.Artifact == "conversation" ? "conversation" : "memory";
    std::vector<std::string> args = {"merge", id};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    test::RunOutcome r = Run(args, c.Input);
    // A failing case may still have merged some branches, so the checks of branches and log below
    // run for both outcomes.
    if (c.Err.empty()) {
      EXPECT_EQ(r.Code, 0) << r.Err;
    } else {
      EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
    }
    // Each search starts where the last match ended, which enforces the order of the parts. A
    // missing part leaves the position alone, so the later ones are still checked.
    size_t at = 0;
    for (const std::string& part : c.OutParts) {
      const size_t found = r.Out.find(part, at);
      EXPECT_NE(found, std::string::npos) << part << "\nin:\n" << r.Out;
      if (found != std::string::npos) at = found + part.size();
    }
    tcf::Store store(store_);
    auto branches = tcf::ListBranches(store, kind, id, true);
    ASSERT_TRUE(branches.has_value());
    std::vector<std::string> merged;
    for (const tcf::BranchInfo& b : *branches) {
      if (b.MergedInto == "main") merged.push_back(b.Name);
    }
    // Vector equality also compares the order, so the expected names must be listed as
    // ListBranches returns them.
    EXPECT_EQ(merged, c.Merged);
    // The conversation's first event lies in the compacted layer.
    auto log = store.ReadEventsIncludingCompacted(kind, id);
    ASSERT_TRUE(log.has_value());
    EXPECT_FALSE(tcf::VerifyChain(*log));
    for (const tcf::Event& ev : *log) {
      if (ev.Type == tcf::kEventTypeMerge) {
        EXPECT_FALSE(tcf::ValidateWireEventID(ev.EventID));
      }
    }
  }
}

TEST(HumanDeltaTest, WholeUnitsCutOff) {
  // A fixed present makes the results independent of the clock. Units are cut off, not rounded: 61
  // minutes give "1h ago", 59 minutes 59 seconds stay "59m ago", and one second short of 24 hours
  // is "23h ago". A time in the future comes out negative, and an unset one gives a dash.
  const base::Time now = base::Time::Unix(1740823200, 0);
  struct Case {
    base::Time At;
    std::string Want;
  } cases[] = {
      {base::Time{}, "\u2014"},
      {now.Add(-std::chrono::seconds(59)), "59s ago"},
      {now.Add(-std::chrono::minutes(61)), "1h ago"},
      {now.Add(-std::chrono::minutes(59) - std::chrono::seconds(59)), "59m ago"},
      {now.Add(-std::chrono::hours(24)), "1d ago"},
      {now.Add(-std::chrono::hours(24) + std::chrono::seconds(1)), "23h ago"},
      {now.Add(std::chrono::seconds(5)), "-5s ago"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanDelta(now, c.At), c.Want);
}

}  // namespace
}  // namespace torvelin::cli
