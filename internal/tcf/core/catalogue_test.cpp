#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/tcf/core/changes.h"
#include "internal/tcf/core/source_path_index.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_internal.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using testing::WriteFileOrDie;
using testutil::NewRecord;
using testutil::TestTime;

class Catalogue : public testutil::StoreFixture {
 protected:
  Artifact Put(std::string_view kind, std::string id, std::string name, std::string source,
               base::Time created, base::Time updated) {
    Artifact a = NewRecord(kind, std::move(id), std::move(name));
    a.SourcePath = std::move(source);
    a.CreatedAt = created;
    a.UpdatedAt = updated;
    base::Error err = GetStore().WriteArtifact(a);
    EXPECT_FALSE(err) << err.Message();
    return a;
  }
};

TEST_F(Catalogue, ListSortsByCreationAndSkipsForeignEntries) {
  const std::string id1 = NewID(), id2 = NewID(), id3 = NewID();
  Put(kKindSkill, id1, "one", "", TestTime(30), TestTime(30));
  Put(kKindSkill, id2, "two", "", TestTime(10), TestTime(40));
  Put(kKindSkill, id3, "three", "", TestTime(20), TestTime(20));
  // A temporary file of the atomic writer and a folder named like a record are not records.
  WriteFileOrDie(Path("tcf/skills/" + id1 + ".json.tmp.0123456789abcdef"), "{");
  ASSERT_EQ(::mkdir(Path("tcf/skills/" + NewID() + ".json").c_str(), 0700), 0);

  auto list = GetStore().ListArtifacts(kKindSkill);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  for (const Artifact& a : *list) names.push_back(a.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"two", "three", "one"}));

  for (std::string_view kind : {kKindTool, "widget"}) {
    auto empty = GetStore().ListArtifacts(kind);
    ASSERT_TRUE(empty) << empty.error().Message();
    EXPECT_TRUE(empty->empty()) << kind;
  }
}

TEST_F(Catalogue, ListFailsWholeOnOneBadRecord) {
  Put(kKindMemory, NewID(), "good", "", TestTime(1), TestTime(1));
  const std::string bad = NewID();
  WriteFileOrDie(RecordPath(kKindMemory, bad), "{not json");
  auto list = GetStore().ListArtifacts(kKindMemory);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Message().starts_with("tcf: list memory artifacts: read " + bad +
                                                 ": tcf: unmarshal artifact memory/" + bad + ": "))
      << list.error().Message();

  auto found = GetStore().FindBySourcePath(kKindMemory, "/x");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().Message().starts_with("tcf: find by sourcePath: tcf: list memory"));
  auto native = GetStore().FindByNativeID("x");
  ASSERT_FALSE(native);
  EXPECT_TRUE(native.error().Message().starts_with("tcf: find by native id: tcf: list memory"));
}

