/*
 * Drives the cloud backups end to end against a Python double of the plug-in that keeps its
 * account in a folder. CloudHome builds the home, the manager and the dependencies; a test then
 * writes switches to control.json, runs an operation and checks the result, the staging and
 * downloads folders, the stored files and the process groups listed in pgids. The crash tests
 * start this same test binary as a child over the parent's home, kill it midway and call Restart
 * to see what the next start makes of the leftovers. CloudHome changes HOME for the process, so a
 * second one should be made only after the first is gone.
 */
#include "internal/daemon/native_cloud.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/daemon/native_backup_manager.h"
#include "internal/daemon/test_child.h"
#include "internal/daemon/web_api.h"
#include "internal/daemon/web_test_util.h"
#include "internal/nativemanager/manager.h"
#include "internal/sync/guard.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using web::api::BackupInfo;

// Both scripts are read from the source tree, so it has to be in place when the tests run.
const std::string kDouble = TV_SOURCE_DIR "/testing/fakecloud/cloud_plugin.py";
const std::string kOracle = TV_SOURCE_DIR "/internal/nativebackup/testdata/cloud_oracle.py";

// A read error comes back as text in angle brackets, so a missing file shows up in a failed
// comparison. Groups relies on this too: "<" is not a number, so a missing pgids file reads as no
// groups.
std::string Slurp(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : "<" + data.error().Message() + ">";
}

// Makes the parent folders and replaces the whole file, so nothing of the earlier content remains.
void Put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A missing folder gives an empty list, so a check for emptiness also passes when the folder was
// never made. The names are sorted because directory order is not fixed.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every regular file below root, relative path to its SHA-256.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      // Only contents are hashed, so changed modes, times or empty folders do not make two trees
      // differ.
      out[fs::relative(e.path(), root).string()] = base::Sha256Hex(Slurp(e.path().string()));
    }
  }
  return out;
}

// Live processes (not zombies) of the process group.
int LiveInGroup(pid_t pgid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the folders in /proc with all-digit names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    std::getline(f, line);
    // The command name stands in parentheses and may itself hold spaces or a ")", so the last one
    // is searched for. In "42 (a) b) S 1 42" the text after it reads state S, parent 1 and group
    // 42. A process that ended in the meantime gives an empty line and is skipped.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // A zombie has already died and only waits to be reaped, so it does not count as live.
    if (pgrp == pgid && state != 'Z') ++n;
  }
  return n;
}

