#pragma once
// The canonical store's records: artifact kinds, scopes and event types, the artifact record, the
// event with its provenance, and the payload records that events carry.
//
// Events travel unchanged between devices and their JSON form is hashed, so the field tables
// below (names, order, omission flags) are part of the format. Every record is declared through
// the JSON codec's field tables; readers are lenient (unknown keys ignored, missing
// members left empty, a member of the wrong JSON type fails the decode).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/project/project_info.h"

namespace torvelin::tcf {

// ---- Kinds, scopes, event types ---------------------------------------------------------------

using Kind = std::string;
inline constexpr char kKindMemory[] = "memory";
inline constexpr char kKindSkill[] = "skill";
inline constexpr char kKindTool[] = "tool";
inline constexpr char kKindConversation[] = "conversation";

// The four kinds the store knows, in this order.
inline constexpr std::string_view kAllKinds[] = {kKindMemory, kKindSkill, kKindTool,
                                                 kKindConversation};

// The directory name of a kind in every per-kind folder of the store: "memories" for memory, the
// kind followed by "s" for any other text (unknown kinds included; validate separately).
std::string KindDir(std::string_view kind);

// Success for exactly one of the four kinds; otherwise "tcf: kind: security: unsafe identifier"
// (tests as securewire::ErrUnsafeIdentifier).
[[nodiscard]] base::Error ValidateKind(std::string_view kind);

using Scope = std::string;
inline constexpr char kScopeGlobal[] = "global";
inline constexpr char kScopeProject[] = "project";
inline constexpr char kScopeNamespace[] = "namespace";

// Other texts are kept and count as ordinary events (neither forks nor baselines).
using EventType = std::string;
inline constexpr char kEventTypeCreate[] = "create";
inline constexpr char kEventTypeUpdate[] = "update";
inline constexpr char kEventTypeSnapshot[] = "snapshot";
inline constexpr char kEventTypeBaseline[] = "baseline";
inline constexpr char kEventTypeRedaction[] = "redaction";
inline constexpr char kEventTypeResolution[] = "resolution";
inline constexpr char kEventTypeFork[] = "fork";
inline constexpr char kEventTypeMerge[] = "merge";

// The record schema version every writer sets in `tcfSchemaVersion`.
inline constexpr char kArtifactSchemaVersion[] = "1.0";

// ---- Payload formats --------------------------------------------------------------------------

inline constexpr char kFormatMarkdown[] = "markdown";                              // memory
inline constexpr char kFormatSkillMD[] = "skill.md";                               // skill
inline constexpr char kFormatMCPV1[] = "tcf.mcp.v1";                               // tool
inline constexpr char kFormatConversationV1[] = "tcf.conversation.v1";             // full state
inline constexpr char kFormatConversationDeltaV1[] = "tcf.conversation.delta.v1";  // entries to add
inline constexpr char kFormatHermesSessionV1[] = "tcf.hermes.session.v1";
inline constexpr char kFormatClaudeCodeSessionJSONL[] = "claude-code.session.jsonl";
inline constexpr char kFormatCodexSessionJSONL[] = "codex.session.jsonl";
inline constexpr char kFormatOpenClawSessionJSONL[] = "openclaw.session.jsonl";

// ---- Payload records --------------------------------------------------------------------------

struct MemoryPayload {
  std::string Format;
  std::string Content;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("format", &MemoryPayload::Format),
                      Field("content", &MemoryPayload::Content)};
  }
  friend bool operator==(const MemoryPayload&, const MemoryPayload&) = default;
};

struct SkillPayload {
  std::string Format;
  std::string Content;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("format", &SkillPayload::Format),
                      Field("content", &SkillPayload::Content)};
  }
  friend bool operator==(const SkillPayload&, const SkillPayload&) = default;
};

struct ToolPayload {
  std::string Format;
  std::string Content;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("format", &ToolPayload::Format),
                      Field("content", &ToolPayload::Content)};
  }
  friend bool operator==(const ToolPayload&, const ToolPayload&) = default;
};

