#pragma once
// Fixtures for the retention-pass tests: a real store with conversations (eviction_test_util.h),
// memories with chosen event types, aged blob files and a digest of every file of the store.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/retention/eviction_test_util.h"
#include "internal/retention/gc_report.h"
#include "internal/retention/retention_config.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::retention::testutil {

class PassFixture : public ConversationFixture {
 protected:
  // An artifact of kind whose main branch holds one event per type, stamped TestTime(1..n).
  // Returns its id; the event hashes go to hashes when given.
  std::string ArtifactWith(std::string_view kind, const std::vector<std::string>& types,
                           std::vector<std::string> tags = {},
                           std::vector<std::string>* hashes = nullptr) {
    tcf::Artifact a = tcf::testutil::NewRecord(kind);
    a.CreatedAt = NextCreatedAt();
    a.Tags = std::move(tags);
    base::Error err = GetStore().WriteArtifact(a);
    EXPECT_FALSE(err) << err.Message();
    std::string parent;
    for (size_t i = 0; i < types.size(); ++i) {
      tcf::Event ev = tcf::testutil::NewEvent(a.ArtifactID, types[i], parent, "",
                                              static_cast<std::int64_t>(i + 1));
      parent = Append(kind, ev);
      if (hashes != nullptr) hashes->push_back(parent);
    }
    return a.ArtifactID;
  }

  // A conversation whose one attachment (content H(c), 4096 bytes) was last mentioned forty
  // days before the clock, with its blob file two hours old: eviction and collection take it.
  std::string ConversationWithOldAttachment(char c, std::vector<std::string> tags = {}) {
    tcf::Artifact a = tcf::testutil::NewRecord(tcf::kKindConversation);
    a.CreatedAt = NextCreatedAt();
    a.Tags = std::move(tags);
    base::Error err = GetStore().WriteArtifact(a);
    EXPECT_FALSE(err) << err.Message();
    AppendConv(a.ArtifactID, tcf::kEventTypeCreate, tcf::kFormatConversationV1,
               {Turn("t1", TestTime(1))}, {Att(c, 4096)}, TestTime(1));
    PutBlob(H(c), std::chrono::hours(2));
    return a.ArtifactID;
  }

  // Creation times one second apart, so that listings follow the order of making.
  base::Time NextCreatedAt() { return TestTime(0).Add(std::chrono::seconds(created_++)); }
  int created_ = 0;

  void PutBlob(const std::string& name, base::Duration age) {
    std::string path = Blobs().Path(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    torvelin::testing::WriteFileOrDie(path, std::string(4096, 'x'));
    base::Time t = clock_.Now().Add(-age);
    struct timespec times[2] = {{t.UnixSeconds(), 0}, {t.UnixSeconds(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  static Config Settings(bool attachments_only, std::int64_t keep_last_n) {
    Config c;
    c.AttachmentsOnly = attachments_only;
    c.KeepLastNSnapshots = keep_last_n;
    return c;
  }

  // Each action as "op kind artifact detail bytes".
  static std::vector<std::string> Actions(const GCReport& report) {
    std::vector<std::string> out;
    for (const GCAction& a : report.Actions) {
      out.push_back(a.Op + " " + a.Kind + " " + a.ArtifactID + " " + a.Detail + " " +
                    std::to_string(a.BytesSaved));
    }
    return out;
  }

  // The types of the active log's events, in order.
  std::vector<std::string> Types(std::string_view kind, const std::string& id) {
    auto events = GetStore().ReadEvents(kind, id);
    EXPECT_TRUE(events) << events.error().Message();
    std::vector<std::string> out;
    if (events) {
      for (const tcf::Event& e : *events) out.push_back(e.Type);
    }
    return out;
  }

  // The hashes of the merged history (archive and active log).
  std::vector<std::string> History(std::string_view kind, const std::string& id) {
    auto events = GetStore().ReadEventsIncludingCompacted(kind, id);
    EXPECT_TRUE(events) << events.error().Message();
    std::vector<std::string> out;
    if (events) {
      for (const tcf::Event& e : *events) out.push_back(e.Hash);
    }
    return out;
  }

  // Every file below the store root with its content.
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file() && entry.path().filename() != ".restore.lock") {
        out[entry.path().string()] = torvelin::testing::ReadFileOrDie(entry.path().string());
      }
    }
    return out;
  }
};

}  // namespace torvelin::retention::testutil
