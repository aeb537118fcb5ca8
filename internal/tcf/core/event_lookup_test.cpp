#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_internal.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using base::Time;

// An update on branch ("" = main).
Event MakeEvent(const std::string& id, std::int64_t ms, const std::string& branch = "",
                const std::string& payload = testutil::kHashedEventPayload) {
  return testutil::HashedEvent(id, ms, kEventTypeUpdate, branch, payload);
}

// The event's log line with its line feed.
std::string Line(const Event& ev) { return testutil::EventLine(ev) + "\n"; }

using testutil::EventIDs;

class StoreLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(store_.Init()) << "store init"; }

  void WriteLog(const std::string& content, const std::string& id = "a") {
    testutil::WriteRawLog(store_, kKindMemory, id, content);
  }

  testing::TempDir dir_;
  Store store_{dir_.Join("store")};
};

// ---- Line parsers -------------------------------------------------------------------------------

TEST(EventIDFromJSONPrefixTest, Table) {
  struct Case {
    std::string Prefix;
    std::optional<std::string> ID;
    std::string Error;
  };
  const Case cases[] = {
      {R"({"eventId":"e-1","x":1})", "e-1", ""},
      {"{\"eventId\" \t\r: \t\"e-2\"", "e-2", ""},
      // Escapes are decoded as the JSON reader decodes the whole line.
      {R"({"eventId":"a\"b"})", "a\"b", ""},
      {R"({"eventId":"id\u003cwith\u003ehtml\u0026","x":1})", "id<with>html&", ""},
      {R"({"eventId":"back\\slash"})", "back\\slash", ""},
      {R"({"eventId":"a\"})", std::nullopt, "unterminated eventId string"},
      {R"({"eventId":"bad\q"})", std::nullopt,
       "malformed eventId string: invalid character 'q' in string escape code"},
      {R"({"artifactId":"x"})", std::nullopt, ""},
      {R"({"eventid":"x"})", std::nullopt, ""},
      {R"({"eventId")", std::nullopt, "malformed eventId field"},
      {R"({"eventId" 5)", std::nullopt, "malformed eventId field"},
      {R"({"eventId":)", std::nullopt, "eventId is not a JSON string"},
      {R"({"eventId":5})", std::nullopt, "eventId is not a JSON string"},
      {R"({"eventId":"abc)", std::nullopt, "unterminated eventId string"},
      {R"({"eventId":"","x":1})", std::nullopt, "empty eventId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Prefix);
    auto got = EventIDFromJSONPrefix(c.Prefix);
    if (!c.Error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.Error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.ID);
  }
}

TEST(EventHashFromSuffixTest, Table) {
  const std::string h(64, 'a');
  const std::string other(64, 'b');
  // A canonical line whose payload holds "hash" keys and whose later members hold the key's
  // bytes inside (escaped) strings.
  Event tricky =
      testutil::HashedEvent("e", 1, kEventTypeUpdate, "br,\"hash\":\"x",
                            R"({"format":"markdown","content":"c","hash":")" + other + R"("})");
  tricky.EventTags = {",\"hash\":\"" + other + "\""};
  std::string tricky_line = Line(tricky);

  struct Case {
    std::string Name;
    std::string Suffix;
    std::string Hash;
    std::string Error;
  };
  const Case cases[] = {
      {"canonical line", tricky_line, tricky.Hash, ""},
      {"cut inside the line", tricky_line.substr(tricky_line.size() / 2), tricky.Hash, ""},
      {"payload hash then own hash",
       R"({"payload":{"hash":")" + other + R"("},"hash":")" + h + R"("})", h, ""},
      {"absent", R"({"payload":{"hash":"x"}})", "", "hash field absent"},
      {"upper-case digit", R"(,"hash":")" + std::string(63, 'a') + "A\"", "",
       "invalid hash digest"},
      {"short value", R"(,"hash":")" + std::string(63, 'a') + "\"}", "", "invalid hash field"},
      {"long value", R"(,"hash":")" + std::string(65, 'a') + "\"", "", "invalid hash field"},
      {"ends at the digits", R"(,"hash":")" + h, "", "invalid hash field"},
      {"empty", R"(,"parentHash":"","hash":"")", "", "invalid hash field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = EventHashFromCanonicalJSONSuffix(c.Suffix);
    if (!c.Error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.Error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.Hash);
  }
}

// ---- Branch lookups and heads -------------------------------------------------------------------

