/*
 * Checks the obligation rules and the file store built on them. The rule tests work on records and
 * encoded bytes alone: validation, checksum and file names. The store tests run on a temporary
 * directory with a fake clock, and use Put and Update to bring a record into a state before trying
 * a merge, a removal or a listing. Several compare the raw file or place foreign entries next to
 * the records.
 */
#include "internal/remote/outbound/obligation_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "internal/base/hash.h"
#include "internal/remote/outbound/test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound {
namespace {

using O = RemoteCheckpointObligationV1;
using testutil::Commit;
using testutil::Digest;
using testutil::Prepare;
using testutil::RequestObligation;

class ObligationStoreTest : public ::testing::Test {
 protected:
  // A base::Error tests true when it holds a failure, hence ASSERT_FALSE for success here and in
  // the tests below.
  void SetUp() override {
    store_.Root = dir_.Join("checkpoint-obligations");
    store_.Now = &clock_;
    ASSERT_FALSE(store_.Init());
  }
  // Looks records up through List, so any bad file in the directory fails the lookup too. The
  // branch is not compared; a test that stores two branches of one artifact would get the first in
  // sort order.
  O Stored(const O& key) {
    auto all = store_.List();
    EXPECT_TRUE(all.has_value());
    for (const O& o : all.value_or(std::vector<O>{})) {
      if (o.ScopeID == key.ScopeID && o.ArtifactID == key.ArtifactID) return o;
    }
    ADD_FAILURE() << "not stored";
    return {};
  }
  std::string PathOf(const O& o) {
    return store_.Root + "/" + ObligationFileName(o.ScopeID, o.ArtifactID, o.BranchID);
  }

