/*
 * Tests the start-up pass that decides, agent by agent, whether it may run without risking its
 * native files. The fixture runs passes over a temporary home and checks four results against each
 * other: the callback's decisions, the returned map of blocked agents, the persisted safety
 * records and the snapshot folders on disk. Log entries and snapshot attempts then show which path
 * a pass took: new snapshot, adopted backup, override or nothing at all. The plain tests at the
 * end cover root matching, signatures of decided agents, pruning and the lookup of the latest
 * snapshots.
 */
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <tuple>

#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/executable_search_test_util.h"
#include "internal/base/log.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativemanager/test_util.h"
#include "internal/nativeroots/roots.h"

namespace torvelin::nativemanager {
namespace {

namespace fs = std::filesystem;
using torvelin::testing::ReadFileOrDie;

// The decisions a pass reports through its callback, in order: "agent" (allowed) or
// "agent: reason" (blocked).
struct Decisions {
  std::vector<std::string> Seen;
  BlockCallback Callback() {
    // The lambda holds a pointer to this object, so the Decisions must stay in place and outlive
    // the pass that calls it. Seen is never cleared here, so each pass that is checked on its own
    // needs a fresh object.
    return [this](const std::string& agent, const std::string& reason) {
      Seen.push_back(reason.empty() ? agent : agent + ": " + reason);
    };
  }
};

class SafetyPass : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order counts: tests index claude-code as 0 and codex as 1, and expect decisions in that
    // order. Here codex is the agent that gets broken, while claude-code shows that its neighbour
    // is unaffected.
    h_.Agents = {h_.Agent("claude-code", {{"CLAUDE.md", "memory"}}),
                 h_.Agent("codex", {{"AGENTS.md", "agents"}, {"skills/a/SKILL.md", "skill"}})};
  }
  BlockedMap Pass(Manager& m, Decisions* d = nullptr,
                  const base::Context& ctx = base::Background()) {
    // Reads h_.Agents at the moment of the call, so a test can change an agent's roots between two
    // passes. Without a Decisions object an empty callback is handed over, and the returned map is
    // the only result.
    return m.EnsureStartupSafetyForAgents(ctx, &log_, h_.Agents,
                                          d != nullptr ? d->Callback() : BlockCallback());
  }
  SafetyRecord RecordOf(Manager& m, const std::string& agent) {
    auto s = LoadNativeBackupSafetyState(m.SafetyPath());
    EXPECT_TRUE(s.has_value());
    // Indexing inserts into the loaded copy only, never into the file. An agent without an entry
    // therefore yields a default record, which looks the same as one whose fields are all empty.
    return s ? (*s)[agent] : SafetyRecord{};
  }

  testutil::Home h_;
  base::CapturingLogger log_;
};

TEST_F(SafetyPass, FirstPassTakesVerifiedSnapshotsAndASecondWritesNothing) {
  auto m = h_.NewManager();
  Decisions d;
  EXPECT_TRUE(Pass(*m, &d).empty());
  EXPECT_EQ(d.Seen, (std::vector<std::string>{"claude-code", "codex"}));
  EXPECT_EQ(h_.Snapshots(), (std::vector<std::string>{"pre-sync-claude-code-2026-01-01T00-00-00Z",
                                                      "pre-sync-codex-2026-01-01T00-00-00Z"}));
  for (const AgentRoots& a : h_.Agents) {
    SafetyRecord r = RecordOf(*m, a.Name);
    EXPECT_EQ(r.RootSignature, nativeroots::AgentRootSignature(a));
    EXPECT_EQ(r.BackupID, "pre-sync-" + a.Name + "-2026-01-01T00-00-00Z");
    EXPECT_TRUE(nativebackup::VerifyAuthenticatedSnapshot(
        base::Background(), h_.Backups() + "/" + r.BackupID, m->ManifestKeyPath(), true));
  }
  EXPECT_EQ(log_.Find("native safety backup complete").size(), 2u);

  const std::string state = ReadFileOrDie(m->SafetyPath());
  // The modification time is kept as well as the bytes, because rewriting identical content would
  // pass a comparison of the bytes alone.
  const auto stamp = fs::last_write_time(m->SafetyPath());
  Decisions again;
  EXPECT_TRUE(Pass(*m, &again).empty());
  EXPECT_EQ(again.Seen, d.Seen);
  EXPECT_EQ(ReadFileOrDie(m->SafetyPath()), state);
  EXPECT_EQ(fs::last_write_time(m->SafetyPath()), stamp);
  EXPECT_EQ(h_.Snapshots().size(), 2u);
}

