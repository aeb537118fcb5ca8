#pragma once
// The report of a one-shot export (Orchestrator::ExportOnce), the engine operation behind
// `sync run-once`.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tcf/core/records.h"

namespace torvelin::syncd {

struct ExportOnceNote {
  tcf::Artifact Art;
  std::string Detail;
};

struct ExportOnceOptions {
  bool Verbose = false;  // a note "ok → <path>" for every exported artifact
  // Told before each artifact of a kind is looked at (kind, number so far, number listed).
  std::function<void(std::string_view kind, size_t done, size_t total)> Progress;
};

struct ExportOnceReport {
  int64_t Exported = 0, Skipped = 0, Tombstoned = 0, Errors = 0;
  std::vector<ExportOnceNote> Notes;
};

}  // namespace torvelin::syncd
