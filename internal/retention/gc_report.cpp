#include "internal/retention/gc_report.h"

#include <fmt/format.h>

#include <utility>

namespace torvelin::retention {

namespace {

// The wire form: a plain record, so that Actions is written as [] when empty.
struct gcReportWire {
  std::vector<GCAction> Actions;
  std::int64_t BytesSaved = 0;
  bool DryRun = false;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("actions", &gcReportWire::Actions),
                      Field("bytesSaved", &gcReportWire::BytesSaved),
                      Field("dryRun", &gcReportWire::DryRun)};
  }
};

}  // namespace

void GCReport::Add(GCAction action) {
  BytesSaved += action.BytesSaved;
  Actions.push_back(std::move(action));
}

base::Result<std::string> GCReport::MarshalJSON() const {
  gcReportWire wire{Actions, BytesSaved, DryRun};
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
    out += fmt::format("| {} | {} | {} | {} | {} |\n", a.Kind, a.ArtifactID, a.Op, a.Detail,
                       a.BytesSaved);
  }
  out += fmt::format("| **Total** | | | | {} |\n", BytesSaved);
  return out;
}

}  // namespace torvelin::retention