// A file the snapshot could not take (a hard-linked AGENTS.md) is named in the agent's record,
// by the pass and by a manual backup alike, and the agent is "partial", never "protected".
TEST_F(SafetyPass, FilesASnapshotLeftOutAreNamedAndTheAgentIsNotProtected) {
  const std::string agents_md = h_.Root("codex") + "/AGENTS.md";
  // Both names now point to one file with two links, so the snapshot leaves out both of them, not
  // just the new name.
  ASSERT_EQ(::link(agents_md.c_str(), (h_.Root("codex") + "/AGENTS.link.md").c_str()), 0);
  auto m = h_.NewManager();
  // A partial snapshot does not block the agent; it shows only in the record, the log and the
  // status.
  EXPECT_TRUE(Pass(*m).empty());
  // The link comes first because the list is in byte order: "AGENTS.link.md" sorts before
  // "AGENTS.md", 'l' being lower than 'm'.
  const std::vector<std::string> want = {h_.Root("codex") + "/AGENTS.link.md", agents_md};
  EXPECT_EQ(RecordOf(*m, "codex").Missing, want);
  EXPECT_TRUE(RecordOf(*m, "claude-code").Missing.empty());
  EXPECT_EQ(log_.Find("native safety backup could not take every file; agent is partial").size(),
            1u);
  auto status = m->Status({});
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  ASSERT_EQ(status->Safety.size(), 2u);
  EXPECT_EQ(status->Safety[0].State, "protected");
  EXPECT_EQ(status->Safety[1].State, "partial");
  EXPECT_EQ(status->Safety[1].Missing, want);

  // Once the link is gone a manual backup takes everything: protected again.
  ASSERT_EQ(::unlink((h_.Root("codex") + "/AGENTS.link.md").c_str()), 0);
  ASSERT_TRUE(m->Create("manual", {"codex"}).has_value());
  EXPECT_TRUE(RecordOf(*m, "codex").Missing.empty());
  EXPECT_EQ(m->Status({})->Safety[1].State, "protected");
}

TEST_F(SafetyPass, ALostSafetyBackupIsReplacedByAValidCandidateOrANewSnapshot) {
  auto m = h_.NewManager();
  Pass(*m);
  const std::string first = RecordOf(*m, "codex").BackupID;
  // Another valid pre-sync snapshot of the same roots, then the recorded one deleted by hand.
  fs::copy(h_.Backups() + "/" + first, h_.Backups() + "/pre-sync-codex-copy",
           fs::copy_options::recursive);
  // The record still names this folder, so the next pass has to notice the loss and fall back on
  // the copy.
  fs::remove_all(h_.Backups() + "/" + first);
  EXPECT_TRUE(Pass(*m).empty());
  EXPECT_EQ(RecordOf(*m, "codex").BackupID, "pre-sync-codex-copy");
  EXPECT_TRUE(RecordOf(*m, "codex").LastError.empty());
  EXPECT_EQ(log_.Find("native safety backup replacement recovered").size(), 1u);
  EXPECT_EQ(log_.Find("native safety backup complete").size(), 2u);  // none new

  // A record naming a pre-restore snapshot is not honoured; with no candidate left, a new
  // snapshot is taken (the clock moved on, so it has a name of its own).
  fs::remove_all(h_.Backups() + "/pre-sync-codex-copy");
  SafetyState state = *LoadNativeBackupSafetyState(m->SafetyPath());
  state["codex"].BackupID = "pre-restore-codex-x";
  // A truthy result is an error here, so ASSERT_FALSE means the state was written.
  ASSERT_FALSE(WriteNativeBackupSafetyState(m->SafetyPath(), state));
  // Snapshot names carry the clock's time to the second: 61 seconds turn 00-00-00 into 00-01-01,
  // which is the name expected below.
  h_.Clock.Advance(std::chrono::seconds(61));
  EXPECT_TRUE(Pass(*m).empty());
  const auto missing =
      log_.Find("native safety backup missing or unreadable; taking a replacement");
  // The log gathers entries over all passes: the first is from the deleted folder above, the
  // second from the record edited here, hence index 1 below.
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[1].Attr("err")->Get<base::Error>()->Message(),
            "backup \"pre-restore-codex-x\" is not eligible for native safety");
  EXPECT_EQ(RecordOf(*m, "codex").BackupID, "pre-sync-codex-2026-01-01T00-01-01Z");
  EXPECT_TRUE(RecordOf(*m, "codex").LastError.empty());
}

