#pragma once
// A private scratch folder per fuzz process, for targets that need files: created once under
// $TMPDIR (or /tmp), with its own tmp/ folder that becomes the process's TMPDIR, so that work
// folders the code under test makes are seen (and must be gone again) and nothing it writes can
// land outside the folder unnoticed.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"

namespace torvelin::fuzz {

class Scratch {
 public:
  static Scratch& Get() {
    static Scratch* s = new Scratch();
    return *s;
  }

  const std::string& Dir() const { return dir_; }
  std::string Path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
  const std::string& Tmp() const { return tmp_; }

  // Every path below the scratch folder except those below the named top-level entries, sorted.
  std::vector<std::string> ListExcept(const std::vector<std::string>& skip) const {
    std::vector<std::string> out;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string rel = fs::relative(it->path(), dir_, ec).string();
      std::string top = rel.substr(0, rel.find('/'));
      if (std::find(skip.begin(), skip.end(), top) != skip.end()) {
        if (it->is_directory(ec) && rel == top) it.disable_recursion_pending();
        continue;
      }
      out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  bool TmpEmpty() const {
    std::error_code ec;
    return std::filesystem::is_empty(tmp_, ec) && !ec;
  }

  void Remove(std::string_view rel) const {
    std::error_code ec;
    std::filesystem::remove_all(Path(rel), ec);
  }

  void WriteFile(std::string_view rel, std::string_view data) const {
    std::ofstream f(Path(rel), std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    FUZZ_CHECK(f.good(), "scratch write failed: " + std::string(rel));
    ::chmod(Path(rel).c_str(), 0600);  // the private roots accept owner-only files alone
  }

 private:
  Scratch() {
    const char* t = ::getenv("TMPDIR");
    std::string tmpl =
        std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/torvelin-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp failed");
    dir_ = tmpl;
    tmp_ = dir_ + "/tmp";
    std::filesystem::create_directory(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    // Removed at exit; a crash leaves it for the reproducer's inspection.
    ::atexit([] { std::filesystem::remove_all(Get().dir_); });
  }

  std::string dir_;
  std::string tmp_;
};

}  // namespace torvelin::fuzz
