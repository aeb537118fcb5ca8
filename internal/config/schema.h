#pragma once
// The configuration vocabulary: one fixed table of every tunable key with its type, default,
// bounds, unit, restart need and description. It drives validation, the TORVELIN_<KEY>
// environment matching, the generated reference document and the machine-readable listing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/config/effective.h"

namespace torvelin::config {

// Value types of a row.
inline constexpr std::string_view kTypeInt = "int";
inline constexpr std::string_view kTypeBool = "bool";
inline constexpr std::string_view kTypeFloat = "float";
inline constexpr std::string_view kTypeString = "string";
inline constexpr std::string_view kTypeDuration = "duration";
inline constexpr std::string_view kTypeIntOrAll = "int-or-all";
inline constexpr std::string_view kTypeStringArray = "string-array";

struct SchemaEntry {
  std::string Key = {};                // full dotted key
  std::string Type = {};               // one of the kType* texts
  std::string Default = {};            // the shipped default, as text
  std::string Description = {};        // one line
  std::string Unit = {};               // MB, GB, events, days, snapshots, bytes; may be empty
  std::optional<int64_t> MinInt = {};  // int and int-or-all bounds
  std::optional<int64_t> MaxInt = {};
  std::optional<double> MinFloat = {};  // float bounds
  std::optional<double> MaxFloat = {};
  std::string MinDuration = {};  // duration bounds in the duration form; empty when absent
  std::string MaxDuration = {};
  std::vector<std::string> ValidValues = {};  // the only allowed strings; empty means any
  bool RestartRequired = false;               // a change takes effect when the daemon restarts
  bool AllowZero = false;  // 0 (floats) or "0"/"0s" (durations) pass before the bounds

  // The names under which `config schema` lists a row.
  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple{Field("key", &SchemaEntry::Key),
                      Field("type", &SchemaEntry::Type),
                      Field("default", &SchemaEntry::Default),
                      Field("description", &SchemaEntry::Description),
                      Field("unit", &SchemaEntry::Unit, kOmitEmpty),
                      Field("min", &SchemaEntry::MinInt, kOmitEmpty),
                      Field("max", &SchemaEntry::MaxInt, kOmitEmpty),
                      Field("min_float", &SchemaEntry::MinFloat, kOmitEmpty),
                      Field("max_float", &SchemaEntry::MaxFloat, kOmitEmpty),
                      Field("min_duration", &SchemaEntry::MinDuration, kOmitEmpty),
                      Field("max_duration", &SchemaEntry::MaxDuration, kOmitEmpty),
                      Field("valid_values", &SchemaEntry::ValidValues, kOmitEmpty),
                      Field("restart_required", &SchemaEntry::RestartRequired, kOmitEmpty),
                      Field("allow_zero", &SchemaEntry::AllowZero, kOmitEmpty)};
  }
};

// The table, in its fixed order. Constant for the life of the process.
const std::vector<SchemaEntry>& Schema();
// The row of key, or null.
const SchemaEntry* FindSchemaEntry(std::string_view key);
// The text before the first "." of every key, each once, in table order.
std::vector<std::string> KnownSchemaSections();

// Validates every key of cfg: problems ("<key>: <message>" for values that fail their row) and
// unlisted keys ("unknown key \"k\" (typo, or deprecated since this binary's schema)"), both in
// ascending byte order. Never fails as a whole.
struct SchemaReport {
  std::vector<std::string> Problems;
  std::vector<std::string> Unlisted;
};
SchemaReport SchemaValidate(const Effective& cfg);

// The message for one value against its row, or "" when it fits.
std::string CheckEntry(std::string_view value, const SchemaEntry& row);

// The reference document (Markdown), one table row per key.
std::string SchemaMarkdown();
// The whole table as a JSON array indented by two spaces, rows in table order, fields as
// SchemaEntry::Fields names them (empty, absent and false ones left out).
base::Result<std::string> SchemaJSON();

// A duration setting: a whole number of days ("7d" is 168h, "-1d" is -24h) or the standard form
// ("500ms", "90m", "1h30m", "0"). "1.5d" and "1d12h" are not durations.
base::Result<base::Duration> ParseDuration(std::string_view text);

}  // namespace torvelin::config
