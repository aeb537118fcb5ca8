/*
 * Checks title cleaning, choice and branch tags on plain strings, then runs the file lookups and
 * the title update against files and a store under a temporary root. The file tests lay out a home
 * folder as the agents do and vary one thing at a time: the place of the session file, the order
 * of rows, or a folder that does not exist. PersistTitle is one sequence, in which each step
 * depends on the record and events left by the steps before it.
 */
#include "internal/adapter/session_title.h"

#include <gtest/gtest.h>

#include "internal/adapter/adapter_test_util.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::adapter {
namespace {

TEST(ConversationTitle, CleaningAndChoosing) {
  const std::string long_title(200, 'x');
  struct Case {
    std::string In;
    std::string Want;
  };
  // U+0085 separates words because it is white space, while BEL, ESC and U+009F vanish; of an
  // escape sequence only the ESC goes, so "[0m" stays. The literal before "d" is split because "d"
  // is a hex digit and would be read as part of the \xa0 escape.
  const Case cleaned[] = {
      {long_title, std::string(160, 'x')},
      {"a\t  b\n c\xc2\xa0"
       "d",
       "a b c d"},
      {"  bell\x07 and\xc2\x85next ", "bell and next"},
      {"ctl\x1b[0m \xc2\x9fok", "ctl[0m ok"},
      {"bad \xff utf8", ""},
      {std::string(159, 'y') + "\xc3\xa9\xc3\xa9", std::string(159, 'y') + "\xc3\xa9"},
      // The cut falls right after a word: the space after it goes too.
      {std::string(159, 'z') + " word", std::string(159, 'z')},
  };
  for (const auto& c : cleaned) {
    SCOPED_TRACE(c.In);
    const std::string once = NormalizeConversationTitle(c.In);
    EXPECT_EQ(once, c.Want);
    EXPECT_EQ(NormalizeConversationTitle(once), once);  // a clean title stays as it is
  }
  // Home and session path are empty, so the candidate alone decides; the upper-case extension
  // still marks a file name.
  EXPECT_EQ(ResolveConversationTitle("", "claude-code", "", "SESSION-1.JSONL"), "");
  EXPECT_EQ(ResolveConversationTitle("", "claude-code", "", "  "), "");
  EXPECT_EQ(ResolveConversationTitle("", "openclaw", "", "openclaw-agent.sqlite#session=5f0c9a2e"),
            "");
  // The blanks make this a title although it contains "#session=".
  EXPECT_EQ(ResolveConversationTitle("", "openclaw", "", "Fix #session=2 bug"),
            "Fix #session=2 bug");
  EXPECT_EQ(ResolveConversationTitle("", "claude-code", "", "dir.jsonl/fix  bug"),
            "dir.jsonl/fix bug");
  // The stem also holds a timestamp with digits and hyphens; only the last 36 characters are
  // taken, and they come back in lower case.
  EXPECT_EQ(ConversationSessionIDFromFilename(
                "/x/rollout-2025-01-02T03-04-05-0190A5F2-7C1E-7A3B-8C4D-1234567890AB.jsonl"),
            "0190a5f2-7c1e-7a3b-8c4d-1234567890ab");
  EXPECT_EQ(ConversationSessionIDFromFilename("/x/short.jsonl"), "");
  // The tail has the right length, but an "x" stands at position 8 where a hyphen is required.
  EXPECT_EQ(
      ConversationSessionIDFromFilename("/x/rollout-0190a5f2x7c1e-7a3b-8c4d-1234567890ab.jsonl"),
      "");
}

TEST(ConversationTitle, BranchTags) {
  struct Case {
    std::string Title, Branch, Want;
  };
  // "Feature X" normalises to "feature-x", so a title that already carries the tag stays as it is,
  // in its own letter case. "!!!" gives no usable branch name, and the title stays untagged.
  const Case cases[] = {
      {"Fix  bug", "main", "Fix bug"},
      {"Fix bug", "Feature X", "[feature-x] Fix bug"},
      {"[feature-x] Fix bug", "Feature X", "[feature-x] Fix bug"},
      {"[FEATURE-X]", "feature-x", "[FEATURE-X]"},
      {"", "side", "[side]"},
      {"[side]x", "side", "[side] [side]x"},
      {"Title", "!!!", "Title"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Title + " | " + c.Branch);
    EXPECT_EQ(ConversationBranchDisplayTitle(c.Title, c.Branch), c.Want);
  }
}

// The fixture supplies root_, store_, Put and Events; paths given to Put are relative to root_, so
// "home/..." lands under the `home` each test passes in.
class SessionFilesTest : public testutil::StoreFixture {};

TEST_F(SessionFilesTest, CodexIndexTitle) {
  const std::string home = root_ + "/home";
  const std::string id = "0190a5f2-7c1e-7a3b-8c4d-1234567890ab";
  const std::string session = Put("home/.codex/sessions/2025/01/rollout-" + id + ".jsonl", "");
  // The session has three lines: the second valid name must win over the first, and the last,
  // whose name is a number, must not erase it. The tab arrives as a JSON escape and is cleaned to
  // a space.
  Put("home/.codex/session_index.jsonl", "{\"id\":\"" + id +
                                             "\",\"thread_name\":\"First  name\"}\n"
                                             "not json\n"
                                             "{\"id\":\"other\",\"thread_name\":\"Other\"}\n"
                                             "{\"id\":\"" +
                                             id +
                                             "\",\"thread_name\":\"Later\\tname\"}\n"
                                             "{\"id\":\"" +
                                             id + "\",\"thread_name\":7}\n");
  EXPECT_EQ(ResolveConversationTitle(home, "codex", session, "cand"), "Later name");
  EXPECT_EQ(ResolveConversationTitle(home, "claude-code", session, "cand"), "cand");
  // Outside the sessions folder the index is never read.
  const std::string outside = Put("home/.codex/rollout-" + id + ".jsonl", "");
  // The file name carries the indexed id, so only its folder prevents "Later name"; the candidate
  // is a file name, which leaves "".
  EXPECT_EQ(ResolveConversationTitle(home, "codex", outside, "x.jsonl"), "");
}

TEST_F(SessionFilesTest, ClaudeWorkingFolder) {
  const std::string home = root_ + "/home";
  ASSERT_FALSE(base::MkdirAll(root_ + "/proj/.claude/worktrees/wt1", 0755));
  std::string rows;
  // Rows with an empty "cwd" are passed over without ending the search.
  for (int i = 0; i < 3; ++i) rows += "{\"type\":\"x\",\"cwd\":\"\"}\n";
  // The "cwd" here exists, so falling back to it within the row would return root_ instead of the
  // expected root_/proj from the next row.
  rows += "{\"originCwd\":\"" + root_ + "/missing\",\"cwd\":\"" + root_ + "\"}\n";
  rows += "{\"cwd\":\"" + root_ + "/proj/.claude/worktrees/wt1/\"}\n";
  const std::string session = Put("home/.claude/projects/p/s.jsonl", rows);
  EXPECT_EQ(ResolveConversationCWD(home, "claude-code", session), root_ + "/proj");
  EXPECT_EQ(ResolveConversationCWD(home, "codex", session), "");

  std::string late;
  // These 299 rows put the only usable one at 300, beyond the 256 that are read.
  for (int i = 0; i < 299; ++i) late += "{}\n";
  late += "{\"cwd\":\"" + root_ + "\"}\n";
  EXPECT_EQ(
      ResolveConversationCWD(home, "claude-code", Put("home/.claude/projects/p/l.jsonl", late)),
      "");
  EXPECT_EQ(ResolveConversationCWD(home, "claude-code", Put("elsewhere/s.jsonl", rows)), "");
}

TEST_F(SessionFilesTest, CodexWorkingFolder) {
  const std::string home = root_ + "/home";
  ASSERT_FALSE(base::MkdirAll(root_ + "/proj", 0755));
  // Builds a session_meta row with the given folder, followed by a row of another type.
  auto meta = [](const std::string& cwd) {
    return "{\"type\":\"session_meta\",\"payload\":{\"id\":\"x\",\"cwd\":\"" + cwd +
           "\"}}\n{\"type\":\"response_item\",\"payload\":{}}\n";
  };
  // The leading row moves session_meta to second place, still within the four rows read; the
  // trailing slash must be cleaned off.
  const std::string rollout = Put("home/.codex/sessions/2026/12/29/rollout-a.jsonl",
                                  "{\"type\":\"x\"}\n" + meta(root_ + "/proj/"));
  EXPECT_EQ(ResolveConversationCWD(home, "codex", rollout), root_ + "/proj");
  EXPECT_EQ(ResolveConversationCWD(home, "claude-code", rollout), "");
  EXPECT_EQ(ResolveConversationCWD(
                home, "codex",
                Put("home/.codex/archived_sessions/rollout-b.jsonl", meta(root_ + "/proj"))),
            root_ + "/proj");
  EXPECT_EQ(ResolveConversationCWD(
                home, "codex", Put("home/.codex/sessions/rollout-c.jsonl", meta(root_ + "/gone"))),
            "");
  // root_ exists, so the empty answer can come only from the rollout's location.
  EXPECT_EQ(ResolveConversationCWD(home, "codex", Put("elsewhere/rollout-d.jsonl", meta(root_))),
            "");
}

TEST_F(SessionFilesTest, PersistTitle) {
  tcf::Artifact record;
  record.TcfSchemaVersion = "1.0";
  record.ArtifactID = tcf::NewID();
  record.Kind = tcf::kKindConversation;
  record.Scope = tcf::kScopeGlobal;
  record.Name = "Old";
  ASSERT_FALSE(store_->WriteArtifact(record));
  // The record has no events yet, hence no head: the call succeeds but reports that nothing
  // changed.
  auto none = PersistConversationTitle(*store_, record.ArtifactID, "New", "d", "codex", "1");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(*none);

  tcf::ConversationPayload conv;
  conv.Format = tcf::kFormatConversationV1;
  conv.Events.push_back(tcf::ConversationEvent{.Type = "turn", .Role = "user"});
  conv.Events[0].Content.push_back(tcf::ContentBlock{"text", "hi", ""});
  // Created by "codex", which makes it the agent allowed to rename this conversation in the steps
  // below.
  ASSERT_FALSE(
      store_->AppendEvent(tcf::kKindConversation,
                          NewAdapterEvent(record.ArtifactID, tcf::kEventTypeCreate, ImportTime(),
                                          "d", "codex", "1", "", *tcf::EncodePayload(conv), "")));

  auto same = PersistConversationTitle(*store_, record.ArtifactID, "Old", "d", "codex", "1");
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(*same);
  auto changed = PersistConversationTitle(*store_, record.ArtifactID, "New", "d", "codex", "1");
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_TRUE(*changed);
  auto events = Events(tcf::kKindConversation, record.ArtifactID);
  // The create and one update: this also shows that the "Old" call above appended nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Type, tcf::kEventTypeUpdate);
  EXPECT_EQ(events[1].Branch, "main");
  EXPECT_EQ(events[1].ParentHash, events[0].Hash);
  EXPECT_EQ(events[1].Provenance.AgentVersion, "unknown");
  EXPECT_EQ(events[1].Payload, *tcf::EncodePayload(conv));
  auto after = store_->ReadArtifact(tcf::kKindConversation, record.ArtifactID);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Name, "New");
  EXPECT_TRUE(after->UpdatedAt.Equal(events[1].Timestamp));

  // Another agent's copy of the conversation does not retitle it; it titles one still named by
  // its file only.
  auto other =
      PersistConversationTitle(*store_, record.ArtifactID, "Copy", "d", "claude-code", "1");
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  EXPECT_FALSE(*other);
  EXPECT_EQ(Events(tcf::kKindConversation, record.ArtifactID).size(), 2u);
  // `after` was read following the update, so writing it back changes the name alone. A file name
  // does not count as a title, which lets "claude-code" name the conversation in the next call.
  after->Name = "rollout-1.jsonl";
  ASSERT_FALSE(store_->WriteArtifact(*after));
  other = PersistConversationTitle(*store_, record.ArtifactID, "Copy", "d", "claude-code", "1");
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  EXPECT_TRUE(*other);
  EXPECT_EQ(store_->ReadArtifact(tcf::kKindConversation, record.ArtifactID)->Name, "Copy");
}

}  // namespace
}  // namespace torvelin::adapter
