/*
 * Exercises the tag text rule, the mapping from tag to metadata path, and the tag changes on
 * records against a store on disk. The text and path rules run as plain tables, while the rest
 * uses a fixture that writes records with chosen tag lists and reads records and metadata files
 * back. Several tests look at the files directly, because what must stay untouched or disappear
 * matters as much as the returned values. Times are checked against a window of the real clock,
 * whose start a test has to take before the write.
 */
#include "internal/tcf/annotate/artifact_tags.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using testing::ReadFileOrDie;
using testing::WriteFileOrDie;
using testutil::NewRecord;
using testutil::TestTime;
using Tags = std::vector<std::string>;

// The count is of copies, not bytes: 33 copies of a two-byte letter make 66 bytes, past the limit
// of 64.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// True for folders as well as files, which the check on the tags folder relies on; a failing stat
// of whatever cause counts as absent.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(NormalizeArtifactTag, Cases) {
  struct Case {
    std::string In;
    std::string Want;  // the tag, or the error text
    bool Ok;
  };
  const Case cases[] = {
      {"  Work:Notes \t", "work:notes", true},
      {"team/back-end_v1.2:x", "team/back-end_v1.2:x", true},
      {std::string(64, 'a'), std::string(64, 'a'), true},
      {"   ", "tcf: tag cannot be empty", false},
      {std::string(65, 'a'), "tcf: tag too long (max 64 chars)", false},
      // Counted in bytes after trimming: 32 two-byte letters fit, 33 do not.
      {"  " + Repeat("\xC3\xA9", 33), "tcf: tag too long (max 64 chars)", false},
      {"a b", "tcf: invalid character ' ' in tag \"a b\" (allowed: a-z0-9:_-./)", false},
      // The tag is quoted as passed, before trimming and lower-casing.
      {" Caf\xC3\xA9 ",
       "tcf: invalid character '\xC3\xA9' in tag \" Caf\xC3\xA9 \" (allowed: "
       "a-z0-9:_-./)",
       false},
      {"a\x01", "tcf: invalid character '\\x01' in tag \"a\\x01\" (allowed: a-z0-9:_-./)", false},
      {"tag+1", "tcf: invalid character '+' in tag \"tag+1\" (allowed: a-z0-9:_-./)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    auto got = NormalizeArtifactTag(c.In);
    if (c.Ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.Want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.Want);
    }
  }
}

TEST(TagMetadataRel, ColonsBecomeDoubleHyphensAndUnsafeSegmentsAreRefused) {
  struct Case {
    std::string Tag;
    std::optional<std::string> Rel;
  };
  // An empty Rel means the tag is refused. Dots are refused only when they make up a whole
  // segment, so "v1.2" passes. "/a", "a/" and the empty tag each contain an empty segment.
  const Case cases[] = {
      {"a:b", "tags/a--b.json"},
      {"a--b", "tags/a--b.json"},
      {"team/backend", "tags/team/backend.json"},
      {"torvelin:pinned", "tags/torvelin--pinned.json"},
      {"v1.2", "tags/v1.2.json"},
      {"../x", std::nullopt},
      {"a//b", std::nullopt},
      {"a/./b", std::nullopt},
      {"a/..", std::nullopt},
      {"/a", std::nullopt},
      {"a/", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Tag);
    auto rel = TagMetadataRel(c.Tag);
    if (c.Rel) {
      ASSERT_TRUE(rel) << rel.error().Message();
      EXPECT_EQ(*rel, *c.Rel);
    } else {
      ASSERT_FALSE(rel);
      // The sentinel must still be found through the wrapping that adds the quoted tag, since
      // callers tell this refusal apart by base::Is and not by its text.
      EXPECT_TRUE(base::Is(rel.error(), ErrTagHasNoMetadataPath));
      EXPECT_EQ(rel.error().Message(), "tcf: tag has no metadata path: " + base::Quote(c.Tag));
    }
  }
}

class ArtifactTags : public testutil::StoreFixture {
 protected:
  // Stores the list exactly as given, without the sorting that AddArtifactTag does, so tests can
  // start from unsorted lists. It uses EXPECT because the ASSERT macros cannot be used in a
  // function that returns a value.
  std::string PutTagged(std::string_view kind, Tags tags) {
    Artifact a = NewRecord(kind);
    a.Tags = std::move(tags);
    base::Error err = GetStore().WriteArtifact(a);
    EXPECT_FALSE(err) << err.Message();
    return a.ArtifactID;
  }

  // A missing file is not a failure here: it yields a record with just the tag. To prove that a
  // file exists or is gone, a test has to use FileExists.
  TagMetadata Meta(const std::string& tag) {
    auto m = LoadTagMetadata(GetStore(), tag);
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : TagMetadata{};
  }

