#pragma once
// An owned file descriptor: closed on destruction, movable, never copied.

#include <utility>

#include "internal/base/error.h"

namespace torvelin::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes, ignoring the result (for error paths). Safe to call repeatedly.
  void Reset();
  // Closes and reports close(2)'s failure. Closing an empty UniqueFd is success.
  base::Error Close();

 private:
  int fd_ = -1;
};

}  // namespace torvelin::platform
