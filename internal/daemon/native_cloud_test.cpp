#include "internal/daemon/native_cloud.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/daemon/native_backup_manager.h"
#include "internal/daemon/web_api.h"
#include "internal/nativemanager/manager.h"
#include "internal/sync/guard.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using web::api::BackupInfo;

const std::string kDouble = TV_SOURCE_DIR "/testing/fakecloud/cloud_plugin.py";
const std::string kOracle = TV_SOURCE_DIR "/internal/nativebackup/testdata/cloud_oracle.py";

// A prepared run of the double by its path (it is its own interpreter line).
class DoubleCommand final : public PreparedRemotePluginCommand {
 public:
  explicit DoubleCommand(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  base::Result<platform::ChildProcess> Start(const PluginStdio& io) override {
    return platform::StartChild(argv_[0], argv_, io.Env, io.Stdin, io.Stdout, io.Stderr,
                                platform::ChildOptions{.NewSession = true});
  }
  void Close() override {}

 private:
  std::vector<std::string> argv_;
};

std::string Slurp(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : "<" + data.error().Message() + ">";
}

void Put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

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
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    std::getline(f, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') ++n;
  }
  return n;
}

// Whether the group's last process dies once the SIGKILL sent to the group lands (its orphans
// come to this process, the subreaper, which reaps them here).
bool GroupEnds(pid_t pgid) {
  for (int i = 0; i < 400; ++i) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (LiveInGroup(pgid) == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A home with Claude Code and Codex folders, the manager over <home>/.torvelin/backups, the
// double as the configured plug-in over <home>/account, and the cloud backups under test.
struct CloudHome {
  explicit CloudHome(CloudBackupOptions opts = {}) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    Claude = Tmp.Join(".claude");
    Codex = Tmp.Join(".codex");
    Put(Claude + "/CLAUDE.md", "# Claude's notes\n");
    Put(Claude + "/skills/review/SKILL.md", "---\nname: review\n---\nReview.\n");
    Put(Codex + "/AGENTS.md", "# Codex's notes\n");
    Put(Codex + "/config.toml", "model = \"o4\"\n");
    Account = Tmp.Join("account");
    fs::create_directories(Account);
    const std::string backups = Tmp.Join(".torvelin/backups");
    fs::create_directories(backups);
    ::chmod(Tmp.Join(".torvelin").c_str(), 0700);
    ::chmod(backups.c_str(), 0700);
    NewManager();
    Deps.BackupsRoot = backups;
    Deps.BackupMgr = Local.get();
    Deps.BackupBlocker = &Blocker;
    Deps.StateDir = Tmp.Join("state");
    Deps.RemoteCfg.Executable = kDouble;
    Deps.RemotePluginVerifier = [](const std::string&) -> base::Result<VerifiedRemotePlugin> {
      VerifiedRemotePlugin v;
      v.BinarySHA256 = std::string(64, 'a');
      v.Capabilities = {"pair_stdin_v1", "trust_protocol_v1", "inbound_ack_v2"};
      return v;
    };
    Deps.RemotePluginCheckpointVerifier = [](const std::string&, const VerifiedRemotePlugin&) {
      return base::Error();
    };
    Deps.RemotePluginCommandPreparer = [](const base::Context&, const std::string& path,
                                          const std::string&, const std::vector<std::string>& args)
        -> base::Result<std::unique_ptr<PreparedRemotePluginCommand>> {
      std::vector<std::string> argv{path};
      argv.insert(argv.end(), args.begin(), args.end());
      return std::make_unique<DoubleCommand>(argv);
    };
    Cloud = std::make_unique<PluginCloudBackups>(Deps, *Manager, opts);
    Deps.CloudBackups = Cloud.get();
    Acc = std::make_shared<NativeBackupsWebAccessor>(
        Deps, [](const base::Context&, const std::vector<std::string>&) {});
  }
  // A manager as a new daemon start builds it.
  void NewManager() {
    const std::string backups = Tmp.Join(".torvelin/backups");
    Manager = std::make_unique<nativemanager::Manager>(
        backups,
        [this] {
          return std::vector<nativemanager::AgentRoots>{{"claude-code", {Claude}, {}, {}},
                                                        {"codex", {Codex}, {}, {}}};
        },
        nullptr, nullptr);
    Local = std::make_unique<LocalNativeBackupManager>(*Manager, nullptr);
  }
  void Control(const std::string& json) { Put(Account + "/control.json", json); }
  std::string Backups() const { return Deps.BackupsRoot; }
  std::string Staging() const { return Backups() + "/.cloud-staging"; }
  std::string Downloads() const { return Backups() + "/.cloud-downloads"; }
  std::vector<std::string> Stored() const { return Names(Account + "/backups"); }
  std::vector<pid_t> Groups() const {
    std::vector<pid_t> out;
    std::istringstream in(Slurp(Account + "/pgids"));
    for (pid_t g; in >> g;) out.push_back(g);
    return out;
  }
  base::Result<BackupInfo> Upload() {
    return Acc->CreateKind(base::Background(), "manual", {}, "cloud");
  }

  torvelin::testing::TempDir Tmp;
  torvelin::testing::ScopedEnv HomeEnv{"HOME", Tmp.path()};
  torvelin::testing::ScopedEnv AccountEnv{"TORVELIN_FAKE_CLOUD", Tmp.Join("account")};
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
  EXPECT_FALSE(fs::exists(h.Staging()));

  h.Deps.RemoteCfg.Executable.clear();
  web::api::CloudStatus none = status();
  EXPECT_FALSE(none.Configured || none.Paired || none.Available);
  EXPECT_EQ(none.Message, "api: remote plugin not configured");
  for (auto err : {h.Upload().error(), h.Cloud->List(base::Background()).error(),
                   h.Cloud->Delete(base::Background(), "x").error()}) {
    EXPECT_EQ(err.Message(), "api: remote plugin not configured");
  }
}

TEST(CloudBackups, UploadListRestoreDelete) {
  CloudHome h;
  h.Blocker.Set("codex", "native safety backup verification pending");
  const auto claude_before = Tree(h.Claude), codex_before = Tree(h.Codex);
  auto made = h.Upload();
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Location, "cloud");
  EXPECT_TRUE(made->Encrypted);
  EXPECT_EQ(made->Agents, (std::vector<std::string>{"claude-code", "codex"}));
  EXPECT_EQ(made->FileCount, 4);
  EXPECT_EQ(h.Blocker.Snapshot().count("codex"), 0u);  // a cloud backup lifts the block too
  EXPECT_TRUE(Names(h.Staging()).empty());
  const std::string id = made->ID;
  EXPECT_EQ(h.Stored(), (std::vector<std::string>{id + ".json", id + ".metadata", id + ".trvbk"}));

  // The metadata file as the plug-in got it: its keys in order, path empty, no origin fields.
  const std::string meta = Slurp(h.Account + "/backups/" + id + ".metadata");
  EXPECT_EQ(meta.back(), '\n');
  std::string keys;
  const std::string check = h.Tmp.Join("check_meta.py");
  Put(check,
      "import json, sys\n"
      "d = json.load(open(sys.argv[1]))\n"
      "print(' '.join(d))\n"
      "assert d['path'] == '' and d['encrypted'] is True and d['location'] == 'cloud', d\n");
  ASSERT_EQ(torvelin::testing::RunCommand(
                "/usr/bin/python3 " + check + " " + h.Account + "/backups/" + id + ".metadata",
                &keys),
            0)
      << keys;
  EXPECT_EQ(keys,
            "id path kind createdAt agents totalBytes fileCount location encrypted algorithm "
            "encryptedBytes cipherSha256 plainSha256\n");
  // python3-cryptography opens the stored archive with this device's keyring.
  const std::string archive = h.Account + "/backups/" + id + ".trvbk";
  std::string out;
  ASSERT_EQ(torvelin::testing::RunCommand("/usr/bin/python3 " + kOracle + " decrypt " + archive + " " +
                                     h.Tmp.Join(".torvelin/keys/native-cloud-keyring-v2.cbor") +
                                     " " + h.Tmp.Join("payload.tgz") +
                                     " && tar -tzf " + h.Tmp.Join("payload.tgz"),
                                 &out),
            0)
      << out;
  EXPECT_NE(out.find("manifest.json"), std::string::npos);
  EXPECT_EQ(made->CipherSHA256, base::Sha256Hex(Slurp(archive)));

  auto listed = h.Acc->List();
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, id);
  EXPECT_EQ((*listed)[0].Location, "cloud");

  // The agents change their files; the cloud restore brings them back.
  Put(h.Claude + "/CLAUDE.md", "# rewritten\n");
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
  h.NewManager();
  ASSERT_FALSE(h.Manager->RecoverInterruptedRestores(base::Background()));
  h.Manager->SweepCloudStaging(nullptr);
  h.Manager->SweepCloudDownloads(nullptr);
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
      {"noise", R"({"upload": {"noise": "uploading..."}})", "cloud backup upload: parse plugin JSON"},
      {"stderr", R"({"upload": {"noiseStderr": "warn"}})", "cloud backup upload: parse plugin JSON"},
      {"exit", R"({"upload": {"exit": 3, "failText": "  quota exceeded \n"}})",
       "cloud backup upload failed: quota exceeded"},
      {"flood", R"({"upload": {"flood": 5000000}})",
       "cloud backup upload failed: plugin output exceeded limit"},
      {"location", R"({"upload": {"keepLocation": "archive-tier"}})", "location=archive-tier"},
  };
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
      EXPECT_TRUE(made.error().Message().starts_with(c.Want)) << made.error().Message();
    }
    EXPECT_TRUE(Names(h.Staging()).empty());
  }
  // An archive over the single-upload limit never reaches the plug-in.
  CloudHome small(CloudBackupOptions{.MaxBytes = 100});
  auto made = small.Upload();
  ASSERT_FALSE(made);
  EXPECT_TRUE(base::Is(made.error(), nativemanager::ErrCloudSingleUploadLimit));
  EXPECT_TRUE(Names(small.Staging()).empty());
  EXPECT_TRUE(small.Stored().empty());
}

