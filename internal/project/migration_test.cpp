/*
 * Runs the version 2 to version 3 migration on real files in a temporary directory and compares
 * its output and its refusals with exact texts. The fixture builds a state directory, and small
 * helpers write a version 2 registry and return its digest, which the tests hand to the plan step;
 * the plan's own digest then goes to the apply step. Separate tests cover refused input, changes
 * made between plan and apply, a process killed in the middle of apply, and the daemon lock with
 * its audit records. Since a successful apply turns projects.json into version 3, any later plan
 * or apply in the same directory needs the old bytes written back first.
 */
#include "internal/project/migration.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/atomicfile/write_file.h"
#include "internal/audit/recorder.h"
#include "internal/base/hash.h"
#include "internal/filelock/lock.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::project {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;

// Owner-only, as the registry writes its files.
void WriteFileOrDie(const std::string& path, const std::string& data) {
  // WriteFile returns an error that is true on failure. ASSERT_FALSE leaves only this helper, so
  // the calling test still runs on after a failed write.
  ASSERT_FALSE(atomicfile::WriteFile(path, data, 0600));
}

// lstat counts a dangling link as existing.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

struct V2 {
  std::string ID, Path, VCS, Extra;  // extra: canonical members after vcs, each ",\n      ..."
};

// The canonical version 2 encoding (two-space indentation, no final line break).
std::string V2File(const std::vector<V2>& entries) {
  // IDs and paths go in without JSON escaping, so callers must not use quotes or backslashes in
  // them. The bytes matter, not just the meaning: planning refuses a file that differs from the
  // canonical encoding by a single line break.
  std::string out = "{\n  \"version\": \"2\",\n  \"projects\": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    const V2& e = entries[i];
    out += fmt::format(
        "{}\n    {{\n      \"id\": \"{}\",\n      \"path\": \"{}\",\n      \"vcs\": \"{}\"{}\n    "
        "}}",
        i ? "," : "", e.ID, e.Path, e.VCS, e.Extra);
  }
  // An empty list closes on the same line, giving "projects": [], while a filled one closes on a
  // line of its own.
  out += entries.empty() ? "]\n}" : "\n  ]\n}";
  return out;
}

// A fixed time keeps the plan text and the tombstones' removedAt the same on every run, so they
// can be compared literally.
const base::Time kPlannedAt = base::Time::Unix(1767323045, 0);  // 2026-01-02T03:04:05Z

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected texts contain canonical paths, so links in the temporary directory's own path are
    // resolved before any path is built from it.
    root_ = testing::RealPath(tmp_.path());
    state_ = root_ + "/state";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    registry_ = state_ + "/projects.json";
  }
  // Calling this again after the directory was renamed away creates a different directory at the
  // same path, which the apply test relies on. EXPECT is used because ASSERT cannot appear in a
  // function that returns a value.
  std::string Repo(const std::string& name) {
    std::string p = root_ + "/" + name;
    EXPECT_EQ(testing::RunCommand("git init -q '" + p + "'"), 0);
    return p;
  }
  // The returned digest plays the part of the one the user obtains independently. It covers
  // exactly the bytes passed in, so a later Write with other text makes it stale.
  std::string Write(const std::string& v2) {
    WriteFileOrDie(registry_, v2);
    return base::Sha256Hex(v2);
  }
  base::Result<RegistryV3MigrationPlanResult> Plan(const std::string& sha,
                                                   std::vector<std::string> retain = {},
                                                   std::vector<std::string> remove = {}) {
    return CreateRegistryV3MigrationPlan(state_, sha, retain, remove, kPlannedAt);
  }
  // Device and inode numbers differ between runs, so the expected text is built from the directory
  // as it is now. The indentation matches the depth of a project entry in the version 3 file.
  static std::string Identity(const std::string& dir) {
    struct stat st;
    EXPECT_EQ(::stat(dir.c_str(), &st), 0);
    return fmt::format(
        "\"fileIdentity\": {{\n        \"platform\": \"unix\",\n        \"unixDevice\": {},\n"
        "        \"unixInode\": {}\n      }}",
        st.st_dev, st.st_ino);
  }

  TempDir tmp_;
  std::string root_, state_, registry_;
};

