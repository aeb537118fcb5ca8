/*
 * Holds ForEachStoredArtifact to the answers of ListArtifacts and ReadEvents, which reach the same
 * files by another path. The first test builds a record that lags its log, a record without a log
 * and a log with a torn last line, then compares the two ways item by item. The second covers
 * errors: one returned by the visitor, an unreadable record, and a malformed event line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using testing::ReadFileOrDie;
using testing::WriteFileOrDie;
using testutil::NewEvent;
using testutil::NewRecord;
using testutil::TestTime;

class StoredListing : public testutil::StoreFixture {
 protected:
  // Collects the items of a walk that must succeed. Each item is copied because the walk destroys
  // its own once the visitor returns.
  std::vector<Store::StoredArtifact> Walk(std::string_view kind) {
    std::vector<Store::StoredArtifact> out;
    base::Error err = GetStore().ForEachStoredArtifact(kind, [&](Store::StoredArtifact& item) {
      out.push_back(item);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }
};

// The walk answers what ListArtifacts and ReadEvents answer: the same records in the same order
// (a record file behind its log brought up to it), each with its log's bytes, whose events are
// ReadEvents' (a last line a crash cut short left out).
TEST_F(StoredListing, MatchesListingAndLogReads) {
  const std::string lagging = MakeArtifact();
  const std::vector<std::string> hashes = AppendChain(kKindMemory, lagging, 3);
  // The record file as it stood before the last two appends: readers bring it up to the log.
  Artifact stale = Record(kKindMemory, lagging);
  // Head, branch head and count go back together to the state after event 1 of 3, while the log
  // keeps all three events.
  stale.HeadEventHash = hashes[0];
  stale.BranchHeads = {{std::string(kMainBranch), hashes[0]}};
  stale.EventCount = 1;
  auto stale_json = base::EncodeJson(stale, {.Indent = true});
  ASSERT_TRUE(stale_json);
  // Written straight to the file, since the point is a record on disk that disagrees with its log.
  WriteFileOrDie(RecordPath(kKindMemory, lagging), *stale_json);

  Artifact older = NewRecord(kKindMemory);
  // Five seconds before the TestTime(0) that MakeArtifact uses, so this record sorts first
  // although it is written second.
  older.CreatedAt = TestTime(-5);
  ASSERT_FALSE(GetStore().WriteArtifact(older));
  const std::string torn = MakeArtifact();
  AppendChain(kKindMemory, torn, 2);
  // The fragment has no line feed, so DecodeStoredEvents drops it and still returns the two whole
  // events before it.
  WriteFileOrDie(LogPath(kKindMemory, torn),
                 ReadFileOrDie(LogPath(kKindMemory, torn)) + "{\"eventId\":\"cut sh");

  auto listed = GetStore().ListArtifacts(kKindMemory);
  ASSERT_TRUE(listed) << listed.error().Message();
  std::vector<Store::StoredArtifact> walked = Walk(kKindMemory);
  ASSERT_EQ(walked.size(), listed->size());
  for (size_t i = 0; i < walked.size(); ++i) {
    const Store::StoredArtifact& item = walked[i];
    const std::string& id = (*listed)[i].ArtifactID;
    EXPECT_EQ(item.ID, id);
    EXPECT_EQ(base::EncodeJson(item.Record).value(), base::EncodeJson((*listed)[i]).value()) << i;
    EXPECT_FALSE(item.LogErr);
    auto events = GetStore().ReadEvents(kKindMemory, id);
    ASSERT_TRUE(events);
    auto decoded = Store::DecodeStoredEvents(item.Log, kKindMemory, id);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(testutil::EventIDs(*decoded), testutil::EventIDs(*events)) << i;
    // Only the older record never had an event appended. Its missing log leaves HasLog false and
    // LogErr unset, and its empty log decodes to no events.
    EXPECT_EQ(item.HasLog, id != older.ArtifactID);
  }
  EXPECT_EQ(walked[0].ID, older.ArtifactID);
  auto record = std::find_if(walked.begin(), walked.end(),
                             [&](const Store::StoredArtifact& a) { return a.ID == lagging; });
  ASSERT_NE(record, walked.end());
  // The walk moved the stale record from the first hash and a count of 1 to the third hash and a
  // count of 3.
  EXPECT_EQ(record->Record.HeadEventHash, hashes[2]);
  EXPECT_EQ(record->Record.EventCount, 3u);

  // No tool was ever written, and a kind without records is an empty walk, not an error.
  EXPECT_TRUE(Walk(kKindTool).empty());
}

TEST_F(StoredListing, FailsAsTheListingFailsAndStopsAtTheVisitsError) {
  const std::string a = MakeArtifact();
  const std::string b = MakeArtifact();
  int visits = 0;
  base::Error stop = base::NewError("stop here");
  // With two records stored, a single visit proves that the visitor's error ends the walk and is
  // handed back to the caller.
  base::Error err = GetStore().ForEachStoredArtifact(kKindMemory, [&](Store::StoredArtifact&) {
    ++visits;
    return stop;
  });
  EXPECT_TRUE(base::Is(err, stop));
  EXPECT_EQ(visits, 1);

  // Records are all read before the first visit, so one broken file means no visits at all,
  // wherever it would sort, and the message must match the listing's exactly.
  WriteFileOrDie(RecordPath(kKindMemory, b), "{ not json");
  auto listed = GetStore().ListArtifacts(kKindMemory);
  ASSERT_FALSE(listed);
  visits = 0;
  err = GetStore().ForEachStoredArtifact(kKindMemory, [&](Store::StoredArtifact&) {
    ++visits;
    return base::Error();
  });
  EXPECT_EQ(err.Message(), listed.error().Message());
  EXPECT_EQ(visits, 0);

  // The line feed decides here: a finished line that doesn't decode is an error, whereas the same
  // bytes without it would be dropped as a cut-short append.
  auto bad = Store::DecodeStoredEvents("{\"eventId\":1}\n", kKindMemory, a);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("tcf: parse event: ")) << bad.error().Message();
}

}  // namespace
}  // namespace torvelin::tcf
