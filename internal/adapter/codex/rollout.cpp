/*
 * Turns the JSON rows of a Codex rollout into conversation events and writes events back as rows.
 * ScanRows finds the row boundaries for the readings here; response_item payloads then pass
 * through role, phase and content filters to become turns, tool calls or tool results. A
 * session_meta row tells whether the session was generated, in which case the non-legacy readings
 * drop filler turns. RolloutStreamDecoder does the same work piece by piece, holding back its
 * results until that flag is known. DecodeCanonical goes the other way, and
 * SanitizeGeneratedMaterializedEchoes removes repeated turns from a list of events.
 */
#include "internal/adapter/codex/rollout.h"

#include <algorithm>
#include <cstring>

#include "internal/adapter/conversation_events.h"
#include "internal/base/json.h"
#include "internal/base/json_scanner.h"
#include "internal/base/text.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::adapter::codex {

namespace {

bool JsonSpace(char c) { return base::json_internal::IsSpace(static_cast<unsigned char>(c)); }

// The result still starts at the same byte, so ScanRows can add its length to the row's start to
// get the row's end.
std::string_view TrimJsonSpaceRight(std::string_view s) {
  while (!s.empty() && JsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whether the content is exactly the filler text block of a generated session.
bool IsFiller(const std::vector<tcf::ContentBlock>& content) {
  // The match is exact: a second block, an image or one extra character makes the turn ordinary
  // content.
  return content.size() == 1 && content[0].Type == "text" &&
         content[0].Text == kNoResponseRequested;
}

// The event of one response item read with generated off. filler tells that it is an assistant
// turn a generated session's reading drops; tool tells that it is tool traffic.
struct ItemEvent {
  tcf::ConversationEvent Event;
  bool Filler = false;
  bool Tool = false;
};

// Developer messages fold into the system role. An unknown role gives nullopt, which makes
// MessageTurn drop the whole message.
std::optional<std::string> MapRole(std::string_view role) {
  if (role == "user") return std::string("user");
  if (role == "assistant") return std::string("assistant");
  if (role == "system" || role == "developer") return std::string("system");
  return std::nullopt;
}

// The message turn of a payload (phase and system filters applied unless legacy); nullopt drops.
std::optional<tcf::ConversationEvent> MessageTurn(const RawCodexPayload& p, const base::Time& at,
                                                  bool legacy) {
  auto role = MapRole(p.Role);
  if (!role) return std::nullopt;
  // The legacy reading skips both filters, so it keeps system messages and assistant messages of
  // every phase.
  if (!legacy) {
    if (*role == "system") return std::nullopt;
    if (*role == "assistant" && !CodexFinalAnswerPhase(p.Phase)) return std::nullopt;
  }
  std::vector<tcf::ContentBlock> content = CodexContent(p.Content);
  if (content.empty()) return std::nullopt;
  auto normalized = NormalizeCodexTurnContent(*role, std::move(content));
  if (!normalized) return std::nullopt;
  tcf::ConversationEvent ev;
  ev.Type = "turn";
  ev.Timestamp = at;
  ev.Role = *role;
  ev.Content = std::move(*normalized);
  return ev;
}

std::optional<ItemEvent> ItemToEvent(const RawCodexPayload& p, const base::Time& at, bool legacy) {
  ItemEvent out;
  tcf::ConversationEvent& ev = out.Event;
  if (p.Type == "message") {
    auto turn = MessageTurn(p, at, legacy);
    if (!turn) return std::nullopt;
    out.Event = std::move(*turn);
    out.Filler = out.Event.Role == "assistant" && IsFiller(out.Event.Content);
    return out;
  }
  // Set before the type is known; an unrecognised type returns nullopt below, so the flag never
  // leaves on anything but tool traffic.
  out.Tool = true;
  ev.Timestamp = at;
  ev.CallID = p.CallID;
  if (p.Type == "function_call") {
    ev.Type = "tool_call";
    ev.ToolName = p.Name;
    ev.Input = NormalizeCodexArguments(p.Arguments);
  } else if (p.Type == "custom_tool_call") {
    ev.Type = "tool_call";
    ev.ToolName = p.Name;
    // Input wins when present; Arguments is only the fallback and may need its string wrapping
    // removed.
    ev.Input = p.Input.empty() ? NormalizeCodexArguments(p.Arguments) : p.Input;
  } else if (p.Type == "web_search_call") {
    ev.Type = "tool_call";
    ev.ToolName = "web_search";
    ev.Input = p.Action;
  } else if (p.Type == "function_call_output" || p.Type == "custom_tool_call_output") {
    ev.Type = "tool_result";
    ev.Content.push_back(tcf::ContentBlock{"text", NormalizeCodexOutput(p.Output), ""});
  } else {
    return std::nullopt;
  }
  return out;
}

bool DecodePayload(const RawCodexRow& row, RawCodexPayload* p) {
  if (row.Payload.empty()) return false;
  // DecodeJson returns an error that is true on failure, hence the negation.
  return !base::DecodeJson(row.Payload.Bytes, p);
}

// The generated flag of a session_meta row's payload (false when it does not decode).
bool MetaGenerated(const RawCodexRow& row) {
  CodexSessionMeta meta;
  if (row.Payload.empty() || base::DecodeJson(row.Payload.Bytes, &meta)) return false;
  // Either mark is enough: the special version text or a non-empty thread ID.
  return meta.CliVersion == kGeneratedCliVersion || !meta.TorvelinThreadID.empty();
}

}  // namespace

// A stretch can end inside an escape, a number or a literal, where the scanner reports the end as a
// character (" " after a backslash, a minus sign, "t") rather than as an unexpected end. An error
// before the end does not change when a byte is appended; one caused by the end does.
bool CutByEnd(std::string_view tail, const std::string& message,
              const base::JsonReadOptions& options) {
  if (message == base::json_internal::kUnexpectedEnd) return true;
  std::string longer(tail);
  // A raw 0x01 control byte is not allowed in JSON, so it cannot complete a cut value by accident.
  // For a tail ending in a lone minus sign, the scanner now complains about this byte instead of
  // the end, and the changed message shows the cut.
  longer.push_back('\x01');
  auto again = base::json_internal::CheckForDecode(longer, options);
  return again.has_value() || again.error().Message() != message;
}

// Resume is the offset just past the last row handed to on_row, or 0 if there was none. Incomplete
// means more bytes may finish the value at that point; Stopped means more bytes will not help.
// With final set, a cut value counts as Stopped.
RowScan ScanRows(std::string_view data, bool final,
                 const std::function<bool(const RawCodexRow&, size_t end)>& on_row) {
  RowScan r;
  size_t pos = 0;
  const size_t n = data.size();
  base::JsonReadOptions first_value;
  first_value.AllowTrailingData = true;
  for (;;) {
    while (pos < n && JsonSpace(data[pos])) ++pos;
    if (pos >= n) break;
    const void* lf = std::memchr(data.data() + pos, '\n', n - pos);
    size_t line_end = lf ? static_cast<const char*>(lf) - data.data() : n;
    RawCodexRow row;
    size_t end = 0;
    // The usual shape: one row per line, decoded in place.
    std::string_view line = TrimJsonSpaceRight(data.substr(pos, line_end - pos));
    // An unended last line is tried in place only when no more data will come. Otherwise it takes
    // the slower path, which can tell a cut value from a broken one.
    if ((lf != nullptr || final) && !base::DecodeJson(line, &row)) {
      end = pos + line.size();
    } else {
      // Several values on a line, a value across lines, or a value that does not decode.
      row = RawCodexRow{};
      // The check starts at pos and runs past the line end, so it can find a value spread over
      // several lines or the first of several on one line.
      auto value = base::json_internal::CheckForDecode(data.substr(pos), first_value);
      if (!value) {
        if (!final && CutByEnd(data.substr(pos), value.error().Message(), first_value)) {
          r.Incomplete = true;
        } else {
          r.Stopped = true;
        }
        break;
      }
      // Well-formed JSON that does not fit the row type also ends the scan, and Resume stays
      // before it.
      if (base::DecodeJson(*value, &row)) {
        r.Stopped = true;
        break;
      }
      // The value is a view into data, so pointer distance gives its end. With two 40-byte rows on
      // one line at offset 0, the first ends at 40 and the next pass starts there.
      end = static_cast<size_t>(value->data() + value->size() - data.data());
    }
    // Set before the callback runs, so a row on which on_row asks to stop still counts as
    // consumed.
    r.Resume = end;
    pos = end;
    if (!on_row(row, end)) break;
  }
  return r;
}

// Reads 64 KiB (65536 bytes) at a time and keeps unconsumed bytes in carry, so a row may cross any
// number of chunks. Rows that cannot be decoded end the walk without an error; only a failed read
// is reported.
base::Error ScanRowStream(const ByteReader& reader,
                          const std::function<bool(const RawCodexRow&)>& on_row) {
  constexpr size_t kChunk = 64 << 10;
  std::string carry;
  bool more = true;
  auto row_fn = [&](const RawCodexRow& row, size_t) {
    more = on_row(row);
    return more;
  };
  for (;;) {
    size_t old = carry.size();
    carry.resize(old + kChunk);
    auto n = reader(carry.data() + old, kChunk);
    carry.resize(old + (n ? *n : 0));
    // End of input and a failed read both hand out the rows left in carry first; the read error is
    // returned after that.
    if (!n || *n == 0) {
      RowScan scan = ScanRows(carry, true, row_fn);
      (void)scan;
      return n ? base::Error() : n.error();
    }
    size_t cut = carry.rfind('\n');
    // A newline before old was already covered by an earlier scan. Without a new one, scanning
    // again would only repeat work on the same unfinished value.
    if (cut == std::string::npos || cut < old) continue;
    RowScan scan = ScanRows(std::string_view(carry).substr(0, cut + 1), false, row_fn);
    if (scan.Stopped || !more) return base::Error();
    // Only consumed rows leave the buffer. An incomplete value and the bytes after the last
    // newline stay for the next chunk.
    carry.erase(0, scan.Resume);
  }
}

// A missing phase counts as final, so rows without one keep their assistant turns. Case and dashes
// do not matter: "Final-Answer" becomes "final_answer".
bool CodexFinalAnswerPhase(std::string_view phase) {
  std::string s(base::TrimSpace(phase));
  std::replace(s.begin(), s.end(), '-', '_');
  s = base::ToLower(s);
  return s.empty() || s == "final_answer" || s == "finalanswer";
}

// Neighbouring texts are joined without a separator and an image ends the run: "a", "b", image,
// "c" gives text "ab", the image, then text "c". Blocks of other types are skipped without ending
// the run.
std::vector<tcf::ContentBlock> CodexContent(const std::vector<RawCodexBlock>& blocks) {
  std::vector<tcf::ContentBlock> out;
  std::string buf;
  for (const RawCodexBlock& b : blocks) {
    if (b.Type == "text" || b.Type == "input_text" || b.Type == "output_text") {
      buf += b.Text;
    } else if (b.Type == "input_image") {
      if (!buf.empty()) out.push_back(tcf::ContentBlock{"text", std::exchange(buf, {}), ""});
      out.push_back(tcf::ContentBlock{"image", "", b.ImageURL});
    }
  }
  if (!buf.empty()) out.push_back(tcf::ContentBlock{"text", std::move(buf), ""});
  return out;
}

// Only user turns made purely of text are normalized, as one joined string. One block of another
// type returns the content unchanged, and nullopt tells the caller to drop the turn.
std::optional<std::vector<tcf::ContentBlock>> NormalizeCodexTurnContent(
    std::string_view role, std::vector<tcf::ContentBlock> content) {
  if (role != "user") return content;
  std::string joined;
  for (const tcf::ContentBlock& b : content) {
    if (b.Type != "text") return content;
    joined += b.Text;
  }
  auto text = tcf::NormalizeTextTurn("user", joined);
  if (!text) return std::nullopt;
  return std::vector<tcf::ContentBlock>{tcf::ContentBlock{"text", std::move(*text), ""}};
}

// Unwraps arguments that arrive as a string holding JSON: "{\"a\":1}" becomes {"a":1}. A string
// such as "ls" is returned still quoted, because its text is not JSON and the result has to be.
base::RawJSON NormalizeCodexArguments(const base::RawJSON& raw) {
  if (raw.empty() || raw.Bytes.front() != '"') return raw;
  std::string text;
  if (base::DecodeJson(raw.Bytes, &text)) return raw;
  if (!base::json_internal::CheckForDecode(text, {})) return raw;
  return base::RawJSON{std::move(text)};
}

// A JSON string yields its decoded text; anything else, such as an object, is kept as its raw JSON
// text.
std::string NormalizeCodexOutput(const base::RawJSON& raw) {
  if (raw.empty()) return "";
  if (raw.Bytes.front() == '"') {
    std::string text;
    if (!base::DecodeJson(raw.Bytes, &text)) return text;
  }
  return raw.Bytes;
}

std::string ContentToText(const std::vector<tcf::ContentBlock>& content) {
  std::string out;
  for (const tcf::ContentBlock& b : content) {
    if (b.Type == "text") out += b.Text;
  }
  return out;
}

// Empty and unparsable times both become the zero time, which FmtCodexTime writes back as an empty
// string.
base::Time ParseCodexTime(std::string_view text) {
  if (text.empty()) return base::Time();
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::Time();
}

std::string FmtCodexTime(const base::Time& t) {
  if (t.IsZero()) return "";
  return base::FormatRFC3339Nano(t.UTC());
}

// ---- Readings -----------------------------------------------------------------------------------

RolloutEvents EncodeCanonicalFromPolicy(std::string_view data, int64_t offset, bool generated,
                                        bool legacy) {
  // An offset outside the data restarts from the beginning. One equal to the size is valid and
  // yields no events.
  if (offset < 0 || static_cast<uint64_t>(offset) > data.size()) offset = 0;
  RolloutEvents out;
  RowScan scan = ScanRows(data.substr(static_cast<size_t>(offset)), true,
                          [&](const RawCodexRow& row, size_t) {
                            if (row.Type != "response_item") return true;
                            RawCodexPayload p;
                            if (!DecodePayload(row, &p)) return true;
                            auto item = ItemToEvent(p, ParseCodexTime(row.Timestamp), legacy);
                            if (!item) return true;
                            // Generated sessions lose tool traffic and filler turns here, but the
                            // legacy reading keeps both.
                            if (generated && !legacy && (item->Tool || item->Filler)) return true;
                            out.Events.push_back(std::move(item->Event));
                            return true;
                          });
  // The scan counts from the start of its slice, so the offset is added back: offset 500 and a
  // scan end of 120 give 620.
  out.Resume = offset + static_cast<int64_t>(scan.Resume);
  return out;
}

RolloutEvents EncodeCanonicalFrom(std::string_view data, int64_t offset) {
  // The flag is looked up in the whole data, not from the offset, because the session_meta row may
  // lie before it.
  return EncodeCanonicalFromPolicy(data, offset, GeneratedCodexSessionState(data).Generated,
                                   false);
}

RolloutEvents EncodePortableCanonicalFromMode(std::string_view data, int64_t offset,
                                              bool generated) {
  RolloutEvents out = EncodeCanonicalFromPolicy(data, offset, generated, false);
  std::erase_if(out.Events, [](const tcf::ConversationEvent& e) {
    return e.Type == "tool_call" || e.Type == "tool_result";
  });
  return out;
}

// The first session_meta row decides and ends the scan. Data with rows but no such row is known
// and not generated; data without a decodable row stays unknown.
GeneratedState GeneratedCodexSessionState(std::string_view data) {
  GeneratedState st;
  size_t rows = 0;
  ScanRows(data, true, [&](const RawCodexRow& row, size_t) {
    ++rows;
    if (row.Type != "session_meta") return true;
    st.Generated = MetaGenerated(row);
    return false;
  });
  st.Known = rows > 0;
  return st;
}

// ---- Stream decoder -----------------------------------------------------------------------------

RolloutStreamDecoder::RolloutStreamDecoder(bool legacy, std::optional<bool> generated)
    : legacy_(legacy), given_(generated) {}

// Returns how many bytes were consumed. The caller has to pass the rest again at the start of the
// next piece, or a row cut by the boundary is lost. After a stop it returns 0 each time.
size_t RolloutStreamDecoder::Feed(std::string_view data, bool final) {
  if (stopped_) return 0;
  RowScan scan = ScanRows(data, final, [&](const RawCodexRow& row, size_t) {
    ++rows_;
    if (row.Type == "session_meta") {
      // Later session_meta rows are ignored, which agrees with GeneratedCodexSessionState.
      if (!meta_seen_) {
        meta_seen_ = true;
        meta_generated_ = MetaGenerated(row);
      }
      return true;
    }
    if (row.Type != "response_item") return true;
    RawCodexPayload p;
    if (!DecodePayload(row, &p)) return true;
    base::Time at = ParseCodexTime(row.Timestamp);
    if (legacy_) {
      // The item is mapped twice because the filters differ: a system message, for example,
      // appears only in the legacy list.
      if (auto item = ItemToEvent(p, at, true)) legacy_events_.push_back(std::move(item->Event));
    }
    auto item = ItemToEvent(p, at, false);
    if (!item || item->Tool) return true;
    if (item->Filler) {
      // A caller-given true drops filler at once and a given false keeps it. With no given flag
      // the turn is kept and its index noted, so TakePortable can decide once the session's flag
      // is read.
      if (given_.value_or(false) && given_.has_value()) return true;
      if (!given_) filler_.push_back(portable_.size());
    }
    portable_.push_back(std::move(item->Event));
    return true;
  });
  stopped_ = scan.Stopped;
  return scan.Resume;
}

// The caller's flag wins over the session_meta row. Rows without either count as known and not
// generated, though a later row may still change that.
GeneratedState RolloutStreamDecoder::State() const {
  if (given_) return {*given_, true};
  if (meta_seen_) return {meta_generated_, true};
  return {false, rows_ > 0};
}

std::vector<tcf::ConversationEvent> RolloutStreamDecoder::TakePortable() {
  GeneratedState st = State();
  if (!st.Known) return {};
  if (!given_ && st.Generated && !filler_.empty()) {
    std::vector<tcf::ConversationEvent> kept;
    kept.reserve(portable_.size() - filler_.size());
    size_t f = 0;
    for (size_t i = 0; i < portable_.size(); ++i) {
      // Filler indices were recorded in rising order, so one cursor suffices: with five events and
      // filler at 1 and 3, events 0, 2 and 4 remain.
      if (f < filler_.size() && filler_[f] == i) {
        ++f;
        continue;
      }
      kept.push_back(std::move(portable_[i]));
    }
    return kept;
  }
  return std::move(portable_);
}

// Stricter than TakePortable: rows alone are not enough, since a session_meta row still to come
// could turn noted filler into turns to drop.
std::vector<tcf::ConversationEvent> RolloutStreamDecoder::TakeSettledPortable() {
  if (!given_ && !meta_seen_) return {};
  std::vector<tcf::ConversationEvent> out = TakePortable();
  // Both lists have to be emptied together, because the filler indices count from the start of
  // portable_ and the next Feed fills it from 0.
  portable_.clear();
  filler_.clear();
  return out;
}

std::vector<tcf::ConversationEvent> RolloutStreamDecoder::TakeLegacy() {
  if (!State().Known) return {};
  return std::move(legacy_events_);
}

// ---- Generated-session corrections --------------------------------------------------------------

std::vector<tcf::TextTurn> GeneratedCodexLegacyVisibleTurns(std::string_view data) {
  if (!GeneratedCodexSessionState(data).Generated) return {};
  std::vector<tcf::ConversationEvent> turns;
  ScanRows(data, true, [&](const RawCodexRow& row, size_t) {
    if (row.Type != "response_item") return true;
    RawCodexPayload p;
    if (!DecodePayload(row, &p) || p.Type != "message") return true;
    if (p.Role != "user" && p.Role != "assistant") return true;
    auto ev = MessageTurn(p, ParseCodexTime(row.Timestamp), true);
    if (!ev || (ev->Role == "assistant" && IsFiller(ev->Content))) return true;
    turns.push_back(std::move(*ev));
    return true;
  });
  return tcf::ExtractTextTurns(turns);
}

// Removes turns that were repeated after the first MaterializedTurnCount events. The flag returned
// is true only if something was removed; when a precondition fails, the events come back
// unchanged.
EchoSanitized SanitizeGeneratedMaterializedEchoes(std::vector<tcf::ConversationEvent> events,
                                                  const adapter::ThreadRef& ref) {
  const size_t n = events.size();
  const int64_t c_signed = ref.MaterializedTurnCount;
  if (c_signed <= 0 || ref.MaterializedTurnsHash.empty() || static_cast<size_t>(c_signed) >= n) {
    return {std::move(events), false};
  }
  const size_t c = static_cast<size_t>(c_signed);
  std::vector<tcf::TextTurn> turns = tcf::ExtractTextTurns(events);
  // From here one index serves both lists, so each event must have given exactly one text turn.
  if (turns.size() != n) return {std::move(events), false};
  // The stored hash has to match the first c turns; otherwise the count does not describe this
  // conversation and nothing may be cut.
  if (adapter::ConversationTurnsHash(std::span(turns).first(c)) != ref.MaterializedTurnsHash) {
    return {std::move(events), false};
  }
  size_t k = 0;
  // Looks for the longest run that ends the first c turns and is repeated right after them. With c
  // = 3 and turns A B C B C D, length 3 fails, length 2 matches B C, and the result is A B C D.
  for (size_t cand = std::min(c, n - c); cand >= 1; --cand) {
    bool eq = true;
    for (size_t i = 0; i < cand && eq; ++i) eq = turns[c - cand + i] == turns[c + i];
    if (eq) {
      k = cand;
      break;
    }
  }
  // Events are copied, not moved, because the original list is still returned whole when nothing
  // turns out to be dropped.
  std::vector<tcf::ConversationEvent> out(events.begin(), events.begin() + c);
  std::vector<size_t> taken_turns;  // indices into turns of the events taken after the first c
  bool dropped = false;
  for (size_t i = c + k; i < n; ++i) {
    // Also drops an assistant turn with the same text as the last one taken. A user turn between
    // them prevents this, and the first turn taken is not compared with the materialized part.
    if (turns[i].Role == "assistant" && !taken_turns.empty()) {
      const tcf::TextTurn& prev = turns[taken_turns.back()];
      if (prev.Role == "assistant" && prev.Text == turns[i].Text) {
        dropped = true;
        continue;
      }
    }
    taken_turns.push_back(i);
    out.push_back(events[i]);
  }
  if (k == 0 && !dropped) return {std::move(events), false};
  return {std::move(out), true};
}

// ---- Events to rows -----------------------------------------------------------------------------

namespace {

// Rows are written with their keys in byte order: every table below is sorted.
struct OutBlock {
  std::string Text;
  std::string Type;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("text", &OutBlock::Text), Field("type", &OutBlock::Type)};
  }
};
struct OutMessage {
  std::vector<OutBlock> Content;
  std::string Role;
  std::string Type = "message";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("content", &OutMessage::Content), Field("role", &OutMessage::Role),
                      Field("type", &OutMessage::Type)};
  }
};
struct OutFunctionCall {
  // A string, so JSON arguments are written quoted inside the row; NormalizeCodexArguments undoes
  // this on reading.
  std::string Arguments;
  std::string CallID;
  std::string Name;
  std::string Type = "function_call";
  static constexpr auto Fields() {
    using base::Field;
    using F = OutFunctionCall;
    return std::tuple{Field("arguments", &F::Arguments), Field("call_id", &F::CallID),
                      Field("name", &F::Name), Field("type", &F::Type)};
  }
};
struct OutFunctionOutput {
  std::string CallID;
  std::string Output;
  std::string Type = "function_call_output";
  static constexpr auto Fields() {
    using base::Field;
    using F = OutFunctionOutput;
    return std::tuple{Field("call_id", &F::CallID), Field("output", &F::Output),
                      Field("type", &F::Type)};
  }
};
struct OutRow {
  // Holds JSON that is already encoded, so the payload is nested as an object and not as a quoted
  // string.
  base::RawJSON Payload;
  std::string Timestamp;
  std::string Type = "response_item";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("payload", &OutRow::Payload), Field("timestamp", &OutRow::Timestamp),
                      Field("type", &OutRow::Type)};
  }
};

