#pragma once
// The daemon's side of the rules endpoints: the user rules file (the one the rules commands
// edit) and the rules the relay pushed, listed together, and every change of the file followed by
// a rebuild of the running rules engine, so that the fan-outs after the answer follow it.
//
// A change is one locked read-change-write of the file (userrules::UpdateUserRules, the lock the
// rules commands take too), so neither concurrent requests nor the command line lose a rule; a
// change that fails anywhere, its write or flush included, leaves the file as it was and answers
// with its error. The engine is rebuilt by the settings reload's own rebuild
// (RebuildRulesEngine): a file that no longer parses (a hand edit) keeps the engine in force.
// Nothing is fanned out again here; the next settings reload finds the rules changed.

#include <optional>
#include <string>
#include <vector>

#include "internal/daemon/web_api.h"
#include "internal/web/api/rules.h"

namespace torvelin::daemon {

class RulesWebAccessor final : public web::api::RulesAccessor {
 public:
  explicit RulesWebAccessor(const WebAPIDeps& deps) : d_(deps) {}
  base::Error Add(syncrules::Rule rule) override;
  base::Error Delete(const std::string& name) override;
  base::Result<std::optional<syncrules::Rule>> Get(const std::string& name) override;
  base::Result<std::vector<syncrules::Rule>> List() override;
  base::Error Update(const std::string& name, syncrules::Rule rule) override;

 private:
  std::vector<syncrules::Rule> CloudRules() const;
  base::Error RejectIfCloud(const std::string& name) const;
  base::Error HotReload();

  const WebAPIDeps& d_;
};

}  // namespace torvelin::daemon
