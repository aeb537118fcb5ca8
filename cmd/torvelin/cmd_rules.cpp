// rules list/add/remove/edit/test/apply: the user's sync rules file and what its rules decide for
// the artifacts of the store. Every change of the file is one locked read-check-replace of it
// (sharedfile::Update), so that the dashboard's rule edits and these commands never lose each
// other's rules, and the file is only ever replaced whole.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>

#include "cmd/torvelin/artifact_services.h"
#include "cmd/torvelin/branch_journal.h"
#include "cmd/torvelin/child_process.h"
#include "cmd/torvelin/curation_cmds.h"
#include "internal/agents/registry.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/sharedfile/update.h"
#include "internal/syncrules/syncrules.h"
#include "internal/tcf/core/store.h"
#include "internal/userrules/user_rules.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// The agents every evaluation offers the rules: every known agent, in the order of the adapters
// listings (claude-code, codex, hermes, openclaw, kilo).
const std::vector<std::string>& InstalledAgents() {
  static const std::vector<std::string> kAgents = agents::ListedIDs();
  return kAgents;
}

using userrules::JournalRuleChangeOf;
using userrules::LoadAllRules;
using userrules::LoadUserRules;

Error RunRulesList(Invocation& inv, const CurationFlags& flags) {
  TV_ASSIGN_OR_RETURN_ERR(std::vector<syncrules::Rule> rules, LoadAllRules(flags.RulesFile));
  if (flags.Json) {
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(rules));
    inv.Out << text << "\n";
    return {};
  }
  inv.Out << fmt::format("{:<3}  {:<32}  {:<8}  {}\n", "#", "NAME", "SOURCE", "SUMMARY");
  for (size_t i = 0; i < rules.size(); ++i) {
    inv.Out << fmt::format("{:<3}  {:<32}  {:<8}  {}\n", i + 1, rules[i].Name, "user",
                           userrules::SummariseRule(rules[i]));
  }
  return {};
}

Error RunRulesAdd(Invocation& inv, const CurationFlags& flags) {
  const std::string& file = inv.Args[0];
  auto data = base::ReadFile(file);
  if (!data) return Errorf("read {}: {}", file, base::W(data.error()));
  TV_ASSIGN_OR_RETURN_ERR(std::vector<syncrules::Rule> added, syncrules::Parse(*data));
  TV_TRY_ERR(userrules::RejectReservedAssignTags(added));
  TV_TRY_ERR(userrules::UpdateUserRules(
      flags.RulesFile, [&](std::vector<syncrules::Rule>& rules) -> Error {
        for (const syncrules::Rule& r : added) {
          for (const syncrules::Rule& old : rules) {
            if (old.Name == r.Name) {
              return Errorf("rule {} already exists in user rules", base::Quote(r.Name));
            }
          }
        }
        rules.insert(rules.end(), added.begin(), added.end());
        return Error();
      }));
  for (const syncrules::Rule& r : added) JournalRuleChangeOf(flags.RulesFile, "add", r.Name);
  inv.Out << "added " << added.size() << " rule(s) to " << flags.RulesFile << "\n";
  return {};
}

Error RunRulesRemove(Invocation& inv, const CurationFlags& flags) {
  const std::string& name = inv.Args[0];
  TV_TRY_ERR(userrules::UpdateUserRules(
      flags.RulesFile, [&](std::vector<syncrules::Rule>& rules) -> Error {
        if (std::erase_if(rules, [&](const syncrules::Rule& r) { return r.Name == name; }) == 0) {
          return Errorf(
              "no user rule named {} (shipped defaults cannot be removed; override with a "
              "higher-precedence rule instead)",
              base::Quote(name));
        }
        return Error();
      }));
  JournalRuleChangeOf(flags.RulesFile, "remove", name);
  inv.Out << "removed rule " << base::Quote(name) << " from " << flags.RulesFile << "\n";
  return {};
}

Error RunRulesEdit(Invocation& inv, const CurationFlags& flags) {
  (void)inv;
  const std::string& path = flags.RulesFile;
  // The lock is held while the editor runs: a rule change from elsewhere waits for it (and
  // gives up after the lock's time-out) rather than being overwritten by the editor's save.
  TV_TRY_ERR(base::MkdirAll(base::filepath::Dir(path), 0755));
  TV_TRY_ERR(sharedfile::Update(path, [&]() -> Error {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      TV_TRY_ERR(atomicfile::WriteFile(
          path, "# Torvelin user sync rules (safe-by-default: no rules = no fan-out).\n\n", 0644));
    }
    const char* env = std::getenv("EDITOR");
    const std::string editor = env != nullptr && *env != '\0' ? env : "vi";
    if (Error err = RunChild({editor, path}))
      return Errorf("editor {} exited: {}", editor, base::W(err));
    auto rules = LoadUserRules(path);
    if (!rules) {
      return Errorf("rules file failed validation after edit: {}", base::W(rules.error()));
    }
    return Error();
  }));
  JournalRuleChangeOf(path, "edit", "");
  return {};
}

