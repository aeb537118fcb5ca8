#pragma once
// The journal of a device transition in flight: security-transition.journal.json in the
// namespace's scope folder, created before anything else of the transition and removed last. Its
// phase says how far the transition got; every entry point of the installer resumes from it.
//
// The file is one compact JSON object, keys in this order: "version" (1), "phase" (one of the
// five below), "plan" (the plan blob exactly as EncodePlan writes it) and "checksum" (32 numbers:
// the SHA-256 of kDomainJournal, one zero byte and the JSON with the checksum set to 32 zeros).
// A journal is accepted only in exactly those bytes, at most kMaxJournalBytes.
//
// The file name is shared with the roster renewal coordinator of the scope, which keeps its own
// journal there; such a journal fails to read as this one and is left to its owner.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/remote/trust/devicetransition/plan.h"

namespace torvelin::remote::trust::devicetransition {

inline constexpr std::string_view kDomainJournal = "torvelin/device-rekey-transition-journal/v1";
inline constexpr size_t kMaxJournalBytes = 8 * 1024 * 1024;

// The phases in their order (rank 0 to 4).
inline constexpr std::string_view kPhaseAwaitingDistribution = "awaiting-distribution";
inline constexpr std::string_view kPhaseStaged = "staged";
inline constexpr std::string_view kPhasePluginPrepared = "plugin-prepared";
inline constexpr std::string_view kPhaseLocalCommitted = "local-committed";
inline constexpr std::string_view kPhasePluginCommitted = "plugin-committed";

// The rank of a phase; -1 for a text that is none of them.
int PhaseRank(std::string_view phase);

struct JournalStateV1 {
  uint16_t Version = 0;  // 1
  std::string Phase;
  PlanV1 Plan;
  Bytes32 Checksum{};
  friend bool operator==(const JournalStateV1&, const JournalStateV1&) = default;
};

// The journal's file bytes, its checksum set here (also in journal). Another version or phase is
// ErrDurableStateConflict; EncodePlan's error passes through; more than kMaxJournalBytes is
// "security: resource limit exceeded".
base::Result<std::string> EncodeJournal(JournalStateV1& journal);

// A file's bytes read as a journal: one object decoded strictly, version 1, a known phase, the
// checksum right, a plan that DecodePlan accepts and the bytes exactly what EncodeJournal writes.
// Every refusal is ErrDurableStateConflict, except more than kMaxJournalBytes ("security: resource
// limit exceeded").
base::Result<JournalStateV1> DecodeJournal(std::string_view data);

}  // namespace torvelin::remote::trust::devicetransition
