/*
 * Reads routing rules from TOML, checks them and evaluates them against artifacts. Parse walks the
 * document with Decoder, which fills the rules and gathers type errors and unknown keys, and then
 * runs ValidateRule on each rule. Engine::New validates its list again, since it takes rules from
 * any caller, and compiles the branch expressions before the engine is handed out. Evaluate
 * answers from a cache or calls Decide, which folds the enabled matching rules, in list order,
 * into one Decision; mu_ guards that cache.
 */
#include "internal/syncrules/syncrules.h"

#include <re2/re2.h>
#include <toml++/toml.h>

#include <algorithm>
#include <functional>
#include <set>

#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace torvelin::syncrules {

namespace {

// Stands in route.agents, plain or behind "!", for the agent the artifact came from; Decide puts
// the artifact's OriginAgent in its place.
constexpr std::string_view kOriginatingAgent = "__originatingAgent__";
// Seconds between runs for a scheduled rule whose interval is 0, which is also what a rule without
// the key has.
constexpr int64_t kDefaultScheduledInterval = 900;

// Decides whether a pattern goes to path::Match at all: without one of these characters it is
// compared as plain text.
bool HasGlobMeta(std::string_view s) { return s.find_first_of("*?[]") != std::string_view::npos; }

// ---- strict TOML decoding ----

bool BareKey(std::string_view k) {
  if (k.empty()) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Quotes a key that TOML could not write bare, so that a dot inside it is not taken for a step of
// the path: a key a.b below sync shows as sync."a.b".
std::string KeyPart(std::string_view k) { return BareKey(k) ? std::string(k) : base::Quote(k); }

// Walks one document, taking the keys the rule types define; records every other key with its
// dotted path and the first type error.
class Decoder {
 public:
  // Kept as a list, unlike the type error, because Parse names all unknown keys in one message.
  struct Unknown {
    std::string Path;
    int64_t Line = 0;
  };
  std::vector<Unknown> Unknowns;
  base::Error Err;  // the first type error

  // Later errors are dropped and the walk goes on, so the decoding methods need not report back;
  // Parse looks at Err once the whole document has been read.
  void Fail(const std::string& path, const toml::node& n, std::string_view want) {
    if (Err) return;
    Err = base::Errorf("{}: expected {}, found {} (line {})", path, want, TypeName(n.type()),
                       n.source().begin.line);
  }

  void Extra(const std::string& path, const toml::node& n) {
    Unknowns.push_back({path, static_cast<int64_t>(n.source().begin.line)});
  }

  // On a wrong type out keeps its old value. That value goes no further, because Parse returns the
  // recorded error instead of the rules. Bool and Int work the same way.
  void String(const toml::node& n, const std::string& path, std::string& out) {
    if (auto v = n.as_string()) {
      out = v->get();
    } else {
      Fail(path, n, "a string");
    }
  }

  // Writes an optional, so that a key left out stays distinct from an explicit false.
  void Bool(const toml::node& n, const std::string& path, std::optional<bool>& out) {
    if (auto v = n.as_boolean()) {
      out = v->get();
    } else {
      Fail(path, n, "a boolean");
    }
  }

  void Int(const toml::node& n, const std::string& path, int64_t& out) {
    if (auto v = n.as_integer()) {
      out = v->get();
    } else {
      Fail(path, n, "an integer");
    }
  }

  // Stops at the first element that is not a string; the error then carries the array's path and
  // the element's line. An empty array gives an empty list, which the matching code cannot tell
  // from a missing key, so `tag = []` sets no condition.
  void Strings(const toml::node& n, const std::string& path, std::vector<std::string>& out) {
    const toml::array* arr = n.as_array();
    if (arr == nullptr) return Fail(path, n, "an array of strings");
    out.clear();
    for (const toml::node& el : *arr) {
      auto v = el.as_string();
      if (v == nullptr) return Fail(path, el, "a string");
      out.push_back(v->get());
    }
  }

  // Runs take(key, node, path) for each key; take answers whether it knew the key.
  template <class F>
  void Table(const toml::node& n, const std::string& path, F take) {
    const toml::table* t = n.as_table();
    if (t == nullptr) return Fail(path, n, "a table");
    for (const auto& [k, v] : *t) {
      std::string key(k.str());
      // The root table has an empty path, so its keys get no leading dot: "sync", then
      // "sync.rules", then "sync.rules.match".
      std::string sub = path.empty() ? KeyPart(key) : path + "." + KeyPart(key);
      // take must answer true for a known key even when its value has the wrong type; Fail has
      // recorded that, and false would report the key as unknown too.
      if (!take(key, v, sub)) Extra(sub, v);
    }
  }

  // Each branch uses the comma operator: it decodes the value into its field, then answers true to
  // mark the key as known.
  void Rule(const toml::node& n, const std::string& p, syncrules::Rule& r) {
    Table(n, p, [&](const std::string& k, const toml::node& v, const std::string& sub) {
      if (k == "name") return String(v, sub, r.Name), true;
      if (k == "match") return Match(v, sub, r.Match), true;
      if (k == "route") return Route(v, sub, r.Route), true;
      if (k == "assign") {
        Table(v, sub, [&](const std::string& k2, const toml::node& v2, const std::string& s2) {
          if (k2 == "tags") return Strings(v2, s2, r.Assign.Tags), true;
          return false;
        });
        // True even when assign held unknown keys, since the inner Table has already recorded
        // those under their own paths.
        return true;
      }
      if (k == "mode") return String(v, sub, r.Mode), true;
      if (k == "scheduledIntervalSeconds") return Int(v, sub, r.ScheduledIntervalSeconds), true;
      if (k == "enabled") return Bool(v, sub, r.Enabled), true;
      return false;
    });
  }

  void Match(const toml::node& n, const std::string& p, MatchSpec& m) {
    Table(n, p, [&](const std::string& k, const toml::node& v, const std::string& sub) {
      if (k == "kind") return String(v, sub, m.Kind), true;
      if (k == "tag") return Strings(v, sub, m.Tag), true;
      if (k == "type") return Strings(v, sub, m.Type), true;
      if (k == "toolKind") return Strings(v, sub, m.ToolKind), true;
      if (k == "toolCapability") return Strings(v, sub, m.ToolCapability), true;
      if (k == "agentSource") return Strings(v, sub, m.AgentSource), true;
      if (k == "deviceSource") return Strings(v, sub, m.DeviceSource), true;
      if (k == "size") return String(v, sub, m.Size), true;
      if (k == "path") return String(v, sub, m.Path), true;
      if (k == "branchName") return String(v, sub, m.BranchName), true;
      if (k == "scope") return Scope(v, sub, m.Scope), true;
      return false;
    });
  }

  void Scope(const toml::node& n, const std::string& p, MatchScopeSpec& s) {
    Table(n, p, [&](const std::string& k, const toml::node& v, const std::string& sub) {
      if (k == "kind") return Strings(v, sub, s.Kind), true;
      if (k == "namespace") return Strings(v, sub, s.Namespace), true;
      if (k == "project") {
        Table(v, sub, [&](const std::string& k2, const toml::node& v2, const std::string& s2) {
          if (k2 == "id") return Strings(v2, s2, s.Project.ID), true;
          if (k2 == "ephemeral") return Bool(v2, s2, s.Project.Ephemeral), true;
          return false;
        });
        return true;
      }
      return false;
    });
  }

  void Route(const toml::node& n, const std::string& p, RouteSpec& r) {
    Table(n, p, [&](const std::string& k, const toml::node& v, const std::string& sub) {
      if (k == "agents") return Strings(v, sub, r.Agents), true;
      if (k == "remote") return String(v, sub, r.Remote), true;
      if (k == "skillMode") return String(v, sub, r.SkillMode), true;
      if (k == "includeSecrets") return Bool(v, sub, r.IncludeSecrets), true;
      if (k == "devices") return Strings(v, sub, r.Devices), true;
      if (k == "historicalSyncDepth") {
        // The keys of this table are agent names, not fixed fields, so each one is accepted and
        // becomes a map entry.
        Table(v, sub, [&](const std::string& agent, const toml::node& d, const std::string& s2) {
          Int(d, s2, r.HistoricalSyncDepth[agent]);
          return true;
        });
        return true;
      }
      return false;
    });
  }

  // The names carry their article because Fail sets them straight into its sentence, as in
  // "expected a string, found an integer".
  static std::string_view TypeName(toml::node_type t) {
    switch (t) {
      case toml::node_type::table:
        return "a table";
      case toml::node_type::array:
        return "an array";
      case toml::node_type::string:
        return "a string";
      case toml::node_type::integer:
        return "an integer";
      case toml::node_type::floating_point:
        return "a float";
      case toml::node_type::boolean:
        return "a boolean";
      default:
        return "a date or time";
    }
  }
};

// Tries the pattern on an empty text just to get the matcher's error; whether it matched is
// ignored. A pattern without glob characters never reaches the matcher in GlobMatch, so it needs
// no check.
base::Error CheckPattern(const std::string& rule, std::string_view field, std::string_view pat) {
  if (!HasGlobMeta(pat)) return {};
  auto m = base::path::Match(pat, "");
  if (!m) {
    return base::Errorf("syncrules: rule {}: invalid {} pattern {}: {}", base::Quote(rule), field,
                        base::Quote(pat), base::W(m.error()));
  }
  return {};
}

// Refuses only the same text with and without "!": "codex" beside "!codex" fails, while "*" beside
// "!codex" passes and means everyone but codex. The positive entries are gathered first, so the
// order in the list does not matter.
base::Error ValidateAgentsPatterns(const std::vector<std::string>& agents) {
  std::set<std::string> positive;
  for (const auto& a : agents) {
    if (!a.starts_with("!")) positive.insert(a);
  }
  for (const auto& a : agents) {
    if (a.starts_with("!") && positive.contains(a.substr(1))) {
      return base::Errorf("contradictory pattern: route.agents contains both {} and {}",
                          base::Quote(a.substr(1)), base::Quote(a));
    }
  }
  return {};
}

// Null has two meanings: an empty expression leaves why untouched, a malformed one fills it. A
// caller that must tell them apart tests for the empty expression first, as ValidateRule does.
std::unique_ptr<re2::RE2> CompileBranchName(const std::string& expr, std::string& why) {
  if (expr.empty()) return nullptr;
  re2::RE2::Options opts;
  // RE2 logs malformed expressions by default; here the reason travels in why and ends up in the
  // returned error.
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(expr, opts);
  if (!re->ok()) {
    why = re->error();
    return nullptr;
  }
  return re;
}

// Checks rule i and enters its name in seen. The caller passes the same map for the whole list, in
// index order, or duplicates go unnoticed: names a, b, a fail at index 2 with "first at 0". The
// first failure found is returned.
base::Error ValidateRule(const std::vector<Rule>& rules, size_t i,
                         std::map<std::string, size_t>& seen) {
  const Rule& r = rules[i];
  if (r.Name.empty()) return base::Errorf("syncrules: rule[{}] missing name", i);
  // emplace leaves an existing entry alone, so on a duplicate it->second is still the index of the
  // first rule with that name.
  auto [it, fresh] = seen.emplace(r.Name, i);
  if (!fresh) {
    return base::Errorf("syncrules: duplicate rule name {} at index {} (first at {})",
                        base::Quote(r.Name), i, it->second);
  }
  const std::string q = base::Quote(r.Name);
  if (auto err = ValidateAgentsPatterns(r.Route.Agents)) {
    return base::Errorf("syncrules: rule {}: {}", q, base::W(err));
  }
  // An empty value means the key was not given, and passes here as in the checks of mode,
  // skillMode and remote; Matches then treats the rule as "all".
  if (!r.Match.Kind.empty() && r.Match.Kind != "all" && r.Match.Kind != "any") {
    return base::Errorf(R"(syncrules: rule {}: invalid match.kind {} (allowed: "all", "any"))", q,
                        base::Quote(r.Match.Kind));
  }
  if (!r.Mode.empty() && r.Mode != "live" && r.Mode != "scheduled" && r.Mode != "manual") {
    return base::Errorf(
        R"(syncrules: rule {}: invalid mode {} (allowed: "live", "scheduled", "manual"))", q,
        base::Quote(r.Mode));
  }
  // Zero is allowed, as Decide replaces it with the default interval.
  if (r.ScheduledIntervalSeconds < 0) {
    return base::Errorf("syncrules: rule {}: scheduledIntervalSeconds must be >= 0", q);
  }
  if (!r.Route.SkillMode.empty() && r.Route.SkillMode != "lossy" && r.Route.SkillMode != "strict") {
    return base::Errorf(
        R"(syncrules: rule {}: invalid route.skillMode {} (allowed: "lossy", "strict"))", q,
        base::Quote(r.Route.SkillMode));
  }
  if (!r.Route.Remote.empty() && r.Route.Remote != "exclude") {
    return base::Errorf(
        R"(syncrules: rule {}: invalid route.remote {} (only "exclude" supported in V1))", q,
        base::Quote(r.Route.Remote));
  }
  // Refused rather than ignored: Matches tests no size, so the rule would apply to more artifacts
  // than its text says.
  if (!r.Match.Size.empty()) {
    return base::Errorf("syncrules: rule {}: match.size not supported in V1", q);
  }
  std::string why;
  // The compiled expression is thrown away; Engine::New compiles it again for its own use.
  if (!r.Match.BranchName.empty() && !CompileBranchName(r.Match.BranchName, why)) {
    auto inner = base::Errorf("invalid match.branchName regex {}: {}",
                              base::Quote(r.Match.BranchName), base::W(base::NewError(why)));
    return base::Errorf("syncrules: rule {}: {}", q, base::W(inner));
  }
  // A malformed glob would silently match only by equality: the user meant a pattern, so it is
  // refused like a malformed expression.
  for (const auto& p : r.Match.Tag) {
    if (auto err = CheckPattern(r.Name, "match.tag", p)) return err;
  }
  for (const auto& p : r.Match.Scope.Project.ID) {
    if (auto err = CheckPattern(r.Name, "match.scope.project.id", p)) return err;
  }
  if (auto err = CheckPattern(r.Name, "match.path", r.Match.Path)) return err;
  for (const auto& a : r.Route.Agents) {
    std::string_view p = a;
    // The "!" marks a denial and is no part of the pattern; Decide strips it the same way before
    // matching.
    if (p.starts_with("!")) p.remove_prefix(1);
    if (auto err = CheckPattern(r.Name, "route.agents", p)) return err;
  }
  return {};
}

bool AnyEqual(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::vector<std::string> Sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

// Takes the list by value and sorts that copy, so the same entries in another order give the same
// text and the caller's list stays as it was.
std::string Joined(std::vector<std::string> v, char sep) {
  std::sort(v.begin(), v.end());
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// Must contain every artifact field and option that Matches and Decide read; with one missing,
// artifacts that differ in it would share a decision. A field added to the matching therefore
// belongs here too. Fields keep a fixed order and their own separator, so an empty field still
// holds its place: a tag "x" and a tool capability "x" give different keys.
std::string CacheKey(const Artifact& a, const EvaluateOpts& o) {
  const std::string parts[] = {a.ArtifactID,
                               a.Kind,
                               a.Type,
                               a.ToolKind,
                               a.ScopeKind,
                               a.ProjectID,
                               a.ProjectEphemeral ? "true" : "false",
                               a.Namespace,
                               a.OriginAgent,
                               a.OriginDevice,
                               a.BranchName,
                               a.NativePath,
                               Joined(a.Tags, '\x1e'),
                               Joined(a.ToolCapabilities, '\x1e'),
                               Joined(o.InstalledAgents, '\x1e')};
  std::string key;
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) key += '\x1f';
    key += parts[i];
  }
  return key;
}

// Orders the modes for Decide, where the highest rank among the matching rules wins. Zero is left
// for the empty mode, as validation refuses other names.
int ModeRank(const std::string& m) {
  if (m == "live") return 3;
  if (m == "scheduled") return 2;
  if (m == "manual") return 1;
  return 0;
}

}  // namespace

// Equality is tried first, so a value that holds glob characters itself is matched by the same
// text: "[x]" matches "[x]", although as a glob it stands for the single letter x. A pattern the
// matcher rejects matches nothing beyond that.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  if (pattern == text) return true;
  if (!HasGlobMeta(pattern)) return false;
  auto m = base::path::Match(pattern, text);
  return m && *m;
}

