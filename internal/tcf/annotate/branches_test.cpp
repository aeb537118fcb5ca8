/*
 * Builds small artifact event logs in a temporary store and checks what is derived from them: the
 * event sequence of a branch, the branch index file, branch listings and folded conversation
 * payloads. The fixture's helpers append events and return their hashes, which the tests pass on
 * as the parents of later events, so append order matters. Expected results are mostly written as
 * hash lists or exact file contents. Later tests put the index file under pressure: bad content, a
 * second process, a held lock, and export into a bundle.
 */
#include "internal/tcf/annotate/branches.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/filelock/lock.h"
#include "internal/sharedfile/race_testing.h"
#include "internal/tcf/bundle/bundle_export.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using base::Error;
using testutil::NewEvent;
using testutil::TestTime;

// Keeps the order of the events, so comparing two results checks sequence as well as membership.
std::vector<std::string> HashesOf(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& ev : events) out.push_back(ev.Hash);
  return out;
}

// One user turn per text, in a conversation payload of the given format.
std::string ConversationJSON(const char* format, const std::vector<std::string>& texts) {
  // The texts go in unescaped, so callers must pass strings that need no JSON escaping. Member
  // order and the lack of spaces matter too: ConversationBranchFolds compares this output byte for
  // byte with the materialised payload.
  std::string entries;
  for (const auto& t : texts) {
    if (!entries.empty()) entries += ',';
    entries += R"({"type":"turn","timestamp":"2024-05-01T10:00:00Z","content":[{"type":"text",)"
               R"("text":")" +
               t + R"("}],"role":"user"})";
  }
  return std::string(R"({"format":")") + format + R"(","events":[)" + entries + "]}";
}

// Store fixture with shorthands for building logs. The appending helpers return the new event's
// hash, and a test links its history by passing that hash as the next parent; an empty parent
// starts a history without one.
class BranchesTest : public testutil::StoreFixture {
 protected:
  // Appends an event of type on branch after parent and returns its hash.
  std::string Add(std::string_view kind, const std::string& id, std::string_view type,
                  const std::string& parent, std::string_view branch, std::int64_t seq) {
    return Append(kind, NewEvent(id, type, parent, branch, seq));
  }
  // Shorthand for memory artifacts; the leading kind argument is what tells the two overloads
  // apart.
  std::string Add(const std::string& id, std::string_view type, const std::string& parent,
                  std::string_view branch, std::int64_t seq) {
    return Add(kKindMemory, id, type, parent, branch, seq);
  }
  // Opens branch with a fork from parent on source ("" = main).
  std::string Fork(const std::string& id, std::string_view branch, std::string_view source,
                   const std::string& parent, std::int64_t seq,
                   std::string_view kind = kKindMemory) {
    // The fork event belongs to the new branch, while its parent is a hash in the source branch's
    // history. The origin agent and rationale are fixed so that the index test can look for them.
    Event ev = NewEvent(id, kEventTypeFork, parent, branch, seq);
    ev.ForkSourceBranch = std::string(source);
    ev.ForkOriginAgent = "codex";
    ev.ForkRationale = "try another approach";
    return Append(kind, ev);
  }

  std::vector<std::string> Project(const std::string& id, std::string_view branch,
                                   BranchProjectionOpts opts = {}) {
    // A failed projection is recorded as a test failure and yields an empty list. The check must
    // be the non-fatal kind, because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    auto events = ProjectEventsForBranch(GetStore(), kKindMemory, id, branch, opts);
    EXPECT_TRUE(events.has_value()) << branch << ": " << events.error().Message();
    return events ? HashesOf(*events) : std::vector<std::string>{};
  }

  BranchIndex Refresh(const std::string& id) {
    // Hands back the index even when an error was recorded, so a caller that goes on to use at()
    // on a missing branch would throw.
    BranchIndexRefresh r = RefreshBranchIndex(GetStore(), kKindMemory, id);
    EXPECT_FALSE(r.Err) << r.Err.Message();
    return r.Index;
  }

  std::string IndexPath(const std::string& id) { return Path(BranchIndexRel(kKindMemory, id)); }
  // Creates one level per call, so a parent folder has to be made before its child. An existing
  // folder is accepted. The ASSERT leaves this helper, not the calling test.
  void MkdirPrivate(const std::string& rel) {
    ASSERT_TRUE(::mkdir(Path(rel).c_str(), 0700) == 0 || errno == EEXIST) << rel;
  }
};

