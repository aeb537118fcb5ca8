#pragma once
// The rules the sync engine routes by: the user's rules file, the rules the relay pushes (the
// cloud rules, kept in memory only), their merge, and the signature by which two rule sets are
// compared.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/syncrules/syncrules.h"

namespace torvelin::daemon {

// The engine of the rules file at path. When the file cannot be read or parsed, an engine
// without rules (it routes nothing) comes back together with the error.
std::pair<std::shared_ptr<syncrules::Engine>, base::Error> BuildRulesEngineFromPath(
    const std::string& path);

// The lower-case hex SHA-256 of the rules' JSON encoding; "unmarshalable:<n>" when it cannot be
// encoded. Equal signatures mean unchanged rules.
std::string RulesSignature(const std::vector<syncrules::Rule>& rules);

// The rules last pushed by the relay; empty at start and never written to disk.
class CloudRuleStore {
 public:
  void Set(std::vector<syncrules::Rule> rules);
  std::vector<syncrules::Rule> Get() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<syncrules::Rule> rules_;
};

// The user rules whose name no cloud rule takes, in file order, then every cloud rule.
std::vector<syncrules::Rule> MergeRules(const std::vector<syncrules::Rule>& user,
                                        const std::vector<syncrules::Rule>& cloud);

// Applies a push of cloud rules: validated alone (a refusal changes nothing), stored, merged
// over the user rules file and handed to set_engine. Outcomes are logged.
void ApplyCloudRulesUpdate(
    const std::string& change_id, const std::vector<syncrules::Rule>& rules, CloudRuleStore& store,
    const std::string& user_rules_path,
    const std::function<void(std::shared_ptr<syncrules::Engine>)>& set_engine, base::Logger& log);

}  // namespace torvelin::daemon