// The bare "*" is answered before the matcher is asked, so it takes every name, whatever
// characters the name has.
bool MatchPattern(std::string_view pattern, std::string_view name) {
  if (pattern == "*") return true;
  if (HasGlobMeta(pattern)) return GlobMatch(pattern, name);
  return pattern == name;
}

// Stops at the first bad rule. Names need to be unique within this list only, since seen starts
// empty on each call.
base::Error Validate(const std::vector<Rule>& rules) {
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (auto err = ValidateRule(rules, i, seen)) return err;
  }
  return {};
}

// Failures are reported in a fixed order: syntax, the first type error, the first invalid rule,
// then the unknown keys together. A rule that spells its name key `nmae` is therefore reported as
// missing its name, not for the unknown key.
base::Result<std::vector<Rule>> Parse(std::string_view data) {
  toml::table doc;
  try {
    doc = toml::parse(data);
  } catch (const toml::parse_error& e) {
    return std::unexpected(base::Errorf("syncrules: parse: {} (line {}, column {})",
                                        e.description(), e.source().begin.line,
                                        e.source().begin.column));
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("syncrules: parse: {}", e.what()));
  }
  Decoder d;
  std::vector<Rule> rules;
  std::vector<int64_t> lines;
  d.Table(doc, "", [&](const std::string& k, const toml::node& v, const std::string& sub) {
    if (k != "sync") return false;
    d.Table(v, sub, [&](const std::string& k2, const toml::node& v2, const std::string& s2) {
      if (k2 != "rules") return false;
      const toml::array* arr = v2.as_array();
      // The walk ends here for this key, yet the answer is true: the key is known and just its
      // type is wrong.
      if (arr == nullptr) return d.Fail(s2, v2, "an array of tables"), true;
      for (const toml::node& el : *arr) {
        rules.emplace_back();
        // Both lists grow before the element is decoded, so lines[i] belongs to rules[i] even when
        // the element turns out not to be a table.
        lines.push_back(el.source().begin.line);
        // Every element gets the path sync.rules without an index; the line number in a message
        // tells which rule is meant.
        d.Rule(el, s2, rules.back());
      }
      return true;
    });
    return true;
  });
  // Comes before validation because a field of the wrong type was left at its default: `name = 5`
  // would otherwise be reported as a missing name.
  if (d.Err) return std::unexpected(base::Errorf("syncrules: parse: {}", base::W(d.Err)));
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < rules.size(); ++i) {
    // Calls ValidateRule itself instead of Validate, since the index is needed to add the rule's
    // line to the error.
    if (auto err = ValidateRule(rules, i, seen)) {
      return std::unexpected(base::Errorf("{} (line {})", base::W(err), lines[i]));
    }
  }
  if (!d.Unknowns.empty()) {
    // In document order (the reader keeps a table's keys sorted).
    std::stable_sort(d.Unknowns.begin(), d.Unknowns.end(),
                     [](const auto& a, const auto& b) { return a.Line < b.Line; });
    std::string list;
    for (size_t i = 0; i < d.Unknowns.size(); ++i) {
      if (i > 0) list += ", ";
      list += fmt::format("{} (line {})", d.Unknowns[i].Path, d.Unknowns[i].Line);
    }
    return std::unexpected(base::Errorf("syncrules: parse: unrecognized key(s): {}", list));
  }
  return rules;
}