// The log has main m1-m2-m3-mg, b1 forked at m2 and b2 forked from b1 at e1. A projection is the
// source's history up to and including the fork point, followed by the branch's own events. For b2
// that gives m1, m2 from main, then f1, e1 from b1, then f2, g1; m3 and e2 come after the fork
// points and stay out.
TEST_F(BranchesTest, ProjectsThroughNestedForksAndIndexesThem) {
  const std::string id = MakeArtifact();
  const std::string m1 = Add(id, kEventTypeCreate, "", "", 1);
  const std::string m2 = Add(id, kEventTypeUpdate, m1, "", 2);
  const std::string m3 = Add(id, kEventTypeUpdate, m2, "", 3);
  const std::string f1 = Fork(id, "b1", "", m2, 4);
  const std::string e1 = Add(id, kEventTypeUpdate, f1, "b1", 5);
  const std::string e2 = Add(id, kEventTypeUpdate, e1, "b1", 6);
  const std::string f2 = Fork(id, "b2", "b1", e1, 7);
  const std::string g1 = Add(id, kEventTypeUpdate, f2, "b2", 8);
  // The merge sits on main and names b1 as its origin. Main's projection gains the merge event
  // itself but none of b1's events; the index is where the link shows up, as b1's MergedInto.
  Event merge = NewEvent(id, kEventTypeMerge, m3, "", 9);
  merge.MergeFromBranch = "b1";
  const std::string mg = Append(kKindMemory, merge);

  using V = std::vector<std::string>;
  EXPECT_EQ(Project(id, "main"), (V{m1, m2, m3, mg}));
  EXPECT_EQ(Project(id, ""), (V{m1, m2, m3, mg}));
  EXPECT_EQ(Project(id, "b1"), (V{m1, m2, f1, e1, e2}));
  EXPECT_EQ(Project(id, "B1"), (V{m1, m2, f1, e1, e2}));  // the requested name is normalised
  EXPECT_EQ(Project(id, "b2"), (V{m1, m2, f1, e1, f2, g1}));

  auto head = BranchHeadEvent(GetStore(), kKindMemory, id, "b2");
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_TRUE(head->Found);
  EXPECT_EQ(head->Header.Hash, g1);

  BranchIndex idx = Refresh(id);
  ASSERT_EQ(idx.Branches.size(), 3u);
  const BranchInfo& main = idx.Branches.at("main");
  // EventCount covers a branch's own events, not the inherited ones: main has m1, m2, m3 and mg.
  // For b1 it is 3 (f1, e1, e2), although its projection holds five events.
  EXPECT_EQ(main.EventCount, 4);
  EXPECT_EQ(main.Head, mg);
  EXPECT_TRUE(main.ForkedFrom.empty());
  const BranchInfo& b1 = idx.Branches.at("b1");
  EXPECT_EQ(b1.Name, "b1");
  EXPECT_EQ(b1.EventCount, 3);
  EXPECT_EQ(b1.Head, e2);
  // The times come from the branch's own events: the fork at 4 and the last update at 6. The merge
  // at 9 lies on main, so it sets MergedIntoAt without moving LastEventAt.
  EXPECT_TRUE(b1.CreatedAt.Equal(TestTime(4)));
  EXPECT_TRUE(b1.LastEventAt.Equal(TestTime(6)));
  EXPECT_EQ(b1.ForkedFrom, "main");  // the fork named no source
  EXPECT_EQ(b1.ForkedFromHash, m2);
  EXPECT_EQ(b1.OriginAgent, "codex");
  EXPECT_EQ(b1.Rationale, "try another approach");
  EXPECT_EQ(b1.MergedInto, "main");
  EXPECT_TRUE(b1.MergedIntoAt.Equal(TestTime(9)));
  const BranchInfo& b2 = idx.Branches.at("b2");
  EXPECT_EQ(b2.ForkedFrom, "b1");
  EXPECT_EQ(b2.ForkedFromHash, e1);
  EXPECT_TRUE(b2.MergedInto.empty());
}

// The redaction follows m2 on main, and b1 forks at m2, so projecting b1 would show history from
// before the redaction without the redaction itself. That is refused. Main and a branch forked at
// the redaction still project, since both include it.
TEST_F(BranchesTest, RedactionAfterTheForkPointBarsTheBranch) {
  const std::string id = MakeArtifact();
  const std::string m1 = Add(id, kEventTypeCreate, "", "", 1);
  const std::string m2 = Add(id, kEventTypeUpdate, m1, "", 2);
  const std::string f1 = Fork(id, "b1", "", m2, 3);
  const std::string e1 = Add(id, kEventTypeUpdate, f1, "b1", 4);
  // Never touches main directly: its source b1 is what fails, which shows that the barrier reaches
  // branches nested below the barred one.
  Fork(id, "b2", "b1", e1, 5);
  Event redaction = NewEvent(id, kEventTypeRedaction, m2, "", 6);
  const std::string red = Append(kKindMemory, redaction);
  // A branch forked at or after the redaction may show what follows it.
  const std::string fc = Fork(id, "after", "", red, 7);

  EXPECT_EQ(Project(id, "main"), (std::vector<std::string>{m1, m2, red}));
  EXPECT_EQ(Project(id, "after"), (std::vector<std::string>{m1, m2, red, fc}));

  // The message names b1 and main even when b2 was asked for, because it describes the fork where
  // the barrier was met.
  const std::string want = "tcf: redaction barrier: branch \"b1\" forks before redaction " +
                           redaction.EventID + " on \"main\"";
  for (const char* branch : {"b1", "b2"}) {
    SCOPED_TRACE(branch);
    auto events = ProjectEventsForBranch(GetStore(), kKindMemory, id, branch, {});
    ASSERT_FALSE(events.has_value());
    EXPECT_TRUE(base::Is(events.error(), ErrRedactionBarrier));
    EXPECT_EQ(events.error().Message(), want);  // b2 passes its source's failure on unchanged
    auto head = BranchHeadEvent(GetStore(), kKindMemory, id, branch);
    ASSERT_FALSE(head.has_value());
    EXPECT_TRUE(base::Is(head.error(), ErrRedactionBarrier));
  }
}

