// Claude Code session graphs as the session writer reads them: the visible chain, the thread
// stamp and the forked-mirror containment never fail on any bytes but with a typed graph error;
// the visible turns are never more than the file's turn rows; and whenever the writer accepts an
// appendix for a longer thread, the file with those rows appended shows exactly that thread.
//
// Input: the session bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/adapter/claudecode/session_graph.h"
#include "internal/adapter/claudecode/session_repair.h"

using namespace torvelin;
namespace cc = adapter::claudecode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto leaf = cc::ParseClaudeVisibleLeaf(bytes);
  if (!leaf) {
    FUZZ_CHECK(base::As<cc::ClaudeGraphError>(leaf.error()) != nullptr,
               "graph error without its fault: " + leaf.error().Message());
    return 0;
  }
  FUZZ_CHECK(leaf->Turns.size() <= leaf->TurnNodes, "more visible turns than turn rows");
  FUZZ_CHECK(leaf->Turns.empty() == leaf->LeafTurnUUID.empty(), "leaf turn uuid without turns");

  (void)cc::ClaudeMirrorRowsContained(bytes, leaf->Turns);
  auto ref = cc::ClaudeSessionThreadRef(bytes);
  if (!ref) return 0;
  cc::TextTurnList longer = leaf->Turns;
  longer.push_back({"user", "one more"});
  longer.push_back({"assistant", "and its answer"});
  const std::string sid = cc::ClaudeSessionThreadID(bytes);
  auto rows = cc::ClaudeSessionAppendix(bytes, longer, sid, ref->ArtifactID, ref->BranchID, "/h",
                                        base::Time::Unix(1767225600, 0));
  if (!rows || rows->empty()) return 0;
  auto grown = cc::ParseClaudeVisibleLeaf(std::string(bytes) + *rows);
  FUZZ_CHECK(grown.has_value(), "appended session does not parse");
  FUZZ_CHECK(grown->Turns == longer, "appended session does not show the thread");
  FUZZ_CHECK(grown->Spans(), "appended session does not span");
  return 0;
}