// One block of a conversation entry's content: "text" (Text), "thinking" (Text) or non-text
// content in text form (Data).
struct ContentBlock {
  std::string Type;
  std::string Text;
  std::string Data;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple{Field("type", &ContentBlock::Type),
                      Field("text", &ContentBlock::Text, kOmitEmpty),
                      Field("data", &ContentBlock::Data, kOmitEmpty)};
  }
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

// One entry of a canonical conversation: "turn" (a user or assistant message), "tool_call",
// "tool_result" or "system_note".
struct ConversationEvent {
  std::string Type;
  base::Time Timestamp;
  std::vector<ContentBlock> Content;
  std::string Role;
  std::string CallID;
  std::string ToolName;
  base::RawJSON Input;
  bool IsError = false;
  std::vector<std::string> Tags;
  base::RawJSON NativeExtras;  // carried through unchanged for the agent that wrote it
  std::string BranchID;
  std::string SourceEventID;
  std::vector<std::string> MergedBranchIDs;
  std::string SnapshotState;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using E = ConversationEvent;
    return std::tuple{Field("type", &E::Type),
                      Field("timestamp", &E::Timestamp),
                      Field("content", &E::Content, kOmitEmpty),
                      Field("role", &E::Role, kOmitEmpty),
                      Field("call_id", &E::CallID, kOmitEmpty),
                      Field("tool_name", &E::ToolName, kOmitEmpty),
                      Field("input", &E::Input, kOmitEmpty),
                      Field("is_error", &E::IsError, kOmitEmpty),
                      Field("tags", &E::Tags, kOmitEmpty),
                      Field("native_extras", &E::NativeExtras, kOmitEmpty),
                      Field("branch_id", &E::BranchID, kOmitEmpty),
                      Field("source_event_id", &E::SourceEventID, kOmitEmpty),
                      Field("merged_branch_ids", &E::MergedBranchIDs, kOmitEmpty),
                      Field("snapshot_state", &E::SnapshotState, kOmitEmpty)};
  }
};

// Retention's marker on an attachment whose content was dropped; its blob may be collected.
struct EvictedInfo {
  base::Time At;
  std::string Reason;
  int64_t OriginalSize = 0;
  std::string ContentHash;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("at", &EvictedInfo::At), Field("reason", &EvictedInfo::Reason),
                      Field("originalSize", &EvictedInfo::OriginalSize),
                      Field("contentHash", &EvictedInfo::ContentHash)};
  }
};

struct Attachment {
  std::string Kind;
  std::string MimeType;
  std::string ContentHash;  // lower-case hex SHA-256 of the content; also names the blob
  int64_t Bytes = 0;        // the content's size
  std::string Filename;
  std::optional<EvictedInfo> Evicted;
  // The content, filled from the blob store; never part of the JSON.
  std::vector<uint8_t> Data;

  bool IsEvicted() const { return Evicted.has_value(); }

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple{Field("kind", &Attachment::Kind),
                      Field("mimeType", &Attachment::MimeType),
                      Field("contentHash", &Attachment::ContentHash),
                      Field("bytes", &Attachment::Bytes),
                      Field("filename", &Attachment::Filename, kOmitEmpty),
                      Field("evicted", &Attachment::Evicted, kOmitEmpty)};
  }
};

// A conversation payload: full ("tcf.conversation.v1"), delta ("tcf.conversation.delta.v1") or
// an opaque transcript in Content for the other conversation formats.
struct ConversationPayload {
  std::string Format;
  std::string Content;
  std::vector<ConversationEvent> Events;
  std::vector<Attachment> Attachments;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using P = ConversationPayload;
    return std::tuple{Field("format", &P::Format), Field("content", &P::Content, kOmitEmpty),
                      Field("events", &P::Events, kOmitEmpty),
                      Field("attachments", &P::Attachments, kOmitEmpty)};
  }
};

// ---- Events -----------------------------------------------------------------------------------

// Who made an event.
struct Provenance {
  std::string DeviceID;
  std::string SourceAgent;   // the agent's adapter name, or the system tool that made it
  std::string AgentVersion;  // "unknown" when not known
  std::string AdapterVersion;
  std::string CausedBy;  // the cause of a write-back made in reaction to another change