// One log holds several broken branches side by side. Each is refused when it is projected, with
// its own message, while the sound branch "rec" in the same log still projects.
TEST_F(BranchesTest, RefusesMalformedAndMissingBranches) {
  const std::string id = MakeArtifact();
  const std::string m1 = Add(id, kEventTypeCreate, "", "", 1);
  const std::string m2 = Add(id, kEventTypeUpdate, m1, "", 2);
  // These two name each other as source, so following sources from cyc-a leads to cyc-b and back
  // again. Cyc-b has no event yet when the first fork is appended; the loop is reported at
  // projection.
  Fork(id, "cyc-a", "cyc-b", m1, 3);
  Fork(id, "cyc-b", "cyc-a", m1, 4);
  // Opens a branch with an update and no parent. A branch other than main has to begin with a fork
  // or a recovery baseline, so this one is malformed.
  Add(id, kEventTypeUpdate, "", "upd", 5);
  Fork(id, "side", "", m1, 6);
  Fork(id, "nopoint", "side", m2, 7);  // m2 is not in side's history
  Fork(id, "badsrc", "!!!", m1, 8);
  // A recovery baseline opens a branch of its own, without main's history.
  Event baseline = NewEvent(id, kEventTypeBaseline, "", "rec", 9);
  baseline.AlignedHead = m2;
  baseline.AlignedEventID = "aligned-event";
  const std::string b = Append(kKindMemory, baseline);
  const std::string r1 = Add(id, kEventTypeUpdate, m2, "rec", 10);  // a baseline's head is m2
  EXPECT_EQ(Project(id, "rec"), (std::vector<std::string>{b, r1}));

  const std::string pattern = kBranchNamePattern;
  // Sentinel is the error kind to match with base::Is. It is unset for the name that does not
  // normalise, where the exact message is the whole check.
  struct Case {
    const char* Branch;
    std::optional<base::Error> Sentinel;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {"cyc-a", ErrMalformedBranch, "tcf: malformed branch: cycle involving branch \"cyc-a\""},
      {"upd", ErrMalformedBranch,
       "tcf: malformed branch: first event on branch \"upd\" is \"update\""},
      {"nopoint", ErrForkPointMissing,
       "tcf: fork point missing: parent \"" + m2 + "\" for branch \"nopoint\""},
      {"badsrc", ErrMalformedBranch,
       "tcf: malformed branch: source branch for \"badsrc\": tcf: invalid branch name \"!!!\" "
       "(must match " +
           pattern + ")"},
      {"missing", ErrBranchNotFound, "tcf: branch not found: missing"},
      {"---", std::nullopt, "tcf: invalid branch name \"---\" (must match " + pattern + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Branch);
    auto events = ProjectEventsForBranch(GetStore(), kKindMemory, id, c.Branch, {});
    ASSERT_FALSE(events.has_value());
    EXPECT_EQ(events.error().Message(), c.Message);
    if (c.Sentinel) {
      EXPECT_TRUE(base::Is(events.error(), *c.Sentinel));
    }
  }

  // Looking up the head of an unknown branch succeeds with Found false, whereas projecting the
  // same branch gives ErrBranchNotFound. Callers must check Found before using Header. Other
  // projection errors, such as a missing fork point, are still returned as errors.
  auto unknown = BranchHeadEvent(GetStore(), kKindMemory, id, "missing");
  ASSERT_TRUE(unknown.has_value()) << unknown.error().Message();
  EXPECT_FALSE(unknown->Found);
  auto fork_point = BranchHeadEvent(GetStore(), kKindMemory, id, "nopoint");
  ASSERT_FALSE(fork_point.has_value());
  EXPECT_TRUE(base::Is(fork_point.error(), ErrForkPointMissing));

  // One event whose branch does not normalise spoils every projection of the log, main's too.
  const std::string other = MakeArtifact();
  const std::string o1 = Add(other, kEventTypeCreate, "", "", 1);
  Fork(other, "???", "", o1, 2);
  auto spoiled = ProjectEventsForBranch(GetStore(), kKindMemory, other, "main", {});
  ASSERT_FALSE(spoiled.has_value());
  EXPECT_EQ(spoiled.error().Message(),
            "tcf: invalid branch name \"???\" (must match " + pattern + ")");
}

