/*
 * Serves the sync rules over HTTP and builds the catalog of ready-made rules from the TOML text
 * embedded here. A request goes from its route to a method that checks the input, calls the
 * accessor and writes either JSON or an error with a code. Read and Change share Fetch for finding
 * the rule, and Change and Remove share one mapping of refusals. The catalog is parsed anew on
 * each call and joined by rule name with a table of display texts.
 */
#include "internal/web/api/rules.h"

#include <map>
#include <string_view>

#include "internal/web/api/conventions.h"

namespace torvelin::web::api {
namespace {

// The ready-made rules, in the rules file's own format and read by its parser.
constexpr std::string_view kPresetCatalog = R"toml([sync]

  [[sync.rules]]
    name = "default-all-to-all"
    [sync.rules.match]
      kind = "any"
      type = ["memory", "skill", "tool", "conversation"]

  [[sync.rules]]
    name = "fork-respects-origin"
    [sync.rules.match]
      tag = ["fork-of:*"]
    [sync.rules.route]
      agents = ["__originatingAgent__"]

  [[sync.rules]]
    name = "private-stays-local"
    [sync.rules.match]
      tag = ["private", "secret"]
    [sync.rules.route]
      remote = "exclude"

  [[sync.rules]]
    name = "tool-secrets-default-local"
    [sync.rules.match]
      type = ["tool"]
    [sync.rules.route]
      includeSecrets = false

  [[sync.rules]]
    name = "ephemeral-projects-stay-local"
    [sync.rules.match]
      [sync.rules.match.scope]
        kind = ["project"]
        [sync.rules.match.scope.project]
          ephemeral = true
    [sync.rules.route]
      remote = "exclude"
)toml";

// Both views point at string literals, which live as long as the program, so copying them about is
// harmless.
struct PresetText {
  std::string_view Title;
  std::string_view Description;
};

// Built on the first call, which the language makes thread-safe for a local static. The keys must
// equal the names in the TOML text: a rule without an entry here is still listed, with its name as
// title and an empty description.
const std::map<std::string, PresetText, std::less<>>& PresetTexts() {
  static const std::map<std::string, PresetText, std::less<>> kTexts = {
      {"default-all-to-all",
       {"Sync everything everywhere",
        "Fan every artifact out to all installed agents (the classic zero-config behavior)."}},
      {"fork-respects-origin",
       {"Forks stay on their origin agent",
        "Artifacts tagged fork-of:* route back only to the agent they were forked from."}},
      {"private-stays-local",
       {"Private artifacts never leave this device",
        "Anything tagged private or secret is excluded from any remote transport."}},
      {"tool-secrets-default-local",
       {"Keep tool secrets local", "Tool artifacts sync without their secret values by default."}},
      {"ephemeral-projects-stay-local",
       {"Ephemeral projects stay local",
        "Artifacts in ephemeral projects are excluded from remote transports."}},
  };
  return kTexts;
}

void WriteRuleNotFound(httpserver::ResponseWriter& w, const std::string& name) {
  WriteError(w, 404, kCodeNotFound, "rule not found: " + name);
}

// A change or deletion refused: 404 when no user rule had the name, else 400 with the reason.
void WriteChangeRefused(httpserver::ResponseWriter& w, const std::string& name,
                        const base::Error& err) {
  if (base::Is(err, ErrRuleNotFound)) {
    WriteRuleNotFound(w, name);
  } else {
    WriteError(w, 400, kCodeValidation, err.Message());
  }
}

}  // namespace

// The entries keep the order of the TOML text, with the group last. Five rules in the text
// therefore give six entries.
base::Result<std::vector<RulePreset>> BuildPresetCatalog() {
  TV_ASSIGN_OR_RETURN(std::vector<syncrules::Rule> rules, syncrules::Parse(kPresetCatalog));
  std::vector<RulePreset> out;
  for (const syncrules::Rule& r : rules) {
    RulePreset p;
    p.ID = r.Name;
    // Set first as the fallback, then overwritten when the text table knows the name.
    p.Title = r.Name;
    if (auto it = PresetTexts().find(r.Name); it != PresetTexts().end()) {
      p.Title = it->second.Title;
      p.Description = it->second.Description;
    }
    // A copy, because the complete list is still needed for the group entry after the loop.
    p.Rules = {r};
    out.push_back(std::move(p));
  }
  // Moves the parsed list into the group, so this has to stay behind the loop that reads it.
  out.push_back(RulePreset{"recommended-starter-set", "Recommended starter set",
                           "Sync everything everywhere plus the four safety guards (forks, "
                           "private, tool secrets, ephemeral projects).",
                           true, std::move(rules)});
  return out;
}

