#pragma once
// Canonical conversation import and export. An adapter parses its native session file into
// canonical conversation events; the import decides what reaches the conversation artifact
// (keyed by the file's absolute path): nothing, a delta ("tcf.conversation.delta.v1") of the
// events that are new, or the full list ("tcf.conversation.v1"). It never rolls the canonical
// conversation back. The export replays the artifact into native bytes.
//
// The import runs on the opaque import core (opaque.h) with an encoder built here. The sync
// engine holds its lock for the native path around the import, so imports of one path do not
// overlap; the store serialises appends and checks parents.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/conversation_events.h"
#include "internal/adapter/provenance.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/tcf/core/records.h"

namespace torvelin::tcf {
class Store;
}

namespace torvelin::adapter {

// Native file bytes -> canonical events.
using ConversationBytesParser =
    std::function<base::Result<std::vector<tcf::ConversationEvent>>(std::string_view bytes)>;
// Absolute native path -> canonical events handed to use (the adapter reads the file itself; the
// events may be the adapter's own cached list, so use keeps no reference to them).
using ConversationPathParser = std::function<base::Error(
    const std::string& abs_path, const std::function<void(ConversationEvents events)>& use)>;
// Canonical events -> the native file's bytes.
using CanonicalConversationDecoder =
    std::function<base::Result<std::string>(ConversationEvents events)>;
// An event whose only filled field is Payload (a conversation payload of another format) -> the
// native text.
using LegacyConversationDecoder = std::function<base::Result<std::string>(const tcf::Event& event)>;

// The prefix of the branches that keep a diverged native session's events.
inline constexpr char kDivergedBranchPrefix[] = "diverged-";

// Imports the native session at path. Success gives the conversation's ID (also when nothing was
// new). When native and canonical each hold turns the other lacks, nothing is appended to main:
// the native events are kept whole on the branch "diverged-<first 12 digits of their turns
// hash>" forked from main's head, and the import fails with an error that wraps
// ErrTurnsDiverged and names that branch, so that the agent's status shows it.
base::Result<std::vector<std::string>> ImportCanonicalConversation(
    const base::Context& ctx, tcf::Store& store, const std::string& path,
    const ConversationBytesParser& parse, const ProvenanceArgs& prov);
// Where the store stood when a native session's events were found to be exactly what its
// conversation folds to: the hash of the log's newest event then, and the log's size and
// modification time (nanoseconds) then. StoreHead "" for none.
struct ConversationStoreMatch {
  std::string StoreHead;
  std::int64_t LogSize = -1;
  std::int64_t LogModNano = 0;
};

// The same with the path parser; nothing is read here. With matched given, it is set to where the
// store stands when, after the import, the conversation folds to exactly the events handed to
// use (a new conversation, one the events continue, or one equal to them), and left empty
// otherwise.
base::Result<std::vector<std::string>> ImportCanonicalConversationFile(
    const base::Context& ctx, tcf::Store& store, const std::string& path,
    const ConversationPathParser& parse, const ProvenanceArgs& prov,
    ConversationStoreMatch* matched = nullptr);

// Imports the events a native session gained behind a store match without reading its earlier
// events or the conversation's log: while the log is still as the match says (its size and
// modification time), a delta of tail parented on match.StoreHead is appended (nothing for an
// empty tail), and the match of the session as it is now returned with the conversation's ID.
// nullopt when the log has changed since or the path has no conversation: the caller imports the
// whole session.
struct ConversationTailImport {
  std::vector<std::string> IDs;
  ConversationStoreMatch Match;
};
base::Result<std::optional<ConversationTailImport>> ImportConversationTail(
    const base::Context& ctx, tcf::Store& store, const std::string& path,
    const ConversationStoreMatch& match, ConversationEvents tail, const ProvenanceArgs& prov);

// The artifact's native content; tombstoned (and empty content) for a redacted artifact.
struct ConversationReplay {
  std::string Content;
  bool Tombstoned = false;
};
base::Result<ConversationReplay> ReplayCanonicalConversationContent(
    const tcf::Store& store, const std::string& artifact_id,
    const CanonicalConversationDecoder& decode, const LegacyConversationDecoder& legacy);

// Replays the artifact and writes it to dest_path (folders 0755, file 0644, atomically).
// ErrArtifactTombstoned for a redacted artifact; nothing is written on any failure.
[[nodiscard]] base::Error ExportCanonicalConversation(const base::Context& ctx, tcf::Store& store,
                                                      const std::string& artifact_id,
                                                      const std::string& dest_path,
                                                      const CanonicalConversationDecoder& decode,
                                                      const LegacyConversationDecoder& legacy);

// ---- Steps of the import, exposed for tests and benchmarks --------------------------------------

// The payload for the incoming events of the native file at abs_path: the full list for a new path;
// a delta when the last event (a full state, or a delta of the same agent) or the folded head
// decides one; ErrNoNewerTurns when nothing is new; a delta of the divergent native tail, or
// "<ErrTurnsDiverged>: current has <n> visible turns/<n> events; import has <n> visible turns/<n>
// events" wrapping ErrTurnsDiverged, when the import would regress; the full list when the head
// does not fold to a full conversation or nothing else decides.
base::Result<base::RawJSON> CanonicalConversationPayloadForEvents(const tcf::Store& store,
                                                                  const std::string& abs_path,
                                                                  ConversationEvents incoming,
                                                                  std::string_view agent);

}  // namespace torvelin::adapter
