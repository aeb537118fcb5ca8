#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/context_values.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/opaque.h"
#include "internal/adapter/tool_import.h"
#include "internal/atomicfile/concurrent_writer_test_util.h"
#include "internal/base/hash.h"
#include "internal/platform/fault_sys_calls.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::adapter {
namespace {

using testutil::DecodeMemory;
using testutil::EncodeMemory;
using testutil::TestProvenance;

class OpaqueReplayTest : public testutil::StoreFixture {
 protected:
  std::string Import(const std::string& path) {
    auto ids = ImportOpaque(base::Background(), *store_, tcf::kKindMemory, path, EncodeMemory,
                            TestProvenance());
    EXPECT_TRUE(ids.has_value()) << ids.error().Message();
    return ids && !ids->empty() ? ids->front() : "";
  }
  std::string Head(const std::string& id) {
    auto last = store_->LastEvent(tcf::kKindMemory, id);
    EXPECT_TRUE(last.has_value() && last->Found);
    return last->Header.Hash;
  }
  void Append(tcf::Event ev) { ASSERT_FALSE(store_->AppendEvent(tcf::kKindMemory, std::move(ev))); }
};

TEST_F(OpaqueReplayTest, ExportRoundTripsByteForByte) {
  const std::string bytes =
      "no final newline\r\n<tag> & \"q\" \xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8\t\x01 end";
  const std::string id = Import(Put("src/MEMORY.md", bytes));
  const std::string dest = root_ + "/out/deep/MEMORY.md";
  ASSERT_FALSE(ExportOpaque(base::Background(), *store_, tcf::kKindMemory, id, dest, DecodeMemory));
  EXPECT_EQ(testing::ReadFileOrDie(dest), bytes);
  struct stat st;
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Importing the exported file at its source path again changes nothing.
  EXPECT_EQ(Import(root_ + "/src/MEMORY.md"), id);
  EXPECT_EQ(Events(tcf::kKindMemory, id).size(), 1u);
}

TEST_F(OpaqueReplayTest, SideBranchContentIsNotMainContent) {
  const std::string id = Import(Put("MEMORY.md", "main v1\n"));
  const auto events = Events(tcf::kKindMemory, id);
  tcf::Event fork =
      NewAdapterEvent(id, tcf::kEventTypeFork, ImportTime(), "d", "a", "v", "", {}, Head(id));
  fork.Branch = "side";
  fork.ForkFromEventID = events[0].EventID;
  Append(fork);
  tcf::Event side = NewAdapterEvent(id, tcf::kEventTypeUpdate, ImportTime(), "d", "a", "v", "",
                                    *EncodeMemory("side only\n"), Head(id));
  side.Branch = "side";
  Append(side);

  auto replayed = ReplayOpaqueContent(*store_, tcf::kKindMemory, id, DecodeMemory);
  ASSERT_TRUE(replayed.has_value()) << replayed.error().Message();
  EXPECT_EQ(replayed->Content, "main v1\n");

  // A change on main after the side branch is still main's; the import parents it on main.
  testing::WriteFileOrDie(root_ + "/MEMORY.md", "main v2\n");
  EXPECT_EQ(Import(root_ + "/MEMORY.md"), id);
  replayed = ReplayOpaqueContent(*store_, tcf::kKindMemory, id, DecodeMemory);
  ASSERT_TRUE(replayed.has_value()) << replayed.error().Message();
  EXPECT_EQ(replayed->Content, "main v2\n");
}

TEST_F(OpaqueReplayTest, RedactionSnapshotsAndTombstones) {
  const std::string id = Import(Put("MEMORY.md", "secret\n"));
  tcf::Event null_snapshot = NewAdapterEvent(id, tcf::kEventTypeSnapshot, ImportTime(), "d", "a",
                                             "v", "", base::RawJSON{"null"}, Head(id));
  Append(null_snapshot);
  auto replayed = ReplayOpaqueContent(*store_, tcf::kKindMemory, id, DecodeMemory);
  ASSERT_TRUE(replayed.has_value()) << replayed.error().Message();
  EXPECT_EQ(replayed->Content, "secret\n");

  Append(
      NewAdapterEvent(id, tcf::kEventTypeRedaction, ImportTime(), "d", "a", "v", "", {}, Head(id)));
  // The store tombstones the record with the redaction; a record that lost the mark still
  // replays to the empty text.
  auto record = store_->ReadArtifact(tcf::kKindMemory, id);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->Tombstoned);
  const std::string dest = Put("out/MEMORY.md", "old");
  auto err = ExportOpaque(base::Background(), *store_, tcf::kKindMemory, id, dest, DecodeMemory);
  EXPECT_TRUE(base::Is(err, ErrArtifactTombstoned));
  EXPECT_EQ(testing::ReadFileOrDie(dest), "old");