// Whether the group's last process dies once the SIGKILL sent to the group lands (its orphans
// come to this process, the subreaper, which reaps them here).
bool GroupEnds(pid_t pgid) {
  // Polls up to 400 times with 5 ms between, about 2 s in all, because a signal sent to a group
  // takes effect a little later.
  for (int i = 0; i < 400; ++i) {
    // Reaps any child of this process, not just members of the group, so call it only when no
    // other child's exit status is still wanted.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (LiveInGroup(pgid) == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A home with Claude Code and Codex folders, the manager over <home>/.torvelin/backups, the
// double as the configured plug-in over <home>/account, and the cloud backups under test. With a
// root given, the home that another process set up is used as it is.
struct CloudHome {
  explicit CloudHome(CloudBackupOptions opts = {}, std::string root = {},
                     nativemanager::ManagerOps ops = {})
      : Ops(std::move(ops)) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // An empty root means a new home in a temporary folder that Owned removes at the end. With a
    // given root Owned stays empty, so the child of a crash test does not delete its parent's
    // home.
    const bool fresh = root.empty();
    if (fresh) {
      Owned.emplace();
      root = Owned->path();
    }
    Root = root;
    // Both variables are set before the manager is built, so that keys, backups and the double's
    // account all land under Root.
    HomeEnv.emplace("HOME", Root);
    AccountEnv.emplace("TORVELIN_FAKE_CLOUD", Join("account"));
    Claude = Join(".claude");
    Codex = Join(".codex");
    Account = Join("account");
    const std::string backups = Join(".torvelin/backups");
    // Two files for each agent, which makes the file count of 4 that the upload test expects.
    if (fresh) {
      Put(Claude + "/CLAUDE.md", "# Claude's notes\n");
      Put(Claude + "/skills/review/SKILL.md", "---\nname: review\n---\nReview.\n");
      Put(Codex + "/AGENTS.md", "# Codex's notes\n");
      Put(Codex + "/config.toml", "model = \"o4\"\n");
      fs::create_directories(Account);
      fs::create_directories(backups);
      ::chmod(Join(".torvelin").c_str(), 0700);
      ::chmod(backups.c_str(), 0700);
    }
    NewManager();
    Deps.BackupsRoot = backups;
    Deps.BackupMgr = Local.get();
    Deps.BackupBlocker = &Blocker;
    Deps.StateDir = Join("state");
    Deps.RemoteCfg.Executable = kDouble;
    // Accepts any path with a fixed digest, so the checks on the plug-in's identity are not what
    // these tests exercise.
    Deps.RemotePluginVerifier = [](const std::string&) -> base::Result<VerifiedRemotePlugin> {
      VerifiedRemotePlugin v;
      v.BinarySHA256 = std::string(64, 'a');
      v.Capabilities = {"pair_stdin_v1", "trust_protocol_v1", "inbound_ack_v2"};
      return v;
    };
    Deps.RemotePluginCheckpointVerifier = [](const std::string&, const VerifiedRemotePlugin&) {
      return base::Error();
    };
    // Runs the double directly with the given arguments and ignores the expected digest.
    Deps.RemotePluginCommandPreparer = [](const base::Context&, const std::string& path,
                                          const std::string&, const std::vector<std::string>& args)
        -> base::Result<std::unique_ptr<PreparedRemotePluginCommand>> {
      std::vector<std::string> argv{path};
      argv.insert(argv.end(), args.begin(), args.end());
      return std::make_unique<testutil::ScriptCommand>(argv);
    };
    // Deps and the cloud backups refer to each other, so the object is built on Deps first and its
    // pointer is entered afterwards. Acc is made last, when Deps is complete.
    Cloud = std::make_unique<PluginCloudBackups>(Deps, *Manager, opts);
    Deps.CloudBackups = Cloud.get();
    Acc = std::make_shared<NativeBackupsWebAccessor>(
        Deps, [](const base::Context&, const std::vector<std::string>&) {});
  }
  std::string Join(const std::string& rel) const { return Root + "/" + rel; }
  // A manager as a new daemon start builds it.
  void NewManager() {
    Manager = std::make_unique<nativemanager::Manager>(
        Join(".torvelin/backups"),
        [this] {
          // Reads Claude and Codex through this, so both must be set before the manager asks for
          // the roots.
          return std::vector<nativemanager::AgentRoots>{{"claude-code", {Claude}, {}, {}},
                                                        {"codex", {Codex}, {}, {}}};
        },
        nullptr, nullptr, Ops);
    Local = std::make_unique<LocalNativeBackupManager>(*Manager, nullptr);
  }
  // What a daemon start does with the native backups before anything else touches them.
  void Restart() {
    // Drops the step hooks given at construction, so the new manager runs without them.
    Ops = {};
    NewManager();
    // Recovery goes before the sweeps because the decrypted snapshot of an interrupted restore
    // lies in the downloads folder, which the second sweep clears.
    ASSERT_FALSE(Manager->RecoverInterruptedRestores(base::Background()));
    Manager->SweepCloudStaging(nullptr);
    Manager->SweepCloudDownloads(nullptr);
  }
  // Replaces all switches at once, so those set by an earlier call no longer apply.
  void Control(const std::string& json) { Put(Account + "/control.json", json); }
  std::string Backups() const { return Deps.BackupsRoot; }
  std::string Staging() const { return Backups() + "/.cloud-staging"; }
  std::string Downloads() const { return Backups() + "/.cloud-downloads"; }
  std::vector<std::string> Stored() const { return Names(Account + "/backups"); }
  // The process groups of the plug-in runs in the order they started; a status query counts as a
  // run too.
  std::vector<pid_t> Groups() const {
    std::vector<pid_t> out;
    std::istringstream in(Slurp(Account + "/pgids"));
    for (pid_t g; in >> g;) out.push_back(g);
    return out;
  }
  // Goes through the web accessor with no agents named, which takes in both agents.
  base::Result<BackupInfo> Upload() {
    return Acc->CreateKind(base::Background(), "manual", {}, "cloud");
  }

  // Members are destroyed in reverse order: Acc and Cloud go before the Deps and Manager they use,
  // and the temporary folder goes after all of these.
  nativemanager::ManagerOps Ops;
  std::optional<torvelin::testing::TempDir> Owned;
  std::string Root;
  std::optional<torvelin::testing::ScopedEnv> HomeEnv, AccountEnv;
  std::string Claude, Codex, Account;
  std::unique_ptr<nativemanager::Manager> Manager;
  std::unique_ptr<LocalNativeBackupManager> Local;
  syncd::AdapterBlocker Blocker;
  WebAPIDeps Deps;
  std::unique_ptr<PluginCloudBackups> Cloud;
  std::shared_ptr<NativeBackupsWebAccessor> Acc;
};

TEST(CloudBackups, StatusNotConfiguredUnpairedPaired) {
  CloudHome h;
  auto status = [&] { return h.Cloud->Status(base::Background()); };
  web::api::CloudStatus paired = status();
  // Without a control.json the double answers as paired.
  EXPECT_TRUE(paired.Configured && paired.Paired && paired.Available);
  EXPECT_EQ(paired.DeviceID, "dev-1");
  EXPECT_EQ(paired.AccountID, "acct-1");
  EXPECT_EQ(paired.Message, "encrypted cloud backups available");

  h.Control(R"({"paired": false})");
  web::api::CloudStatus unpaired = status();
  EXPECT_TRUE(unpaired.Configured);
  EXPECT_FALSE(unpaired.Paired || unpaired.Available);
  EXPECT_EQ(unpaired.Message, "cloud plugin is not paired");
  // Creation refuses before anything is staged, with the error the schedule tells apart.
  auto made = h.Upload();
  ASSERT_FALSE(made);
  EXPECT_TRUE(base::Is(made.error(), nativemanager::ErrCloudNotPaired));
  // Shows that Create checks the pairing before it makes the staging folder.
  EXPECT_FALSE(fs::exists(h.Staging()));

  // Reaches the existing object because it holds Deps by reference.
  h.Deps.RemoteCfg.Executable.clear();
  web::api::CloudStatus none = status();
  EXPECT_FALSE(none.Configured || none.Paired || none.Available);
  EXPECT_EQ(none.Message, "api: remote plugin not configured");
  // The id "x" passes validation, so Delete gets as far as the missing executable and gives the
  // same error as the other two.
  for (auto err : {h.Upload().error(), h.Cloud->List(base::Background()).error(),
                   h.Cloud->Delete(base::Background(), "x").error()}) {
    EXPECT_EQ(err.Message(), "api: remote plugin not configured");
  }
}

TEST(CloudBackups, UploadListRestoreDelete) {
  CloudHome h;
  h.Blocker.Set("codex", "native safety backup verification pending");
  // Taken before the upload, to compare with the folders after the restore.
  const auto claude_before = Tree(h.Claude), codex_before = Tree(h.Codex);
  auto made = h.Upload();
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Location, "cloud");
  EXPECT_TRUE(made->Encrypted);
  EXPECT_EQ(made->Agents, (std::vector<std::string>{"claude-code", "codex"}));
  EXPECT_EQ(made->FileCount, 4);
  EXPECT_EQ(h.Blocker.Snapshot().count("codex"), 0u);  // a cloud backup lifts the block too
  // Archive, metadata and plain copy are all gone after a successful upload.
  EXPECT_TRUE(Names(h.Staging()).empty());
  const std::string id = made->ID;
  EXPECT_EQ(h.Stored(), (std::vector<std::string>{id + ".json", id + ".metadata", id + ".trvbk"}));

  // The metadata file as the plug-in got it: its keys in order, path empty, no origin fields.
  const std::string meta = Slurp(h.Account + "/backups/" + id + ".metadata");
  EXPECT_EQ(meta.back(), '\n');
  std::string keys;
  // json.load keeps the keys in file order, so joining them shows the order in which they were
  // written.
  const std::string check = h.Join("check_meta.py");
  Put(check,
      "import json, sys\n"
      "d = json.load(open(sys.argv[1]))\n"
      "print(' '.join(d))\n"
      "assert d['path'] == '' and d['encrypted'] is True and d['location'] == 'cloud', d\n");
  ASSERT_EQ(
      torvelin::testing::RunCommand(
          "/usr/bin/python3 " + check + " " + h.Account + "/backups/" + id + ".metadata", &keys),
      0)
      << keys;
  EXPECT_EQ(keys,
            "id path kind createdAt agents totalBytes fileCount location encrypted algorithm "
            "encryptedBytes cipherSha256 plainSha256\n");
  // python3-cryptography opens the stored archive with this device's keyring.
  const std::string archive = h.Account + "/backups/" + id + ".trvbk";
  std::string out;
  ASSERT_EQ(torvelin::testing::RunCommand(
                "/usr/bin/python3 " + kOracle + " decrypt " + archive + " " +
                    h.Join(".torvelin/keys/native-cloud-keyring-v2.cbor") + " " +
                    h.Join("payload.tgz") + " && tar -tzf " + h.Join("payload.tgz"),
                &out),
            0)
      << out;
  EXPECT_NE(out.find("manifest.json"), std::string::npos);
  // The digest in the reply has to match the stored bytes, since a later restore compares against
  // it.
  EXPECT_EQ(made->CipherSHA256, base::Sha256Hex(Slurp(archive)));

  auto listed = h.Acc->List();
  ASSERT_TRUE(listed) << listed.error().Message();
  // Exactly one entry: the staged snapshot did not stay behind as a local backup.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, id);
  EXPECT_EQ((*listed)[0].Location, "cloud");

  // The agents change their files; the cloud restore brings them back.
  Put(h.Claude + "/CLAUDE.md", "# rewritten\n");
  // One file changed, one removed and one added cover the three ways a folder can differ from the
  // snapshot.
  fs::remove(h.Codex + "/AGENTS.md");
  Put(h.Codex + "/new.md", "new\n");
  auto restored = h.Acc->Restore(base::Background(), id, "", "cloud");
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(Tree(h.Claude), claude_before);
  auto codex_now = Tree(h.Codex);
  codex_now.erase("new.md");  // a file the snapshot does not know is left alone
  EXPECT_EQ(codex_now, codex_before);
  EXPECT_TRUE(Names(h.Downloads()).empty());
  // The undo point lies in the backups root and outlives a restart and its sweeps.
  EXPECT_EQ(fs::path(restored->PreRestoreDir).parent_path().string(), h.Backups());
  h.Restart();
  EXPECT_TRUE(fs::exists(restored->PreRestoreDir + "/manifest.json"));

  auto deleted = h.Acc->Delete(base::Background(), id, "cloud");
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->ID, id);
  EXPECT_EQ(deleted->Location, "cloud");
  EXPECT_TRUE(h.Stored().empty());
}

