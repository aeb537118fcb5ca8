#pragma once
// What the artifact commands share about one artifact: finding it by ID in any kind, the
// branch-operation journal (logs/branch-ops.jsonl beside the store root) and which agents
// materialise which branch.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {

// An artifact found by ID, with the kind it was found under.
struct FoundArtifact {
  std::string kind;
  bool Found = false;
  tcf::Artifact record;
};

// The first of memory, skill, tool, conversation whose record reads. Never fails: a read failure
// under a kind counts as absence from it.
FoundArtifact FindArtifactByID(const tcf::Store& store, std::string_view id);

// One line appended to a journal file (created 0644, never through a link) in one append-mode
// write, so that lines of concurrent writers never interleave. step names what failed.
struct JournalAppend {
  enum class Step { kNone, kOpen, kWrite } step = Step::kNone;
  base::Error err;
};
JournalAppend AppendJournalLine(const std::string& path, std::string line);

// The first event of the artifact's active log whose ID or hash is ref;
// "event "<text>" not found in artifact %s" when there is none.
base::Result<tcf::Event> FindEventIn(const tcf::Store& store, std::string_view kind,
                                     const std::string& id, const std::string& ref);
// The fork event that opens branch at source (branch create and fork): a new version-7 ID, now,
// provenance "torvelin-cli", no payload.
tcf::Event NewForkEvent(const std::string& id, const tcf::Event& source, const std::string& branch);

// Appends one record {at, op, fields...} (keys sorted, values texts, <, > and & escaped) as one
// line to <parent of store_root>/logs/branch-ops.jsonl, in one append-mode write.
[[nodiscard]] base::Error JournalBranchOp(const std::string& store_root, const std::string& op,
                                          const std::map<std::string, std::string>& fields);

// Branch name (normalised) -> the agents whose materialisation pointer names it, sorted. Pointers
// whose branch does not normalise are left out.
std::map<std::string, std::vector<std::string>> MaterializedAgentsByBranch(
    const tcf::Artifact& record);

}  // namespace torvelin::cli
