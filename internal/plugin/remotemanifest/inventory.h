#pragma once
// The signed release inventory that backs a version-2 manifest: how the release was produced
// (signed source tag, commit and tree, a verified-source claim under an authority of its own, the
// exact toolchain and tools, the release policy and build recipe, the build record, four release
// gates) and the binary and manifest of each of the six supported platform targets. It lies in the
// executable's folder as "release.inventory.cbor". The checks are all or nothing: any gap in the
// recorded provenance refuses the release. The texts carry no prefix; VerifyRemotePluginDetailed
// wraps them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugin/remotemanifest/records.h"
#include "internal/plugin/remotemanifest/verify.h"
#include "internal/securewire/cbor.h"

namespace torvelin::plugin::remotemanifest {

inline constexpr int64_t kMaxInventoryBytes = 4194304;
inline constexpr std::string_view kInventoryFileName = "release.inventory.cbor";
inline constexpr std::string_view kInventoryAliasSuffix = ".inventory.cbor";
inline constexpr std::string_view kDomainInventorySignature =
    "torvelin/plugin-release-inventory/v1";

// The decoder of inventory files: as the manifest's, with nesting depth 24, at most 256 array
// elements and 128 map pairs.
const securewire::DecMode& InventoryDecMode();

// The inventory bytes of the executable's release: "release.inventory.cbor" in its folder, read
// through the trusted read (at most 4 MiB). A node named after the executable with
// ".inventory.cbor" appended refuses the release ("unexpected executable-specific inventory
// alias").
base::Result<std::string> OpenRuntimeInventory(const std::string& executable);

// An inventory file decoded: the file canonical, the signed envelope, the inventory record, and
// the inventory item's bytes as they stand in the file.
struct DecodedRuntimeInventory {
  RuntimeInventoryV1 Inventory;
  std::vector<uint8_t> ItemBytes;
  Signature Sig{};
};
base::Result<DecodedRuntimeInventory> DecodeRuntimeInventory(std::span<const uint8_t> bytes);

// Checks inventory against the manifest and executable that so_far was verified from (its
// manifest's binary digest is the executable's) and the keys the manifest was checked with.
[[nodiscard]] base::Error VerifyRuntimeInventory(
    std::span<const uint8_t> inventory, std::span<const uint8_t> manifest,
    std::span<const uint8_t> executable, const std::vector<std::vector<uint8_t>>& publisher_keys,
    const VerifiedRemotePlugin& so_far, const ReleaseNames& names);

// The provenance rules: source, verified source, toolchain, tools, files, build policy, gates.
[[nodiscard]] base::Error ValidateCompleteRuntimeInventory(const RuntimeInventoryV1& inventory,
                                                           const ReleaseNames& names);

// Both absent, or both present with equal sequence, version and inventory digest.
bool SameRuntimePrevious(const std::optional<RemotePluginPrevious>& inventory,
                         const std::optional<RemotePluginPrevious>& manifest);

}  // namespace torvelin::plugin::remotemanifest