  // Accepts before <= t <= after, both ends included. The upper bound is read on entry, so call
  // this after the write being checked. The offset must be 0, since metadata times are kept in
  // UTC.
  static void ExpectNowish(const base::Time& t, const base::Time& before) {
    const base::Time after = base::RealClock().Now();
    EXPECT_EQ(t.Offset(), 0);
    EXPECT_FALSE(t.Before(before)) << base::FormatRFC3339Nano(t);
    EXPECT_FALSE(t.After(after)) << base::FormatRFC3339Nano(t);
  }
};

TEST_F(ArtifactTags, MetadataFileFormatAndRoundTrip) {
  const base::Time before = base::RealClock().Now();
  TagMetadata meta;
  meta.Tag = "team:a";
  meta.Description = "Team <A>";
  meta.Scope = "project";
  base::Error err = WriteTagMetadata(GetStore(), meta);
  ASSERT_FALSE(err) << err.Message();
  // The times are filled in on the caller's own meta, and both come from a single clock reading,
  // so on a first write they are equal.
  ExpectNowish(meta.CreatedAt, before);
  EXPECT_TRUE(meta.UpdatedAt.Equal(meta.CreatedAt));

  // Indented, empty colour left out, times in UTC, HTML characters escaped, no final line feed.
  EXPECT_EQ(ReadFileOrDie(Path("tags/team--a.json")),
            fmt::format(R"({{
  "tag": "team:a",
  "description": "Team \u003cA\u003e",
  "scope": "project",
  "createdAt": "{}",
  "updatedAt": "{}"
}})",
                        base::FormatRFC3339Nano(meta.CreatedAt),
                        base::FormatRFC3339Nano(meta.UpdatedAt)));

  // A second write keeps a set createdAt (turned to UTC) and moves updatedAt.
  TagMetadata again = Meta("team:a");
  EXPECT_EQ(again.Description, "Team <A>");
  // The same instant is given with an offset of 3600, so the checks below can tell that the
  // instant is kept while the offset is turned to 0.
  again.CreatedAt = base::Time::Unix(1700000000, 5).In(3600);
  ASSERT_FALSE(WriteTagMetadata(GetStore(), again));
  TagMetadata reread = Meta("team:a");
  EXPECT_TRUE(reread.CreatedAt.Equal(base::Time::Unix(1700000000, 5)));
  EXPECT_EQ(reread.CreatedAt.Offset(), 0);
  ExpectNowish(reread.UpdatedAt, before);

  // A tag with a slash lives in a subfolder.
  TagMetadata nested;
  nested.Tag = "team/backend";
  // The team folder does not exist yet, so the write has to create it.
  ASSERT_FALSE(WriteTagMetadata(GetStore(), nested));
  EXPECT_TRUE(FileExists(Path("tags/team/backend.json")));

  ASSERT_FALSE(DeleteTagMetadata(GetStore(), "team:a"));
  EXPECT_FALSE(FileExists(Path("tags/team--a.json")));
  EXPECT_FALSE(DeleteTagMetadata(GetStore(), "team:a")) << "a missing file is no error";
}

TEST_F(ArtifactTags, LoadMetadataOfMissingPartialAndBrokenFiles) {
  TagMetadata missing = Meta("new:tag");
  EXPECT_EQ(missing.Tag, "new:tag");
  EXPECT_TRUE(missing.Description.empty() && missing.Color.empty() && missing.Scope.empty());
  EXPECT_TRUE(missing.CreatedAt.IsZero() && missing.UpdatedAt.IsZero());

  // A regular write comes first so that the tags folder exists before the file is overwritten by
  // hand.
  TagMetadata seed;
  seed.Tag = "x";
  ASSERT_FALSE(WriteTagMetadata(GetStore(), seed));
  WriteFileOrDie(Path("tags/x.json"), R"({"color": "red"})");
  TagMetadata partial = Meta("x");
  // The tag passed in is filled in only when no file is found. RenameArtifactTag skips the
  // metadata move when the loaded tag is empty, so such a file stays where it is.
  EXPECT_EQ(partial.Tag, "") << "a file without tag gives an empty tag";
  EXPECT_EQ(partial.Color, "red");

  WriteFileOrDie(Path("tags/x.json"), "{");
  auto broken = LoadTagMetadata(GetStore(), "x");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("tcf: parse tag metadata: "))
      << broken.error().Message();

  // One byte over the limit of 1048576. The expected text is the size refusal and not a parse
  // error, so the limit takes effect before the content is parsed.
  WriteFileOrDie(Path("tags/x.json"), std::string((1 << 20) + 1, ' '));
  auto big = LoadTagMetadata(GetStore(), "x");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "tcf: read tag metadata: tcf: private sidecar exceeds limit");
}

