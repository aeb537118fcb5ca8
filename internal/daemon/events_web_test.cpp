/*
 * Exercises EventsWebAccessor::Backfill against logs written into a store on disk. The fixture
 * builds hash-linked logs at chosen millisecond offsets, and the tests then page through them and
 * compare order, boundaries and completeness. Two tests pass their own header reader, one to count
 * how often logs are read and one to make a single log fail. The expected identities in the paging
 * test depend on the exact timestamp formula used when a log is written, so the two must change
 * together.
 */
#include "internal/daemon/events_web.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/daemon/web_store_fixture_test_util.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/web/api/handler_test_util.h"

namespace torvelin::daemon {
namespace {

using testutil::ArtifactID;
using web::api::EventPage;
using web::api::EventQuery;

constexpr int64_t kBaseMs = 1772359200000;  // 2026-03-01T10:00:00Z

class EventsWebTest : public ::testing::Test {
 protected:
  // An accessor keeps a reference to deps_, and deps_ points into ws_, so both fixture members
  // have to outlive any accessor a test creates.
  EventsWebTest() { deps_.Store = &ws_.Store; }

  // A record of kind with a log written whole: one event on main per millisecond given, in that
  // order (offsets from kBaseMs), a valid chain. Returns the event IDs in log order.
  std::vector<std::string> WriteArtifact(std::string_view kind, int n,
                                         const std::vector<int64_t>& ms) {
    tcf::Artifact a = ws_.Record(kind, n, "a" + std::to_string(n), "", 0);
    // The record is stamped with the largest offset, not the last one, because times may go back
    // within a log: {20, 5} gives kBaseMs + 20. The search starts at 0, so an offset below zero
    // would not lower the stamp.
    int64_t newest = 0;
    for (int64_t m : ms) newest = std::max(newest, m);
    a.UpdatedAt = base::Time::UnixNano((kBaseMs + newest) * 1000000);
    std::string log, parent;
    std::vector<std::string> ids;
    for (size_t i = 0; i < ms.size(); ++i) {
      tcf::Event ev;
      // The ID combines the artifact number and the log position in hex, which keeps it unique
      // across a test: n = 1 and i = 2 end in 8001-000000000002.
      ev.EventID = fmt::format("01954b00-0000-7000-8{:03x}-{:012x}", n, i);
      ev.ArtifactID = a.ArtifactID;
      ev.Type = i == 0 ? tcf::kEventTypeCreate : tcf::kEventTypeUpdate;
      // A nanosecond offset of its position keeps each event's time its own within the
      // millisecond it is paged by.
      ev.Timestamp = base::Time::UnixNano((kBaseMs + ms[i]) * 1000000 + static_cast<int64_t>(i));
      ev.Provenance = tcf::Provenance{"dev-1", "codex", "unknown", "1", ""};
      // The link to the previous event is set before hashing, and stays empty for the first one.
      // After the loop HeadEventHash is the hash of the last event written.
      ev.ParentHash = parent;
      auto hash = tcf::ComputeHashInPlace(ev);
      EXPECT_TRUE(hash.has_value());
      parent = ev.Hash;
      a.HeadEventHash = ev.Hash;
      log += *tcf::MarshalEvent(ev) + "\n";
      ids.push_back(ev.EventID);
    }
    // The count and head hash have to match the log written below, since the record and its log
    // are stored separately here rather than through the store's append.
    a.EventCount = ms.size();
    ws_.WriteQuickly(a);
    const std::string path = ws_.Store.Root() + "/" + tcf::EventsRel(kind, a.ArtifactID);
    EXPECT_FALSE(base::MkdirAll(base::filepath::Dir(path), 0700));
    torvelin::testing::WriteFileOrDie(path, log);
    ::chmod(path.c_str(), 0600);
    return ids;
  }