TEST_F(StoreLookupTest, BranchesAndHeads) {
  const Event m1 = MakeEvent("m1", 1), b1 = MakeEvent("b1", 2, "b"),
              m2 = MakeEvent("m2", 3, "main");
  const Event a1 = MakeEvent("a1", 4, "a"), m3 = MakeEvent("m3", 5), b2 = MakeEvent("b2", 6, "b");
  WriteLog(Line(m1) + Line(b1) + Line(m2) + "\r\n" + Line(a1) + Line(m3) + Line(b2) + "\n");

  auto names = store_.ListBranchNames(kKindMemory, "a");
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"main", "a", "b"}));

  struct Case {
    std::string Branch;
    std::vector<std::string> Ids;
  };
  for (const Case& c : {Case{"", {"m1", "m2", "m3"}}, Case{"main", {"m1", "m2", "m3"}},
                        Case{"b", {"b1", "b2"}}, Case{"nope", {}}, Case{"B", {}}}) {
    SCOPED_TRACE(c.Branch);
    auto got = store_.ReadEventsByBranch(kKindMemory, "a", c.Branch);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(EventIDs(*got), c.Ids);

    auto last = store_.LastEventByBranch(kKindMemory, "a", c.Branch);
    ASSERT_TRUE(last.has_value()) << last.error().Message();
    EXPECT_EQ(last->Found, !c.Ids.empty());
    if (last->Found) {
      EXPECT_EQ(last->Header.EventID, c.Ids.back());
    }
  }

  // The head is the last line's hash whatever its branch.
  auto head = store_.HeadHash(kKindMemory, "a");
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(*head, b2.Hash);
  auto last = store_.LastEvent(kKindMemory, "a");
  ASSERT_TRUE(last.has_value()) << last.error().Message();
  ASSERT_TRUE(last->Found);
  EXPECT_EQ(last->Header.EventID, "b2");
  EXPECT_EQ(last->Header.Payload, b2.Payload);

  for (const auto& [hash, want] : std::vector<std::pair<std::string, bool>>{
           {a1.Hash, true}, {m1.Hash, true}, {std::string(64, '0'), false}, {"", false}}) {
    auto has = store_.HasEventHash(kKindMemory, "a", hash);
    ASSERT_TRUE(has.has_value()) << has.error().Message();
    EXPECT_EQ(*has, want) << hash;
  }
}

TEST_F(StoreLookupTest, MissingAndEmptyLogs) {
  auto names = store_.ListBranchNames(kKindMemory, "none");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"main"});
  auto head = store_.HeadHash(kKindMemory, "none");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, "");
  auto has = store_.HasEventHash(kKindMemory, "none", std::string(64, 'a'));
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(*has);

  for (const std::string content : {"", "\n", "\r\n\n\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(content));
    WriteLog(content);
    for (const char* id : {"a", "none"}) {
      auto last = store_.LastEvent(kKindMemory, id);
      ASSERT_TRUE(last.has_value()) << last.error().Message();
      EXPECT_FALSE(last->Found);
      auto by_branch = store_.LastEventByBranch(kKindMemory, id, "");
      ASSERT_TRUE(by_branch.has_value()) << by_branch.error().Message();
      EXPECT_FALSE(by_branch->Found);
      auto found = store_.FindRecentEventIdentity(kKindMemory, id, "e", 64, 1 << 26);
      ASSERT_TRUE(found.has_value()) << found.error().Message();
      EXPECT_FALSE(found->Found);
    }
  }
}

// The newest event is remembered against the log's file, size and time: a log changed behind
// the store (another process, a restore) is read again however it changed.
TEST_F(StoreLookupTest, LastEventIsReadAgainWhenTheLogChanges) {
  const std::string path = store_.Root() + "/" + EventsRel(kKindMemory, "a");
  auto set_mtime = [&](const struct timespec& t) {
    struct timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  auto mtime = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
  };
  auto last_id = [&] {
    auto last = store_.LastEvent(kKindMemory, "a");
    EXPECT_TRUE(last.has_value()) << last.error().Message();
    auto sum = store_.LastEventSummary(kKindMemory, "a");
    EXPECT_TRUE(sum.has_value()) << sum.error().Message();
    EXPECT_EQ(sum->Header.EventID, last->Header.EventID);
    return last && last->Found ? last->Header.EventID : std::string();
  };
  // e1 and e2 have lines of one length.
  const Event e0 = MakeEvent("e0", 1000), e1 = MakeEvent("e1", 2000), e2 = MakeEvent("e2", 2000);
  ASSERT_EQ(Line(e1).size(), Line(e2).size());

  WriteLog(Line(e0) + Line(e1));
  EXPECT_EQ(last_id(), "e1");
  const struct timespec t0 = mtime();

  // The same size, a new time.
  WriteLog(Line(e0) + Line(e2));
  set_mtime({t0.tv_sec + 10, t0.tv_nsec});
  EXPECT_EQ(last_id(), "e2");

  // The same time, a new size.
  const struct timespec t1 = mtime();
  WriteLog(Line(e0) + Line(e2) + Line(e1));
  set_mtime(t1);
  EXPECT_EQ(last_id(), "e1");

  // Another file of the same size and time in its place.
  const struct timespec t2 = mtime();
  const std::string other = path + ".new";
  ::torvelin::testing::WriteFileOrDie(other, Line(e0) + Line(e2) + Line(e2));
  struct timespec times[2] = {t2, t2};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(last_id(), "e2");
}

