// Kilo's messages and parts as canonical conversation events. A pure function of the rows read:
// nothing is dropped silently, and an unchanged session gives byte for byte the same payload, since
// the import compares payloads exactly.

#include <map>

#include "internal/adapter/kilo/sessions.h"
#include "internal/base/json.h"

namespace torvelin::adapter::kilo {

namespace {

// Second tag on each system note and on a tool call without an outcome, after the "kilo:..." tag
// that says where the event came from. Turns, tool results and calls that have a result carry no
// tags.
constexpr char kTagCheckpoint[] = "internal-checkpoint";

// Serves text and reasoning parts alike. A missing or null "text" leaves Text empty and the part
// then yields no event, while a value of another type, such as 5, makes the decode fail.
struct TextData {
  std::string Text;
  static constexpr auto Fields() { return std::tuple{base::Field("text", &TextData::Text)}; }
};

// 0 stands for a time the part does not give; MillisOrPart replaces it with the row's own time.
struct ToolTime {
  int64_t Start = 0;
  int64_t End = 0;
  static constexpr auto Fields() {
    return std::tuple{base::Field("start", &ToolTime::Start), base::Field("end", &ToolTime::End)};
  }
};

// Input stays raw JSON because a tool's arguments can have any shape. An explicit null is kept as
// the text "null"; ToolPartToEvents puts "{}" in place of an empty one.
struct ToolState {
  std::string Status;
  base::RawJSON Input;
  std::string Output;
  std::string Error;
  ToolTime Time;
  static constexpr auto Fields() {
    using S = ToolState;
    return std::tuple{base::Field("status", &S::Status), base::Field("input", &S::Input),
                      base::Field("output", &S::Output), base::Field("error", &S::Error),
                      base::Field("time", &S::Time)};
  }
};

struct ToolData {
  std::string CallID;
  std::string Tool;
  ToolState State;
  static constexpr auto Fields() {
    using T = ToolData;
    return std::tuple{base::Field("callID", &T::CallID), base::Field("tool", &T::Tool),
                      base::Field("state", &T::State)};
  }
};

// An integer member of obj, or 0 when it is missing or no integer.
int64_t IntMember(const base::JsonValue& obj, std::string_view key) {
  const base::JsonValue* v = obj.Find(key);
  if (v == nullptr || !v->IsNumber()) return 0;
  auto n = v->AsInt64();
  return n ? *n : 0;
}

// Which end of its time span dates a part: kEnd for step-finish, kStart for the other parts dated
// by PartTimestamp. Tool events use MillisOrPart instead.
enum class Prefer { kStart, kEnd };

// The part's time: the preferred member of its data's "time" when positive, then "created",
// then "end", then the row's time_created. Undecodable data counts as holding no time.
base::Time PartTimestamp(const KiloPart& part, Prefer prefer) {
  // For {"created":9,"end":11} and kStart, start stays 0, so 9 is taken ahead of 11. For
  // {"start":1,"end":8} and kEnd the answer is 8. A lone start does not serve kEnd, which then
  // falls back to the row's time.
  int64_t start = 0, end = 0, created = 0;
  if (auto data = base::ParseJson(part.Data); data && data->IsObject()) {
    // A "time" that is no object, for instance a string, leaves all three at 0 and so ends at the
    // row's time rather than in an error.
    if (const base::JsonValue* t = data->Find("time"); t != nullptr && t->IsObject()) {
      start = IntMember(*t, "start");
      end = IntMember(*t, "end");
      created = IntMember(*t, "created");
    }
  }
  if (prefer == Prefer::kStart && start > 0) return KiloMillis(start);
  if (prefer == Prefer::kEnd && end > 0) return KiloMillis(end);
  if (created > 0) return KiloMillis(created);
  if (end > 0) return KiloMillis(end);
  return KiloMillis(part.TimeCreated);
}

// Dates the two halves of a tool part, whose times are already decoded. Unlike PartTimestamp it
// does not look at "created": zero or less goes straight to the row's time.
base::Time MillisOrPart(int64_t ms, const KiloPart& part) {
  return ms > 0 ? KiloMillis(ms) : KiloMillis(part.TimeCreated);
}

bool MessageHasError(const KiloMessage& message) {
  auto data = base::ParseJson(message.Data);
  // Unreadable data counts as no error, so such a message without parts yields no event instead of
  // failing the session.
  if (!data || !data->IsObject()) return false;
  const base::JsonValue* err = data->Find("error");
  // An "error" of null means none. Any other value counts, even an empty object, since the value
  // itself is not inspected.
  return err != nullptr && !err->IsNull();
}

// The rows an event came from, as one compact object with its members in name order; empty
// when a data column holds no valid JSON.
base::RawJSON NativeExtras(const KiloMessage* message, const KiloPart* part,
                           const KiloSession& session) {
  // The sorted map fixes the member order whatever the order of insertion, which keeps the payload
  // the same from run to run. The keys are views, so they must point at text that outlives the
  // map; string literals do.
  std::map<std::string_view, std::string> members;  // name -> encoded value
  auto text = [&](std::string_view key, std::string_view value) {
    std::string out;
    base::AppendJsonString(out, value);
    members[key] = std::move(out);
  };
  // The session's members are written even when empty, so a session without a parent still shows
  // "parent_id":"".
  text("session_id", session.ID);
  text("project_id", session.ProjectID);
  text("parent_id", session.ParentID);
  text("directory", session.Directory);
  text("title", session.Title);
  // Written as a bare number, without the quotes that the text helper adds.
  members["time_created"] = std::to_string(session.TimeCreated);
  if (message != nullptr) {
    text("message_id", message->ID);
    text("message_role", message->Role);
    // The column goes in as a JSON value, not as a quoted string, and Compact takes out the
    // whitespace between tokens. It must be valid JSON, or the whole object could not be parsed.
    auto data = base::Compact(message->Data);
    if (!data) return {};
    members["message_data"] = std::move(*data);
  }
  if (part != nullptr) {
    text("part_id", part->ID);
    text("part_type", part->Type);
    auto data = base::Compact(part->Data);
    if (!data) return {};
    members["part_data"] = std::move(*data);
  }
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // The text starts as "{", so a length above 1 means a member is already there and needs a
    // comma after it.
    if (out.size() > 1) out += ',';
    base::AppendJsonString(out, key);
    out += ':';
    // Appended as it stands, because each value in the map is already encoded JSON; encoding it
    // again would quote it twice.
    out += value;
  }
  out += '}';
  return base::RawJSON{std::move(out)};
}

tcf::ConversationEvent SystemNote(base::Time at, std::string text, std::string origin_tag,
                                  base::RawJSON extras) {
  tcf::ConversationEvent ev;
  ev.Type = "system_note";
  ev.Timestamp = at;
  ev.Content = {tcf::ContentBlock{"text", std::move(text), ""}};
  // Origin first, checkpoint second. Swapping them would change the payload of sessions that did
  // not change.
  ev.Tags = {std::move(origin_tag), kTagCheckpoint};
  ev.NativeExtras = std::move(extras);
  return ev;
}

base::Result<std::vector<tcf::ConversationEvent>> TextPartToEvents(const KiloSession& session,
                                                                   const KiloMessage& message,
                                                                   const KiloPart& part) {
  TextData data;
  // A failed decode is returned, not skipped: EncodeKiloBundleAsCanonical passes it on and the
  // whole session gives no events.
  if (base::Error err = base::DecodeJson(part.Data, &data)) {
    return std::unexpected(base::Errorf("kilo: decode text part {}: {}", part.ID, base::W(err)));
  }
  if (data.Text.empty()) return std::vector<tcf::ConversationEvent>{};
  tcf::ConversationEvent ev;
  ev.Type = "turn";
  ev.Timestamp = PartTimestamp(part, Prefer::kStart);
  // A message without a role is taken as the assistant's.
  ev.Role = message.Role.empty() ? "assistant" : message.Role;
  ev.Content = {tcf::ContentBlock{"text", std::move(data.Text), ""}};
  ev.NativeExtras = NativeExtras(&message, &part, session);
  return std::vector<tcf::ConversationEvent>{std::move(ev)};
}

base::Result<std::vector<tcf::ConversationEvent>> ReasoningPartToEvents(const KiloSession& session,
                                                                        const KiloMessage& message,
                                                                        const KiloPart& part) {
  TextData data;
  if (base::Error err = base::DecodeJson(part.Data, &data)) {
    return std::unexpected(
        base::Errorf("kilo: decode reasoning part {}: {}", part.ID, base::W(err)));
  }
  if (data.Text.empty()) return std::vector<tcf::ConversationEvent>{};
  // Reasoning becomes a tagged note rather than a turn, so it carries no role and stays apart from
  // what user and assistant said.
  return std::vector<tcf::ConversationEvent>{SystemNote(PartTimestamp(part, Prefer::kStart),
                                                        std::move(data.Text), "kilo:reasoning",
                                                        NativeExtras(&message, &part, session))};
}

base::Result<std::vector<tcf::ConversationEvent>> ToolPartToEvents(const KiloSession& session,
                                                                   const KiloMessage& message,
                                                                   const KiloPart& part) {
  ToolData data;
  if (base::Error err = base::DecodeJson(part.Data, &data)) {
    return std::unexpected(base::Errorf("kilo: decode tool part {}: {}", part.ID, base::W(err)));
  }
  // Both events of a finished tool part get a copy of the same extras, so this is not moved into
  // the first.
  const base::RawJSON extras = NativeExtras(&message, &part, session);
  tcf::ConversationEvent call;
  call.Type = "tool_call";
  call.Timestamp = MillisOrPart(data.State.Time.Start, part);
  // The part's id stands in for a missing call id, so that call and result can still be paired.
  call.CallID = data.CallID.empty() ? part.ID : data.CallID;
  call.ToolName = data.Tool.empty() ? "unknown" : data.Tool;
  call.Input = data.State.Input.empty() ? base::RawJSON{"{}"} : data.State.Input;
  call.NativeExtras = extras;
  std::vector<tcf::ConversationEvent> out;
  const std::string& status = data.State.Status;
  // Any other status, "running" and an empty one included, means there is no outcome yet, and the
  // call goes out alone with its tag. Once the tool finishes, the same part gives an untagged call
  // and a result, so the payload changes.
  if (status != "error" && status != "completed") {
    call.Tags = {"kilo:tool-incomplete", kTagCheckpoint};
    out.push_back(std::move(call));
    return out;
  }
  tcf::ConversationEvent result;
  result.Type = "tool_result";
  result.Timestamp = MillisOrPart(data.State.Time.End, part);
  // Must be read before the call is moved into out below; afterwards its CallID could be empty.
  result.CallID = call.CallID;
  const bool failed = status == "error";
  // The status picks the text: "error" shows State.Error, "completed" shows State.Output. The one
  // not picked is still found in the extras' part_data.
  result.Content = {tcf::ContentBlock{"text", failed ? data.State.Error : data.State.Output, ""}};
  result.IsError = failed;
  result.NativeExtras = extras;
  out.push_back(std::move(call));
  out.push_back(std::move(result));
  return out;
}

}  // namespace

