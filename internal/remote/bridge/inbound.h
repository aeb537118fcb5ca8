#pragma once
// The inbound half of the remote bridge: events that the user's other devices published arrive
// from the relay one RemoteEvent each and are imported into the canonical store. For every event
// the importer opens and authenticates the envelope (signed versions 2 and 3 against the scope's
// verified roster, or the legacy version 1 with this device's key), binds the outer fields to what
// the envelope protects (inbound_outer.h), drops echoes and events already stored, makes the
// artifact's record when the artifact is new here, appends the event, settles an event whose
// parent is not this device's head, and writes the result into the local agents. Each event gets
// one ImportOutcome, which the daemon's inbound pipeline turns into its acknowledgement.
//
// Two modes: materializing (imports are written into the agents at once, without strictness) and
// canonical-only, the durable mode (nothing is written into the agents; the outer checks are
// strict; a retained clear is refused; a second, different conflict of an artifact is an error).
//
// An event whose parent this device never saw never deletes anything: when the local head was
// authored on this device a conflict is recorded (the local edit is kept and named), otherwise the
// inbound event is adopted as a baseline of its branch (the whole local history and every side
// branch stay; the branch's head moves to the inbound hash, and the record's event count grows by
// one, as the log does). An existing record is only ever extended by events authenticated for its
// own scope and namespace. A legacy envelope authenticates no sender, so a tool (an MCP server
// command the agents run) is never taken from one.
//
// Concurrency: batches may overlap (pushed deliveries and the pull driver run on different
// tasks). Each batch holds the read side of the engine's native-restore gate throughout; appends
// to one artifact are serialised by the store; no other lock is held across an open.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/base/log.h"
#include "internal/conflicts/conflicts.h"
#include "internal/crypto/x25519.h"
#include "internal/keyrotation/key_store.h"
#include "internal/project/project_info.h"
#include "internal/project/registry.h"
#include "internal/remote/bridge/inbound_evidence.h"
#include "internal/remote/bridge/providers.h"
#include "internal/remote/bridge/remote_heads.h"
#include "internal/remote/wire/records.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::remote::bridge {

enum class ImportOutcome : int {
  kApplied = 0,                // appended, merged, adopted, recorded as a conflict, or skipped
                               // as stale or older than the local history
  kAlreadyPresent = 1,         // stored already (or an identical state); an own echo
  kAuthenticatedNoop = 2,      // authentic, but nothing for this device
  kRejected = 3,               // malformed, unauthenticated, forged or contradicting itself
  kLocalStateUnavailable = 4,  // cannot be completed now; a retry may succeed
  kMissingParent = 5,          // a live conversation delta whose parent is not the head here
};

// One event's outcome; 3 and 4 always carry an error, the others never.
struct InboundResult {
  ImportOutcome Outcome = ImportOutcome::kApplied;
  base::Error Err;
};

inline constexpr char kTopicInboundError[] = "remote.inbound_error";
inline constexpr char kTopicInboundConflict[] = "remote.inbound_conflict";
inline constexpr char kTopicInboundRegressionSkipped[] = "remote.inbound_regression_skipped";
inline constexpr char kTopicHashMismatch[] = "remote.hash_mismatch";
inline constexpr char kTopicInboundStaleSkipped[] = "remote.inbound_stale_skipped";
inline constexpr char kTopicBaselineAdopted[] = "remote.baseline_adopted";
inline constexpr char kTopicInboundMerged[] = "remote.inbound_merged";

// The event tag of a state repaired from the legacy adjacent-assistant echo.
inline constexpr char kLegacyEchoRepairTag[] = "torvelin:legacy-adjacent-assistant-echo-repair";

inline const base::Error ErrUnresolvedDurableInboundConflict =
    base::NewError("syncd: unresolved durable inbound conflict");
inline const base::Error ErrDurableConflictStoreUnavailable =
    base::NewError("syncd: durable inbound conflict store unavailable");
inline const base::Error ErrLegacyToolRefused = base::NewError(
    "syncd: inbound tool refused: a legacy envelope does not authenticate its sender");