// The evaluation input of an artifact record: its origin is the provenance of the first event of
// its whole history (compacted layer included), left empty when that cannot be read.
syncrules::Artifact RuleInput(const tcf::Store& store, const tcf::Artifact& a) {
  syncrules::Artifact in;
  in.ArtifactID = a.ArtifactID;
  in.Kind = a.Kind;
  in.Type = a.Kind;
  in.Tags = a.Tags;
  in.ScopeKind = a.Scope;
  if (a.Project) {
    in.ProjectID = a.Project->ID;
    in.ProjectEphemeral = a.Project->Ephemeral;
  }
  if (auto events = store.ReadEventsIncludingCompacted(a.Kind, a.ArtifactID);
      events && !events->empty()) {
    in.OriginAgent = events->front().Provenance.SourceAgent;
    in.OriginDevice = events->front().Provenance.DeviceID;
  }
  return in;
}

struct RulesTestReport {
  syncrules::Artifact Artifact;
  syncrules::Decision Decision;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("artifact", &RulesTestReport::Artifact),
                      Field("decision", &RulesTestReport::Decision)};
  }
};

Error RunRulesTest(Invocation& inv, const CurationFlags& flags) {
  const std::string& id = inv.Args[0];
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  FoundArtifact found = FindArtifactByID(store, id);
  if (!found.Found) return Errorf("artifact {} not found", id);
  TV_ASSIGN_OR_RETURN_ERR(std::vector<syncrules::Rule> rules, LoadAllRules(flags.RulesFile));
  TV_ASSIGN_OR_RETURN_ERR(std::shared_ptr<syncrules::Engine> engine,
                          syncrules::Engine::New(std::move(rules)));
  RulesTestReport report{RuleInput(store, found.Record), {}};
  report.Decision = engine->Evaluate(report.Artifact, {InstalledAgents()});
  if (flags.Json) {
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(report));
    inv.Out << text << "\n";
    return {};
  }
  const syncrules::Decision& d = report.Decision;
  const std::string include_secrets =
      d.IncludeSecrets ? (*d.IncludeSecrets ? "true" : "false") : "(unset)";
  inv.Out << "Artifact " << id << " (kind=" << found.Kind
          << ", tags=" << base::FormatV(found.Record.Tags) << "):\n"
          << "  matched rules: " << JoinTexts(d.MatchedRules, ", ") << "\n"
          << "  allowed agents: "
          << JoinTexts(d.AllowedAgents.value_or(std::vector<std::string>{}), ", ") << "\n"
          << "  denied agents:  " << JoinTexts(d.DeniedAgents, ", ") << "\n"
          << "  assigned tags:  " << JoinTexts(d.AssignedTags, ", ") << "\n"
          << "  remote-allowed: " << (d.RemoteAllowed ? "true" : "false") << "\n"
          << "  mode:           " << d.Mode << "\n"
          << "  skillMode:      " << d.SkillMode << "\n"
          << "  includeSecrets: " << include_secrets << "\n";
  return {};
}

struct RuleChange {
  std::string ArtifactID;
  std::string Kind;
  std::vector<std::string> Added;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("artifactId", &RuleChange::ArtifactID),
                      Field("kind", &RuleChange::Kind), Field("added", &RuleChange::Added)};
  }
};

struct RulesApplyReport {
  std::optional<std::vector<RuleChange>> Changes;  // null when there are none
  int64_t Count = 0;
  bool DryRun = false;

  static constexpr auto Fields() {
    using base::Field;
    using R = RulesApplyReport;
    return std::tuple{Field("changes", &R::Changes), Field("count", &R::Count),
                      Field("dryRun", &R::DryRun)};
  }
};

// The assigned tags an artifact does not carry yet, in the decision's order; reserved ones never.
std::vector<std::string> TagsToAdd(const syncrules::Decision& d,
                                   const std::vector<std::string>& have) {
  std::vector<std::string> add;
  for (const std::string& tag : d.AssignedTags) {
    if (userrules::IsReservedTag(tag) || std::find(have.begin(), have.end(), tag) != have.end() ||
        std::find(add.begin(), add.end(), tag) != add.end()) {
      continue;
    }
    add.push_back(tag);
  }
  return add;
}

