#pragma once
// The anti-rollback floor: "update-floor" in the state directory holds the highest release
// version from which an official build without a package manager ran the update check on this
// machine. It only ever rises; "update-floor.lock" beside it orders concurrent raises.

#include <cstdint>
#include <string>

namespace torvelin::update {

inline constexpr char kFloorFile[] = "update-floor";
inline constexpr char kFloorLockFile[] = "update-floor.lock";

struct Floor {
  std::string Version;     // "" for no floor
  std::uint64_t Sequence = 0;
};

// The floor of state_dir; a missing, unreadable or invalid file (or no state_dir) is no floor.
Floor ReadFloor(const std::string& state_dir);

// Raises the floor to version when it is below it. Does nothing without a state directory, for a
// version without an ordinal, when state_dir is not an existing directory or when the lock cannot
// be had within 2 s; write failures are ignored.
void RaiseFloor(const std::string& state_dir, const std::string& version);

}  // namespace torvelin::update
