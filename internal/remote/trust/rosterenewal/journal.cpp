/*
 * Turns a renewal journal into its one accepted JSON text and back, and decodes the scope's epoch
 * record. Writing and reading share one serializer: the encoder seals the record with a checksum,
 * and the decoder rebuilds the text from the parsed fields and compares it with its input. A
 * change to key order or number format therefore makes journals already on disk unreadable.
 */
#include "internal/remote/trust/rosterenewal/journal.h"

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/identity/checks_internal.h"
#include "internal/identity/journal_json_internal.h"
#include "internal/securewire/errors.h"

namespace torvelin::remote::trust::rosterenewal {

namespace {

// The journal's JSON with the given checksum.
std::string WriteJournal(const RenewalJournal& j, const identity::Bytes32& checksum) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("version");
  w.Uint(j.Version);
  w.Key("previousRosterHash");
  identity::WriteJournalRecord(w, j.PreviousRosterHash);
  w.Key("nextRoster");
  identity::WriteJournalRecord(w, j.NextRoster);
  w.Key("nextEpoch");
  (void)base::json_internal::EncodeValue(w, j.NextEpoch);
  w.Key("checksum");
  identity::WriteJournalRecord(w, checksum);
  w.EndObject();
  return w.Take();
}

// The checksum field is part of the text it covers, so it is written as 32 zeros here; the value
// in j.Checksum has no influence.
identity::Bytes32 Checksum(const RenewalJournal& j) {
  return identity::JournalChecksum(identity::kRosterRenewalJournalDomain,
                                   WriteJournal(j, identity::Bytes32{}));
}

}  // namespace

base::Result<std::string> EncodeRenewalJournal(RenewalJournal journal) {
  if (journal.Version != 1 || !identity::Nonzero32(journal.PreviousRosterHash)) {
    return std::unexpected(ErrUnresolvedDurableRenewal);
  }
  // The record is a copy, so a checksum set by the caller is replaced and the caller's own record
  // stays as it was.
  journal.Checksum = Checksum(journal);
  std::string bytes = WriteJournal(journal, journal.Checksum);
  // Same bound as in the decoder: a text of exactly kMaxJournalBytes passes both.
  if (bytes.size() > kMaxJournalBytes) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  return bytes;
}

base::Result<RenewalJournal> DecodeRenewalJournal(std::string_view data) {
  if (data.size() > kMaxJournalBytes) return std::unexpected(ErrUnresolvedDurableRenewal);
  base::JsonReadOptions options;
  options.RejectUnknownFields = true;
  // Exactly one value: the re-encoding below must cover every byte read, so anything after the
  // value fails that comparison.
  options.AllowTrailingData = true;
  options.MaxDepth = 64;
  RenewalJournal j;
  if (base::DecodeJson(data, &j, options)) return std::unexpected(ErrUnresolvedDurableRenewal);
  // The checksum covers the parsed fields, not the input bytes, so "{ " instead of "{" at the
  // start would still match it; only the comparison with the rewritten text refuses that.
  if (j.Version != 1 || Checksum(j) != j.Checksum || WriteJournal(j, j.Checksum) != data) {
    return std::unexpected(ErrUnresolvedDurableRenewal);
  }
  return j;
}

std::string JournalLabel(const RenewalJournal& journal) {
  return "renewal " + base::HexEncode(journal.PreviousRosterHash);
}

base::Result<securityepoch::SecurityEpochState> DecodeEpochRecord(std::string_view data) {
  auto e = securityepoch::DecodeSecurityEpochState(data);
  if (!e) return std::unexpected(securewire::ErrMetadataMismatch);
  // A zero hash, identifier or generation counts as a field that was never filled in, and gets the
  // same error as undecodable bytes.
  if (e->Version != 1 || !identity::Nonzero32(e->RosterHash) || e->AccessGeneration == 0 ||
      !identity::Nonzero32(e->AccessSetHash) || !identity::Nonzero32(e->BarrierID) ||
      !identity::Nonzero32(e->TreeHeadDigest) || e->CoordinatorGeneration == 0) {
    return std::unexpected(securewire::ErrMetadataMismatch);
  }
  return e;
}

}  // namespace torvelin::remote::trust::rosterenewal