// Runs the projection on an event list in memory, without a store. A branch opened by a baseline
// is accepted when the baseline has no parent, is aligned and carries a real payload; each failing
// case breaks one of these conditions.
TEST(BranchProjection, RecoveryBaselineMustBeComplete) {
  // One argument fills both alignment fields, so the "not aligned" case clears the head and the
  // event ID together and does not tell which of them caused the refusal.
  auto make = [](std::string parent, std::string aligned, std::string payload) {
    Event ev;
    ev.EventID = "b";
    ev.Type = kEventTypeBaseline;
    ev.Branch = "r";
    ev.ParentHash = std::move(parent);
    ev.AlignedHead = aligned;
    ev.AlignedEventID = aligned;
    ev.Payload = base::RawJSON{std::move(payload)};
    // A made-up hash: the event is never appended to a store here, it just needs some identity for
    // the projection.
    ev.Hash = "h";
    return ev;
  };
  const std::string full = R"({"format":"markdown","content":"x"})";
  struct Case {
    const char* Name;
    Event Baseline;
    bool Ok;
  };
  // The null payload is the JSON literal null, which is not the same as empty payload bytes. Both
  // are refused.
  const std::vector<Case> cases = {
      {"complete", make("", "a", full), true},    {"has a parent", make("p", "a", full), false},
      {"not aligned", make("", "", full), false}, {"null payload", make("", "a", "null"), false},
      {"no payload", make("", "a", ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Event> events = {c.Baseline};
    auto projected = ProjectEventsOntoBranch(events, "r");
    if (c.Ok) {
      ASSERT_TRUE(projected.has_value()) << projected.error().Message();
      EXPECT_EQ(projected->size(), 1u);
    } else {
      ASSERT_FALSE(projected.has_value());
      EXPECT_TRUE(base::Is(projected.error(), ErrMalformedBranch));
      EXPECT_EQ(projected.error().Message(),
                "tcf: malformed branch: invalid recovery baseline on branch \"r\"");
    }
  }
}

// Splits one log between the active file and a gzip archive. Projection starts from the active log
// and turns to the archive when the branch or its fork point cannot be found there.
// IncludeCompacted asks for the archive from the start.
TEST_F(BranchesTest, FallsBackToTheCompactedLog) {
  const std::string id = MakeArtifact();
  const std::string m1 = Add(id, kEventTypeCreate, "", "", 1);
  const std::string m2 = Add(id, kEventTypeUpdate, m1, "", 2);
  const std::string f1 = Fork(id, "b1", "", m2, 3);
  const std::string e1 = Add(id, kEventTypeUpdate, f1, "b1", 4);
  const std::string g1 = Fork(id, "gone", "", m1, 5);

  // Move main's two events and the whole branch "gone" to the compacted archive.
  std::vector<std::string> lines = Lines(LogPath(kKindMemory, id));
  ASSERT_EQ(lines.size(), 5u);
  MkdirPrivate("events/.compacted");
  MkdirPrivate("events/.compacted/memories");
  const std::string archive = Path(CompactedRel(kKindMemory, id));
  torvelin::testing::WriteFileOrDie(archive + ".src",
                                    lines[0] + "\n" + lines[1] + "\n" + lines[4] + "\n");
  // The steps are joined with &&, so a failure in any of them makes the exit status non-zero and
  // stops the test before the active log is cut down.
  ASSERT_EQ(
      torvelin::testing::RunCommand("gzip -c '" + archive + ".src' > '" + archive + "' && rm '" +
                                    archive + ".src' && chmod 600 '" + archive + "'"),
      0);
  // What stays active is f1 and e1, so b1's fork point m2 is no longer in this file.
  torvelin::testing::WriteFileOrDie(LogPath(kKindMemory, id), lines[2] + "\n" + lines[3] + "\n");

  using V = std::vector<std::string>;
  // The fork point is only in the archive: found without being asked for.
  EXPECT_EQ(Project(id, "b1"), (V{m1, m2, f1, e1}));
  // This branch has no active event at all. Its fork g1 and the fork point m1 both come from the
  // archive.
  EXPECT_EQ(Project(id, "gone"), (V{m1, g1}));
  // main has no events left in the active log, which is no failure: no fallback.
  EXPECT_EQ(Project(id, "main"), V{});
  // Main's missing events appear once the archive is asked for. A caller that wants the full
  // history of main must therefore set this option, since the default answer is an empty list and
  // not an error.
  EXPECT_EQ(Project(id, "main", {.IncludeCompacted = true}), (V{m1, m2}));
  EXPECT_EQ(Project(id, "b1", {.IncludeCompacted = true}), (V{m1, m2, f1, e1}));

  // A name found in neither place is still reported as not found after the fallback.
  auto missing = ProjectEventsForBranch(GetStore(), kKindMemory, id, "nope", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrBranchNotFound));

  // A branch all of whose events were compacted leaves the index.
  BranchIndex idx = Refresh(id);
  EXPECT_EQ(idx.Branches.count("gone"), 0u);
  // The index counts active events: b1 has f1 and e1. Main keeps its entry with a count of 0,
  // while "gone" loses its own.
  EXPECT_EQ(idx.Branches.at("b1").EventCount, 2);
  EXPECT_EQ(idx.Branches.at("main").EventCount, 0);
}

// Covers the stored layout and the decision to write. A refresh compares the index as data, not as
// bytes, and leaves the file alone when nothing differs.
TEST_F(BranchesTest, RefreshWritesTheIndexOnlyWhenItChanged) {
  const std::string id = MakeArtifact();
  const std::vector<std::string> h = AppendChain(kKindMemory, id, 3);

  BranchIndex idx = Refresh(id);
  ASSERT_EQ(idx.Branches.size(), 1u);
  EXPECT_EQ(idx.Branches.at("main").EventCount, 3);
  // The exact bytes of the file: two-space indentation and no newline at the end. Unset times are
  // written as year 1, while other unset members such as the tags and fork details are left out.
  // The head is the third hash of the chain.
  const std::string want = R"({
  "artifactId": ")" + id + R"(",
  "kind": "memory",
  "branches": {
    "main": {
      "name": "main",
      "createdAt": "2023-11-14T22:13:21Z",
      "lastEventAt": "2023-11-14T22:13:23Z",
      "head": ")" + h[2] + R"(",
      "archivedAt": "0001-01-01T00:00:00Z",
      "mergedIntoAt": "0001-01-01T00:00:00Z",
      "eventCount": 3
    }
  }
})";
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(IndexPath(id)), want);

  // The same index in another layout is left as it is.
  const std::string compact =
      R"({"artifactId":")" + id + R"(","kind":"memory","branches":{"main":{"name":"main",)" +
      R"("createdAt":"2023-11-14T22:13:21Z","lastEventAt":"2023-11-14T22:13:23Z","head":")" + h[2] +
      R"(","archivedAt":"0001-01-01T00:00:00Z","mergedIntoAt":"0001-01-01T00:00:00Z",)" +
      R"("eventCount":3}}})";
  // Puts the same data on disk without whitespace. If the refresh wrote regardless, the indented
  // layout would return and the next comparison would fail.
  torvelin::testing::WriteFileOrDie(IndexPath(id), compact);
  Refresh(id);
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(IndexPath(id)), compact);

  // Extends the chain from its last hash, so now the index really differs: the count goes from 3
  // to 4 and the file is rewritten.
  Add(id, kEventTypeUpdate, h[2], "", 4);
  EXPECT_EQ(Refresh(id).Branches.at("main").EventCount, 4);
  EXPECT_NE(torvelin::testing::ReadFileOrDie(IndexPath(id)), compact);
  auto loaded = LoadBranchIndex(GetStore(), kKindMemory, id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->Branches.at("main").EventCount, 4);
}

