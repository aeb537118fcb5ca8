#pragma once
// The signed records that say which release of the remote plug-in an executable is: the manifest
// beside the executable, the release inventory beside it, the balanced authorizations compiled
// into the program, and the verified result that the pinned trust state and the launcher use.
// Every record is a CBOR map under the keys of its field table, in canonical key order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/securewire/cbor_value.h"

namespace torvelin::plugin::remotemanifest {

using Bytes32 = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// The one plug-in these records describe.
inline constexpr std::string_view kRemotePluginID = "torvelin-cloud";

// The platform this program runs on, as release records name platforms.
inline constexpr std::string_view kRunningGOOS = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kRunningGOARCH = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kRunningGOARCH = "arm64";
#else
#error "no release platform name for this processor"
#endif

inline bool IsZero(const Bytes32& b) {
  for (uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;
}

// The immediate predecessor a release names.
struct RemotePluginPrevious {
  uint64_t Sequence = 0;
  std::string PluginVersion;
  Bytes32 InventorySHA256{};  // SHA-256 of the predecessor's whole inventory file

  static constexpr auto Fields() {
    using base::Field;
    using R = RemotePluginPrevious;
    return std::tuple{Field("sequence", &R::Sequence), Field("pluginVersion", &R::PluginVersion),
                      Field("inventorySha256", &R::InventorySHA256)};
  }
  friend bool operator==(const RemotePluginPrevious&, const RemotePluginPrevious&) = default;
};

// What a manifest states of its release; version 1 is the legacy form without sequence, floor and
// predecessor.
struct RemotePluginManifestUnsignedV1 {
  uint16_t Version = 0;
  std::string PluginID;
  std::string PluginVersion;
  uint64_t Sequence = 0;
  uint64_t RollbackFloor = 0;
  std::optional<RemotePluginPrevious> Previous;
  Bytes32 BinarySHA256{};
  std::vector<std::string> Capabilities;  // strictly ascending once validated
  uint16_t ProtocolMin = 0;
  uint16_t ProtocolMax = 0;

  // Exact, case-sensitive membership in the (validated, ascending) capability list.
  bool HasCapability(std::string_view name) const;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = RemotePluginManifestUnsignedV1;
    return std::tuple{Field("version", &R::Version),
                      Field("pluginId", &R::PluginID),
                      Field("pluginVersion", &R::PluginVersion),
                      Field("sequence", &R::Sequence, kOmitEmpty),
                      Field("rollbackFloor", &R::RollbackFloor, kOmitEmpty),
                      Field("previous", &R::Previous, kOmitEmpty),
                      Field("binarySha256", &R::BinarySHA256),
                      Field("capabilities", &R::Capabilities),
                      Field("protocolMin", &R::ProtocolMin),
                      Field("protocolMax", &R::ProtocolMax)};
  }
  friend bool operator==(const RemotePluginManifestUnsignedV1&,
                         const RemotePluginManifestUnsignedV1&) = default;
};

// The manifest file's record.
struct RemotePluginManifestV1 {
  RemotePluginManifestUnsignedV1 Manifest;
  Signature Sig{};

  static constexpr auto Fields() {
    using base::Field;
    using R = RemotePluginManifestV1;
    return std::tuple{Field("manifest", &R::Manifest), Field("signature", &R::Sig)};
  }
};

// A release as verification accepted it. Kept in memory only.
struct VerifiedRemotePlugin {
  RemotePluginManifestUnsignedV1 Manifest;  // verified, or derived from a balanced authorization
  Bytes32 PublisherKeySHA256{};
  Bytes32 ManifestSHA256{};   // of the manifest file, or the balanced authorization digest
  Bytes32 InventorySHA256{};  // of the inventory file; zero for version 1
  friend bool operator==(const VerifiedRemotePlugin&, const VerifiedRemotePlugin&) = default;
};

// One release authorized by its exact executable digest, compiled into the program.
struct BalancedRemotePluginAuthorization {
  std::string GOOS;
  std::string GOARCH;
  std::string PluginVersion;
  uint64_t Sequence = 0;
  uint64_t RollbackFloor = 0;
  std::optional<RemotePluginPrevious> Previous;
  std::vector<std::string> Capabilities;  // empty: the default three
  Bytes32 BinarySHA256{};
  Bytes32 PublisherKeySHA256{};
};

// ---- the release inventory ("release.inventory.cbor") ----

struct RuntimeInventoryArtifact {
  std::string Name;
  Bytes32 SHA256{};
  uint64_t Size = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RuntimeInventoryArtifact;
    return std::tuple{Field("name", &R::Name), Field("sha256", &R::SHA256),
                      Field("size", &R::Size)};
  }
};

