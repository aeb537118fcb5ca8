/*
 * Finds the scope folders by reading the file system afresh on each call, and remembers error
 * texts per scope so that a caller can tell a new trouble from a repeated one.
 */
#include "internal/remote/trust/drivers/scopes.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/uuid.h"

namespace torvelin::remote::trust::drivers {

std::vector<TrustScope> ListScopes(const std::string& identity_root) {
  std::vector<TrustScope> out{{.NamespaceID = "", .Dir = identity_root + "/account"}};
  const std::string namespaces = identity_root + "/namespaces";
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(namespaces, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Kept apart from ec, so an entry whose type cannot be read is skipped without ending the
    // listing.
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    const std::string name = it->path().filename().string();
    if (type_ec || !std::filesystem::is_directory(status) || !base::IsCanonicalUUIDv7(name)) {
      continue;
    }
    names.push_back(name);
  }
  if (ec) names.clear();  // a folder that cannot be listed: the account scope alone
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (std::string& name : names) {
    out.push_back({.NamespaceID = name, .Dir = namespaces + "/" + name});
  }
  return out;
}

bool RegularFileExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// For one label, the texts A, A, B, A give true, false, true, true, since only the latest is kept.
bool ScopeTroubles::Changed(const std::string& label, const base::Error& err) {
  std::string text = err.Message();
  auto it = last_.find(label);
  if (it != last_.end() && it->second == text) return false;
  last_[label] = std::move(text);
  return true;
}

// After this, the same text counts as changed again.
bool ScopeTroubles::Clear(const std::string& label) { return last_.erase(label) != 0; }

}  // namespace torvelin::remote::trust::drivers
