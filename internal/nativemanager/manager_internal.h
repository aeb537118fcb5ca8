#pragma once
// Helpers shared by the manager's files.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/nativebackup/listing.h"
#include "internal/nativebackup/manifest.h"
#include "internal/nativebackup/snapshot.h"

namespace torvelin::nativemanager {

// Replaces path whole with data (0600), creating its folder (0700) first.
[[nodiscard]] base::Error WriteStateFile(const std::string& path, std::string_view data);
// The record of a snapshot just written to dest from its manifest, without asking the listing:
// kind "" reads as "manual", the agents are selected's names sorted, the sizes summed over every
// file entry.
nativebackup::BackupInfo NewSnapshotInfo(const std::string& id, const std::string& dest,
                                         std::string_view kind,
                                         const nativebackup::Manifest& manifest,
                                         const std::vector<nativebackup::AgentRoots>& selected,
                                         std::string_view location);

// Removes path and everything under it (links removed, never followed); a missing path is no
// error.
[[nodiscard]] base::Error RemoveTree(const std::string& path);

}  // namespace torvelin::nativemanager