TEST_F(StoreLookupTest, ParseFailures) {
  const Event m1 = MakeEvent("m1", 1), b1 = MakeEvent("b1", 2, "b");
  WriteLog(Line(m1) + "{\"eventId\":\"broken\n" + Line(b1));

  auto head = store_.HeadHash(kKindMemory, "a");
  ASSERT_FALSE(head.has_value());
  EXPECT_TRUE(head.error().Message().starts_with("tcf: parse event: ")) << head.error().Message();
  auto names = store_.ListBranchNames(kKindMemory, "a");
  ASSERT_FALSE(names.has_value());
  EXPECT_TRUE(names.error().Message().starts_with("tcf: parse event: "));

  // The backward walk stops at the broken line only when it has to pass it.
  auto on_b = store_.LastEventByBranch(kKindMemory, "a", "b");
  ASSERT_TRUE(on_b.has_value()) << on_b.error().Message();
  EXPECT_EQ(on_b->Header.EventID, "b1");
  auto on_main = store_.LastEventByBranch(kKindMemory, "a", "");
  ASSERT_FALSE(on_main.has_value());
  EXPECT_TRUE(on_main.error().Message().starts_with("tcf: parse last event: "))
      << on_main.error().Message();
}

// ---- The identifier index -----------------------------------------------------------------------

TEST_F(StoreLookupTest, HasEventIDBuildsOnceAndLearnsAppends) {
  WriteLog(Line(MakeEvent("e1", 1)) + "\r\n  \n" + Line(MakeEvent("e2", 2)));
  auto has = store_.HasEventID(kKindMemory, "a", "e1");
  ASSERT_TRUE(has.has_value()) << has.error().Message();
  EXPECT_TRUE(*has);

  // From now on the answers come from memory: a rewritten file is not read again.
  WriteLog(Line(MakeEvent("e3", 3)));
  for (const auto& [id, want] : std::vector<std::pair<std::string, bool>>{
           {"e1", true}, {"e2", true}, {"e3", false}, {"", false}, {"e", false}}) {
    auto got = store_.HasEventID(kKindMemory, "a", id);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want) << id;
  }
  store_.CacheAppendedEventID(kKindMemory, "a", "e4");
  store_.CacheAppendedEventID(kKindMemory, "a", "");
  auto appended = store_.HasEventID(kKindMemory, "a", "e4");
  ASSERT_TRUE(appended.has_value());
  EXPECT_TRUE(*appended);
  auto other_kind = store_.HasEventID(kKindSkill, "a", "e4");
  ASSERT_TRUE(other_kind.has_value());
  EXPECT_FALSE(*other_kind);

  // Dropping the set makes the next lookup read the file as it is now.
  store_.DropEventIDIndex(kKindMemory, "a");
  auto rebuilt_old = store_.HasEventID(kKindMemory, "a", "e1");
  ASSERT_TRUE(rebuilt_old.has_value());
  EXPECT_FALSE(*rebuilt_old);
  auto rebuilt_new = store_.HasEventID(kKindMemory, "a", "e3");
  ASSERT_TRUE(rebuilt_new.has_value());
  EXPECT_TRUE(*rebuilt_new);
}

TEST_F(StoreLookupTest, HasEventIDWithoutLogCachesEmptySet) {
  // An append made before any lookup is not cached: the first lookup reads the log instead.
  store_.CacheAppendedEventID(kKindMemory, "b", "early");
  auto none = store_.HasEventID(kKindMemory, "a", "e1");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(*none);
  WriteLog(Line(MakeEvent("e1", 1)));
  auto still_none = store_.HasEventID(kKindMemory, "a", "e1");
  ASSERT_TRUE(still_none.has_value());
  EXPECT_FALSE(*still_none);  // the empty set was cached
  store_.CacheAppendedEventID(kKindMemory, "a", "e1");
  auto now = store_.HasEventID(kKindMemory, "a", "e1");
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(*now);

  WriteLog(Line(MakeEvent("early", 1)), "b");
  auto early = store_.HasEventID(kKindMemory, "b", "early");
  ASSERT_TRUE(early.has_value());
  EXPECT_TRUE(*early);
}

