#pragma once
// The state behind a Root handle, shared by the files that implement Root's methods.

#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/platform/unique_fd.h"
#include "internal/privatefs/root.h"

namespace torvelin::privatefs {

// The two fds of an open root. `root` is the fd every operation resolves names against; `dir`
// is a second fd of the same directory that the permission repair and the no-replace install
// resolve their second look at a node against.
struct Root::Handles {
  platform::UniqueFd RootFd;
  platform::UniqueFd Dir;
};

struct Root::State {
  mutable std::shared_mutex Mu;  // guards closed and handles
  // Operations hold a reference while they run, so Close never closes an fd that an operation
  // is still using (its number could otherwise be reused by an unrelated open).
  std::shared_ptr<Handles> Fds;
  std::string Path;
  DirAccess Access = kDirPrivate;
  bool NativeNames = false;
  bool Closed = false;
};

}  // namespace torvelin::privatefs