// Only single rules count: "private-stays-local" gives true, while "recommended-starter-set" is
// the ID of a group and gives false. A catalog that fails to parse gives false for any name.
bool IsPresetRuleName(const std::string& name) {
  auto catalog = BuildPresetCatalog();
  if (!catalog) return false;
  for (const RulePreset& p : *catalog) {
    if (!p.Group && p.ID == name) return true;
  }
  return false;
}

// The routes are bound to this object, so the handler has to outlive the router's use of them.
void RulesHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/rules", Bind(this, &RulesHandler::List));
  router.Handle("POST /api/rules", Bind(this, &RulesHandler::Create));
  router.Handle("GET /api/rules/presets", Bind(this, &RulesHandler::Presets));
  router.Handle("GET /api/rules/{id}", Bind(this, &RulesHandler::Read));
  router.Handle("PATCH /api/rules/{id}", Bind(this, &RulesHandler::Change));
  router.Handle("DELETE /api/rules/{id}", Bind(this, &RulesHandler::Remove));
}

void RulesHandler::List(httpserver::ResponseWriter& w, httpserver::Request& /*r*/) {
  auto rules = accessor_->List();
  if (!rules) {
    WriteError(w, 500, kCodeInternal, rules.error().Message());
    return;
  }
  WriteJSON(w, 200, *rules);
}

void RulesHandler::Create(httpserver::ResponseWriter& w, httpserver::Request& r) {
  syncrules::Rule rule;
  if (base::Error err = DecodeBody(r, &rule)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  // The name is the {id} of the other routes, and those refuse an empty id, so a nameless rule
  // could never be read, changed or deleted again.
  if (rule.Name.empty()) {
    WriteError(w, 400, kCodeValidation, "rule name is required");
    return;
  }
  // Add takes its rule by value and gets a copy here, which leaves the decoded rule whole for the
  // 201 answer.
  if (base::Error err = accessor_->Add(rule)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  WriteJSON(w, 201, rule);
}

void RulesHandler::Presets(httpserver::ResponseWriter& w, httpserver::Request& /*r*/) {
  auto catalog = BuildPresetCatalog();
  if (!catalog) {
    // The text is compiled in and no input takes part, so a parse failure is the server's own and
    // gets a 500.
    WriteError(w, 500, kCodeInternal, catalog.error().Message());
    return;
  }
  WriteJSON(w, 200, *catalog);
}

// The rule of the route's {id} as the listing has it, or nullopt once the refusal is written: 400
// for an empty id, 500 when the rules cannot be read, 404 when none has the name.
std::optional<syncrules::Rule> RulesHandler::Fetch(httpserver::ResponseWriter& w,
                                                   const std::string& id) {
  if (id.empty()) {
    WriteError(w, 400, kCodeValidation, "rule id required");
    return std::nullopt;
  }
  // The result has two layers: the outer one fails when the rules can't be read, the inner
  // optional is empty when none has the name.
  auto found = accessor_->Get(id);
  if (!found) {
    WriteError(w, 500, kCodeInternal, found.error().Message());
    return std::nullopt;
  }
  // No return is needed here: the empty optional handed back below tells the caller that the
  // answer is already written.
  if (!*found) WriteRuleNotFound(w, id);
  return std::move(*found);
}

void RulesHandler::Read(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto rule = Fetch(w, r.PathValue("id"))) WriteJSON(w, 200, *rule);
}

void RulesHandler::Change(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  std::optional<syncrules::Rule> rule = Fetch(w, id);
  if (!rule) return;
  // Decodes onto the rule just fetched rather than a blank one, which is what keeps the keys
  // absent from the body.
  if (base::Error err = DecodeBody(r, &*rule)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  // The body may carry a name of its own. A PATCH of rule "a" with {"name":"b"} would otherwise
  // pass a rule called "b" to Update under the id "a".
  rule->Name = id;
  if (base::Error err = accessor_->Update(id, *rule)) {
    // Can still end in a 404 after Fetch found the rule: Fetch also sees the rules pushed by the
    // relay, while Update looks among the user's, and the rule may have gone in between.
    WriteChangeRefused(w, id, err);
    return;
  }
  WriteJSON(w, 200, *rule);
}

void RulesHandler::Remove(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) {
    WriteError(w, 400, kCodeValidation, "rule id required");
    return;
  }
  // Deletes without a Fetch first, leaving it to the accessor to report a missing name in the same
  // step.
  if (base::Error err = accessor_->Delete(id)) {
    WriteChangeRefused(w, id, err);
    return;
  }
  w.WriteHeader(204);
}

}  // namespace torvelin::web::api
