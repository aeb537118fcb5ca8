#pragma once
// Opaque artifacts: a native file carried into the canonical store whole. The adapter turns the
// file's bytes into a payload (the encoder); these helpers find or create the artifact that
// stands for the file, skip a payload equal to the last one, append the "create" or "update"
// event, and on the way back replay the log into native bytes (the decoder) and write them.
//
// No lock of their own: the sync engine serialises imports of one path, and the store refuses an
// append whose parent is not the branch head, so a concurrent change makes the later import fail
// instead of forking the log.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/provenance.h"
#include "internal/agentfile/agentfile.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/records.h"

namespace torvelin::tcf {
class Store;
}

namespace torvelin::adapter {

// The file's bytes -> the payload's JSON (a Memory/Skill/ToolPayload), or an error.
using Encoder = std::function<base::Result<base::RawJSON>(std::string_view bytes)>;
// An event -> the native content it carries, or an error.
using Decoder = std::function<base::Result<std::string>(const tcf::Event& event)>;

// What an import committed: the artifact IDs (one, or none when the file was passed over) and
// the ID of the artifact's newest event after the import (the appended one, or the existing last
// one when nothing changed).
struct OpaqueImport {
  std::vector<std::string> IDs;
  std::string HeadEventID;
};

// Imports the file at path (made absolute) as an artifact of kind. A new file gets a new record
// placed by PlaceNewArtifact and a "create" event; a known one (same source path) an "update"
// parented on its main head; a payload equal byte for byte to the last event's appends nothing.
// Errors: "adapter: import cancelled: <cause>", "adapter: resolve path: <cause>", "adapter: read
// %s: <cause>", "adapter: encode payload: <cause>"; the store's errors unwrapped. A failed append
// removes a record the call created.
base::Result<std::vector<std::string>> ImportOpaque(const base::Context& ctx, tcf::Store& store,
                                                    std::string_view kind, const std::string& path,
                                                    const Encoder& encode,
                                                    const ProvenanceArgs& prov);
base::Result<OpaqueImport> ImportOpaqueWithHeadEvent(const base::Context& ctx, tcf::Store& store,
                                                     std::string_view kind, const std::string& path,
                                                     const Encoder& encode,
                                                     const ProvenanceArgs& prov);
// The same with the content given instead of read (path still names the file).
base::Result<std::vector<std::string>> ImportOpaqueContent(
    const base::Context& ctx, tcf::Store& store, std::string_view kind, const std::string& path,
    std::string_view content, const Encoder& encode, const ProvenanceArgs& prov);
base::Result<OpaqueImport> ImportOpaqueContentWithHeadEvent(
    const base::Context& ctx, tcf::Store& store, std::string_view kind, const std::string& path,
    std::string_view content, const Encoder& encode, const ProvenanceArgs& prov);

// The first import of the file at path (absolute), whose payload write hands over a piece at a
// time straight into the store's line (tcf::Store::AppendEventWithStreamedPayload): a new record
// as above and its "create" event. Fails "adapter: import <path>: an artifact already has this
// path" when one does (its payload is to be decided against what it holds); a failed append
// removes the record. With at given, it tells where the append left the log.
base::Result<OpaqueImport> ImportNewOpaqueStreamed(
    const base::Context& ctx, tcf::Store& store, std::string_view kind, const std::string& abs_path,
    const tcf::PayloadWriter& write, const ProvenanceArgs& prov, tcf::AppendedLine* at = nullptr);

// The size of the file at abs_path when it is a regular file of at least min_bytes that no
// artifact of kind has as its path yet: a first import that may stream it into the store (above).
// nullopt otherwise.
base::Result<std::optional<int64_t>> NewLongFileToStream(const tcf::Store& store,
                                                         std::string_view kind,
                                                         const std::string& abs_path,
                                                         int64_t min_bytes);

// True when the artifact's last event exists and its payload is byte for byte payload: an import
// of it would change nothing and appends nothing.
base::Result<bool> EventPayloadUnchanged(const tcf::Store& store, std::string_view kind,
                                         std::string_view artifact_id,
                                         const base::RawJSON& payload);

// The parent for an append on main: the hash of the log's last event when it is on main (a
// baseline's aligned head), written into record's HeadEventHash and BranchHeads["main"] when the
// record lagged; the recorded head when the last event is on a side branch (the store's main head
// when the record has none). A null record gives "". Only record (in memory) is changed.
base::Result<std::string> RefreshMainBranchHead(const tcf::Store& store, std::string_view kind,
                                                tcf::Artifact* record);

// The artifact's current content: the log folded in order (create, update, resolution and a
// snapshot with a payload set it through decode; a redaction empties it). Only main-branch
// events count: content written on a side branch is not the artifact's main content. The newest
// main event that sets or empties the content decides the fold: when it is among the log's last
// few events (each of them with its own hash intact) nothing before them is read. A log whose
// chain does not verify, or whose active part sets nothing, is folded again with its compacted
// part in front. A tombstoned record gives ("", true). Errors: "adapter: read artifact: <cause>",
// "adapter: read events: <cause>", "adapter: no events for artifact %s", "adapter: <cause>"
// (decoder), "adapter: read events including compacted: <cause>", "adapter: event log is invalid:
// <cause>".
struct ReplayedContent {
  std::string Content;
  bool Tombstoned = false;
};
base::Result<ReplayedContent> ReplayOpaqueContent(const tcf::Store& store, std::string_view kind,
                                                  std::string_view artifact_id,
                                                  const Decoder& decode);
// The same for a record the caller has just read (its kind, ID and tombstone are used).
base::Result<ReplayedContent> ReplayOpaqueContent(const tcf::Store& store,
                                                  const tcf::Artifact& record,
                                                  const Decoder& decode);

// A tool artifact's format and content, replayed the same way (no tombstone test); a redaction
// empties the content and keeps the last format.
struct ReplayedTool {
  std::string Format;
  std::string Content;
};
base::Result<ReplayedTool> ReplayToolPayload(const tcf::Store& store,
                                             std::string_view tool_artifact_id);

// Writes the replayed content to dest_path (folders 0755, file 0644, through the atomic writer,
// which leaves an identical file untouched). ErrArtifactTombstoned for a tombstoned artifact;
// "adapter: export cancelled: <cause>", "adapter: mkdir dest: <cause>"; replay and write errors
// unwrapped.
[[nodiscard]] base::Error ExportOpaque(const base::Context& ctx, const tcf::Store& store,
                                       std::string_view kind, std::string_view artifact_id,
                                       const std::string& dest_path, const Decoder& decode,
                                       const agentfile::Place& place = {});
// The same for a record the caller has just read.
[[nodiscard]] base::Error ExportOpaque(const base::Context& ctx, const tcf::Store& store,
                                       const tcf::Artifact& record, const std::string& dest_path,
                                       const Decoder& decode, const agentfile::Place& place = {});

// Writes a native file as every export does: the folders with their parents (0755; failure
// "adapter: mkdir dest: <cause>"), the folder holding each one created flushed, then the bytes
// through the atomic writer (0644), which leaves an identical file untouched. A return without
// error survives a power cut: the file, its folder's entry for it and every folder created for
// it are on disk. The destination is replaced only while it is still the file found
// when the write began: a save that lands meanwhile is kept and the write fails with
// ErrDestinationChanged.
// The destination is read first through agentfile at place: one it refuses (not a regular file,
// a link its place does not allow, not valid UTF-8) is left as it is and the refusal returned;
// a permitted link stays a link: the file it leads to is replaced.
// A destination the context says was seen otherwise (SeenDestination) is left as it is too.
[[nodiscard]] base::Error WriteNativeFile(const std::string& dest_path, std::string_view bytes,
                                          const agentfile::Place& place = {},
                                          const base::Context& ctx = base::Background());
// WriteNativeFile with the bytes composed from the destination as it was read (Identity.exists
// false for a missing file).
[[nodiscard]] base::Error WriteNativeFileWith(
    const std::string& dest_path,
    const std::function<std::string(const agentfile::Contents&)>& compose,
    const agentfile::Place& place = {}, const base::Context& ctx = base::Background());
// The one seam below the folders a native write creates, for counting in tests: each folder is
// created with Mkdir, and the folder holding it is then made durable with FlushFolder.
class NativeFolderOps {
 public:
  virtual ~NativeFolderOps() = default;
  // mkdir(2): 0 or -1 with errno.
  virtual int Mkdir(const std::string& path, mode_t mode);
  // fsync(2) of the folder at path (opened following links, as the file's own folder is);
  // a file system that cannot flush a folder has nothing to flush.
  virtual base::Error FlushFolder(const std::string& path);
};

// Replaces the folder operations for the whole process; nullptr restores the real ones. Tests
// only.
void SetNativeFolderOpsForTest(std::shared_ptr<NativeFolderOps> ops);

// ErrDestinationChanged (with the path) when the context says dest was seen otherwise than now,
// the identity of the file just read there.
[[nodiscard]] base::Error CheckSeenDestination(const base::Context& ctx, const std::string& dest,
                                               const atomicfile::FileIdentity& now);

// Writes a native file composed from what it holds now: compose gets the destination's current
// text (nullopt when it does not exist) and gives the whole new text; the destination is read
// and replaced at place as WriteNativeFile does, only while it is still the file read
// (ErrDestinationChanged otherwise). A text equal to the current one writes nothing; a compose
// error is returned and nothing is written. A destination the context says was seen otherwise
// (SeenDestination) is left as it is too.
[[nodiscard]] base::Error RewriteNativeFile(
    const std::string& dest_path, const agentfile::Place& place,
    const std::function<base::Result<std::string>(const std::optional<std::string>& current)>&
        compose,
    const base::Context& ctx = base::Background());

// Writes a memory file back into an agent without losing what the user saved meanwhile: the
// destination is read together with its identity; content equal to text writes nothing, and so
// does a blank text over a non-empty file (an export never empties a memory file), which fails
// with ErrBlankMemoryKept; otherwise the folders are made as WriteNativeFile does and the file is
// replaced only if it still has the identity read
// (created without replacing when it was absent). A destination changed in between fails with
// ErrDestinationChanged and is left as the other writer left it. The destination is read and
// replaced at place as WriteNativeFile does.
[[nodiscard]] base::Error WriteMemoryFile(const std::string& dest_path, std::string_view text,
                                          const agentfile::Place& place = {},
                                          const base::Context& ctx = base::Background());

}  // namespace torvelin::adapter