base::Result<std::vector<Rule>> LoadFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    // A file that does not exist counts as an empty rule list; other read errors are passed on, so
    // an unreadable file is not mistaken for one without rules.
    if (base::Is(data.error(), base::ErrNotExist)) return std::vector<Rule>{};
    return std::unexpected(base::Errorf("syncrules: read {}: {}", path, base::W(data.error())));
  }
  return Parse(*data);
}

Engine::~Engine() = default;

base::Result<std::shared_ptr<Engine>> Engine::New(std::vector<Rule> rules) {
  if (auto err = Validate(rules)) return std::unexpected(err);
  std::shared_ptr<Engine> e(new Engine());
  e->rules_ = std::move(rules);
  // Adds one entry per rule, null where the rule has no expression, so that branch_[i] stays
  // paired with rules_[i]. The reason can go unread, as Validate has already compiled each
  // expression.
  for (const auto& r : e->rules_) {
    std::string why;
    e->branch_.push_back(CompileBranchName(r.Match.BranchName, why));
  }
  return e;
}

// Collects one test for each match field the rule sets, then joins them by match.kind. Values
// within a field are alternatives; kind governs only how the fields combine. With tag = ["a", "b"]
// and type = ["tool"], a tool tagged b matches under both kinds, while an artifact of another type
// tagged b matches only under "any".
bool Engine::Matches(size_t i, const Artifact& a) const {
  const MatchSpec& m = rules_[i].Match;
  // The tests capture the rule and the artifact by reference, so they must not outlive this call.
  std::vector<std::function<bool()>> conds;
  if (!m.Tag.empty()) {
    conds.emplace_back([&] {
      for (const auto& p : m.Tag)
        for (const auto& t : a.Tags)
          if (GlobMatch(p, t)) return true;
      return false;
    });
  }
  if (!m.Type.empty()) conds.emplace_back([&] { return AnyEqual(m.Type, a.Type); });
  if (!m.ToolKind.empty()) {
    // The type is tested as well, so an artifact that is not a tool fails this condition whatever
    // its ToolKind says; toolCapability follows the same rule.
    conds.emplace_back([&] { return a.Type == "tool" && AnyEqual(m.ToolKind, a.ToolKind); });
  }
  if (!m.ToolCapability.empty()) {
    conds.emplace_back([&] {
      if (a.Type != "tool") return false;
      for (const auto& c : a.ToolCapabilities)
        if (AnyEqual(m.ToolCapability, c)) return true;
      return false;
    });
  }
  if (!m.Scope.Kind.empty())
    conds.emplace_back([&] { return AnyEqual(m.Scope.Kind, a.ScopeKind); });
  if (!m.Scope.Project.ID.empty()) {
    conds.emplace_back([&] {
      for (const auto& p : m.Scope.Project.ID)
        if (GlobMatch(p, a.ProjectID)) return true;
      return false;
    });
  }
  // Asks whether the key was given, not what it says: `ephemeral = false` is a condition too, met
  // by artifacts whose project is not ephemeral.
  if (m.Scope.Project.Ephemeral) {
    conds.emplace_back([&] { return *m.Scope.Project.Ephemeral == a.ProjectEphemeral; });
  }
  if (!m.Scope.Namespace.empty()) {
    conds.emplace_back([&] { return AnyEqual(m.Scope.Namespace, a.Namespace); });
  }
  if (!m.AgentSource.empty())
    conds.emplace_back([&] { return AnyEqual(m.AgentSource, a.OriginAgent); });
  if (!m.DeviceSource.empty()) {
    conds.emplace_back([&] { return AnyEqual(m.DeviceSource, a.OriginDevice); });
  }
  if (branch_[i]) {
    // PartialMatch finds the expression anywhere in the name, so `main` also takes a branch
    // "maintenance"; a rule for the whole name needs ^ and $.
    conds.emplace_back([&] { return re2::RE2::PartialMatch(a.BranchName, *branch_[i]); });
  }
  if (!m.Path.empty()) conds.emplace_back([&] { return GlobMatch(m.Path, a.NativePath); });
  // A rule without conditions matches every artifact. This must come before the join, because
  // any_of over an empty list is false and such a rule with kind "any" would match nothing.
  if (conds.empty()) return true;
  if (m.Kind == "any") {
    return std::any_of(conds.begin(), conds.end(), [](const auto& c) { return c(); });
  }
  return std::all_of(conds.begin(), conds.end(), [](const auto& c) { return c(); });
}

