#pragma once
// What a listing keeps of the manifests it has read, shared with the verification: a manifest
// read and authenticated there need not be read again by the next listing of its folder.

#include <optional>
#include <string>

#include "internal/nativebackup/manifest.h"
#include "internal/platform/stamp.h"

namespace torvelin::nativebackup {

// The stamp of snapshot_dir's manifest.json (no link followed); nothing when it has none.
std::optional<platform::NodeStamp> ManifestStamp(const std::string& snapshot_dir);

// Keeps the listing's facts of manifest, read from snapshot_dir while its manifest.json had the
// stamp before, when that is still its stamp.
void RememberListingFacts(const std::string& snapshot_dir, const Manifest& manifest,
                          const platform::NodeStamp& before);

}  // namespace torvelin::nativebackup