  record->Tombstoned = false;
  ASSERT_FALSE(store_->WriteArtifact(*record));
  err = ExportOpaque(base::Background(), *store_, tcf::kKindMemory, id, dest, DecodeMemory);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(testing::ReadFileOrDie(dest), "");

  auto failing = ReplayOpaqueContent(*store_, tcf::kKindMemory, Import(Put("b.md", "b")),
                                     [](const tcf::Event&) -> base::Result<std::string> {
                                       return std::unexpected(base::NewError("bad"));
                                     });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().Message(), "adapter: bad");
}

// A baseline is the full state another device's head stood for (a checkpoint taken in, or an
// inbound event adopted over local history): it replays as that state, and what follows it on top.
TEST_F(OpaqueReplayTest, ABaselineReplaysAsTheStateItCarries) {
  auto baseline = [&](const std::string& id, const std::string& text) {
    tcf::Event b = NewAdapterEvent(id, tcf::kEventTypeBaseline, ImportTime(), "dev-a", "a", "v", "",
                                   *EncodeMemory(text), "");
    b.AlignedHead = std::string(64, 'a');
    b.AlignedEventID = tcf::NewID();
    ASSERT_FALSE(store_->AdoptBaseline(tcf::kKindMemory, b));
  };
  auto replay = [&](const std::string& id) {
    auto r = ReplayOpaqueContent(*store_, tcf::kKindMemory, id, DecodeMemory);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->Content : "(failed)";
  };
  // Only the baseline (a new device's first state, from a checkpoint): exported over the file's
  // other text, which an empty replay would have left there as if written.
  const std::string fresh = tcf::NewID();
  baseline(fresh, "Ship on Fridays.\n");
  EXPECT_EQ(replay(fresh), "Ship on Fridays.\n");
  const std::string dest = Put("out/MEMORY.md", "Be brief.\n");
  base::Error err =
      ExportOpaque(base::Background(), *store_, tcf::kKindMemory, fresh, dest, DecodeMemory);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(testing::ReadFileOrDie(dest), "Ship on Fridays.\n");

  // Adopted over local history: the baseline's state, not the older local text; an edit made on
  // top of it comes after it.
  const std::string local = Import(Put("MEMORY.md", "local\n"));
  baseline(local, "from the other device\n");
  EXPECT_EQ(replay(local), "from the other device\n");
  testing::WriteFileOrDie(root_ + "/MEMORY.md", "edited on top\n");
  EXPECT_EQ(Import(root_ + "/MEMORY.md"), local);
  EXPECT_EQ(replay(local), "edited on top\n");
}

// A memory's events each hold its whole text: the replay answers from the newest one, and reads
// no more of a long history than that (a fresh store: nothing of the log is in memory). A newest
// event whose bytes no longer match its hash is not taken: the whole log is checked and refused.
TEST_F(OpaqueReplayTest, ReplayReadsTheNewestTextOnlyAndChecksIt) {
  const std::string path = Put("MEMORY.md", "v0\n");
  const std::string id = Import(path);
  std::string newest;
  for (int i = 1; i <= 16; ++i) {
    newest = std::string(64 << 10, static_cast<char>('a' + i)) + "\n";
    testing::WriteFileOrDie(path, newest);
    ASSERT_EQ(Import(path), id);
  }
  const std::string log = root_ + "/store/" + tcf::EventsRel(tcf::kKindMemory, id);
  const std::string bytes = testing::ReadFileOrDie(log);
  ASSERT_GT(bytes.size(), 16u * (64 << 10));

  store_ = std::make_unique<tcf::Store>(root_ + "/store");
  const int64_t before = testing::ProcessBytesRead();
  auto replayed = ReplayOpaqueContent(*store_, tcf::kKindMemory, id, DecodeMemory);
  const int64_t read = testing::ProcessBytesRead() - before;
  ASSERT_TRUE(replayed.has_value()) << replayed.error().Message();
  EXPECT_EQ(replayed->Content, newest);
  EXPECT_LT(read, 3 * (64 << 10));

  // The newest text altered in place (the same length: still a well-formed line).
  std::string altered = bytes;
  const size_t at = altered.rfind(std::string(64, 'q'));
  ASSERT_NE(at, std::string::npos);
  altered.replace(at, 64, std::string(64, 'z'));
  testing::WriteFileOrDie(log, altered);
  store_ = std::make_unique<tcf::Store>(root_ + "/store");
  replayed = ReplayOpaqueContent(*store_, tcf::kKindMemory, id, DecodeMemory);
  ASSERT_FALSE(replayed.has_value());
  EXPECT_NE(replayed.error().Message().find("event log is invalid"), std::string::npos)
      << replayed.error().Message();
}