TEST_F(SafetyPass, SealedBackupsAreTrustedUntilAStampMoves) {
  auto m = h_.NewManager();
  Pass(*m);
  const std::string id = RecordOf(*m, "codex").BackupID;
  const std::string seal = h_.Backups() + "/.seals/" + id;
  ASSERT_TRUE(fs::exists(seal));  // sealed as it was written
  ASSERT_TRUE(fs::exists(h_.Backups() + "/.seals/" + RecordOf(*m, "claude-code").BackupID));

  // A lost seal costs one full verification, which seals the backup again.
  const std::string sealed = ReadFileOrDie(seal);
  fs::remove(seal);
  EXPECT_TRUE(Pass(*m).empty());
  // Sealing an untouched backup again gives the same bytes, so a comparison with the earlier seal
  // shows that the full verification accepted it.
  EXPECT_EQ(ReadFileOrDie(seal), sealed);

  // Other bytes of the same size under the old modification time: the seal no longer holds, the
  // full verification refuses the backup and a new one is taken.
  const std::string copy = h_.Backups() + "/" + id + "/codex" + h_.Root("codex") + "/AGENTS.md";
  const auto mtime = fs::last_write_time(copy);
  // "AGENTS" replaces the original "agents": six bytes each. With the time put back below, neither
  // size nor modification time gives the change away.
  testutil::WriteFile(copy, "AGENTS");
  fs::last_write_time(copy, mtime);
  // The refused backup stays on disk under its old name, so the replacement needs a later second
  // to get a name of its own.
  h_.Clock.Advance(std::chrono::seconds(61));
  EXPECT_TRUE(Pass(*m).empty());
  const auto missing =
      log_.Find("native safety backup missing or unreadable; taking a replacement");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].Attr("err")->Get<base::Error>()->Message().find("digest mismatch"),
            std::string::npos);
  EXPECT_NE(RecordOf(*m, "codex").BackupID, id);

  // Seals of snapshots that are gone are dropped.
  fs::remove_all(h_.Backups() + "/" + id);
  // This pass has nothing to back up, as codex's record already names the replacement; it is run
  // for the clean-up of seals.
  Pass(*m);
  EXPECT_FALSE(fs::exists(seal));
}