TEST_F(ArtifactTags, MetadataRefusalsTouchNoFile) {
  TagMetadata empty;
  // The empty tag is caught before the path is worked out, so it has its own message and not the
  // path refusal.
  EXPECT_EQ(WriteTagMetadata(GetStore(), empty).Message(), "tcf: WriteTagMetadata: empty tag");
  for (const char* tag : {"../x", "a//b"}) {
    SCOPED_TRACE(tag);
    TagMetadata meta;
    meta.Tag = tag;
    EXPECT_TRUE(base::Is(WriteTagMetadata(GetStore(), meta), ErrTagHasNoMetadataPath));
    auto loaded = LoadTagMetadata(GetStore(), tag);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(base::Is(loaded.error(), ErrTagHasNoMetadataPath));
    EXPECT_TRUE(base::Is(DeleteTagMetadata(GetStore(), tag), ErrTagHasNoMetadataPath));
  }
  // The path is worked out before the store is called, so not even the folder is created. A plain
  // join of "../x" would have ended at x.json beside the tags folder, hence the second check.
  EXPECT_FALSE(FileExists(Path("tags")));
  EXPECT_FALSE(FileExists(Path("x.json")));
}

TEST_F(ArtifactTags, AddAndRemoveOnOneRecord) {
  const std::string id = PutTagged(kKindMemory, {"c", "a"});
  const Artifact before = Record(kKindMemory, id);

  // Already there: nothing written, the list comes back as it is (unsorted).
  auto same = AddArtifactTag(GetStore(), kKindMemory, id, "c");
  ASSERT_TRUE(same) << same.error().Message();
  // An add that sorted before looking for the tag would return "a", "c" here.
  EXPECT_EQ(*same, (Tags{"c", "a"}));

  auto added = AddArtifactTag(GetStore(), kKindMemory, id, "b");
  ASSERT_TRUE(added) << added.error().Message();
  // Adding sorts the whole list, not just the new tag into place.
  EXPECT_EQ(*added, (Tags{"a", "b", "c"}));
  Artifact after = Record(kKindMemory, id);
  EXPECT_EQ(after.Tags, (Tags{"a", "b", "c"}));
  // A tag change leaves the record's UpdatedAt as it was.
  EXPECT_TRUE(after.UpdatedAt.Equal(before.UpdatedAt));

  // Remove keeps the order of the rest and drops every copy.
  Artifact dup = after;
  // Written directly to get a duplicate and an unsorted order, neither of which AddArtifactTag
  // would leave behind. Removing "a" must take both copies and leave "c", "b" in that order.
  dup.Tags = {"c", "a", "b", "a"};
  ASSERT_FALSE(GetStore().WriteArtifact(dup));
  auto removed = RemoveArtifactTag(GetStore(), kKindMemory, id, "a");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, (Tags{"c", "b"}));
  // Removing a tag that is not there is no error and returns the list unchanged.
  auto absent = RemoveArtifactTag(GetStore(), kKindMemory, id, "zzz");
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_EQ(*absent, (Tags{"c", "b"}));
  EXPECT_EQ(Record(kKindMemory, id).Tags, (Tags{"c", "b"}));

  ASSERT_TRUE(RemoveArtifactTag(GetStore(), kKindMemory, id, "c"));
  auto last = RemoveArtifactTag(GetStore(), kKindMemory, id, "b");
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_TRUE(last->empty());

  // The store takes tags as passed: reserved namespaces are the caller's to refuse.
  auto reserved = AddArtifactTag(GetStore(), kKindMemory, id, "torvelin:pinned");
  ASSERT_TRUE(reserved) << reserved.error().Message();
  EXPECT_EQ(*reserved, Tags{"torvelin:pinned"});

  // A new ID has no record behind it, and the store's not-found error must reach the caller still
  // recognisable by base::Is.
  auto missing = AddArtifactTag(GetStore(), kKindMemory, NewID(), "a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Message();
}

