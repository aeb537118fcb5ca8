#pragma once
// The contract between the sync engine and every agent adapter.
//
// The engine holds adapters as Adapter values and never learns their concrete types. Optional
// behaviour is offered through one-method extension interfaces below; an adapter implements an
// extension by also deriving from it, and the engine finds it with Extension<T>(adapter), a
// dynamic_cast. Every method may be called from several tasks at once: an adapter guards its
// own mutable state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/types.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tcf/core/records.h"

namespace torvelin::tcf {
class Store;
}

namespace torvelin::adapter {

class Adapter {
 public:
  virtual ~Adapter() = default;

  // Static description; its BasenameToKind decides which files the adapter claims.
  // (Qualified: inside the class the name Capabilities is this method.)
  virtual adapter::Capabilities Capabilities() const = 0;
  // An error or Installed false means the agent is absent.
  virtual base::Result<Discovery> Discover() = 0;
  // Writes the artifact's current content in the agent's native form to exactly dest_path,
  // creating folders. ErrArtifactTombstoned: the artifact is redacted and nothing was written.
  [[nodiscard]] virtual base::Error Export(const base::Context& ctx, tcf::Store& store,
                                           const std::string& artifact_id,
                                           const std::string& dest_path) = 0;
  // False: this agent cannot write a payload of that format (the engine skips it silently).
  virtual bool HandlesFormat(const tcf::Kind& kind, const std::string& format) = 0;
  // The artifacts committed from the file (possibly none). ErrFileNotHandled: not this
  // adapter's file; any other error is a failed import.
  virtual base::Result<std::vector<std::string>> Import(const base::Context& ctx, tcf::Store& store,
                                                        const std::string& path) = 0;
  // The agent name, equal to Capabilities().Name.
  virtual std::string Name() const = 0;
  // The native file holding the artifact in this agent; nullopt when it has no native place here.
  // project_dir may be empty.
  virtual base::Result<std::optional<std::string>> NativePath(const tcf::Artifact& artifact,
                                                              const std::string& project_dir) = 0;
  // The adapter's version, written into every event's adapterVersion.
  virtual std::string Version() const = 0;
};

// Finds an optional extension of an adapter: null when the adapter does not implement it.
template <class Ext>
Ext* Extension(Adapter& a) {
  return dynamic_cast<Ext*>(&a);
}
template <class Ext>
const Ext* Extension(const Adapter& a) {
  return dynamic_cast<const Ext*>(&a);
}

// The answer of the session extensions: OK with the session's path when done (or planned); OK
// false is a decline, recorded for Path when it is not empty, with Reason when one is given.
struct SessionAnswer {
  std::string Path;
  bool OK = false;
  SessionDeclineReason Reason;  // only set by the *Reason variants
};

// The answer of InspectConversationSessionSource.
struct SessionSourceInspection {
  bool Presents = false;
  bool Inspected = false;
  SessionDeclineReason Reason;
};

// ---- Optional extensions (each one method, but for the session file layout) ------------------

class ConversationDocTarget {
 public:
  virtual ~ConversationDocTarget() = default;
  // Folder into which conversations are rendered as one Markdown document per branch; nullopt
  // when the adapter does not render them.
  virtual std::optional<std::string> ConversationDocDir() = 0;
};

class ConversationSessionTarget {
 public:
  virtual ~ConversationSessionTarget() = default;
  // Writes or refreshes the native session that presents the head event's branch. source_agent:
  // the agent the conversation came from ("torvelin" when unknown).
  virtual base::Result<SessionAnswer> MaterializeConversationSession(
      const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) = 0;
};

class ConversationSessionPathTarget {
 public:
  virtual ~ConversationSessionPathTarget() = default;
  // Where the branch's native session lies or would lie, without writing. OK false with an empty
  // path: nothing to write.
  virtual base::Result<SessionAnswer> ConversationSessionPath(const tcf::Artifact& artifact,
                                                              const tcf::Event& head,
                                                              const std::string& source_agent) = 0;
};

class ArtifactExporter {
 public:
  virtual ~ArtifactExporter() = default;
  // Export of the artifact as the caller has just read its record: the same write as Export,
  // without finding the record (and its kind) again.
  [[nodiscard]] virtual base::Error ExportArtifact(const base::Context& ctx, tcf::Store& store,
                                                   const tcf::Artifact& artifact,
                                                   const std::string& dest_path) = 0;
};

class NativeMirrorTarget {
 public:
  virtual ~NativeMirrorTarget() = default;
  // Further destinations that receive the same content (worktree copies of a project file).
  virtual base::Result<std::vector<std::string>> NativeMirrorPaths(
      const tcf::Artifact& artifact, const std::string& project_dir,
      const std::string& native_path) = 0;
};

class NativeMirrorTopologySource {
 public:
  virtual ~NativeMirrorTopologySource() = default;
  // Changes when the set of mirrors changes.
  virtual std::string NativeMirrorTopologyToken() = 0;
};

// How the engine's session scans find an agent's changed session files between file events.
enum class SessionScanStyle {
  // Sessions kept in ROOT/YYYY/MM/DD folders: the scan lists the days around today and takes a
  // file once the agent judges it ready; a small file takes the fast import lane beside the large
  // ones, of which one is imported at a time.
  kDatedFolders,
  // A session file the engine has just imported or written stays hot for a window and is checked
  // again once it has settled.
  kHotFiles,
};

class SessionFileLayout {
 public:
  virtual ~SessionFileLayout() = default;
  // True when path (backslashes read as slashes) lies in this agent's session folders: the
  // session-file size limit applies to it instead of the artifact one, and the scan of
  // SessionScan() covers it.
  virtual bool HoldsSessionFile(const std::string& path) const = 0;
  virtual SessionScanStyle SessionScan() const = 0;
  // kDatedFolders: true when root is a folder of this agent's sessions kept by day.
  virtual bool DatedSessionRoot(const std::string& root) const = 0;
  // kDatedFolders: whether the session file at path, read safely and at most max_bytes of it,
  // holds enough to import now (false while the agent is still writing its first turn).
  virtual base::Result<bool> SessionFileReady(const std::string& path, int64_t max_bytes) = 0;
  // For the one-time upgrade of an older import scan cache, which forgets the fingerprints of the
  // files these name so that they are imported again under the current rules.
  // True when path is a session file this system wrote for a conversation's main branch (any
  // folder: only its first line decides).
  virtual bool GeneratedMainSession(const std::string& path) const = 0;
  // True when path is a conversation session the agent itself wrote that older releases may
  // have imported wrongly; the newest of them are imported again, within a byte budget.
  virtual bool ReimportAfterScanCacheUpgrade(const std::string& path) const = 0;
};

class RuntimeDiscoverable {
 public:
  virtual ~RuntimeDiscoverable() = default;
  // The roots a surface would have once installed, so that they are watched beforehand.
  virtual Discovery CandidateDiscovery() = 0;
};

class WatchedRootsChooser {
 public:
  virtual ~WatchedRootsChooser() = default;
  // The part of a discovery the daemon's file watchers cover, for an agent that watches less
  // than it discovers (one whose database has a poller of its own watches only some folders).
  virtual Discovery WatchedRoots(const Discovery& discovered) = 0;
};

class LegacyEchoRepairSource {
 public:
  virtual ~LegacyEchoRepairSource() = default;
  // The agent whose assistant turn older releases echoed into this agent's sessions. The engine
  // takes the authenticated three-event pattern (this agent, that agent, this agent's tagged
  // repair) as one correction instead of a conflict.
  virtual std::string LegacyEchoPeer() const = 0;
};

class NativeMirrorFirstContactGuard {
 public:
  virtual ~NativeMirrorFirstContactGuard() = default;
  // Asked before the first write into an existing mirror file the engine has not seen: true
  // allows the overwrite.
  virtual base::Result<bool> NativeMirrorFirstContactSafe(tcf::Store& store,
                                                          const tcf::Artifact& artifact,
                                                          const std::string& mirror_path) = 0;
};

class DeviceIDSetter {
 public:
  virtual ~DeviceIDSetter() = default;
  // The device identity written into the deviceId of later events; may come at any time.
  virtual void SetDeviceID(const std::string& device_id) = 0;
};

class ConversationSessionDeclineReporter {
 public:
  virtual ~ConversationSessionDeclineReporter() = default;
  // MaterializeConversationSession with the reason of a decline; preferred when present.
  virtual base::Result<SessionAnswer> MaterializeConversationSessionReason(
      const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) = 0;
};

// One pass over a conversation state's events, oldest first, each handed on alone (a long
// conversation's state read from its line in pieces): an error of each ends the pass and is
// returned. Every pass gives the same events.
using ConversationEventPass =
    std::function<base::Error(const std::function<base::Error(tcf::ConversationEvent&&)>& each)>;

class ConversationSessionStreamTarget {
 public:
  virtual ~ConversationSessionStreamTarget() = default;
  // Where MaterializeConversationSessionStreamed would write head's branch; nullopt when that
  // road does not take it.
  virtual base::Result<std::optional<std::string>> StreamedConversationSessionPath(
      const tcf::Artifact& artifact, const tcf::Event& head) = 0;
  // MaterializeConversationSessionReason for a head without its payload, a full
  // "tcf.conversation.v1" state whose events the passes give: nullopt when this road does not take
  // it (a session that exists already, a state it cannot read twice alike, ...), and nothing was
  // written; the caller writes it from the fold then.
  virtual base::Result<std::optional<SessionAnswer>> MaterializeConversationSessionStreamed(
      const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent,
      const ConversationEventPass& events) = 0;
};

class ConversationMirrorRepairReporter {
 public:
  virtual ~ConversationMirrorRepairReporter() = default;
  // True: the engine may repair forked native mirrors of this agent.
  virtual bool ForkedMirrorRepairEnabled() = 0;
};

class ConversationSessionPathDeclineReporter {
 public:
  virtual ~ConversationSessionPathDeclineReporter() = default;
  // ConversationSessionPath with the reason of a decline; preferred when present.
  virtual base::Result<SessionAnswer> ConversationSessionPathReason(
      const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) = 0;
};

// What a session write left behind: the file before it and after it (sizes, modification times
// in Unix nanoseconds; Created when there was none before), told only when the writer knows that
// nobody else wrote in between, so that the file after is the file before with this write's rows
// behind it.
struct WrittenSession {
  bool Created = false;
  std::int64_t SizeBefore = 0, ModNanoBefore = 0;
  std::int64_t Size = 0, ModNano = 0;
};

class ConversationSessionWriteReporter {
 public:
  virtual ~ConversationSessionWriteReporter() = default;
  // The last write of path by MaterializeConversationSession(Reason), while path is still as it
  // left it; none when it wrote nothing, or when that is not known.
  virtual std::optional<WrittenSession> LastSessionWrite(const std::string& path) = 0;
};

// A session target's own last write of a conversation's branch: the session file and the own
// hash of the store event whose conversation it then held.
struct SessionBehindWrite {
  std::string Path;
  std::string StoreHead;
};

// A session target that remembers which store event each of its writes presented, so that the
// next write appends the turns of the events after it alone, without the conversation being
// folded whole (a long conversation's write after a restart). The engine falls back to
// MaterializeConversationSession whenever this road gives no answer.
class ConversationSessionTailTarget {
 public:
  virtual ~ConversationSessionTailTarget() = default;
  // The last write of the conversation's branch ("main" for now) while the session file still has
  // the size and modification time that write left; none when that is not known.
  virtual std::optional<SessionBehindWrite> ConversationSessionBehindWrite(
      const tcf::Artifact& artifact, const std::string& branch) = 0;
  // Appends behind that write the turns of deltas, the conversation's events after at.StoreHead up
  // to head (oldest first; head's own payload is not looked at). nullopt, with nothing written,
  // when the session is not, or may not be, exactly what that write left, or head's session lies
  // elsewhere; otherwise the answer MaterializeConversationSession would give.
  virtual base::Result<std::optional<SessionAnswer>> AppendConversationSessionTurns(
      const tcf::Artifact& artifact, const tcf::Event& head, const SessionBehindWrite& at,
      const std::vector<tcf::ConversationPayload>& deltas, const std::string& source_agent) = 0;
  // The same for a head that is a full "tcf.conversation.v1" state (without its payload), its
  // events given by the passes: the turns behind the ones that write left are appended when the
  // state's first turns are exactly those; nullopt, with nothing written, otherwise.
  virtual base::Result<std::optional<SessionAnswer>> AppendConversationSessionStateTurns(
      const tcf::Artifact& artifact, const tcf::Event& head, const SessionBehindWrite& at,
      const ConversationEventPass& events, const std::string& source_agent) = 0;
};

// An agent whose session writer remembers what its own writes left in each session file, so
// that the next write appends behind them without reading the file again. The engine names, once
// before the first write, the file beside its scan cache where that memory outlives a restart,
// and saves it when it stops. Every entry is checked against the session file before it is
// trusted; a file that does not match is read whole as without it.
class SessionWriteMemory {
 public:
  virtual ~SessionWriteMemory() = default;
  // Loads what the file holds (nothing when it is missing, unreadable or of another form) and
  // saves there from now on.
  virtual void KeepSessionWritesIn(const std::string& file) = 0;
  // Writes what is remembered now, when it differs from what the file holds.
  [[nodiscard]] virtual base::Error SaveSessionWrites() = 0;
};

class ConversationSessionSourceInspector {
 public:
  virtual ~ConversationSessionSourceInspector() = default;
  // Inspected and not Presents with "diverged", "forked_mirror" or "chain_unspanned": the origin
  // session cannot present the canonical conversation and the engine queues its repair.
  virtual base::Result<SessionSourceInspection> InspectConversationSessionSource(
      const tcf::Artifact& artifact, const tcf::Event& head) = 0;
  // Whether the origin session is known, without the conversation's log or the session being
  // read whole, to need no repair for the conversation as its log stands now (the log's size
  // and modification time, in nanoseconds): then inspecting it would queue nothing. false when
  // that is not known.
  virtual base::Result<bool> ConversationSessionSourceNeedsNoRepair(
      const tcf::Artifact& /*artifact*/, int64_t /*log_size*/, int64_t /*log_mod_nano*/) {
    return false;
  }
};

// ---- Views of the secret store ------------------------------------------------------------------
// One store object implements all four; a method declared by several views is overridden once.

class SecretsReader {
 public:
  virtual ~SecretsReader() = default;
  virtual base::Result<std::string> Get(const std::string& artifact_id, const std::string& key) = 0;
  virtual base::Result<std::vector<std::string>> ListForArtifact(
      const std::string& artifact_id) = 0;
};

class SecretsUnlinker {
 public:
  virtual ~SecretsUnlinker() = default;
  [[nodiscard]] virtual base::Error DeleteForArtifact(const std::string& artifact_id) = 0;
  [[nodiscard]] virtual base::Error UnlinkToolSecret(const std::string& name,
                                                     const std::string& tool_artifact_id) = 0;
};

class SecretsReconciler {
 public:
  virtual ~SecretsReconciler() = default;
  [[nodiscard]] virtual base::Error Delete(const std::string& artifact_id,
                                           const std::string& key) = 0;
  virtual base::Result<std::string> Get(const std::string& artifact_id, const std::string& key) = 0;
  virtual base::Result<std::vector<std::string>> ListForArtifact(
      const std::string& artifact_id) = 0;
  [[nodiscard]] virtual base::Error UnlinkToolSecret(const std::string& name,
                                                     const std::string& tool_artifact_id) = 0;
};

class SecretsWriter {
 public:
  virtual ~SecretsWriter() = default;
  [[nodiscard]] virtual base::Error AddUsedByTool(const std::string& name,
                                                  const std::string& tool_artifact_id) = 0;
  [[nodiscard]] virtual base::Error Delete(const std::string& artifact_id,
                                           const std::string& key) = 0;
  virtual base::Result<std::vector<std::string>> ListForArtifact(
      const std::string& artifact_id) = 0;
  [[nodiscard]] virtual base::Error Put(const std::string& artifact_id, const std::string& key,
                                        const std::string& value) = 0;
  [[nodiscard]] virtual base::Error UnlinkToolSecret(const std::string& name,
                                                     const std::string& tool_artifact_id) = 0;
};

}  // namespace torvelin::adapter
