/*
 * Builds sample records in memory, encodes them and passes the bytes to a callback that receives
 * the target's name, a file name and the content. One manifest and one checkpoint object are each
 * encoded as version 1, changed in place and encoded again as version 2, so the order of the
 * statements decides what a seed holds. The inventory also borrows from the manifest in its
 * version-2 state.
 */
#pragma once
// Seeds of the remote plug-in's manifest, release inventory and trust checkpoint readers, written
// by the records' own encoders: legacy and version-2 manifests (unsigned: the readers under fuzz
// do not check signatures), a complete six-target inventory, and checkpoints of both versions with
// one whose checksum is damaged.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/plugin/remotemanifest/records.h"
#include "internal/plugin/truststate/checkpoint.h"
#include "internal/securewire/cbor_record.h"

namespace torvelin::fuzz {

// The content is passed as a view, in most calls of a temporary string that dies when the call
// returns, so a callback that keeps the bytes must copy them.
inline void RemoteReleaseSeeds(
    const std::function<void(const std::string&, const std::string&, std::string_view)>& seed) {
  namespace rm = plugin::remotemanifest;
  auto bytes = [](const base::Result<std::vector<uint8_t>>& r) {
    FUZZ_CHECK(r.has_value(), "encode seed");
    return std::string(r->begin(), r->end());
  };
  // Gives a digest whose bytes all equal b. The differing values keep most digest fields apart, so
  // a swapped pair would show in the encoded bytes.
  auto fill = [](uint8_t b) {
    rm::Bytes32 d;
    d.fill(b);
    return d;
  };

  rm::RemotePluginManifestV1 m;
  // The values are matched to fields by position, so a change in the order of the struct's fields
  // has to be followed here.
  m.Manifest = {1,       "torvelin-cloud",
                "1.4.0", 0,
                0,       std::nullopt,
                fill(1), {"inbound_ack_v2", "pair_stdin_v1", "trust_protocol_v1"},
                1,       1};
  seed("remote_manifest", "v1.cbor", bytes(securewire::Canonical(m)));
  // Turns the same record into version 2. The numbers fit together: the rollback floor of 2 lies
  // below sequence 3, and the previous release carries 2 as well.
  m.Manifest.Version = 2;
  m.Manifest.Sequence = 3;
  m.Manifest.RollbackFloor = 2;
  m.Manifest.Previous = rm::RemotePluginPrevious{2, "1.3.0", fill(9)};
  seed("remote_manifest", "v2.cbor", bytes(securewire::Canonical(m)));

  rm::RuntimeInventoryV1 inv;
  inv.Version = 1;
  inv.PluginID = "torvelin-cloud";
  inv.PluginVersion = "1.4.0";
  inv.Sequence = 3;
  inv.RollbackFloor = 2;
  // Must come after the version-2 changes above; in the legacy manifest this field is still empty.
  inv.Previous = m.Manifest.Previous;
  // The two times name one instant: 1714564800 is 2024-05-01T12:00:00Z, so they have to be changed
  // together. The digest fill(0x22) returns in PolicyFile and in each gate below, and those places
  // should stay equal too.
  inv.Source = {"torvelin/cloud",      "1.4.0",    std::string(40, '1'), std::string(40, '2'),
                std::string(40, '3'),  fill(0x11), fill(0x22),           1714564800,
                "2024-05-01T12:00:00Z"};
  inv.VerifiedSource = {{"verified-source.json", fill(0x31), 100},
                        {"verified-source.sig.json", fill(0x32), 200},
                        fill(0x33),
                        fill(0x34)};
  inv.Toolchain = {"go1.22.3", "go1.22",   "torvelin.dev/cloud",
                   fill(0x41), fill(0x42), fill(0x43),
                   fill(0x44), fill(0x45), {"vuln-db-manifest.json", fill(0x46), 300},
                   {}};
  // Fills the tool list left empty at the end of the initialiser above. The names stand in
  // alphabetical order.
  for (const char* tool :
       {"build-sandbox-profile", "git", "go", "golangci-lint", "govulncheck", "hdiutil",
        "plugin-release", "sandbox-exec", "source-sandbox-profile", "ssh-keygen"}) {
    inv.Toolchain.Tools.push_back({tool, "1.0", fill(0x50), fill(0x60)});
  }
  inv.PolicyFile = {"release-policy.json", fill(0x22), 400};
  inv.RecipeFile = {"build-recipe.json", fill(0x23), 500};
  inv.Policy = {false, true, false, false, false, "", "v1", "v8.0", 2, 1800};
  for (const char* gate : {"test", "lint", "reproducible_build", "vulnerability_scan"}) {
    // Gate "test" gives the file names gate-test.json and gate-test.evidence.json.
    const std::string g = std::string("gate-") + gate;
    inv.Gates.push_back({gate,
                         fill(0x70),
                         fill(0x22),
                         {g + ".json", fill(0x80), 10},
                         {g + ".evidence.json", fill(0x90), 20}});
  }
  inv.PublisherKeySHA256 = fill(0x5a);
  inv.BuildRecord = {"release.build.cbor", fill(0xa0), 600};
  for (const auto& [goos, goarch] :
       std::vector<std::pair<std::string, std::string>>{{"linux", "amd64"},
                                                        {"linux", "arm64"},
                                                        {"darwin", "amd64"},
                                                        {"darwin", "arm64"},
                                                        {"windows", "amd64"},
                                                        {"windows", "arm64"}}) {
    // For windows and amd64 this gives torvelin-cloud-plugin-1.4.0-windows-amd64.exe, and the
    // manifest's name adds .manifest.cbor after the .exe. The version is spelled out here, so it
    // must follow PluginVersion.
    const std::string name =
        "torvelin-cloud-plugin-1.4.0-" + goos + "-" + goarch + (goos == "windows" ? ".exe" : "");
    inv.Targets.push_back(
        {goos, goarch, {name, fill(0xb0), 1000}, {name + ".manifest.cbor", fill(0xc0), 100}});
  }
  // The envelope is put together by hand as a map with two text keys, so these key names must
  // match what the inventory reader expects.
  const securewire::Value envelope = securewire::Value::MapOf(
      {{securewire::Value::Text("inventory"), securewire::ToValue(inv)},
       {securewire::Value::Text("signature"), securewire::Value::ByteString(rm::Signature{})}});
  seed("release_inventory", "complete.cbor", bytes(securewire::Canonical(envelope)));

  plugin::truststate::Checkpoint c;
  c.Schema = std::string(plugin::truststate::kCheckpointSchema);
  c.Executable = "/opt/torvelin/torvelin-cloud-plugin";
  c.ManifestVersion = 1;
  c.PluginVersion = "0.9.0";
  c.BinarySHA256 = fill(1);
  c.ManifestSHA256 = fill(2);
  c.PublisherKeySHA256 = fill(3);
  seed("trust_checkpoint", "legacy.cbor", bytes(plugin::truststate::EncodeCheckpoint(c)));
  // Reuses the legacy checkpoint: the executable and the three digests set above stay, and only
  // the version-2 fields are added.
  c.ManifestVersion = 2;
  c.Sequence = 3;
  c.RollbackFloor = 2;
  c.InventorySHA256 = fill(4);
  std::string v2 = bytes(plugin::truststate::EncodeCheckpoint(c));
  seed("trust_checkpoint", "v2.cbor", v2);
  // Flips the lowest bit of the last byte, for example 0x40 to 0x41, so the length stays the same.
  // This changes the string just handed over as v2.cbor, which is why that call has to come first.
  v2.back() ^= 1;
  seed("trust_checkpoint", "damaged-checksum.cbor", v2);
}

}  // namespace torvelin::fuzz
