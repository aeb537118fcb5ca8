/*
 * Turns the user's rules file and pushed cloud rules into engines. A push has to build an engine
 * twice, first alone and then merged with the user rules, before set_engine sees it. The store
 * locks each call separately; an update as a whole holds no lock.
 */
#include "internal/daemon/rules_wiring.h"

#include <mutex>
#include <set>

#include "internal/base/hash.h"
#include "internal/base/json_record.h"

namespace torvelin::daemon {

std::pair<std::shared_ptr<syncrules::Engine>, base::Error> BuildRulesEngineFromPath(
    const std::string& path) {
  auto rules = syncrules::LoadFile(path);
  if (!rules) {
    // The fallback build can fail too, leaving a null pointer, so check the engine as well as the
    // error.
    auto empty = syncrules::Engine::New({});
    return {empty ? *empty : nullptr, rules.error()};
  }
  auto engine = syncrules::Engine::New(std::move(*rules));
  if (!engine) {
    auto empty = syncrules::Engine::New({});
    return {empty ? *empty : nullptr, engine.error()};
  }
  return {*engine, {}};
}

std::string RulesSignature(const std::vector<syncrules::Rule>& rules) {
  auto json = base::EncodeJson(rules);
  // This text holds characters no hex digest has, so it never equals a real signature.
  if (!json) return "unmarshalable:" + std::to_string(rules.size());
  return base::Sha256Hex(*json);
}

void CloudRuleStore::Set(std::vector<syncrules::Rule> rules) {
  std::unique_lock lock(mu_);
  rules_ = std::move(rules);
}

// The copy is made under the shared lock, so a later Set does not alter a list already returned.
std::vector<syncrules::Rule> CloudRuleStore::Get() const {
  std::shared_lock lock(mu_);
  return rules_;
}

std::vector<syncrules::Rule> MergeRules(const std::vector<syncrules::Rule>& user,
                                        const std::vector<syncrules::Rule>& cloud) {
  std::set<std::string> taken;
  // Only names shared with the cloud list drop a user rule; duplicates within one list all stay.
  for (const auto& r : cloud) taken.insert(r.Name);
  std::vector<syncrules::Rule> out;
  for (const auto& r : user) {
    if (!taken.contains(r.Name)) out.push_back(r);
  }
  out.insert(out.end(), cloud.begin(), cloud.end());
  return out;
}

void ApplyCloudRulesUpdate(
    const std::string& change_id, const std::vector<syncrules::Rule>& rules, CloudRuleStore& store,
    const std::string& user_rules_path,
    const std::function<void(std::shared_ptr<syncrules::Engine>)>& set_engine, base::Logger& log) {
  // Built only to validate; this engine is discarded.
  if (auto alone = syncrules::Engine::New(rules); !alone) {
    log.Warn("remote: rejected cloud rules_update (validation failed; keeping current ruleset)",
             {{"change_id", change_id},
              {"rule_count", static_cast<int64_t>(rules.size())},
              {"err", alone.error()}});
    return;
  }
  // Stored before the merge is tried, so these rules stay in the store even if the merged set is
  // refused below.
  store.Set(rules);
  auto user = syncrules::LoadFile(user_rules_path);
  auto merged =
      syncrules::Engine::New(MergeRules(user ? *user : std::vector<syncrules::Rule>{}, rules));
  if (!merged) {
    log.Warn("remote: rejected merged ruleset (validation failed; keeping current)",
             {{"change_id", change_id}, {"err", merged.error()}});
    return;
  }
  set_engine(*merged);
  if (!user) {
    log.Warn("remote: applied cloud rules over a malformed local rules.toml (local rules ignored)",
             {{"err", user.error()}});
  }
  log.Info("remote: applied cloud rules_update",
           {{"change_id", change_id}, {"rule_count", static_cast<int64_t>(rules.size())}});
}

}  // namespace torvelin::daemon