// An index entry mixes two kinds of members. Archive marks, tags and renames come from the user
// and survive a refresh; counts, heads and fork details are rebuilt from the log. Edits made
// straight to the stored file show which is which.
TEST_F(BranchesTest, RefreshKeepsUserMembersAndAppliesRenames) {
  const std::string id = MakeArtifact();
  const std::string m1 = Add(id, kEventTypeCreate, "", "", 1);
  const std::string f1 = Fork(id, "b1", "", m1, 2);
  const std::string o1 = Fork(id, "old", "", m1, 3);
  const std::string o2 = Add(id, kEventTypeUpdate, o1, "old", 4);
  // Stores a first index, so that there are entries for b1, old and main to edit below.
  Refresh(id);

  auto stored = LoadBranchIndex(GetStore(), kKindMemory, id);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  BranchInfo& b1 = stored->Branches.at("b1");
  b1.Archived = true;
  b1.ArchivedAt = TestTime(100);
  b1.ArchiveReason = "stale";
  b1.Tags = {"experiment"};
  b1.EventCount = 99;  // a rebuilt member: replaced from the log
  stored->Branches.at("main").Tags = {"keep"};
  BranchInfo ghost;
  ghost.Name = "ghost";
  ghost.Archived = true;
  ghost.Tags = {"lost"};
  stored->Branches["ghost"] = ghost;  // has no events: dropped
  // The log keeps saying "old"; the rename is applied when the index is rebuilt from it.
  stored->Renames = {{"old", "new"}};
  ASSERT_FALSE(WriteBranchIndex(GetStore(), *stored));

  const std::string e1 = Add(id, kEventTypeUpdate, f1, "b1", 5);
  BranchIndex idx = Refresh(id);

  EXPECT_EQ(idx.Renames, (std::map<std::string, std::string>{{"old", "new"}}));
  ASSERT_EQ(idx.Branches.size(), 3u);
  EXPECT_EQ(idx.Branches.count("old"), 0u);
  EXPECT_EQ(idx.Branches.count("ghost"), 0u);
  const BranchInfo& renamed = idx.Branches.at("new");
  EXPECT_EQ(renamed.Name, "new");
  // The fork o1 and the update o2, both logged under the old name, are counted under the new one.
  EXPECT_EQ(renamed.EventCount, 2);
  EXPECT_EQ(renamed.Head, o2);
  EXPECT_EQ(renamed.ForkedFromHash, m1);

  const BranchInfo& kept = idx.Branches.at("b1");
  EXPECT_TRUE(kept.Archived);
  EXPECT_TRUE(kept.ArchivedAt.Equal(TestTime(100)));
  EXPECT_EQ(kept.ArchiveReason, "stale");
  EXPECT_EQ(kept.Tags, std::vector<std::string>{"experiment"});
  // The fork f1 and the new update e1. The 99 written into the file above is gone.
  EXPECT_EQ(kept.EventCount, 2);
  EXPECT_EQ(kept.Head, e1);
  EXPECT_EQ(idx.Branches.at("main").Tags, std::vector<std::string>{"keep"});

  auto reloaded = LoadBranchIndex(GetStore(), kKindMemory, id);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().Message();
  // The file and the returned index agree, so a caller may use the result of a refresh without
  // loading it again.
  EXPECT_TRUE(*reloaded == idx);
}

