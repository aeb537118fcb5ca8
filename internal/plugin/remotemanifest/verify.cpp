/*
 * Decides which release an executable is, and answers with an error as soon as one check fails.
 * The signed road validates the manifest and finds the key that verifies it before it reads the
 * executable and, for version 2, the inventory, so file contents are compared with values already
 * authenticated. The balanced road builds a version-2 body from the caller's record, passes it
 * through the same validation and hashes canonical encodings where the other road hashes files.
 * Both return a VerifiedRemotePlugin only after their last check has passed.
 */
#include "internal/plugin/remotemanifest/verify.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/crypto/ed25519.h"
#include "internal/plugin/proto/manifest.h"
#include "internal/plugin/remotemanifest/inventory.h"
#include "internal/privatefs/harden.h"
#include "internal/securewire/cbor_record.h"

namespace torvelin::plugin::remotemanifest {
namespace {

// Each domain string is the first element of a signed or hashed tuple. It keeps a signature over a
// version-1 body from passing for a version-2 one, and keeps the two balanced digests apart
// although they cover the same binding. Changing a string invalidates what was signed or recorded
// under it.
constexpr std::string_view kDomainManifestV1 = "torvelin/remote-plugin-manifest/v1";
constexpr std::string_view kDomainManifestV2 = "torvelin/remote-plugin-manifest/v2";
constexpr std::string_view kDomainBalancedAuthorization =
    "torvelin/balanced-remote-plugin-authorization/v1";
constexpr std::string_view kDomainBalancedInventory =
    "torvelin/balanced-remote-plugin-inventory/v1";

// The ten capability names a manifest may list.
const std::set<std::string, std::less<>>& KnownCapabilities() {
  // The set sorts itself, so the order here is free; a manifest's own list must be sorted.
  static const std::set<std::string, std::less<>> kNames{"durable_cursor_resume_v1",
                                                         "durable_delta_sync_v1",
                                                         "durable_multistream_v1",
                                                         "inbound_ack_v2",
                                                         "inbound_finalize_v1",
                                                         "pair_stdin_v1",
                                                         "redaction_safe_replay_batch_v1",
                                                         "staged_checkpoint_transfer_v1",
                                                         "durable_sync_observation_v1",
                                                         "trust_protocol_v1"};
  return kNames;
}

// Built while the program initialises, before any other part runs.
[[maybe_unused]] const bool kModesBuilt = (ManifestDecMode(), KnownCapabilities(), true);

Bytes32 Digest(std::span<const uint8_t> data) { return base::Sha256Sum(data); }

// A view, not a copy: the string must outlive the span.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Sequence 4 with floor 2 needs a predecessor numbered 3. Sequence 1 leaves only floor 1 and
// forbids a predecessor.
base::Error ValidateRemotePluginSequence(const RemotePluginManifestUnsignedV1& m) {
  if (m.Sequence == 0 || m.RollbackFloor == 0 || m.RollbackFloor > m.Sequence) {
    return base::NewError("plugin/proto: invalid release sequence or rollback floor");
  }
  if (m.Sequence == 1) {
    if (m.Previous) return base::NewError("plugin/proto: invalid bootstrap release identity");
    return {};
  }
  // Sequence is at least 2 here, so the subtraction cannot wrap. The predecessor must also name a
  // nonzero inventory digest and a well-formed version.
  if (!m.Previous || m.Previous->Sequence != m.Sequence - 1 ||
      IsZero(m.Previous->InventorySHA256) ||
      !proto::MatchReleaseVersion(m.Previous->PluginVersion)) {
    return base::NewError("plugin/proto: release does not bind its exact immediate predecessor");
  }
  return {};
}

// Reads an executable whole (at most 256 MiB) through the trusted read.
base::Result<std::string> ReadExecutable(const std::string& executable) {
  auto in = privatefs::OpenTrustedInput(executable, kMaxExecutableBytes, {});
  if (!in) return std::unexpected(in.error());
  return std::move(in->Data);
}

}  // namespace

// The binary search relies on the ascending order that ValidateRemotePluginManifest enforces; on
// an unvalidated list it could miss a name that is there. The comparison is by bytes, so case
// matters.
bool RemotePluginManifestUnsignedV1::HasCapability(std::string_view name) const {
  return std::binary_search(Capabilities.begin(), Capabilities.end(), name,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

const securewire::DecMode& ManifestDecMode() {
  static const securewire::DecMode kMode = securewire::DecMode::MakeOrDie(securewire::DecOptions{
      .MaxNestedLevels = 8, .MaxArrayElements = 64, .MaxMapPairs = 32, .ExactFieldNames = true});
  return kMode;
}

base::Error ValidateRemotePluginManifest(const RemotePluginManifestUnsignedV1& m) {
  // An unset, all-zero digest is refused here, before it can be compared with a file. A protocol
  // range of 2 to 1 is refused as empty.
  if ((m.Version != 1 && m.Version != 2) || m.PluginID != kRemotePluginID ||
      !proto::MatchReleaseVersion(m.PluginVersion) || IsZero(m.BinarySHA256) || m.ProtocolMin < 1 ||
      m.ProtocolMax < m.ProtocolMin || m.Capabilities.empty() || m.Capabilities.size() > 32) {
    return base::NewError("plugin/proto: invalid signed remote manifest");
  }
  // A version-1 body must leave the release fields unset, so nobody can read rollback information
  // from a manifest whose sequence rules were not checked.
  if (m.Version == 1) {
    if (m.Sequence != 0 || m.RollbackFloor != 0 || m.Previous) {
      return base::NewError("plugin/proto: legacy manifest carries v2 release fields");
    }
  } else {
    TV_TRY_ERR(ValidateRemotePluginSequence(m));
  }
  // Each name must be strictly greater than the one before, which refuses duplicates as well as
  // disorder: "inbound_ack_v2" twice fails at i = 1.
  for (size_t i = 0; i < m.Capabilities.size(); ++i) {
    if (!KnownCapabilities().contains(m.Capabilities[i]) ||
        (i > 0 && !(m.Capabilities[i - 1] < m.Capabilities[i]))) {
      return base::NewError("plugin/proto: invalid remote capability list");
    }
  }
  return {};
}

base::Result<RemotePluginManifestV1> DecodeSignedRemoteManifest(std::span<const uint8_t> bytes) {
  RemotePluginManifestV1 signed_manifest;
  if (base::Error err = securewire::Unmarshal(ManifestDecMode(), bytes, &signed_manifest)) {
    return std::unexpected(
        base::Errorf("plugin/proto: decode signed remote manifest: {}", base::W(err)));
  }
  TV_TRY(ValidateRemotePluginManifest(signed_manifest.Manifest));
  // Encoding the decoded value again catches differences that decoding loses. A version-1 manifest
  // with an explicit sequence of 0 decodes like one without the field, but its bytes differ from
  // the canonical form.
  auto again = securewire::Canonical(signed_manifest);
  if (!again || !std::ranges::equal(*again, bytes)) {
    return std::unexpected(base::NewError("plugin/proto: signed remote manifest is not canonical"));
  }
  return signed_manifest;
}

base::Result<VerifiedRemotePlugin> VerifyRemotePluginDetailed(
    const std::string& executable, const std::vector<std::vector<uint8_t>>& publisher_keys,
    const ReleaseNames& names) {
  // The manifest's path is formed by appending a suffix to this one, and a relative path would
  // make both depend on the working directory.
  if (!base::filepath::IsAbs(executable) || publisher_keys.empty()) {
    return std::unexpected(base::NewError("plugin/proto: publisher trust unavailable"));
  }
  auto manifest_file =
      privatefs::OpenTrustedInput(executable + std::string(kManifestSuffix), kMaxManifestBytes, {});
  if (!manifest_file) {
    return std::unexpected(base::Errorf("plugin/proto: open signed remote manifest: {}",
                                        base::W(manifest_file.error())));
  }
  const std::span<const uint8_t> manifest_bytes = Bytes(manifest_file->Data);
  TV_ASSIGN_OR_RETURN(RemotePluginManifestV1 signed_manifest,
                      DecodeSignedRemoteManifest(manifest_bytes));
  const RemotePluginManifestUnsignedV1& body = signed_manifest.Manifest;

  // Validation has left only versions 1 and 2, so the fallback branch means version 1.
  const std::string_view domain = body.Version == 2 ? kDomainManifestV2 : kDomainManifestV1;
  // The signature covers the domain and body in canonical form, not the file's bytes, which also
  // hold the signature itself.
  auto preimage = securewire::Canonical(std::tuple{domain, body});
  if (!preimage) return std::unexpected(preimage.error());
  const std::vector<uint8_t>* publisher = nullptr;
  for (const std::vector<uint8_t>& key : publisher_keys) {
    if (key.size() == crypto::kEd25519PublicKeyBytes &&
        crypto::Ed25519Verify(key, *preimage, signed_manifest.Sig)) {
      publisher = &key;
      break;
    }
  }
  if (publisher == nullptr) {
    return std::unexpected(base::NewError("plugin/proto: remote manifest signature invalid"));
  }

  // The executable is held in memory once, and the same bytes serve the digest check and the
  // inventory check, so the two cannot see different contents.
  auto binary = ReadExecutable(executable);
  if (!binary) {
    return std::unexpected(
        base::Errorf("plugin/proto: open trusted remote binary: {}", base::W(binary.error())));
  }
  if (Digest(Bytes(*binary)) != body.BinarySHA256) {
    return std::unexpected(base::NewError("plugin/proto: remote binary digest mismatch"));
  }

  VerifiedRemotePlugin out;
  out.Manifest = body;
  out.PublisherKeySHA256 = Digest(*publisher);
  // This digest covers the whole file as read, signature included, unlike the signed preimage
  // above.
  out.ManifestSHA256 = Digest(manifest_bytes);
  if (body.Version == 2) {
    auto inventory = OpenRuntimeInventory(executable);
    if (!inventory) {
      return std::unexpected(base::Errorf("plugin/proto: open signed release inventory: {}",
                                          base::W(inventory.error())));
    }
    // The result is handed over partly filled: the body and the publisher and manifest digests
    // must be set before this call.
    if (base::Error err = VerifyRuntimeInventory(Bytes(*inventory), manifest_bytes, Bytes(*binary),
                                                 publisher_keys, out, names)) {
      return std::unexpected(
          base::Errorf("plugin/proto: verify signed release inventory: {}", base::W(err)));
    }
    out.InventorySHA256 = Digest(Bytes(*inventory));
  }
  return out;
}

base::Result<VerifiedRemotePlugin> VerifyBalancedRemotePluginDetailed(
    const std::string& executable, const BalancedRemotePluginAuthorization& a) {
  // The body built below carries neither the platform nor the publisher key, so its validation
  // could not notice that these are unset.
  if (a.GOOS.empty() || a.GOARCH.empty() || IsZero(a.BinarySHA256) ||
      IsZero(a.PublisherKeySHA256)) {
    return std::unexpected(base::NewError("plugin/proto: invalid balanced remote authorization"));
  }
  RemotePluginManifestUnsignedV1 body;
  body.Version = 2;
  body.PluginID = std::string(kRemotePluginID);
  body.ProtocolMin = 1;
  body.ProtocolMax = 1;
  body.PluginVersion = a.PluginVersion;
  body.Sequence = a.Sequence;
  body.RollbackFloor = a.RollbackFloor;
  body.Previous = a.Previous;
  body.BinarySHA256 = a.BinarySHA256;
  // An empty list selects the defaults, which are already in ascending order. A list that is given
  // is not sorted here, so a disordered one fails the validation below.
  if (a.Capabilities.empty()) {
    body.Capabilities.assign(std::begin(kDefaultBalancedCapabilities),
                             std::end(kDefaultBalancedCapabilities));
  } else {
    body.Capabilities = a.Capabilities;
  }
  // The record and platform are judged before the executable, which may be 256 MiB, is read.
  TV_TRY(ValidateRemotePluginManifest(body));
  if (a.GOOS != kRunningGOOS || a.GOARCH != kRunningGOARCH) {
    return std::unexpected(
        base::NewError("plugin/proto: balanced authorization is for a different platform"));
  }
  auto binary = ReadExecutable(executable);
  if (!binary) {
    return std::unexpected(
        base::Errorf("plugin/proto: open balanced remote binary: {}", base::W(binary.error())));
  }
  if (Digest(Bytes(*binary)) != a.BinarySHA256) {
    return std::unexpected(base::NewError("plugin/proto: balanced remote binary digest mismatch"));
  }
  // The tuple holds copies, so body can be moved into the result afterwards. Platform and
  // publisher key are part of it, so a change in either changes both digests.
  const auto binding = std::tuple{a.GOOS, a.GOARCH, body, a.PublisherKeySHA256};
  auto manifest_digest = securewire::Canonical(std::tuple{kDomainBalancedAuthorization, binding});
  if (!manifest_digest) return std::unexpected(manifest_digest.error());
  auto inventory_digest = securewire::Canonical(std::tuple{kDomainBalancedInventory, binding});
  if (!inventory_digest) return std::unexpected(inventory_digest.error());
  VerifiedRemotePlugin out;
  out.Manifest = std::move(body);
  out.PublisherKeySHA256 = a.PublisherKeySHA256;
  // Until this point manifest_digest and inventory_digest hold canonical encodings; the hashing
  // happens here.
  out.ManifestSHA256 = Digest(*manifest_digest);
  out.InventorySHA256 = Digest(*inventory_digest);
  return out;
}

}  // namespace torvelin::plugin::remotemanifest