// A version 2 registry with an active repository, a second ID reaching the same directory through
// a link, and a project whose directory is gone: the plan and the installed file are exact.
TEST_F(MigrationTest, PlansAndAppliesToExactV3File) {
  std::string app = Repo("app");
  ASSERT_EQ(::symlink(app.c_str(), (root_ + "/app-link").c_str()), 0);
  // The first and third entries reach one directory by two paths and so form a collision. Nothing
  // exists at the second entry's path, which makes it inactive rather than an error.
  std::string v2 = V2File({
      {"codehost/acme/app", app, "git",
       ",\n      \"displayName\": \"App\",\n      \"agents\": [\n        \"claude-code\",\n"
       "        \"codex\"\n      ]"},
      {"local:0a1b2c:gone", root_ + "/gone/deeper", "none", ",\n      \"scope\": \"global\""},
      {"old-app", root_ + "/app-link", "git", ",\n      \"ephemeral\": true"},
  });
  std::string sha = Write(v2);

  // Both IDs of the collision need a decision. The missing project takes no part in it and is not
  // named.
  auto plan = Plan(sha, {"codehost/acme/app"}, {"old-app"});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->InputSHA256, sha);
  EXPECT_EQ(plan->PlanPath, state_ + "/" + RegistryV3PlanFilename(plan->PlanSHA256));
  EXPECT_EQ(base::Sha256Hex(ReadFileOrDie(plan->PlanPath)), plan->PlanSHA256);
  // Three entries less one removed leave 2 projects, 1 active and 1 inactive; there is 1 collision
  // and 1 removed ID.
  EXPECT_EQ(
      std::tuple(plan->Projects, plan->Active, plan->Inactive, plan->Collisions, plan->Removed),
      std::tuple(2, 1, 1, 1, 1));
  std::string plan_text = ReadFileOrDie(plan->PlanPath);
  EXPECT_NE(plan_text.find("\"planned_at\": \"2026-01-02T03:04:05Z\""), std::string::npos);
  EXPECT_NE(plan_text.find("\"status\": \"inactive_missing\""), std::string::npos);
  EXPECT_EQ(ReadFileOrDie(registry_), v2) << "planning changes nothing";

  auto applied = ApplyRegistryV3Migration(state_, plan->PlanSHA256);
  ASSERT_TRUE(applied) << applied.error().Message();

  // The retained entry gains the default scope "local", its file identity and generation 1. The
  // inactive entry has no identity, as there is no directory to observe. The removed ID survives
  // only as a tombstone with generation 2, and its removedAt is the planning time, not the time of
  // the apply.
  std::string want =
      "{\n  \"version\": \"3\",\n  \"revision\": 1,\n  \"projects\": [\n    {\n"
      "      \"id\": \"codehost/acme/app\",\n      \"path\": \"" +
      app +
      "\",\n"
      "      \"vcs\": \"git\",\n      \"displayName\": \"App\",\n      \"scope\": \"local\",\n"
      "      \"agents\": [\n        \"claude-code\",\n        \"codex\"\n      ],\n      " +
      Identity(app) +
      ",\n      \"authorizationGeneration\": 1\n    },\n    {\n"
      "      \"id\": \"local:0a1b2c:gone\",\n      \"path\": \"" +
      root_ +
      "/gone/deeper\",\n"
      "      \"vcs\": \"none\",\n      \"inactive\": true,\n      \"scope\": \"global\",\n"
      "      \"authorizationGeneration\": 1\n    }\n  ],\n  \"tombstones\": [\n    {\n"
      "      \"id\": \"old-app\",\n      \"authorizationGeneration\": 2,\n"
      "      \"removedAt\": \"2026-01-02T03:04:05Z\"\n    }\n  ]\n}";
  EXPECT_EQ(ReadFileOrDie(registry_), want);
  EXPECT_EQ(applied->RegistrySHA256, base::Sha256Hex(want));
  EXPECT_EQ(ReadFileOrDie(applied->BackupPath), v2);
  EXPECT_EQ(applied->BackupPath, state_ + "/" + RegistryV2BackupFilename(sha));
  // Unlike the plan and the registry, the report is compact JSON on one line. It names both
  // digests, which tie it to one input and one approved plan.
  EXPECT_EQ(ReadFileOrDie(applied->CollisionReportPath),
            "{\"schema\":\"torvelin.registry-v3-collision-report/v1\",\"input_sha256\":\"" + sha +
                "\",\"plan_sha256\":\"" + plan->PlanSHA256 +
                "\",\"collisions\":[{\"canonical_path\":\"" + app +
                "\",\"project_ids\":[\"codehost/acme/app\",\"old-app\"],\"retained_id\":"
                "\"codehost/acme/app\",\"removed_ids\":[\"old-app\"]}]}");
  EXPECT_EQ(std::tuple(applied->Projects, applied->Active, applied->Inactive, applied->Collisions,
                       applied->Tombstones),
            std::tuple(2, 1, 1, 1, 1));
  struct stat st;
  ASSERT_EQ(::stat(registry_.c_str(), &st), 0);
  // The installed file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto reread = ReadRegistry(registry_);
  ASSERT_TRUE(reread) << reread.error().Message();
  EXPECT_EQ(reread->Revision, 1u);

  // A second apply of the same plan now fails at its first digest check.
  auto again = ApplyRegistryV3Migration(state_, plan->PlanSHA256);
  ASSERT_FALSE(again);
  // projects.json now holds version 3 bytes, so its digest no longer equals the plan's input
  // digest.
  EXPECT_EQ(again.error().Message(), "project: pre-v3 registry changed after plan approval");
}

