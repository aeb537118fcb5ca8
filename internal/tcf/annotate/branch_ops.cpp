/*
 * Records branch operations in a journal and prepares the records through which branches are
 * opened and followed. JournalBranchOp builds a JSON record and hands it to AppendJournalLine,
 * whose failed step decides the wording of the error. The other functions work on events and
 * artifact records and do not touch the journal, so a caller that wants an operation logged
 * journals it separately.
 */
#include "internal/tcf/annotate/branch_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::tcf {

JournalAppend AppendJournalLine(const std::string& path, std::string line) {
  // The newline joins the buffer before the write, so the record and its terminator go out in one
  // call.
  line.push_back('\n');
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return {JournalAppend::Step::kOpen, base::PathError("open", path, errno)};
  const ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may change errno. A short write sets no errno, so 10 bytes written
  // of 12 are reported as EIO.
  const int write_errno = n < 0 ? errno : EIO;
  ::close(fd);
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    return {JournalAppend::Step::kWrite, base::PathError("write", path, write_errno)};
  }
  return {};
}

base::Error JournalBranchOp(const std::string& store_root, const std::string& op,
                            const std::map<std::string, std::string>& fields) {
  if (store_root.empty()) return base::NewError("branch-ops: empty store root");
  // The journal sits beside the store, not inside it: a store root of /data/store gives
  // /data/logs.
  const std::string dir =
      base::filepath::Join({base::filepath::Dir(base::filepath::Clean(store_root)), "logs"});
  if (base::Error err = base::MkdirAll(dir, 0755)) {
    return base::Errorf("branch-ops mkdir: {}", base::W(err));
  }
  std::map<std::string, std::string> record{
      {"at", base::FormatRFC3339Nano(base::RealClock().Now().UTC())}, {"op", op}};
  // Copied last, so a caller's field named "at" or "op" replaces the value set above.
  for (const auto& [k, v] : fields) record[k] = v;
  auto line = base::EncodeJson(record);
  if (!line) return base::Errorf("branch-ops marshal: {}", base::W(line.error()));
  JournalAppend r =
      AppendJournalLine(base::filepath::Join({dir, "branch-ops.jsonl"}), std::move(*line));
  if (r.Failed == JournalAppend::Step::kOpen)
    return base::Errorf("branch-ops open: {}", base::W(r.Err));
  if (r.Failed == JournalAppend::Step::kWrite) {
    return base::Errorf("branch-ops write: {}", base::W(r.Err));
  }
  return {};
}

Event NewForkEvent(const std::string& id, const Event& source, const std::string& branch,
                   std::string_view source_agent, std::string_view adapter_version) {
  Event ev;
  // A version-7 identifier, as every append requires of an event ID.
  ev.EventID = NewID();
  ev.ArtifactID = id;
  ev.Type = kEventTypeFork;
  ev.Timestamp = base::RealClock().Now().UTC();
  ev.Provenance.SourceAgent = source_agent;
  ev.Provenance.AdapterVersion = adapter_version;
  // A projection finds the fork point by searching the source branch for this hash.
  ev.ParentHash = source.Hash;
  ev.Branch = branch;
  ev.ForkFromEventID = source.EventID;
  ev.ForkSourceBranch = source.Branch.empty() ? std::string(kMainBranch) : source.Branch;
  return ev;
}

base::Result<std::string> SetMaterializedBranch(Store& store, std::string_view kind,
                                                std::string_view id, const std::string& agent,
                                                const std::string& branch) {
  std::string previous;
  auto updated = store.UpdateArtifactRecord(kind, id, [&](Artifact& a) -> base::Result<bool> {
    auto it = a.MaterializedBranchByAgent.find(agent);
    // Read before the assignment below overwrites it; an agent without a pointer yields "".
    previous = it == a.MaterializedBranchByAgent.end() ? "" : it->second;
    a.MaterializedBranchByAgent[agent] = branch;
    return true;
  });
  if (!updated) return std::unexpected(updated.error());
  return previous;
}

std::map<std::string, std::vector<std::string>> MaterializedAgentsByBranch(const Artifact& record) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [agent, branch] : record.MaterializedBranchByAgent) {
    // Grouping by the normalised name brings agents together whose pointers spell the same branch
    // differently.
    auto name = NormalizeBranchName(branch);
    if (!name) continue;
    out[*name].push_back(agent);
  }
  for (auto& [name, agents] : out) std::sort(agents.begin(), agents.end());
  return out;
}

}  // namespace torvelin::tcf