TEST(CloudBackups, UploadRepliesTheProgramCannotTrust) {
  const struct {
    std::string Name;
    std::string Control;
    std::string Want;  // error text, or "location=<value>" for a success
  } cases[] = {
      {"noise", R"({"upload": {"noise": "uploading..."}})",
       "cloud backup upload: parse plugin JSON"},
      {"stderr", R"({"upload": {"noiseStderr": "warn"}})",
       "cloud backup upload: parse plugin JSON"},
      {"exit", R"({"upload": {"exit": 3, "failText": "  quota exceeded \n"}})",
       "cloud backup upload failed: quota exceeded"},
      {"flood", R"({"upload": {"flood": 5000000}})",
       "cloud backup upload failed: plugin output exceeded limit"},
      {"location", R"({"upload": {"keepLocation": "archive-tier"}})", "location=archive-tier"},
  };
  // Each case gets a home of its own, so no stored backup or switch carries over to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    CloudHome h;
    h.Control(c.Control);
    auto made = h.Upload();
    if (c.Want.starts_with("location=")) {
      ASSERT_TRUE(made) << made.error().Message();
      EXPECT_EQ("location=" + made->Location, c.Want);
    } else {
      ASSERT_FALSE(made);
      // Only the beginning is compared, because the parser's or the plug-in's own text may follow.
      EXPECT_TRUE(made.error().Message().starts_with(c.Want)) << made.error().Message();
    }
    // Checked for success and failure alike, as the guards in Create clear the folder on each way
    // out.
    EXPECT_TRUE(Names(h.Staging()).empty());
  }
  // An archive over the single-upload limit never reaches the plug-in.
  CloudHome small(CloudBackupOptions{.MaxBytes = 100});
  auto made = small.Upload();
  ASSERT_FALSE(made);
  EXPECT_TRUE(base::Is(made.error(), nativemanager::ErrCloudSingleUploadLimit));
  EXPECT_TRUE(Names(small.Staging()).empty());
  // Together with the error this shows that the size check comes before the upload.
  EXPECT_TRUE(small.Stored().empty());
}