  torvelin::testing::TempDir dir_;
  base::FakeClock clock_;
  RemoteCheckpointObligationStore store_;
};

// Each case begins with the same valid request, shown to be valid by the first case, and edits it,
// so the expected error can be traced to that edit. An empty Want means the record must be
// accepted.
TEST(ObligationRulesTest, ValidationTable) {
  struct Case {
    const char* Name;
    std::function<void(O&)> Edit;
    base::Error Want;
  };
  const Case cases[] = {
      {"a request", [](O&) {}, {}},
      {"a scope-wide recovery obligation",
       [](O& o) { o = O{.ScopeID = "ns-1", .Reason = "gap", .UpdatedAt = base::Time::Unix(1, 0)}; },
       {}},
      {"upper-case hashes are lower-cased first",
       [](O& o) { o.HeadEventHash = o.RequestAlignmentHash = std::string(64, 'A'); },
       {}},
      {"prepared", [](O& o) { Prepare(o); }, {}},
      {"committed", [](O& o) { Prepare(o), Commit(o); }, {}},
      {"verified", [](O& o) { Prepare(o), Commit(o, "verified"); }, {}},
      {"no reason", [](O& o) { o.Reason.clear(); }, ErrObligationInvalidRecord},
      {"a line feed in the scope", [](O& o) { o.ScopeID = "a\nb"; }, ErrObligationInvalidRecord},
      {"a branch of 129 bytes", [](O& o) { o.BranchID = std::string(129, 'b'); },
       ErrObligationInvalidRecord},
      {"a head hash that is no digest", [](O& o) { o.HeadEventHash = "abc"; },
       ErrObligationInvalidRecord},
      {"schema 2", [](O& o) { o.SchemaVersion = 2; }, ErrObligationInvalidRecord},
      {"an access generation alone",
       [](O& o) {
         // Built from blank because the starting request already has its whole generation group
         // filled.
         o = O{.ScopeID = "ns-1",
               .AccessGeneration = 1,
               .Reason = "gap",
               .UpdatedAt = base::Time::Unix(1, 0)};
       },
       ErrObligationInvalidGeneration},
      {"recipient wraps with key version 1", [](O& o) { o.KeyMode = "recipient-wrap-v2"; },
       ErrObligationInvalidGeneration},
      {"a request naming another generation",
       [](O& o) { o.RequestCheckpointGeneration = Digest('9'); }, ErrObligationInvalidRequest},
      {"a request whose head is not its alignment", [](O& o) { o.HeadEventHash = Digest('b'); },
       ErrObligationInvalidRequest},
      {"a request without kind", [](O& o) { o.Kind.clear(); }, ErrObligationInvalidRequest},
      {"missing-parent without the parent", [](O& o) { o.Reason = "missing-parent"; },
       ErrObligationInvalidRequest},
      {"missing-parent with the parent",
       [](O& o) {
         // Reason and parent hash have to change together; the cases before and after this one
         // show that either alone is refused.
         o.Reason = "missing-parent";
         o.MissingParentHash = Digest('5');
       },
       {}},
      {"rekey with a missing parent", [](O& o) { o.MissingParentHash = Digest('5'); },
       ErrObligationInvalidRequest},
      {"only a marker generation among the progress", [](O& o) { o.MarkerGeneration = 1; },
       ErrObligationInvalidPrepared},
      {"progress without a generation",
       [](O& o) {
         // With the generation group left blank, the prepared fields may all be good and the
         // record still fails on the HasGeneration clause.
         o = O{.ScopeID = "ns-1", .Reason = "gap", .UpdatedAt = base::Time::Unix(1, 0)};
         Prepare(o);
       },
       ErrObligationInvalidPrepared},
      {"an unknown state", [](O& o) { Prepare(o), o.CheckpointState = "sent"; },
       ErrObligationInvalidPrepared},
      {"prepared with a position", [](O& o) { Prepare(o), o.CheckpointPosition = 11; },
       ErrObligationPreparedReceipt},
      {"committed at its coverage", [](O& o) { Prepare(o), Commit(o), o.CheckpointPosition = 10; },
       ErrObligationInvalidCommitted},
      {"committed without a commit time",
       [](O& o) { Prepare(o), Commit(o), o.CheckpointCommittedAt = base::Time(); },
       ErrObligationInvalidCommitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    O o = RequestObligation();
    c.Edit(o);
    // Encoding normalises before it validates, which is why the upper-case case can pass.
    auto bytes = EncodeObligation(&o);
    if (!c.Want) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
      auto back = DecodeObligation(*bytes);
      ASSERT_TRUE(back.has_value());
      // Encoding writes the checksum back into o, so this compares the sealed value with the one
      // read from the bytes.
      EXPECT_EQ(back->Checksum, o.Checksum);
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_TRUE(base::Is(bytes.error(), c.Want)) << bytes.error().Message();
    }
  }
}

TEST(ObligationRulesTest, StoredChecksumIsCheckedAsWritten) {
  O o = RequestObligation();
  const std::string bytes = *EncodeObligation(&o);
  std::string changed = bytes;
  const size_t at = changed.find(o.Checksum);
  // Swaps the first hex digit for another valid one. The text is still a well-formed digest, so it
  // must fail at the comparison and not at the format check.
  changed[at] = o.Checksum[0] == '0' ? '1' : '0';
  EXPECT_TRUE(base::Is(DecodeObligation(changed).error(), ErrObligationChecksumMismatch));
  std::string upper = bytes;
  // The offset found in the other copy fits here as well, since both come from the same bytes. A
  // SHA-256 digest is 64 hex digits long.
  for (size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // Upper-casing changes nothing in a digest made of decimal digits alone; this makes sure the
  // next check tests something.
  ASSERT_NE(upper, bytes);
  EXPECT_TRUE(base::Is(DecodeObligation(upper).error(), ErrObligationInvalidRecord));
  // A second JSON value after the record is refused, while a trailing line feed is accepted.
  EXPECT_TRUE(base::Is(DecodeObligation(bytes + "{}").error(), ErrObligationInvalidRecord));
  EXPECT_TRUE(DecodeObligation(bytes + "\n").has_value());
  // Dropping the first brace and adding a new opening leaves one object with an unknown field in
  // front, which the decoder must refuse.
  EXPECT_TRUE(base::Is(DecodeObligation("{\"extra\":1," + bytes.substr(1)).error(),
                       ErrObligationInvalidRecord));
}

TEST(ObligationRulesTest, KeysOfScopeWideAndBranchlessObligations) {
  // The length is given because a plain C string would stop at the first zero byte: 2 for "v1", 1,
  // 4 for "ns-1", then 1 and 1 make 9. The one with artifact "a" and branch "main" adds 1 and 4 to
  // reach 14.
  EXPECT_EQ(ObligationFileName("ns-1", "", ""),
            base::Sha256Hex(std::string("v1\0ns-1\0\0", 9)) + ".json");
  EXPECT_EQ(ObligationFileName("ns-1", "a", ""), ObligationFileName("ns-1", "a", "main"));
  EXPECT_EQ(ObligationFileName("ns-1", "a", "main"),
            base::Sha256Hex(std::string("v1\0ns-1\0a\0main", 14)) + ".json");
}

TEST_F(ObligationStoreTest, TheSameRequestKeepsItsProgress) {
  ASSERT_FALSE(store_.Put(RequestObligation()));
  // The empty branch has to find the record stored under "main".
  auto prepared = store_.Update("ns-1", "artifact-1", "", [](O& o) {
    Prepare(o);
    return base::Error();
  });
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Message();
  // The fake clock shows that Update stamps the record with the store's own time.
  EXPECT_TRUE(prepared->UpdatedAt.Equal(clock_.Now()));
  O again = RequestObligation();
  again.HeadEventID = "another head";  // the stored head is kept
  ASSERT_FALSE(store_.Put(again));
  O got = Stored(again);
  EXPECT_EQ(got.CheckpointState, "prepared");
  EXPECT_EQ(got.HeadEventID, "head-1");
}

TEST_F(ObligationStoreTest, ALargerRequestSupersedesOnlyWithoutProgress) {
  ASSERT_FALSE(store_.Put(RequestObligation(10)));
  O larger = RequestObligation(20);
  larger.RequestID = "request-2";
  // Coverage rises from 10 to 20 and nothing is prepared yet, so the new request takes over.
  ASSERT_FALSE(store_.Put(larger));
  EXPECT_EQ(Stored(larger).RequestID, "request-2");
  ASSERT_TRUE(store_
                  .Update("ns-1", "artifact-1", "main",
                          [](O& o) {
                            Prepare(o);
                            return base::Error();
                          })
                  .has_value());
  // Coverage 30 would be enough to supersede 20; only the progress made just before stands in the
  // way.
  O largest = RequestObligation(30);
  largest.RequestID = "request-3";
  EXPECT_TRUE(base::Is(store_.Put(largest), ErrObligationRequestConflict));
  O smaller = RequestObligation(5);
  smaller.RequestID = "request-4";
  EXPECT_TRUE(base::Is(store_.Put(smaller), ErrObligationRequestConflict));
  // The two refused calls must have left the stored request alone.
  EXPECT_EQ(Stored(larger).RequestID, "request-2");
}

TEST_F(ObligationStoreTest, ACheckpointInProgressKeepsItsHead) {
  O recovery = RequestObligation();
  // The request fields have to be cleared completely: a single one left over would make the record
  // count as a request and fail validation.
  recovery.RequestID = recovery.RequestingDeviceID = recovery.RequestStreamID =
      recovery.RequestStreamEpoch = recovery.RequestAlignmentHash =
          recovery.RequestCheckpointGeneration = "";
  recovery.RequestCoverage = 0;
  Prepare(recovery);
  ASSERT_FALSE(store_.Put(recovery));

  O newer_head = recovery;
  newer_head.HeadEventID = "head-2";
  newer_head.HeadEventHash = Digest('7');
  // Clearing the progress of the incoming record proves that the "prepared" found afterwards came
  // from the stored one.
  CopyObligationCheckpointProgress(newer_head, O{});
  ASSERT_FALSE(store_.Put(newer_head));
  O got = Stored(recovery);
  // Neither record is a request and the heads differ, so this goes through the branch of Put that
  // holds on to the head of a started checkpoint.
  EXPECT_EQ(got.HeadEventID, "head-1");
  EXPECT_EQ(got.CheckpointState, "prepared");

  // Another generation replaces the record, progress and all.
  O other_generation = newer_head;
  // The key version belongs to the generation key, so the stored progress no longer applies,
  // although the file name is the same.
  other_generation.KeyVersion = 2;
  ASSERT_FALSE(store_.Put(other_generation));
  got = Stored(recovery);
  EXPECT_EQ(got.HeadEventID, "head-2");
  EXPECT_FALSE(HasObligationCheckpointProgress(got));
}

TEST_F(ObligationStoreTest, UpdateAndRemoval) {
  auto missing = store_.Update("ns-1", "artifact-1", "", [](O&) { return base::Error(); });
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  // The failed update must not have created a record.
  EXPECT_TRUE(store_.List()->empty());
  // Nothing is stored yet, and removing nothing counts as done.
  EXPECT_TRUE(*store_.RemoveCommitted("ns-1", "artifact-1", "", "checkpoint-1", 1));
  EXPECT_TRUE(base::Is(store_.RemoveCommitted("ns-1", "artifact-1", "", "", 1).error(),
                       ErrObligationInvalidRemoval));
  EXPECT_TRUE(base::Is(store_.RemoveCommitted("ns-1", "artifact-1", "", "checkpoint-1", 0).error(),
                       ErrObligationInvalidRemoval));

  O o = RequestObligation();
  Prepare(o);
  Commit(o);
  // With no stored record to merge with, Put keeps the progress that the record brings along.
  ASSERT_FALSE(store_.Put(o));
  // A change that fails, or leaves an invalid record, writes nothing.
  const std::string before = torvelin::testing::ReadFileOrDie(PathOf(o));
  // An error of the test's own shows that Update hands back what change returned.
  const base::Error no = base::NewError("no");
  auto refused = store_.Update("ns-1", "artifact-1", "", [&](O&) { return no; });
  EXPECT_TRUE(base::Is(refused.error(), no));
  EXPECT_TRUE(base::Is(store_
                           .Update("ns-1", "artifact-1", "",
                                   [](O& x) {
                                     // Position 0 cannot lie beyond the coverage, so the edited
                                     // record fails the committed rules.
                                     x.CheckpointPosition = 0;
                                     return base::Error();
                                   })
                           .error(),
                       ErrObligationInvalidCommitted));
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(PathOf(o)), before);

  // Event and marker both match here; only the state, still "committed", prevents the removal.
  EXPECT_FALSE(*store_.RemoveCommitted("ns-1", "artifact-1", "", "checkpoint-1", 1));
  ASSERT_TRUE(store_
                  .Update("ns-1", "artifact-1", "",
                          [](O& x) {
                            x.CheckpointState = "verified";
                            return base::Error();
                          })
                  .has_value());
  // One wrong value at a time: first the event ID, then the marker generation.
  EXPECT_FALSE(*store_.RemoveCommitted("ns-1", "artifact-1", "", "checkpoint-2", 1));
  EXPECT_FALSE(*store_.RemoveCommitted("ns-1", "artifact-1", "", "checkpoint-1", 2));
  EXPECT_TRUE(*store_.RemoveCommitted("ns-1", "artifact-1", "", "checkpoint-1", 1));
  // Removal also returns true for a missing file, so the file itself is checked.
  EXPECT_NE(::access(PathOf(o).c_str(), F_OK), 0);
}

TEST_F(ObligationStoreTest, ListRefusesMisplacedAndUnsafeFiles) {
  O b = RequestObligation();
  b.ScopeID = "ns-0";
  ASSERT_FALSE(store_.Put(RequestObligation()));
  ASSERT_FALSE(store_.Put(b));
  // A directory with a record-like ending and a leftover temporary file are both passed over by
  // the listing, which still returns its two records.
  ASSERT_EQ(::mkdir((store_.Root + "/dir.json").c_str(), 0700), 0);
  torvelin::testing::WriteFileOrDie(PathOf(b) + ".tmp.0123456789abcdef", "x");
  auto all = store_.List();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  // "ns-0" was stored second but sorts first.
  EXPECT_EQ((*all)[0].ScopeID, "ns-0");

  const std::string foreign = store_.Root + "/" + ObligationFileName("ns-9", "", "");
  // The copied bytes are a valid record of "ns-0" with a correct checksum; only the name, made for
  // "ns-9", gives it away.
  torvelin::testing::WriteFileOrDie(foreign, torvelin::testing::ReadFileOrDie(PathOf(b)));
  EXPECT_TRUE(base::Is(store_.List().error(), ErrObligationBindingMismatch));
  ASSERT_EQ(::unlink(foreign.c_str()), 0);

  // A plain blocking open for reading would wait on a FIFO until a writer came, so this also shows
  // that the listing does not hang.
  ASSERT_EQ(::mkfifo(foreign.c_str(), 0600), 0);
  EXPECT_TRUE(base::Is(store_.List().error(), ErrObligationUnsafeEntry));
  ASSERT_EQ(::unlink(foreign.c_str()), 0);
  // The link leads to a valid record and is refused all the same.
  ASSERT_EQ(::symlink(PathOf(b).c_str(), foreign.c_str()), 0);
  EXPECT_TRUE(base::Is(store_.List().error(), ErrObligationUnsafeEntry));
  // This key maps to the name of the link. UpdatedAt can be left out because Put fills it in, and
  // the link is noticed when Put reads the old record, before it writes.
  O at_link{.ScopeID = "ns-9", .Reason = "gap"};
  EXPECT_TRUE(base::Is(store_.Put(at_link), ErrObligationUnsafeEntry));
  ASSERT_EQ(::unlink(foreign.c_str()), 0);

  // One byte over the limit of 32768. The error is the unsafe-entry one because the size is
  // refused while reading the file, before any decoding.
  torvelin::testing::WriteFileOrDie(foreign, std::string(32769, ' '));
  EXPECT_TRUE(base::Is(store_.List().error(), ErrObligationUnsafeEntry));
}

TEST(ObligationInitTest, RootMustBeAbsolute) {
  // The empty and the relative path fail the test for an absolute path; "/" passes that and is
  // refused by its own condition.
  for (const char* root : {"", "rel", "/"}) {
    RemoteCheckpointObligationStore s;
    s.Root = root;
    EXPECT_TRUE(base::Is(s.Init(), ErrObligationInvalidRoot));
  }
}

}  // namespace
}  // namespace torvelin::remote::outbound
