// Kilo's part rows as canonical events: the input is the part's type, a NUL byte and its data
// column. The transcoding never crashes; what it gives is a list the store can encode, each system
// note and unfinished call tagged "internal-checkpoint", and its native extras valid JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/adapter/kilo/sessions.h"
#include "internal/base/json.h"

using namespace torvelin;
namespace kilo = adapter::kilo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  kilo::KiloSessionBundle b;
  b.Session.ID = "ses_1";
  b.Session.TimeCreated = 1;
  kilo::KiloMessageBundle m;
  m.Message = kilo::KiloMessage{"msg_1", "ses_1", "assistant", 1, 1, R"({"error":{"x":1}})"};
  m.Parts.push_back(kilo::KiloPart{"prt_1", "msg_1", "ses_1", std::string(input.substr(0, nul)), 1,
                                   1, std::string(input.substr(nul + 1))});
  b.Messages.push_back(std::move(m));
  auto events = kilo::EncodeKiloBundleAsCanonical(b);
  if (!events) return 0;
  for (const auto& e : *events) {
    FUZZ_CHECK(e.Type == "turn" || e.Type == "system_note" || e.Type == "tool_call" ||
                   e.Type == "tool_result",
               "unknown event type " + e.Type);
    if (e.Type == "system_note" || !e.Tags.empty()) {
      FUZZ_CHECK(e.Tags.size() == 2 && e.Tags[1] == "internal-checkpoint",
                 "a checkpoint without its tags");
    }
    FUZZ_CHECK(e.NativeExtras.empty() || base::ValidJson(e.NativeExtras.Bytes),
               "native extras are no JSON: " + e.NativeExtras.Bytes);
  }
  auto payload = kilo::EncodeKiloConversationPayload(b);
  FUZZ_CHECK(payload.has_value(), "transcoded events do not encode");
  auto again = kilo::EncodeKiloConversationPayload(b);
  FUZZ_CHECK(again.has_value() && again->Bytes == payload->Bytes, "payload not deterministic");
  return 0;
}
