/*
 * Converts the message rows of a Hermes session into canonical conversation events and builds a
 * session from such events again. On the way out a row becomes zero or more events by its role,
 * and what the canonical form cannot hold travels along as a JSON object of extras. On the way
 * back each accepted event becomes one row, the extras are laid over it, and the session's title,
 * count and times are derived last. The portable variant first reduces the events to plain user
 * and assistant text and then uses the same decoder.
 */
#include "internal/adapter/hermes/transcode.h"

#include <cmath>
#include <string_view>

#include "internal/base/json_record.h"
#include "internal/base/json_value.h"
#include "internal/base/text.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::adapter::hermes {

namespace {

using adapter::hermes::db::MessageRow;
using adapter::hermes::db::OptText;
using adapter::hermes::db::SessionBundle;

// Structured content: these six bytes, then a JSON array of parts.
constexpr std::string_view kStructuredPrefix("\0json:", 6);

// What a canonical event carries of a row beyond its text.
struct HermesNativeExtras {
  // The complete stored content, kept only for structured messages: their blocks do not carry
  // everything the parts may hold.
  OptText RawContent;
  OptText Reasoning;
  OptText ReasoningContent;
  OptText ReasoningDetails;
  OptText CodexReasoningItems;
  OptText CodexMessageItems;
  OptText ToolName;
  // Set only when the stored list cannot be split into canonical calls; otherwise the tool_call
  // events carry it.
  OptText RawToolCalls;

  // These names are the JSON keys written into events. Renaming one means extras stored earlier no
  // longer find their field.
  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using X = HermesNativeExtras;
    return std::tuple{Field("raw_content", &X::RawContent, kOmitEmpty),
                      Field("reasoning", &X::Reasoning, kOmitEmpty),
                      Field("reasoning_content", &X::ReasoningContent, kOmitEmpty),
                      Field("reasoning_details", &X::ReasoningDetails, kOmitEmpty),
                      Field("codex_reasoning_items", &X::CodexReasoningItems, kOmitEmpty),
                      Field("codex_message_items", &X::CodexMessageItems, kOmitEmpty),
                      Field("tool_name", &X::ToolName, kOmitEmpty),
                      Field("raw_tool_calls", &X::RawToolCalls, kOmitEmpty)};
  }
};

struct HerToolFunction {
  std::string Name;
  // JSON text held inside a string, not a nested object, so it has to be checked separately after
  // the list is decoded.
  std::string Arguments;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("name", &HerToolFunction::Name),
                      Field("arguments", &HerToolFunction::Arguments)};
  }
};

struct HerToolCall {
  std::string ID;
  std::string Type;
  HerToolFunction Function;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("id", &HerToolCall::ID),
                      Field("type", &HerToolCall::Type, base::kOmitEmpty),
                      Field("function", &HerToolCall::Function)};
  }
};

tcf::ContentBlock TextBlock(std::string text) {
  return tcf::ContentBlock{"text", std::move(text), ""};
}

// A member read as text: its string, or "" when missing, null or of another kind.
std::string TextOf(const base::JsonValue* v) {
  return v != nullptr && v->IsString() ? v->AsString() : "";
}

// The blocks of one part; false when the part is malformed (so is the whole array then).
bool HermesPartToBlocks(const base::JsonValue& part, std::vector<tcf::ContentBlock>& out) {
  // On a false return, out may already hold blocks of earlier parts; the caller then discards the
  // whole vector.
  if (!part.IsObject()) return false;
  const base::JsonValue* type = part.Find("type");
  // A missing or null type is accepted and yields no block, as does an unknown kind. A type that
  // is, say, a number makes the part malformed.
  if (type != nullptr && !type->IsString() && !type->IsNull()) return false;
  const std::string kind = TextOf(type);
  if (kind == "text") {
    out.push_back(TextBlock(TextOf(part.Find("text"))));
  } else if (kind == "image") {
    const base::JsonValue* source = part.Find("source");
    if (source != nullptr && !source->IsObject() && !source->IsNull()) return false;
    std::string url = source != nullptr ? TextOf(source->Find("url")) : "";
    // The url wins; the data member is used only when there is no url.
    if (url.empty() && source != nullptr) url = TextOf(source->Find("data"));
    out.push_back(tcf::ContentBlock{"image", "", std::move(url)});
  } else if (kind == "image_url") {
    const base::JsonValue* image = part.Find("image_url");
    // Accepts both forms, an object with a url member and a plain string. A missing member still
    // gives an image block, with an empty url.
    std::string url = image == nullptr    ? ""
                      : image->IsObject() ? TextOf(image->Find("url"))
                                          : TextOf(image);
    out.push_back(tcf::ContentBlock{"image", "", std::move(url)});
  }
  return true;
}

