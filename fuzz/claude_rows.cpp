// Claude Code transcript rows: parsing is resumable, so parsing a text in one go gives the same
// events, session id, working folder, stamp flag and end offset as parsing a prefix of it and
// then continuing over the whole text from the offset the first parse remembered (the importer
// does exactly that when a transcript grows). The parse never fails and its end stays in range;
// the events it yields can be written back as rows.
//
// Input: two bytes choosing the split offset, then the transcript bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/split_input.h"
#include "internal/adapter/claudecode/row_codec.h"
#include "internal/base/json.h"

using namespace torvelin;
using adapter::claudecode::ClaudeCanonicalState;
using adapter::claudecode::EncodeCanonicalInto;

namespace {

std::string EventsJSON(const ClaudeCanonicalState& st) {
  auto raw = base::EncodeJson(st.Events);
  FUZZ_CHECK(raw.has_value(), "events do not encode: " + raw.error().Message());
  return *raw;
}

void CheckSame(const ClaudeCanonicalState& a, int64_t a_end, const ClaudeCanonicalState& b,
               int64_t b_end, const std::string& where) {
  FUZZ_CHECK(a_end == b_end, where + ": end " + std::to_string(a_end) + " vs " +
                                 std::to_string(b_end));
  FUZZ_CHECK(a.SessionID == b.SessionID, where + ": session id " + a.SessionID + " vs " +
                                             b.SessionID);
  FUZZ_CHECK(a.LastCWD == b.LastCWD, where + ": cwd " + a.LastCWD + " vs " + b.LastCWD);
  FUZZ_CHECK(a.HasExplicitThreadStamp == b.HasExplicitThreadStamp, where + ": stamp flag");
  FUZZ_CHECK(EventsJSON(a) == EventsJSON(b), where + ": events differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::ReadSplitInput(data, size);
  if (!in) return 0;
  const std::string_view text = in->text;
  const size_t split = in->split;

  auto [whole, whole_end] = EncodeCanonicalInto(text, 0, {});
  FUZZ_CHECK(whole_end >= 0 && static_cast<size_t>(whole_end) <= text.size(), "end out of range");

  // The prefix as a file still being written, then the whole file from the remembered offset.
  auto [part, part_end] = EncodeCanonicalInto(text.substr(0, split), 0, {});
  FUZZ_CHECK(part_end >= 0 && static_cast<size_t>(part_end) <= split, "prefix end out of range");
  auto [resumed, resumed_end] = EncodeCanonicalInto(text, part_end, std::move(part));
  CheckSame(whole, whole_end, resumed, resumed_end, "split at " + std::to_string(split));

  // An offset outside the text starts over with an empty state.
  auto [over, over_end] = EncodeCanonicalInto(text, static_cast<int64_t>(text.size()) + 1, {});
  CheckSame(whole, whole_end, over, over_end, "start past the end");

  (void)adapter::claudecode::DecodeCanonical(whole.Events);
  return 0;
}