// A listing of placements reads a record file again only once it changed, and lets go of one
// deleted, also where the folder's stamp spares the look at each file.
TEST_F(Catalogue, PlacementsReadOnlyTheRecordFilesThatChanged) {
  Artifact big = NewRecord(kKindMemory, NewID(), "big");
  big.SourcePath = "/home/u/big.md";
  big.CreatedAt = TestTime(2);
  big.Tags = {std::string(256 << 10, 't')};  // its read shows in the bytes read
  ASSERT_FALSE(GetStore().WriteArtifact(big));
  const Artifact small =
      Put(kKindMemory, NewID(), "small", "/home/u/small.md", TestTime(1), TestTime(1));
  struct Listed {
    std::vector<std::string> IDs, Projects;
    int64_t Read = 0;
  };
  auto list = [&] {
    Listed out;
    const int64_t before = testing::ProcessBytesRead();
    auto got = GetStore().ListPlacements(kKindMemory);
    out.Read = testing::ProcessBytesRead() - before;
    EXPECT_TRUE(got) << got.error().Message();
    for (const Placement& p : got.value_or(std::vector<Placement>{})) {
      out.IDs.push_back(p.ID);
      out.Projects.push_back(p.Project ? p.Project->ID : "");
    }
    return out;
  };
  const int64_t whole = 256 << 10;
  // A folder whose time is old enough to be trusted: while it stays as it is, no file is looked
  // at; a record write or removal changes it.
  const std::string folder = Path("tcf/" + KindDir(kKindMemory));
  const struct timespec old_times[2] = {{.tv_sec = 1700000000, .tv_nsec = 0},
                                        {.tv_sec = 1700000000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), old_times, 0), 0);
  Listed first = list();
  EXPECT_EQ(first.IDs, (std::vector<std::string>{small.ArtifactID, big.ArtifactID}));
  EXPECT_GE(first.Read, whole);
  EXPECT_LT(list().Read, whole / 4);

  auto moved = GetStore().UpdateArtifactRecord(kKindMemory, big.ArtifactID, [](Artifact& a) {
    a.Scope = kScopeProject;
    a.Project = project::ProjectInfo{"codehost/acme/app", "/work/app", "git", false};
    return base::Result<bool>(true);
  });
  ASSERT_TRUE(moved) << moved.error().Message();
  Listed changed = list();
  EXPECT_EQ(changed.Projects, (std::vector<std::string>{"", "codehost/acme/app"}));
  EXPECT_GE(changed.Read, whole);

  ASSERT_FALSE(GetStore().DeleteArtifact(kKindMemory, small.ArtifactID));
  Listed after = list();
  EXPECT_EQ(after.IDs, (std::vector<std::string>{big.ArtifactID}));
  EXPECT_LT(after.Read, whole / 4);
}

TEST(SourcePathTieBreak, LatestUpdateThenLatestCreationThenGreatestID) {
  auto rec = [](std::string id, base::Time created, base::Time updated) {
    Artifact a;
    a.ArtifactID = std::move(id);
    a.CreatedAt = created;
    a.UpdatedAt = updated;
    return a;
  };
  const base::Time t1 = TestTime(1), t2 = TestTime(2);
  // The same instant written in another zone.
  const base::Time t1_east = base::Time::Unix(t1.UnixSeconds(), 0, 3600);
  struct Case {
    const char* Name;
    Artifact Newer, Older;
  } cases[] = {
      {"later update wins over later creation", rec("a", t1, t2), rec("b", t2, t1)},
      {"equal update: later creation", rec("a", t2, t1), rec("b", t1, t1)},
      {"equal update and creation: greater id", rec("b", t1, t1), rec("a", t1, t1)},
      {"updates equal across zones: creation decides", rec("a", t2, t1), rec("b", t1, t1_east)},
      {"zones alone decide nothing", rec("b", t1_east, t1_east), rec("a", t1, t1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_TRUE(SourcePathCandidateIsNewer(c.Newer, c.Older));
    EXPECT_FALSE(SourcePathCandidateIsNewer(c.Older, c.Newer));
  }
}

TEST_F(Catalogue, FindBySourcePathPicksNewestExactMatch) {
  const std::string path = "/home/u/.agent/memory/notes.md";
  Put(kKindMemory, NewID(), "old", path, TestTime(1), TestTime(5));
  Artifact newest = NewRecord(kKindMemory, NewID(), "newest");
  newest.SourcePath = path;
  newest.CreatedAt = TestTime(0);
  newest.UpdatedAt = TestTime(9);
  newest.Tombstoned = true;  // tombstoned records are found like any other
  ASSERT_FALSE(GetStore().WriteArtifact(newest));
  Put(kKindMemory, NewID(), "mid", path, TestTime(3), TestTime(7));
  Put(kKindMemory, NewID(), "other case", "/home/u/.agent/memory/Notes.md", TestTime(4),
      TestTime(99));

  auto found = GetStore().FindBySourcePath(kKindMemory, path);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Name, "newest");

  for (std::string_view miss : {"", "/home/u/.agent/memory", "/home/u/.agent/memory/notes.md/"}) {
    auto none = GetStore().FindBySourcePath(kKindMemory, miss);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value()) << miss;
  }
}