// The prefix begins with a NUL byte, so its length is given explicitly where it is defined;
// measured as a C string it would be empty and match any content.
bool IsStructured(std::string_view content) { return content.starts_with(kStructuredPrefix); }

std::vector<tcf::ContentBlock> DecodeHermesContent(std::string_view content) {
  if (!IsStructured(content)) return {TextBlock(std::string(content))};
  std::string_view rest = content.substr(kStructuredPrefix.size());
  auto parsed = base::ParseJson(rest);
  std::vector<tcf::ContentBlock> blocks;
  // The loop ends at the first malformed part, because ok is part of its condition.
  bool ok = parsed.has_value() && parsed->IsArray();
  for (size_t i = 0; ok && i < parsed->Items().size(); ++i) {
    ok = HermesPartToBlocks(parsed->Items()[i], blocks);
  }
  // Falls back to the text after the prefix, so the reader still gets something: "[]" parses but
  // yields no blocks and becomes a text block "[]".
  if (!ok || blocks.empty()) return {TextBlock(std::string(rest))};
  return blocks;
}

// The calls of a tool-call list, or nullopt when text is no such list. A call whose arguments
// are neither empty nor JSON cannot be a canonical call's input: such a list is kept verbatim.
std::optional<std::vector<HerToolCall>> ParseHermesToolCalls(std::string_view text) {
  std::vector<HerToolCall> calls;
  if (base::DecodeJson(text, &calls)) return std::nullopt;
  for (const HerToolCall& c : calls) {
    // One bad call rejects the whole list. With arguments {"q":1} in the first call and ls -la in
    // the second, neither becomes an event and the list stays in one piece.
    if (!c.Function.Arguments.empty() && !base::ValidJson(c.Function.Arguments)) {
      return std::nullopt;
    }
  }
  return calls;
}

// Collects the fields an event has no place for. Empty bytes mean there was nothing to keep, and
// the encoder relies on that to decide whether an assistant row without text still needs a turn.
base::RawJSON MessageNativeExtras(const MessageRow& m) {
  HermesNativeExtras x;
  bool any = false;
  auto set = [&](OptText& dst, const OptText& src) {
    // Tests for presence, not for text: a field that holds an empty string still counts and makes
    // the extras non-empty.
    if (src) {
      dst = src;
      any = true;
    }
  };
  // Plain content is already complete in the event's text block, so storing it here would only
  // double it.
  if (m.Content && IsStructured(*m.Content)) set(x.RawContent, m.Content);
  set(x.Reasoning, m.Reasoning);
  set(x.ReasoningContent, m.ReasoningContent);
  set(x.ReasoningDetails, m.ReasoningDetails);
  set(x.CodexReasoningItems, m.CodexReasoningItems);
  set(x.CodexMessageItems, m.CodexMessageItems);
  set(x.ToolName, m.ToolName);
  if (m.ToolCalls && !m.ToolCalls->empty() && !ParseHermesToolCalls(*m.ToolCalls)) {
    set(x.RawToolCalls, m.ToolCalls);
  }
  if (!any) return {};
  auto json = base::EncodeJson(x);
  return json ? base::RawJSON{std::move(*json)} : base::RawJSON{};
}

