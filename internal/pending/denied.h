#pragma once
// A small list of the user's refusals kept in one file: the denied pending projects
// ("denied.json") and the dismissed agent suggestions ("suggestions-dismissed.json").
//
// The file: {"version": "1", "denied": [{"id": ..., "path": ...}, ...]}, entries sorted by ID,
// indented by two blanks. Every change is saved at once (a ".tmp" file of mode 0600 renamed over
// the file). A file that exists but could not be read is never replaced: the store refuses to
// save until it is opened again on a readable file, so the user's list is not lost.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace torvelin::pending {

struct DeniedEntry {
  std::string ID;
  std::string Path;

  static constexpr auto Fields() {
    return std::tuple{base::Field("id", &DeniedEntry::ID), base::Field("path", &DeniedEntry::Path)};
  }
  friend bool operator==(const DeniedEntry&, const DeniedEntry&) = default;
};

class DeniedStore {
 public:
  DeniedStore(const DeniedStore&) = delete;
  DeniedStore& operator=(const DeniedStore&) = delete;

  // Stores (ID, path) and saves; does nothing for an empty ID or a filesystem root path.
  [[nodiscard]] base::Error Add(const std::string& id, const std::string& path);
  // Deletes the ID and saves; succeeds without writing when it is absent.
  [[nodiscard]] base::Error Remove(const std::string& id);
  bool Has(const std::string& id) const;
  // The entries sorted by path.
  std::vector<DeniedEntry> List() const;

 private:
  friend struct LoadedDenied LoadDenied(const std::string& path);
  explicit DeniedStore(std::string path) : path_(std::move(path)) {}
  base::Error Save();  // under mu_

  const std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, DeniedEntry> entries_;
  base::Error unreadable_;  // why the existing file could not be read; saving is refused
};

struct LoadedDenied {
  std::unique_ptr<DeniedStore> Store;  // always present
  base::Error Err;                     // a read failure other than a missing file
};

// Opens the store on path. A missing file gives an empty store; content that is not such a file
// is ignored (empty store, no error); any other read failure gives an empty store that refuses to
// save, and that error.
LoadedDenied LoadDenied(const std::string& path);

namespace internal {
bool IsFilesystemRoot(const std::string& path);
}  // namespace internal

}  // namespace torvelin::pending
