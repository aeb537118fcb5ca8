/*
 * Looks an artifact up by ID, reading kind after kind from the store and stopping at the first
 * success.
 */
#include "cmd/torvelin/branch_journal.h"

namespace torvelin::cli {

FoundArtifact FindArtifactByID(const tcf::Store& store, std::string_view id) {
  for (std::string_view kind : tcf::kAllKinds) {
    auto record = store.ReadArtifact(kind, id);
    if (record) return FoundArtifact{std::string(kind), true, std::move(*record)};
  }
  return {};
}

}  // namespace torvelin::cli
