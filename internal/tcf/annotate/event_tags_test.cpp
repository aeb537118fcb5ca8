/*
 * Runs the event-tag operations on a store on disk and checks a change from up to three sides: the
 * list it returns, the record loaded afterwards and the sidecar's bytes. Cases that need no log
 * use a bare new ID, which works because a change takes the lock without requiring an artifact.
 * The concurrent cases give each worker its own tag names, so the expected list is the same for
 * any interleaving.
 */
#include "internal/tcf/annotate/event_tags.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using testing::ReadFileOrDie;
using testing::WriteFileOrDie;
using testutil::NewEvent;
using Tags = std::vector<std::string>;

// Made-up keys, usable because the operations never look a hash up in the log. kH1 sorts before
// kH2, which fixes the order of their lists in the written file.
const std::string kH1(64, '1');
const std::string kH2(64, '2');

class EventTags : public testutil::StoreFixture {
 protected:
  // Spells the path out again, as the helper in event_tags.cpp is local to that file; a change of
  // the layout there has to be repeated here.
  std::string SidecarPath(std::string_view kind, const std::string& id) {
    return Path("eventTags/" + KindDir(kind) + "/" + id + ".json");
  }

  // Uses EXPECT, since gtest's ASSERT macros cannot stand in a function that returns a value.
  // After a failure the caller gets an empty list, so its own comparison fails too.
  Tags Add(std::string_view kind, const std::string& id, const std::string& hash,
           const std::string& tag) {
    auto got = AddEventTag(GetStore(), kind, id, hash, tag);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : Tags{};
  }
};

TEST_F(EventTags, AddKeepsListsSortedAndWritesTheSidecar) {
  const std::string id = NewID();
  EXPECT_EQ(Add(kKindSkill, id, kH2, "c"), Tags{"c"});
  EXPECT_EQ(Add(kKindSkill, id, kH2, "a"), (Tags{"a", "c"}));
  EXPECT_EQ(Add(kKindSkill, id, kH1, "b"), Tags{"b"});
  const std::string written = ReadFileOrDie(SidecarPath(kKindSkill, id));
  // Doubled braces are fmt's escape for single ones. kH1 comes first although it was added last,
  // because ByHash is an ordered map; the text ends without a line feed.
  EXPECT_EQ(written, fmt::format(R"({{
  "artifactId": "{}",
  "kind": "skill",
  "byHash": {{
    "{}": [
      "b"
    ],
    "{}": [
      "a",
      "c"
    ]
  }}
}})",
                                 id, kH1, kH2));

  // The same tag again: the same list, the file as it was.
  EXPECT_EQ(Add(kKindSkill, id, kH2, "a"), (Tags{"a", "c"}));
  // A tag already in the list makes the change report that there is nothing to write, while the
  // full list is still returned.
  EXPECT_EQ(ReadFileOrDie(SidecarPath(kKindSkill, id)), written);
}

TEST_F(EventTags, RemoveDropsEmptyHashesAndAlwaysWrites) {
  const std::string id = NewID();
  Add(kKindMemory, id, kH1, "only");
  Add(kKindMemory, id, kH2, "x");
  Add(kKindMemory, id, kH2, "y");

  auto rest = RemoveEventTag(GetStore(), kKindMemory, id, kH2, "x");
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(*rest, Tags{"y"});
  // Taking the last tag erases the hash itself, so the empty list returned here means success with
  // nothing left.
  auto none = RemoveEventTag(GetStore(), kKindMemory, id, kH1, "only");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  auto file = LoadEventTagsFile(GetStore(), kKindMemory, id);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->ByHash.size(), 1u);
  EXPECT_EQ(file->ByHash.count(kH1), 0u);

  // No sidecar yet: one is created holding an empty byHash.
  const std::string fresh = NewID();
  // Unlike adding a present tag, a removal asks for the write even when the hash is unknown, which
  // is what creates this file.
  auto empty = RemoveEventTag(GetStore(), kKindTool, fresh, kH1, "a");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(ReadFileOrDie(SidecarPath(kKindTool, fresh)),
            "{\n  \"artifactId\": \"" + fresh + "\",\n  \"kind\": \"tool\",\n  \"byHash\": {}\n}");
}