// Call this after the row's own fields are set, since a stored value replaces what was rebuilt
// from the event. Raw content, for example, takes the place of the joined block texts.
void ApplyHermesExtras(MessageRow& m, const base::RawJSON& extras) {
  if (extras.empty()) return;
  HermesNativeExtras x;
  // Extras that do not decode are ignored as a whole; the row keeps what the event gave it.
  if (base::DecodeJson(extras.Bytes, &x)) return;
  auto apply = [](OptText& dst, const OptText& src) {
    if (src) dst = src;
  };
  apply(m.Content, x.RawContent);
  apply(m.Reasoning, x.Reasoning);
  apply(m.ReasoningContent, x.ReasoningContent);
  apply(m.ReasoningDetails, x.ReasoningDetails);
  apply(m.CodexReasoningItems, x.CodexReasoningItems);
  apply(m.CodexMessageItems, x.CodexMessageItems);
  apply(m.ToolName, x.ToolName);
  apply(m.ToolCalls, x.RawToolCalls);
}

// The texts of the "text" blocks run together.
std::string JoinTexts(const std::vector<tcf::ContentBlock>& blocks) {
  // No separator is added and blocks of other types are left out. A structured message gets its
  // images back through the raw content in the extras.
  std::string out;
  for (const tcf::ContentBlock& b : blocks) {
    if (b.Type == "text") out += b.Text;
  }
  return out;
}

tcf::ConversationEvent NewEvent(std::string type, base::Time ts) {
  tcf::ConversationEvent e;
  e.Type = std::move(type);
  e.Timestamp = ts;
  return e;
}

}  // namespace

// The zero Time stands for "unknown" and is returned for 0, NaN, infinities and seconds out of
// range. The range test also has to precede the cast below, as casting a double that does not fit
// into int64_t is undefined.
base::Time UnixToTime(double seconds) {
  constexpr double kLast = 253402300799.0;  // 9999-12-31T23:59:59Z
  if (seconds == 0 || !std::isfinite(seconds) ||
      seconds < static_cast<double>(base::Time::kZeroUnix) || seconds > kLast) {
    return base::Time();
  }
  // floor keeps the fraction non-negative for times before 1970 too: -1.25 gives whole = -2 and
  // 750000000 nanoseconds.
  double whole = std::floor(seconds);
  int64_t nanos = std::llround((seconds - whole) * 1e9);
  base::Time t = base::Time::Unix(static_cast<int64_t>(whole), nanos).UTC();
  // Less than half a nanosecond from the epoch rounds to it, which reads back as 0: unknown.
  if (t.UnixSeconds() == 0 && t.Nanosecond() == 0) return base::Time();
  return t;
}

// The inverse of UnixToTime, with unknown as 0 again. Near 1.7e9 seconds neighbouring doubles lie
// about 0.24 microseconds apart, so finer differences do not survive the trip.
double TimeToUnix(const base::Time& t) {
  if (t.IsZero()) return 0;
  return static_cast<double>(t.UnixSeconds()) + static_cast<double>(t.Nanosecond()) / 1e9;
}

