#pragma once
// Which release of the remote plug-in an executable is. Two roads lead to a VerifiedRemotePlugin:
//   - VerifyRemotePluginDetailed: the manifest file beside the executable verifies under one of
//     the publisher keys the caller passes and binds the executable's SHA-256; a version-2
//     manifest must also be backed by the signed release inventory beside it (inventory.h);
//   - VerifyBalancedRemotePluginDetailed: the executable's SHA-256 and this platform match one
//     compiled authorization record, from which the manifest body is derived.
// This package holds no keys and no authorizations; the program's compiled trust hands them in.
// Every function returns new values, caches nothing, writes nothing, and may run from any thread.
// The manifest, inventory and executable are read through privatefs::OpenTrustedInput (no link
// followed, owned by the user and writable by nobody else, unchanged while read).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugin/remotemanifest/records.h"
#include "internal/securewire/cbor.h"

namespace torvelin::plugin::remotemanifest {

inline constexpr int64_t kMaxManifestBytes = 65536;
inline constexpr int64_t kMaxExecutableBytes = 268435456;
inline constexpr std::string_view kManifestSuffix = ".manifest.cbor";

// The capabilities of a balanced authorization whose list is empty.
inline constexpr std::string_view kDefaultBalancedCapabilities[] = {
    "inbound_ack_v2", "pair_stdin_v1", "trust_protocol_v1"};

// The decoder of manifest files: duplicate and unknown keys, indefinite lengths, tags and invalid
// UTF-8 refused; nesting depth 8, at most 64 array elements and 32 map pairs; keys name their
// field exactly.
const securewire::DecMode& ManifestDecMode();

// The publisher's fixed names that every release inventory must record: build-time constants of
// the program's compiled trust.
struct ReleaseNames {
  std::string SourceRepository;  // owner/name of the plug-in's source repository
  std::string ModulePath;        // the plug-in's module path
};

// The rules every manifest body meets, signed or derived. Texts: "plugin/proto: invalid signed
// remote manifest", "plugin/proto: legacy manifest carries v2 release fields", the sequence texts,
// "plugin/proto: invalid remote capability list".
[[nodiscard]] base::Error ValidateRemotePluginManifest(const RemotePluginManifestUnsignedV1& m);

// A manifest file's bytes decoded strictly, validated and required to be their own canonical
// encoding (the signature is not checked here).
base::Result<RemotePluginManifestV1> DecodeSignedRemoteManifest(std::span<const uint8_t> bytes);

// The release the executable at the absolute path is, by its signed manifest. Keys that are not
// 32 bytes long are skipped; the first key the signature verifies under is the publisher key.
base::Result<VerifiedRemotePlugin> VerifyRemotePluginDetailed(
    const std::string& executable, const std::vector<std::vector<uint8_t>>& publisher_keys,
    const ReleaseNames& names);

// The release the executable is by one balanced authorization.
base::Result<VerifiedRemotePlugin> VerifyBalancedRemotePluginDetailed(
    const std::string& executable, const BalancedRemotePluginAuthorization& authorization);

}  // namespace torvelin::plugin::remotemanifest