TEST_F(StoreLookupTest, HasEventIDReadsOnlyLinePrefixes) {
  // A line longer than the 64 KiB prefix and the read size: its tail (which holds another
  // "eventId" key) must not be taken for a line of its own.
  const std::string padding(200000, 'p');
  const Event big = MakeEvent(
      "big", 1, "", R"({"format":"markdown","content":")" + padding + R"(","eventId":"tail"})");
  WriteLog(Line(big) + Line(MakeEvent("after", 2)));
  for (const auto& [id, want] :
       std::vector<std::pair<std::string, bool>>{{"big", true}, {"after", true}, {"tail", false}}) {
    auto got = store_.HasEventID(kKindMemory, "a", id);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want) << id;
  }
}

TEST_F(StoreLookupTest, FailedIndexBuildCachesNothing) {
  struct Case {
    std::string Name;
    std::string BadLine;
    std::string Error;
  };
  const Case cases[] = {
      {"id beyond the prefix", "{\"x\":\"" + std::string(70000, 'p') + "\",\"eventId\":\"late\"}\n",
       "tcf: event id is absent from first 65536 bytes of memory/a"},
      {"malformed id", "{\"eventId\":7}\n",
       "tcf: parse event id index memory/a: eventId is not a JSON string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    store_.DropEventIDIndex(kKindMemory, "a");
    WriteLog(Line(MakeEvent("e1", 1)) + c.BadLine);
    auto failed = store_.HasEventID(kKindMemory, "a", "e1");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(), c.Error);

    // Nothing was cached: after the log is mended the next lookup builds the set afresh.
    WriteLog(Line(MakeEvent("e1", 1)) + Line(MakeEvent("e2", 2)));
    auto mended = store_.HasEventID(kKindMemory, "a", "e2");
    ASSERT_TRUE(mended.has_value()) << mended.error().Message();
    EXPECT_TRUE(*mended);
  }
}

class StoreIndexAppendTest : public testutil::StoreFixture {};

// What the store remembers of its own appends is what a reader of the log finds: the same event
// as a fresh store reads it, with payloads the writer escapes, and one too long to keep in memory
// (read again whole; its summary answered from memory).
TEST_F(StoreIndexAppendTest, RememberedLastEventIsTheLogsOwn) {
  const std::string id = MakeArtifact(kKindConversation);
  const std::string escaped =
      R"({"format":"tcf.conversation.v1","events":[{"type":"turn","role":"user",)"
      R"("content":[{"type":"text","text":"<b>&amp;</b>   é"}]}]})";
  std::string long_text(Store::kLastEventPayloadMemoBytes + 10, 'x');
  const std::string long_payload =
      R"({"format":"tcf.conversation.v1","events":[{"type":"turn","role":"user",)"
      R"("content":[{"type":"text","text":")" +
      long_text + R"("}]}]})";
  std::string parent;
  for (const std::string& payload : {escaped, long_payload}) {
    SCOPED_TRACE(payload.size());
    Event ev = testutil::NewEvent(id, parent.empty() ? kEventTypeCreate : kEventTypeUpdate, parent);
    ev.Payload.Bytes = payload;
    parent = Append(kKindConversation, ev);
    ASSERT_FALSE(parent.empty());

    Store fresh(GetStore().Root());
    auto want = fresh.LastEvent(kKindConversation, id);
    ASSERT_TRUE(want.has_value()) << want.error().Message();
    auto got = GetStore().LastEvent(kKindConversation, id);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(got->Found);
    EXPECT_EQ(testutil::EventLine(got->Header), testutil::EventLine(want->Header));

    auto sum = GetStore().LastEventSummary(kKindConversation, id);
    ASSERT_TRUE(sum.has_value()) << sum.error().Message();
    EXPECT_TRUE(sum->Found);
    EXPECT_TRUE(sum->Header.Payload.empty());
    EXPECT_EQ(sum->Header.Hash, want->Header.Hash);
    EXPECT_EQ(sum->Format, std::optional<std::string>(kFormatConversationV1));
    EXPECT_TRUE(sum->FullState);
    EXPECT_TRUE(sum->PayloadBearing);
    EXPECT_EQ(sum->PayloadBytes, static_cast<std::int64_t>(want->Header.Payload.Bytes.size()));
  }
}