TEST(CloudBackups, ListsAThousandBackupsAndRefusesUnsafeIDs) {
  CloudHome h;
  for (int i = 0; i < 1000; ++i) {
    BackupInfo b;
    // The number is padded to four digits, from 0000 to 0999, so all ids are distinct and equally
    // long.
    b.ID = fmt::format("manual-2026-01-01T00-00-00Z-{:04d}", i);
    b.Kind = "manual";
    b.Agents = {"claude-code", "codex"};
    b.Algorithm = "AES-256-GCM-HKDF-SHA256";
    b.EncryptedBytes = 123456789;
    b.CipherSHA256 = std::string(64, 'c');
    b.PlainSHA256 = std::string(64, 'p');
    b.OriginDeviceID = "dev-1";
    b.OriginDeviceName = "a device with a long descriptive name";
    // Only the record is written, without an archive, because a listing does not need one.
    Put(h.Account + "/backups/" + b.ID + ".json", base::EncodeJson(b).value());
  }
  auto list = h.Cloud->List(base::Background());
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->size(), 1000u);

  // An identifier that would be an option of the plug-in is refused before any run.
  fs::remove(h.Account + "/pgids");
  // One id begins with a dash, one is empty and one climbs out of the folder. pgids was removed
  // just before, so its absence afterwards proves that no plug-in was started, not even for a
  // status query.
  for (const std::string id : {"--status", "", "a/../../x"}) {
    EXPECT_FALSE(h.Cloud->Delete(base::Background(), id)) << id;
    EXPECT_FALSE(h.Cloud->Restore(base::Background(), id, "")) << id;
  }
  EXPECT_FALSE(fs::exists(h.Account + "/pgids"));

  // A failing list call reads as the not-configured error with the plug-in's words; the web
  // list then shows the local snapshots only.
  h.Control(R"({"list": {"exit": 1, "failText": "relay unreachable"}})");
  auto failed = h.Cloud->List(base::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "api: remote plugin not configured: relay unreachable");
  EXPECT_TRUE(base::Is(failed.error(), web::api::ErrRemotePluginNotConfigured));
  // The same failure does not reach the web list as an error, and no local snapshot exists here.
  EXPECT_TRUE(h.Acc->List().value().empty());
}