TEST(CloudBackups, ListsAThousandBackupsAndRefusesUnsafeIDs) {
  CloudHome h;
  for (int i = 0; i < 1000; ++i) {
    BackupInfo b;
    b.ID = fmt::format("manual-2026-01-01T00-00-00Z-{:04d}", i);
    b.Kind = "manual";
    b.Agents = {"claude-code", "codex"};
    b.Algorithm = "AES-256-GCM-HKDF-SHA256";
    b.EncryptedBytes = 123456789;
    b.CipherSHA256 = std::string(64, 'c');
    b.PlainSHA256 = std::string(64, 'p');
    b.OriginDeviceID = "dev-1";
    b.OriginDeviceName = "a device with a long descriptive name";
    Put(h.Account + "/backups/" + b.ID + ".json", base::EncodeJson(b).value());
  }
  auto list = h.Cloud->List(base::Background());
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->size(), 1000u);

  // An identifier that would be an option of the plug-in is refused before any run.
  fs::remove(h.Account + "/pgids");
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
  EXPECT_TRUE(h.Acc->List().value().empty());
}

TEST(CloudBackups, GuardedDownload) {
  const struct {
    std::string Name;
    std::string Download;  // the download's switches
    std::string Want;      // the error's beginning; "" for success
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
    CloudHome h(CloudBackupOptions{.MaxBytes = 60000, .WatchInterval = 10ms});
    h.Control("{}");
    auto made = h.Upload();
    ASSERT_TRUE(made) << made.error().Message();
    std::string sw = c.Download;
    const std::string digest = base::ToUpper(made->CipherSHA256);
    if (sw.find("UPPER") != std::string::npos) sw.replace(sw.find("UPPER"), 5, digest);
    h.Control(R"({"download": )" + sw + "}");
    if (c.EditListing) {
      const std::string rec = h.Account + "/backups/" + made->ID + ".json";
      BackupInfo b;
      ASSERT_FALSE(base::DecodeJson(Slurp(rec), &b));
      b.EncryptedBytes += 1;
      Put(rec, base::EncodeJson(b).value());
    }
    fs::remove(h.Account + "/pgids");
    // Only the plain hang meets the caller's deadline; a violation kills the plug-in at once,
    // long before its 30 s hang or the deadline would end it.
    auto [ctx, cancel] =
        base::WithTimeout(base::Background(), base::RealClock(), c.Name == "hang" ? 3s : 60s);
    const auto started = std::chrono::steady_clock::now();
    auto restored = h.Cloud->Restore(ctx, made->ID, "");
    cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    if (c.Want.empty()) {
      EXPECT_TRUE(restored) << restored.error().Message();
    } else {
      ASSERT_FALSE(restored);
      EXPECT_TRUE(restored.error().Message().starts_with(c.Want)) << restored.error().Message();
    }
    EXPECT_TRUE(Names(h.Downloads()).empty());
    for (pid_t g : h.Groups()) EXPECT_TRUE(GroupEnds(g)) << "group " << g;
  }
}

TEST(CloudBackups, DuplicateIDInTheListingIsRefusedBeforeAnyDownload) {
  CloudHome h;
  auto made = h.Upload();
  ASSERT_TRUE(made) << made.error().Message();
  fs::copy_file(h.Account + "/backups/" + made->ID + ".json",
                h.Account + "/backups/" + made->ID + ".again.json");
  h.Control(R"({"download": {"exit": 9, "failText": "must not run"}})");
  auto restored = h.Cloud->Restore(base::Background(), made->ID, "");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().Message(),
            "cloud backup download: duplicate backup id " + base::Quote(made->ID));
}

}  // namespace
}  // namespace torvelin::daemon