TEST_F(MigrationTest, EmptyProjectsPlanToEmptyRegistry) {
  std::string sha = Write(V2File({}));
  auto plan = Plan(sha);
  ASSERT_TRUE(plan) << plan.error().Message();
  std::string text = ReadFileOrDie(plan->PlanPath);
  // Empty lists in the plan are written as [] and not left out, but an output registry without
  // removals has no tombstones member at all.
  EXPECT_NE(text.find("\"retained_ids\": [],\n  \"removed_ids\": [],\n  \"path_observations\": "
                      "[],\n  \"collisions\": [],\n  \"output_registry\": {\n    \"version\": "
                      "\"3\",\n    \"revision\": 1,\n    \"projects\": []\n  }\n}"),
            std::string::npos)
      << text;
  auto applied = ApplyRegistryV3Migration(state_, plan->PlanSHA256);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(ReadFileOrDie(registry_),
            "{\n  \"version\": \"3\",\n  \"revision\": 1,\n  \"projects\": []\n}");
  EXPECT_NE(ReadFileOrDie(applied->CollisionReportPath).find("\"collisions\":[]"),
            std::string::npos);
}

TEST_F(MigrationTest, PlanRefusals) {
  std::string a = Repo("a");
  ASSERT_EQ(::symlink(a.c_str(), (root_ + "/a2").c_str()), 0);
  ASSERT_EQ(::symlink(a.c_str(), (root_ + "/a3").c_str()), 0);
  std::string b = Repo("b");
  // x, y and z all resolve to directory a and form one collision of three. w is alone in b, so no
  // decision may name it.
  std::string three = V2File({{"x", a, "git", ""},
                              {"y", root_ + "/a2", "git", ""},
                              {"z", root_ + "/a3", "git", ""},
                              {"w", b, "git", ""}});
  // Want is compared as a prefix, because some messages end with an underlying cause that the test
  // does not pin down. Each case is meant to fail at one particular check, so its input has to
  // pass the checks that come before: the partial decision, for instance, names x and y properly
  // and leaves only z undecided.
  struct Case {
    std::string Name, File, Sha;  // sha empty: the file's own digest
    std::vector<std::string> Retain, Remove;
    std::string Want;
  } cases[] = {
      {"upper-case digest",
       V2File({}),
       std::string(64, 'A'),
       {},
       {},
       "project: expected input SHA-256 must be 64 lowercase hexadecimal characters"},
      {"63 digits",
       V2File({}),
       std::string(63, 'a'),
       {},
       {},
       "project: expected input SHA-256 must be 64 lowercase hexadecimal characters"},
      {"digest mismatch",
       V2File({}),
       std::string(64, 'a'),
       {},
       {},
       "project: pre-v3 registry SHA-256 does not match the independently supplied pin"},
      {"final line break",
       V2File({}) + "\n",
       "",
       {},
       {},
       "project: pre-v3 registry is not in its exact canonical persisted encoding"},
      {"ephemeral false written out",
       V2File({{"x", a, "git", ",\n      \"ephemeral\": false"}}),
       "",
       {},
       {},
       "project: pre-v3 registry is not in its exact canonical persisted encoding"},
      {"unknown member",
       V2File({{"x", a, "git", ",\n      \"inactive\": true"}}),
       "",
       {},
       {},
       "project: invalid pre-v3 registry: "},
      {"a v3 file",
       "{\n  \"version\": \"3\",\n  \"revision\": 1,\n  \"projects\": []\n}",
       "",
       {},
       {},
       "project: invalid pre-v3 registry: "},
      {"no projects",
       "{\n  \"version\": \"2\"\n}",
       "",
       {},
       {},
       "project: migration requires an explicit version 2 registry with a projects array"},
      {"bad vcs",
       V2File({{"x", a, "svn", ""}}),
       "",
       {},
       {},
       "project: pre-v3 registry contains an unsupported VCS"},
      {"agents unsorted",
       V2File({{"x", a, "git", ",\n      \"agents\": [\n        \"b\",\n        \"a\"\n      ]"}}),
       "",
       {},
       {},
       "project: pre-v3 registry contains noncanonical agent ordering"},
      {"duplicate ID",
       V2File({{"x", a, "git", ""}, {"x", b, "git", ""}}),
       "",
       {},
       {},
       "project: duplicate project ID in pre-v3 registry"},
      {"relative path",
       V2File({{"x", "rel/dir", "git", ""}}),
       "",
       {},
       {},
       "project: resolve pre-v3 project path: "},
      {"partial decision",
       three,
       "",
       {"x"},
       {"y"},
       "project: collision resolution is partial; every colliding ID requires an explicit "
       "retain/remove decision"},
      {"all removed",
       three,
       "",
       {},
       {"x", "y", "z"},
       "project: each collision requires one retained ID and all other IDs removed"},
      {"two retained",
       three,
       "",
       {"x", "y"},
       {"z"},
       "project: each collision requires exactly one retained ID"},
      {"decision outside any collision",
       three,
       "",
       {"x", "w"},
       {"y", "z"},
       "project: retain/remove decisions may name only IDs in a physical path collision"},
      {"both retained and removed",
       three,
       "",
       {"x"},
       {"x"},
       "project: one collision ID cannot be both retained and removed"},
      {"duplicate decision", three, "", {"x", "x"}, {}, "project: duplicate retained collision ID"},
      {"unsafe decision", three, "", {"a@b"}, {}, "project: retained collision ID is unsafe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string sha = Write(c.File);
    // Using the file's own digest gets a case past the pin check, so that the refusal comes from
    // the file's contents or from the decisions.
    auto plan = Plan(c.Sha.empty() ? sha : c.Sha, c.Retain, c.Remove);
    ASSERT_FALSE(plan);
    EXPECT_TRUE(plan.error().Message().starts_with(c.Want)) << plan.error().Message();
  }
  // The group of three resolved: one collision record, two tombstones of generation 2.
  std::string sha = Write(three);
  // The removals are given as z, x but the plan must list them as x, z, so the order of the
  // arguments does not affect the plan's bytes.
  auto plan = Plan(sha, {"y"}, {"z", "x"});
  ASSERT_TRUE(plan) << plan.error().Message();
  // Four entries less the two removed leave y and w.
  EXPECT_EQ(std::tuple(plan->Projects, plan->Collisions, plan->Removed), std::tuple(2, 1, 2));
  EXPECT_NE(ReadFileOrDie(plan->PlanPath)
                .find("\"retained_ids\": [\n    \"y\"\n  ],\n"
                      "  \"removed_ids\": [\n    \"x\",\n    \"z\"\n  ]"),
            std::string::npos);
}

// The digest passed here matches no file. Getting the directory error instead of the digest error
// shows that the directory is checked first.
TEST_F(MigrationTest, StateDirectoryMustBeCleanAbsoluteAndUnaliased) {
  Write(V2File({}));
  ASSERT_EQ(::symlink(state_.c_str(), (root_ + "/alias").c_str()), 0);
  // In order: a trailing slash, a dot-dot component, a relative path and a link to the real
  // directory. The first, second and fourth are meant to name the right directory and are still
  // refused for how they are spelled or reached.
  for (const std::string& dir :
       {state_ + "/", root_ + "/x/../state", std::string("state"), root_ + "/alias"}) {
    SCOPED_TRACE(dir);
    auto plan = CreateRegistryV3MigrationPlan(dir, std::string(64, 'a'), {}, {}, kPlannedAt);
    ASSERT_FALSE(plan);
    EXPECT_TRUE(plan.error().Message().starts_with("project: migration state directory"))
        << plan.error().Message();
  }
}

TEST_F(MigrationTest, ApplyRefusesChangesAfterApproval) {
  std::string app = Repo("app");
  std::string v2 = V2File({{"codehost/acme/app", app, "git", ""}});

  // Two plans of one file (different planning times): either applies; then the other fails.
  std::string sha = Write(v2);
  auto p1 = Plan(sha);
  // The zero time means now, which differs from kPlannedAt and so gives the second plan its own
  // digest and file name.
  auto p2 = CreateRegistryV3MigrationPlan(state_, sha, {}, {}, base::Time());
  ASSERT_TRUE(p1 && p2);
  EXPECT_NE(p1->PlanSHA256, p2->PlanSHA256);

  // projects.json edited after the plan.
  Write(v2 + " ");
  // One added space changes the digest, which is enough for a refusal.
  auto r = ApplyRegistryV3Migration(state_, p1->PlanSHA256);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "project: pre-v3 registry changed after plan approval");
  Write(v2);

  // The project directory replaced by another at the same path: nothing is written.
  ASSERT_EQ(::rename(app.c_str(), (root_ + "/app-old").c_str()), 0);
  // The old directory is kept under another name, so the new one cannot be given its inode number.
  // The path is the same but the identity differs, and deriving the plan again no longer gives the
  // approved bytes.
  Repo("app");
  r = ApplyRegistryV3Migration(state_, p1->PlanSHA256);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "project: filesystem or migration semantics changed after plan approval");
  // The missing backup shows that the refusal came before the first output file was written.
  EXPECT_FALSE(Exists(state_ + "/" + RegistryV2BackupFilename(sha)));
  // Renaming the original back restores its inode and with it the identity recorded in the plans,
  // so both can be used again below.
  ASSERT_EQ(::system(("rm -rf '" + app + "' && mv '" + root_ + "/app-old' '" + app + "'").c_str()),
            0);

  // A tampered plan and a plan that is not canonical.
  std::string plan_text = ReadFileOrDie(p1->PlanPath);
  // The digest is well formed but no plan file carries its name, so the apply fails on reading the
  // plan.
  r = ApplyRegistryV3Migration(state_, std::string(64, 'b'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().Message().starts_with("project: read independently approved migration plan: "));
  // The altered plan is stored under its own correct digest, so only the check for canonical
  // encoding can refuse it.
  std::string bad = plan_text + "\n";
  std::string bad_sha = base::Sha256Hex(bad);
  WriteFileOrDie(state_ + "/" + RegistryV3PlanFilename(bad_sha), bad);
  r = ApplyRegistryV3Migration(state_, bad_sha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "project: migration plan is not in its exact canonical encoding");

  // A backup with other bytes stops the apply before projects.json is touched.
  WriteFileOrDie(state_ + "/" + RegistryV2BackupFilename(sha), "other");
  // The backup's name comes from the input digest. The apply finds that name taken by other bytes
  // and must stop instead of replacing them.
  r = ApplyRegistryV3Migration(state_, p1->PlanSHA256);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "project: persist exact pre-v3 backup: immutable migration output already exists with "
            "different bytes");
  EXPECT_EQ(ReadFileOrDie(registry_), v2);
  // Both plans have the same input and so share this backup name; the wrong file has to go before
  // p2 can apply.
  ASSERT_EQ(::unlink((state_ + "/" + RegistryV2BackupFilename(sha)).c_str()), 0);

  // p2 applies; p1 then fails at its input check.
  r = ApplyRegistryV3Migration(state_, p2->PlanSHA256);
  ASSERT_TRUE(r) << r.error().Message();
  r = ApplyRegistryV3Migration(state_, p1->PlanSHA256);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "project: pre-v3 registry changed after plan approval");
}

