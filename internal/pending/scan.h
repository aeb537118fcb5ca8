#pragma once
// The repository scan: repository roots below given folders, each with its project identity, so
// that a pending project checked out under another path than its artifacts name can be linked.
//
// The walk is depth-first in name order, never enters a repository, never follows a link to a
// folder below a root, and skips folders whose name begins with "." and the usual build and
// dependency folders (compared exactly).

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/project/project_info.h"

namespace torvelin::pending {

struct Detected {
  std::string Path;  // the repository folder, absolute, as the walk reached it
  project::ProjectInfo Info;

  friend bool operator==(const Detected&, const Detected&) = default;
};

// The repositories below roots, in walk order, down to max_depth folders below each root (0: the
// roots only; negative: no limit). A root given twice (after being made absolute) is walked once.
// Unreadable folders and undetectable repositories are passed over; nothing is reported.
std::vector<Detected> Scan(const std::vector<std::string>& roots, int max_depth);

// The user's home folder, or "/" when it is unknown.
std::vector<std::string> DefaultScanRoots();

}  // namespace torvelin::pending
