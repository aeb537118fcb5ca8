#pragma once
// What the artifact commands share about one artifact: finding it by ID in any kind, the
// branch-operation journal (logs/branch-ops.jsonl beside the store root) and which agents
// materialise which branch.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tcf/annotate/branch_ops.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {

// An artifact found by ID, with the kind it was found under.
struct FoundArtifact {
  std::string Kind;
  bool Found = false;
  tcf::Artifact Record;
};

// The first of memory, skill, tool, conversation whose record reads. Never fails: a read failure
// under a kind counts as absence from it.
FoundArtifact FindArtifactByID(const tcf::Store& store, std::string_view id);

// The journal and the materialisation table are the store's annotations, shared with the
// dashboard's branch endpoints.
using tcf::AppendJournalLine;
using tcf::JournalAppend;
using tcf::JournalBranchOp;
using tcf::MaterializedAgentsByBranch;

// The first event of the artifact's active log whose ID or hash is ref;
// "event "<text>" not found in artifact %s" when there is none.
base::Result<tcf::Event> FindEventIn(const tcf::Store& store, std::string_view kind,
                                     const std::string& id, const std::string& ref);
// The fork event that opens branch at source (branch create and fork): a new version-7 ID, now,
// provenance "torvelin-cli", no payload.
tcf::Event NewForkEvent(const std::string& id, const tcf::Event& source, const std::string& branch);

}  // namespace torvelin::cli
