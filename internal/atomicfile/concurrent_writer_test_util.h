#pragma once
// Test seam for WriteFileIfUnchanged's callers: another writer that saves the target at the last
// moment, once, inside the writer's own final steps (its recheck stat of the target, or the
// no-replace rename onto it), after the caller's read and the temporary file's write. Installed
// through the platform system-call seam; every other call is the real one.

#include <sys/stat.h>

#include <functional>
#include <string>

#include "internal/platform/sys_calls.h"

namespace torvelin::atomicfile::testutil {

class SaveBeforeReplace : public platform::SysCalls {
 public:
  SaveBeforeReplace(std::string target, std::function<void()> save)
      : target_(std::move(target)), save_(std::move(save)) {}

  int Fstatat(int dirfd, const char* name, struct stat* st, int flags) override {
    if (flags == 0) Fire(name);
    return SysCalls::Fstatat(dirfd, name, st, flags);
  }
  int Renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override {
    Fire(to);
    return SysCalls::Renameat2(from_dir, from, to_dir, to, flags);
  }
  bool Fired() const { return fired_; }

 private:
  void Fire(const char* name) {
    if (fired_ || target_ != name) return;
    fired_ = true;
    save_();
  }
  std::string target_;
  std::function<void()> save_;
  bool fired_ = false;
};

}  // namespace torvelin::atomicfile::testutil
