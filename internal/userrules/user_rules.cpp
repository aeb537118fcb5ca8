/*
 * Loads sync rules from a TOML file, writes them back as TOML, and appends records of rule changes
 * to a JSON journal. An update loads the list, hands it to the caller's function, validates the
 * outcome and writes the whole file anew. Only the parsed rules survive that round trip, so
 * comments or layout added to the file by hand are lost. The encoder appends to one shared string,
 * so the order of its calls is the order of the file. Journalling is a separate call that the
 * update does not make.
 */
#include "internal/userrules/user_rules.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>

#include "internal/atomicfile/write_file.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/sharedfile/update.h"
#include "internal/tcf/annotate/branch_ops.h"

namespace torvelin::userrules {
namespace {

using base::Error;
using base::Errorf;

// A TOML basic string: quotes, backslashes and control characters escaped, the rest as is (the
// texts are UTF-8 already).
std::string TomlString(std::string_view s) {
  std::string out = "\"";
  // The bytes are read as unsigned: as signed chars, the UTF-8 bytes from 0x80 up would be
  // negative, count as below 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// Key-value lines of one TOML table at an indentation: texts always (empty ones as ""), lists,
// flags and numbers only when present.
class TomlTable {
 public:
  // A level is two spaces, so level 2 indents by four. The string is borrowed and must outlive the
  // table.
  TomlTable(std::string* out, int level) : out_(out), pad_(static_cast<size_t>(level) * 2, ' ') {}
  void Str(std::string_view key, const std::string& v) { Line(key, TomlString(v)); }
  void Strs(std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    std::string list = "[";
    for (size_t i = 0; i < v.size(); ++i) list += (i ? ", " : "") + TomlString(v[i]);
    Line(key, list + "]");
  }
  void Bool(std::string_view key, const std::optional<bool>& v) {
    // An explicit false is written while an unset flag leaves no line, which keeps the two apart
    // in the file.
    if (v) Line(key, *v ? "true" : "false");
  }
  void Int(std::string_view key, int64_t v) {
    // Zero counts as not set here, unlike in Ints.
    if (v != 0) Line(key, std::to_string(v));
  }
  // Agent names are quoted keys; a depth of 0 is written too.
  void Ints(const std::map<std::string, int64_t>& v) {
    for (const auto& [k, n] : v) *out_ += pad_ + TomlString(k) + " = " + std::to_string(n) + "\n";
  }
  void Header(std::string_view name) { *out_ += pad_ + "[" + std::string(name) + "]\n"; }

 private:
  void Line(std::string_view key, const std::string& value) {
    *out_ += pad_ + std::string(key) + " = " + value + "\n";
  }
  std::string* out_;
  std::string pad_;
};

// Appends one rule as an entry of the sync.rules array. In TOML a key belongs to the nearest
// header above it, so a table's own keys must all come before the header of its first subtable. A
// new key for the rule itself therefore goes above the match header, and a new match key above the
// scope header.
void EncodeRule(std::string& out, const syncrules::Rule& r) {
  out += "\n  [[sync.rules]]\n";
  TomlTable rule(&out, 2);
  rule.Str("name", r.Name);
  rule.Str("mode", r.Mode);
  rule.Int("scheduledIntervalSeconds", r.ScheduledIntervalSeconds);
  rule.Bool("enabled", r.Enabled);
  const syncrules::MatchSpec& m = r.Match;
  // The parent prints the header at its own indentation; the keys below it go one level deeper
  // through a table of their own.
  rule.Header("sync.rules.match");
  TomlTable match(&out, 3);
  match.Str("kind", m.Kind);
  match.Strs("tag", m.Tag);
  match.Strs("type", m.Type);
  match.Strs("toolKind", m.ToolKind);
  match.Strs("toolCapability", m.ToolCapability);
  match.Strs("agentSource", m.AgentSource);
  match.Strs("deviceSource", m.DeviceSource);
  match.Str("size", m.Size);
  match.Str("path", m.Path);
  match.Str("branchName", m.BranchName);
  match.Header("sync.rules.match.scope");
  TomlTable scope(&out, 4);
  scope.Strs("kind", m.Scope.Kind);
  scope.Strs("namespace", m.Scope.Namespace);
  scope.Header("sync.rules.match.scope.project");
  TomlTable project(&out, 5);
  project.Strs("id", m.Scope.Project.ID);
  project.Bool("ephemeral", m.Scope.Project.Ephemeral);
  const syncrules::RouteSpec& rt = r.Route;
  rule.Header("sync.rules.route");
  TomlTable route(&out, 3);
  route.Strs("agents", rt.Agents);
  route.Str("remote", rt.Remote);
  route.Str("skillMode", rt.SkillMode);
  route.Bool("includeSecrets", rt.IncludeSecrets);
  route.Strs("devices", rt.Devices);
  if (!rt.HistoricalSyncDepth.empty()) {
    route.Header("sync.rules.route.historicalSyncDepth");
    TomlTable(&out, 4).Ints(rt.HistoricalSyncDepth);
  }
  rule.Header("sync.rules.assign");
  TomlTable(&out, 3).Strs("tags", r.Assign.Tags);
}

}  // namespace

base::Result<std::vector<syncrules::Rule>> LoadUserRules(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    // A missing file means no rules, which lets the first update create it. Other read failures
    // must be passed on, or an update would start from an empty list and overwrite rules it could
    // not read.
    if (base::Is(data.error(), base::ErrNotExist)) return std::vector<syncrules::Rule>{};
    return std::unexpected(Errorf("read user rules: {}", base::W(data.error())));
  }
  return syncrules::Parse(*data);
}

base::Result<std::vector<syncrules::Rule>> LoadAllRules(const std::string& path) {
  std::vector<syncrules::Rule> all;  // no rule is built in
  TV_ASSIGN_OR_RETURN(std::vector<syncrules::Rule> user, LoadUserRules(path));
  std::move(user.begin(), user.end(), std::back_inserter(all));
  return all;
}

std::string EncodeRulesToml(const std::vector<syncrules::Rule>& rules) {
  std::string out = "[sync]\n";
  // The early return matters: TOML does not allow both a rules key and [[sync.rules]] entries in
  // one document.
  if (rules.empty()) return out + "  rules = []\n";
  for (const syncrules::Rule& r : rules) EncodeRule(out, r);
  return out;
}

// Replaces the whole file with the header and the given rules, without validating them;
// UpdateUserRules does that before it calls here.
Error WriteUserRules(const std::string& path, const std::vector<syncrules::Rule>& rules) {
  TV_TRY_ERR(base::MkdirAll(base::filepath::Dir(path), 0755));
  return atomicfile::WriteFile(path, std::string(kHeader) + EncodeRulesToml(rules), 0644);
}

Error UpdateUserRules(const std::string& path,
                      const std::function<Error(std::vector<syncrules::Rule>&)>& change) {
  TV_TRY_ERR(base::MkdirAll(base::filepath::Dir(path), 0755));
  return sharedfile::Update(path, [&]() -> Error {
    // Loading happens inside the callback so that the change applies to what the file holds at
    // that moment. A failure to load, change or validate returns before the write and leaves the
    // rules file as it was.
    TV_ASSIGN_OR_RETURN_ERR(std::vector<syncrules::Rule> rules, LoadUserRules(path));
    TV_TRY_ERR(change(rules));
    // What is written must parse again: a list that does not validate (two rules of one name)
    // would stop every later reader of the file.
    TV_TRY_ERR(syncrules::Validate(rules));
    return WriteUserRules(path, rules);
  });
}

// The colon is part of the prefix and case counts: "device:laptop" is reserved, "device" and
// "Device:laptop" are not.
bool IsReservedTag(std::string_view tag) {
  static constexpr std::string_view kReserved[] = {"torvelin:", "fork-of:", "device:", "conflict:"};
  return std::any_of(std::begin(kReserved), std::end(kReserved),
                     [&](std::string_view prefix) { return tag.starts_with(prefix); });
}

// Stops at the first reserved tag in list order, so a list with several needs several rounds to
// correct.
Error RejectReservedAssignTags(const std::vector<syncrules::Rule>& rules) {
  for (const syncrules::Rule& r : rules) {
    for (const std::string& tag : r.Assign.Tags) {
      if (IsReservedTag(tag)) {
        return Errorf(
            "rule {}: assign.tags entry {} uses a reserved namespace (torvelin:* / fork-of:* / "
            "device:* / conflict:* are system-only)",
            base::Quote(r.Name), base::Quote(tag));
      }
    }
  }
  return {};
}

// Joins the non-empty parts with spaces: tags a and b routed to agent x give "tag=a,b →x". Fields
// not handled here, such as size or path, leave no trace in the text.
std::string SummariseRule(const syncrules::Rule& rule) {
  std::vector<std::string> parts;
  auto add = [&](std::string_view label, const std::vector<std::string>& v) {
    if (!v.empty()) parts.push_back(fmt::format("{}{}", label, fmt::join(v, ",")));
  };
  add("tag=", rule.Match.Tag);
  add("type=", rule.Match.Type);
  add("agentSource=", rule.Match.AgentSource);
  add("\u2192", rule.Route.Agents);
  if (rule.Route.Remote == "exclude") parts.push_back("remote=exclude");
  add("assign=", rule.Assign.Tags);
  if (parts.empty()) return "(catch-all)";
  return fmt::format("{}", fmt::join(parts, " "));
}

Error JournalRuleChange(const std::string& rules_file, const std::string& op,
                        const std::map<std::string, base::RawJSON>& fields) {
  const std::string dir = base::filepath::Join({base::filepath::Dir(rules_file), "logs"});
  TV_TRY_ERR(base::MkdirAll(dir, 0755));
  std::map<std::string, base::RawJSON> record;
  TV_ASSIGN_OR_RETURN_ERR(std::string at,
                          base::EncodeJson(base::FormatRFC3339Nano(base::RealClock().Now().UTC())));
  TV_ASSIGN_OR_RETURN_ERR(std::string op_json, base::EncodeJson(op));
  TV_ASSIGN_OR_RETURN_ERR(std::string file_json, base::EncodeJson(rules_file));
  record["at"] = base::RawJSON{at};
  record["op"] = base::RawJSON{op_json};
  record["rulesFile"] = base::RawJSON{file_json};
  // Copied last, so a caller's field named "at", "op" or "rulesFile" replaces the standard one.
  for (const auto& [k, v] : fields) record[k] = v;
  TV_ASSIGN_OR_RETURN_ERR(std::string line, base::EncodeJson(record));
  return tcf::AppendJournalLine(base::filepath::Join({dir, "rule-changes.jsonl"}), std::move(line))
      .Err;
}

void JournalRuleChangeOf(const std::string& rules_file, const std::string& op,
                         const std::string& name) {
  std::map<std::string, base::RawJSON> fields;
  if (!name.empty()) {
    // A name that cannot be encoded is left out and the record is still attempted; a failed append
    // is ignored as well, so callers get no sign of journal trouble.
    if (auto encoded = base::EncodeJson(name)) fields["name"] = base::RawJSON{*encoded};
  }
  (void)JournalRuleChange(rules_file, op, fields);
}

}  // namespace torvelin::userrules
