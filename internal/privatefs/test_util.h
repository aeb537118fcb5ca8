#pragma once
// Helpers for this package's tests: a private root in a fresh temporary directory and short
// ways to make and inspect nodes with plain system calls.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/privatefs/root.h"
#include "testing/temp_dir.h"

namespace torvelin::privatefs::testutil {

inline constexpr uid_t kNobody = 65534;

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline void MakeFile(const std::string& path, const std::string& data, mode_t mode) {
  torvelin::testing::WriteFileOrDie(path, data);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline void MakeDir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Whether getfacl shows any entry beyond the three of the mode bits.
inline bool HasACL(const std::string& path) {
  std::string out;
  torvelin::testing::RunCommand("getfacl -p -c '" + path + "' 2>/dev/null", &out);
  return out.find("user:nobody") != std::string::npos ||
         out.find("default:") != std::string::npos || out.find("mask::") != std::string::npos;
}

inline void AddACL(const std::string& path, bool default_acl = false) {
  std::string cmd =
      std::string("setfacl ") + (default_acl ? "-d " : "") + "-m u:nobody:rx '" + path + "'";
  ASSERT_EQ(torvelin::testing::RunCommand(cmd), 0) << cmd;
}

// Names of the entries of a directory (no "." or ".."), sorted.
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A temporary directory with a private root opened on <tmp>/root.
class RootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.Join("root");
    auto root = OpenRoot(base_, DirPolicy{kDirPrivate, false, true});
    ASSERT_TRUE(root) << root.error().Message();
    root_ = std::move(*root);
  }
  void TearDown() override { (void)root_.Close(); }

  std::string P(const std::string& rel) const { return base_ + "/" + rel; }

  torvelin::testing::TempDir tmp_;
  std::string base_;
  Root root_;
};

}  // namespace torvelin::privatefs::testutil
