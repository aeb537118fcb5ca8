#pragma once
// Test helpers shared by every package's tests.

#include <cstdint>
#include <string>

namespace torvelin::testing {

// A fresh directory under $TMPDIR (mode 0700), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string Join(const std::string& rel) const;

 private:
  std::string path_;
};

// path with every link resolved (realpath(3)); path itself when that fails.
std::string RealPath(const std::string& path);

// Reads a whole file; fails the current test (and returns "") when it cannot.
std::string ReadFileOrDie(const std::string& path);
// Writes a whole file (created 0600 or truncated); fails the current test when it cannot.
void WriteFileOrDie(const std::string& path, const std::string& data);

// Bytes this process has read so far ("rchar" of /proc/self/io: every read(2), page cache or
// not); -1 when it cannot be told.
int64_t ProcessBytesRead();

// Runs a shell command, returning its exit status and (optionally) its standard output.
int RunCommand(const std::string& command, std::string* out = nullptr);

}  // namespace torvelin::testing
