/*
 * Checks a release's signed inventory against a manifest and executable that were verified before.
 * DecodeRuntimeInventory accepts only canonical CBOR and yields the record together with the item
 * bytes that the signature covers. VerifyRuntimeInventory then compares identities, applies the
 * provenance rules, checks the signature and finally looks for the target that matches the running
 * platform. OpenRuntimeInventory only fetches the bytes and checks nothing inside them. Tools,
 * gates and targets are compared by position, so the order of the tables here is part of the
 * accepted format.
 */
#include "internal/plugin/remotemanifest/inventory.h"

#include <algorithm>
#include <array>

#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/time.h"
#include "internal/crypto/ed25519.h"
#include "internal/platform/node.h"
#include "internal/plugin/proto/manifest.h"
#include "internal/privatefs/harden.h"
#include "internal/securewire/cbor_record.h"

namespace torvelin::plugin::remotemanifest {
namespace {

// Built while the program initialises, before any other part runs.
[[maybe_unused]] const bool kModeBuilt = (InventoryDecMode(), true);

// 512 MiB; an artifact of exactly this size still passes Bounded.
constexpr uint64_t kMaxArtifactBytes = 536870912;

// The supported platform targets, in the order an inventory lists them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTargets{{
    {"linux", "amd64"},
    {"linux", "arm64"},
    {"darwin", "amd64"},
    {"darwin", "arm64"},
    {"windows", "amd64"},
    {"windows", "arm64"},
}};

// An inventory must list exactly these tools in this order. Adding, removing or moving a name
// makes inventories written for the old table fail.
constexpr std::array<std::string_view, 10> kTools{"build-sandbox-profile",
                                                  "git",
                                                  "go",
                                                  "golangci-lint",
                                                  "govulncheck",
                                                  "hdiutil",
                                                  "plugin-release",
                                                  "sandbox-exec",
                                                  "source-sandbox-profile",
                                                  "ssh-keygen"};

// These names also form the gates' file names, so renaming one changes the files an inventory must
// record.
constexpr std::array<std::string_view, 4> kGates{"test", "lint", "reproducible_build",
                                                 "vulnerability_scan"};

// Digest fields start as zeros, so a digest that is all zeros counts as not recorded.
bool Present(const Bytes32& digest) { return !IsZero(digest); }

bool Bounded(const RuntimeInventoryArtifact& a) {
  return Present(a.SHA256) && a.Size >= 1 && a.Size <= kMaxArtifactBytes;
}

bool BoundedNamed(const RuntimeInventoryArtifact& a, std::string_view name) {
  return a.Name == name && Bounded(a);
}

// Besides presence, this ties fields to each other: the tag must equal the plug-in version, and
// the three object ids must have one length, so ids of different hash formats cannot be mixed. The
// build date is recomputed from the epoch and compared as text: 86400 requires
// 1970-01-02T00:00:00Z, and another spelling of the same moment fails.
bool SourceComplete(const RuntimeInventoryV1& inv, const ReleaseNames& names) {
  const RuntimeInventorySource& s = inv.Source;
  return s.Repository == names.SourceRepository && s.Tag == inv.PluginVersion &&
         proto::MatchSourceObject(s.TagObject) && proto::MatchSourceObject(s.Commit) &&
         proto::MatchSourceObject(s.Tree) && s.TagObject.size() == s.Commit.size() &&
         s.Commit.size() == s.Tree.size() && Present(s.TagSignerSHA256) &&
         Present(s.PolicySHA256) && s.SourceDateEpoch > 0 &&
         s.BuildDate == base::FormatRFC3339(base::Time::Unix(s.SourceDateEpoch, 0));
}

// The claim authority's blob, the tag signer and the publisher must have three different digests,
// compared pair by pair, so one digest cannot stand in two of these roles.
bool VerifiedSourceComplete(const RuntimeInventoryV1& inv) {
  const RuntimeVerifiedSource& v = inv.VerifiedSource;
  const Bytes32& blob = v.ClaimAuthorityBlobSHA256;
  const Bytes32& signer = inv.Source.TagSignerSHA256;
  const Bytes32& publisher = inv.PublisherKeySHA256;
  return BoundedNamed(v.Claim, "verified-source.json") &&
         BoundedNamed(v.Attestation, "verified-source.sig.json") &&
         Present(v.ClaimAuthorityKeySHA256) && Present(blob) && blob != signer &&
         blob != publisher && signer != publisher;
}