// Main comes first, then the others by creation time, with equal times ordered by name. Alpha and
// zeta are both created at 5, and alpha is listed first although it was appended later. Beta at 3
// and arch at 2 precede them.
TEST_F(BranchesTest, ListBranchesOrdersAndFiltersArchived) {
  const std::string id = MakeArtifact();
  const std::string m1 = Add(id, kEventTypeCreate, "", "", 1);
  Fork(id, "zeta", "", m1, 5);
  Fork(id, "alpha", "", m1, 5);
  Fork(id, "beta", "", m1, 3);
  Fork(id, "arch", "", m1, 2);
  BranchIndex idx = Refresh(id);
  idx.Branches.at("arch").Archived = true;
  ASSERT_FALSE(WriteBranchIndex(GetStore(), idx));

  auto names = [&](bool include_archived) {
    auto list = ListBranches(GetStore(), kKindMemory, id, include_archived);
    EXPECT_TRUE(list.has_value()) << list.error().Message();
    std::vector<std::string> out;
    if (list) {
      for (const BranchInfo& b : *list) out.push_back(b.Name);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(false), (V{"main", "beta", "alpha", "zeta"}));
  EXPECT_EQ(names(true), (V{"main", "arch", "beta", "alpha", "zeta"}));
}

TEST_F(BranchesTest, LoadAndWriteFailures) {
  const std::string id = MakeArtifact();

  // No index was written for this kind. That is not an error: the result is an empty index that
  // already carries the requested ID and kind.
  auto missing = LoadBranchIndex(GetStore(), kKindSkill, id);
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_EQ(missing->ArtifactID, id);
  EXPECT_EQ(missing->Kind, kKindSkill);
  EXPECT_TRUE(missing->Branches.empty());

  MkdirPrivate("branches");
  MkdirPrivate("branches/memories");
  // An empty ErrorPrefix marks content that loads, and WantID is then the artifact ID expected in
  // the result. A prefix is compared because the rest of a parse message is not fixed here.
  struct Case {
    const char* Name;
    std::string Content;
    std::string ErrorPrefix;  // empty: loads
    std::string WantID;
  };
  // The oversized case is one byte above the limit and holds nothing but spaces. It is no valid
  // JSON either, yet the expected error is the read error, so the size is checked before parsing.
  // In the last two cases a missing ID is filled in from the request, while an ID present in the
  // file is kept.
  const std::vector<Case> cases = {
      {"not json", "{ nope", "tcf: parse branch index: ", ""},
      {"wrong member type", R"({"branches":[]})", "tcf: parse branch index: ", ""},
      {"too large", std::string(kMaxBranchIndexBytes + 1, ' '),
       "tcf: read branch index: tcf: private sidecar exceeds limit", ""},
      {"without identity", R"({"branches":{"x":{"name":"x"}}})", "", id},
      {"identity of the file", R"({"artifactId":"other"})", "", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    torvelin::testing::WriteFileOrDie(IndexPath(id), c.Content);
    auto idx = LoadBranchIndex(GetStore(), kKindMemory, id);
    if (c.ErrorPrefix.empty()) {
      ASSERT_TRUE(idx.has_value()) << idx.error().Message();
      EXPECT_EQ(idx->ArtifactID, c.WantID);
      EXPECT_EQ(idx->Kind, kKindMemory);
    } else {
      ASSERT_FALSE(idx.has_value());
      EXPECT_EQ(idx.error().Message().substr(0, c.ErrorPrefix.size()), c.ErrorPrefix);
    }
  }

  // A failed load is returned by refresh and listing; nothing is written over the file.
  torvelin::testing::WriteFileOrDie(IndexPath(id), "{ nope");
  BranchIndexRefresh bad = RefreshBranchIndex(GetStore(), kKindMemory, id);
  EXPECT_TRUE(bad.Err);
  EXPECT_FALSE(ListBranches(GetStore(), kKindMemory, id, true).has_value());
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(IndexPath(id)), "{ nope");

  BranchIndex tools;
  tools.ArtifactID = id;
  tools.Kind = kKindTool;
  // A plain file takes the place of the folder that the tool index needs, which makes the write
  // fail.
  torvelin::testing::WriteFileOrDie(Path("branches/tools"), "a file, not a folder");
  Error err = WriteBranchIndex(GetStore(), tools);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("tcf: write branch index: ", 0), 0u) << err.Message();
}