// A restart: the engine's start lists every record of a kind, and the first lookup of a path after
// it reads that path's record alone, not every record again. A record it has not read (another
// process's) is read from its file.
TEST_F(Catalogue, TheFirstLookupAfterAListingReadsOnlyItsPathsRecord) {
  std::vector<Artifact> made;
  for (int i = 0; i < 30; ++i) {
    made.push_back(Put(kKindMemory, NewID(), "m", "/home/u/m/" + std::to_string(i) + ".md",
                       TestTime(i), TestTime(i)));
    ASSERT_FALSE(GetStore().AppendEvent(
        kKindMemory, testutil::NewEvent(made.back().ArtifactID, kEventTypeCreate, "")));
  }
  Store restarted(GetStore().Root());
  ASSERT_FALSE(restarted.Init());
  auto listed = restarted.ListArtifacts(kKindMemory);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), made.size());
  struct stat record{};
  ASSERT_EQ(::stat(RecordPath(kKindMemory, made[0].ArtifactID).c_str(), &record), 0);
  const int64_t probe = [] {
    const int64_t before = testing::ProcessBytesRead();
    return testing::ProcessBytesRead() - before;
  }();
  auto find = [&](const std::string& path, int64_t* read) -> std::string {
    const int64_t before = testing::ProcessBytesRead();
    auto found = restarted.FindBySourcePath(kKindMemory, path);
    *read = testing::ProcessBytesRead() - before - probe;
    EXPECT_TRUE(found) << found.error().Message();
    return found && *found ? (*found)->ArtifactID : "";
  };
  int64_t read = 0;
  EXPECT_EQ(find(made[7].SourcePath, &read), made[7].ArtifactID);
  EXPECT_LT(read, record.st_size);

  // Another process's new record, which this store never read: read from its file, and found.
  Store other(GetStore().Root());
  ASSERT_FALSE(other.Init());
  Artifact theirs = NewRecord(kKindMemory, NewID(), "theirs");
  theirs.SourcePath = "/home/u/m/theirs.md";
  ASSERT_FALSE(other.WriteArtifact(theirs));
  EXPECT_EQ(find(theirs.SourcePath, &read), theirs.ArtifactID);
  EXPECT_GE(read, record.st_size);
}

// The two ways the source-path index learns of other writers: its watch on the kind's folder, and
// the folder's stamp where no watch can be had.
class CatalogueLookup : public Catalogue, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Catalogue::SetUp();
    GetStore().Attached<SourcePathIndex>().UseFolderWatch(GetParam());
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, CatalogueLookup, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Watched" : "ByStamp";
                         });

// Another process's store on the same root: its records are found once it has written them, its
// deletions are not answered, and a lookup reads no record of another source path.
TEST_P(CatalogueLookup, FindBySourcePathSeesOtherProcessesAndReadsOnlyItsPath) {
  const std::string path = "/home/u/.agent/memory/notes.md";
  for (int i = 0; i < 5; ++i) {
    Put(kKindMemory, NewID(), "other " + std::to_string(i), "/home/u/other-" + std::to_string(i),
        TestTime(i), TestTime(i));
  }
  auto none = GetStore().FindBySourcePath(kKindMemory, path);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  Store other(GetStore().Root());
  ASSERT_FALSE(other.Init());
  const std::string id = NewID();
  Artifact a = NewRecord(kKindMemory, id, "theirs");
  a.SourcePath = path;
  ASSERT_FALSE(other.WriteArtifact(a));

  std::vector<std::string> read;
  GetStore().SetReadObserver(
      [&](std::string_view, std::string_view read_id) { read.emplace_back(read_id); });
  auto found = GetStore().FindBySourcePath(kKindMemory, path);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ArtifactID, id);
  EXPECT_EQ(read, std::vector<std::string>{id});

  ASSERT_FALSE(other.DeleteArtifact(kKindMemory, id));
  auto gone = GetStore().FindBySourcePath(kKindMemory, path);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_FALSE(gone->has_value());
  GetStore().SetReadObserver(nullptr);
}