// A process killed at any step of apply leaves projects.json holding exactly the old or exactly
// the new bytes, and a second apply completes the migration.
TEST_F(MigrationTest, KilledAtEachStepLeavesOldOrNewFile) {
  TORVELIN_TEST_ALONE();
  std::string app = Repo("app");
  std::string v2 = V2File({{"codehost/acme/app", app, "git", ""}});
  const char* steps[] = {"backup", "report", "stage", "staged", "install", "verify"};
  // Static, because a lambda without captures is needed to convert to the plain function pointer
  // of the hook, and it can still read a static variable.
  static const char* target = nullptr;
  for (const char* s : steps) {
    SCOPED_TRACE(s);
    // Each step gets its own state directory, so files left by one killed run cannot affect the
    // next.
    std::string state = root_ + "/state-" + s;
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    WriteFileOrDie(state + "/projects.json", v2);
    auto plan = CreateRegistryV3MigrationPlan(state, base::Sha256Hex(v2), {}, {}, kPlannedAt);
    ASSERT_TRUE(plan) << plan.error().Message();

    target = s;
    pid_t pid = ::torvelin::testing::ForkAlone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The hook is set only in the child. The parent's later apply runs without it and can
      // finish.
      internal::SetMigrationStepHook([](std::string_view step) {
        if (step == target) ::kill(::getpid(), SIGKILL);
      });
      (void)ApplyRegistryV3Migration(state, plan->PlanSHA256);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // If the hook never sees the step's name, the child exits normally and this fails, so a
    // misspelled step cannot pass unnoticed.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // The exact bytes the plan installs.
    RegistryV3MigrationPlan approved;
    // The expected registry is taken from the approved plan itself, encoded the same way as the
    // installed file.
    ASSERT_FALSE(DecodeStrictJSON(ReadFileOrDie(plan->PlanPath), &approved));
    auto v3 = MarshalRegistry(approved.Output);
    ASSERT_TRUE(v3);

    std::string after = ReadFileOrDie(state + "/projects.json");
    // "verify" begins after the rename, so the new bytes are already in place. At every other step
    // in the list the version 2 file must be untouched.
    bool installed = std::string_view(s) == "verify";
    EXPECT_EQ(after, installed ? *v3 : v2);
    if (!installed) {
      // The second apply may meet a backup or report left by the killed run and accepts them
      // because the bytes are identical. After "verify" it is not tried, since the input digest
      // would no longer match.
      auto done = ApplyRegistryV3Migration(state, plan->PlanSHA256);
      ASSERT_TRUE(done) << done.error().Message();
      EXPECT_EQ(ReadFileOrDie(state + "/projects.json"), *v3);
      EXPECT_EQ(ReadFileOrDie(done->BackupPath), v2);
    }
  }
}