TEST_F(SafetyPass, AFailedSnapshotBlocksUntilAnOverride) {
  std::atomic<int> attempts = 0;
  ManagerOps ops;
  // Stands in for the snapshot step and fails for codex alone. The pass calls it once per agent,
  // so roots[0] identifies the agent, and other agents still get a real snapshot.
  ops.SnapshotSafety = [&](const base::Context&, const std::vector<AgentRoots>& roots,
                           const std::string& dest) -> base::Result<Manifest> {
    ++attempts;
    if (roots[0].Name == "codex") return std::unexpected(base::NewError("disk full"));
    return nativebackup::SnapshotContextAuthenticated(base::Background(), roots, dest);
  };
  auto m = h_.NewManager(ops);
  Decisions d;
  EXPECT_EQ(Pass(*m, &d), (BlockedMap{{"codex", "disk full"}}));
  EXPECT_EQ(d.Seen, (std::vector<std::string>{"claude-code", "codex: disk full"}));
  SafetyRecord r = RecordOf(*m, "codex");
  EXPECT_EQ(r.LastError, "disk full");
  // The test clock has not moved since the pass, so the time of failure must equal it exactly.
  EXPECT_TRUE(r.LastFailureAt.Equal(h_.Clock.Now()));
  EXPECT_EQ(
      log_.Find("native safety backup failed; blocking agent until backup or override").size(), 1u);
  // The next pass tries again.
  EXPECT_EQ(Pass(*m).size(), 1u);
  // Two attempts in the first pass, one per agent, and one in the second: claude-code already has
  // a backup, so only codex is tried again.
  EXPECT_EQ(attempts, 3);

  ASSERT_TRUE(m->Override("codex").has_value());
  Decisions after;
  EXPECT_TRUE(Pass(*m, &after).empty());
  EXPECT_EQ(after.Seen, (std::vector<std::string>{"claude-code", "codex"}));
  // Still three: with the override in force the snapshot is not even attempted.
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(log_.Find("native backup safety override active; agent allowed without backup").size(),
            1u);

  // New roots end the override: a snapshot is attempted again.
  h_.Agents[1].Roots.push_back(h_.Root("codex-extra"));
  fs::create_directories(h_.Root("codex-extra"));
  EXPECT_EQ(Pass(*m).size(), 1u);
  EXPECT_EQ(attempts, 4);
  EXPECT_FALSE(RecordOf(*m, "codex").Override);
}

TEST_F(SafetyPass, AFailedCheckpointBlocksTheAgentAndEveryLaterOne) {
  h_.Agents.push_back(h_.Agent("kilo", {{"k.md", "k"}}));
  int attempts = 0;
  ManagerOps ops;
  // Filled in only after the manager exists, since the manager knows the path but needs the ops
  // first. The lambda captures it by reference and runs no earlier than the pass, so it sees the
  // final value.
  std::string safety_path;
  ops.SnapshotSafety = [&](const base::Context& ctx, const std::vector<AgentRoots>& roots,
                           const std::string& dest) {
    // The second attempt is codex's. By then claude-code's record has been written, so there is a
    // state file to remove and put a directory in place of.
    if (++attempts == 2) {
      fs::remove(safety_path);
      fs::create_directory(safety_path);  // the state can no longer be replaced
    }
    // The snapshot itself still succeeds, so the block can come only from the failure to write the
    // state.
    return nativebackup::SnapshotContextAuthenticated(ctx, roots, dest);
  };
  auto m = h_.NewManager(ops);
  safety_path = m->SafetyPath();
  Decisions d;
  BlockedMap blocked = Pass(*m, &d);
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_TRUE(blocked["codex"].starts_with("persist native backup safety state: "));
  // Kilo gets the very same reason, since the one failed write ends the work for all agents after
  // it.
  EXPECT_EQ(blocked["kilo"], blocked["codex"]);
  EXPECT_EQ(d.Seen.front(), "claude-code");
  EXPECT_EQ(attempts, 2);  // nothing attempted for kilo
  // Only claude-code counts as complete: codex's snapshot was taken, but without a stored record
  // it is not reported as done.
  EXPECT_EQ(log_.Find("native safety backup complete").size(), 1u);
}