// Encodes the payload, then the row around it. The output grows only after both succeed, so a
// failure leaves no partial row behind.
template <class P>
base::Error AppendRow(std::string& out, const P& payload, const base::Time& at) {
  auto p = base::EncodeJson(payload);
  if (!p) return base::Errorf("codex: marshal canonical row: {}", base::W(p.error()));
  OutRow row;
  row.Payload = base::RawJSON{std::move(*p)};
  row.Timestamp = FmtCodexTime(at);
  auto r = base::EncodeJson(row);
  if (!r) return base::Errorf("codex: marshal canonical row: {}", base::W(r.error()));
  out += *r;
  out += '\n';
  return base::Error();
}

}  // namespace

// Writes one row per event, in order. Event types not handled here add no row, and the first
// encoding error discards the whole text.
base::Result<std::string> DecodeCanonical(std::span<const tcf::ConversationEvent> events) {
  std::string out;
  for (const tcf::ConversationEvent& ev : events) {
    base::Error err;
    if (ev.Type == "turn") {
      OutMessage m;
      // Roles other than assistant and system are written as user.
      m.Role = (ev.Role == "assistant" || ev.Role == "system") ? ev.Role : "user";
      m.Content.push_back(
          OutBlock{ContentToText(ev.Content), m.Role == "assistant" ? "output_text" : "input_text"});
      err = AppendRow(out, m, ev.Timestamp);
    } else if (ev.Type == "tool_call") {
      OutFunctionCall f;
      f.Arguments = ev.Input.Bytes;
      f.CallID = ev.CallID;
      f.Name = ev.ToolName;
      err = AppendRow(out, f, ev.Timestamp);
    } else if (ev.Type == "system_note") {
      OutMessage m;
      // Notes are written as developer messages, which MapRole reads back as system turns: the
      // legacy reading keeps them and the other drops them.
      m.Role = "developer";
      m.Content.push_back(OutBlock{ContentToText(ev.Content), "input_text"});
      err = AppendRow(out, m, ev.Timestamp);
    } else if (ev.Type == "tool_result") {
      OutFunctionOutput o;
      o.CallID = ev.CallID;
      o.Output = ContentToText(ev.Content);
      err = AppendRow(out, o, ev.Timestamp);
    }
    if (err) return std::unexpected(err);
  }
  return out;
}

}  // namespace torvelin::adapter::codex
