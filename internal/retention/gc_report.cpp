#include "internal/retention/gc_report.h"

#include <fmt/format.h>

#include <utility>

namespace torvelin::retention {

namespace {

// The wire form: a plain record, so that Actions is written as [] when empty.
struct GcReportWire {
  std::vector<GCAction> Actions;
  std::int64_t BytesSaved = 0;
  bool DryRun = false;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("actions", &GcReportWire::Actions),
                      Field("bytesSaved", &GcReportWire::BytesSaved),
                      Field("dryRun", &GcReportWire::DryRun)};
  }
};

// A value as one Markdown table cell: a bare | would end the cell early, so it is written \|, and
// a backslash is doubled so that one at the end of a value cannot escape the cell's own border.
std::string MarkdownCell(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '|' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void GCReport::Add(GCAction action) {
  BytesSaved += action.BytesSaved;
  Actions.push_back(std::move(action));
}

base::Result<std::string> GCReport::MarshalJSON() const {
  GcReportWire wire{Actions, BytesSaved, DryRun};
  auto out = base::EncodeJson(wire);
  if (!out) {
    return std::unexpected(base::Errorf("retention: marshal gc report: {}", base::W(out.error())));
  }
  return std::move(*out);
}

std::string GCReport::MarshalMarkdown() const {
  std::string out =
      "| Kind | Artifact | Op | Detail | Bytes |\n"
      "| --- | --- | --- | --- | --- |\n";
  for (const GCAction& a : Actions) {
    out += fmt::format("| {} | {} | {} | {} | {} |\n", MarkdownCell(a.Kind),
                       MarkdownCell(a.ArtifactID), MarkdownCell(a.Op), MarkdownCell(a.Detail),
                       a.BytesSaved);
  }
  out += fmt::format("| **Total** | | | | {} |\n", BytesSaved);
  return out;
}

}  // namespace torvelin::retention
