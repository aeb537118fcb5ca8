/*
 * Sets up the disk state and the journal entries that the journal tests compare. The entry
 * builders hash contents into an entry's digests, so a test passes them the same strings that it
 * writes with WritePrivate and later reads back with Content. The fixture opens both roots anew
 * for each test, and its path helpers turn a root-relative name into a full path, so plain file
 * calls and the Root objects reach the same files.
 */
#pragma once
// Helpers for this package's tests: private roots in a fresh temporary directory, plan entries
// built from contents, and plain-syscall file access.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/audit/test_util.h"
#include "internal/base/hash.h"
#include "internal/journal/journal.h"
#include "internal/privatefs/root.h"
#include "testing/temp_dir.h"

namespace torvelin::journal::testutil {

using audit::testutil::Exists;
using audit::testutil::TxN;

inline base::Sha256Digest Digest(const std::string& content) { return base::Sha256Sum(content); }

// The content of a regular file, or "<absent>".
inline std::string Content(const std::string& path) {
  // The check comes first so that a missing file becomes a string a test can compare, not a failed
  // read.
  if (!Exists(path)) return "<absent>";
  return torvelin::testing::ReadFileOrDie(path);
}

// A private file, as the roots expect their files.
inline void WritePrivate(const std::string& path, const std::string& data) {
  torvelin::testing::WriteFileOrDie(path, data);
  // The mode is set after the write, so neither the umask nor an earlier mode decides it. A failed
  // ASSERT leaves only this helper; the calling test runs on.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0) << path;
}

// The rollback digest is that of the old content and the final digest that of the new: with "old"
// and "new", ExpectedRollbackSHA256 is the hash of "old".
inline JournalEntry ReplaceEntry(std::string root, std::string final_rel, std::string temp,
                                 std::string rollback, const std::string& old_content,
                                 const std::string& new_content) {
  JournalEntry e;
  e.RootID = std::move(root);
  e.ObjectKind = kObjectFile;
  e.Operation = kOperationReplace;
  e.FinalRel = std::move(final_rel);
  e.TempRel = std::move(temp);
  e.RollbackRel = std::move(rollback);
  e.FinalExisted = true;
  e.ExpectedFinalSHA256 = Digest(new_content);
  e.ExpectedRollbackSHA256 = Digest(old_content);
  return e;
}

// With no earlier content to restore, the rollback path and digest and FinalExisted keep their
// JournalEntry defaults.
inline JournalEntry InstallEntry(std::string root, std::string final_rel, std::string temp,
                                 const std::string& new_content) {
  JournalEntry e;
  e.RootID = std::move(root);
  e.ObjectKind = kObjectFile;
  e.Operation = kOperationInstall;
  e.FinalRel = std::move(final_rel);
  e.TempRel = std::move(temp);
  e.CreatedByTransaction = true;
  e.ExpectedFinalSHA256 = Digest(new_content);
  return e;
}

inline JournalEntry DirectoryEntry(std::string root, std::string final_rel) {
  JournalEntry e;
  e.RootID = std::move(root);
  e.ObjectKind = kObjectDirectory;
  e.Operation = kOperationCreateDir;
  e.FinalRel = std::move(final_rel);
  e.CreatedByTransaction = true;
  return e;
}

// A temporary directory with a control root (<tmp>/control) and a data root (<tmp>/data, root
// identifier "data").
class JournalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = Open("control");
    data_ = Open("data");
    // The key must equal the RootID given to the entry builders. The control root is not in the
    // map.
    roots_ = {{"data", data_}};
  }
  void TearDown() override {
    (void)control_.Close();
    (void)data_.Close();
  }

  privatefs::Root Open(const std::string& name) {
    auto root = privatefs::OpenRoot(tmp_.Join(name),
                                    privatefs::DirPolicy{privatefs::kDirPrivate, false, true});
    // ASSERT cannot be used in a function that returns a value, so a failed open is recorded here
    // and the test goes on with an empty Root.
    EXPECT_TRUE(root.has_value()) << root.error().Message();
    return root ? *root : privatefs::Root();
  }
  std::string C(const std::string& rel) const { return tmp_.Join("control/" + rel); }
  std::string D(const std::string& rel) const { return tmp_.Join("data/" + rel); }

  torvelin::testing::TempDir tmp_;
  privatefs::Root control_;
  privatefs::Root data_;
  std::map<std::string, privatefs::Root> roots_;
  base::Context ctx_;
};

}  // namespace torvelin::journal::testutil
