// Hermes rows turned into canonical events, over arbitrary rows: the events always encode as
// the store's JSON, and their JSON form is stable once read; every tool row of valid UTF-8 comes
// back from its event with its content, call id, tool name, reasoning columns and time (to the
// nanosecond) as it was.
//
// Input: rows separated by 0x1e; each row's fields separated by 0x1f, in this order: role,
// content, tool_calls, tool_call_id, tool_name, reasoning, reasoning_details, timestamp (as
// text). A field that is not there is absent; the timestamp defaults to 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/adapter/hermes/transcode.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

using namespace torvelin;
namespace hermes = adapter::hermes;

namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

adapter::hermes::db::MessageRow Row(std::string_view text) {
  std::vector<std::string_view> f = Split(text, '\x1f');
  auto opt = [&](size_t i) -> adapter::hermes::db::OptText {
    if (i >= f.size()) return std::nullopt;
    return std::string(f[i]);
  };
  adapter::hermes::db::MessageRow m;
  m.Role = std::string(f[0]);
  m.Content = opt(1);
  m.ToolCalls = opt(2);
  m.ToolCallID = opt(3);
  m.ToolName = opt(4);
  m.Reasoning = opt(5);
  m.ReasoningDetails = opt(6);
  if (f.size() > 7) m.Timestamp = std::strtod(std::string(f[7]).c_str(), nullptr);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  adapter::hermes::db::SessionBundle bundle;
  bundle.Session.ID = "s";
  for (std::string_view r :
       Split(std::string_view(reinterpret_cast<const char*>(data), size), '\x1e')) {
    bundle.Messages.push_back(Row(r));
  }
  std::vector<tcf::ConversationEvent> events = hermes::EncodeBundleAsCanonical(bundle);
  auto json = base::EncodeJson(events);
  FUZZ_CHECK(json.has_value(), "events do not encode: " + json.error().Message());
  std::vector<tcf::ConversationEvent> read;
  base::Error err = base::DecodeJson(*json, &read);
  FUZZ_CHECK(!err, "events do not read back: " + err.Message());
  // Invalid UTF-8 was written as \ufffd and reads back as U+FFFD, which writes as itself: from
  // the first reading on, the JSON form is stable.
  auto again = base::EncodeJson(read);
  FUZZ_CHECK(again.has_value(), "read events do not encode");
  std::vector<tcf::ConversationEvent> reread;
  err = base::DecodeJson(*again, &reread);
  FUZZ_CHECK(!err, "events do not read back: " + err.Message());
  auto third = base::EncodeJson(reread);
  FUZZ_CHECK(third.has_value() && *third == *again, "events changed through JSON: " + *again);

  for (const adapter::hermes::db::MessageRow& m : bundle.Messages) {
    // Extras travel as JSON text, which holds no invalid UTF-8 (such bytes become U+FFFD).
    bool valid = true;
    for (const auto* f :
         {&m.Content, &m.ToolCallID, &m.ToolName, &m.Reasoning, &m.ReasoningDetails}) {
      valid = valid && (!*f || base::ValidUTF8(**f));
    }
    if (m.Role != "tool" || !valid) continue;
    auto back =
        hermes::DecodeBundleFromCanonical("s", "", hermes::EncodeBundleAsCanonical({{}, {m}}));
    FUZZ_CHECK(back.Messages.size() == 1, "a tool row gave no row back");
    const adapter::hermes::db::MessageRow& got = back.Messages[0];
    FUZZ_CHECK(got.Content.value_or("") == m.Content.value_or(""), "tool content changed");
    FUZZ_CHECK(got.ToolCallID.value_or("") == m.ToolCallID.value_or(""), "call id changed");
    FUZZ_CHECK(got.ToolName == m.ToolName, "tool name changed");
    FUZZ_CHECK(got.Reasoning == m.Reasoning && got.ReasoningDetails == m.ReasoningDetails,
               "reasoning changed");
    FUZZ_CHECK(hermes::UnixToTime(got.Timestamp).Equal(hermes::UnixToTime(m.Timestamp)),
               "time changed");
  }
  return 0;
}
