#pragma once
// The pending gate: the remote publisher asks it before it publishes, and the inbound admission
// before it accepts a delivery, for every scope concerned. It refuses a scope while an activation
// of it is pending and whenever the scope's activation state cannot be read; only a scope without
// a state file, or with a valid state and nothing pending, passes. It holds no lock and no cache:
// every Check reads the state file again, from any task.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::remote::trust::generationactivation {

class PendingGate {
 public:
  std::string IdentityRoot;

  // scope is "account" or a namespace ID (a canonical lower-case UUID version 7). Refusals:
  // ErrUnresolvedPendingActivation itself for an activation pending for the scope; otherwise
  // ErrInvalidLocalState wrapped with ": invalid identity root", ": invalid activation scope",
  // ": activation state is not a regular file", ": load activation state" (the load's error
  // joined to it) or ": pending activation is not uniquely scope-bound".
  [[nodiscard]] base::Error Check(std::string_view scope) const;
};

}  // namespace torvelin::remote::trust::generationactivation