TEST_F(SafetyPass, ACutPassRecordsNothingAndLeavesTheAgentBlocked) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ManagerOps ops;
  ops.SnapshotSafety = [&](const base::Context& c, const std::vector<AgentRoots>& roots,
                           const std::string& dest) -> base::Result<Manifest> {
    if (roots[0].Name == "codex") {
      fs::create_directories(dest + "/codex");  // a partial copy
      // Cancelling inside the snapshot cuts the pass at a known point: claude-code is finished and
      // codex is half copied.
      cancel();
      return std::unexpected(c.Err());
    }
    return nativebackup::SnapshotContextAuthenticated(c, roots, dest);
  };
  auto m = h_.NewManager(ops);
  BlockedMap blocked = Pass(*m, nullptr, ctx);
  // The reason is the pending one, not the context's error: a cut pass is not treated as a failed
  // backup, unlike "disk full" above.
  EXPECT_EQ(blocked, (BlockedMap{{"codex", std::string(kReasonVerificationPending)}}));
  EXPECT_TRUE(RecordOf(*m, "codex").RootSignature.empty());
  EXPECT_TRUE(fs::exists(h_.Backups() + "/pre-sync-codex-2026-01-01T00-00-00Z"));

  // The next start removes the partial folder and takes the snapshot.
  auto fresh = h_.NewManager();
  EXPECT_TRUE(Pass(*fresh).empty());
  EXPECT_EQ(RecordOf(*fresh, "codex").BackupID, "pre-sync-codex-2026-01-01T00-00-00Z");
  EXPECT_TRUE(nativebackup::VerifyAuthenticatedSnapshot(
      base::Background(), h_.Backups() + "/pre-sync-codex-2026-01-01T00-00-00Z",
      fresh->ManifestKeyPath(), true));
}

TEST_F(SafetyPass, ALegacyUnsignedSnapshotIsAdoptedOnlyWithoutAuthenticationFields) {
  // Unsigned snapshots of today's roots, as an earlier version wrote them.
  ASSERT_TRUE(nativebackup::SnapshotContext(base::Background(), {h_.Agents[0]},
                                            h_.Backups() + "/pre-sync-claude-code-legacy", false));
  ASSERT_TRUE(nativebackup::SnapshotContext(base::Background(), {h_.Agents[1]},
                                            h_.Backups() + "/pre-sync-codex-legacy", false));
  // One carries authentication fields that do not authenticate: never adopted.
  const std::string forged = h_.Backups() + "/pre-sync-codex-legacy/manifest.json";
  std::string text = ReadFileOrDie(forged);
  const size_t at = text.find(R"("algorithm": "")");
  // The search depends on the exact spacing of the written manifest. Stopping here prints the text
  // if the format changes, and keeps replace from being called with npos.
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, std::string(R"("algorithm": "")").size(), R"("algorithm": "HMAC-SHA256")");
  testutil::WriteFile(forged, text);

  auto m = h_.NewManager();
  EXPECT_TRUE(Pass(*m).empty());
  EXPECT_EQ(RecordOf(*m, "claude-code").BackupID, "pre-sync-claude-code-legacy");
  EXPECT_EQ(RecordOf(*m, "codex").BackupID, "pre-sync-codex-2026-01-01T00-00-00Z");
  // Only codex's new snapshot is logged as complete; adopting the existing one for claude-code
  // takes no snapshot.
  EXPECT_EQ(log_.Find("native safety backup complete").size(), 1u);
}

TEST(SafetyRoots, ManifestMatchIgnoresOrderNotCase) {
  Manifest m;
  // The trailing slash in "/a/" is deliberate: it must match "/a" in the cases below, which also
  // try both orders, another case, a missing root and another case in the agent's name.
  m.Agents = {nativebackup::AgentManifest{"codex", {"/b", "/a/"}, {}, {}}};
  const std::pair<AgentRoots, bool> cases[] = {
      {{"codex", {"/a", "/b"}, {}, {}}, true},  {{"codex", {"/b", "/a"}, {}, {}}, true},
      {{"codex", {"/A", "/b"}, {}, {}}, false}, {{"codex", {"/a"}, {}, {}}, false},
      {{"Codex", {"/a", "/b"}, {}, {}}, false},
  };
  for (const auto& [roots, want] : cases) {
    EXPECT_EQ(ManifestMatchesAgentRoots(m, roots), want) << fmt::format("{}", roots.Roots);
  }
}

