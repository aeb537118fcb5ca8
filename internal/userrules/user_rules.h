#pragma once
// The user's sync rules file rules.toml, as the rules commands and the dashboard's rules
// endpoints read and change it, and the journal of those changes (logs/rule-changes.jsonl beside
// the file). The rule record, its parser and its checks are the sync rules package's; this one
// writes the file in the form that parser reads back unchanged.
//
// Every change is one locked read-change-write (UpdateUserRules): the command line and the
// daemon take the same cross-process lock, and the file is only ever replaced whole, so a reader
// sees the old or the new list and no writer loses another's rules.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/syncrules/syncrules.h"

namespace torvelin::userrules {

// The first 128 bytes of every file this package writes.
inline constexpr std::string_view kHeader =
    "# Torvelin user sync rules (auto-generated; safe to hand-edit).\n"
    "# Safe-by-default: with no rules, the daemon fans out nowhere.\n\n";

// The rules of the file in file order; none when it does not exist. A read failure is "read user
// rules: <cause>"; the parser's error comes back unchanged.
base::Result<std::vector<syncrules::Rule>> LoadUserRules(const std::string& path);
// Every rule the rules commands and the dashboard show: no rule is built in, so the user's.
base::Result<std::vector<syncrules::Rule>> LoadAllRules(const std::string& path);

// The TOML the file holds after its header: a sync table whose rules array has one entry per
// rule (nested tables indented two more spaces each), an empty array for no rules.
std::string EncodeRulesToml(const std::vector<syncrules::Rule>& rules);
// Replaces the file with the header and the rules, atomically (a crash or a full disk leaves the
// old file); creates its folder (0755) when missing. Failures come back unchanged.
[[nodiscard]] base::Error WriteUserRules(const std::string& path,
                                         const std::vector<syncrules::Rule>& rules);

// Loads the rules, lets change edit the list and writes it back, all under the file's
// cross-process lock (the folder is created 0755 first). change's error stops it with the file
// untouched and comes back unchanged; so do a load failure and the sync rules' Validate refusing
// the changed list (the file always parses again).
[[nodiscard]] base::Error UpdateUserRules(
    const std::string& path,
    const std::function<base::Error(std::vector<syncrules::Rule>&)>& change);

// Whether the tag is in a namespace only the system assigns: "torvelin:", "fork-of:", "device:"
// or "conflict:" (exact, case-sensitive prefixes).
bool IsReservedTag(std::string_view tag);
// The first assign.tags entry, in rule order and then tag order, in a reserved namespace.
[[nodiscard]] base::Error RejectReservedAssignTags(const std::vector<syncrules::Rule>& rules);
// What a rule matches, where it routes and what it assigns, in one line; "(catch-all)" when none
// of those is set.
std::string SummariseRule(const syncrules::Rule& rule);

// Appends {at, op, rulesFile, fields...} (keys sorted; a field named like one of the three
// replaces it) in one write to logs/rule-changes.jsonl in the rules file's folder.
[[nodiscard]] base::Error JournalRuleChange(const std::string& rules_file, const std::string& op,
                                            const std::map<std::string, base::RawJSON>& fields);
// JournalRuleChange with the field name (none when empty); its failure is dropped, as no change
// of the rules waits on its journal.
void JournalRuleChangeOf(const std::string& rules_file, const std::string& op,
                         const std::string& name);

}  // namespace torvelin::userrules
