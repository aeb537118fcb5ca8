#include "internal/adapter/types.h"

namespace torvelin::adapter {

std::string_view SessionDeclineRetryClass(std::string_view reason) {
  struct Row {
    std::string_view code;
    std::string_view retry_class;
  };
  static constexpr Row kRows[] = {
      {DeclineOptOut, "opt_out"},
      {DeclineRace, "race"},
      {DeclineNativeAhead, "race"},
      {DeclineDiverged, "structural"},
      {DeclineForkedMirror, "structural"},
      {DeclineChainUnspanned, "structural"},
      {DeclineGraphMalformed, "structural"},
      {DeclineMirrorDiverged, "structural"},
  };
  for (const Row& row : kRows) {
    if (row.code == reason) return row.retry_class;
  }
  return "unknown";
}

}  // namespace torvelin::adapter
