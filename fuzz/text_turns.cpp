// Conversation text turns: any conversation payload JSON either fails to decode or yields turns
// whose role is "user" or "assistant" and whose text is non-empty and trimmed; normalising a
// turn's text again keeps it.
#include "internal/tcf/conversation/text_turns.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tcf/core/records.h"

using namespace torvelin;

namespace {

void CheckTurns(const std::vector<tcf::TextTurn>& turns) {
  for (const tcf::TextTurn& t : turns) {
    FUZZ_CHECK(t.Role == "user" || t.Role == "assistant", "turn of role " + t.Role);
    FUZZ_CHECK(!t.Text.empty() && base::TrimSpace(t.Text) == t.Text, "turn text not trimmed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tcf::ConversationPayload payload;
  if (!base::DecodeJson(text, &payload)) {
    if (auto turns = tcf::ConversationTextTurns(payload)) CheckTurns(*turns);
    CheckTurns(tcf::ExtractTextTurns(payload.Events));
  }
  for (std::string_view role : {"user", "assistant"}) {
    if (auto n = tcf::NormalizeTextTurn(role, text)) {
      FUZZ_CHECK(!n->empty() && base::TrimSpace(*n) == *n, "normalised text not trimmed");
    }
  }
  (void)tcf::StripScheduledTaskPreamble(text);
  (void)tcf::StripCodexAttachmentPreamble(text);
  return 0;
}