struct RuntimeInventorySource {
  std::string Repository;
  std::string Tag;
  std::string TagObject;
  std::string Commit;
  std::string Tree;
  Bytes32 TagSignerSHA256{};
  Bytes32 PolicySHA256{};
  int64_t SourceDateEpoch = 0;  // seconds since 1970
  std::string BuildDate;        // RFC 3339, UTC, whole seconds

  static constexpr auto Fields() {
    using base::Field;
    using R = RuntimeInventorySource;
    return std::tuple{Field("repository", &R::Repository),
                      Field("tag", &R::Tag),
                      Field("tagObject", &R::TagObject),
                      Field("commit", &R::Commit),
                      Field("tree", &R::Tree),
                      Field("tagSignerSha256", &R::TagSignerSHA256),
                      Field("policySha256", &R::PolicySHA256),
                      Field("sourceDateEpoch", &R::SourceDateEpoch),
                      Field("buildDate", &R::BuildDate)};
  }
};

struct RuntimeVerifiedSource {
  RuntimeInventoryArtifact Claim;
  RuntimeInventoryArtifact Attestation;
  Bytes32 ClaimAuthorityKeySHA256{};
  Bytes32 ClaimAuthorityBlobSHA256{};

  static constexpr auto Fields() {
    using base::Field;
    using R = RuntimeVerifiedSource;
    return std::tuple{Field("claim", &R::Claim), Field("attestation", &R::Attestation),
                      Field("claimAuthorityKeySha256", &R::ClaimAuthorityKeySHA256),
                      Field("claimAuthorityBlobSha256", &R::ClaimAuthorityBlobSHA256)};
  }
};

struct RuntimeToolDescriptor {
  std::string Name;
  std::string Version;
  Bytes32 BinarySHA256{};
  Bytes32 TreeSHA256{};

  static constexpr auto Fields() {
    using base::Field;
    using R = RuntimeToolDescriptor;
    return std::tuple{Field("name", &R::Name), Field("version", &R::Version),
                      Field("binarySha256", &R::BinarySHA256), Field("treeSha256", &R::TreeSHA256)};
  }
};

struct RuntimeToolchain {
  std::string GoVersion;
  std::string GoDirective;
  std::string ModulePath;
  Bytes32 GoModSHA256{};
  Bytes32 GoSumSHA256{};
  Bytes32 ModuleGraphSHA256{};
  Bytes32 GoModCacheSHA256{};
  Bytes32 VulnDBSHA256{};
  RuntimeInventoryArtifact VulnDBManifest;
  std::vector<RuntimeToolDescriptor> Tools;

  static constexpr auto Fields() {
    using base::Field;
    using R = RuntimeToolchain;
    return std::tuple{Field("goVersion", &R::GoVersion),
                      Field("goDirective", &R::GoDirective),
                      Field("modulePath", &R::ModulePath),
                      Field("goModSha256", &R::GoModSHA256),
                      Field("goSumSha256", &R::GoSumSHA256),
                      Field("moduleGraphSha256", &R::ModuleGraphSHA256),
                      Field("goModCacheSha256", &R::GoModCacheSHA256),
                      Field("vulnDbSha256", &R::VulnDBSHA256),
                      Field("vulnDbManifest", &R::VulnDBManifest),
                      Field("tools", &R::Tools)};
  }
};