// An in-memory secret store for the tool dedup.
class FakeSecrets : public SecretsReconciler {
 public:
  std::map<std::string, std::string> Values;  // of the one tool under test
  std::vector<std::string> Deleted;
  base::Error Delete(const std::string&, const std::string& key) override {
    Deleted.push_back(key);
    Values.erase(key);
    return {};
  }
  base::Result<std::string> Get(const std::string&, const std::string& key) override {
    auto it = Values.find(key);
    if (it == Values.end()) return std::unexpected(base::ErrNotExist);
    return it->second;
  }
  base::Result<std::vector<std::string>> ListForArtifact(const std::string&) override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : Values) keys.push_back(k);
    return keys;
  }
  base::Error UnlinkToolSecret(const std::string&, const std::string&) override { return {}; }
};

TEST_F(OpaqueReplayTest, ToolImportUnchanged) {
  auto encode_tool = [](std::string_view b) {
    return tcf::EncodePayload(tcf::ToolPayload{tcf::kFormatMCPV1, std::string(b)});
  };
  auto ids = ImportOpaque(base::Background(), *store_, tcf::kKindTool, Put("mcp.json", "{}"),
                          encode_tool, TestProvenance());
  ASSERT_TRUE(ids.has_value());
  const std::string id = ids->front();
  const base::RawJSON same = *encode_tool("{}");
  const base::RawJSON other = *encode_tool("{\"x\":1}");

  struct Case {
    std::string Name;
    std::map<std::string, std::string> Stored;
    ToolSecrets Extracted;
    bool OtherPayload;
    bool Want;
    std::vector<std::string> WantPruned;
  };
  const Case cases[] = {
      {"equal", {{"s.A", "1"}}, {{"s.A", "1"}}, false, true, {}},
      {"payload differs", {{"s.A", "1"}}, {{"s.A", "1"}}, true, false, {}},
      {"value differs", {{"s.A", "1"}}, {{"s.A", "2"}}, false, false, {}},
      {"key missing from store", {}, {{"s.A", "1"}}, false, false, {}},
      {"stale extra pruned",
       {{"s.A", "1"}, {"s.OLD", "9"}},
       {{"s.A", "1"}},
       false,
       true,
       {"s.OLD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeSecrets secrets;
    secrets.Values = c.Stored;
    auto got =
        ToolImportUnchanged(*store_, secrets, id, c.OtherPayload ? other : same, c.Extracted);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.Want);
    EXPECT_EQ(secrets.Deleted, c.WantPruned);
  }
  auto tool = ReplayToolPayload(*store_, id);
  ASSERT_TRUE(tool.has_value()) << tool.error().Message();
  EXPECT_EQ(tool->Format, tcf::kFormatMCPV1);
  EXPECT_EQ(tool->Content, "{}");
}

// A save that lands while a native file is being written (after the write began, before its
// rename) is kept and the write reports ErrDestinationChanged; with nobody writing meanwhile the
// same write replaces the file, and a missing file is created.
TEST_F(OpaqueReplayTest, NativeWriteKeepsASaveMadeDuringIt) {
  const std::string dest = Put("skills/demo/SKILL.md", "old\n");
  auto calls = std::make_shared<atomicfile::testutil::SaveBeforeReplace>(
      dest, [&] { Put("skills/demo/SKILL.md", "saved by the user meanwhile\n"); });
  base::Error err;
  {
    platform::testutil::ScopedSysCalls seam(calls);
    err = WriteNativeFile(dest, "from the store\n");
  }
  EXPECT_TRUE(calls->Fired());
  EXPECT_TRUE(base::Is(err, ErrDestinationChanged)) << err.Message();
  EXPECT_EQ(testing::ReadFileOrDie(dest), "saved by the user meanwhile\n");
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/skills/demo")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }

  ASSERT_FALSE(WriteNativeFile(dest, "from the store\n"));
  EXPECT_EQ(testing::ReadFileOrDie(dest), "from the store\n");
  const std::string fresh = root_ + "/skills/new/SKILL.md";
  ASSERT_FALSE(WriteNativeFile(fresh, "new\n"));
  EXPECT_EQ(testing::ReadFileOrDie(fresh), "new\n");
}

// A write told what the engine saw at the destination (SeenDestination) replaces only that file:
// one saved, created or removed since is left as it is, whichever writer and whatever it holds.
TEST_F(OpaqueReplayTest, WritesReplaceOnlyTheDestinationSeen) {
  const std::string dest = root_ + "/agent/notes.md";
  auto seen_now = [&](const std::string& path) {
    SeenDestination s{path};
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
      s.Exists = true;
      s.Size = st.st_size;
      s.MtimeNsec = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return s;
  };
  using Write = std::function<base::Error(const base::Context&)>;
  const std::pair<const char*, Write> writers[] = {
      {"memory", [&](const base::Context& c) { return WriteMemoryFile(dest, "synced\n", {}, c); }},
      {"native", [&](const base::Context& c) { return WriteNativeFile(dest, "synced\n", {}, c); }},
  };
  struct Case {
    const char* Name;
    const char* Before;               // nullptr: absent when seen
    std::function<void()> Meanwhile;  // the user's save after the engine looked
    bool Written;
  };
  const Case cases[] = {
      {"unchanged", "old\n", nullptr, true},
      {"saved since", "old\n", [&] { testing::WriteFileOrDie(dest, "the user's\n"); }, false},
      {"created since", nullptr, [&] { testing::WriteFileOrDie(dest, "the user's\n"); }, false},
      {"removed since", "old\n", [&] { std::filesystem::remove(dest); }, false},
      {"absent, still absent", nullptr, nullptr, true},
  };
  for (const auto& [writer, write] : writers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(writer) + ": " + c.Name);
      std::filesystem::remove_all(root_ + "/agent");
      std::filesystem::create_directories(root_ + "/agent");
      if (c.Before != nullptr) testing::WriteFileOrDie(dest, c.Before);
      const SeenDestination seen = seen_now(dest);
      std::optional<std::string> left;
      if (c.Meanwhile) {
        c.Meanwhile();
        if (std::filesystem::exists(dest)) left = testing::ReadFileOrDie(dest);
      }
      base::Error err = write(WithSeenDestination(base::Background(), seen));
      if (c.Written) {
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(testing::ReadFileOrDie(dest), "synced\n");
      } else {
        EXPECT_TRUE(base::Is(err, ErrDestinationChanged)) << err.Message();
        EXPECT_EQ(std::filesystem::exists(dest), left.has_value());
        if (left) {
          EXPECT_EQ(testing::ReadFileOrDie(dest), *left);
        }
      }
    }
  }
  // What was seen elsewhere says nothing about this file.
  testing::WriteFileOrDie(dest, "old\n");
  SeenDestination other{root_ + "/agent/other.md"};
  ASSERT_FALSE(
      WriteMemoryFile(dest, "synced again\n", {}, WithSeenDestination(base::Background(), other)));
  EXPECT_EQ(testing::ReadFileOrDie(dest), "synced again\n");
}