// Folds the payloads along a branch's projection into one conversation. A payload in the full
// format replaces what came before, while a delta adds its turns to it.
TEST_F(BranchesTest, ConversationBranchFolds) {
  const std::string id = MakeArtifact(kKindConversation);
  auto add = [&](std::string_view type, const std::string& parent, std::string_view branch,
                 std::int64_t seq, const std::string& payload) {
    Event ev = NewEvent(id, type, parent, branch, seq);
    ev.Payload = base::RawJSON{payload};
    return Append(kKindConversation, ev);
  };
  const std::string c1 =
      add(kEventTypeCreate, "", "", 1, ConversationJSON(kFormatConversationV1, {"a"}));
  // The fork event has no conversation payload set. It counts as a projected event but adds no
  // turn.
  const std::string f1 = Fork(id, "alt", "", c1, 2, kKindConversation);
  add(kEventTypeUpdate, f1, "alt", 3, ConversationJSON(kFormatConversationDeltaV1, {"b"}));
  add(kEventTypeUpdate, c1, "", 4, ConversationJSON(kFormatConversationV1, {"z"}));
  const std::string f2 = Fork(id, "broken", "", c1, 5, kKindConversation);
  // Here events is a number where a list of turns is expected, so decoding fails.
  add(kEventTypeUpdate, f2, "broken", 6, R"({"format":"tcf.conversation.delta.v1","events":7})");

  BranchConversation alt = ProjectConversationPayloadForBranch(GetStore(), id, "alt", {});
  ASSERT_FALSE(alt.Err) << alt.Err.Message();
  EXPECT_TRUE(alt.OK);
  // Three events are projected, c1, f1 and the delta, but they fold into two turns: "a" from c1
  // and "b" from the delta.
  EXPECT_EQ(alt.Events.size(), 3u);
  ASSERT_EQ(alt.Payload.Events.size(), 2u);
  EXPECT_EQ(alt.Payload.Events[1].Content.at(0).Text, "b");

  struct Case {
    const char* Branch;
    std::string Want;  // the payload bytes; empty: not ok
    std::optional<base::Error> Sentinel;
    size_t Events;
  };
  // Alt is written out in the full format although its last payload is a delta. Main shows just
  // "z", because its second payload is a full one and replaces "a". For an unknown branch the
  // bytes and the event list are both empty.
  const std::vector<Case> cases = {
      {"alt", ConversationJSON(kFormatConversationV1, {"a", "b"}), std::nullopt, 3},
      {"main", ConversationJSON(kFormatConversationV1, {"z"}), std::nullopt, 2},
      {"nope", "", ErrBranchNotFound, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Branch);
    BranchConversationBytes got =
        MaterializedConversationPayloadForBranch(GetStore(), id, c.Branch);
    EXPECT_EQ(got.Payload.Bytes, c.Want);
    EXPECT_EQ(got.OK, !c.Want.empty());
    EXPECT_EQ(got.Events.size(), c.Events);
    if (c.Sentinel) {
      EXPECT_TRUE(base::Is(got.Err, *c.Sentinel)) << got.Err.Message();
    } else {
      EXPECT_FALSE(got.Err) << got.Err.Message();
    }
  }

  // A payload that does not decode fails the fold; the projection still comes back.
  BranchConversation broken = ProjectConversationPayloadForBranch(GetStore(), id, "broken", {});
  ASSERT_TRUE(broken.Err);
  EXPECT_EQ(broken.Err.Message().rfind("tcf: decode conversation payload", 0), 0u)
      << broken.Err.Message();
  EXPECT_FALSE(broken.OK);
  EXPECT_EQ(broken.Events.size(), 3u);
  BranchConversationBytes broken_bytes =
      MaterializedConversationPayloadForBranch(GetStore(), id, "broken");
  EXPECT_TRUE(broken_bytes.Err);
  EXPECT_TRUE(broken_bytes.Payload.empty());
}

// One process appends and refreshes (each refresh rewrites the index) while another records
// renames through UpdateBranchIndex, each through its own Store: no rename and no event is lost.
TEST_F(BranchesTest, RefreshAndUserChangesFromTwoProcessesAreAllKept) {
  const std::string id = MakeArtifact();
  std::string head = AppendChain(kKindMemory, id, 1).back();
  Refresh(id);
  constexpr int kChanges = 60;
  // Side 0 appends to the log and refreshes; side 1 records renames. The final checks use head
  // after the run, so they rely on side 0 updating the variable in this process.
  std::string failures =
      sharedfile::testing::ChangeFromTwoProcesses(kChanges, [&](int side, int i) {
        if (side == 0) {
          // The chain already holds the event at 1, so the appended ones run from 2 to 61. Each
          // takes the previous hash as its parent, which keeps main a single line.
          Event ev = NewEvent(id, kEventTypeUpdate, head, "", 2 + i);
          if (Error err = GetStore().AppendEvent(kKindMemory, ev)) return err;
          head = testutil::HashOf(ev);
          return RefreshBranchIndex(GetStore(), kKindMemory, id).Err;
        }
        Store other(GetStore().Root());
        return UpdateBranchIndex(other, kKindMemory, id,
                                 [&](BranchIndex& idx) {
                                   idx.Renames["old-" + std::to_string(i)] =
                                       "new-" + std::to_string(i);
                                 })
            .Err;
      });
  ASSERT_EQ(failures, "");
  auto idx = LoadBranchIndex(GetStore(), kKindMemory, id);
  ASSERT_TRUE(idx.has_value()) << idx.error().Message();
  EXPECT_EQ(idx->Renames.size(), size_t{kChanges});
  for (int i = 0; i < kChanges; ++i) {
    EXPECT_EQ(idx->Renames["old-" + std::to_string(i)], "new-" + std::to_string(i)) << i;
  }
  // The first event plus one per change: 1 + 60 = 61.
  EXPECT_EQ(idx->Branches.at("main").EventCount, 1 + kChanges);
  EXPECT_EQ(idx->Branches.at("main").Head, head);
}

