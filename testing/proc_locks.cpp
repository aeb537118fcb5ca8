/*
 * Scans one snapshot of /proc/locks line by line for a blocked flock on a given inode, so a test
 * that waits for a waiter to appear has to call it repeatedly.
 */
#include "testing/proc_locks.h"

#include <string>
#include <string_view>

#include "testing/temp_dir.h"

namespace torvelin::testing {

bool FlockWaiterOn(ino_t ino) {
  const std::string locks = ReadFileOrDie("/proc/locks");
  // The colon and the space bound the number: ":42 " matches "08:01:42 0" but not inode 142 or
  // 421.
  const std::string needle = ":" + std::to_string(ino) + " ";
  size_t start = 0;
  while (start < locks.size()) {
    size_t lf = locks.find('\n', start);
    std::string_view line(locks.data() + start,
                          (lf == std::string::npos ? locks.size() : lf) - start);
    // A waiter's line reads "<n>: -> FLOCK ..."; the inode follows the device numbers.
    if (line.find("-> FLOCK") != std::string_view::npos &&
        line.find(needle) != std::string_view::npos) {
      return true;
    }
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return false;
}

}  // namespace torvelin::testing