// Zero or less gives the zero Time, meaning unknown, not 1970. For 1500 the result is 1 second and
// 500000000 nanoseconds; the early return also keeps the remainder from being negative.
base::Time KiloMillis(int64_t ms) {
  if (ms <= 0) return base::Time();
  return base::Time::Unix(ms / 1000, (ms % 1000) * 1000000);
}

base::Result<std::string> KiloRawString(std::string_view object_text, std::string_view key) {
  std::map<std::string, base::RawJSON> members;
  // Members are held as raw JSON, so the types of the others do not matter. Text that is no object
  // fails here.
  TV_TRY(base::DecodeJson(object_text, &members));
  auto it = members.find(std::string(key));
  if (it == members.end()) return std::unexpected(base::NewError("unexpected end of JSON input"));
  TV_ASSIGN_OR_RETURN(base::JsonValue value, base::ParseJson(it->second.Bytes));
  // Null reads as an empty string, whereas a missing member is an error above.
  if (value.IsNull()) return std::string();
  if (!value.IsString()) {
    return std::unexpected(
        base::Errorf("json: cannot unmarshal {} into a string", value.IsNumber()  ? "number"
                                                                : value.IsBool()  ? "bool"
                                                                : value.IsArray() ? "array"
                                                                                  : "object"));
  }
  return value.AsString();
}