// The count of tools is checked here and their contents by the caller, which indexes Tools by the
// positions of kTools and relies on this check having passed.
bool ToolchainComplete(const RuntimeToolchain& t, const ReleaseNames& names) {
  return !t.GoVersion.empty() && !t.GoDirective.empty() && t.ModulePath == names.ModulePath &&
         Present(t.GoModSHA256) && Present(t.GoSumSHA256) && Present(t.ModuleGraphSHA256) &&
         Present(t.GoModCacheSHA256) && Present(t.VulnDBSHA256) &&
         BoundedNamed(t.VulnDBManifest, "vuln-db-manifest.json") && t.Tools.size() == kTools.size();
}

// The whole record is compared for equality, so a field not set here is also a requirement:
// LinkerBuildID must be empty. The timeout of 1800 seconds is 30 minutes.
RuntimeBuildPolicy RequiredBuildPolicy() {
  RuntimeBuildPolicy p;
  p.CgoEnabled = false;
  p.TrimPath = true;
  p.BuildVCS = false;
  p.NetworkAllowed = false;
  p.CallerWorktreeUsed = false;
  p.GoAMD64 = "v1";
  p.GoARM64 = "v8.0";
  p.ReproducibilityRuns = 2;
  p.CommandTimeoutSecs = 1800;
  return p;
}

// The span borrows the vector's storage, so the vector must outlive it and stay unchanged.
std::span<const uint8_t> ToSpan(const std::vector<uint8_t>& v) { return v; }

}  // namespace

// The static is built on the first call and shared from then on. kModeBuilt makes that call during
// start-up, so options that MakeOrDie rejects end the program there and not at the first
// inventory.
const securewire::DecMode& InventoryDecMode() {
  static const securewire::DecMode kMode = securewire::DecMode::MakeOrDie(securewire::DecOptions{
      .MaxNestedLevels = 24, .MaxArrayElements = 256, .MaxMapPairs = 128, .ExactFieldNames = true});
  return kMode;
}

// For /opt/p/tool the refused alias is /opt/p/tool.inventory.cbor and the file read is
// /opt/p/release.inventory.cbor.
base::Result<std::string> OpenRuntimeInventory(const std::string& executable) {
  const std::string alias = executable + std::string(kInventoryAliasSuffix);
  // Lstat does not follow links, so even a dangling symbolic link under the alias name refuses the
  // release.
  auto node = platform::Lstat(alias);
  if (node)
    return std::unexpected(base::NewError("unexpected executable-specific inventory alias"));
  // Only a clear "does not exist" lets the open go on; after another error, such as a denied
  // lookup, the alias might still be there.
  if (!base::Is(node.error(), base::ErrNotExist)) return std::unexpected(node.error());
  const std::string path =
      base::filepath::Join({base::filepath::Dir(executable), kInventoryFileName});
  auto in = privatefs::OpenTrustedInput(path, kMaxInventoryBytes, {});
  if (!in) return std::unexpected(in.error());
  return std::move(in->Data);
}

base::Result<DecodedRuntimeInventory> DecodeRuntimeInventory(std::span<const uint8_t> bytes) {
  TV_ASSIGN_OR_RETURN(securewire::Value generic, InventoryDecMode().Decode(bytes));
  // Encoding the decoded value again must give the same bytes. This leaves one accepted encoding
  // for each content, and the item bytes taken below depend on it.
  auto again = securewire::Canonical(generic);
  if (!again || !std::ranges::equal(*again, bytes)) {
    return std::unexpected(base::NewError("release inventory is not canonical"));
  }
  SignedRuntimeInventory envelope;
  // The envelope holds the inventory as a generic value, so a null there has to be refused
  // separately.
  if (securewire::Unmarshal(InventoryDecMode(), bytes, &envelope) || envelope.Inventory.IsNull()) {
    return std::unexpected(base::NewError("invalid signed release inventory envelope"));
  }
  DecodedRuntimeInventory out;
  out.Sig = envelope.Sig;
  // The file is canonical, so the item's own canonical encoding is its bytes in the file.
  auto item = securewire::Canonical(envelope.Inventory);
  if (!item) return std::unexpected(item.error());
  out.ItemBytes = std::move(*item);
  // The record is decoded from the very bytes that are later checked against the signature, so the
  // fields in use and the signed content cannot differ.
  if (base::Error err =
          securewire::Unmarshal(InventoryDecMode(), ToSpan(out.ItemBytes), &out.Inventory)) {
    return std::unexpected(base::Errorf("decode release inventory identity: {}", base::W(err)));
  }
  return out;
}

