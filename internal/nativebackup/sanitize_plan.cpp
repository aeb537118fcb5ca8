// The redaction policies of a restore or a sanitize run: every agent's validated redactions by
// target key.

#include "internal/base/text.h"
#include "internal/nativebackup/restore_internal.h"
#include "internal/nativebackup/verify_internal.h"

namespace torvelin::nativebackup {

base::Error MergeRedactionPolicies(RedactionPolicies& policies, const std::string& agent,
                                   const std::map<std::string, FileRedactionKind>& validated) {
  if (validated.empty()) return {};
  std::map<std::string, FileRedactionKind>& mine = policies[agent];
  for (const auto& [path, kind] : validated) {
    const std::string key = ManifestTargetKey(path);
    auto [it, inserted] = mine.emplace(key, kind);
    if (!inserted && it->second != kind) {
      return base::Errorf("nativebackup: agent {} redaction path {} has conflicting kinds",
                          base::Quote(agent), base::Quote(key));
    }
  }
  return {};
}

}  // namespace torvelin::nativebackup