  // Pages through the whole history with limit; the IDs in the order shown.
  std::vector<std::string> PageAll(EventsWebAccessor& acc, int64_t limit) {
    // Failed expectations do not stop the loop, so it ends on an error, on an empty page or after
    // 10,000 pages. That last bound keeps a cursor that stops moving from hanging the test.
    std::vector<std::string> seen;
    int64_t before = 0;
    for (int page = 0; page < 10000; ++page) {
      auto got = acc.Backfill({before, limit});
      EXPECT_TRUE(got.has_value());
      if (!got || got->Events.empty()) break;
      // The order check restarts with each page; between pages the strict comparison with before
      // takes over. A before of 0 asks for the newest events and so sets no upper limit.
      int64_t last = std::numeric_limits<int64_t>::max();
      for (const web::api::EventRecord& r : got->Events) {
        EXPECT_LE(r.Seq, last);
        if (before > 0) {
          EXPECT_LT(r.Seq, before);
        }
        last = r.Seq;
        seen.push_back(IDOf(r));
      }
      // The cursor must fall strictly from page to page, otherwise the same events would be served
      // again.
      EXPECT_LT(got->NextBefore, before > 0 ? before : std::numeric_limits<int64_t>::max());
      before = got->NextBefore;
    }
    return seen;
  }

  // The records carry no event ID: events are told apart by artifact and time.
  static std::string IDOf(const web::api::EventRecord& r) {
    // Uses the full nanosecond time rather than Seq: events can share a Seq, while the position
    // added by WriteArtifact keeps their timestamps apart within a log.
    return r.ArtifactID + "@" + std::to_string(r.Timestamp.UnixNanos());
  }

  testutil::WebStore ws_;
  WebAPIDeps deps_;
};

// With a store but no events, the caller's cursor comes back unchanged, both directly and through
// the HTTP handler. Without a store the page is also empty and succeeds, but its cursor is 0
// whatever was asked.
TEST_F(EventsWebTest, EmptyStoreAndNoStore) {
  EventsWebAccessor acc(deps_);
  auto page = acc.Backfill({1234, 100});
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_TRUE(page->Events.empty());
  EXPECT_EQ(page->NextBefore, 1234);
  web::api::EventsHandler h(std::make_shared<EventsWebAccessor>(deps_));
  web::api::testutil::Answer a = web::api::testutil::Do(h, "GET", "/api/events?before=77");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "{\"events\":[],\"nextBefore\":77}\n");

  WebAPIDeps none;
  EventsWebAccessor without(none);
  auto empty = without.Backfill({1234, 100});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->NextBefore, 0);
}

// limit 2, three events in the second newest millisecond: the page holds the newest and all three.
TEST_F(EventsWebTest, APageNeverSplitsAMillisecond) {
  WriteArtifact(tcf::kKindMemory, 1, {10, 20, 20, 30});
  WriteArtifact(tcf::kKindSkill, 2, {5, 20});
  EventsWebAccessor acc(deps_);
  auto page = acc.Backfill({0, 2});
  ASSERT_TRUE(page.has_value());
  std::vector<int64_t> seqs;
  for (const auto& r : page->Events) seqs.push_back(r.Seq - kBaseMs);
  EXPECT_EQ(seqs, (std::vector<int64_t>{30, 20, 20, 20}));
  EXPECT_EQ(page->NextBefore, kBaseMs + 20);
  // The cursor is exclusive: asking before kBaseMs + 20 skips the three events already shown at 20
  // and leaves 10 from the first log and 5 from the second.
  auto next = acc.Backfill({page->NextBefore, 2});
  ASSERT_TRUE(next.has_value());
  seqs.clear();
  for (const auto& r : next->Events) seqs.push_back(r.Seq - kBaseMs);
  EXPECT_EQ(seqs, (std::vector<int64_t>{10, 5}));
}