// Keeps the order of the rows, and events from one row share its timestamp. A row whose role
// matches none of the branches yields no event.
std::vector<tcf::ConversationEvent> EncodeBundleAsCanonical(const SessionBundle& bundle) {
  std::vector<tcf::ConversationEvent> out;
  for (const MessageRow& m : bundle.Messages) {
    base::Time ts = UnixToTime(m.Timestamp);
    base::RawJSON extras = MessageNativeExtras(m);
    const std::string content = m.Content.value_or("");
    // A user row that names a tool call is the answer to that call, not something the user typed,
    // so it becomes a tool_result.
    const bool user_result = m.Role == "user" && m.ToolCallID && !m.ToolCallID->empty();
    if (m.Role == "tool" || user_result) {
      tcf::ConversationEvent e = NewEvent("tool_result", ts);
      e.CallID = m.ToolCallID.value_or("");
      e.Content = DecodeHermesContent(content);
      e.NativeExtras = extras;
      out.push_back(std::move(e));
    } else if (m.Role == "user") {
      if (content.empty()) continue;
      std::optional<std::string> text = tcf::NormalizeTextTurn("user", content);
      // The normalizer may refuse a text, and then the row yields no event, extras included.
      if (!text) continue;
      tcf::ConversationEvent e = NewEvent("turn", ts);
      e.Role = "user";
      e.Content = DecodeHermesContent(*text);
      e.NativeExtras = extras;
      out.push_back(std::move(e));
    } else if (m.Role == "system") {
      if (content.empty()) continue;
      tcf::ConversationEvent e = NewEvent("system_note", ts);
      e.Content = DecodeHermesContent(content);
      e.NativeExtras = extras;
      out.push_back(std::move(e));
    } else if (m.Role == "assistant") {
      // An assistant row with reasoning but no text still gets a turn, without content blocks, to
      // carry the extras. The turn comes before the calls: a row with text and two calls becomes
      // one turn followed by two tool_call events.
      if (!content.empty() || !extras.empty()) {
        tcf::ConversationEvent e = NewEvent("turn", ts);
        e.Role = "assistant";
        if (!content.empty()) e.Content = DecodeHermesContent(content);
        e.NativeExtras = extras;
        out.push_back(std::move(e));
      }
      if (!m.ToolCalls) continue;
      auto calls = ParseHermesToolCalls(*m.ToolCalls);
      // No call events for a list that does not parse; if it is not empty, MessageNativeExtras has
      // put it into the extras of the turn above.
      if (!calls) continue;
      for (const HerToolCall& c : *calls) {
        tcf::ConversationEvent e = NewEvent("tool_call", ts);
        e.CallID = c.ID;
        e.ToolName = c.Function.Name;
        // The parser let through only empty or valid JSON arguments, so the bytes can serve as raw
        // JSON.
        e.Input = base::RawJSON{c.Function.Arguments};
        out.push_back(std::move(e));
      }
    }
  }
  return out;
}

// Builds the title from the first user row whose text the normalizer accepts; without one there is
// no title. The arrow and the agent's name mark where the session came from.
std::optional<std::string> SyncedSessionTitle(const std::string& title_agent,
                                              const std::vector<MessageRow>& rows) {
  std::optional<std::string> text;
  for (const MessageRow& m : rows) {
    if (m.Role != "user" || !m.Content) continue;
    // Assigned anew on each pass, so a refused text leaves it empty and the search goes on.
    text = tcf::NormalizeTextTurn("user", *m.Content);
    if (text) break;
  }
  if (!text) return std::nullopt;
  for (char& c : *text) {
    if (c == '\n') c = ' ';
  }
  std::string title(base::TrimSpace(*text));
  if (base::RuneCount(title) > 56) {
    size_t runes = 0, i = 0;
    for (; i < title.size(); ++i) {
      // Counts characters at their first byte, since UTF-8 continuation bytes have the form
      // 10xxxxxx. The loop stops at the start of the 57th, so no character is cut: with 60
      // two-byte letters i is 112 and exactly 56 letters remain before the ellipsis.
      if ((static_cast<unsigned char>(title[i]) & 0xC0) != 0x80 && runes++ == 56) break;
    }
    title = title.substr(0, i) + "…";
  }
  std::string agent = title_agent;
  if (!agent.empty()) {
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    // "hermes" becomes "Hermes".
    agent[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(agent[0])));
    return "↪ " + agent + ": " + title;
  }
  return "↪ " + title;
}

