#pragma once
// The trust scopes of this device as the drivers find them below the identity root, and the
// memory of what each driver last logged about each of them.

#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace torvelin::remote::trust::drivers {

struct TrustScope {
  std::string NamespaceID;  // empty for the account scope
  std::string Dir;          // the scope's folder

  // "account" or the namespace ID.
  std::string Label() const { return NamespaceID.empty() ? "account" : NamespaceID; }
};

// The account scope ("account" in the root) first, then each real directory (no link) in
// "namespaces" whose name is a canonical version-7 UUID, in ascending order; the account scope
// alone when "namespaces" cannot be listed.
std::vector<TrustScope> ListScopes(const std::string& identity_root);

// Whether path names a regular file, examined without following a link.
bool RegularFileExists(const std::string& path);

// The text of the last error logged for each scope label. Kept in memory by one task.
class ScopeTroubles {
 public:
  // Whether err's text differs from the one remembered for label; if so it is remembered.
  bool Changed(const std::string& label, const base::Error& err);
  // Forgets label's text; whether one was remembered.
  bool Clear(const std::string& label);

 private:
  std::map<std::string, std::string> last_;
};

}  // namespace torvelin::remote::trust::drivers
