/*
 * Sorts a decline code into its retry class by exact match against a fixed table; a code without a
 * row gives "unknown".
 */
#include "internal/adapter/types.h"

namespace torvelin::adapter {

std::string_view SessionDeclineRetryClass(std::string_view reason) {
  struct Row {
    std::string_view Code;
    std::string_view RetryClass;
  };
  static constexpr Row kRows[] = {
      {kDeclineOptOut, "opt_out"},
      {kDeclineRace, "race"},
      {kDeclineNativeAhead, "race"},
      {kDeclineDiverged, "structural"},
      {kDeclineForkedMirror, "structural"},
      {kDeclineChainUnspanned, "structural"},
      {kDeclineGraphMalformed, "structural"},
      {kDeclineMirrorDiverged, "structural"},
  };
  for (const Row& row : kRows) {
    // For example, "native_ahead" gives "race". The view points at a literal, so it outlives the
    // call.
    if (row.Code == reason) return row.RetryClass;
  }
  return "unknown";
}

}  // namespace torvelin::adapter
