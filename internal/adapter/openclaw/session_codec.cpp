/*
 * Turns OpenClaw transcripts into canonical conversation events and reads session headers from
 * their first line. A transcript is cut into JSON values, each is put into a normal form, message
 * rows take over their inner role, and the resulting lines go to the Claude Code codec, which also
 * does the decoding. The header readers share one field mapping and differ in their source and in
 * whether the type must be "session".
 */
#include "internal/adapter/openclaw/session_codec.h"

#include <algorithm>

#include "internal/adapter/claudecode/row_codec.h"
#include "internal/adapter/first_line.h"
#include "internal/base/json.h"
#include "internal/base/json_scanner.h"

namespace torvelin::adapter::openclaw {
namespace {

// The value with every object's members in byte order of their keys, a repeated key keeping the
// value it was given last (the form OpenClaw's reader, and a map, make of an object).
base::JsonValue Normalized(base::JsonValue v) {
  if (v.IsArray()) {
    for (auto& item : v.Items()) item = Normalized(std::move(item));
    return v;
  }
  if (!v.IsObject()) return v;
  auto& members = v.Members();
  // The sort has to be stable: equal keys stay in file order, so the loop below meets the last one
  // last and lets it win. {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
  std::stable_sort(
      members.begin(), members.end(),
      [](const base::JsonMember& a, const base::JsonMember& b) { return a.Key < b.Key; });
  std::vector<base::JsonMember> out;
  out.reserve(members.size());
  for (auto& m : members) {
    if (!out.empty() && out.back().Key == m.Key) {
      out.back().Value = Normalized(std::move(m.Value));
    } else {
      out.push_back({std::move(m.Key), Normalized(std::move(m.Value))});
    }
  }
  return base::JsonValue::Object(std::move(out));
}

// The member named key of a normalised object (one at most), or null.
base::JsonValue* Member(base::JsonValue& obj, std::string_view key) {
  for (auto& m : obj.Members()) {
    if (m.Key == key) return &m.Value;
  }
  return nullptr;
}

SessionHeader HeaderOf(const base::JsonValue& v) {
  SessionHeader h;
  h.Type = StringMember(v, "type");
  h.ID = StringMember(v, "id");
  h.Timestamp = StringMember(v, "timestamp");
  h.Cwd = StringMember(v, "cwd");
  h.Torvelin = StringMember(v, "_torvelin");
  h.TorvelinThreadID = StringMember(v, "torvelinThreadId");
  h.TorvelinBranchID = StringMember(v, "torvelinBranchId");
  return h;
}

}  // namespace

std::optional<SessionHeader> ReadSessionFirstLine(const std::string& path) {
  auto v = FirstLineObject(path, kMaxHeaderLineBytes);
  if (!v) return std::nullopt;
  return HeaderOf(*v);
}

std::optional<SessionHeader> ParseSessionHeader(std::string_view transcript) {
  // Without a line feed, find returns npos and substr takes the whole transcript.
  const std::string_view line = transcript.substr(0, transcript.find('\n'));
  auto v = base::ParseJson(line);
  if (!v || !v->IsObject()) return std::nullopt;
  SessionHeader h = HeaderOf(*v);
  if (h.Type != "session") return std::nullopt;
  return h;
}

std::optional<SessionHeader> ReadOpenclawSessionHeader(const std::string& path) {
  auto h = ReadSessionFirstLine(path);
  if (!h || h->Type != "session") return std::nullopt;
  return h;
}

std::string RewriteOpenClawTranscript(std::string_view bytes) {
  std::string out;
  base::json_internal::ScanOptions scan;
  scan.AllowTrailingData = true;
  size_t pos = 0;
  for (;;) {
    while (pos < bytes.size() && base::json_internal::IsSpace(bytes[pos])) ++pos;
    if (pos == bytes.size()) break;
    const std::string_view rest = bytes.substr(pos);
    base::json_internal::NullHandler check;
    // With trailing data allowed, the scan stops after one value and gives its length, so values
    // need not be one to a line.
    auto end = base::json_internal::Scan(rest, check, scan);
    // A length of zero must end the loop too, since pos would not move.
    if (!end || *end == 0) break;
    auto v = base::ParseJson(rest.substr(0, *end));
    if (!v || !v->IsObject()) break;
    pos += *end;
    base::JsonValue row = Normalized(std::move(*v));
    base::JsonValue* type = Member(row, "type");
    base::JsonValue* message = Member(row, "message");
    if (type != nullptr && type->AsString() == "message" && message != nullptr &&
        message->IsObject()) {
      // {"type":"message","message":{"role":"user"}} gets the type "user"; with a missing or empty
      // role the row keeps "message".
      if (const base::JsonValue* role = Member(*message, "role");
          role != nullptr && !role->AsString().empty()) {
        *type = base::JsonValue::String(role->AsString());
      }
    }
    auto line = base::EncodeJson(row);
    // A row that cannot be encoded is skipped and reading goes on, unlike a value that does not
    // parse.
    if (!line) continue;
    out += *line;
    out += '\n';
  }
  return out;
}

std::vector<tcf::ConversationEvent> EncodeCanonical(std::string_view bytes) {
  const std::string rows = RewriteOpenClawTranscript(bytes);
  // Each call starts at zero with an empty state, so events do not depend on earlier calls.
  auto [state, end] = claudecode::EncodeCanonicalInto(rows, 0, {});
  (void)end;
  return std::move(state.Events);
}

base::Result<std::string> DecodeCanonical(const std::vector<tcf::ConversationEvent>& events) {
  return claudecode::DecodeCanonical(events);
}

}  // namespace torvelin::adapter::openclaw
