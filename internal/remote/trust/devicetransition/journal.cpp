/*
 * Turns a transition journal into file bytes and back, with WriteJournal as the one place that
 * fixes the layout. Encoding hashes that layout with an empty checksum field and then writes it
 * again with the result; decoding repeats both steps on the raw fields and compares. The plan
 * stays JSON text until those comparisons have passed, because they are made over text.
 */
#include "internal/remote/trust/devicetransition/journal.h"

#include <array>

#include "internal/base/json.h"
#include "internal/base/json_writer.h"
#include "internal/identity/journal_json_internal.h"
#include "internal/securewire/errors.h"

namespace torvelin::remote::trust::devicetransition {

namespace {

// The position of an entry is its rank, so staged gives 1 and plugin-committed 4; adding one in
// the middle shifts those after it.
constexpr std::array<std::string_view, 5> kPhases = {kPhaseAwaitingDistribution, kPhaseStaged,
                                                     kPhasePluginPrepared, kPhaseLocalCommitted,
                                                     kPhasePluginCommitted};

// The file as read: the plan kept as its JSON text, decoded by DecodePlan.
struct RawJournal {
  uint16_t Version = 0;
  std::string Phase;
  base::RawJSON Plan;
  Bytes32 Checksum{};

  static constexpr auto Fields() {
    using base::Field;
    using R = RawJournal;
    return std::tuple{Field("version", &R::Version), Field("phase", &R::Phase),
                      Field("plan", &R::Plan), Field("checksum", &R::Checksum)};
  }
};

std::string WriteJournal(uint16_t version, std::string_view phase, std::string_view plan,
                         const Bytes32& checksum) {
  base::JsonWriter w;
  // The order of these calls is part of the format: after a change, journals already on disk would
  // no longer match when written again.
  w.BeginObject();
  w.Key("version");
  w.Uint(version);
  w.Key("phase");
  w.String(phase);
  w.Key("plan");
  (void)w.Raw(plan);
  w.Key("checksum");
  identity::WriteJournalRecord(w, checksum);
  w.EndObject();
  return w.Take();
}

// The checksum cannot cover itself, so both writing and checking hash the text with zeros in its
// place.
Bytes32 Checksum(uint16_t version, std::string_view phase, std::string_view plan) {
  return identity::JournalChecksum(kDomainJournal, WriteJournal(version, phase, plan, Bytes32{}));
}

}  // namespace

int PhaseRank(std::string_view phase) {
  for (size_t i = 0; i < kPhases.size(); ++i) {
    if (kPhases[i] == phase) return static_cast<int>(i);
  }
  return -1;
}

base::Result<std::string> EncodeJournal(JournalStateV1& journal) {
  if (journal.Version != 1 || PhaseRank(journal.Phase) < 0) {
    return std::unexpected(ErrDurableStateConflict);
  }
  TV_ASSIGN_OR_RETURN(const std::vector<uint8_t> blob, EncodePlan(journal.Plan));
  // This is only a view into blob, which must live until WriteJournal has copied the text.
  const std::string_view plan(reinterpret_cast<const char*>(blob.data()), blob.size());
  // Also changes the caller's journal, even if the size check below then refuses it.
  journal.Checksum = Checksum(journal.Version, journal.Phase, plan);
  std::string bytes = WriteJournal(journal.Version, journal.Phase, plan, journal.Checksum);
  if (bytes.size() > kMaxJournalBytes) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  return bytes;
}

base::Result<JournalStateV1> DecodeJournal(std::string_view data) {
  if (data.size() > kMaxJournalBytes) return std::unexpected(securewire::ErrResourceLimitExceeded);
  base::JsonReadOptions options = base::JsonReadOptions::Strict();
  options.MaxBytes = kMaxJournalBytes;
  options.MaxDepth = 34;  // the plan's depth and the journal's object
  RawJournal raw;
  const auto conflict = [] { return std::unexpected(ErrDurableStateConflict); };
  if (base::DecodeJson(data, &raw, options)) return conflict();
  if (raw.Version != 1 || PhaseRank(raw.Phase) < 0 || raw.Plan.empty()) return conflict();
  // The checksum catches changed content; writing the fields again catches another form of the
  // same content, such as added white space.
  if (Checksum(raw.Version, raw.Phase, raw.Plan.Bytes) != raw.Checksum ||
      WriteJournal(raw.Version, raw.Phase, raw.Plan.Bytes, raw.Checksum) != data) {
    return conflict();
  }
  const auto* p = reinterpret_cast<const uint8_t*>(raw.Plan.Bytes.data());
  auto plan = DecodePlan(std::span<const uint8_t>(p, raw.Plan.Bytes.size()));
  // The plan's own error is replaced, so a bad plan reads like any other damage.
  if (!plan) return conflict();
  return JournalStateV1{.Version = raw.Version,
                        .Phase = std::move(raw.Phase),
                        .Plan = std::move(*plan),
                        .Checksum = raw.Checksum};
}

}  // namespace torvelin::remote::trust::devicetransition