// A memory file the context says is still as the engine's own last write left it (that write's
// digest at the file's size and time) is not read: the same text writes nothing, another replaces
// it, a blank one is refused. One saved since is read, and left as the user saved it.
TEST_F(OpaqueReplayTest, AMemoryStillAsTheEnginesWriteIsReplacedWithoutBeingRead) {
  const std::string dest = root_ + "/agent/AGENTS.md";
  const std::string written = std::string(200000, 'w') + "\n";
  // The file holding the engine's write, and what the engine saw of it.
  auto engine_wrote = [&] {
    Put("agent/AGENTS.md", written);
    SeenDestination s{dest};
    struct stat st{};
    EXPECT_EQ(::stat(dest.c_str(), &st), 0);
    s.Exists = true;
    s.Size = st.st_size;
    s.MtimeNsec = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.Hash = base::Sha256Hex(written);
    return WithSeenDestination(base::Background(), s);
  };
  struct Case {
    const char* Name;
    std::string Text;
    const char* SavedSince;  // the user's save after the engine looked; nullptr: none
    std::string Left;
    bool Refused;
  };
  const Case cases[] = {
      {"the same text", written, nullptr, written, false},
      {"another text", "synced\n", nullptr, "synced\n", false},
      {"a blank text", " \n", nullptr, written, true},
      {"saved since", "synced\n", "the user's\n", "the user's\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const base::Context ctx = engine_wrote();
    if (c.SavedSince != nullptr) testing::WriteFileOrDie(dest, c.SavedSince);
    const int64_t before = testing::ProcessBytesRead();
    base::Error err = WriteMemoryFile(dest, c.Text, {}, ctx);
    const int64_t read = testing::ProcessBytesRead() - before;
    EXPECT_EQ(static_cast<bool>(err), c.Refused) << err.Message();
    EXPECT_EQ(testing::ReadFileOrDie(dest), c.Left);
    if (c.SavedSince == nullptr) {
      EXPECT_LT(read, 10000);
    }
  }
}

// A blank text never empties a memory file: over one that holds text the write fails with
// ErrBlankMemoryKept and leaves it as it is; an absent or empty file takes it.
TEST_F(OpaqueReplayTest, ABlankMemoryTextNeverEmptiesAFile) {
  const std::string dest = root_ + "/agent/MEMORY.md";
  const struct {
    const char* Before;  // nullptr: absent
    bool Kept;
  } cases[] = {{"old\n", true}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Before == nullptr ? "absent" : c.Before);
    std::filesystem::remove_all(root_ + "/agent");
    std::filesystem::create_directories(root_ + "/agent");
    if (c.Before != nullptr) testing::WriteFileOrDie(dest, c.Before);
    base::Error err = WriteMemoryFile(dest, " \n");
    if (c.Kept) {
      EXPECT_TRUE(base::Is(err, ErrBlankMemoryKept)) << err.Message();
      EXPECT_EQ(testing::ReadFileOrDie(dest), c.Before);
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(testing::ReadFileOrDie(dest), " \n");
    }
  }
}