TEST_F(ArtifactTags, RenameAcrossKindsAndMoveMetadata) {
  // Holding both names makes the rename produce "b" twice, which must collapse to one. The tool
  // record turns from z, a, q into z, b, q and is then sorted. The skill record lacks "a", so the
  // count is 2.
  const std::string both = PutTagged(kKindMemory, {"a", "b"});
  const std::string other = PutTagged(kKindTool, {"z", "a", "q"});
  const std::string untouched = PutTagged(kKindSkill, {"c"});

  const base::Time before = base::RealClock().Now();
  // b has no metadata file: one is made for it.
  TagRenameResult r = RenameArtifactTag(GetStore(), "a", "b");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Changed, 2);
  EXPECT_EQ(Record(kKindMemory, both).Tags, Tags{"b"});
  EXPECT_EQ(Record(kKindTool, other).Tags, (Tags{"b", "q", "z"}));
  EXPECT_EQ(Record(kKindSkill, untouched).Tags, Tags{"c"});
  // The missing file of "a" loads as a record with a zero creation time, which the write under the
  // new name replaces by the current time.
  TagMetadata made = Meta("b");
  EXPECT_EQ(made.Tag, "b");
  ExpectNowish(made.CreatedAt, before);
  ExpectNowish(made.UpdatedAt, before);
  EXPECT_FALSE(FileExists(Path("tags/a.json")));

  // A described tag moves with its description, colour, scope and creation time.
  TagMetadata desc;
  desc.Tag = "c";
  desc.Description = "see";
  desc.Color = "blue";
  desc.Scope = "global";
  // A creation time that is already set survives the write, so the move keeps it and renews only
  // UpdatedAt.
  desc.CreatedAt = TestTime(0);
  ASSERT_FALSE(WriteTagMetadata(GetStore(), desc));
  r = RenameArtifactTag(GetStore(), "c", "d");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Changed, 1);
  TagMetadata moved = Meta("d");
  EXPECT_EQ(moved.Description, "see");
  EXPECT_EQ(moved.Color, "blue");
  EXPECT_EQ(moved.Scope, "global");
  EXPECT_TRUE(moved.CreatedAt.Equal(TestTime(0)));
  ExpectNowish(moved.UpdatedAt, before);
  EXPECT_FALSE(FileExists(Path("tags/c.json")));

  // Same name: nothing at all.
  r = RenameArtifactTag(GetStore(), "d", "d");
  EXPECT_FALSE(r.Err);
  // Equal names return before the records are listed. Without that early return every record
  // holding "d" would count as changed.
  EXPECT_EQ(r.Changed, 0);
  EXPECT_TRUE(FileExists(Path("tags/d.json")));
}

// Both tags map to tags/x--y.json. The move writes the new name first and deletes the old one
// afterwards, so without the comparison of the two paths the deletion would remove the file just
// written.
TEST_F(ArtifactTags, RenameBetweenTagsSharingAMetadataFileKeepsIt) {
  PutTagged(kKindMemory, {"x:y"});
  TagMetadata meta;
  meta.Tag = "x:y";
  meta.Description = "kept";
  ASSERT_FALSE(WriteTagMetadata(GetStore(), meta));

  TagRenameResult r = RenameArtifactTag(GetStore(), "x:y", "x--y");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Changed, 1);
  TagMetadata after = Meta("x--y");
  EXPECT_EQ(after.Tag, "x--y");
  EXPECT_EQ(after.Description, "kept");
}

// Records are renamed without asking whether the new tag has a metadata path. Writing the metadata
// then fails, and because the old file is deleted only after a successful write, the description
// of "old" is kept. That failure is not reported in Err.
TEST_F(ArtifactTags, RenameToATagWithoutMetadataPathKeepsOldMetadata) {
  const std::string id = PutTagged(kKindMemory, {"old"});
  TagMetadata meta;
  meta.Tag = "old";
  ASSERT_FALSE(WriteTagMetadata(GetStore(), meta));
  TagRenameResult r = RenameArtifactTag(GetStore(), "old", "a//b");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Changed, 1);
  EXPECT_EQ(Record(kKindMemory, id).Tags, Tags{"a//b"});
  EXPECT_TRUE(FileExists(Path("tags/old.json")));
}

TEST_F(ArtifactTags, RenameStopsAtAFailingListingWithTheCountSoFar) {
  const std::string id = PutTagged(kKindMemory, {"a"});
  // The folder is made by hand because no skill record has been written through the store; the
  // unreadable record placed in it makes the listing of that kind fail.
  ASSERT_EQ(::mkdir(Path("tcf/skills").c_str(), 0700), 0);
  WriteFileOrDie(RecordPath(kKindSkill, NewID()), "{not json");

  TagRenameResult r = RenameArtifactTag(GetStore(), "a", "b");
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err.Message().starts_with("tcf: list skill artifacts: ")) << r.Err.Message();
  // The count of 1 depends on memory records being handled before skill records. The change made
  // before the failure is neither undone nor left out of the result.
  EXPECT_EQ(r.Changed, 1);
  EXPECT_EQ(Record(kKindMemory, id).Tags, Tags{"b"});
}

// "a" occurs under two kinds and is returned once, and a record without tags adds nothing. The
// order comes from the sorted set, not from the order of the records.
TEST_F(ArtifactTags, ListCollectsDistinctTagsOfAllKinds) {
  PutTagged(kKindMemory, {"b", "a"});
  PutTagged(kKindConversation, {"c", "a"});
  PutTagged(kKindTool, {});
  auto tags = ListArtifactTags(GetStore());
  ASSERT_TRUE(tags) << tags.error().Message();
  EXPECT_EQ(*tags, (Tags{"a", "b", "c"}));
}

}  // namespace
}  // namespace torvelin::tcf
