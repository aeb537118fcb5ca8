#pragma once
// The queue of a non-blocking inotify instance, read until it is empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvelin::platform {

// One queued notice: the watch it came from, its inotify mask and the name it concerns (empty for
// the watched folder itself).
struct Notice {
  int Watch = -1;
  std::uint32_t Mask = 0;
  std::string Name;
};

// Every notice queued on the instance fd, in order, until the queue is empty; nullopt once the
// instance cannot be read any more (closed or failed): its watches are to be taken as lost, and
// the notices read before are of no use.
std::optional<std::vector<Notice>> DrainNotices(int fd);

}  // namespace torvelin::platform