TEST_F(EventTags, LoadReadsOverTheRequestedRecord) {
  const std::string id = NewID();
  auto missing = LoadEventTagsFile(GetStore(), kKindMemory, id);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(missing->ArtifactID, id);
  EXPECT_EQ(missing->Kind, "memory");
  EXPECT_TRUE(missing->ByHash.empty());

  Add(kKindMemory, id, kH1, "seed");
  const std::string path = SidecarPath(kKindMemory, id);
  // The kind key is left out on purpose: the loader fills in the requested ID and kind before
  // reading, so only keys in the file can replace them.
  WriteFileOrDie(path, R"({"artifactId": "other", "byHash": null})");
  auto nulled = LoadEventTagsFile(GetStore(), kKindMemory, id);
  ASSERT_TRUE(nulled) << nulled.error().Message();
  EXPECT_EQ(nulled->ArtifactID, "other") << "the file's own members win";
  EXPECT_EQ(nulled->Kind, "memory");
  EXPECT_TRUE(nulled->ByHash.empty());

  // A change writes back to the file that was read, now naming the requested artifact.
  EXPECT_EQ(Add(kKindMemory, id, kH1, "t"), Tags{"t"});
  auto fixed = LoadEventTagsFile(GetStore(), kKindMemory, id);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->ArtifactID, id);
  struct stat st;
  // The write path is built from the record's own members. If the change did not set ArtifactID
  // back to the requested ID first, the tag would land in other.json and the file that was read
  // would stay stale.
  EXPECT_NE(::stat(SidecarPath(kKindMemory, "other").c_str(), &st), 0);

  // Valid JSON of the wrong shape, a string where a list belongs. The load fails before the change
  // function is called, so neither operation below reaches its write.
  WriteFileOrDie(path, R"({"byHash": {"h": "not a list"}})");
  auto bad = LoadEventTagsFile(GetStore(), kKindMemory, id);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("tcf: parse event tags: "))
      << bad.error().Message();
  // A failed change leaves the file as it was.
  EXPECT_FALSE(AddEventTag(GetStore(), kKindMemory, id, kH1, "x"));
  EXPECT_FALSE(RemoveEventTag(GetStore(), kKindMemory, id, kH1, "x"));
  EXPECT_EQ(ReadFileOrDie(path), R"({"byHash": {"h": "not a list"}})");

  // One byte over the limit of 16 << 20 = 16777216 bytes. The message speaks of reading, not
  // parsing: the size stops the load before the blanks are looked at as JSON.
  WriteFileOrDie(path, std::string(kMaxEventTagsFileBytes + 1, ' '));
  auto big = LoadEventTagsFile(GetStore(), kKindMemory, id);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "tcf: read event tags: tcf: private sidecar exceeds limit");
}

TEST_F(EventTags, TagsOfOneEventAndOfTheWholeLog) {
  const std::string id = MakeArtifact();
  Event first = NewEvent(id, kEventTypeCreate, "", "", 1);
  first.EventTags = {"own-b", "own-a"};
  const std::string h1 = Append(kKindMemory, first);
  Event second = NewEvent(id, kEventTypeUpdate, h1, "", 2);
  second.EventTags = {"own-a", "own-c"};
  Append(kKindMemory, second);

  Add(kKindMemory, id, h1, "own-a");
  Add(kKindMemory, id, h1, "side");
  Add(kKindMemory, id, kH2, "gone");  // under a hash no longer in the active log

  // EventTagsFor does not read the log; it trusts the caller for the event's own tags. Hence {a,
  // b} joined with the sidecar's {own-a, side} gives four tags, and the logged own-b is absent.
  auto one = EventTagsFor(GetStore(), kKindMemory, id, h1, Tags{"b", "a"});
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, (Tags{"a", "b", "own-a", "side"}));
  // No list exists under kH1, so the result is own_tags alone, with the duplicate z collapsed by
  // the set.
  auto unknown = EventTagsFor(GetStore(), kKindMemory, id, kH1, Tags{"z", "z"});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, Tags{"z"});

  auto all = ListAllEventTags(GetStore(), kKindMemory, id);
  ASSERT_TRUE(all) << all.error().Message();
  // own-a occurs in both events and in the sidecar but is listed once; gone comes from the sidecar
  // only.
  EXPECT_EQ(*all, (Tags{"gone", "own-a", "own-b", "own-c", "side"}));

  // The log is read before the sidecar, so an unreadable log fails the listing although the
  // sidecar is still good.
  WriteFileOrDie(LogPath(kKindMemory, id), "{broken\n");
  auto broken = ListAllEventTags(GetStore(), kKindMemory, id);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("tcf: parse event")) << broken.error().Message();
}

