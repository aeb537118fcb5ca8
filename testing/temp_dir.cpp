/*
 * Gives tests a scratch directory, whole-file reads and writes, shell commands and a count of
 * bytes read. ReadFileOrDie and WriteFileOrDie do not end the process: they record a test failure
 * and return, so the caller goes on with an empty string or an unwritten file.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace torvelin::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/torvelin-test-XXXXXX";
  // mkdtemp replaces the six X characters in tmpl's own buffer, so tmpl holds the real path
  // afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only or foreign-owned nodes; as root removal still works.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& rel) const { return path_ + "/" + rel; }

std::string RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  std::string out = r ? r : path;
  std::free(r);
  return out;
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileOrDie(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
    return;
  }
  out << data;
}

int RunCommand(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  std::string buf;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) buf.append(chunk, n);
  int status = pclose(p);
  if (out) *out = std::move(buf);
  if (status == -1) return -1;
  // A command ended by a signal gives 128 plus the signal's number, as shells do: SIGKILL, 9,
  // gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int64_t ProcessBytesRead() {
  std::string io = ReadFileOrDie("/proc/self/io");
  size_t at = io.find("rchar: ");
  // Skips the 7 characters of "rchar: "; stoll stops at the line's end, so "rchar: 4096" gives
  // 4096.
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

}  // namespace torvelin::testing
