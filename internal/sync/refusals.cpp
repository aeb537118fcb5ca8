// Files the engine could not import: the agent files the reader refused (logged once, shown in
// the status until they change), and the backoff that keeps a failed import from being tried
// again and again while its file stays as it is.

#include <sys/stat.h>

#include "internal/agentfile/agentfile.h"
#include "internal/base/paths.h"
#include "internal/sync/orchestrator.h"
#include "internal/sync/writer.h"

namespace torvelin::syncd {

namespace {

constexpr base::Duration kFailedImportFirstBackoff = std::chrono::minutes(10);
constexpr base::Duration kFailedImportMaxBackoff = std::chrono::hours(1);
constexpr size_t kFailedImportCap = 4096;

}  // namespace

base::Error Writer::RefuseOversizeDestination(const std::string& agent,
                                                    const std::string& dest) {
  const int64_t limit = core_.IngestSizeLimit(dest);
  struct stat st {};
  if (limit <= 0 || ::stat(dest.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= limit) {
    return {};
  }
  base::Error refusal = OversizeRefusal(dest, st.st_size, limit);
  notes_.RecordRefusedFile(agent, dest, refusal.Message());
  return refusal;
}

void Orchestrator::RecordFailedImport(const std::string& path, const scanFP& fp) {
  const base::Time now = clock_->Now();
  std::lock_guard lock(refusalsMu_);
  auto it = failedImports_.find(path);
  if (it == failedImports_.end() || it->second.fp != fp) {
    if (it == failedImports_.end() && failedImports_.size() >= kFailedImportCap) {
      failedImports_.clear();
    }
    failedImports_[path] = {fp, now.Add(kFailedImportFirstBackoff), kFailedImportFirstBackoff};
    return;
  }
  // The same file failed again after its backoff: wait twice as long next time.
  it->second.backoff = std::min(it->second.backoff * 2, kFailedImportMaxBackoff);
  it->second.retryAt = now.Add(it->second.backoff);
}

bool Orchestrator::FailedImportAs(const std::string& path, const scanFP& fp) {
  const base::Time now = clock_->Now();
  std::lock_guard lock(refusalsMu_);
  auto it = failedImports_.find(path);
  return it != failedImports_.end() && it->second.fp == fp && now.Before(it->second.retryAt);
}

void Orchestrator::ClearFailedImport(const std::string& path) {
  std::lock_guard lock(refusalsMu_);
  failedImports_.erase(path);
}

}  // namespace torvelin::syncd