TEST_F(EventTags, ConcurrentChangesInOneProcessLoseNothing) {
  const std::string id = NewID();
  constexpr int kThreads = 8, kEach = 8;
  std::vector<std::thread> threads;
  Tags want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i)
      want.push_back("t" + std::to_string(t) + "-" + std::to_string(i));
    // t is captured by value because the loop goes on changing it; the other captures are
    // references, which stay valid since the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      // Two stores on one root, as the daemon and a command thread would have.
      Store other(root_);
      for (int i = 0; i < kEach; ++i) {
        // Even rounds go through the shared store and odd ones through the thread's own, so the
        // lock has to hold across Store objects as well as within one.
        Store& s = i % 2 ? other : GetStore();
        auto got =
            AddEventTag(s, kKindMemory, id, kH1, "t" + std::to_string(t) + "-" + std::to_string(i));
        // Inside the lambda a failed ASSERT returns from this thread's function only; the other
        // threads run on and the final comparison still takes place.
        ASSERT_TRUE(got) << got.error().Message();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::sort(want.begin(), want.end());
  auto file = LoadEventTagsFile(GetStore(), kKindMemory, id);
  ASSERT_TRUE(file) << file.error().Message();
  // All 8 * 8 = 64 tags must be there. A load and write that overlapped with another would drop
  // the tag written in between.
  EXPECT_EQ(file->ByHash[kH1], want);
}

// Two processes, each with its own Store, adding and removing tags of one artifact's events: the
// sidecar changes exclude each other through the artifact's log lock, as record updates do.
TEST_F(EventTags, TwoProcessesLoseNoChange) {
  const std::string id = MakeArtifact();
  AppendChain(kKindMemory, id, 1);
  constexpr int kEach = 100;
  // The callback answers with a bool because gtest failures recorded in a child process do not
  // reach the parent's results.
  ASSERT_TRUE(testutil::RunInChildren(2, [&](int p) {
    Store mine(root_);
    for (int i = 0; i < kEach; ++i) {
      const std::string tag = "p" + std::to_string(p) + "-" + std::to_string(i);
      // A Result is true on success, hence the negation.
      if (!AddEventTag(mine, kKindMemory, id, kH1, tag)) return false;
      // Every fourth tag is taken back, so removals race with additions too.
      if (i % 4 == 3 && !RemoveEventTag(mine, kKindMemory, id, kH1, tag)) return false;
    }
    return true;
  }));
  Tags want;
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kEach; ++i) {
      // Of i = 0 to 99, the 25 values 3, 7, ..., 99 were removed again, leaving 75 tags per
      // process and 150 in all.
      if (i % 4 != 3) want.push_back("p" + std::to_string(p) + "-" + std::to_string(i));
    }
  }
  // Needed because byte order differs from counting order: "p0-10" comes before "p0-2" in the
  // stored list.
  std::sort(want.begin(), want.end());
  auto file = LoadEventTagsFile(GetStore(), kKindMemory, id);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->ByHash[kH1], want);
}

}  // namespace
}  // namespace torvelin::tcf
