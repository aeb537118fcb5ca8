#pragma once
// The rules family: the user's sync rules (the rules file the rules commands edit) beside the
// rules the relay pushed, which are read-only here, and the catalog of ready-made rules. The
// `{id}` of a rule is its name; the presets route wins over a rule named "presets".
//
//   GET    /api/rules           200 the rules, each with Source "local" or "cloud"; 500 internal
//   POST   /api/rules           201 the rule as received; 400 validation
//   GET    /api/rules/presets   200 the catalog; 500 internal
//   GET    /api/rules/{id}      200 the rule; 404 not_found "rule not found: <id>"; 500 internal
//   PATCH  /api/rules/{id}      the body decoded onto the rule (absent keys kept, nested objects
//                               merged, lists replaced, null clearing lists, tables and flags);
//                               the name stays {id}. 200 the rule; 400 validation; 404; 500
//   DELETE /api/rules/{id}      204; 400 validation; 404 not_found

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/httpserver/router.h"
#include "internal/syncrules/syncrules.h"
#include "internal/web/server.h"

namespace torvelin::web::api {

// Update and Delete found no user rule of that name (nor a preset); tested by identity.
inline const base::Error ErrRuleNotFound = base::NewError("api: rule not found");

// One entry of the preset catalog: a single rule (ID its name), or the group of all of them.
struct RulePreset {
  std::string ID;
  std::string Title;
  std::string Description;
  bool Group = false;
  std::vector<syncrules::Rule> Rules;

  static constexpr auto Fields() {
    using base::Field;
    using T = RulePreset;
    return std::tuple{Field("id", &T::ID), Field("title", &T::Title),
                      Field("description", &T::Description), Field("group", &T::Group),
                      Field("rules", &T::Rules)};
  }
};

// The five ready-made rules, each alone, then the starter set holding all five; parsed from the
// embedded TOML on every call. None is in force until it is added to the user's file.
base::Result<std::vector<RulePreset>> BuildPresetCatalog();
// Whether a rule of the catalog has that name.
bool IsPresetRuleName(const std::string& name);

class RulesAccessor {
 public:
  virtual ~RulesAccessor() = default;
  [[nodiscard]] virtual base::Error Add(syncrules::Rule rule) = 0;
  [[nodiscard]] virtual base::Error Delete(const std::string& name) = 0;
  // nullopt when no listed rule has that name.
  virtual base::Result<std::optional<syncrules::Rule>> Get(const std::string& name) = 0;
  virtual base::Result<std::vector<syncrules::Rule>> List() = 0;
  [[nodiscard]] virtual base::Error Update(const std::string& name, syncrules::Rule rule) = 0;
};

class RulesHandler final : public HandlerRegistrar {
 public:
  explicit RulesHandler(std::shared_ptr<RulesAccessor> accessor) : accessor_(std::move(accessor)) {}
  void Register(httpserver::Router& router) override;
  void List(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Create(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Presets(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Read(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Change(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Remove(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::optional<syncrules::Rule> Fetch(httpserver::ResponseWriter& w, const std::string& id);

  std::shared_ptr<RulesAccessor> accessor_;
};

}  // namespace torvelin::web::api