bool SameRuntimePrevious(const std::optional<RemotePluginPrevious>& inventory,
                         const std::optional<RemotePluginPrevious>& manifest) {
  // If just one side names a predecessor the result is false; past this line both can be
  // dereferenced.
  if (!inventory || !manifest) return !inventory && !manifest;
  return *inventory == *manifest;
}

// The first failed rule decides the error. The order matters where a later step indexes a list
// whose length an earlier one has checked.
base::Error ValidateCompleteRuntimeInventory(const RuntimeInventoryV1& inv,
                                             const ReleaseNames& names) {
  if (!SourceComplete(inv, names)) {
    return base::NewError("release inventory has incomplete source authorization");
  }
  if (!VerifiedSourceComplete(inv)) {
    return base::NewError("release inventory has incomplete verified-source authorization");
  }
  if (!ToolchainComplete(inv.Toolchain, names)) {
    return base::NewError("release inventory has incomplete toolchain authorization");
  }
  for (size_t i = 0; i < kTools.size(); ++i) {
    const RuntimeToolDescriptor& tool = inv.Toolchain.Tools[i];
    if (tool.Name != kTools[i] || tool.Version.empty() || !Present(tool.BinarySHA256)) {
      return base::Errorf("release inventory has invalid tool descriptor at index {}", i);
    }
    // git and go also need a digest of their runtime tree; for the other tools it may stay zero.
    if ((tool.Name == "git" || tool.Name == "go") && !Present(tool.TreeSHA256)) {
      return base::NewError("release inventory tool runtime tree is missing");
    }
  }
  // The source section and the policy file must name the same policy digest. The gates below are
  // held to it too, so one policy covers the whole release.
  if (!BoundedNamed(inv.PolicyFile, "release-policy.json") ||
      inv.PolicyFile.SHA256 != inv.Source.PolicySHA256 ||
      !BoundedNamed(inv.RecipeFile, "build-recipe.json") ||
      !BoundedNamed(inv.BuildRecord, "release.build.cbor")) {
    return base::NewError("release inventory has incomplete policy, recipe, or build record");
  }
  if (!(inv.Policy == RequiredBuildPolicy())) {
    return base::NewError("release inventory uses unsupported build policy");
  }
  // This must come before the loop, which indexes Gates by the positions of kGates.
  if (inv.Gates.size() != kGates.size()) {
    return base::NewError("release inventory does not contain every release gate");
  }
  for (size_t i = 0; i < kGates.size(); ++i) {
    const RuntimeGate& gate = inv.Gates[i];
    // For index 2 the prefix is "gate-reproducible_build", giving gate-reproducible_build.json and
    // gate-reproducible_build.evidence.json.
    const std::string prefix = "gate-" + std::string(kGates[i]);
    if (gate.Name != kGates[i] || !Present(gate.SubjectSHA256) ||
        gate.PolicySHA256 != inv.PolicyFile.SHA256 ||
        !BoundedNamed(gate.Summary, prefix + ".json") ||
        !BoundedNamed(gate.Evidence, prefix + ".evidence.json")) {
      return base::Errorf("release inventory has invalid gate at index {}", i);
    }
  }
  return {};
}

