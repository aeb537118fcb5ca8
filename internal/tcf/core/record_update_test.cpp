/*
 * Checks the locked update of an artifact's record, the flush of records that appends left behind,
 * and the refusal of store folders swapped for links. An update takes the same locks as an append,
 * so the tests hold the log's flock on a second descriptor, or run appenders and taggers together
 * and then compare the record with the log and its hash chain. Where it matters whether a record
 * was written, the file is read straight from disk. The tests that install their own file
 * operations or move a folder undo that at their end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/privatefs/errors.h"
#include "internal/tcf/annotate/artifact_tags.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/file_ops.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_test_util.h"

namespace torvelin::tcf {
namespace {

using base::Result;
using testutil::NewEvent;

class RecordUpdate : public testutil::StoreFixture {};

// The names in dir, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST_F(RecordUpdate, WritesOnlyWhatMutateAsksFor) {
  const std::string id = MakeArtifact();
  const std::string before = testing::ReadFileOrDie(RecordPath(kKindMemory, id));

  // Declined: the change stays in memory.
  auto kept = GetStore().UpdateArtifactRecord(kKindMemory, id, [](Artifact& a) -> Result<bool> {
    a.Name = "declined";
    return false;
  });
  ASSERT_TRUE(kept) << kept.error().Message();
  // mutate works on the very record that UpdateArtifactRecord returns, so the declined name shows
  // in the result although nothing was written.
  EXPECT_EQ(kept->Name, "declined");
  EXPECT_EQ(testing::ReadFileOrDie(RecordPath(kKindMemory, id)), before);

  // Failed: the mutation's own error, nothing written.
  const base::Error refusal = base::NewError("refused");
  auto failed = GetStore().UpdateArtifactRecord(kKindMemory, id, [&](Artifact& a) -> Result<bool> {
    a.Name = "failed";
    return std::unexpected(refusal);
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), refusal));
  EXPECT_EQ(testing::ReadFileOrDie(RecordPath(kKindMemory, id)), before);

  // Accepted.
  auto written = GetStore().UpdateArtifactRecord(kKindMemory, id, [](Artifact& a) -> Result<bool> {
    a.Name = "renamed.md";
    return true;
  });
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(Record(kKindMemory, id).Name, "renamed.md");
}

// The flush writes every record left behind its log and flushes each record folder once for all
// of them (each record replaced one in place); a folder flush that fails is told.
TEST_F(RecordUpdate, TheFlushFlushesEachRecordFolderOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(MakeArtifact(kKindSkill));
    ASSERT_FALSE(
        GetStore().AppendEvent(kKindSkill, NewEvent(ids.back(), kEventTypeCreate, "", "", 1)));
  }
  ids.push_back(MakeArtifact(kKindMemory));
  ASSERT_FALSE(
      GetStore().AppendEvent(kKindMemory, NewEvent(ids.back(), kEventTypeCreate, "", "", 1)));
  // Notes each record folder the flush asks to sync. With Fail unset it goes on to the real sync;
  // otherwise it returns Fail without syncing.
  struct RecordDirs : FileOps {
    std::vector<std::string> Synced;
    base::Error Fail;
    base::Error SyncRecordDir(const privatefs::Root& root, std::string_view rel) override {
      Synced.emplace_back(rel);
      return Fail ? Fail : FileOps::SyncRecordDir(root, rel);
    }
  };
  auto ops = std::make_shared<RecordDirs>();
  std::vector<std::string>& dirs = ops->Synced;
  GetStore().SetFileOps(ops);
  ASSERT_FALSE(GetStore().FlushRecords());
  std::sort(dirs.begin(), dirs.end());
  // Four records in two folders must give two entries; a sync for each record would list
  // tcf/skills three times. The list is sorted first because the order of the folders does not
  // matter.
  EXPECT_EQ(dirs, (std::vector<std::string>{"tcf/memories", "tcf/skills"}));
  for (size_t i = 0; i < ids.size(); ++i) {
    Artifact rec;
    // The last id is the memory, the ones before it are skills: of four ids, i = 2 gives 3 < 4, a
    // skill, and i = 3 gives 4 < 4, the memory.
    const std::string kind = i + 1 < ids.size() ? kKindSkill : kKindMemory;
    // Decoded from the file itself: a read through the store brings the record up to the log's
    // tail, and could show the right count even if the flush had written nothing.
    ASSERT_FALSE(base::DecodeJson(testing::ReadFileOrDie(RecordPath(kind, ids[i])), &rec));
    EXPECT_EQ(rec.EventCount, 1u);
  }

  // The first flush wrote the records that were behind, so another append is needed to give the
  // second one a folder to sync.
  ASSERT_FALSE(GetStore().AppendEvent(
      kKindSkill,
      NewEvent(ids[0], kEventTypeUpdate, Record(kKindSkill, ids[0]).HeadEventHash, "", 2)));
  ops->Fail = base::NewError("disk gone");
  const base::Error err = GetStore().FlushRecords();
  EXPECT_TRUE(base::Is(err, ops->Fail)) << (err ? err.Message() : "no error");
  GetStore().SetFileOps(nullptr);
}

// Every write checks the store's folders anew: a record folder or an event folder swapped for a
// link between two skills refuses the second skill's writes and reads, and nothing lands where
// the link leads.
TEST_F(RecordUpdate, AFolderSwappedForALinkBetweenTwoSkillsIsRefused) {
  for (const std::string folder : {"tcf/skills", "events/skills"}) {
    SCOPED_TRACE(folder);
    const std::string first = MakeArtifact(kKindSkill);
    Append(kKindSkill, NewEvent(first, kEventTypeCreate, "", "", 1));
    const std::string outside = tmp_.Join("outside");
    ASSERT_EQ(::rename(Path(folder).c_str(), outside.c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), Path(folder).c_str()), 0);
    const std::vector<std::string> before = Names(outside);

    Artifact second = testutil::NewRecord(kKindSkill);
    base::Error wrote = GetStore().WriteArtifact(second);
    base::Error appended = GetStore().AppendEvent(
        kKindSkill, NewEvent(second.ArtifactID, kEventTypeCreate, "", "", 1));
    // With tcf/skills swapped, the record write itself must fail, and the append's result is not
    // looked at. With events/skills swapped, the record lands in its real folder and it is the
    // append that must be refused.
    if (folder == "tcf/skills") {
      EXPECT_TRUE(wrote) << "a record written through the link";
    } else {
      EXPECT_FALSE(wrote) << wrote.Message();
      EXPECT_TRUE(base::Is(appended, privatefs::ErrLinkOrNonDirectory)) << appended.Message();
    }
    EXPECT_EQ(Names(outside), before);

    // unlink removes the link, not the folder it leads to. The rename then puts the real folder
    // back, which also frees the outside name for the next round.
    ASSERT_EQ(::unlink(Path(folder).c_str()), 0);
    ASSERT_EQ(::rename(outside.c_str(), Path(folder).c_str()), 0);
  }
}

TEST_F(RecordUpdate, MissingRecordOrBadKindTouchesNothing) {
  const std::string id = NewID();
  bool called = false;
  auto mutate = [&](Artifact&) -> Result<bool> {
    called = true;
    return true;
  };
  // The lock attempt finds no log, then ReadArtifact finds no record, and that error is returned
  // before the events folder or an empty log would be made.
  auto missing = GetStore().UpdateArtifactRecord(kKindMemory, id, mutate);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Message();
  EXPECT_FALSE(FileExists(LogPath(kKindMemory, id)));
  EXPECT_FALSE(FileExists(RecordPath(kKindMemory, id)));

  // "memories" is the folder's name, not the kind, so ValidateKind refuses it before a lock is
  // taken or a file opened.
  auto bad_kind = GetStore().UpdateArtifactRecord("memories", id, mutate);
  ASSERT_FALSE(bad_kind);
  EXPECT_EQ(bad_kind.error().Message(), "tcf: kind: security: unsafe identifier");
  EXPECT_FALSE(called);
}

TEST_F(RecordUpdate, RecordWithoutLogGetsAnEmptyLogAndAppendsStillWork) {
  const std::string id = MakeArtifact(kKindSkill);
  auto updated = GetStore().UpdateArtifactRecord(kKindSkill, id, [](Artifact& a) -> Result<bool> {
    a.Tags = {"x"};
    return true;
  });
  ASSERT_TRUE(updated) << updated.error().Message();
  ASSERT_TRUE(FileExists(LogPath(kKindSkill, id)));
  // The log was made just to carry the flock. It holds no event, so the chain appended below
  // starts on it as on a new log.
  EXPECT_EQ(testing::ReadFileOrDie(LogPath(kKindSkill, id)), "");

  const std::vector<std::string> hashes = AppendChain(kKindSkill, id, 2);
  Artifact rec = Record(kKindSkill, id);
  EXPECT_EQ(rec.EventCount, 2u);
  EXPECT_EQ(rec.HeadEventHash, hashes.back());
  EXPECT_EQ(rec.Tags, std::vector<std::string>{"x"});
}

using testutil::FlockWaiterOn;

TEST_F(RecordUpdate, WaitsForTheLogLockOfAnotherWriter) {
  const std::string id = MakeArtifact();
  AppendChain(kKindMemory, id, 1);
  // Another process appending holds an exclusive flock on the log; a second open file description
  // in this process excludes the same way.
  int fd = ::open(LogPath(kKindMemory, id).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  std::atomic<bool> mutated{false};
  std::atomic<bool> done{false};
  std::thread updater([&] {
    auto r = GetStore().UpdateArtifactRecord(kKindMemory, id, [&](Artifact& a) -> Result<bool> {
      mutated = true;
      a.Name = "after-lock";
      return true;
    });
    EXPECT_TRUE(r) << r.error().Message();
    done = true;
  });
  bool waiting = false;
  // Also stops if the updater finishes without having waited, which the check after the loop then
  // reports; otherwise it polls for up to about 10 s.
  for (int i = 0; i < 2000 && !waiting && !done; ++i) {
    waiting = FlockWaiterOn(st.st_ino);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waiting);
  // mutate runs inside WithArtifactLocked, after the log's lock is granted, so it cannot have been
  // called while fd holds that lock.
  EXPECT_FALSE(mutated);
  ASSERT_EQ(::flock(fd, LOCK_UN), 0);
  ::close(fd);
  updater.join();
  EXPECT_TRUE(mutated);
  EXPECT_EQ(Record(kKindMemory, id).Name, "after-lock");
}

// Appenders and taggers race on one artifact. A tag change that rewrote the record from a copy
// read before an append finished would drop that append's head and count.
TEST_F(RecordUpdate, ConcurrentAppendsAndTagChangesLoseNothing) {
  const std::string id = MakeArtifact();
  AppendChain(kKindMemory, id, 1);

  constexpr int kAppenders = 4, kAppendsEach = 12, kTaggers = 4, kTagsEach = 10;
  // Starts at 1 for the event appended above: 4 appenders with 12 appends each should bring the
  // log to 49 events.
  std::atomic<int> appended{1};
  std::atomic<int> seq{100};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAppenders; ++t) {
    threads.emplace_back([&] {
      int done = 0;
      for (int attempt = 0; done < kAppendsEach && attempt < 1000; ++attempt) {
        auto rec = GetStore().ReadArtifact(kKindMemory, id);
        ASSERT_TRUE(rec) << rec.error().Message();
        Event ev = NewEvent(id, kEventTypeUpdate, rec->HeadEventHash, "", seq++);
        base::Error err = GetStore().AppendEvent(kKindMemory, ev);
        if (!err) {
          ++done;
          ++appended;
        } else {
          // The head was read without holding the lock, so another appender may have moved it
          // since. A parent mismatch is therefore expected, and the loop tries again from the new
          // head; any other error fails the test.
          ASSERT_TRUE(base::Is(err, ErrParentHashMismatch)) << err.Message();
        }
      }
      EXPECT_EQ(done, kAppendsEach);
    });
  }
  std::vector<std::string> want_tags;
  for (int t = 0; t < kTaggers; ++t) {
    for (int i = 0; i < kTagsEach; ++i) {
      want_tags.push_back("t" + std::to_string(t) + "-" + std::to_string(i));
    }
    // t is captured by value because the outer loop changes it while this thread is already
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTagsEach; ++i) {
        const std::string tag = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto added = AddArtifactTag(GetStore(), kKindMemory, id, tag);
        ASSERT_TRUE(added) << added.error().Message();
        // A scratch tag added and removed again churns the record without changing the result.
        ASSERT_TRUE(AddArtifactTag(GetStore(), kKindMemory, id, "scratch-" + tag));
        ASSERT_TRUE(RemoveArtifactTag(GetStore(), kKindMemory, id, "scratch-" + tag));
      }
    });
  }
  for (std::thread& th : threads) th.join();

  auto events = GetStore().ReadEvents(kKindMemory, id);
  ASSERT_TRUE(events) << events.error().Message();
  ASSERT_EQ(static_cast<int>(events->size()), appended.load());
  base::Error chain = VerifyChain(*events);
  EXPECT_FALSE(chain) << chain.Message();

  Artifact rec = Record(kKindMemory, id);
  EXPECT_EQ(rec.EventCount, events->size());
  EXPECT_EQ(rec.HeadEventHash, events->back().Hash);
  EXPECT_EQ(rec.BranchHeads["main"], events->back().Hash);
  std::sort(want_tags.begin(), want_tags.end());
  // Compared element by element with the 40 sorted tags t0-0 to t3-9, so a lost tag, a duplicate
  // or a leftover scratch tag fails.
  EXPECT_EQ(rec.Tags, want_tags);
}

}  // namespace
}  // namespace torvelin::tcf