// Every writer of the index waits for its lock: while another process holds it and never lets
// go, each gives up after the deadline and the index file is left alone. A refresh that finds
// the index current writes nothing and needs no lock.
TEST_F(BranchesTest, IndexWritersGiveUpAtTheLockDeadline) {
  const std::string id = MakeArtifact();
  const std::string m1 = Add(id, kEventTypeCreate, "", "", 1);
  Fork(id, "b1", "", m1, 2);
  Refresh(id);
  const std::string before = torvelin::testing::ReadFileOrDie(IndexPath(id));
  // A short deadline keeps the test quick, since every blocked writer waits it out in full.
  GetStore().SideFileLockTimeout = std::chrono::milliseconds(30);

  // Holds the lock until the end of the test, so all the writes below meet it.
  sharedfile::testing::LockHolder holder(BranchIndexPath(GetStore(), kKindMemory, id));
  ASSERT_TRUE(holder.Holding());
  BranchIndexRefresh current = RefreshBranchIndex(GetStore(), kKindMemory, id);
  EXPECT_FALSE(current.Err) << current.Err.Message();

  Add(id, kEventTypeUpdate, m1, "", 3);  // the next refresh has something to write
  struct Case {
    const char* Name;
    std::function<Error()> Write;
  };
  // Three ways to write the index. The whole write passes the index that the refresh above
  // returned as current, and it still needs the lock: skipping the write when nothing changed is
  // done by the refresh.
  const Case cases[] = {
      {"refresh", [&] { return RefreshBranchIndex(GetStore(), kKindMemory, id).Err; }},
      {"archive mark",
       [&] {
         return UpdateBranchIndex(GetStore(), kKindMemory, id,
                                  [](BranchIndex& idx) { idx.Branches.at("b1").Archived = true; })
             .Err;
       }},
      {"whole write", [&] { return WriteBranchIndex(GetStore(), current.Index); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Error err = c.Write();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, filelock::ErrTimeout)) << err.Message();
    EXPECT_EQ(torvelin::testing::ReadFileOrDie(IndexPath(id)), before);
  }
  // The refresh still answers with the rebuilt index.
  BranchIndexRefresh timed_out = RefreshBranchIndex(GetStore(), kKindMemory, id);
  EXPECT_EQ(timed_out.Index.Branches.at("main").EventCount, 2);
}

// The edit runs on an index freshly rebuilt from the log, so at("b1") works although no index was
// stored before. The result includes both the edit and the events that no refresh had picked up.
TEST_F(BranchesTest, UpdateBranchIndexEditsUserMembersOfTheRebuiltIndex) {
  const std::string id = MakeArtifact();
  const std::string m1 = Add(id, kEventTypeCreate, "", "", 1);
  Fork(id, "b1", "", m1, 2);
  Add(id, kEventTypeUpdate, m1, "", 3);  // not yet in any stored index
  BranchIndexRefresh r = UpdateBranchIndex(GetStore(), kKindMemory, id, [](BranchIndex& idx) {
    idx.Branches.at("b1").Archived = true;
    idx.Branches.at("b1").ArchiveReason = "user";
    // A rename added by the edit is recorded but not yet applied to this index: the entry is still
    // found under b1 afterwards.
    idx.Renames["b1"] = "b1-renamed";
  });
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Index.Branches.at("main").EventCount, 2);
  auto stored = LoadBranchIndex(GetStore(), kKindMemory, id);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_TRUE(*stored == r.Index);
  EXPECT_TRUE(stored->Branches.at("b1").Archived);

  // A log that cannot be read: the change is not made and nothing is written.
  torvelin::testing::WriteFileOrDie(LogPath(kKindMemory, id), "{not json\n");
  bool called = false;
  BranchIndexRefresh failed =
      UpdateBranchIndex(GetStore(), kKindMemory, id, [&](BranchIndex&) { called = true; });
  // The callback works on the rebuilt index, so when the rebuild fails there is nothing to hand
  // it, and the stored file stays as it was.
  EXPECT_TRUE(failed.Err);
  EXPECT_FALSE(called);
  auto unchanged = LoadBranchIndex(GetStore(), kKindMemory, id);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_TRUE(*unchanged == *stored);
}

// The lock files beside the indexes are the store's own: a bundle carries the index, not its
// lock or the lock's folder.
TEST_F(BranchesTest, BundleLeavesTheIndexLocksOut) {
  const std::string id = MakeArtifact();
  const std::string m1 = Add(id, kEventTypeCreate, "", "", 1);
  Fork(id, "b1", "", m1, 2);
  // A null change is allowed: the index is still rebuilt and stored, and the lock file is left
  // behind.
  ASSERT_FALSE(UpdateBranchIndex(GetStore(), kKindMemory, id, nullptr).Err);
  struct stat st;
  // Confirms that the lock file exists; without it, finding no lock in the bundle would prove
  // nothing.
  ASSERT_EQ(::stat(Path("branches/memories/.locks/" + id + ".json.lock").c_str(), &st), 0);

  platform::StringWriter sink;
  BundleOpts opts;
  opts.TorvelinVersion = "1.0.0";
  ASSERT_FALSE(Bundle(GetStore(), sink, opts));
  // The archive is written next to the store's root, not inside it.
  const std::string bundle = Path("../bundle.tar.gz");
  torvelin::testing::WriteFileOrDie(bundle, sink.Str());
  std::string members;
  ASSERT_EQ(torvelin::testing::RunCommand("tar -tzf '" + bundle + "'", &members), 0);
  // The newline ends the member name in the tar listing, so a name that merely starts like this,
  // such as one ending in .json.lock, does not match.
  EXPECT_NE(members.find("branches/memories/" + id + ".json\n"), std::string::npos) << members;
  EXPECT_EQ(members.find(".locks"), std::string::npos) << members;
}

}  // namespace
}  // namespace torvelin::tcf