TEST(SafetyRoots, DecidedSignaturesFollowTheLastDecision) {
  adapter::Discovery d;
  d.Installed = true;
  d.GlobalRoots = {"/home/u/.kilo"};
  DecidedSignatures sigs({});
  EXPECT_FALSE(sigs.Covers("kilo", d));  // appeared after start-up
  sigs.Record("kilo", d);
  EXPECT_TRUE(sigs.Covers("kilo", d));  // a later change with the same roots: nothing to do
  d.GlobalRoots.push_back("/home/u/.kilo-extra");
  EXPECT_FALSE(sigs.Covers("kilo", d));
  adapter::Discovery gone;
  // The empty discovery has no roots, so its signature differs from the one last recorded for
  // kilo, and losing the roots calls for a new decision too.
  EXPECT_FALSE(sigs.Covers("kilo", gone));
  // An agent without roots needs one pass, not one at every later change.
  EXPECT_FALSE(sigs.Covers("hermes", gone));
  sigs.Record("hermes", gone);
  EXPECT_TRUE(sigs.Covers("hermes", gone));
}

// The first start's fan-out makes Codex's ~/.agents/skills and writes rollouts: neither is a
// reason for a second snapshot of Codex, at a later pass or one the new discovery asks for.
TEST(SafetyRoots, FoldersTheFanOutMakesTakeNoSecondSnapshot) {
  testutil::Home h;
  const std::string home = h.Root("home");
  testutil::WriteFile(home + "/.codex/config.toml", "model = \"m\"\n");
  testutil::WriteFile(home + "/.codex/sessions/2026/01/01/rollout-a.jsonl", "{}\n");
  adapter::ScopedAccountHomeForTest account(std::nullopt);
  auto codex = std::make_shared<adapter::codex::Adapter>();
  codex->HomeDir = home;
  codex->CodexHome.clear();
  const std::vector<std::shared_ptr<adapter::Adapter>> adapters{codex};
  // The roots come through a callback over the adapters, so folders made after the first pass can
  // reach the second one. The lambda and the clock pointer refer to locals declared earlier, which
  // outlive the manager.
  Manager m(
      h.Backups(), [&] { return nativeroots::AgentRootsFromAdapters(adapters); }, nullptr,
      &h.Clock);
  EXPECT_TRUE(m.EnsureStartupSafety(base::Background(), nullptr).empty());
  ASSERT_EQ(h.Snapshots().size(), 1u);
  auto before = codex->Discover();
  ASSERT_TRUE(before.has_value());
  // The signatures are built from the discoveries as BackupDiscoveries reduces them, not from the
  // raw ones. Covers has to be given the same reduced form below, or the two would not be
  // comparable.
  DecidedSignatures decided(nativeroots::AgentRootsFromDiscoveries(
      nativeroots::BackupDiscoveries(adapters, {{"codex", *before}})));

  testutil::WriteFile(home + "/.agents/skills/fanned/SKILL.md", "---\nname: fanned\n---\n");
  testutil::WriteFile(home + "/.codex/sessions/2026/01/02/rollout-b.jsonl", "{}\n");
  // Moves the clock so that a needless second snapshot would get a name of its own and raise the
  // count to two.
  h.Clock.Advance(std::chrono::seconds(30));
  auto after = codex->Discover();
  ASSERT_TRUE(after.has_value());
  // Without a real difference in the raw discovery the check after it would prove nothing.
  ASSERT_NE(after->RecursiveRoots, before->RecursiveRoots);  // discovery did change
  EXPECT_TRUE(decided.Covers(
      "codex", nativeroots::BackupDiscoveries(adapters, {{"codex", *after}})["codex"]));
  EXPECT_TRUE(m.EnsureStartupSafety(base::Background(), nullptr).empty());
  EXPECT_EQ(h.Snapshots().size(), 1u);
}