  static constexpr auto Fields() {
    using base::Field;
    using P = Provenance;
    return std::tuple{Field("deviceId", &P::DeviceID), Field("sourceAgent", &P::SourceAgent),
                      Field("agentVersion", &P::AgentVersion),
                      Field("adapterVersion", &P::AdapterVersion),
                      Field("causedBy", &P::CausedBy, base::kOmitEmpty)};
  }
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

// One entry of an artifact's hash-chained log. The field table is the canonical member order;
// the first eight members are always written, the rest only when not empty.
struct Event {
  std::string EventID;
  std::string ArtifactID;
  tcf::EventType Type;
  base::Time Timestamp;
  tcf::Provenance Provenance;
  base::RawJSON Payload;  // the payload record as JSON; empty is written as null
  std::string ParentHash;
  std::string Hash;
  std::string SnapshotState;  // "sha256:<hex>" on snapshot events
  std::string Branch;         // empty means main
  std::string ForkFromEventID;
  std::string ForkSourceBranch;
  std::string ForkOriginAgent;
  std::string ForkRationale;
  std::string MergeFromBranch;
  std::string MergeFromHash;
  std::string MergeStrategy;
  std::string MergeResolutionNotes;
  std::vector<std::string> EventTags;
  std::string AlignedHead;  // baseline: the other chain's event whose state it carries
  std::string AlignedEventID;

  // A folded conversation a reader attached (in memory only: never written, hashed or read).
  // DecodeConversationPayload prefers it to Payload.
  std::shared_ptr<const ConversationPayload> MaterializedConversation;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using E = Event;
    return std::tuple{Field("eventId", &E::EventID),
                      Field("artifactId", &E::ArtifactID),
                      Field("type", &E::Type),
                      Field("timestamp", &E::Timestamp),
                      Field("provenance", &E::Provenance),
                      Field("payload", &E::Payload),
                      Field("parentHash", &E::ParentHash),
                      Field("hash", &E::Hash),
                      Field("snapshotState", &E::SnapshotState, kOmitEmpty),
                      Field("branch", &E::Branch, kOmitEmpty),
                      Field("forkFromEventId", &E::ForkFromEventID, kOmitEmpty),
                      Field("forkSourceBranch", &E::ForkSourceBranch, kOmitEmpty),
                      Field("forkOriginAgent", &E::ForkOriginAgent, kOmitEmpty),
                      Field("forkRationale", &E::ForkRationale, kOmitEmpty),
                      Field("mergeFromBranch", &E::MergeFromBranch, kOmitEmpty),
                      Field("mergeFromHash", &E::MergeFromHash, kOmitEmpty),
                      Field("mergeStrategy", &E::MergeStrategy, kOmitEmpty),
                      Field("mergeResolutionNotes", &E::MergeResolutionNotes, kOmitEmpty),
                      Field("eventTags", &E::EventTags, kOmitEmpty),
                      Field("alignedHead", &E::AlignedHead, kOmitEmpty),
                      Field("alignedEventId", &E::AlignedEventID, kOmitEmpty)};
  }
};

// Whether a payload carries a full state: present and not the four characters null.
inline bool HasFullStatePayload(const base::RawJSON& payload) {
  return !payload.empty() && payload.Bytes != "null";
}

// A payload-bearing event: create, update or resolution, or a snapshot or baseline whose payload
// is a full state. Folding, LatestEventFormat and retention use this definition.
bool IsPayloadBearing(const Event& event);

// ---- The artifact record ----------------------------------------------------------------------

// One artifact's record (indented JSON file). Written exactly as given: the store does not fill
// in times, counts or heads when writing it.
// The head an event leaves on its branch, which an event appended after it names as its parent:
// a baseline moves the branch to the other chain's event it carries (AlignedHead), any other
// event to itself.
inline const std::string& HeadLeftBy(const Event& ev) {
  return ev.Type == kEventTypeBaseline ? ev.AlignedHead : ev.Hash;
}