struct RuntimeBuildPolicy {
  bool CgoEnabled = false;
  bool TrimPath = false;
  bool BuildVCS = false;
  bool NetworkAllowed = false;
  bool CallerWorktreeUsed = false;
  std::string LinkerBuildID;
  std::string GoAMD64;
  std::string GoARM64;
  uint8_t ReproducibilityRuns = 0;
  uint32_t CommandTimeoutSecs = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RuntimeBuildPolicy;
    return std::tuple{Field("cgoEnabled", &R::CgoEnabled),
                      Field("trimPath", &R::TrimPath),
                      Field("buildVcs", &R::BuildVCS),
                      Field("networkAllowed", &R::NetworkAllowed),
                      Field("callerWorktreeUsed", &R::CallerWorktreeUsed),
                      Field("linkerBuildId", &R::LinkerBuildID),
                      Field("goamd64", &R::GoAMD64),
                      Field("goarm64", &R::GoARM64),
                      Field("reproducibilityRuns", &R::ReproducibilityRuns),
                      Field("commandTimeoutSecs", &R::CommandTimeoutSecs)};
  }
  friend bool operator==(const RuntimeBuildPolicy&, const RuntimeBuildPolicy&) = default;
};

struct RuntimeGate {
  std::string Name;
  Bytes32 SubjectSHA256{};
  Bytes32 PolicySHA256{};
  RuntimeInventoryArtifact Summary;
  RuntimeInventoryArtifact Evidence;

  static constexpr auto Fields() {
    using base::Field;
    using R = RuntimeGate;
    return std::tuple{Field("name", &R::Name), Field("subjectSha256", &R::SubjectSHA256),
                      Field("policySha256", &R::PolicySHA256), Field("summary", &R::Summary),
                      Field("evidence", &R::Evidence)};
  }
};

struct RuntimeInventoryTarget {
  std::string GOOS;
  std::string GOARCH;
  RuntimeInventoryArtifact Binary;
  RuntimeInventoryArtifact Manifest;

  static constexpr auto Fields() {
    using base::Field;
    using R = RuntimeInventoryTarget;
    return std::tuple{Field("goos", &R::GOOS), Field("goarch", &R::GOARCH),
                      Field("binary", &R::Binary), Field("manifest", &R::Manifest)};
  }
};

// How a release was produced and what it consists of, on every platform.
struct RuntimeInventoryV1 {
  uint16_t Version = 0;
  std::string PluginID;
  std::string PluginVersion;
  uint64_t Sequence = 0;
  uint64_t RollbackFloor = 0;
  std::optional<RemotePluginPrevious> Previous;
  RuntimeInventorySource Source;
  RuntimeVerifiedSource VerifiedSource;
  RuntimeToolchain Toolchain;
  RuntimeInventoryArtifact PolicyFile;
  RuntimeInventoryArtifact RecipeFile;
  RuntimeBuildPolicy Policy;
  std::vector<RuntimeGate> Gates;
  Bytes32 PublisherKeySHA256{};  // the key that signs this inventory
  RuntimeInventoryArtifact BuildRecord;
  std::vector<RuntimeInventoryTarget> Targets;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = RuntimeInventoryV1;
    return std::tuple{Field("version", &R::Version),
                      Field("pluginId", &R::PluginID),
                      Field("pluginVersion", &R::PluginVersion),
                      Field("sequence", &R::Sequence),
                      Field("rollbackFloor", &R::RollbackFloor),
                      Field("previous", &R::Previous, kOmitEmpty),
                      Field("source", &R::Source),
                      Field("verifiedSource", &R::VerifiedSource),
                      Field("toolchain", &R::Toolchain),
                      Field("policyFile", &R::PolicyFile),
                      Field("recipeFile", &R::RecipeFile),
                      Field("policy", &R::Policy),
                      Field("gates", &R::Gates),
                      Field("publisherKeySha256", &R::PublisherKeySHA256),
                      Field("buildRecord", &R::BuildRecord),
                      Field("targets", &R::Targets)};
  }
};

// The inventory file's record: the inventory map embedded as it stands in the file (not wrapped
// in a byte string), and the signature over it.
struct SignedRuntimeInventory {
  securewire::Value Inventory;
  Signature Sig{};

  static constexpr auto Fields() {
    using base::Field;
    using R = SignedRuntimeInventory;
    return std::tuple{Field("inventory", &R::Inventory), Field("signature", &R::Sig)};
  }
};

}  // namespace torvelin::plugin::remotemanifest
