#pragma once
// The two sweeps that offer this device's heads to forwarding again, since forwarding itself runs
// only when something is committed:
//   RepublishLocalRemoteHeads  heads that changed since they were handed over, or whose recipient
//                              set changed, among artifacts updated in the last 24 hours, and
//                              conversations seeded at start-up and not yet sent; newest first,
//                              at most 256 a run;
//   BackfillLocalRemoteHeads   heads never handed over in this process (after a restart: all),
//                              oldest first, at most 64 a run.
// Both pick only heads authored here and hand each pick to the engine's forwarding, which applies
// every gate again. Candidates are collected before anything is forwarded; no lock is held across
// a store read or a forwarding call.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/remote/bridge/remote_heads.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::remote::bridge {

inline constexpr base::Duration kRepublishWindow = std::chrono::hours(24);
inline constexpr std::size_t kRepublishBatch = 256;
// A conversation that qualifies only as seeded waits for the backfill when its log is larger.
inline constexpr std::int64_t kRepublishEventLogLimit = 16 << 20;
inline constexpr std::size_t kBackfillBatch = 64;

// What the sweeps ask of the sync engine.
class SweepEngine {
 public:
  virtual ~SweepEngine() = default;
  // A remote publisher is set (without one both sweeps do nothing).
  virtual bool RemotePublisherSet() = 0;
  // This device's ID (read once per sweep); empty while it has none.
  virtual std::string LocalDeviceID() = 0;
  // The recipients fingerprint of the account scope: empty when the resolver fails or finds
  // nobody.
  virtual std::string AccountRecipientsFingerprint() = 0;
  virtual bool InUnresolvedConflict(const tcf::Artifact& artifact) = 0;
  // The project authorization test of forwarding: false refuses the artifact.
  virtual bool RemoteProjectAuthorized(const tcf::Artifact& artifact) = 0;
  // Forwarding of the artifact's newest committed event; true when something was handed over.
  virtual bool ForwardCommitted(const std::string& artifact_id) = 0;
};

// How many heads were forwarded, and the first error met on the way (store errors of one kind or
// one artifact do not stop a sweep; a cancelled context does, with its error when none came
// before).
struct SweepOutcome {
  int Count = 0;
  base::Error Err;
};

SweepOutcome RepublishLocalRemoteHeads(const base::Context& ctx, const tcf::Store* store,
                                       RemoteHeads& heads, SweepEngine& engine, base::Clock& clock);
SweepOutcome BackfillLocalRemoteHeads(const base::Context& ctx, const tcf::Store* store,
                                      RemoteHeads& heads, SweepEngine& engine);

// Whether head (the newest event of the artifact) counts as authored on this device: always
// while the device has no ID; when its provenance names this device; and for a resolution without
// a device ID made by "torvelin:web-resolve" or "torvelin:resolve" whose parent, the event before
// it, was authored here.
bool RemoteSweepLocalHead(const tcf::Store& store, std::string_view kind,
                          std::string_view artifact_id, std::string_view local_device_id,
                          const tcf::Event& head);

}  // namespace torvelin::remote::bridge
