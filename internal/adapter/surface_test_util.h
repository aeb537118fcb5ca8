#pragma once
// Fixtures of the agents' surface-discovery tests: a fake file system of executables, folders
// and links below a temporary root, and "$H" / "$B" / "$N" / "$X" place holders for the home,
// PATH, npm-prefix and data folders of that root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::testutil {

using torvelin::testing::ScopedEnv;

// One entry of the fake file system: 'x' an executable file, 'f' a plain file (mode 0644), 'd' a
// folder, 'l' a link to target.
struct FakeEntry {
  FakeEntry(std::string p, char k = 'x', std::string t = "")
      : Path(std::move(p)), Kind(k), Target(std::move(t)) {}
  std::string Path;
  char Kind;
  std::string Target;
};

class SurfaceRoot {
 public:
  SurfaceRoot() : root_(torvelin::testing::RealPath(tmp_.path())) {}

  std::string Home() const { return root_ + "/home"; }
  std::string Bin() const { return root_ + "/path-bin"; }
  std::string Npm() const { return root_ + "/npm-prefix"; }
  std::string Data() const { return root_ + "/xdg-data"; }

  // text with every place holder replaced.
  std::string Sub(std::string text) const {
    const std::pair<const char*, std::string> holders[] = {
        {"$H", Home()}, {"$B", Bin()}, {"$N", Npm()}, {"$X", Data()}};
    for (const auto& [holder, value] : holders) {
      for (size_t at = text.find(holder); at != std::string::npos; at = text.find(holder, at)) {
        text.replace(at, 2, value);
        at += value.size();
      }
    }
    return text;
  }
  std::vector<std::string> Sub(const std::vector<std::string>& list) const {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(Sub(s));
    return out;
  }

  void Make(const std::vector<FakeEntry>& entries) const {
    for (const auto& e : entries) {
      const std::string path = Sub(e.Path);
      ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(path), 0755));
      switch (e.Kind) {
        case 'd':
          ASSERT_FALSE(base::MkdirAll(path, 0755));
          break;
        case 'l':
          ASSERT_EQ(::symlink(Sub(e.Target).c_str(), path.c_str()), 0) << path;
          break;
        default:
          torvelin::testing::WriteFileOrDie(path, "#!/bin/sh\n");
          ASSERT_EQ(::chmod(path.c_str(), e.Kind == 'x' ? 0755 : 0644), 0);
      }
    }
  }

 private:
  torvelin::testing::TempDir tmp_;
  std::string root_;
};

}  // namespace torvelin::adapter::testutil