SessionBundle DecodeBundleFromCanonical(const std::string& session_id,
                                        const std::string& title_agent,
                                        const std::vector<tcf::ConversationEvent>& events) {
  SessionBundle b;
  for (const tcf::ConversationEvent& e : events) {
    const double ts = TimeToUnix(e.Timestamp);
    MessageRow m;
    m.Timestamp = ts;
    if (e.Type == "turn") {
      // Any role other than assistant or system is written as user.
      m.Role = e.Role == "assistant" || e.Role == "system" ? e.Role : "user";
      std::string text = JoinTexts(e.Content);
      if (m.Role == "user") {
        std::optional<std::string> normalized = tcf::NormalizeTextTurn("user", text);
        // A refused user turn is dropped before a row exists, so it does not count in MessageCount
        // either.
        if (!normalized) continue;
        text = std::move(*normalized);
      }
      m.Content = std::move(text);
      // Comes after Content is set so that stored raw content replaces the joined text.
      ApplyHermesExtras(m, e.NativeExtras);
    } else if (e.Type == "tool_call") {
      m.Role = "assistant";
      m.Content = "";
      // Each call event gets a row with a list of one. A row that once held two calls therefore
      // comes back as two assistant rows, besides the one for its turn.
      std::vector<HerToolCall> calls = {
          HerToolCall{.ID = e.CallID,
                      .Type = "function",
                      .Function = {.Name = e.ToolName, .Arguments = e.Input.Bytes}}};
      auto json = base::EncodeJson(calls);
      // If encoding fails the row is still added, without its calls.
      if (json) m.ToolCalls = std::move(*json);
      m.ToolName = e.ToolName;
    } else if (e.Type == "system_note") {
      m.Role = "system";
      m.Content = JoinTexts(e.Content);
      ApplyHermesExtras(m, e.NativeExtras);
    } else if (e.Type == "tool_result") {
      m.Role = "tool";
      m.Content = JoinTexts(e.Content);
      m.ToolCallID = e.CallID;
      ApplyHermesExtras(m, e.NativeExtras);
    } else {
      continue;
    }
    b.Messages.push_back(std::move(m));
  }
  b.Session.ID = session_id;
  b.Session.Source = adapter::hermes::db::kPortableSource;
  // Taken from the first event, even if that event produced no row, and 0 when there are no
  // events.
  b.Session.StartedAt = events.empty() ? 0 : TimeToUnix(events.front().Timestamp);
  b.Session.MessageCount = static_cast<int64_t>(b.Messages.size());
  // Reads the finished rows, so it sees user content after normalization and extras.
  b.Session.Title = SyncedSessionTitle(title_agent, b.Messages);
  if (b.Session.Title && b.Session.Title->empty()) b.Session.Title.reset();
  // An unknown time reads as 0, and in that case EndedAt stays unset rather than pointing to 1970.
  if (!b.Messages.empty() && b.Messages.back().Timestamp > 0) {
    b.Session.EndedAt = b.Messages.back().Timestamp;
  }
  return b;
}

// Leaves out tool calls, tool results, system notes, images and extras, so the result does not
// depend on what another agent's tools or reasoning fields mean.
SessionBundle DecodePortableBundleFromCanonical(const std::string& session_id,
                                                const std::string& title_agent,
                                                const std::vector<tcf::ConversationEvent>& events) {
  std::vector<tcf::ConversationEvent> kept;
  for (const tcf::ConversationEvent& e : events) {
    if (e.Type != "turn" || (e.Role != "user" && e.Role != "assistant")) continue;
    std::optional<std::string> text = tcf::NormalizeTextTurn(e.Role, JoinTexts(e.Content));
    // Here assistant texts go through the normalizer too; the plain decoder does that for user
    // turns only.
    if (!text) continue;
    tcf::ConversationEvent turn = NewEvent("turn", e.Timestamp);
    turn.Role = e.Role;
    // A fresh event with a single text block and no extras, so the decoder has nothing to lay over
    // the text.
    turn.Content = {TextBlock(std::move(*text))};
    kept.push_back(std::move(turn));
  }
  // Start time and title come from the kept turns alone: if the first event was a tool call, the
  // session starts at the first turn that remains.
  return DecodeBundleFromCanonical(session_id, title_agent, kept);
}

}  // namespace torvelin::adapter::hermes
