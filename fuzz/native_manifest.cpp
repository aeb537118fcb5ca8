// The strict reader of a native snapshot's manifest.json and its structural validation. A
// manifest that reads is written again in the file form and reads back to the same record with
// the same canonical projection; signing it verifies under the same key and fails under another;
// a manifest whose structure validates resolves every entry to a live path inside the source root
// it names, once per entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/paths.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/path_rules_internal.h"
#include "internal/nativebackup/verify_internal.h"

using namespace torvelin;
using namespace torvelin::nativebackup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = ParseManifestStrict(in);
  if (!m) return 0;

  auto projection = CanonicalManifestProjection(*m);
  FUZZ_CHECK(projection.has_value(), "a manifest that reads has no projection");
  if (auto file = EncodeManifestFile(*m)) {
    auto again = ParseManifestStrict(*file);
    FUZZ_CHECK(again.has_value(), "the written form does not read: " + again.error().Message());
    FUZZ_CHECK(*again == *m, "the written form reads back to another manifest");
    FUZZ_CHECK(CanonicalManifestProjection(*again) == projection, "the projection changed");
  }

  ManifestKey key{};
  key[0] = 1;
  Manifest signed_manifest = *m;
  signed_manifest.SchemaVersion = kManifestSchemaVersion;
  FUZZ_CHECK(!SignManifest(signed_manifest, key), "signing failed");
  FUZZ_CHECK(!VerifyManifest(signed_manifest, key), "a signed manifest does not verify");
  key[0] = 2;
  FUZZ_CHECK(VerifyManifest(signed_manifest, key), "a manifest verifies under another key");

  auto resolved = ValidateManifestStructure(*m);
  if (!resolved) return 0;
  size_t entries = 0;
  for (const AgentManifest& agent : m->Agents) {
    entries += agent.Roots.size() + agent.Skipped.size();
    for (const FileEntry& e : agent.Roots) {
      FUZZ_CHECK(resolved->contains(e.Path), "a file entry is not resolved");
    }
  }
  FUZZ_CHECK(resolved->size() == entries, "an entry resolved twice or not at all");
  for (const auto& [path, r] : *resolved) {
    FUZZ_CHECK(r.Target == base::filepath::Join({r.Nt.Root, r.Nt.RelativePath}),
               "the target is not the root joined with the relative path");
    FUZZ_CHECK(PathWithinOrEqual(r.Target, r.Nt.Root), "a target escapes its root: " + path);
  }
  return 0;
}