// Text, reasoning and tool parts are decoded strictly and can fail the session. The other types
// become one note each and do not fail on bad data, which costs them at most their time or reason.
base::Result<std::vector<tcf::ConversationEvent>> KiloPartToEvents(const KiloSession& session,
                                                                   const KiloMessage& message,
                                                                   const KiloPart& part) {
  const std::string& type = part.Type;
  if (type == "text") return TextPartToEvents(session, message, part);
  if (type == "reasoning") return ReasoningPartToEvents(session, message, part);
  if (type == "tool") return ToolPartToEvents(session, message, part);
  base::RawJSON extras = NativeExtras(&message, &part, session);
  std::vector<tcf::ConversationEvent> out;
  if (type == "compaction") {
    // The note texts are part of the payload, so rewording one makes unchanged sessions compare as
    // different.
    out.push_back(SystemNote(PartTimestamp(part, Prefer::kStart), "Kilo compaction checkpoint",
                             "kilo:compaction", std::move(extras)));
  } else if (type == "step-start") {
    out.push_back(SystemNote(PartTimestamp(part, Prefer::kStart), "Kilo step started",
                             "kilo:step-start", std::move(extras)));
  } else if (type == "step-finish") {
    std::string text = "Kilo step finished";
    if (auto data = base::ParseJson(part.Data); data && data->IsObject()) {
      const base::JsonValue* reason = data->Find("reason");
      // {"reason":"stop"} gives "Kilo step finished: stop"; a missing, null, empty or non-string
      // reason leaves the plain text.
      if (reason != nullptr && reason->IsString() && !reason->AsString().empty()) {
        text += ": " + reason->AsString();
      }
    }
    out.push_back(SystemNote(PartTimestamp(part, Prefer::kEnd), std::move(text), "kilo:step-finish",
                             std::move(extras)));
  } else {
    // A type not handled above keeps its name in text and tag, so "patch" is tagged "kilo:patch".
    // An empty type would leave a bare "kilo:", hence the fixed tag.
    out.push_back(SystemNote(PartTimestamp(part, Prefer::kStart),
                             fmt::format("Kilo {} part preserved as an internal checkpoint", type),
                             type.empty() ? std::string("kilo:unknown-part") : "kilo:" + type,
                             std::move(extras)));
  }
  return out;
}