TEST_F(MigrationTest, CeremonyHoldsDaemonLockAndRecordsAudit) {
  std::string sha = Write(V2File({{"codehost/acme/app", Repo("app"), "git", ""}}));
  audit::FileRecorder recorder(state_ + "/audit");

  // A running daemon holds torvelind.lock: neither step runs.
  {
    // An flock belongs to the open file, not to the process, so this lock blocks the migration
    // even though both run in one process. It is released at the end of the block, which lets the
    // next plan succeed.
    auto daemon = filelock::Acquire(state_ + "/torvelind.lock", base::Duration::zero());
    ASSERT_TRUE(daemon);
    auto plan = RunRegistryV3MigrationPlan(state_, sha, {}, {}, AcquireFileInstanceLock);
    ASSERT_FALSE(plan);
    EXPECT_TRUE(plan.error().Message().starts_with(
        "project: Registry migration requires the daemon to be stopped and exclusively locked: "))
        << plan.error().Message();
  }
  auto plan = RunRegistryV3MigrationPlan(state_, sha, {}, {}, AcquireFileInstanceLock);
  ASSERT_TRUE(plan) << plan.error().Message();

  // An upper-case digest is refused before anything is audited.
  std::string upper = plan->PlanSHA256;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto bad = RunRegistryV3MigrationApply(state_, upper, AcquireFileInstanceLock, recorder);
  ASSERT_FALSE(bad);
  // No events file exists yet, so the refusal came before the audit transaction began.
  EXPECT_FALSE(Exists(state_ + "/audit/events.jsonl"));

  // A failing apply (unknown plan) is recorded as failed, a good one as success.
  auto failed =
      RunRegistryV3MigrationApply(state_, std::string(64, 'c'), AcquireFileInstanceLock, recorder);
  // 64 times 'c' passes the digest check, so the transaction begins and the failure comes from the
  // apply itself.
  ASSERT_FALSE(failed);
  auto done =
      RunRegistryV3MigrationApply(state_, plan->PlanSHA256, AcquireFileInstanceLock, recorder);
  ASSERT_TRUE(done) << done.error().Message();
  std::string log = ReadFileOrDie(state_ + "/audit/events.jsonl");
  size_t first = log.find('\n');
  ASSERT_NE(first, std::string::npos);
  // The failed run was first, so its record is line1; line2 is everything after the first line
  // break.
  std::string line1 = log.substr(0, first), line2 = log.substr(first + 1);
  for (const std::string* l : {&line1, &line2}) {
    EXPECT_NE(l->find("\"code\":\"project.registry_v3_migrated\""), std::string::npos) << *l;
  }
  EXPECT_NE(line1.find("\"outcome\":\"failed\""), std::string::npos) << line1;
  // The audit record keeps only the first 32 of the digest's 64 hexadecimal digits, which is 16
  // bytes.
  EXPECT_NE(line1.find("\"text\":\"" + std::string(32, 'c') + "\""), std::string::npos) << line1;
  EXPECT_NE(line2.find("\"outcome\":\"success\""), std::string::npos) << line2;
  EXPECT_NE(line2.find("{\"name\":\"plan_sha256\",\"kind\":\"hash_prefix\",\"text\":\"" +
                       plan->PlanSHA256.substr(0, 32) + "\"}"),
            std::string::npos)
      << line2;

  // A link at torvelind.lock is refused.
  ASSERT_EQ(::unlink((state_ + "/torvelind.lock").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (state_ + "/torvelind.lock").c_str()), 0);
  // The link's target does not exist. A check that followed links would report a missing file and
  // go on to take the lock, so this case depends on lstat. The stale sha does not matter, as the
  // lock object is inspected before the registry is read.
  auto linked = RunRegistryV3MigrationPlan(state_, sha, {}, {}, AcquireFileInstanceLock);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "project: unsafe daemon instance lock object");
}

}  // namespace
}  // namespace torvelin::project
