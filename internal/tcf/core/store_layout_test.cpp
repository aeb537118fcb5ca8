/*
 * Checks what a store leaves on disk and how it turns down bad input: folder modes, the VERSION
 * file, a record's exact JSON, error texts, the restore lock and private sidecar files. The
 * StoreInit and StoreRecords tests construct their own Store, so they can prepare the root before
 * Init or leave it absent; the StoreRecordFile tests start from a root that the fixture has
 * already initialised. Results are mostly checked with plain file calls, not through the Store
 * itself. An Error converts to true on failure, so ASSERT_FALSE around a call that returns one
 * demands success, while a result holding a value converts to true on success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "internal/base/json.h"
#include "internal/filelock/lock.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;
using testutil::StoreFixture;

// Uses lstat, so a symlink counts as existing even when its target is gone. Any lstat failure, not
// just a missing path, reads as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type, so a private
// folder compares equal to 0700. A path that can't be examined gives 0, which makes a comparison
// with 0700 or 0600 fail without a separate existence check.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(StoreInit, CreatesLayoutAndIsStableOnSecondRun) {
  TempDir tmp;
  const std::string root = tmp.Join("store");
  Store store(root);
  ASSERT_FALSE(store.Init());

  // The empty entry stands for the root itself, whose mode matters as much as that of the folders
  // below it.
  for (const char* dir : {"", "/tcf", "/tcf/memories", "/events", "/events/memories", "/blobs"}) {
    EXPECT_EQ(ModeOf(root + dir), 0700u) << dir;
  }
  // Other kinds' folders are made by their first writer, not by Init.
  EXPECT_FALSE(Exists(root + "/tcf/skills"));
  EXPECT_EQ(ReadFileOrDie(root + "/VERSION"), "2\n");
  EXPECT_EQ(ReadFileOrDie(root + "/.permissions-v1"), "1\n");
  EXPECT_EQ(ModeOf(root + "/VERSION"), 0600u);
  EXPECT_EQ(store.BlobsDir(), root + "/blobs");

  // A second Init has to accept the files the first one wrote and leave their contents as they
  // were.
  ASSERT_FALSE(store.Init());
  EXPECT_EQ(ReadFileOrDie(root + "/VERSION"), "2\n");
  EXPECT_EQ(ReadFileOrDie(root + "/.permissions-v1"), "1\n");
}

// Each case plants a VERSION file before Init runs and then checks both the error and the bytes
// left behind. Only "1" is rewritten; an accepted file with extra white space and a refused one
// both stay byte for byte the same.
TEST(StoreInit, VersionFile) {
  struct Case {
    const char* Name;
    std::string Version;  // content written before Init
    std::string Error;    // "" for success
    std::string After;    // VERSION afterwards
  } cases[] = {
      {"previous layout is upgraded", "1", "", "2\n"},
      {"spaces and blank lines around 2", " 2 \n\n\n", "", " 2 \n\n\n"},
      {"future version", "3",
       "tcf: store schema version mismatch: file says \"3\", this build expects \"2\"", "3"},
      {"empty file", "",
       "tcf: store schema version mismatch: file says \"\", this build expects \"2\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    const std::string root = tmp.Join("store");
    // Init hasn't run yet, so the root must be made by hand before VERSION can be put in it.
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    WriteFileOrDie(root + "/VERSION", c.Version);
    Store store(root);
    base::Error err = store.Init();
    EXPECT_EQ(err ? err.Message() : "", c.Error);
    EXPECT_EQ(ReadFileOrDie(root + "/VERSION"), c.After);
  }
}

// A directory in VERSION's place can't be read as a file. Init must report that failure and not
// take the store for a new one that merely lacks VERSION.
TEST(StoreInit, VersionThatIsNotAFileFails) {
  TempDir tmp;
  const std::string root = tmp.Join("store");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/VERSION").c_str(), 0700), 0);
  Store store(root);
  base::Error err = store.Init();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("tcf: read VERSION: ")) << err.Message();
}

TEST(StoreRecords, WriteRefusalsTouchNothing) {
  TempDir tmp;
  const std::string root = tmp.Join("store");  // never created: a refusal must not create it
  Store store(root);
  // Each case has one thing wrong. The namespace id that isn't v7 has a third group starting with
  // 4, which marks a version 4 UUID; the project scope case carries a valid fresh id, so only the
  // pairing with that scope can be at fault.
  struct Case {
    const char* Name;
    std::string Kind, Scope, NamespaceID;
    std::string Error;  // exact, or prefix when it ends with ": "
  } cases[] = {
      {"plural kind", "memories", kScopeGlobal, "", "tcf: kind: security: unsafe identifier"},
      {"capitalised kind", "Memory", kScopeGlobal, "", "tcf: kind: security: unsafe identifier"},
      {"namespace id not v7", kKindMemory, kScopeNamespace, "0b5a3d0e-7c1f-4a2b-9c3d-4e5f60718293",
       "tcf: namespace artifact identity: "},
      {"namespace scope without id", kKindMemory, kScopeNamespace, "",
       "tcf: namespace artifact identity: "},
      {"namespace id with project scope", kKindMemory, kScopeProject, NewID(),
       "tcf: namespaceId is valid only for namespace scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Artifact a = testutil::NewRecord(c.Kind);
    a.Scope = c.Scope;
    a.NamespaceID = c.NamespaceID;
    base::Error err = store.WriteArtifact(a);
    ASSERT_TRUE(err);
    // For a prefix case the text after the colon is left open, so the cause is checked through the
    // error chain instead: wrapping must keep ErrUnsafeIdentifier findable.
    if (c.Error.ends_with(": ")) {
      EXPECT_TRUE(err.Message().starts_with(c.Error)) << err.Message();
      EXPECT_TRUE(base::Is(err, securewire::ErrUnsafeIdentifier));
    } else {
      EXPECT_EQ(err.Message(), c.Error);
    }
    // Checked after each case, so neither constructing the Store nor a refused write may create
    // the root.
    EXPECT_FALSE(Exists(root));
  }
}

// The constructor takes a relative path without complaint; the refusal comes from the first write.
TEST(StoreRecords, RelativeRootIsRefused) {
  Store store("relative/store");
  base::Error err = store.WriteArtifact(testutil::NewRecord(kKindMemory));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, privatefs::ErrRootMustBeAbsolute)) << err.Message();
}

class StoreRecordFile : public StoreFixture {};

TEST_F(StoreRecordFile, WritesIndentedSortedJsonWithoutFinalLineFeed) {
  Artifact a = testutil::NewRecord(kKindSkill, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "a<b");
  // 1700000000 is 2023-11-14T22:13:20Z. The two-hour offset moves the written time to 00:13:20 on
  // the 15th, and 120000000 nanoseconds become ".12" with the trailing zeros dropped.
  a.CreatedAt = base::Time::Unix(1700000000, 120000000, 2 * 3600);
  // Given out of order on purpose: the file must list a, b-2, main. The empty head of "a" must be
  // written too, not left out.
  a.BranchHeads = {{"main", "h1"}, {"b-2", "h2"}, {"a", ""}};
  a.Tags = {"pinned"};
  ASSERT_FALSE(GetStore().WriteArtifact(a));

  // Compares the whole text, so member order, indentation, the escaped "<", the omitted unset
  // members and the missing final line feed are all fixed here.
  EXPECT_EQ(ReadFileOrDie(RecordPath(kKindSkill, a.ArtifactID)),
            R"({
  "tcfSchemaVersion": "1.0",
  "artifactId": "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
  "kind": "skill",
  "scope": "global",
  "name": "a\u003cb",
  "createdAt": "2023-11-15T00:13:20.12+02:00",
  "updatedAt": "2023-11-14T22:13:20Z",
  "headEventHash": "",
  "tags": [
    "pinned"
  ],
  "branchHeads": {
    "a": "",
    "b-2": "h2",
    "main": "h1"
  }
})");
  // Init doesn't make this folder, so its mode shows what the first write of a skill gives it.
  EXPECT_EQ(ModeOf(Path("tcf/skills")), 0700u);
  EXPECT_EQ(ModeOf(RecordPath(kKindSkill, a.ArtifactID)), 0600u);
}

TEST_F(StoreRecordFile, RoundTripKeepsEveryMemberAndTimeOffsets) {
  Artifact a = testutil::NewRecord(kKindConversation);
  a.Scope = kScopeNamespace;
  a.NamespaceID = NewID();
  a.SourcePath = "/home/u/.agent/sessions/abc.jsonl";
  a.CreatedAt = base::Time::Unix(1700000000, 5, -5 * 3600);
  a.UpdatedAt = base::Time::Unix(1700000100, 999999999, 0);
  a.RemoteOriginDeviceID = "dev-2";
  a.RemoteSourceAgent = "codex";
  a.HeadEventHash = std::string(64, 'a');
  // The largest 64-bit unsigned value, which would lose digits if the count passed through a
  // double on its way to or from JSON.
  a.EventCount = 18446744073709551615ull;
  a.Tombstoned = true;
  a.Tags = {"keep-forever", "x:y"};
  a.Project = project::ProjectInfo{};
  a.Project->ID = "p1";
  a.BranchHeads = {{"main", std::string(64, 'a')}};
  a.MaterializedBranchByAgent = {{"codex", "b1"}};
  a.SyncedAgents = {"claude-code", "codex"};
  ASSERT_FALSE(GetStore().WriteArtifact(a));

  auto back = GetStore().ReadArtifact(kKindConversation, a.ArtifactID);
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing the encodings covers the members in one go. No log was written for this id, so the
  // invented head hash and count come back as stored instead of being brought up to a log.
  EXPECT_EQ(base::EncodeJson(*back).value(), base::EncodeJson(a).value());
  EXPECT_EQ(back->CreatedAt.Offset(), -5 * 3600);
  EXPECT_TRUE(back->CreatedAt.Equal(a.CreatedAt));
}

// Three failures at different stages: no file, a kind refused before any record is named in the
// message, and a file whose JSON is well formed but has a number where the identifier string
// belongs.
TEST_F(StoreRecordFile, ReadFailures) {
  const std::string id = NewID();
  auto missing = GetStore().ReadArtifact(kKindMemory, id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Message();
  EXPECT_TRUE(missing.error().Message().starts_with("tcf: read artifact memory/" + id + ": "));

  auto bad_kind = GetStore().ReadArtifact("tools", id);
  ASSERT_FALSE(bad_kind);
  EXPECT_EQ(bad_kind.error().Message(), "tcf: kind: security: unsafe identifier");

  WriteFileOrDie(RecordPath(kKindMemory, id), "{\"artifactId\": 5}");
  auto bad_json = GetStore().ReadArtifact(kKindMemory, id);
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().Message().starts_with("tcf: unmarshal artifact memory/" + id + ": "))
      << bad_json.error().Message();
}

TEST_F(StoreRecordFile, WriteWaitsForRestoreLock) {
  auto held = filelock::Acquire(Path(".restore.lock"), std::chrono::seconds(1));
  ASSERT_TRUE(held) << held.error().Message();
  Artifact a = testutil::NewRecord(kKindMemory);
  // The async policy forces a real thread; a deferred task would make wait_for return deferred,
  // not timeout. The lambda captures the record by reference, which holds because the record is
  // declared first and the future's destructor waits for the thread.
  auto writer = std::async(std::launch::async, [&] { return GetStore().WriteArtifact(a); });
  // Still running after 300 ms with no record file on disk means that the writer is blocked before
  // it publishes anything.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(Exists(RecordPath(kKindMemory, a.ArtifactID)));
  ASSERT_FALSE(held->Close());
  // Joins the writer, so the existence check below can't run ahead of the write.
  base::Error err = writer.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(Exists(RecordPath(kKindMemory, a.ArtifactID)));
}

TEST_F(StoreRecordFile, PrivateSidecarHelpers) {
  // Parents are created private; the file is replaced whole.
  ASSERT_FALSE(GetStore().WritePrivateRel("branches/skills/x.json", "12345"));
  EXPECT_EQ(ModeOf(Path("branches")), 0700u);
  EXPECT_EQ(ModeOf(Path("branches/skills")), 0700u);
  EXPECT_EQ(ModeOf(Path("branches/skills/x.json")), 0600u);
  ASSERT_FALSE(GetStore().WritePrivateRel("branches/skills/x.json", "abcde"));

  // The limit is inclusive: exactly limit bytes are read, one more is refused.
  auto exact = GetStore().ReadPrivateRel("branches/skills/x.json", 5);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(*exact, "abcde");
  auto over = GetStore().ReadPrivateRel("branches/skills/x.json", 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "tcf: private sidecar exceeds limit");

  // One entry after two writes to the same name: replacing the file leaves no temporary file
  // beside it.
  auto listed = GetStore().ReadPrivateDir("branches/skills");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "x.json");
  // This folder was never created; a missing folder lists as empty, not as an error.
  auto none = GetStore().ReadPrivateDir("orphans");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  ASSERT_FALSE(GetStore().RemovePrivateRel("branches/skills/x.json"));
  EXPECT_FALSE(Exists(Path("branches/skills/x.json")));
  EXPECT_FALSE(GetStore().RemovePrivateRel("branches/skills/x.json"));  // missing counts as removed

  // Reads go through the private root: a link is never followed.
  ASSERT_FALSE(GetStore().WritePrivateRel("tags/real.json", "{}"));
  // The target is a readable file in the same folder, so the read below can fail only because of
  // the link.
  ASSERT_EQ(::symlink(Path("tags/real.json").c_str(), Path("tags/link.json").c_str()), 0);
  EXPECT_FALSE(GetStore().ReadPrivateRel("tags/link.json", 100));
}

}  // namespace
}  // namespace torvelin::tcf