// The newest events of long logs kept across a restart are written only when the memo changed:
// a restarted store's flushes (the minute tick of an idle daemon) leave the file as they found it,
// and an append after them is written.
TEST_F(StoreIndexAppendTest, NewestEventsAreSavedOnlyWhenChanged) {
  GetStore().KeepRecordsInStep();
  const std::string id = MakeArtifact(kKindConversation);
  const std::string payload = R"({"format":"tcf.conversation.v1","events":[{"type":"turn",)"
                              R"("role":"user","content":[{"type":"text","text":")" +
                              std::string(Store::kLastEventPayloadMemoBytes + 10, 'x') +
                              R"("}]}]})";
  Event ev = testutil::NewEvent(id, kEventTypeCreate, "");
  ev.Payload.Bytes = payload;
  std::string head = Append(kKindConversation, ev);
  ASSERT_FALSE(head.empty());
  ASSERT_FALSE(GetStore().FlushRecords());
  const std::string file = GetStore().Root() + "/.newest-events.json";
  auto inode = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_ino;
  };
  const ino_t saved = inode();
  ASSERT_NE(torvelin::testing::ReadFileOrDie(file).find(head), std::string::npos);
  {
    Store restarted(GetStore().Root());
    restarted.KeepRecordsInStep();
    for (int tick = 0; tick < 2; ++tick) ASSERT_FALSE(restarted.FlushRecords());
    EXPECT_EQ(inode(), saved) << "a flush with nothing new wrote the newest events again";
    Event next = testutil::NewEvent(id, kEventTypeUpdate, head);
    next.Payload.Bytes = payload;
    base::Error err = restarted.AppendEvent(kKindConversation, next);
    ASSERT_FALSE(err) << err.Message();
    head = testutil::HashOf(next);
    ASSERT_FALSE(restarted.FlushRecords());
  }
  EXPECT_NE(torvelin::testing::ReadFileOrDie(file).find(head), std::string::npos)
      << "the append's event was not saved";
}