// A folder changed twice within one tick of the file system's clock keeps its stamp: a stamp
// that young is not trusted, so a record added in the same tick is still found.
TEST_P(CatalogueLookup, FindBySourcePathDoesNotTrustAYoungFolderStamp) {
  Put(kKindMemory, NewID(), "first", "/home/u/first", TestTime(1), TestTime(1));
  const std::string folder = Path("tcf/memories");
  struct stat before{};
  ASSERT_EQ(::stat(folder.c_str(), &before), 0);
  auto first = GetStore().FindBySourcePath(kKindMemory, "/home/u/first");
  ASSERT_TRUE(first && first->has_value());

  const std::string path = "/home/u/second";
  Store other(GetStore().Root());
  ASSERT_FALSE(other.Init());
  Artifact a = NewRecord(kKindMemory, NewID(), "second");
  a.SourcePath = path;
  ASSERT_FALSE(other.WriteArtifact(a));
  // The folder as the first lookup saw it: same time, same size.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  struct stat after{};
  ASSERT_EQ(::stat(folder.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);

  auto found = GetStore().FindBySourcePath(kKindMemory, path);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Name, "second");
}

// A first start: each import looks its file up, then writes its record. The folder is listed
// once, not once per import, and what the lookups answer stays exact: this store's writes and
// deletions at once, another store's (another process's) records and deletions, and a folder put
// in place of the watched one (as a restore moves folders).
TEST_F(Catalogue, FindBySourcePathListsTheFolderOnceAcrossManyWrites) {
  SourcePathIndex& index = GetStore().Attached<SourcePathIndex>();
  auto find = [&](const std::string& path) -> std::optional<Artifact> {
    auto found = GetStore().FindBySourcePath(kKindConversation, path);
    EXPECT_TRUE(found) << found.error().Message();
    return found ? *found : std::nullopt;
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    const std::string path = "/home/u/s/" + std::to_string(i) + ".jsonl";
    ASSERT_FALSE(find(path)) << i;
    ids.push_back(Put(kKindConversation, NewID(), "c", path, TestTime(i), TestTime(i)).ArtifactID);
    auto own = find(path);
    ASSERT_TRUE(own) << i;
    EXPECT_EQ(own->ArtifactID, ids.back());
  }
  EXPECT_EQ(index.Listings(), 1u);

  Store other(GetStore().Root());
  ASSERT_FALSE(other.Init());
  Artifact theirs = NewRecord(kKindConversation, NewID(), "theirs");
  theirs.SourcePath = "/home/u/s/theirs.jsonl";
  ASSERT_FALSE(other.WriteArtifact(theirs));
  auto found = find(theirs.SourcePath);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ArtifactID, theirs.ArtifactID);
  ASSERT_FALSE(other.DeleteArtifact(kKindConversation, theirs.ArtifactID));
  EXPECT_FALSE(find(theirs.SourcePath));
  // Their update of one of ours, then this store's own update and deletion.
  ASSERT_TRUE(other.UpdateArtifactRecord(kKindConversation, ids[0], [](Artifact& a) {
    a.Tags.push_back("theirs");
    return base::Result<bool>(true);
  }));
  found = find("/home/u/s/0.jsonl");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Tags, std::vector<std::string>{"theirs"});
  ASSERT_FALSE(GetStore().DeleteArtifact(kKindConversation, ids[1]));
  EXPECT_FALSE(find("/home/u/s/1.jsonl"));
  EXPECT_EQ(index.Listings(), 1u);

  const std::string folder = Path("tcf/" + KindDir(kKindConversation));
  ASSERT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  Artifact restored = NewRecord(kKindConversation, NewID(), "restored");
  restored.SourcePath = "/home/u/s/restored.jsonl";
  ASSERT_FALSE(other.WriteArtifact(restored));
  found = find(restored.SourcePath);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ArtifactID, restored.ArtifactID);
  EXPECT_FALSE(find("/home/u/s/2.jsonl"));
  EXPECT_EQ(index.Listings(), 2u);
}

