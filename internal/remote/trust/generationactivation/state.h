#pragma once
// The two files of an activation in the scope's folder of the identity root ("account", or
// "namespaces/<id>"), beside chain.cbor and security-epoch.json:
//   generation-activation.json               the durable state: what the relay last accepted and
//                                            the attestation waiting for its answer;
//   generation-activation-endorsements.json  the endorsement journal: the statement being
//                                            endorsed by the authority devices and what they
//                                            gave so far (only while a round runs).
// Both are compact JSON with keys in record order, 32- and 64-byte values as arrays of numbers,
// <, >, &, U+2028 and U+2029 escaped; the journal carries a checksum and is accepted only in
// exactly the bytes its writer makes. The stores keep nothing in memory between calls: every call
// reads the file again, and every write replaces it atomically (a reader sees the old or the new
// file). One task writes them; readers may run on any task.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/remote/trust/generationactivation/records.h"

namespace torvelin::remote::trust::generationactivation {

inline constexpr std::string_view kStateFileName = "generation-activation.json";
inline constexpr std::string_view kJournalFileName = "generation-activation-endorsements.json";
inline constexpr std::string_view kJournalChecksumTag =
    "torvelin/generation-activation-endorsement-journal/v1";

inline constexpr size_t kMaxStateBytes = 2 * 1024 * 1024;
inline constexpr size_t kMaxJournalBytes = 1024 * 1024;
inline constexpr size_t kMaxSecurityEpochBytes = 64 * 1024;

// A well-formed journal whose binding is not the one asked for: only a proposal of an earlier
// round, which the coordinator replaces. Wraps ErrUnresolvedPendingActivation, so that callers
// that know only that value still see it.
extern const base::Error ErrJournalOfAnotherBinding;

// The attestation sent to the relay and not yet answered.
struct PendingActivation {
  Bytes32 BindingDigest{};
  std::vector<uint8_t> AttestationBlob;  // standard Base64 with padding in the file
  base::Time PreparedAt;                 // UTC, RFC 3339 with up to nine fractional digits

  static constexpr auto Fields() {
    using base::Field;
    using R = PendingActivation;
    return std::tuple{Field("binding_digest", &R::BindingDigest),
                      Field("attestation_blob", &R::AttestationBlob),
                      Field("prepared_at", &R::PreparedAt)};
  }
  friend bool operator==(const PendingActivation& a, const PendingActivation& b) {
    return a.BindingDigest == b.BindingDigest && a.AttestationBlob == b.AttestationBlob &&
           a.PreparedAt.Equal(b.PreparedAt);
  }
};

struct DurableState {
  uint16_t Version = 0;
  std::string StreamEpoch;
  Bytes32 PublishedDigest{};  // the last publication plan the relay accepted; zero before it
  Bytes32 ActivatedBindingDigest{};
  Bytes32 AuthorityDigest{};
  uint64_t AuthorityRevision = 0;
  std::optional<PendingActivation> Pending;

  static constexpr auto Fields() {
    using base::Field;
    using R = DurableState;
    return std::tuple{Field("version", &R::Version),
                      Field("stream_epoch", &R::StreamEpoch),
                      Field("published_digest", &R::PublishedDigest),
                      Field("activated_binding_digest", &R::ActivatedBindingDigest),
                      Field("authority_digest", &R::AuthorityDigest),
                      Field("authority_revision", &R::AuthorityRevision),
                      Field("pending", &R::Pending, base::kOmitEmpty)};
  }
  friend bool operator==(const DurableState&, const DurableState&) = default;
};

// The invariants of a durable state (ErrInvalidLocalState for any breach): version 1, a valid
// stream epoch, the activated binding, authority digest and revision all zero or all set, and a
// pending activation only after a publication, with a binding, a preparation time and a blob that
// decodes canonically and names this stream epoch and binding.
[[nodiscard]] base::Error ValidateDurableState(const DurableState& state);
// The file's bytes of a valid state; its text as the file holds it.
base::Result<std::string> EncodeDurableState(const DurableState& state);
// A file's bytes read as a state: one object, strictly (the decoder's error as it is), nothing
// after it but white space, and valid (ErrInvalidLocalState otherwise).
base::Result<DurableState> DecodeDurableState(std::string_view data);

// The durable state at Path (made absolute when relative).
class FileStateStore {
 public:
  std::string Path;

