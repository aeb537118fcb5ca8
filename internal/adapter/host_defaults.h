#pragma once
// What an adapter built with its defaults takes from this computer: the user's home folder and
// the host name that stands for the device until the daemon names it.

#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::tcf {
class Store;
}

namespace torvelin::adapter {

// $HOME when set and not empty, else the user database's home of the effective uid; "" when
// neither tells.
std::string DefaultHomeDir();

// This computer's host name; "" when it cannot be read.
std::string DefaultHostName();

// The device identifier an adapter writes into the events it appends: replaced at any time (the
// daemon learns it from the remote plug-in), read by every import.
class DeviceIDCell {
 public:
  void Set(std::string id) {
    std::unique_lock lock(mu_);
    id_ = std::move(id);
  }
  std::string Get() const {
    std::shared_lock lock(mu_);
    return id_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::string id_;
};

// The first of kinds ("memory", "skill", "tool", "conversation") under which the store holds
// artifact_id; nullopt when none does. A read that fails otherwise than not-found ends the search
// with "<prefix>: read <kind> artifact <id>: <cause>".
base::Result<std::optional<std::string>> ArtifactKindOf(
    const tcf::Store& store, std::string_view artifact_id,
    std::initializer_list<std::string_view> kinds, std::string_view prefix);

}  // namespace torvelin::adapter