// Fed past its payload budget, the memo of newest events lets payloads go and keeps every
// summary; a newest event whose payload went is read again whole.
TEST_F(StoreIndexAppendTest, RememberedPayloadsStayWithinTheirBudget) {
  constexpr int kLogs = 12;
  const std::string text(600 << 10, 'x');  // under the one-payload limit; 12 of them are not
  std::vector<std::string> ids;
  for (int i = 0; i < kLogs; ++i) {
    ids.push_back(MakeArtifact(kKindConversation));
    Event ev = testutil::NewEvent(ids.back(), kEventTypeCreate, "");
    ev.Payload.Bytes =
        R"({"format":"tcf.conversation.v1","content":")" + std::to_string(i) + text + R"("})";
    ASSERT_FALSE(Append(kKindConversation, ev).empty());
    Store::LastEventMemoUse use = GetStore().LastEventMemoInUse();
    EXPECT_LE(use.PayloadBytes, Store::kLastEventMemoPayloads);
    EXPECT_EQ(use.Logs, static_cast<size_t>(i + 1));
  }
  for (int i = 0; i < kLogs; ++i) {
    auto last = GetStore().LastEvent(kKindConversation, ids[i]);
    ASSERT_TRUE(last.has_value() && last->Found);
    EXPECT_TRUE(last->Header.Payload.Bytes.starts_with(
        R"({"format":"tcf.conversation.v1","content":")" + std::to_string(i) + "x"));
    EXPECT_LE(GetStore().LastEventMemoInUse().PayloadBytes, Store::kLastEventMemoPayloads);
  }
}

// A kept payload not asked for since the release before goes at the next one; its summary stays,
// and the payload is read again whole when next asked for.
TEST_F(StoreIndexAppendTest, QuietPayloadsAreLetGo) {
  const std::string quiet = MakeArtifact(kKindConversation);
  const std::string asked = MakeArtifact(kKindConversation);
  auto payload = [](const std::string& id) {
    return R"({"format":"tcf.conversation.v1","content":")" + id + R"("})";
  };
  std::int64_t both = 0;
  for (const std::string& id : {quiet, asked}) {
    Event ev = testutil::NewEvent(id, kEventTypeCreate, "");
    ev.Payload.Bytes = payload(id);
    ASSERT_FALSE(Append(kKindConversation, ev).empty());
    both += static_cast<std::int64_t>(ev.Payload.Bytes.size());
  }
  ASSERT_EQ(GetStore().LastEventMemoInUse().PayloadBytes, both);
  GetStore().ReleaseQuietPayloads();
  EXPECT_EQ(GetStore().LastEventMemoInUse().PayloadBytes, both);

  ASSERT_TRUE(GetStore().LastEvent(kKindConversation, asked).has_value());
  GetStore().ReleaseQuietPayloads();
  EXPECT_EQ(GetStore().LastEventMemoInUse().PayloadBytes,
            static_cast<std::int64_t>(payload(asked).size()));
  EXPECT_EQ(GetStore().LastEventMemoInUse().Logs, 2u);
  auto sum = GetStore().LastEventSummary(kKindConversation, quiet);
  ASSERT_TRUE(sum.has_value() && sum->Found);
  EXPECT_EQ(sum->PayloadBytes, static_cast<std::int64_t>(payload(quiet).size()));
  auto last = GetStore().LastEvent(kKindConversation, quiet);
  ASSERT_TRUE(last.has_value() && last->Found);
  EXPECT_EQ(last->Header.Payload.Bytes, payload(quiet));
  EXPECT_EQ(GetStore().LastEventMemoInUse().PayloadBytes, both);
}

// Every artifact keeps one append lock of its own, at one address, however many are made and
// however often the table is copied into fresh storage.
TEST_F(StoreIndexAppendTest, AppendLocksStayOnePerArtifactAcrossBlocksAndRepacks) {
  Store& store = GetStore();
  constexpr int kArtifacts = 600;  // more than two blocks of locks
  std::vector<std::mutex*> first;
  for (int i = 0; i < kArtifacts; ++i)
    first.push_back(&store.AppendLockFor(kKindMemory, "id-" + std::to_string(i)));
  EXPECT_EQ(std::set<std::mutex*>(first.begin(), first.end()).size(), first.size());
  EXPECT_NE(&store.AppendLockFor(kKindSkill, "id-0"), first[0]);  // the kind is part of the key
  for (int round = 0; round < 3; ++round) {
    store.RepackSettledTables();  // the second call finds the table settled and copies it
    for (int i = 0; i < kArtifacts; ++i) {
      std::mutex& lock = store.AppendLockFor(kKindMemory, "id-" + std::to_string(i));
      ASSERT_EQ(&lock, first[i]) << i << " after " << round + 1 << " repacks";
      ASSERT_TRUE(lock.try_lock()) << i;  // a lock, not some other object
      lock.unlock();
    }
  }
}

// The event before the newest is known from memory only while this store appended the newest to
// the log as it had last seen it; a log another writer extended says nothing until it is read.
TEST_F(StoreIndexAppendTest, RememberedPreviousEventFollowsTheStoresOwnAppends) {
  const std::string id = MakeArtifact(kKindConversation);
  auto previous_hash = [&](const Store& s) -> std::optional<std::string> {
    auto got = s.RememberedPreviousEvent(kKindConversation, id);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    if (!got || !*got) return std::nullopt;
    EXPECT_TRUE((*got)->Header.Payload.empty());
    return (*got)->Header.Hash;
  };
  auto append = [&](Store& s, const std::string& parent, int n) {
    Event ev =
        testutil::NewEvent(id, parent.empty() ? kEventTypeCreate : kEventTypeUpdate, parent, "", n);
    base::Error err = s.AppendEvent(kKindConversation, ev);
    EXPECT_FALSE(err) << err.Message();
    return err ? std::string() : testutil::HashOf(ev);
  };
  const std::string first = append(GetStore(), "", 1);
  EXPECT_EQ(previous_hash(GetStore()), std::nullopt);  // nothing before the first line
  const std::string second = append(GetStore(), first, 2);
  EXPECT_EQ(previous_hash(GetStore()), first);
  const std::string third = append(GetStore(), second, 3);
  EXPECT_EQ(previous_hash(GetStore()), second);
  EXPECT_EQ(previous_hash(Store(GetStore().Root())),
            std::nullopt);  // another process knows nothing

  // Another writer appends: neither the log nor this store's next append is vouched for.
  Store other(GetStore().Root());
  const std::string fourth = append(other, third, 4);
  EXPECT_EQ(previous_hash(GetStore()), std::nullopt);
  const std::string fifth = append(GetStore(), fourth, 5);
  EXPECT_EQ(previous_hash(GetStore()), std::nullopt);
  // Once the newest is read, the next append knows it again.
  auto sum = GetStore().LastEventSummary(kKindConversation, id);
  ASSERT_TRUE(sum.has_value()) << sum.error().Message();
  EXPECT_EQ(sum->Header.Hash, fifth);
  append(GetStore(), fifth, 6);
  EXPECT_EQ(previous_hash(GetStore()), fifth);
}

// The index learns the store's own appends: the set cached while the log did not exist yet is
// extended, not rebuilt.
TEST_F(StoreIndexAppendTest, AppendsJoinTheIndex) {
  const std::string id = MakeArtifact();
  Event first = testutil::NewEvent(id, kEventTypeCreate, "");
  auto before = GetStore().HasEventID(kKindMemory, id, first.EventID);
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  EXPECT_FALSE(*before);

  const std::string head = Append(kKindMemory, first);
  Event second = testutil::NewEvent(id, kEventTypeUpdate, head, "", 2);
  Append(kKindMemory, second);
  for (const Event* ev : {&first, &second}) {
    auto has = GetStore().HasEventID(kKindMemory, id, ev->EventID);
    ASSERT_TRUE(has.has_value()) << has.error().Message();
    EXPECT_TRUE(*has);
  }
  auto found = GetStore().FindRecentEventIdentity(kKindMemory, id, first.EventID, 64, 64 << 20);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_TRUE(found->Found);
  EXPECT_EQ(found->Header.Hash, head);
}

// Identifiers that the JSON writer escapes are one text before and after a restart: the set built
// from the file (cold) and the identifiers an append adds (warm) agree, and the recent-identity
// lookup decodes the same way.
TEST_F(StoreIndexAppendTest, EscapedIdentifiersAreFoundWarmAndCold) {
  const std::string id = MakeArtifact();
  const std::vector<std::string> escaped = {"id<with>html&", "id\"quote", "back\\slash\u2028"};
  // Appends refuse them (and every other identifier that is not a version-7 UUID or its relayed
  // form) before anything is written.
  for (const std::string& event_id : escaped) {
    SCOPED_TRACE(event_id);
    Event ev = testutil::NewEvent(id, kEventTypeCreate, "");
    ev.EventID = event_id;
    base::Error err = GetStore().AppendEvent(kKindMemory, ev);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "tcf: wire event id: security: unsafe identifier");
  }
  struct stat st;
  EXPECT_NE(::stat(LogPath(kKindMemory, id).c_str(), &st), 0) << "a refused append wrote a log";

  // A log that holds them nonetheless (written elsewhere) is read with decoded identifiers.
  const std::string other = "other";
  std::string log;
  for (size_t i = 0; i < escaped.size(); ++i) {
    log += Line(MakeEvent(escaped[i], static_cast<std::int64_t>(i) + 1));
  }
  testutil::WriteRawLog(GetStore(), kKindMemory, other, log);
  for (const std::string& event_id : escaped) {
    SCOPED_TRACE(event_id);
    Store cold(root_);
    auto has = cold.HasEventID(kKindMemory, other, event_id);
    ASSERT_TRUE(has.has_value()) << has.error().Message();
    EXPECT_TRUE(*has);
    auto found = cold.FindRecentEventIdentity(kKindMemory, other, event_id, 64, 64 << 20);
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    ASSERT_TRUE(found->Found);
    EXPECT_EQ(found->Header.EventID, event_id);
  }

  // A relayed identifier appended through a store with its set built (warm) is found by a store
  // that builds the set from the file (cold).
  Event first = testutil::NewEvent(id, kEventTypeCreate, "");
  first.EventID = NewID() + "-r-0000abcd";
  ASSERT_TRUE(GetStore().HasEventID(kKindMemory, id, first.EventID).has_value());
  Append(kKindMemory, first);
  Store cold(root_);
  for (Store* s : {&GetStore(), &cold}) {
    auto has = s->HasEventID(kKindMemory, id, first.EventID);
    ASSERT_TRUE(has.has_value()) << has.error().Message();
    EXPECT_TRUE(*has);
  }
}