TEST(NativeIDMatch, Rules) {
  Artifact a;
  a.ArtifactID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  a.Name = "archive.tar.gz";
  a.SourcePath = "/home/u/sessions.d/abc.jsonl";
  Artifact dotfile;
  dotfile.Name = ".env";
  dotfile.SourcePath = "/home/u/conf.d/settings";
  struct Case {
    const Artifact* Record;
    std::string ID;
    bool Match;
  } cases[] = {
      {&a, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", true},
      {&a, "archive.tar.gz", true},
      {&a, "archive.tar", true},  // only the last extension comes off
      {&a, "archive", false},
      {&a, "abc.jsonl", true},
      {&a, "abc", true},
      {&a, "sessions", false},  // a dot before the last separator is no extension
      {&a, "ABC", false},
      {&dotfile, ".env", true},
      {&dotfile, "", false},  // ".env" without extension is empty and matches nothing
      {&dotfile, "settings", true},
      {&dotfile, "conf", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArtifactMatchesNativeID(c.ID, *c.Record), c.Match) << c.ID;
  }
}

TEST_F(Catalogue, FindByNativeIDUsesLastSlashElementAndKindOrder) {
  Put(kKindConversation, NewID(), "session", "/home/u/.agent/sessions/abc.jsonl", TestTime(1),
      TestTime(1));
  Put(kKindConversation, NewID(), "a\\b", "", TestTime(1), TestTime(1));
  const Artifact memory = Put(kKindMemory, NewID(), "shared.md", "", TestTime(2), TestTime(2));
  Put(kKindConversation, NewID(), "shared", "", TestTime(1), TestTime(1));

  struct Case {
    std::string ID;
    std::string Kind;  // "" = not found
    std::string Name;
  } cases[] = {
      {"sessions/abc.jsonl", kKindConversation, "session"},
      {"x/y/abc", kKindConversation, "session"},
      {"sessions/", "", ""},
      {"a\\b", kKindConversation, "a\\b"},  // a backslash does not separate here
      {"b", "", ""},
      {"shared", kKindMemory, "shared.md"},  // memories are searched first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ID);
    auto found = GetStore().FindByNativeID(c.ID);
    ASSERT_TRUE(found) << found.error().Message();
    if (c.Kind.empty()) {
      EXPECT_FALSE(found->has_value());
      continue;
    }
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->ArtifactKind, c.Kind);
    EXPECT_EQ((*found)->Record.Name, c.Name);
  }
}

TEST_F(Catalogue, DeleteRemovesRecordLogAndIndexEntry) {
  const std::string id = MakeArtifact(kKindMemory);
  std::vector<std::string> hashes = AppendChain(kKindMemory, id, 2);
  auto events = GetStore().ReadEvents(kKindMemory, id);
  ASSERT_TRUE(events && events->size() == 2);
  auto known = GetStore().HasEventID(kKindMemory, id, (*events)[0].EventID);
  ASSERT_TRUE(known && *known);

  ASSERT_FALSE(GetStore().DeleteArtifact(kKindMemory, id));
  EXPECT_FALSE(GetStore().ReadArtifact(kKindMemory, id));
  EXPECT_NE(::access(LogPath(kKindMemory, id).c_str(), F_OK), 0);
  // The identifier set is rebuilt from the (now missing) log.
  auto after = GetStore().HasEventID(kKindMemory, id, (*events)[0].EventID);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_FALSE(*after);

  // A second delete fails on the missing record.
  base::Error again = GetStore().DeleteArtifact(kKindMemory, id);
  ASSERT_TRUE(again);
  EXPECT_TRUE(base::Is(again, base::ErrNotExist));
  EXPECT_TRUE(again.Message().starts_with("tcf: delete artifact memory/" + id + ": "));
}

TEST_F(Catalogue, DeleteWithoutRecordKeepsLogAndWithoutLogSucceeds) {
  const std::string orphan_log = NewID();
  WriteFileOrDie(LogPath(kKindMemory, orphan_log), "");
  EXPECT_TRUE(GetStore().DeleteArtifact(kKindMemory, orphan_log));
  EXPECT_EQ(::access(LogPath(kKindMemory, orphan_log).c_str(), F_OK), 0);

  const std::string no_log = MakeArtifact(kKindMemory);
  EXPECT_FALSE(GetStore().DeleteArtifact(kKindMemory, no_log));
  EXPECT_NE(::access(RecordPath(kKindMemory, no_log).c_str(), F_OK), 0);
}