// A conversation branch's head with its folded state attached (MaterializedConversation).
struct InboundConversationHead {
  tcf::Event Head;
  bool Found = false;
};

// What the importer asks of the sync engine. Provider getters read the current value; a null
// provider is not available.
class InboundEngine {
 public:
  virtual ~InboundEngine() = default;
  virtual VerifiedRosterProvider* VerifiedRosters() = 0;
  virtual DeviceKeyProvider* V2Identity() = 0;
  virtual keyrotation::NamespaceKeyProvider* NamespaceKeys() = 0;
  virtual std::string LocalDeviceID() = 0;
  // This device's wrap private key, which opens legacy envelopes.
  virtual base::Result<crypto::X25519Private> DevicePrivateKey() = 0;
  // The conflict records; null when conflicts are not kept.
  virtual conflicts::Records* Conflicts() = 0;
  // Writes the artifact's current state into the agents. Strict: every shortfall is an error
  // that matches "syncd: inbound native materialization incomplete" and nothing is deferred.
  [[nodiscard]] virtual base::Error MaterializeInbound(const std::string& artifact_id,
                                                       bool strict) = 0;
  // Hands the artifact's newest committed event to the forwarding road.
  virtual void ForwardCommitted(const std::string& artifact_id) = 0;
  // The head of a conversation branch with its fold; "tcf: branch not found" for a side branch
  // the store does not know.
  virtual base::Result<InboundConversationHead> ConversationHeadForBranch(
      const std::string& artifact_id, const std::string& branch) = 0;
  // The read side of the native-restore gate.
  virtual void GateLockRead() = 0;
  virtual void GateUnlockRead() = 0;
};

struct InboundImporterConfig {
  tcf::Store* Store = nullptr;                  // absent: a batch imports nothing
  const project::Registry* Projects = nullptr;  // may be absent
  bool RequireEnvelopeV2 = false;               // signed mode, fixed for the engine's life
  base::Logger* Logger = nullptr;               // may be absent
  // The engine's event bus; unset: no notice is raised.
  std::function<void(const std::string& topic, const base::JsonValue& body)> Publish;
  base::Clock* Clock = nullptr;     // required
  RemoteHeads* Heads = nullptr;     // required
  InboundEngine* Engine = nullptr;  // required
};

// Whether the event's payload is a conversation delta ("tcf.conversation.delta.v1").
bool IsConversationDeltaEvent(std::string_view kind, const tcf::Event& event);

// A conflict head that equals candidate exactly: the same agent and event, the same non-empty
// content digest and a byte-identical non-empty payload in compact form.
bool ConflictContainsExactDurableHead(const conflicts::Conflict& conflict,
                                      const conflicts::Head& candidate);

class InboundImporter {
 public:
  explicit InboundImporter(InboundImporterConfig config);
  InboundImporter(const InboundImporter&) = delete;
  InboundImporter& operator=(const InboundImporter&) = delete;

  // The events in order, one result each (none at all without a store); a failing event
  // publishes "remote.inbound_error" and the batch goes on.
  std::vector<InboundResult> ImportBatch(std::span<const RemoteEvent> events, bool materialize);
  // Writes each distinct non-empty artifact, in order, into the agents (not strict), under the
  // read side of the gate.
  void MaterializeArtifacts(std::span<const std::string> artifact_ids);

  // ---- evidence and finalisation (inbound_evidence.cpp) ----
  // Canonical evidence for an event the store holds: the artifact's last event, else one of its
  // recent events, with the event's ID (and, on the live lane, its hash) as the outer event says.
  base::Result<InboundCanonicalEvidence> CanonicalEvidence(const RemoteEvent& outer);
  // Evidence for an event whose import ended with outcome: no-op evidence for outcome 2; an
  // already present event confirmed durable on disk; the artifact's current head for an applied
  // or present event that the store does not hold under its own ID (a conflict that kept the
  // local head, a skipped stale event, a merged or adopted retained state).
  base::Result<InboundCanonicalEvidence> TerminalEvidence(ImportOutcome outcome,
                                                          const RemoteEvent& outer);
  // Re-checks canonical evidence and writes the artifact's current state into the agents,
  // strictly; a redaction that is the artifact's head is finalised without a write.
  [[nodiscard]] base::Error FinalizeEvidence(const InboundCanonicalEvidence& evidence);