Error RunRulesApply(Invocation& inv, const CurationFlags& flags) {
  if (!flags.Retroactive) return base::NewError("--retroactive is required");
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(std::vector<syncrules::Rule> rules, LoadAllRules(flags.RulesFile));
  if (!flags.Rule.empty()) {
    std::erase_if(rules, [&](const syncrules::Rule& r) { return r.Name != flags.Rule; });
    if (rules.empty()) return Errorf("rule {} not found", base::Quote(flags.Rule));
  }
  TV_ASSIGN_OR_RETURN_ERR(std::shared_ptr<syncrules::Engine> engine,
                          syncrules::Engine::New(std::move(rules)));
  std::vector<RuleChange> changes;
  for (std::string_view kind : tcf::kAllKinds) {
    TV_ASSIGN_OR_RETURN_ERR(std::vector<tcf::Artifact> all, store.ListArtifacts(kind));
    for (const tcf::Artifact& a : all) {
      std::vector<std::string> added =
          TagsToAdd(engine->Evaluate(RuleInput(store, a), {InstalledAgents()}), a.Tags);
      if (added.empty()) continue;
      if (!flags.DryRun) {
        // Under the record's lock: a concurrent append's head or another tag change is kept, and
        // the tags are checked against the record as it is now.
        auto updated = store.UpdateArtifactRecord(kind, a.ArtifactID, [&](tcf::Artifact& rec) {
          std::erase_if(added, [&](const std::string& t) {
            return std::find(rec.Tags.begin(), rec.Tags.end(), t) != rec.Tags.end();
          });
          rec.Tags.insert(rec.Tags.end(), added.begin(), added.end());
          return base::Result<bool>(!added.empty());
        });
        if (!updated) return updated.error();
        if (added.empty()) continue;
      }
      changes.push_back(RuleChange{a.ArtifactID, std::string(kind), std::move(added)});
    }
  }
  if (flags.Json) {
    RulesApplyReport report;
    report.Count = static_cast<int64_t>(changes.size());
    report.DryRun = flags.DryRun;
    if (!changes.empty()) report.Changes = std::move(changes);
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(report));
    inv.Out << text << "\n";
    return {};
  }
  inv.Out << (flags.DryRun ? "would apply" : "applied") << " changes to " << changes.size()
          << " artifact(s):\n";
  for (const RuleChange& c : changes) {
    inv.Out << "  " << c.Kind << "/" << c.ArtifactID << "  +" << base::FormatV(c.Added) << "\n";
  }
  return {};
}

}  // namespace

void AddRulesCommands(Command& root, CurationFlags& flags) {
  Command& rules = root.Add("rules", "Manage selective-sync rules");
  rules.Long =
      "The rule engine decides which artifacts the daemon may fan out to which agents (and "
      "whether they may leave this device, and which tags they receive). The rules live in "
      "~/.torvelin/rules.toml.\n\nNo rule ships as an always-on default: a fresh install fans "
      "out nowhere until you add one. The classic defaults (sync everything everywhere, forks "
      "stay on their origin agent, private artifacts stay local, ...) are available as opt-in "
      "presets on the dashboard's rules page.\n\nSubcommands:\n  list    the active rules\n"
      "  add     append rules from a TOML file\n  remove  remove a rule by name\n  edit    open "
      "the rules file in $EDITOR\n  test    the rules matching an artifact and the decision\n"
      "  apply   apply tag-assigning rules to existing artifacts";
  auto add = [&](const char* use, const char* help, ArgRule args,
                 std::function<Error(Invocation&)> run) -> Command& {
    Command& c = rules.Add(use, help, args, std::move(run));
    c.Flags().String("rules-file", &flags.RulesFile, "Path to the user rules.toml");
    return c;
  };
  Command& list =
      add("list", "List the active (user-defined) rules in declaration order", ArgRule::None(),
          [&flags](Invocation& inv) { return RunRulesList(inv, flags); });
  list.Long =
      "List the active (user-defined) rules of ~/.torvelin/rules.toml in declaration order. "
      "Safe by default: with no rules the daemon fans out nowhere.";
  list.Flags().Bool("json", &flags.Json, "Emit JSON instead of plain text");
  add("add <file>", "Append rules from a TOML file to the user rules", ArgRule::Exactly(1),
      [&flags](Invocation& inv) { return RunRulesAdd(inv, flags); });
  add("remove <name>",
      "Remove a user-defined rule by name (shipped defaults cannot be removed; override instead)",
      ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunRulesRemove(inv, flags); });
  add("edit", "Open the user rules file in $EDITOR (creates if absent)", ArgRule::None(),
      [&flags](Invocation& inv) { return RunRulesEdit(inv, flags); });
  Command& test =
      add("test <artifact-id>",
          "Show every rule that matches an artifact and the merged routing decision",
          ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunRulesTest(inv, flags); });
  test.Flags().Bool("json", &flags.Json, "Emit JSON instead of plain text");
  test.Flags().String("store", &flags.Store, "Canonical store root");
  Command& apply =
      add("apply", "Apply tag-assigning rules retroactively to existing artifacts", ArgRule::None(),
          [&flags](Invocation& inv) { return RunRulesApply(inv, flags); });
  apply.Long =
      "Tag-assigning rules apply only to artifacts ingested after they were added. Apply them "
      "retroactively to the artifacts already in the store with:\n\n  torvelin rules apply "
      "--retroactive [--rule <name>] [--dry-run]";
  apply.Flags().Bool("retroactive", &flags.Retroactive,
                     "Required: opt in to retroactive application");
  apply.Flags().String(
      "rule", &flags.Rule,
      "Limit retroactive application to one named rule (default: every tag-assigning rule)");
  apply.Flags().Bool("dry-run", &flags.DryRun,
                     "Print what would change without modifying any artifact");
  apply.Flags().Bool("json", &flags.Json, "Emit JSON report instead of plain text");
  apply.Flags().String("store", &flags.Store, "Canonical store root");
}

}  // namespace torvelin::cli