TEST(CloudBackups, GuardedDownload) {
  const struct {
    std::string Name;
    std::string Download;      // the download's switches
    std::string Want;          // the error's beginning; "" for success
    bool EditListing = false;  // the listing announces one byte more
  } cases[] = {
      {"rename", R"({"rename": true, "hang": 30})",
       "cloud backup download: output changed identity or type"},
      {"delete", R"({"delete": true, "hang": 30})",
       "cloud backup download: output changed identity or type"},
      {"grow", R"({"grow": 100000, "hang": 30})", "cloud backup exceeds single-upload limit"},
      {"reported", R"({"sizeDelta": 1})",
       "cloud backup download: reported encrypted size mismatch"},
      {"preflight", R"({"sizeDelta": 1})",
       "cloud backup download: preflight encrypted size mismatch", true},
      {"empty", R"({"empty": true})", "cloud backup download: encrypted output is empty"},
      {"digest", R"({"digest": "00"})", "cloud backup hash mismatch after decrypt: metadata=00"},
      {"digest case", R"({"digest": "UPPER"})", ""},
      {"hang", R"({"hangFirst": 30})", "cloud backup download failed: context deadline exceeded"},
      {"failure", R"({"exit": 2, "failText": "gone"})", "cloud backup download failed: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The archive of four tiny files fits into 60000 bytes, while the "grow" case adds 100000 and
    // goes over. Looking every 10 ms lets the watcher notice a violation quickly.
    CloudHome h(CloudBackupOptions{.MaxBytes = 60000, .WatchInterval = 10ms});
    // The upload runs without switches, so that only the download misbehaves.
    h.Control("{}");
    auto made = h.Upload();
    ASSERT_TRUE(made) << made.error().Message();
    std::string sw = c.Download;
    const std::string digest = base::ToUpper(made->CipherSHA256);
    // Puts the real digest in upper case in place of the five-letter marker, to show that the
    // comparison ignores case.
    if (sw.find("UPPER") != std::string::npos) sw.replace(sw.find("UPPER"), 5, digest);
    h.Control(R"({"download": )" + sw + "}");
    if (c.EditListing) {
      const std::string rec = h.Account + "/backups/" + made->ID + ".json";
      BackupInfo b;
      ASSERT_FALSE(base::DecodeJson(Slurp(rec), &b));
      // The listing now announces one byte more than was uploaded, so the preflight size no longer
      // fits the file.
      b.EncryptedBytes += 1;
      Put(rec, base::EncodeJson(b).value());
    }
    // Forgets the groups of the upload, so that the check at the end covers only the runs of this
    // restore.
    fs::remove(h.Account + "/pgids");
    // Only the plain hang meets the caller's deadline; a violation kills the plug-in at once,
    // long before its 30 s hang or the deadline would end it.
    auto [ctx, cancel] =
        base::WithTimeout(base::Background(), base::RealClock(), c.Name == "hang" ? 3s : 60s);
    const auto started = std::chrono::steady_clock::now();
    auto restored = h.Cloud->Restore(ctx, made->ID, "");
    cancel();
    // Shorter than the 30 s hang, so a plug-in that was left to finish by itself would fail the
    // case.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    if (c.Want.empty()) {
      EXPECT_TRUE(restored) << restored.error().Message();
    } else {
      ASSERT_FALSE(restored);
      EXPECT_TRUE(restored.error().Message().starts_with(c.Want)) << restored.error().Message();
    }
    EXPECT_TRUE(Names(h.Downloads()).empty());
    // The whole group has to be gone, so a helper process started by the plug-in may not outlive
    // it either.
    for (pid_t g : h.Groups()) EXPECT_TRUE(GroupEnds(g)) << "group " << g;
  }
}

