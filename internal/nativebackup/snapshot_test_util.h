#pragma once
// Helpers for this package's tests: a data directory with its backups and keys folders, snapshot
// directories laid out as the snapshot engine lays them out, and child processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/nativebackup/manifest.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/path_rules_internal.h"
#include "testing/temp_dir.h"

namespace torvelin::nativebackup::testutil {

// How a child process ended: its exit code, or -1 when a signal ended it (signal then set).
struct ChildEnd {
  int Code = 0;
  int Signal = 0;
};

// Runs fn in a forked child that exits with fn's result.
inline ChildEnd RunChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  EXPECT_GT(pid, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) return ChildEnd{-1, WTERMSIG(status)};
  return ChildEnd{WEXITSTATUS(status), 0};
}

// Names of the entries of a directory, sorted.
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline void MkdirAll(const std::string& path) {
  std::filesystem::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0) << path;
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  MkdirAll(base::filepath::Dir(path));
  torvelin::testing::WriteFileOrDie(path, data);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A data directory (<tmp>/.torvelin) with its backups folder; the manifest key of its snapshots
// is <data>/keys/native-manifest-hmac-v2.
class DataDir {
 public:
  DataDir() { MkdirAll(Backups()); }

  std::string Data() const { return tmp_.Join(".torvelin"); }
  std::string Backups() const { return Data() + "/backups"; }
  std::string KeyPath() const { return Data() + "/keys/native-manifest-hmac-v2"; }
  const torvelin::testing::TempDir& Tmp() const { return tmp_; }

 private:
  torvelin::testing::TempDir tmp_;
};

// A snapshot directory in a backups folder, filled file by file the way the snapshot engine
// places copies (agent/<root without its leading "/">/<path below the root>).
class SnapshotBuilder {
 public:
  SnapshotBuilder(const std::string& backups, const std::string& id) : dir_(backups + "/" + id) {
    MkdirAll(dir_);
    manifest_.SchemaVersion = kManifestSchemaVersion;
    manifest_.CreatedAt = base::Time::Unix(1767225600, 123456789);
    manifest_.TorvelinVersion = "v0.1.0";
  }

  const std::string& Dir() const { return dir_; }
  Manifest& GetManifest() { return manifest_; }

  // The path of a root's file inside the snapshot ("" rel: the root itself).
  std::string ManifestPath(const std::string& agent, const std::string& root,
                           const std::string& rel) const {
    std::string p = agent;
    const std::string form = Relativize(root);
    if (!form.empty()) p += "/" + form;
    if (!rel.empty()) p += "/" + rel;
    return p;
  }

  // Copies content as the file rel below root of agent and lists it.
  void AddFile(const std::string& agent, const std::string& root, const std::string& rel,
               const std::string& content) {
    const std::string p = ManifestPath(agent, root, rel);
    WriteFile(dir_ + "/" + p, content);
    AgentManifest& a = Agent(agent, root);
    a.Roots.push_back(FileEntry{p, static_cast<std::int64_t>(content.size()),
                                base::Sha256Hex(std::string_view(content))});
  }

  void AddSkip(const std::string& agent, const std::string& root, const std::string& rel,
               const std::string& reason) {
    Agent(agent, root).Skipped.push_back(SkippedFile{ManifestPath(agent, root, rel), reason});
  }

  // Signs with the default key (created when missing) and writes manifest.json.
  void Seal() {
    ASSERT_FALSE(SignDefaultManifest(manifest_, dir_));
    ASSERT_FALSE(WriteManifest(dir_, manifest_));
  }

 private:
  AgentManifest& Agent(const std::string& agent, const std::string& root) {
    for (AgentManifest& a : manifest_.Agents) {
      if (a.Name == agent) {
        if (std::find(a.SourceRoots.begin(), a.SourceRoots.end(), root) == a.SourceRoots.end()) {
          a.SourceRoots.push_back(root);
        }
        return a;
      }
    }
    manifest_.Agents.push_back(AgentManifest{agent, {root}, {}, {}});
    return manifest_.Agents.back();
  }

  std::string dir_;
  Manifest manifest_;
};

}  // namespace torvelin::nativebackup::testutil