 private:
  base::Result<InboundCanonicalEvidence> AuthenticatedNoopEvidence(const RemoteEvent& outer);
  // The authenticated header of an event sealed for the scope's devices before this device
  // joined (an earlier access set, no key wrapped for it, signed by a device still in snap's
  // roster): nothing this device holds, now or later, opens it, so it is nothing for this device
  // rather than a refusal its stream would retry for ever. Nothing of it is applied. strict: the
  // durable checks of the outer fields.
  std::optional<remote::wire::AuthenticatedEnvelopeV2> SealedBeforeJoin(bool strict,
                                                                        const RemoteEvent& outer,
                                                                        const RosterSnapshot& snap);

  // What an open yields.
  struct Opened {
    const RemoteEvent* Outer = nullptr;
    tcf::Event Event;
    std::string Scope;  // "global", "project" or "namespace"
    std::optional<project::ProjectInfo> Project;
    bool Signed = false;
  };
  struct Mode {
    bool Materialize = false;  // else canonical-only (durable)
  };
  InboundResult ImportOne(const Mode& mode, const RemoteEvent& outer);
  InboundResult OpenSigned(const Mode& mode, const RemoteEvent& outer, Opened& out);
  InboundResult OpenLegacy(const RemoteEvent& outer, Opened& out);
  InboundResult Append(const Mode& mode, const std::string& kind, const Opened& o);

  // The artifact's record, made when it is new here; an existing record of another scope or
  // namespace refuses the event.
  InboundResult EnsureShell(const std::string& kind, const Opened& o,
                            const std::string& namespace_id);
  std::optional<project::ProjectInfo> ResolveProject(
      const std::optional<project::ProjectInfo>& ref);
  [[nodiscard]] base::Error RecordConflict(const std::string& kind, bool durable,
                                           const tcf::Event& event);
  // An event whose parent this device never saw: kept out when older than the local head
  // (guard), recorded as a conflict against a head authored here, else adopted as a baseline.
  // Whether the branch's head already holds event: the head came from event's own author, who
  // made it no earlier than event (one device's branch only grows), so event is of its past.
  [[nodiscard]] base::Result<bool> HeldByItsAuthorsLaterState(const std::string& kind,
                                                              const tcf::Event& event);
  InboundResult SettleUnknownParent(const Mode& mode, const std::string& kind, bool guard,
                                    const tcf::Event& event);
  [[nodiscard]] base::Error AdoptAsBaseline(const std::string& kind, const tcf::Event& event);
  void Materialize(const Mode& mode, const std::string& artifact_id);

  // ---- conversations (inbound_conversation.cpp) ----
  InboundResult ImportLiveConversation(const Mode& mode, const Opened& o);
  void PrimeCommittedLiveConversation(const tcf::Event& event,
                                      const std::optional<tcf::ConversationPayload>& cached);
  // handled: false when the event is not for this road.
  InboundResult ReconcileRetained(const Mode& mode, const Opened& o, bool& handled);
  InboundResult ResolveTie(const Mode& mode, const Opened& o);
  InboundResult AdoptInboundBaseline(const Mode& mode, const Opened& o);
  InboundResult ReconcileFullState(const Mode& mode, const tcf::Event& event, bool& handled);
  InboundResult UnionMerge(const Mode& mode, const tcf::Event& inbound, const tcf::Event& local,
                           const tcf::ConversationPayload& local_state,
                           const tcf::ConversationPayload& inbound_state);

  void Notice(const char* topic, base::JsonValue body);

  InboundImporterConfig cfg_;
};

}  // namespace torvelin::remote::bridge