// The index holds a bounded number of artifacts' sets: the least recently used one is dropped
// and built again from the log when next asked.
TEST_F(StoreIndexAppendTest, IndexEvictsTheLeastRecentlyUsedArtifact) {
  const std::string id = MakeArtifact();
  const std::string kept = MakeArtifact();
  Event e1 = testutil::NewEvent(id, kEventTypeCreate, "");
  const std::string h1 = Append(kKindMemory, e1);
  ASSERT_TRUE(GetStore().HasEventID(kKindMemory, id, e1.EventID).value_or(false));
  // Another process appends; this store's set does not know the event.
  Event e2 = testutil::NewEvent(id, kEventTypeUpdate, h1, "", 2);
  Store other(root_);
  ASSERT_FALSE(other.AppendEvent(kKindMemory, e2));
  EXPECT_FALSE(GetStore().HasEventID(kKindMemory, id, e2.EventID).value_or(true));

  // Lookups of as many other artifacts as the index holds push the set out; kept is used
  // throughout and stays.
  Event k1 = testutil::NewEvent(kept, kEventTypeCreate, "");
  for (size_t i = 0; i < Store::kEventIDIndexArtifacts; ++i) {
    ASSERT_TRUE(GetStore().HasEventID(kKindMemory, kept, k1.EventID).has_value());
    ASSERT_TRUE(GetStore().HasEventID(kKindMemory, "absent-" + std::to_string(i), "x").has_value());
  }
  ASSERT_FALSE(other.AppendEvent(kKindMemory, k1));
  EXPECT_FALSE(GetStore().HasEventID(kKindMemory, kept, k1.EventID).value_or(true));
  EXPECT_TRUE(GetStore().HasEventID(kKindMemory, id, e2.EventID).value_or(false));
}

