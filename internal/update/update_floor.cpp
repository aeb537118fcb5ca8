/*
 * Keeps the highest version recorded so far in a small file of the state directory. Reading
 * answers a missing, oversized or malformed file with sequence 0, which lies below any valid
 * ordinal, so the next raise can replace it. Raising compares once without the lock and again
 * under it.
 */
#include "internal/update/update_floor.h"

#include <sys/stat.h>

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/filelock/lock.h"
#include "internal/update/version_sequence.h"

namespace torvelin::update {
namespace {

// The floor file is one short line; anything longer is not a floor.
constexpr size_t kMaxFloorBytes = 64;

}  // namespace

Floor ReadFloor(const std::string& state_dir) {
  if (state_dir.empty()) return {};
  auto data = base::ReadFile(base::filepath::Join({state_dir, kFloorFile}));
  if (!data || data->size() > kMaxFloorBytes) return {};
  std::string text(base::TrimSpace(*data));
  auto seq = VersionSequence(text);
  if (!seq) return {};
  return Floor{text, *seq};
}

void RaiseFloor(const std::string& state_dir, const std::string& version) {
  if (state_dir.empty()) return;
  auto seq = VersionSequence(version);
  if (!seq || ReadFloor(state_dir).Sequence >= *seq) return;
  struct stat st;
  if (::stat(state_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  auto abs = base::filepath::Abs(state_dir);
  if (!abs) return;
  auto lock = filelock::Acquire(base::filepath::Join({*abs, kFloorLockFile}),
                                std::chrono::seconds(2));
  if (!lock) return;
  // Another process may have raised the floor during the wait: if it wrote 1.3.0, writing 1.2.9
  // now would lower it.
  if (ReadFloor(*abs).Sequence < *seq) {
    (void)atomicfile::WriteFile(base::filepath::Join({*abs, kFloorFile}), version + "\n", 0600);
  }
  (void)lock->Close();
}

}  // namespace torvelin::update
