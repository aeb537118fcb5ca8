/*
 * Classifies artifact kinds and event types, and converts payload records to and from the raw JSON
 * an event carries. The public encode and decode functions are thin fronts for two templates, so
 * failures share one wording and decode errors differ only in payload word, event id and cause.
 * For conversations, a record attached to the event takes precedence over the payload bytes.
 * LatestEventFormat walks a log backwards and relies on IsPayloadBearing to choose the one event
 * it reads.
 */
#include "internal/tcf/core/records.h"

#include "internal/securewire/errors.h"

namespace torvelin::tcf {

std::string KindDir(std::string_view kind) {
  // The irregular plural: without this case "memory" would become "memorys". The match is exact,
  // so "Memory" still falls through to "Memorys".
  if (kind == kKindMemory) return "memories";
  std::string dir(kind);
  dir += 's';
  return dir;
}

base::Error ValidateKind(std::string_view kind) {
  for (std::string_view k : kAllKinds) {
    if (kind == k) return {};
  }
  return base::Errorf("tcf: kind: {}", base::W(securewire::ErrUnsafeIdentifier));
}

bool IsPayloadBearing(const Event& event) {
  const std::string& t = event.Type;
  if (t == kEventTypeCreate || t == kEventTypeUpdate || t == kEventTypeResolution) return true;
  // Events of these two types may carry an empty or null payload, so the type alone does not
  // decide.
  if (t == kEventTypeSnapshot || t == kEventTypeBaseline) return HasFullStatePayload(event.Payload);
  return false;
}

namespace {

template <class P>
base::Result<base::RawJSON> EncodeAny(const P& payload) {
  auto bytes = base::EncodeJson(payload);
  if (!bytes) {
    return std::unexpected(base::Errorf("tcf: encode payload: {}", base::W(bytes.error())));
  }
  return base::RawJSON{std::move(*bytes)};
}

// Decodes an event's payload into P. An empty payload is a syntax error ("unexpected end of JSON
// input"); null leaves P empty.
template <class P>
base::Result<P> DecodeAny(const Event& event, std::string_view what) {
  P out;
  base::Error err = base::DecodeJson(event.Payload.Bytes, &out);
  if (err) {
    // Anything decoded before the failure is dropped with out; the caller gets only the error.
    return std::unexpected(
        base::Errorf("tcf: decode {} payload (event {}): {}", what, event.EventID, base::W(err)));
  }
  return out;
}

// Only the format of a payload, for LatestEventFormat.
struct FormatOnly {
  std::string Format;
  static constexpr auto Fields() { return std::tuple{base::Field("format", &FormatOnly::Format)}; }
};

}  // namespace

base::Result<base::RawJSON> EncodePayload(const MemoryPayload& payload) {
  return EncodeAny(payload);
}
base::Result<base::RawJSON> EncodePayload(const SkillPayload& payload) {
  return EncodeAny(payload);
}
base::Result<base::RawJSON> EncodePayload(const ToolPayload& payload) { return EncodeAny(payload); }
base::Result<base::RawJSON> EncodePayload(const ConversationPayload& payload) {
  return EncodeAny(payload);
}

base::Result<MemoryPayload> DecodeMemoryPayload(const Event& event) {
  return DecodeAny<MemoryPayload>(event, "memory");
}
base::Result<SkillPayload> DecodeSkillPayload(const Event& event) {
  return DecodeAny<SkillPayload>(event, "skill");
}
base::Result<ToolPayload> DecodeToolPayload(const Event& event) {
  return DecodeAny<ToolPayload>(event, "tool");
}

base::Result<ConversationPayload> DecodeConversationPayload(const Event& event) {
  // A value copy: the caller owns fresh entry and attachment lists.
  if (event.MaterializedConversation) return *event.MaterializedConversation;
  return DecodeAny<ConversationPayload>(event, "conversation");
}

base::Result<std::shared_ptr<const ConversationPayload>> SharedConversationPayload(
    const Event& event) {
  if (event.MaterializedConversation) return event.MaterializedConversation;
  // The decoded record is not stored on the event, so without an attachment each call decodes
  // again and returns a separate object.
  TV_ASSIGN_OR_RETURN(ConversationPayload p, DecodeAny<ConversationPayload>(event, "conversation"));
  return std::make_shared<const ConversationPayload>(std::move(p));
}

std::optional<std::string> LatestEventFormat(std::span<const Event> events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!IsPayloadBearing(*it)) continue;
    // Decoding only the format works for every payload kind, and a mistyped content member cannot
    // make it fail.
    FormatOnly head;
    // The newest payload-bearing event settles the answer even when unusable: {"format":7} after
    // an older markdown event gives nullopt, not "markdown".
    if (base::DecodeJson(it->Payload.Bytes, &head) || head.Format.empty()) return std::nullopt;
    return head.Format;
  }
  return std::nullopt;
}

}  // namespace torvelin::tcf