  // The file's not-exist error when there is no state yet.
  base::Result<DurableState> Load() const;
  [[nodiscard]] base::Error Save(const DurableState& state) const;
};

// The journal's JSON form of a statement: the same fields under the record's member names.
struct JournalStatement : GenerationActivationUnsignedV1 {
  static constexpr auto Fields() {
    using base::Field;
    using R = GenerationActivationUnsignedV1;
    return std::tuple{
        Field("Version", &R::Version),
        Field("AccountID", &R::AccountID),
        Field("NamespaceID", &R::NamespaceID),
        Field("RosterScopeType", &R::RosterScopeType),
        Field("RosterScopeID", &R::RosterScopeID),
        Field("StreamEpoch", &R::StreamEpoch),
        Field("RosterEpoch", &R::RosterEpoch),
        Field("RosterHash", &R::RosterHash),
        Field("AuthorityEpoch", &R::AuthorityEpoch),
        Field("AuthorityStateHash", &R::AuthorityStateHash),
        Field("AccessGeneration", &R::AccessGeneration),
        Field("AccessSetHash", &R::AccessSetHash),
        Field("SecurityGeneration", &R::SecurityGeneration),
        Field("SecurityBarrier", &R::SecurityBarrier),
        Field("KeyMode", &R::KeyMode),
        Field("KeyVersion", &R::KeyVersion),
        Field("ServerObservedNamespaceKeyVersion", &R::ServerObservedNamespaceKeyVersion),
        Field("PreviousAuthorityDigest", &R::PreviousAuthorityDigest),
        Field("IssuedAtUnix", &R::IssuedAtUnix),
        Field("NotAfterUnix", &R::NotAfterUnix),
        Field("Nonce", &R::Nonce)};
  }
};

// The journal's record.
struct EndorsementRecord {
  uint16_t Version = 0;
  Bytes32 Binding{};
  JournalStatement Unsigned;
  std::optional<std::vector<ActivationEndorsementV1>> Endorsements;  // null when there are none
  Bytes32 Checksum{};

  static constexpr auto Fields() {
    using base::Field;
    using R = EndorsementRecord;
    return std::tuple{Field("version", &R::Version), Field("binding", &R::Binding),
                      Field("unsigned", &R::Unsigned), Field("endorsements", &R::Endorsements),
                      Field("checksum", &R::Checksum)};
  }
};

// SHA-256 of kJournalChecksumTag, a zero byte and the record's JSON with its checksum zero.
base::Result<Bytes32> EndorsementChecksum(EndorsementRecord record);
// The file's bytes of a journal of binding (its checksum computed here).
base::Result<std::string> EncodeEndorsementJournal(
    const Bytes32& binding, const GenerationActivationUnsignedV1& statement,
    const std::vector<ActivationEndorsementV1>& endorsements);
// A file's bytes read as the journal of binding: one object decoded strictly, version 1, its
// checksum right and the bytes exactly its writer's; a journal that passes all of that but names
// another binding is ErrJournalOfAnotherBinding, any other refusal ErrUnresolvedPendingActivation.
base::Result<EndorsementRecord> DecodeEndorsementJournal(std::string_view data,
                                                         const Bytes32& binding);

struct JournalEntry {
  GenerationActivationUnsignedV1 Statement;
  std::vector<ActivationEndorsementV1> Endorsements;
};

// The endorsement journal at Path, which must be absolute (ErrInvalidLocalState otherwise).
class FileEndorsementJournal {
 public:
  std::string Path;

  // The not-exist error when there is no journal.
  base::Result<JournalEntry> Load(const Bytes32& binding) const;
  // Writes the journal of binding. An existing journal of binding that holds endorsements keeps
  // its statement, and none loses endorsements; a journal that cannot be loaded for binding
  // (damaged or of another binding) blocks the save with its error.
  [[nodiscard]] base::Error Save(const Bytes32& binding,
                                 const GenerationActivationUnsignedV1& statement,
                                 const std::vector<ActivationEndorsementV1>& endorsements) const;
  // Removes the journal of binding; its Load error otherwise (the file stays).
  [[nodiscard]] base::Error Remove(const Bytes32& binding) const;
  // Writes the journal of binding over a journal that reads well whatever its binding, statement
  // and endorsements (an expired or superseded proposal); a damaged journal is refused with
  // ErrUnresolvedPendingActivation and left as it is.
  [[nodiscard]] base::Error Replace(const Bytes32& binding,
                                    const GenerationActivationUnsignedV1& statement,
                                    const std::vector<ActivationEndorsementV1>& endorsements) const;
};

// security-epoch.json at path, checked for what an activation needs (ErrInvalidLocalState
// otherwise); the file's not-exist error when it is missing. Its folder must exist.
base::Result<SecurityEpochState> LoadSecurityEpoch(const std::string& path);
// The security epoch's bytes checked as LoadSecurityEpoch does.
base::Result<SecurityEpochState> DecodeSecurityEpoch(std::string_view data);

// A relay authority digest: exactly 64 lower-case hexadecimal digits; else "generation
// activation: invalid local state: invalid authority digest".
base::Result<Bytes32> ParseAuthorityDigest(std::string_view text);

}  // namespace torvelin::remote::trust::generationactivation
