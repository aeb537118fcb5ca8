/*
 * Tests how the per-agent safety records are stored, turned into a status and overridden. Records
 * move through LoadNativeBackupSafetyState and WriteNativeBackupSafetyState as a map keyed by
 * agent name; SafetyStatusFromRecord weighs one record against the agent's present roots, and
 * Manager::Override updates the stored record. The roots signature ties these together: a backup
 * or an override counts only while the recorded signature equals that of the current roots.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/nativemanager/manager.h"
#include "internal/nativemanager/test_util.h"
#include "internal/nativeroots/roots.h"

namespace torvelin::nativemanager {
namespace {

using torvelin::testing::ReadFileOrDie;

// An absent file and an object without agents both load as an empty map, but text that is not JSON
// is an error, so a caller can tell "nothing recorded" from "cannot be read".
TEST(SafetyStateFile, ReadsLenientlyAndWritesTheFileForm) {
  testutil::Home h;
  const std::string path = h.Backups() + "/.safety.json";
  EXPECT_TRUE(LoadNativeBackupSafetyState(path)->empty());  // missing
  for (const char* empty : {"{}", R"({"agents":null})", R"({"agents":{},"later":1})"}) {
    testutil::WriteFile(path, empty);
    auto s = LoadNativeBackupSafetyState(path);
    ASSERT_TRUE(s.has_value()) << empty;
    EXPECT_TRUE(s->empty()) << empty;
  }
  testutil::WriteFile(path, "not json");
  EXPECT_FALSE(LoadNativeBackupSafetyState(path).has_value());

  SafetyState state;
  state["codex"] = SafetyRecord{
      "sig", "pre-sync-codex-x", base::Time::Unix(1767225600, 500000000), "", {}, false, {}};
  state["claude-code"] = SafetyRecord{};
  state["claude-code"].Override = true;
  // The writer returns an error, so false means success. The folder "new" does not exist yet: the
  // writer has to make it, private to the owner like the file.
  ASSERT_FALSE(WriteNativeBackupSafetyState(h.Backups() + "/new/.safety.json", state));
  struct stat st;
  ASSERT_EQ(::stat((h.Backups() + "/new/.safety.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((h.Backups() + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Agents come out in name order although codex was put in first, empty strings and a false
  // override are omitted, and a zero time is written as year 1. The fraction loses its trailing
  // zeros: 500000000 ns becomes .5.
  EXPECT_EQ(ReadFileOrDie(h.Backups() + "/new/.safety.json"),
            R"({
  "agents": {
    "claude-code": {
      "lastBackupAt": "0001-01-01T00:00:00Z",
      "lastFailureAt": "0001-01-01T00:00:00Z",
      "override": true,
      "overrideAt": "0001-01-01T00:00:00Z"
    },
    "codex": {
      "rootSignature": "sig",
      "backupId": "pre-sync-codex-x",
      "lastBackupAt": "2026-01-01T00:00:00.5Z",
      "lastFailureAt": "0001-01-01T00:00:00Z",
      "overrideAt": "0001-01-01T00:00:00Z"
    }
  }
}
)");
  auto back = LoadNativeBackupSafetyState(h.Backups() + "/new/.safety.json");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE((*back)["codex"].LastBackupAt.Equal(state["codex"].LastBackupAt));
  EXPECT_TRUE((*back)["claude-code"].Override);
}

// The rows fix the precedence: blocked beats an override, an override beats a backup, and a record
// made for other roots counts for nothing, even with its override set.
TEST(SafetyStatus, StatesFollowTheCurrentRoots) {
  const AgentRoots roots{"codex", {"/home/u/.codex"}, {}, {}};
  const std::string sig = nativeroots::AgentRootSignature(roots);
  struct Case {
    const char* Name;
    SafetyRecord Record;
    bool Blocked;
    std::string Want;
    bool WantOverride;
  };
  const Case cases[] = {
      {"protected", {sig, "pre-sync-x", {}, "", {}, false, {}}, false, "protected", false},
      {"no backup", {sig, "", {}, "", {}, false, {}}, false, "backup_required", false},
      {"roots changed",
       {"old", "pre-sync-x", {}, "", {}, true, {}},
       false,
       "backup_required",
       false},
      {"override wins over backup",
       {sig, "pre-sync-x", {}, "", {}, true, {}},
       false,
       "overridden",
       true},
      {"blocked wins", {sig, "pre-sync-x", {}, "", {}, true, {}}, true, "blocked", true},
      {"files left out",
       {sig, "pre-sync-x", {}, "", {}, false, {}, {"/home/u/.codex/AGENTS.md"}},
       false,
       "partial",
       false},
      {"left out of old roots",
       {"old", "pre-sync-x", {}, "", {}, false, {}, {"/home/u/.codex/AGENTS.md"}},
       false,
       "backup_required",
       false},
  };
  for (const Case& c : cases) {
    SafetyStatus s = SafetyStatusFromRecord(c.Blocked, roots, c.Record);
    EXPECT_EQ(s.State, c.Want) << c.Name;
    EXPECT_EQ(s.Override, c.WantOverride) << c.Name;
    // The status reports the signature of the current roots, not the recorded one: for the two
    // "old" rows it is still sig. The backup ID is passed on even where that backup no longer
    // counts.
    EXPECT_EQ(s.RootSignature, sig) << c.Name;
    EXPECT_EQ(s.BackupID, c.Record.BackupID) << c.Name;
    // The left-out files are shown while they speak for the current roots.
    EXPECT_EQ(s.Missing, s.State == "partial" ? c.Record.Missing : std::vector<std::string>{})
        << c.Name;
  }
}

// An override renews the signature and stamps the time, yet keeps the backup ID and the last
// error.
TEST(SafetyOverride, KeepsTheRecordAndRefusesRootlessAgents) {
  testutil::Home h;
  h.Agents = {h.Agent("codex", {{"a", "1"}})};
  auto m = h.NewManager();
  SafetyState state;
  state["codex"] = SafetyRecord{"old-sig", "pre-sync-codex-x",     base::Time::Unix(1, 0),
                                "boom",    base::Time::Unix(2, 0), false,
                                {}};
  ASSERT_FALSE(WriteNativeBackupSafetyState(m->SafetyPath(), state));
  const std::string before = ReadFileOrDie(m->SafetyPath());

  // Only codex was given roots above, so kilo is refused, and the file must stay the same byte for
  // byte.
  EXPECT_EQ(m->Override("kilo").error().Message(), "agent \"kilo\" has no backup roots");
  EXPECT_EQ(ReadFileOrDie(m->SafetyPath()), before);

  auto s = m->Override("codex");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->State, "overridden");
  EXPECT_TRUE(s->Override);
  auto after = LoadNativeBackupSafetyState(m->SafetyPath());
  const SafetyRecord& r = (*after)["codex"];
  EXPECT_EQ(r.RootSignature, nativeroots::AgentRootSignature(h.Agents[0]));
  EXPECT_EQ(r.BackupID, "pre-sync-codex-x");
  EXPECT_EQ(r.LastError, "boom");
  EXPECT_TRUE(r.OverrideAt.Equal(h.Clock.Now()));

  // An unreadable state is not rebuilt by an override.
  testutil::WriteFile(m->SafetyPath(), "{");
  EXPECT_FALSE(m->Override("codex").has_value());
  EXPECT_EQ(ReadFileOrDie(m->SafetyPath()), "{");
}

}  // namespace
}  // namespace torvelin::nativemanager
