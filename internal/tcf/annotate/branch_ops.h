#pragma once
// What every writer of branches shares, the command line and the dashboard alike: the journal of
// branch operations (logs/branch-ops.jsonl beside the store root), the fork event that opens a
// branch, and which agents materialise which branch of an artifact.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

// One line appended to a journal file (created 0644, never through a link) in one append-mode
// write, so that lines of concurrent writers never interleave. Failed names the step that failed.
struct JournalAppend {
  enum class Step { kNone, kOpen, kWrite };
  Step Failed = Step::kNone;
  base::Error Err;
};
JournalAppend AppendJournalLine(const std::string& path, std::string line);

// Appends one record {at, op, fields...} (keys sorted, values texts, <, > and & escaped) as one
// line to <parent of store_root>/logs/branch-ops.jsonl, in one append-mode write.
[[nodiscard]] base::Error JournalBranchOp(const std::string& store_root, const std::string& op,
                                          const std::map<std::string, std::string>& fields);

// The fork event that opens branch at source: a new version-7 ID, now, the provenance given
// (source agent and adapter version), no payload.
Event NewForkEvent(const std::string& id, const Event& source, const std::string& branch,
                   std::string_view source_agent, std::string_view adapter_version);

// Points agent's materialisation pointer at branch in one locked read-modify-write of the record
// (Store::UpdateArtifactRecord), so an append landing meanwhile keeps its head and count. Returns
// the branch the pointer named before ("" for none).
base::Result<std::string> SetMaterializedBranch(Store& store, std::string_view kind,
                                                std::string_view id, const std::string& agent,
                                                const std::string& branch);

// Branch name (normalised) -> the agents whose materialisation pointer names it, sorted. Pointers
// whose branch does not normalise are left out.
std::map<std::string, std::vector<std::string>> MaterializedAgentsByBranch(const Artifact& record);

}  // namespace torvelin::tcf
