/*
 * Checks configuration values against the rows of the schema table and renders that table as
 * Markdown and JSON. SchemaValidate looks up the row of each key and hands the value to
 * CheckEntry, which picks a check by the row's type text. The checks return a message, and an
 * empty one means that the value fits. Callers add the key, so the messages speak of the value
 * alone.
 */
#include "internal/config/schema.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/float_format.h"
#include "internal/base/text.h"
#include "internal/config/numbers.h"

namespace torvelin::config {
namespace {

// A bound in the shortest plain decimal form: 0, 1, 10000, 0.5.
std::string PlainDecimal(double v) { return base::FormatFloat(v, 'f'); }

// The separator goes between items only, so one item stands alone and an empty list gives "".
std::string JoinList(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Serves both int and int-or-all: the caller supplies the opening words of the message and the
// lower bound, while the upper bound comes from the row. Both bounds are inclusive.
std::string CheckInt(std::string_view value, const SchemaEntry& row, std::string_view expected,
                     std::optional<int64_t> min) {
  auto n = ParseInt(value);
  // The reason for the failure is dropped, so a number too large for int64_t also reads as
  // "expected int, got ...".
  if (!n) return fmt::format("{}, got {}", expected, base::Quote(value));
  if (min && *n < *min) return fmt::format("value {} is below minimum {}", *n, *min);
  if (row.MaxInt && *n > *row.MaxInt) {
    return fmt::format("value {} is above maximum {}", *n, *row.MaxInt);
  }
  return "";
}

std::string CheckDuration(std::string_view value, const SchemaEntry& row) {
  // Only these two spellings skip the bounds. Another way to write zero, such as "0m", goes on to
  // be parsed and compared with them.
  if (row.AllowZero && (value == "0" || value == "0s")) return "";
  auto d = ParseDuration(value);
  if (!d) {
    return fmt::format("expected duration (e.g. '60m'), got {}: {}", base::Quote(value), d.error());
  }
  // A bound that does not itself parse is ignored.
  if (!row.MinDuration.empty()) {
    // Lengths are compared, not texts, so units may differ: 8761h is above 365d, which is 8760h.
    // The message still shows both as they were written.
    if (auto min = ParseDuration(row.MinDuration); min && *d < *min) {
      return fmt::format("value {} is below minimum {}", value, row.MinDuration);
    }
  }
  if (!row.MaxDuration.empty()) {
    if (auto max = ParseDuration(row.MaxDuration); max && *d > *max) {
      return fmt::format("value {} is above maximum {}", value, row.MaxDuration);
    }
  }
  return "";
}

std::string CheckFloat(std::string_view value, const SchemaEntry& row) {
  auto v = ParseFloat(value);
  if (!v) return fmt::format("expected float, got {}", base::Quote(value));
  // Zero is judged by value here, unlike for durations, so "0", "0.0" and "-0" pass even when the
  // minimum is above zero.
  if (row.AllowZero && *v == 0) return "";
  if (row.MinFloat && *v < *row.MinFloat) {
    // The value is shown as the user wrote it and only the bound is reformatted, as in "value 1e5
    // is above maximum 10000".
    return fmt::format("value {} is below minimum {}", value, PlainDecimal(*row.MinFloat));
  }
  if (row.MaxFloat && *v > *row.MaxFloat) {
    return fmt::format("value {} is above maximum {}", value, PlainDecimal(*row.MaxFloat));
  }
  return "";
}

// The Range column of the reference document.
std::string MarkdownRange(const SchemaEntry& row) {
  // The first kind of bound found wins, in the order int, float, duration, allowed strings. A row
  // is therefore expected to carry bounds of one kind; a second kind would not be shown.
  std::string out;
  if (row.MinInt && row.MaxInt) {
    out = fmt::format("[{}..{}]", *row.MinInt, *row.MaxInt);
  } else if (row.MinInt) {
    out = fmt::format("≥{}", *row.MinInt);
  } else if (row.MaxInt) {
    out = fmt::format("≤{}", *row.MaxInt);
  } else if (row.MinFloat && row.MaxFloat) {
    out = fmt::format("[{}..{}]", PlainDecimal(*row.MinFloat), PlainDecimal(*row.MaxFloat));
  } else if (row.MinFloat) {
    out = "≥" + PlainDecimal(*row.MinFloat);
  } else if (row.MaxFloat) {
    out = "≤" + PlainDecimal(*row.MaxFloat);
  } else if (!row.MinDuration.empty() && !row.MaxDuration.empty()) {
    out = fmt::format("[{}..{}]", row.MinDuration, row.MaxDuration);
  } else if (!row.MinDuration.empty()) {
    out = "≥" + row.MinDuration;
  } else if (!row.MaxDuration.empty()) {
    out = "≤" + row.MaxDuration;
  } else if (!row.ValidValues.empty()) {
    // The escaped bar survives inside a Markdown table cell.
    out = JoinList(row.ValidValues, " \\| ");
  }
  // The note qualifies a range, so a row without one gets no note even if it allows zero.
  if (row.AllowZero && !out.empty()) out += " (0 disables)";
  return out;
}

}  // namespace

// Values and the bounds in the table both pass through here, so a bound may use any form a value
// may, days included.
base::Result<base::Duration> ParseDuration(std::string_view text) {
  return base::ParseDurationDays(text);
}

std::string CheckEntry(std::string_view value, const SchemaEntry& row) {
  // A plain int row without MinInt has no lower bound, so negative numbers pass.
  if (row.Type == kTypeInt) return CheckInt(value, row, "expected int", row.MinInt);
  if (row.Type == kTypeBool) {
    if (value == "true" || value == "false") return "";
    return fmt::format("expected bool 'true' or 'false', got {}", base::Quote(value));
  }
  if (row.Type == kTypeFloat) return CheckFloat(value, row);
  if (row.Type == kTypeString) {
    // This must precede the loop: with an empty list the loop would match nothing and each string
    // would be refused.
    if (row.ValidValues.empty()) return "";
    for (const auto& v : row.ValidValues) {
      if (v == value) return "";
    }
    return fmt::format("value {} is not one of [{}]", base::Quote(value),
                       JoinList(row.ValidValues, " "));
  }
  if (row.Type == kTypeDuration) return CheckDuration(value, row);
  if (row.Type == kTypeIntOrAll) {
    if (value == "all") return "";
    // Without MinInt the lower bound is 0 here, so "-1" is refused where a plain int row would let
    // it through.
    return CheckInt(value, row, "expected int or 'all'", row.MinInt.value_or(0));
  }
  // The text of an array is not examined, so it passes whatever its form.
  if (row.Type == kTypeStringArray) return "";
  // Type is free text, so a misspelt type in a row compiles and is reported only when a value is
  // checked against it.
  return fmt::format("schema: unknown type {} (programming error)", base::Quote(row.Type));
}

SchemaReport SchemaValidate(const Effective& cfg) {
  SchemaReport report;
  for (const auto& [key, value] : cfg.Values) {
    const SchemaEntry* row = FindSchemaEntry(key);
    if (row == nullptr) {
      // A key without a row is kept apart from the problems, so the caller can treat it
      // differently from a bad value.
      report.Unlisted.push_back(fmt::format(
          "unknown key {} (typo, or deprecated since this binary's schema)", base::Quote(key)));
      continue;
    }
    if (std::string msg = CheckEntry(value, *row); !msg.empty()) {
      report.Problems.push_back(fmt::format("{}: {}", key, msg));
    }
  }
  // Sorting makes the report independent of the order in which cfg holds its keys.
  std::sort(report.Problems.begin(), report.Problems.end());
  std::sort(report.Unlisted.begin(), report.Unlisted.end());
  return report;
}

std::string SchemaMarkdown() {
  std::string out =
      "# Torvelin configuration schema\n"
      "\n"
      "This document is generated from `internal/config/schema`. Every tunable parameter is "
      "listed here with its type, default, valid range, and units. Override precedence is "
      "shipped → system → user → project → env → CLI; see `torvelin config show` for the layer "
      "that set each effective value.\n"
      "\n"
      "| Key | Type | Default | Range | Unit | Restart? | Description |\n"
      "|---|---|---|---|---|---|---|\n";
  // Each row must fill the same seven columns, in the same order, as the header above.
  for (const SchemaEntry& row : Schema()) {
    out += fmt::format("| `{}` | {} | `{}` | {} | {} | {} | {} |\n", row.Key, row.Type, row.Default,
                       MarkdownRange(row), row.Unit, row.RestartRequired ? "yes" : "",
                       row.Description);
  }
  return out;
}

base::Result<std::string> SchemaJSON() {
  base::JsonWriteOptions options;
  options.Indent = true;
  return base::EncodeJson(Schema(), options);
}

}  // namespace torvelin::config
