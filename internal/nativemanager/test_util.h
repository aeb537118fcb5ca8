#pragma once
// A home for the manager's tests: a backups folder in <tmp>/.torvelin/backups and agents whose
// roots are folders of small files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/nativemanager/manager.h"
#include "testing/temp_dir.h"

namespace torvelin::nativemanager::testutil {

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  torvelin::testing::WriteFileOrDie(path, data);
  ::chmod(path.c_str(), 0600);
}

class Home {
 public:
  Home() {
    std::filesystem::create_directories(Backups());
    ::chmod(Data().c_str(), 0700);
    ::chmod(Backups().c_str(), 0700);
  }

  std::string Data() const { return tmp_.Join(".torvelin"); }
  std::string Backups() const { return Data() + "/backups"; }
  std::string Root(const std::string& agent) const { return tmp_.Join("agents/" + agent); }

  // An agent whose one root holds the given files (relative path to content).
  AgentRoots Agent(const std::string& name, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, data] : files) WriteFile(Root(name) + "/" + rel, data);
    std::filesystem::create_directories(Root(name));
    return AgentRoots{name, {Root(name)}, {}, {}};
  }

  // The manager over the current value of Agents.
  std::unique_ptr<Manager> NewManager(ManagerOps ops = {}, base::Logger* logger = nullptr) {
    return std::make_unique<Manager>(
        Backups(), [this] { return Agents; }, logger, &Clock, std::move(ops));
  }

  std::vector<std::string> Snapshots() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Backups())) {
      const std::string name = e.path().filename().string();
      if (nativebackup::SnapshotKindFromID(name).second) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<AgentRoots> Agents;
  base::FakeClock Clock{base::Time::Unix(1767225600, 0)};

 private:
  torvelin::testing::TempDir tmp_;
};

}  // namespace torvelin::nativemanager::testutil