TEST(CloudBackups, DuplicateIDInTheListingIsRefusedBeforeAnyDownload) {
  CloudHome h;
  auto made = h.Upload();
  ASSERT_TRUE(made) << made.error().Message();
  // The copy has another file name but the same id inside, so the listing shows that id twice.
  fs::copy_file(h.Account + "/backups/" + made->ID + ".json",
                h.Account + "/backups/" + made->ID + ".again.json");
  // If the download did start, its error would carry this text, and the exact comparison below
  // would fail.
  h.Control(R"({"download": {"exit": 9, "failText": "must not run"}})");
  auto restored = h.Cloud->Restore(base::Background(), made->ID, "");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().Message(),
            "cloud backup download: duplicate backup id " + base::Quote(made->ID));
}

}  // namespace
}  // namespace torvelin::daemon

namespace torvelin::daemon {
namespace {

// Child side of the crash tests: over the home TV_CLOUD_CHILD_HOME set up by the parent, runs
// TV_CLOUD_CHILD_OP ("upload", or "restore <id>") and, in a restore, stops for good after its
// first file is renamed into place, where the parent kills it.
TEST(CloudCrashChild, Run) {
  const char* root = std::getenv("TV_CLOUD_CHILD_HOME");
  const char* op_env = std::getenv("TV_CLOUD_CHILD_OP");
  // In an ordinary run of all tests the variables are not set, so this test has nothing to do.
  if (root == nullptr || op_env == nullptr) GTEST_SKIP() << "runs only as a child of crash tests";
  const std::string op = op_env;
  nativemanager::ManagerOps ops;
  ops.RestoreAfterStep = [](std::string_view step) {
    // The other steps pass through, so the restore goes on until its first final rename.
    if (step != "rename-final") return;
    testutil::Say("renaming");
    // pause returns after a handled signal, so the loop keeps the child stopped until it is
    // killed.
    for (;;) ::pause();
  };
  // The root is not empty, so the parent's files and account are used as they stand and no new
  // home is made.
  CloudHome h({}, root, ops);
  testutil::Say("ready");
  // For "restore abc" the first 8 characters are cut off, which leaves the id "abc".
  if (op == "upload") {
    (void)h.Upload();
  } else {
    (void)h.Cloud->Restore(base::Background(), op.substr(std::string_view("restore ").size()), "");
  }
  testutil::Say("done");
  // Leaves without running destructors, so the child cleans up nothing in the home it shares with
  // the parent.
  std::_Exit(0);
}

TEST(CloudBackups, KilledDuringAnUploadTheNextStartReclaimsStaging) {
  CloudHome h;
  // Keeps the plug-in busy for up to 60 s, which leaves time to kill the child in the middle of
  // the upload.
  h.Control(R"({"upload": {"hangFirst": 60}})");
  testutil::Child child =
      testutil::Spawn(testutil::SelfTest("CloudCrashChild.Run"),
                      {"TV_CLOUD_CHILD_HOME=" + h.Root, "TV_CLOUD_CHILD_OP=upload"});
  ASSERT_EQ(child.ReadLine(), "ready");
  // The status run, then the upload's: the plug-in holds the staged archive and metadata.
  for (int i = 0; i < 6000 && h.Groups().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  // The wait before this gives up after about 30 s of sleeping, so a child that got stuck fails
  // here and does not block the run.
  ASSERT_EQ(h.Groups().size(), 2u);
  child.Kill();
  ::kill(-h.Groups()[1], SIGKILL);  // the plug-in runs in a session of its own
  EXPECT_TRUE(GroupEnds(h.Groups()[1]));
  const auto left = Names(h.Staging());
  ASSERT_EQ(left.size(), 2u);  // the archive and its metadata file; the plain copy went first
  // Plays the next daemon start, whose staging sweep has to remove what the killed child could
  // not.
  h.Restart();
  EXPECT_TRUE(Names(h.Staging()).empty());
  EXPECT_TRUE(h.Stored().empty());  // as before: nothing reached the account
}

TEST(CloudBackups, KilledDuringARestoreTheNextStartRollsBackBeforeItSweeps) {
  CloudHome h;
  auto made = h.Upload();
  ASSERT_TRUE(made) << made.error().Message();
  // What a completed restore would give: the files as they were at the time of the backup.
  const auto claude_after = Tree(h.Claude), codex_after = Tree(h.Codex);
  Put(h.Claude + "/CLAUDE.md", "# rewritten\n");
  Put(h.Codex + "/AGENTS.md", "# rewritten too\n");
  // What a rollback would give: the edited files as they were just before the restore.
  const auto claude_before = Tree(h.Claude), codex_before = Tree(h.Codex);
  testutil::Child child =
      testutil::Spawn(testutil::SelfTest("CloudCrashChild.Run"),
                      {"TV_CLOUD_CHILD_HOME=" + h.Root, "TV_CLOUD_CHILD_OP=restore " + made->ID});
  ASSERT_EQ(child.ReadLine(), "ready");
  // The child says this from the hook right after a rename, so from here on the restore is known
  // to be half applied.
  ASSERT_EQ(child.ReadLine(), "renaming");
  child.Kill();
  // Half applied: one file renamed into place; the journal lies in the backups root, the
  // decrypted snapshot in the downloads folder.
  EXPECT_TRUE(Tree(h.Claude) != claude_before || Tree(h.Codex) != codex_before);
  EXPECT_FALSE(Names(h.Backups() + "/.torvelin-native-restore-state").empty());
  EXPECT_FALSE(Names(h.Downloads()).empty());
  h.Restart();
  // Both agents have to be in the same state; one restored and the other rolled back makes both
  // flags false.
  const bool before = Tree(h.Claude) == claude_before && Tree(h.Codex) == codex_before;
  const bool after = Tree(h.Claude) == claude_after && Tree(h.Codex) == codex_after;
  EXPECT_TRUE(before || after);
  EXPECT_TRUE(Names(h.Downloads()).empty());
  int pre_restore = 0;
  for (const std::string& name : Names(h.Backups()))
    pre_restore += name.starts_with("pre-restore-");
  // The undo snapshot of the interrupted restore is still there after recovery and both sweeps,
  // and no second one was made.
  EXPECT_EQ(pre_restore, 1);
}

}  // namespace
}  // namespace torvelin::daemon
