/*
 * Runs the repair commands end to end against a temporary home and checks the turn rules beneath
 * them directly. The rule tests hand built event lists to the collapse functions, while the two
 * fixtures prepare a store, run the program with an argument vector and compare exit code, output
 * and files on disk. T and Tool build the events, and the minute they take decides whether two
 * otherwise equal events encode the same. The tests named for writing nothing compare the log
 * before and after and look for backups, because an exit code alone would not show a write made
 * before the failure.
 */
#include "cmd/torvelin/repair_cmds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "cmd/torvelin/browse_fixture_test_util.h"
#include "cmd/torvelin/cmd_test_util.h"
#include "cmd/torvelin/root.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/daemon/pid_lock.h"
#include "internal/sync/deferred_queue.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/core/event_hash.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::cli {
namespace {

using testutil::FixtureTime;

// The minute matters as much as the text. The block rule compares whole encodings, so two calls of
// T("user", "X", 1) are a replay, while minutes 1 and 4 give different identities. The adjacent
// and trailing rules still treat those two as repeats, because role and text are equal.
tcf::ConversationEvent T(const std::string& role, const std::string& text, int minute) {
  tcf::ConversationEvent e;
  e.Type = "turn";
  e.Role = role;
  e.Timestamp = FixtureTime(minute);
  e.Content = {tcf::ContentBlock{"text", text, ""}};
  return e;
}

// Tool name and content are fixed, so type, call and minute alone decide whether two tool events
// are exact repeats. The text block does not make the event a turn, since its type is not "turn".
tcf::ConversationEvent Tool(const std::string& type, const std::string& call, int minute) {
  tcf::ConversationEvent e;
  e.Type = type;
  e.CallID = call;
  e.ToolName = "bash";
  e.Timestamp = FixtureTime(minute);
  e.Content = {tcf::ContentBlock{"text", "ls", ""}};
  return e;
}

// Which events survive the collapse, as a string of k (kept) and d (dropped) per event.
std::string Survivors(const std::vector<tcf::ConversationEvent>& events) {
  // The collapsed list must be a subsequence of the input, so one forward pass with the index j
  // can pair them up. For X Y Q X Y Z collapsed to X Y Q Z, j stands at Z when the second X and Y
  // come by, which marks both d, and the last event is k.
  auto [collapsed, changed] = CollapseConversationEvents(events);
  std::string out;
  size_t j = 0;
  for (const tcf::ConversationEvent& e : events) {
    // Encodings are compared because equality must cover every encoded field, the timestamp
    // included. Both results are dereferenced unchecked, so the events passed in must be
    // encodable. Of two identical events with one dropped, the earlier is marked k, whichever copy
    // the collapse really kept.
    const bool kept =
        j < collapsed.size() && *base::EncodeJson(collapsed[j]) == *base::EncodeJson(e);
    out += kept ? 'k' : 'd';
    if (kept) ++j;
  }
  // The changed flag must agree with what was seen: true exactly when some event is missing.
  EXPECT_EQ(changed, out.find('d') != std::string::npos);
  // An entry of the collapsed list left unmatched means that the collapse reordered, altered or
  // invented an event, which the string of k and d alone would not reveal.
  EXPECT_EQ(j, collapsed.size());
  return out;
}

// Each case isolates one rule or one limit of a rule, and Want has one letter per event, tool
// events and empty turns included. In the case with an empty turn, A at minute 1 and A at minute 3
// are neighbours because the empty one between them is not a turn, so the third event goes, while
// the two identical tool results both stay.
TEST(ConversationTurnRulesTest, WhatEachRuleDropsAndWhatStays) {
  struct Case {
    std::string Name;
    std::vector<tcf::ConversationEvent> Events;
    std::string Want;
  } cases[] = {
      {"a replayed block with a user turn",
       {T("user", "X", 1), T("assistant", "Y", 2), T("user", "Q", 3), T("user", "X", 1),
        T("assistant", "Y", 2), T("assistant", "Z", 4)},
       "kkkddk"},
      {"the same block without a user turn stays",
       {T("assistant", "X", 1), T("assistant", "Y", 2), T("user", "Q", 3), T("assistant", "X", 1),
        T("assistant", "Y", 2)},
       "kkkkk"},
      {"a single non-adjacent repeat stays, timestamps and all",
       {T("user", "A", 1), T("assistant", "B", 2), T("user", "C", 3), T("assistant", "B", 2),
        T("user", "D", 4)},
       "kkkkk"},
      // The block must end before it starts again: a run overlapping itself is no replay.
      {"a block that is its own continuation",
       {T("user", "A", 1), T("assistant", "B", 2), T("user", "A", 1), T("assistant", "B", 2),
        T("user", "A", 1), T("assistant", "B", 2)},
       "kkdddd"},
      {"an adjacent repeat with another timestamp, tool events between",
       {T("assistant", "X", 1), Tool("tool_call", "c1", 2), Tool("tool_result", "c1", 3),
        T("assistant", "X", 4)},
       "kkkd"},
      {"a trailing repeated user turn",
       {T("user", "A", 1), T("assistant", "B", 2), T("user", "A", 3)},
       "kkd"},
      {"an earlier repeated user turn that is not last stays",
       {T("user", "A", 1), T("assistant", "B", 2), T("user", "A", 3), T("assistant", "C", 4)},
       "kkkk"},
      {"a lone user turn is never a trailing repeat", {T("user", "A", 1)}, "k"},
      // Hidden context and empty text are no visible turns: never dropped, never compared.
      {"events that are no visible turns",
       {T("user", "A", 1), T("user", "", 2), T("user", "A", 3), Tool("tool_result", "c", 4),
        Tool("tool_result", "c", 4)},
       "kkdkk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Survivors(c.Events), c.Want);
    auto [kept, changed] = CollapseDuplicateConversationTurns(c.Events);
    // The turn collapse and the event collapse are separate entry points and must not drift apart.
    // Extracting the turns from the collapsed events has to give the same list as collapsing the
    // turns directly.
    EXPECT_EQ(tcf::ExtractTextTurns(CollapseConversationEvents(c.Events).first), kept);
  }
}

TEST(ConversationTurnRulesTest, IdentitiesNotesAndAMaskShorterThanTheTurns) {
  std::vector<tcf::ConversationEvent> events = {T("user", "A", 1), T("user", "A", 2)};
  // An event that does not encode (a year past 9999) equals no other, itself included.
  events[1].Timestamp = base::Time::Date(10000, 1, 1, 0, 0, 0, 0);
  // The count is an upper limit: asking for 5 of two turns yields two identities, and asking for 1
  // yields one.
  std::vector<std::string> ids = VisibleTurnIdentities(events, 5);
  ASSERT_EQ(ids.size(), 2u);
  // The zero byte is added as a string of length 1 because a literal starting with it would be
  // read as empty. No JSON encoding begins with a zero byte, so the marker cannot equal a real
  // identity, and the position, counted from 0, keeps two such events apart.
  EXPECT_EQ(ids[1], std::string(1, '\0') + "unencodable#1");
  EXPECT_EQ(VisibleTurnIdentities(events, 1).size(), 1u);
  // Lists of different lengths: the block rule keeps everything.
  std::vector<tcf::TextTurn> turns = {{"user", "A"}, {"assistant", "B"}, {"user", "A"}};
  EXPECT_EQ(ReplayedTurnBlockKeepMask(turns, std::vector<std::string>{"x", "y"}),
            (std::vector<bool>{true, true, true}));

  // The tool_result of c1 stands at indexes 0, 2 and 4, which makes 2 extra, and the tool_call of
  // c2 at 1 and 3, which makes 1 extra. The result is noted first because its first repeat, at
  // index 2, comes before the call's at index 3. The user turn at the end gets no note.
  std::vector<tcf::ConversationEvent> tools = {
      Tool("tool_result", "c1", 1), Tool("tool_call", "c2", 2),   Tool("tool_result", "c1", 1),
      Tool("tool_call", "c2", 2),   Tool("tool_result", "c1", 1), T("user", "A", 3)};
  EXPECT_EQ(DuplicateNonTurnEventNotes(tools),
            (std::vector<std::string>{
                "note: tool_result event repeated 2 extra time(s) \u2014 reported only, never "
                "dropped by repair",
                "note: tool_call event repeated 1 extra time(s) \u2014 reported only, never "
                "dropped by repair"}));
}

// A polluted conversation: a replayed question and answer, a repeated tool result, an adjacent
// repeat of an answer and a trailing repeat of the last question.
std::vector<tcf::ConversationEvent> PollutedEvents() {
  // Eleven events hold eight turns and three tool events. Events 4 and 5 (turns 2 and 3) replay
  // events 0 and 1 with the same minutes, event 9 (turn 6) is the adjacent repeat and event 10
  // (turn 7) the trailing one. Four events fall away and seven remain. Tests below depend on these
  // positions, so a change here must be carried into their expected output and erase ranges.
  return {T("user", "Add a login page", 1), T("assistant", "Done: login.tsx", 2),
          Tool("tool_call", "c1", 3),       Tool("tool_result", "c1", 4),
          T("user", "Add a login page", 1), T("assistant", "Done: login.tsx", 2),
          T("user", "Now add tests", 5),    Tool("tool_result", "c1", 4),
          T("assistant", "Tests added", 6), T("assistant", "Tests added", 7),
          T("user", "Now add tests", 8)};
}

class RepairConversationTest : public ::testing::Test {
 protected:
  // The store is built through the store's own calls, so hashes and log files are what a command
  // will read. The commands get no store option in these tests and must find this one under the
  // temporary home.
  void SetUp() override {
    store_ = home_.Join(".torvelin/store");
    state_ = home_.Join(".torvelin/state");
    tcf::Store store(store_);
    ASSERT_FALSE(store.Init());
    polluted_ = AddConversation(store, 0x500, PollutedEvents());
    clean_ = AddConversation(store, 0x600, {T("user", "Hi", 1), T("assistant", "Hello", 2)});
    // A side branch of the polluted conversation.
    tcf::Event head = store.ReadEvents(tcf::kKindConversation, polluted_)->back();
    testutil::FixtureAppend(store, tcf::kKindConversation,
                            testutil::FixtureFork(polluted_, 0x5f0, 20, head, "try-a"));
  }

  // The artifact takes the number n and its single create event n + 1, so callers must keep their
  // numbers apart: 0x500 uses 0x501 as well, and the fork uses 0x5f0.
  std::string AddConversation(tcf::Store& store, int n,
                              std::vector<tcf::ConversationEvent> events) {
    const std::string id = testutil::FixtureID(n);
    // EXPECT is used here because the ASSERT macros return without a value and so do not compile
    // in a function that returns a string.
    EXPECT_FALSE(store.WriteArtifact(
        testutil::FixtureRecord(id, tcf::kKindConversation, "session.jsonl", 0)));
    tcf::ConversationPayload p;
    p.Format = tcf::kFormatConversationV1;
    p.Events = std::move(events);
    testutil::FixtureAppend(store, tcf::kKindConversation,
                            testutil::FixtureEvent(id, n + 1, tcf::kEventTypeCreate, 10,
                                                   "claude-code", *tcf::EncodePayload(p), ""));
    return id;
  }

  // Each run builds a new program, so flags set by one run, such as --apply, cannot leak into the
  // next. A null query leaves the choice to the shipped one, which asks the plug-in configured in
  // the state directory.
  test::RunOutcome Run(std::vector<std::string> args, PairingQuery query = nullptr) {
    auto program = NewProgram(builders_);
    program->Repair.QueryPairing = std::move(query);
    std::vector<std::string> argv = {"repair"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProgram(*program, argv);
  }

  std::string Log(const std::string& id) {
    return torvelin::testing::ReadFileOrDie(store_ + "/events/conversations/" + id + ".jsonl");
  }

  // A directory that does not exist counts as no backups, which is the expected state after a dry
  // run or a refusal. The paths are sorted because directory iteration has no defined order.
  std::vector<std::string> Backups() {
    std::vector<std::string> out;
    const std::string dir = home_.Join(".torvelin/torvelin-repair-backups");
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  testutil::TempHome home_;
  AdapterBuilders builders_;
  std::string store_, state_, polluted_, clean_;
};

// The whole output is compared, so wording and order are fixed here. The numbers in brackets count
// turns from 0, not events: [6] is event 9, since three tool events come before it. The repeated
// tool result is noted but still counted among the 7 events after.
TEST_F(RepairConversationTest, DryRunListsTheDropsAndWritesNothing) {
  const std::string before = Log(polluted_);
  test::RunOutcome r = Run({"conversation", polluted_});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "artifact " + polluted_ +
                " (main branch): 8 turns before, 4 turns after (11 events before, 7 events "
                "after)\n"
                "note: side branch(es) present (try-a) \u2014 left untouched by this repair\n"
                "  note: tool_result event repeated 1 extra time(s) \u2014 reported only, never "
                "dropped by repair\n"
                "  drop turn [2] user: Add a login page\n"
                "  drop turn [3] assistant: Done: login.tsx\n"
                "  drop turn [6] assistant: Tests added\n"
                "  drop turn [7] user: Now add tests\n"
                "store root: " +
                store_ + "\nbackup would be written under " +
                home_.Join(".torvelin/torvelin-repair-backups") +
                "\ndry run only (default); rerun with --apply to write the repair\n");
  EXPECT_EQ(Log(polluted_), before);
  EXPECT_TRUE(Backups().empty());

  r = Run({"conversation", clean_});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "artifact " + clean_ +
                       " (main branch): 2 turns, 2 events\nno echo-duplicated turns found; "
                       "nothing to repair\n");
}

TEST_F(RepairConversationTest, ApplyBacksUpTheLogAndAppendsOneEvent) {
  const std::string before = Log(polluted_);
  // Two events are expected here, the create event and the fork, because the log holds all
  // branches of the artifact.
  const size_t events_before =
      tcf::Store(store_).ReadEvents(tcf::kKindConversation, polluted_)->size();
  test::RunOutcome r = Run({"conversation", polluted_, "--apply", "--device-id", "dev-1"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  std::vector<std::string> backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_NE(r.Out.find("backed up event log to " + backups[0] + "\nrepair applied\n"),
            std::string::npos)
      << r.Out;
  // The copy is the log as it was, byte for byte.
  const std::string saved = home_.Join("log-before.jsonl");
  torvelin::testing::WriteFileOrDie(saved, before);
  // The backup is compared as a file by cmp, whose exit status is 0 only when both files have the
  // same bytes.
  EXPECT_EQ(std::system(("cmp -s '" + backups[0] + "' '" + saved + "'").c_str()), 0);
  struct stat st{};
  ASSERT_EQ(::stat(backups[0].c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(base::filepath::Base(backups[0]).starts_with(polluted_ + "-"));

  tcf::Store store(store_);
  auto events = store.ReadEvents(tcf::kKindConversation, polluted_);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), events_before + 1);
  // Index 0 is the create event on main, index 1 the fork on try-a and the last one the repair.
  // The parent hash checked below therefore tells a repair that follows main from one that simply
  // follows the newest event in the log.
  const tcf::Event& ev = events->back();
  EXPECT_EQ(ev.Type, tcf::kEventTypeUpdate);
  EXPECT_EQ(ev.Provenance.SourceAgent, "torvelin:repair");
  EXPECT_EQ(ev.Provenance.AdapterVersion, "torvelin:repair");
  EXPECT_EQ(ev.Provenance.DeviceID, "dev-1");
  EXPECT_EQ(ev.Branch, "main");
  EXPECT_EQ(ev.EventTags, (std::vector<std::string>{"torvelin:conversation-echo-repair"}));
  // The fork stays on its branch; the repair follows main's head, not the fork.
  EXPECT_EQ(ev.ParentHash, (*events)[0].Hash);
  // The call returns an error value, so false means that the chain holds with the new event
  // appended.
  EXPECT_FALSE(tcf::VerifyChain(*events));

  auto head = tcf::MaterializedConversationHeadFromStore(store, polluted_);
  ASSERT_TRUE(head && head->Found);
  std::vector<tcf::ConversationEvent> want = PollutedEvents();
  // The tail is erased first so that indexes 4 and 5 still name the replayed block in the next
  // statement. Of eleven events, nine are left here and seven after it.
  want.erase(want.begin() + 9, want.end());        // the adjacent and the trailing repeat
  want.erase(want.begin() + 4, want.begin() + 6);  // the replayed block
  EXPECT_EQ(*base::EncodeJson(head->Payload.Events), *base::EncodeJson(want));
  // Nothing is left to repair; the backup of a second run gets its own name.
  r = Run({"conversation", polluted_, "--apply"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Out.find("nothing to repair"), std::string::npos);
}

// The first five cases fail on the arguments and need no query. The last three reach the pairing
// question, where a live pairing and a failed query both refuse the apply: not knowing counts as a
// refusal.
TEST_F(RepairConversationTest, RefusalsWriteNothing) {
  const std::string before = Log(polluted_);
  auto paired = [](const base::Context&, const std::string&) -> base::Result<RemotePairing> {
    return RemotePairing{true, "dev-peer"};
  };
  auto broken = [](const base::Context&, const std::string&) -> base::Result<RemotePairing> {
    return std::unexpected(base::NewError("plugin gone"));
  };
  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    PairingQuery Query;
    std::string Err;  // the start of the error line
  } cases[] = {
      {"neither", {"conversation"}, nullptr, "error: repair conversation takes either one"},
      {"both",
       {"conversation", polluted_, "--all"},
       nullptr,
       "error: repair conversation takes either one artifact id or --all, not both and not "
       "neither\n"},
      {"two ids", {"conversation", polluted_, clean_}, nullptr, "error: accepts between 0 and 1"},
      {"check-peers in a dry run",
       {"conversation", polluted_, "--check-peers"},
       nullptr,
       "error: --check-peers guards --apply; add --apply, or drop --check-peers for a dry run\n"},
      {"force alone",
       {"conversation", polluted_, "--apply", "--force"},
       nullptr,
       "error: --force only overrides the --check-peers refusal; add --check-peers (or drop "
       "--force)\n"},
      {"a live pairing",
       {"conversation", polluted_, "--apply", "--check-peers"},
       paired,
       "error: --check-peers refused the apply: the cloud plugin reports a live relay pairing "
       "(device_id dev-peer), so other devices"},
      {"a pairing ends a sweep",
       {"conversation", "--all", "--apply", "--check-peers"},
       paired,
       "error: --check-peers refused the apply: the cloud plugin reports"},
      {"no answer from the plugin",
       {"conversation", polluted_, "--apply", "--check-peers"},
       broken,
       "error: --check-peers refused the apply: cannot query the cloud plugin for relay state: "
       "plugin gone \u2014 the repair flag-day"},
  };
  // All cases share one store, so a case that wrote something would also fail the ones after it.
  // Only the start of the error line is compared, because the rest may hold longer advice.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::RunOutcome r = Run(c.Args, c.Query);
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(r.Err.starts_with(c.Err)) << r.Err;
    EXPECT_EQ(Log(polluted_), before);
    EXPECT_TRUE(Backups().empty());
  }
}

// The daemon's lock, held as a running daemon holds it: in --state-dir, or in the directory that
// TORVELIN_STATE_DIR names when --state-dir is left at its default.
TEST_F(RepairConversationTest, ApplyRefusesWhileTheDaemonHoldsItsLock) {
  const std::string before = Log(polluted_);
  const std::string other = home_.Join("elsewhere");
  // The first pass locks the default state directory under the home, the second the one named by
  // the variable. No --state-dir is passed in either, so the command has to work out the same
  // directory as the daemon would.
  for (const bool through_env : {false, true}) {
    SCOPED_TRACE(through_env);
    // The optional lets the variable be set in the second pass only. Being declared outside the
    // if, it stays set until the pass ends, which covers both runs of the command.
    std::optional<torvelin::testing::ScopedEnv> env;
    std::vector<std::string> args = {"conversation", polluted_, "--apply"};
    std::string dir = state_;
    if (through_env) {
      env.emplace("TORVELIN_STATE_DIR", other);
      dir = other;
    }
    // The lock must stay in scope through the dry run below, since that run is meant to succeed
    // while the lock is held.
    auto lock = daemon::Acquire(dir + "/torvelind.lock");
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    test::RunOutcome r = Run(args);
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(r.Err.starts_with(
        "error: refusing to repair while the daemon may be running: stop it first (is it running "
        "with a different --state-dir?): daemon: lock " +
        dir + "/torvelind.lock held by pid "))
        << r.Err;
    EXPECT_EQ(Log(polluted_), before);
    // A dry run does not need the lock.
    EXPECT_EQ(Run({"conversation", polluted_}).Code, 0);
  }
  EXPECT_TRUE(Backups().empty());
}

// The pairing query the program ships: no settings file, or settings without a plug-in, pass;
// a configured plug-in that does not verify refuses before anything is written.
TEST_F(RepairConversationTest, TheConfiguredPluginDecidesTheGuard) {
  const std::string before = Log(polluted_);
  // Nothing has written a config.json yet, and the shipped query has to read that as not paired
  // rather than as an error.
  auto pairing = QueryConfiguredRemotePluginPairing(base::Background(), state_);
  ASSERT_TRUE(pairing.has_value()) << pairing.error().Message();
  EXPECT_FALSE(pairing->Paired);
  ASSERT_FALSE(base::MkdirAll(state_, 0700));
  ASSERT_FALSE(base::MkdirAll(home_.Join("bin"), 0755));
  const std::string plugin = home_.Join("bin/relay-plugin");
  // The script would answer that there is no pairing. A refusal can therefore only come from the
  // verification that precedes the question, not from the plug-in's answer.
  torvelin::testing::WriteFileOrDie(plugin, "#!/bin/sh\necho paired: no\n");
  ASSERT_EQ(::chmod(plugin.c_str(), 0755), 0);
  torvelin::testing::WriteFileOrDie(state_ + "/config.json",
                                    "{\"remote\": {\"executable\": \"" + plugin + "\"}}");
  test::RunOutcome r = Run({"conversation", polluted_, "--apply", "--check-peers"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_TRUE(
      r.Err.starts_with("error: --check-peers refused the apply: cannot query the cloud "
                        "plugin for relay state: verify configured remote plugin: "))
      << r.Err;
  EXPECT_EQ(Log(polluted_), before);
  EXPECT_TRUE(Backups().empty());
  // With the remote section present but no executable named, there is no plug-in to ask, so the
  // same command line now passes the guard and writes its one backup.
  torvelin::testing::WriteFileOrDie(state_ + "/config.json", "{\"remote\": {}}");
  r = Run({"conversation", polluted_, "--apply", "--check-peers"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(Backups().size(), 1u);
}

// The store holds three conversations: one polluted, one clean and one in a format without an
// event list. The steps build on each other: the apply repairs the polluted one, so the dry run
// after it finds nothing, and the broken log comes last because it makes the sweep fail.
TEST_F(RepairConversationTest, SweepRepairsSkipsAndCounts) {
  // A conversation in an opaque format is passed over silently in a sweep, and refused alone.
  tcf::Store store(store_);
  const std::string opaque = testutil::FixtureID(0x700);
  ASSERT_FALSE(
      store.WriteArtifact(testutil::FixtureRecord(opaque, tcf::kKindConversation, "chat.md", 0)));
  tcf::ConversationPayload p;
  p.Format = "tcf.hermes.session.v1";
  p.Content = "{}";
  testutil::FixtureAppend(store, tcf::kKindConversation,
                          testutil::FixtureEvent(opaque, 0x701, tcf::kEventTypeCreate, 10, "hermes",
                                                 *tcf::EncodePayload(p), ""));
  // Named on its own, the artifact gets an error that says why it cannot be repaired. In the
  // sweeps below it counts as scanned, but neither as repaired nor as impossible to inspect.
  test::RunOutcome r = Run({"conversation", opaque});
  EXPECT_EQ(r.Err, "error: artifact " + opaque +
                       ": payload format \"tcf.hermes.session.v1\" has no event list to repair "
                       "(repair only understands \"tcf.conversation.v1\")\n");
  r = Run({"conversation", testutil::FixtureID(0x7ff)});
  EXPECT_EQ(r.Err, "error: artifact " + testutil::FixtureID(0x7ff) +
                       ": no conversation found in the canonical store\n");

  // --force with --check-peers warns once for the whole sweep, and the query is never asked.
  int asked = 0;
  auto count = [&](const base::Context&, const std::string&) -> base::Result<RemotePairing> {
    ++asked;
    return RemotePairing{true, "x"};
  };
  r = Run({"conversation", "--all", "--apply", "--check-peers", "--force"}, count);
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(asked, 0);
  size_t warnings = 0;
  // Moving at one past each match keeps find from returning the same warning again, so the loop
  // ends once no later one exists.
  for (size_t at = 0; (at = r.Out.find("warning: --force set", at)) != std::string::npos; ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(r.Out.ends_with("\nscanned 3 conversations; repaired 1; could not inspect 0\n"))
      << r.Out;
  EXPECT_EQ(Backups().size(), 1u);
  // The full output is only the blank line and the summary, so a sweep prints nothing for
  // conversations that need no repair.
  r = Run({"conversation", "--all"});
  EXPECT_EQ(r.Out, "\nscanned 3 conversations; would repair 0; could not inspect 0\n");

  // A conversation whose log cannot be read is skipped and counted, and the sweep fails.
  torvelin::testing::WriteFileOrDie(store_ + "/events/conversations/" + clean_ + ".jsonl",
                                    "{not json\n");
  r = Run({"conversation", "--all"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Out.find("artifact " + clean_ + ": SKIPPED \u2014 "), std::string::npos) << r.Out;
  // The unreadable conversation stays in the scanned total of 3 and also appears in the last
  // count. The summary is still printed in full before the command ends with exit code 1.
  EXPECT_TRUE(r.Out.ends_with("scanned 3 conversations; would repair 0; could not inspect 1\n"));
  EXPECT_EQ(r.Err, "error: 1 conversation could not be inspected\n");
}

// ---- repair materialization without a daemon ----

class RepairMaterializationTest : public ::testing::Test {
 protected:
  // An empty store directory is enough, because these commands read the journal and not the
  // artifacts. The state directory is where the lock is taken later.
  void SetUp() override {
    store_ = home_.Join(".torvelin/store");
    ASSERT_FALSE(base::MkdirAll(store_, 0700));
    ASSERT_FALSE(base::MkdirAll(home_.Join(".torvelin/state"), 0700));
  }
  test::RunOutcome Run(std::vector<std::string> args) {
    auto program = NewProgram(builders_);
    std::vector<std::string> argv = {"repair", "materialization"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProgram(*program, argv);
  }
  // Codex owes two artifacts, one of them held for escalation; Claude Code owes its whole target.
  void WriteJournal() {
    // Three rows result: art-1, art-2 and one for the whole of claude-code. An artifact has to be
    // entered both in Ids and in Entries under the same id, whereas the whole-target debt is the
    // Overflow flag with its own attempt count and no ids.
    syncd::DeferredQueues queues;
    auto codex = std::make_shared<syncd::DeferredMaterializationQueue>();
    for (const char* id : {"art-1", "art-2"}) {
      codex->Ids.push_back(id);
      syncd::DeferredMaterializationEntry e;
      e.Attempts = 3;
      e.OriginAgent = "claude-code";
      e.FirstDeferred = FixtureTime(1);
      e.LastErr = "codex paused";
      // Only art-2 is held, which gives exactly one row with the * mark and a footer that counts 1
      // entry.
      e.EscalationHeld = std::string(id) == "art-2";
      codex->Entries[id] = e;
    }
    queues["codex"] = codex;
    auto claude = std::make_shared<syncd::DeferredMaterializationQueue>();
    claude->Overflow = true;
    claude->OverflowAttempts = 1;
    queues["claude-code"] = claude;
    ASSERT_FALSE(syncd::WriteDeferredMaterializationQueues(store_, queues));
  }

  testutil::TempHome home_;
  AdapterBuilders builders_;
  std::string store_;
};

TEST_F(RepairMaterializationTest, ListsFiltersAndDropsTheJournal) {
  test::RunOutcome r = Run({});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "No deferred native materializations \u2014 store journal (daemon not running).\n");
  // The two empty answers differ: without a filter the output is null, with a filter it is an
  // empty array. Scripts reading the output may depend on either, so both are fixed here.
  EXPECT_EQ(Run({"--json"}).Out, "null\n");
  EXPECT_EQ(Run({"--json", "--agent", "codex"}).Out, "[]\n");

  WriteJournal();
  r = Run({});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_TRUE(
      r.Out.starts_with("Deferred native materializations (store journal (daemon not running)):\n"))
      << r.Out;
  EXPECT_NE(r.Out.find("  claude-code  (whole target)"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("  codex        art-1                                  "), std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("      lastError        codex paused\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find(" pending*  attempts=3\n"), std::string::npos) << r.Out;
  EXPECT_TRUE(r.Out.ends_with(
      "1 entry marked * qualified to be raised and are waiting on the 3-per-day limit.\n"))
      << r.Out;

  // Both filters must match. The agent leaves art-1 and art-2, the artifact leaves art-2 alone,
  // and the claude-code row does not show up.
  r = Run({"--json", "--agent", "codex", "--artifact", "art-2"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  auto rows = base::ParseJson(r.Out);
  ASSERT_TRUE(rows && rows->IsArray()) << r.Out;
  ASSERT_EQ(rows->Items().size(), 1u);
  EXPECT_EQ(rows->Items()[0].Find("artifactId")->AsString(), "art-2");
  // The whole-target row never matches --artifact.
  EXPECT_EQ(Run({"--json", "--agent", "claude-code", "--artifact", "art-1"}).Out, "[]\n");

  // A drop while a daemon of this state directory holds its lock and does not answer.
  {
    // The lock lives only in this block. It has to be released before the drops below, which need
    // the lock themselves because no daemon answers.
    auto lock = daemon::Acquire(home_.Join(".torvelin/state/torvelind.lock"));
    ASSERT_TRUE(lock.has_value());
    r = Run({"--drop"});
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(r.Err.starts_with(
        "error: daemon control unavailable and running-daemon exclusion failed (is the daemon "
        "running with a different --state-dir?): daemon: lock "))
        << r.Err;
  }
  // The filtered drop removes one of three rows, which leaves art-2 and the whole-target row for
  // the next drop. That one reports 2 entries, so a whole target counts as one entry.
  r = Run({"--drop", "--artifact", "art-1"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "Dropped 1 deferred materialization entry from the store journal.\n");
  r = Run({"--drop"});
  EXPECT_EQ(r.Out, "Dropped 2 deferred materialization entries from the store journal.\n");
  EXPECT_EQ(Run({"--json"}).Out, "null\n");
}

TEST_F(RepairMaterializationTest, AJournalBeforePerArtifactTrackingIsRefusedUnchanged) {
  const std::string path = store_ + "/" + syncd::kDeferredMaterializationJournal;
  // Version 1 names only the agents and says nothing about which artifacts they are owed. The
  // command must refuse it and leave the bytes as they are, since the daemon still needs them for
  // the migration.
  torvelin::testing::WriteFileOrDie(path, "{\"version\":1,\"agents\":[\"codex\"]}");
  test::RunOutcome r = Run({"--drop"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err,
            "error: deferred materialization journal predates per-artifact tracking; start the "
            "daemon once to migrate it, then retry\n");
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(path), "{\"version\":1,\"agents\":[\"codex\"]}");
}

}  // namespace
}  // namespace torvelin::cli