TEST(SupersededPreSync, KeepsNewestOldestAndReferenced) {
  testutil::Home h;
  auto m = h.NewManager();
  for (const auto& [id, at] : std::vector<std::pair<std::string, int>>{
           {"pre-sync-a", 30}, {"pre-sync-b", 20}, {"pre-sync-c", 10}}) {
    // All three manifests name the same agent and source root, so they compete with each other.
    // The times run against the names: "pre-sync-a" is the newest at 30 seconds and "pre-sync-c"
    // the oldest at 10.
    testutil::WriteFile(
        h.Backups() + "/" + id + "/manifest.json",
        fmt::format(R"({{"createdAt":"2026-01-01T00:00:{}Z","torvelinVersion":"v","agents":)"
                    R"([{{"name":"codex","sourceRoots":["/c"],"roots":[]}}],"auth":{{}}}})",
                    at));
  }
  SafetyState named;
  named["codex"].BackupID = "pre-sync-b";
  // Nothing goes: a is the newest, c the oldest, and b is named by the state. Once the state is
  // empty, b loses its only protection and is removed.
  m->PruneUnreferencedPreSyncLocked(named, nullptr);
  EXPECT_EQ(h.Snapshots().size(), 3u);
  m->PruneUnreferencedPreSyncLocked({}, nullptr);
  EXPECT_EQ(h.Snapshots(), (std::vector<std::string>{"pre-sync-a", "pre-sync-c"}));
  // The latest is chosen by createdAt, not by name: by name "pre-sync-c" would have won.
  EXPECT_EQ(*LatestPreSyncID(h.Backups()), "pre-sync-a");
  EXPECT_EQ(LatestPreSyncID(h.Backups() + "/none").error().Message(),
            "no pre-sync snapshots found under " + h.Backups() + "/none");
}

// Safety snapshots are per agent: each agent's newest one whose manifest reads, never one a crash
// cut short (a folder without manifest, however new).
TEST(LatestPreSync, EachAgentsNewestCompleteSnapshot) {
  testutil::Home h;
  for (const auto& [id, agent, at] : std::vector<std::tuple<std::string, std::string, int>>{
           {"pre-sync-claude-old", "claude-code", 10},
           {"pre-sync-claude-new", "claude-code", 20},
           {"pre-sync-codex", "codex", 5},
           {"manual-both", "codex", 40}}) {
    // The seconds are padded to two digits, so 5 becomes "05" and the timestamp stays valid. The
    // manual backup is codex's newest at 40, yet must lose to "pre-sync-codex" at 5 because it is
    // no pre-sync snapshot.
    testutil::WriteFile(
        h.Backups() + "/" + id + "/manifest.json",
        fmt::format(R"({{"createdAt":"2026-01-01T00:00:{:02}Z","torvelinVersion":"v","agents":)"
                    R"([{{"name":"{}","sourceRoots":["/c"],"roots":[]}}],"auth":{{}}}})",
                    at, agent));
  }
  testutil::WriteFile(h.Backups() + "/pre-sync-claude-crashed/claude-code/x", "partial");
  using Ids = std::vector<std::pair<std::string, std::string>>;
  // An empty agent name asks for every agent, and the result holds one pair per agent.
  EXPECT_EQ(*LatestPreSyncIDsByAgent(h.Backups(), ""),
            (Ids{{"claude-code", "pre-sync-claude-new"}, {"codex", "pre-sync-codex"}}));
  EXPECT_EQ(*LatestPreSyncIDsByAgent(h.Backups(), "codex"), (Ids{{"codex", "pre-sync-codex"}}));
  // An agent without a snapshot is an error, not an empty list, and the message names the folder
  // but not the agent.
  EXPECT_EQ(LatestPreSyncIDsByAgent(h.Backups(), "hermes").error().Message(),
            "no pre-sync snapshots found under " + h.Backups());
}

}  // namespace
}  // namespace torvelin::nativemanager