base::Error VerifyRuntimeInventory(std::span<const uint8_t> inventory,
                                   std::span<const uint8_t> manifest,
                                   std::span<const uint8_t> executable,
                                   const std::vector<std::vector<uint8_t>>& publisher_keys,
                                   const VerifiedRemotePlugin& so_far, const ReleaseNames& names) {
  TV_ASSIGN_OR_RETURN_ERR(DecodedRuntimeInventory decoded, DecodeRuntimeInventory(inventory));
  const RuntimeInventoryV1& inv = decoded.Inventory;
  const RemotePluginManifestUnsignedV1& m = so_far.Manifest;

  // Version is the inventory record's own version, not the manifest's. The publisher digest must
  // be that of the key behind the manifest, which later narrows the keys that may sign.
  if (inv.Version != 1 || inv.PluginID != m.PluginID || inv.PluginVersion != m.PluginVersion ||
      inv.Sequence != m.Sequence || inv.RollbackFloor != m.RollbackFloor ||
      inv.PublisherKeySHA256 != so_far.PublisherKeySHA256 ||
      !SameRuntimePrevious(inv.Previous, m.Previous)) {
    return base::NewError("release inventory and runtime manifest identities differ");
  }
  TV_TRY_ERR(ValidateCompleteRuntimeInventory(inv, names));

  // [domain, the item exactly as it stands in the file]: a two-element array head (0x82), the
  // domain text, the item's bytes.
  auto preimage =
      securewire::Canonical(securewire::Value::Text(std::string(kDomainInventorySignature)));
  if (!preimage) return preimage.error();
  // 0x82 is CBOR major type 4 (0x80) with a count of 2. As the text and the item are each complete
  // encodings, joining them gives a valid array without encoding the item again.
  preimage->insert(preimage->begin(), 0x82);
  preimage->insert(preimage->end(), decoded.ItemBytes.begin(), decoded.ItemBytes.end());
  bool signed_by_publisher = false;
  for (const std::vector<uint8_t>& key : publisher_keys) {
    // The length is checked before the key is used. The digest test means that another key in
    // publisher_keys cannot sign this inventory, even if its signature would verify.
    if (key.size() == crypto::kEd25519PublicKeyBytes &&
        base::Sha256Sum(ToSpan(key)) == inv.PublisherKeySHA256 &&
        crypto::Ed25519Verify(key, *preimage, decoded.Sig)) {
      signed_by_publisher = true;
      break;
    }
  }
  if (!signed_by_publisher) return base::NewError("release inventory signature invalid");

  if (inv.Targets.size() != kTargets.size()) {
    return base::NewError("release inventory does not contain every supported runtime target");
  }
  for (size_t i = 0; i < kTargets.size(); ++i) {
    const RuntimeInventoryTarget& t = inv.Targets[i];
    // With version 1.2.0, index 4 gives torvelin-cloud-plugin-1.2.0-windows-amd64.exe; the
    // manifest's name is that whole name, .exe included, plus kManifestSuffix.
    std::string binary_name = "torvelin-cloud-plugin-" + inv.PluginVersion + "-" + t.GOOS + "-" +
                              t.GOARCH + (t.GOOS == "windows" ? ".exe" : "");
    if (t.GOOS != kTargets[i].first || t.GOARCH != kTargets[i].second ||
        t.Binary.Name != binary_name || !Present(t.Binary.SHA256) || t.Binary.Size == 0 ||
        !Present(t.Manifest.SHA256) || t.Manifest.Size == 0 ||
        t.Manifest.Name != binary_name + std::string(kManifestSuffix)) {
      return base::Errorf("release inventory has an invalid runtime target at index {}", i);
    }
  }
  const Bytes32 manifest_digest = base::Sha256Sum(manifest);
  int bound = 0;
  // The loop above has fixed each target's platform to a different table entry, so at most one can
  // match the running one and bound ends as 0 or 1. The executable is not hashed here: its digest
  // comes from the manifest in so_far, which the caller must have checked against these same
  // bytes.
  for (const RuntimeInventoryTarget& t : inv.Targets) {
    if (t.GOOS == kRunningGOOS && t.GOARCH == kRunningGOARCH && t.Binary.SHA256 == m.BinarySHA256 &&
        t.Binary.Size == executable.size() && t.Manifest.SHA256 == manifest_digest &&
        t.Manifest.Size == manifest.size()) {
      ++bound;
    }
  }
  // Zero means that this platform's entry describes another binary or another manifest file, even
  // though the inventory itself is properly signed.
  if (bound != 1)
    return base::NewError("release inventory does not bind exactly one runtime target");
  return {};
}

}  // namespace torvelin::plugin::remotemanifest
