/*
 * Checks one document by parsing it, flattening it into a scratch Effective and running the schema
 * check, then the cross-field rule, over that. Validate builds on ValidateBody and folds its
 * problems into one error.
 */
#include "internal/config/validate.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/config/numbers.h"
#include "internal/config/toml_text.h"

namespace torvelin::config {
namespace {

// Stays silent when either value is absent or is not a number, so a bad value is not reported a
// second time here. Equal values pass; 0.5 against 0.8 is a problem.
void ValidateCrossField(const Effective& cfg, std::vector<std::string>& problems) {
  Lookup quota = cfg.Get("retention.store_emergency_quota");
  Lookup watermark = cfg.Get("retention.store_high_watermark");
  if (!quota.Ok || !watermark.Ok) return;
  auto q = ParseFloat(quota.Value);
  auto w = ParseFloat(watermark.Value);
  if (!q || !w || !(*q < *w)) return;
  problems.push_back(
      fmt::format("retention.store_emergency_quota ({}) must be >= store_high_watermark ({})",
                  quota.Value, watermark.Value));
}

}  // namespace

base::Result<SchemaReport> ValidateBody(std::string_view text) {
  auto table = ParseTOML(text);
  if (!table)
    return std::unexpected(base::Errorf("config: validate parse: {}", base::W(table.error())));
  Effective cfg;  // the layer plays no part here
  FlattenTOML(cfg, *table, kLayerShipped);
  SchemaReport report = SchemaValidate(cfg);
  ValidateCrossField(cfg, report.Problems);
  // The cross-field problem was appended at the end, so the list needs sorting after it.
  std::sort(report.Problems.begin(), report.Problems.end());
  return report;
}

base::Error Validate(std::string_view text) {
  TV_ASSIGN_OR_RETURN_ERR(SchemaReport report, ValidateBody(text));
  if (report.Problems.empty()) return {};
  return base::Errorf("config: validate failed:\n  - {}", fmt::join(report.Problems, "\n  - "));
}

}  // namespace torvelin::config