struct Artifact {
  std::string TcfSchemaVersion;
  std::string ArtifactID;
  tcf::Kind Kind;
  tcf::Scope Scope;
  std::string NamespaceID;  // only with scope namespace
  std::string Name;
  std::string SourcePath;
  // A skill received from another device: the folder this device keeps it under (its files
  // carry no path here, and its Name stays empty as every received artifact's does).
  std::string SkillDir;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string RemoteOriginDeviceID;
  std::string RemoteSourceAgent;
  std::string HeadEventHash;  // head of main; empty before the first event
  uint64_t EventCount = 0;    // events of all branches
  bool Tombstoned = false;
  std::vector<std::string> Tags;  // kept sorted
  std::optional<project::ProjectInfo> Project;
  std::map<std::string, std::string> BranchHeads;                // branch -> head hash
  std::map<std::string, std::string> MaterializedBranchByAgent;  // agent -> branch
  std::vector<std::string> SyncedAgents;                         // kept sorted in byte order

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using A = Artifact;
    return std::tuple{Field("tcfSchemaVersion", &A::TcfSchemaVersion),
                      Field("artifactId", &A::ArtifactID),
                      Field("kind", &A::Kind),
                      Field("scope", &A::Scope),
                      Field("namespaceId", &A::NamespaceID, kOmitEmpty),
                      Field("name", &A::Name),
                      Field("sourcePath", &A::SourcePath, kOmitEmpty),
                      Field("skillDir", &A::SkillDir, kOmitEmpty),
                      Field("createdAt", &A::CreatedAt),
                      Field("updatedAt", &A::UpdatedAt),
                      Field("remoteOriginDeviceId", &A::RemoteOriginDeviceID, kOmitEmpty),
                      Field("remoteSourceAgent", &A::RemoteSourceAgent, kOmitEmpty),
                      Field("headEventHash", &A::HeadEventHash),
                      Field("eventCount", &A::EventCount, kOmitEmpty),
                      Field("tombstoned", &A::Tombstoned, kOmitEmpty),
                      Field("tags", &A::Tags, kOmitEmpty),
                      Field("project", &A::Project, kOmitEmpty),
                      Field("branchHeads", &A::BranchHeads, kOmitEmpty),
                      Field("materializedBranchByAgent", &A::MaterializedBranchByAgent, kOmitEmpty),
                      Field("syncedAgents", &A::SyncedAgents, kOmitEmpty)};
  }
};

// ---- Payload encoding and decoding ------------------------------------------------------------

// The compact JSON of a payload record, for an event's Payload. Fails only for invalid raw JSON
// members or times outside years 0..9999: "tcf: encode payload: <cause>".
base::Result<base::RawJSON> EncodePayload(const MemoryPayload& payload);
base::Result<base::RawJSON> EncodePayload(const SkillPayload& payload);
base::Result<base::RawJSON> EncodePayload(const ToolPayload& payload);
base::Result<base::RawJSON> EncodePayload(const ConversationPayload& payload);

// The (format, content) of an event's payload. A null payload gives empty members; an empty one
// (no bytes) and a payload that does not decode fail with
// "tcf: decode memory payload (event <id>): <cause>" (skill, tool alike).
base::Result<MemoryPayload> DecodeMemoryPayload(const Event& event);
base::Result<SkillPayload> DecodeSkillPayload(const Event& event);
base::Result<ToolPayload> DecodeToolPayload(const Event& event);

// The event's conversation: a copy of the attached MaterializedConversation when there is one
// (its lists are the caller's to change), else the decoded payload;
// "tcf: decode conversation payload (event <id>): <cause>".
base::Result<ConversationPayload> DecodeConversationPayload(const Event& event);
// The same to read only: the attached MaterializedConversation itself (no copy) when there is
// one, else the decoded payload.
base::Result<std::shared_ptr<const ConversationPayload>> SharedConversationPayload(
    const Event& event);

// The `format` of the newest payload-bearing event (events in log order). Older events are not
// consulted: nullopt when there is no payload-bearing event, or when the newest one's payload
// does not decode or names no format.
std::optional<std::string> LatestEventFormat(std::span<const Event> events);

}  // namespace torvelin::tcf
