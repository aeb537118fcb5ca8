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

void Orchestrator::RecordFailedImport(const std::string& path, const ScanFP& fp) {
  const base::Time now = clock_->Now();
  std::lock_guard lock(refusals_mu_);
  auto it = failed_imports_.find(path);
  if (it == failed_imports_.end() || it->second.Fp != fp) {
    if (it == failed_imports_.end() && failed_imports_.size() >= kFailedImportCap) {
      failed_imports_.clear();
    }
    failed_imports_[path] = {fp, now.Add(kFailedImportFirstBackoff), kFailedImportFirstBackoff};
    return;
  }
  // The same file failed again after its backoff: wait twice as long next time.
  it->second.Backoff = std::min(it->second.Backoff * 2, kFailedImportMaxBackoff);
  it->second.RetryAt = now.Add(it->second.Backoff);
}

bool Orchestrator::FailedImportAs(const std::string& path, const ScanFP& fp) {
  const base::Time now = clock_->Now();
  std::lock_guard lock(refusals_mu_);
  auto it = failed_imports_.find(path);
  return it != failed_imports_.end() && it->second.Fp == fp && now.Before(it->second.RetryAt);
}

void Orchestrator::ClearFailedImport(const std::string& path) {
  std::lock_guard lock(refusals_mu_);
  failed_imports_.erase(path);
}

}  // namespace torvelin::syncd
