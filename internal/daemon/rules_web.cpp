/*
 * Answers the rules endpoints from two sources, the user rules file, which can be changed here,
 * and the cloud rules, which cannot. Add, Update and Delete follow one path: refuse a name the
 * cloud holds, check an incoming rule, change the file through UpdateUserRules, journal the
 * change, then rebuild the engine. The rebuild comes last because it reads the file again.
 */
#include "internal/daemon/rules_web.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/daemon/reload.h"
#include "internal/daemon/rules_wiring.h"
#include "internal/sync/orchestrator.h"
#include "internal/sync/rules.h"
#include "internal/userrules/user_rules.h"

namespace torvelin::daemon {
namespace {

using base::Error;
using base::Errorf;

// The change found no user rule of the name; never leaves this file.
const Error kNoUserRule = base::NewError("rules: no user rule of that name");

// The checks of a rule that arrives from the dashboard, before the file is touched.
Error CheckIncoming(const syncrules::Rule& rule) {
  TV_TRY_ERR(userrules::RejectReservedAssignTags({rule}));
  return syncrules::Validate({rule});
}

}  // namespace

std::vector<syncrules::Rule> RulesWebAccessor::CloudRules() const {
  // Without a store the list is empty, so no name is refused as read-only.
  return d_.CloudRules != nullptr ? d_.CloudRules->Get() : std::vector<syncrules::Rule>{};
}

Error RulesWebAccessor::RejectIfCloud(const std::string& name) const {
  for (const syncrules::Rule& r : CloudRules()) {
    if (r.Name == name) {
      return Errorf(
          "rule {} is synced from the cloud and is read-only on this device; edit it in the cloud "
          "portal",
          base::Quote(name));
    }
  }
  return {};
}

Error RulesWebAccessor::HotReload() {
  // With no orchestrator there is no running engine to replace, and the change counts as a
  // success.
  if (d_.Orch == nullptr) return {};
  RulesRebuild rebuilt =
      RebuildRulesEngine(d_.RulesPath, d_.CloudRules, [this](std::shared_ptr<syncrules::Engine> e) {
        d_.Orch->SetOwnedRulesEngine(std::make_shared<syncd::SyncRulesEngine>(std::move(e)));
      });
  return rebuilt.ReadErr ? rebuilt.ReadErr : rebuilt.BuildErr;
}

base::Result<std::vector<syncrules::Rule>> RulesWebAccessor::List() {
  // A file that fails to load fails the whole listing, cloud rules included.
  TV_ASSIGN_OR_RETURN(std::vector<syncrules::Rule> user, userrules::LoadAllRules(d_.RulesPath));
  // Sources are set before the merge, which mixes both lists. They label the answer only: Add and
  // Update clear Source before writing.
  for (syncrules::Rule& r : user) r.Source = "local";
  std::vector<syncrules::Rule> cloud = CloudRules();
  for (syncrules::Rule& r : cloud) r.Source = "cloud";
  return MergeRules(user, cloud);
}

base::Result<std::optional<syncrules::Rule>> RulesWebAccessor::Get(const std::string& name) {
  // Searching the merged list means that a cloud rule hides a user rule of the same name. An
  // absent name gives an empty optional, not an error.
  TV_ASSIGN_OR_RETURN(std::vector<syncrules::Rule> all, List());
  for (syncrules::Rule& r : all) {
    if (r.Name == name) return std::optional<syncrules::Rule>(std::move(r));
  }
  return std::optional<syncrules::Rule>();
}

Error RulesWebAccessor::Add(syncrules::Rule rule) {
  TV_TRY_ERR(RejectIfCloud(rule.Name));
  rule.Source.clear();
  TV_TRY_ERR(CheckIncoming(rule));
  // The duplicate check sits inside the callback, under the file's lock, so two requests adding
  // the same name cannot both pass it. An error returned there abandons the change.
  TV_TRY_ERR(userrules::UpdateUserRules(d_.RulesPath, [&](std::vector<syncrules::Rule>& rules) {
    for (const syncrules::Rule& r : rules) {
      if (r.Name == rule.Name) return Errorf("rule {} already exists", base::Quote(rule.Name));
    }
    rules.push_back(rule);
    return Error();
  }));
  userrules::JournalRuleChangeOf(d_.RulesPath, "add", rule.Name);
  return HotReload();
}

Error RulesWebAccessor::Update(const std::string& name, syncrules::Rule rule) {
  TV_TRY_ERR(RejectIfCloud(name));
  rule.Source.clear();
  TV_TRY_ERR(CheckIncoming(rule));
  Error err = userrules::UpdateUserRules(d_.RulesPath, [&](std::vector<syncrules::Rule>& rules) {
    auto it = std::find_if(rules.begin(), rules.end(),
                           [&](const syncrules::Rule& r) { return r.Name == name; });
    if (it == rules.end()) return kNoUserRule;
    *it = rule;
    return Error();
  });
  // The marker means that the file has no such rule. A preset name then gets advice, other names
  // the not-found error; a preset that was added to the file is found and edited like the rest.
  if (base::Is(err, kNoUserRule)) {
    if (web::api::IsPresetRuleName(name)) {
      return Errorf(
          "rule {} is a shipped default; override with a higher-precedence user rule instead",
          base::Quote(name));
    }
    return web::api::ErrRuleNotFound;
  }
  TV_TRY_ERR(err);
  userrules::JournalRuleChangeOf(d_.RulesPath, "edit", name);
  return HotReload();
}

Error RulesWebAccessor::Delete(const std::string& name) {
  TV_TRY_ERR(RejectIfCloud(name));
  Error err = userrules::UpdateUserRules(d_.RulesPath, [&](std::vector<syncrules::Rule>& rules) {
    // erase_if returns how many rules it removed; zero becomes the marker, so nothing is written.
    if (std::erase_if(rules, [&](const syncrules::Rule& r) { return r.Name == name; }) == 0) {
      return kNoUserRule;
    }
    return Error();
  });
  if (base::Is(err, kNoUserRule)) {
    if (web::api::IsPresetRuleName(name)) {
      return Errorf("rule {} is a shipped default; cannot delete (override instead)",
                    base::Quote(name));
    }
    return web::api::ErrRuleNotFound;
  }
  TV_TRY_ERR(err);
  userrules::JournalRuleChangeOf(d_.RulesPath, "remove", name);
  return HotReload();
}

}  // namespace torvelin::daemon