base::Result<std::vector<tcf::ConversationEvent>> EncodeKiloBundleAsCanonical(
    const KiloSessionBundle& bundle) {
  std::vector<tcf::ConversationEvent> out;
  for (const KiloMessageBundle& m : bundle.Messages) {
    if (m.Parts.empty()) {
      // Without parts there is nothing to carry the message, so an assistant's error gets a note
      // of its own; other messages without parts yield nothing. When there are parts, the error
      // travels in their message_data.
      if (m.Message.Role == "assistant" && MessageHasError(m.Message)) {
        out.push_back(SystemNote(KiloMillis(m.Message.TimeCreated),
                                 "Kilo assistant message ended with an error", "kilo:error",
                                 NativeExtras(&m.Message, nullptr, bundle.Session)));
      }
      continue;
    }
    for (const KiloPart& part : m.Parts) {
      // The first part that fails ends the encoding, and events gathered so far are discarded with
      // it.
      TV_ASSIGN_OR_RETURN(auto events, KiloPartToEvents(bundle.Session, m.Message, part));
      for (auto& ev : events) out.push_back(std::move(ev));
    }
  }
  return out;
}

base::Result<base::RawJSON> EncodeKiloConversationPayload(const KiloSessionBundle& bundle) {
  TV_ASSIGN_OR_RETURN(auto events, EncodeKiloBundleAsCanonical(bundle));
  tcf::ConversationPayload payload;
  payload.Format = tcf::kFormatConversationV1;
  payload.Events = std::move(events);
  return tcf::EncodePayload(payload);
}

}  // namespace torvelin::adapter::kilo
