#pragma once
// The parts of sanitizing shared with its tests: the plan, and the transaction's hooks.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/nativebackup/manifest.h"
#include "internal/nativebackup/sanitize.h"
#include "internal/nativebackup/sanitize_journal_internal.h"

namespace torvelin::nativebackup {

// Redaction sources are read to at most this many bytes; a larger one leaves the snapshot.
inline constexpr std::int64_t kMaxSanitizeRedactionBytes = 16 * 1024 * 1024;

// What a snapshot must become under the current rules.
struct SanitizePlan {
  Manifest Planned;                             // auth empty
  std::map<std::string, std::string> Redacted;  // manifest path -> redacted bytes
  int RemovedFiles = 0;
  std::int64_t RemovedBytes = 0;
  int RemovedSkipped = 0;
  int RedactedFiles = 0;
  bool Changed = false;
};

// Reads only the redaction sources stored in snapshot_dir; writes nothing.
base::Result<SanitizePlan> PlanSanitizedManifest(const base::Context& ctx,
                                                 const std::string& snapshot_dir,
                                                 const SanitizeOptions& opts,
                                                 const Manifest& manifest);

// The checkpoints of one transaction, in the order reached.
inline constexpr std::string_view kSanitizeCheckpoints[] = {
    "journal-durable", "rebuilt-verified",  "before-original-verify", "original-renamed",
    "move-recorded",   "rebuilt-installed", "install-recorded",       "committed"};

struct SanitizeHooks {
  // Called at each checkpoint; an error ends the transaction there.
  std::function<base::Error(std::string_view checkpoint)> Checkpoint;
  // A transaction ended by an error is left as it is for recovery instead of rolled back.
  bool LeaveForRecovery = false;
  SanitizeOps Ops;
};

base::Result<SanitizeResult> SanitizeSnapshotWithHooks(const base::Context& ctx,
                                                       const std::string& snapshot_dir,
                                                       const SanitizeHooks* hooks,
                                                       const SanitizeOptions& opts);

}  // namespace torvelin::nativebackup