// A record update in progress (another process: its own Store, so only the log's flock excludes
// it) must not write the record back after a delete: the delete waits for it.
TEST_F(Catalogue, DeleteWaitsForARecordUpdateInProgress) {
  const std::string id = MakeArtifact(kKindMemory);
  AppendChain(kKindMemory, id, 1);
  struct stat st{};
  ASSERT_EQ(::stat(LogPath(kKindMemory, id).c_str(), &st), 0);

  Store other(root_);
  std::mutex mu;
  std::condition_variable cv;
  bool in_update = false, release = false;
  std::thread updater([&] {
    auto r = other.UpdateArtifactRecord(kKindMemory, id, [&](Artifact& a) -> base::Result<bool> {
      std::unique_lock<std::mutex> lock(mu);
      in_update = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      a.Tags.push_back("late");
      return true;
    });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return in_update; });
  }
  base::Error delete_err;
  std::thread deleter([&] { delete_err = GetStore().DeleteArtifact(kKindMemory, id); });
  // Waits for an observable state (the delete blocked on the flock), bounded in case it never
  // comes.
  bool waiting = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!waiting && std::chrono::steady_clock::now() < give_up) {
    waiting = testutil::FlockWaiterOn(st.st_ino);
    if (!waiting) std::this_thread::yield();
  }
  EXPECT_TRUE(waiting) << "the delete did not wait for the log's lock";
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  updater.join();
  deleter.join();

  ASSERT_FALSE(delete_err) << delete_err.Message();
  auto rec = GetStore().ReadArtifact(kKindMemory, id);
  ASSERT_FALSE(rec.has_value());
  EXPECT_TRUE(base::Is(rec.error(), base::ErrNotExist)) << rec.error().Message();
  EXPECT_NE(::access(LogPath(kKindMemory, id).c_str(), F_OK), 0);
}

// Every change of an artifact through the store is told to a reader that asks after it, once
// and by kind; a reader too far behind is told to look at everything.
TEST_F(Catalogue, ChangeLogTellsEachWriteOnce) {
  Store& store = GetStore();
  ChangeLog& changes = store.Attached<ChangeLog>();
  auto since = [&](std::uint64_t& serial, std::string_view kind) {
    ChangeLog::Changes c = changes.Since(kind, serial);
    EXPECT_FALSE(c.All);
    serial = c.Serial;
    std::sort(c.IDs.begin(), c.IDs.end());
    return c.IDs;
  };
  std::uint64_t serial = 0, conversations = 0;
  const std::string a = NewID(), b = NewID();
  Put(kKindMemory, a, "a", "", TestTime(1), TestTime(1));
  Put(kKindConversation, b, "b", "", TestTime(1), TestTime(1));
  EXPECT_EQ(since(serial, kKindMemory), std::vector<std::string>{a});
  EXPECT_EQ(since(serial, kKindMemory), std::vector<std::string>{});
  EXPECT_EQ(since(conversations, kKindConversation), std::vector<std::string>{b});

  Event ev = testutil::NewEvent(a, kEventTypeCreate, "");
  ASSERT_FALSE(store.AppendEvent(kKindMemory, ev));
  EXPECT_EQ(since(serial, kKindMemory), std::vector<std::string>{a});
  // A refused append is told too: what it left is for the reader to look at.
  Event stale = testutil::NewEvent(a, kEventTypeUpdate, "not-the-head");
  ASSERT_TRUE(store.AppendEvent(kKindMemory, stale));
  EXPECT_EQ(since(serial, kKindMemory), std::vector<std::string>{a});
  ASSERT_FALSE(
      store.RewriteEventLog(kKindMemory, a, [](Store::EventLogRewrite&) { return base::Error{}; }));
  EXPECT_EQ(since(serial, kKindMemory), std::vector<std::string>{a});
  ASSERT_FALSE(store.DeleteArtifact(kKindMemory, a));
  EXPECT_EQ(since(serial, kKindMemory), std::vector<std::string>{a});
  EXPECT_EQ(since(conversations, kKindConversation), std::vector<std::string>{});

  for (size_t i = 0; i < ChangeLog::kKept + 1; ++i) changes.Note(kKindConversation, NewID());
  EXPECT_TRUE(changes.Since(kKindConversation, serial).All);
  std::uint64_t now = changes.Since(kKindConversation, 0).Serial;
  Put(kKindConversation, b, "b", "", TestTime(2), TestTime(2));
  EXPECT_EQ(since(now, kKindConversation), std::vector<std::string>{b});
}

}  // namespace
}  // namespace torvelin::tcf