// Agents and tags add up over the matching rules, the highest mode wins, and later rules replace
// includeSecrets and the depth set for the same agent. Example: one rule routes to "*", another to
// "!kilo", with codex and kilo installed. Both rules allow both agents, the second also denies
// kilo, and AllowedAgents ends as codex alone.
Decision Engine::Decide(const Artifact& a, const EvaluateOpts& opts) const {
  Decision d;
  // tags starts with the artifact's own, so AssignedTags holds those as well. Matches reads
  // a.Tags, not this set, so a tag assigned by one rule does not make a later rule match.
  std::set<std::string> allowed, denied, tags(a.Tags.begin(), a.Tags.end());
  bool any = false;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule& r = rules_[i];
    // Just an explicit false turns a rule off; without the key it is on.
    if (r.Enabled && !*r.Enabled) continue;
    if (!Matches(i, a)) continue;
    any = true;
    d.MatchedRules.push_back(r.Name);
    std::vector<std::string> pos, neg;
    for (const auto& entry : r.Route.Agents) {
      bool deny = entry.starts_with("!");
      std::string p = deny ? entry.substr(1) : entry;
      if (p == kOriginatingAgent) {
        // Without an origin agent the entry names nobody, so a "!" entry of this kind denies
        // nothing.
        if (a.OriginAgent.empty()) continue;
        p = a.OriginAgent;
      }
      (deny ? neg : pos).push_back(p);
    }
    auto matches_any = [](const std::vector<std::string>& pats, const std::string& name) {
      return std::any_of(pats.begin(), pats.end(),
                         [&](const std::string& p) { return MatchPattern(p, name); });
    };
    // An entry dropped for want of an origin agent still counts as positive: a rule that names
    // only the origin agent routes nowhere when there is none.
    bool has_positive =
        !pos.empty() || std::any_of(r.Route.Agents.begin(), r.Route.Agents.end(),
                                    [](const std::string& e) { return e == kOriginatingAgent; });
    for (const auto& c : opts.InstalledAgents) {
      // A rule with no positive entry allows every installed agent, which makes a lone "!kilo"
      // mean all but kilo. Only installed agents are tried, so a name that is not installed never
      // enters the decision.
      if (!has_positive || matches_any(pos, c)) allowed.insert(c);
      if (matches_any(neg, c)) denied.insert(c);
    }
    tags.insert(r.Assign.Tags.begin(), r.Assign.Tags.end());
    if (r.Route.Remote == "exclude") d.RemoteAllowed = false;
    // Replaced only by a higher rank, so the order of the rules does not matter: manual and live
    // give live either way round.
    if (!r.Mode.empty() && (d.Mode.empty() || ModeRank(r.Mode) > ModeRank(d.Mode))) d.Mode = r.Mode;
    // The interval follows the mode. Among scheduled rules the last one sets it: 60 followed by 0
    // ends at 900. A matching manual rule, or one without a mode, leaves it alone, and a change to
    // live resets it to 0.
    if (d.Mode == "scheduled") {
      if (r.Mode == "scheduled") {
        d.ScheduledIntervalSeconds = r.ScheduledIntervalSeconds == 0 ? kDefaultScheduledInterval
                                                                     : r.ScheduledIntervalSeconds;
      }
    } else {
      d.ScheduledIntervalSeconds = 0;
    }
    // Strict from one rule stands; a later "lossy" does not take it back.
    if (r.Route.SkillMode == "strict") d.SkillMode = "strict";
    // Tests that the key was given, so a later explicit false overrides an earlier true.
    if (r.Route.IncludeSecrets) d.IncludeSecrets = r.Route.IncludeSecrets;
    for (const auto& [agent, depth] : r.Route.HistoricalSyncDepth)
      d.HistoricalSyncDepth[agent] = depth;
  }
  if (any) {
    std::vector<std::string> out;
    // Denials are taken away only after all rules have been read, so a denial in the first rule
    // also holds against an allowance in the last.
    for (const auto& x : allowed)
      if (!denied.contains(x)) out.push_back(x);
    if (!out.empty()) d.AllowedAgents = std::move(out);
  }
  d.DeniedAgents = Sorted(denied);
  d.AssignedTags = Sorted(tags);
  // Filled in last: had the mode started as live, the highest rank, no rule could have made it
  // scheduled or manual.
  if (d.Mode.empty()) d.Mode = "live";
  if (d.SkillMode.empty()) d.SkillMode = "lossy";
  return d;
}

// Looks up under the shared lock, so lookups do not block one another, and computes with no lock
// held. Two threads that miss on the same key both compute it; the later one stores an equal
// decision, as the result depends only on the rules and on what the key contains.
Decision Engine::Evaluate(const Artifact& a, const EvaluateOpts& opts) {
  std::string key = CacheKey(a, opts);
  {
    std::shared_lock lock(mu_);
    // The decision is copied out while the lock is still held, because another thread may clear
    // the map as soon as it is released.
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  Decision d = Decide(a, opts);
  std::unique_lock lock(mu_);
  // A full cache is emptied whole, with no record kept of which entries are in use; the loss is
  // just the work of deciding them again.
  if (cache_.size() >= kCacheLimit) cache_.clear();
  cache_[key] = d;
  return d;
}

}  // namespace torvelin::syncrules