// 5,000 events in 25 logs with many ties, one log whose times go back and forth: following
// nextBefore shows each event exactly once, for several page sizes.
TEST_F(EventsWebTest, PagingVisitsEveryEventOnce) {
  uint64_t state = 0x2545F4914F6CDD1Dull;  // fixed seed
  // A linear congruential generator that relies on unsigned wraparound. The result is taken from
  // the high bits because the low bits of such a generator repeat with short periods.
  auto next = [&](int64_t range) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int64_t>((state >> 33) % static_cast<uint64_t>(range));
  };
  std::set<std::string> all;
  int64_t total = 0;
  for (int n = 1; n <= 25; ++n) {
    std::vector<int64_t> ms;
    int64_t t = next(50);
    for (int i = 0; i < 200; ++i) {
      // Log 7's times jump around (a clock set back, events stamped elsewhere); the others only
      // grow, by 0 to 2 ms (ties within and across logs).
      t = n == 7 ? next(500) : t + next(3);
      ms.push_back(t);
    }
    // Every third log goes to another kind, so paging has to merge across kinds as well as across
    // logs.
    const std::string_view kind = n % 3 == 0 ? tcf::kKindConversation : tcf::kKindMemory;
    WriteArtifact(kind, n, ms);
    for (size_t i = 0; i < ms.size(); ++i) {
      // Rebuilds the string IDOf will produce, with the same time formula as WriteArtifact,
      // position offset included.
      all.insert(ArtifactID(n) + "@" +
                 std::to_string((kBaseMs + ms[i]) * 1000000 + static_cast<int64_t>(i)));
    }
    total += static_cast<int64_t>(ms.size());
  }
  ASSERT_EQ(total, 5000);
  // Proves that the expected identities are distinct; if two coincided, the set comparison below
  // could hide a missing event.
  ASSERT_EQ(all.size(), 5000u);
  for (int64_t limit : {100, 37, 1000}) {
    SCOPED_TRACE(limit);
    // A new accessor for each limit starts with no cached page. The size check then catches events
    // shown twice and the set comparison catches those lost or unexpected.
    EventsWebAccessor acc(deps_);
    std::vector<std::string> seen = PageAll(acc, limit);
    EXPECT_EQ(static_cast<int64_t>(seen.size()), total);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), all);
  }
}

TEST_F(EventsWebTest, RepeatFromTheCacheUntilTheStoreChanges) {
  WriteArtifact(tcf::kKindMemory, 1, {10, 20, 30});
  WriteArtifact(tcf::kKindMemory, 2, {15});
  int reads = 0;
  EventsWebAccessor acc(deps_,
                        [&](std::string_view kind, std::string_view id, int64_t before, int n) {
                          ++reads;
                          return ws_.Store.ReadRecentEventHeaders(kind, id, before, n);
                        });
  auto first = acc.Backfill({0, 100});
  ASSERT_TRUE(first.has_value());
  // The four events do not fill a limit of 100, so both logs have to be read: one call each.
  EXPECT_EQ(reads, 2);
  auto again = acc.Backfill({0, 100});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(reads, 2);
  ASSERT_EQ(again->Events.size(), first->Events.size());
  for (size_t i = 0; i < first->Events.size(); ++i) {
    EXPECT_EQ(again->Events[i].Seq, first->Events[i].Seq);
    EXPECT_EQ(again->Events[i].ArtifactID, first->Events[i].ArtifactID);
  }
  auto other = acc.Backfill({0, 99});  // another query misses
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(reads, 4);

  // The record is read back from the store because WriteArtifact returns only event IDs, and the
  // append needs the current record.
  auto record = ws_.Store.ReadArtifact(tcf::kKindMemory, ArtifactID(2));
  ASSERT_TRUE(record.has_value());
  ws_.Append(tcf::kKindMemory, *record, tcf::kEventTypeUpdate, 3600, "dev-1", "codex");
  // Repeats the query of the page cached last, so a new read can only come from the changed store.
  // The page grows from four events to five, with the appended one in front.
  auto changed = acc.Backfill({0, 99});
  ASSERT_TRUE(changed.has_value());
  EXPECT_GT(reads, 4);
  EXPECT_EQ(changed->Events.size(), first->Events.size() + 1);
  EXPECT_EQ(changed->Events.front().ArtifactID, ArtifactID(2));
}

// A failing log costs only its own events: the call still succeeds and returns those of the other
// artifact.
TEST_F(EventsWebTest, AnUnreadableLogIsLeftOut) {
  WriteArtifact(tcf::kKindMemory, 1, {10});
  WriteArtifact(tcf::kKindMemory, 2, {20});
  EventsWebAccessor acc(deps_,
                        [&](std::string_view kind, std::string_view id, int64_t before,
                            int n) -> base::Result<std::vector<tcf::PagedEventHeader>> {
                          if (id == ArtifactID(2))
                            return std::unexpected(base::NewError("tcf: open events file: EIO"));
                          return ws_.Store.ReadRecentEventHeaders(kind, id, before, n);
                        });
  auto page = acc.Backfill({0, 100});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->Events.size(), 1u);
  EXPECT_EQ(page->Events[0].ArtifactID, ArtifactID(1));
}

}  // namespace
}  // namespace torvelin::daemon