// A write goes through the same guard as a read: a destination the reader refuses is left as it
// is, and a permitted link stays a link while the file it leads to gets the new content.
TEST_F(OpaqueReplayTest, WritesKeepLinksAndLeaveRefusedFilesAlone) {
  const std::string home = root_ + "/home";
  Put("home/dotfiles/CLAUDE.md", "dotfiles\n");
  Put("outside.txt", "outside\n");
  Put("home/.claude/keep", "");
  const std::string linked = home + "/.claude/CLAUDE.md";
  ASSERT_EQ(::symlink((home + "/dotfiles/CLAUDE.md").c_str(), linked.c_str()), 0);
  const std::string escaping = home + "/.claude/AGENTS.md";
  ASSERT_EQ(::symlink((root_ + "/outside.txt").c_str(), escaping.c_str()), 0);
  const std::string latin1 = Put("home/.claude/OTHER.md", "caf\xe9\n");
  const agentfile::Place place{home + "/.claude", {home}};

  ASSERT_FALSE(WriteMemoryFile(linked, "synced\n", place));
  struct stat st;
  ASSERT_EQ(::lstat(linked.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testing::ReadFileOrDie(home + "/dotfiles/CLAUDE.md"), "synced\n");
  ASSERT_FALSE(WriteNativeFile(linked, "skill text\n", place));
  EXPECT_EQ(testing::ReadFileOrDie(home + "/dotfiles/CLAUDE.md"), "skill text\n");

  struct Case {
    std::string Dest;
    std::string Before;
  } refused[] = {{escaping, "outside\n"}, {latin1, "caf\xe9\n"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.Dest);
    EXPECT_TRUE(base::Is(WriteMemoryFile(c.Dest, "synced\n", place), agentfile::ErrRefused));
    EXPECT_TRUE(base::Is(WriteNativeFile(c.Dest, "synced\n", place), agentfile::ErrRefused));
    EXPECT_EQ(testing::ReadFileOrDie(c.Dest), c.Before);
  }
  ASSERT_EQ(::lstat(escaping.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Without a place no link is followed, and none is replaced either.
  EXPECT_TRUE(base::Is(WriteMemoryFile(linked, "other\n"), agentfile::ErrRefused));
  EXPECT_EQ(testing::ReadFileOrDie(home + "/dotfiles/CLAUDE.md"), "skill text\n");
}

}  // namespace
}  // namespace torvelin::adapter