// Builds of a set run beside appends of the same artifact: an identifier appended while the set
// is being built is never missing from it afterwards.
TEST_F(StoreIndexAppendTest, AppendsDuringABuildAreKept) {
  const std::string id = MakeArtifact();
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread rebuilder([&] {
    while (!done) {
      GetStore().DropEventIDIndex(kKindMemory, id);
      (void)GetStore().HasEventID(kKindMemory, id, "x");
    }
  });
  std::string parent;
  for (int i = 0; i < 40; ++i) {
    Event ev = testutil::NewEvent(id, i == 0 ? kEventTypeCreate : kEventTypeUpdate, parent, "", i);
    parent = Append(kKindMemory, ev);
    if (!GetStore().HasEventID(kKindMemory, id, ev.EventID).value_or(false)) ++missing;
  }
  done = true;
  rebuilder.join();
  EXPECT_EQ(missing.load(), 0);
}

// ---- Recent identity ----------------------------------------------------------------------------

TEST_F(StoreLookupTest, FindRecentEventIdentityBudgets) {
  const Event e1 = MakeEvent("e1", 1), e2 = MakeEvent("e2", 2), e3 = MakeEvent("e3", 3);
  const std::string l3 = Line(e3);
  const std::int64_t line3 = static_cast<std::int64_t>(l3.size()) - 1;  // without its LF
  WriteLog(Line(e1) + "\r\n" + Line(e2) + "\n\n" + l3);
  struct Case {
    std::string Want;
    int Lines;
    std::int64_t Bytes;
    bool Found;
  };
  const Case cases[] = {
      {"e3", 1, 1, true},         // the matching line is returned whatever its length
      {"e2", 1, 1 << 20, false},  // one line: the last only
      {"e2", 2, 1 << 20, true},
      {"e2", 64, line3 + 1, true},  // the last line's bytes leave room
                                    // for one more line
      {"e2", 64, line3, false},     // ...or spend the budget
      {"e2", 64, 1, false},         // the last line is examined even so, then the walk stops
      {"e1", 3, 1 << 20, true},
      {"e0", 64, 1 << 26, false},
      {"e1", 0, 1 << 26, false},
      {"e1", 64, 0, false},
      {"", 64, 1 << 26, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want + " " + std::to_string(c.Lines) + " " + std::to_string(c.Bytes));
    auto got = store_.FindRecentEventIdentity(kKindMemory, "a", c.Want, c.Lines, c.Bytes);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Found, c.Found);
    if (got->Found) {
      const Event& want = c.Want == "e1" ? e1 : c.Want == "e2" ? e2 : e3;
      EXPECT_EQ(got->Header.EventID, c.Want);
      EXPECT_EQ(got->Header.Hash, want.Hash);
      EXPECT_TRUE(got->Header.Type.empty());
      EXPECT_TRUE(got->Header.Payload.empty());
      EXPECT_TRUE(got->Header.Timestamp.IsZero());
    }
  }
}

TEST_F(StoreLookupTest, FindRecentEventIdentityFailures) {
  std::string bad_hash = Line(MakeEvent("e2", 2));
  size_t at = bad_hash.find(",\"hash\":\"") + 9;
  bad_hash[at + 5] = 'F';
  struct Case {
    std::string Name;
    std::string LastLine;
    std::string Error;
  };
  const Case cases[] = {
      {"no id", "{\"x\":1}\n", "tcf: parse recent event id: event id absent"},
      {"malformed id", "{\"eventId\" x}\n", "tcf: parse recent event id: malformed eventId field"},
      {"bad hash", bad_hash, "tcf: parse recent event hash: invalid hash digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteLog(Line(MakeEvent("e1", 1)) + c.LastLine);
    auto got = store_.FindRecentEventIdentity(kKindMemory, "a", "e2", 64, 1 << 26);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.Error);
  }
}

TEST_F(StoreLookupTest, FindRecentEventIdentityReadsPrefixAndSuffixOfLongLines) {
  // The hash is at the end of a line far longer than the 1 MiB suffix and the 64 KiB prefix.
  const Event big = MakeEvent(
      "big", 1, "", R"({"format":"markdown","content":")" + std::string(3 << 20, 'q') + R"("})");
  WriteLog(Line(big) + Line(MakeEvent("e2", 2)));
  auto got = store_.FindRecentEventIdentity(kKindMemory, "a", "big", 64, 1 << 26);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->Found);
  EXPECT_EQ(got->Header.Hash, big.Hash);
}

}  // namespace
}  // namespace torvelin::tcf
