/*
 * Turns three JSON files into checked records and back: the activation state, the endorsement
 * journal and the security epoch. A load goes from the path to a root on its folder, then through
 * a bounded read and a strict decode to the checks on the values. A save encodes before it writes,
 * so a refused value leaves the old file in place. The stores hold only a path, so a journal write
 * first reads what is on disk to decide whether it may go on. That read and the write after it are
 * separate steps with no lock between them, so they rely on there being one writer.
 */
#include "internal/remote/trust/generationactivation/state.h"

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json_value.h"
#include "internal/base/paths.h"
#include "internal/identity/checks_internal.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"

namespace torvelin::remote::trust::generationactivation {

const base::Error ErrJournalOfAnotherBinding = base::Error::Make(
    ErrUnresolvedPendingActivation.Message() + ": endorsement journal of another binding",
    {ErrUnresolvedPendingActivation}, nullptr);

namespace {

using identity::Nonzero32;

// The folder of a state file or journal: private, owned parts repaired, made when missing.
constexpr privatefs::DirPolicy kScopeDirPolicy{
    .Access = privatefs::kDirPrivate, .RepairOwned = true, .AllowExisting = true};
// The folder of security-epoch.json: private and existing, nothing repaired.
constexpr privatefs::DirPolicy kExistingDirPolicy{
    .Access = privatefs::kDirPrivate, .RepairOwned = false, .AllowExisting = false};

base::Error Invalid(std::string_view reason) {
  return base::Errorf("{}: {}", base::W(ErrInvalidLocalState), reason);
}

// Exactly one JSON value decoded strictly into *out (the decoder's error as it is); anything
// after it but white space is trailing_err.
template <class T>
base::Error DecodeOne(std::string_view data, T* out, const base::Error& trailing_err) {
  base::JsonReadOptions options = base::JsonReadOptions::Strict();
  options.AllowTrailingData = true;  // told apart below, with its own error
  TV_TRY_ERR(base::DecodeJson(data, out, options));
  // The decoder stops after the first value, so the whole text is checked again here: a valid
  // object followed by "x" decodes well and still ends in trailing_err. A fault inside the first
  // value has already returned the decoder's own error.
  if (!base::ValidJson(data)) return trailing_err;
  return {};
}

struct Place {
  std::string Dir;
  std::string Name;
};

// The path is made absolute before it is split, so a bare file name gets the working directory as
// its Dir.
base::Result<Place> PlaceOf(const std::string& path) {
  TV_ASSIGN_OR_RETURN(const std::string abs, base::filepath::Abs(path));
  return Place{base::filepath::Dir(abs), base::filepath::Base(abs)};
}

// At most limit + 1 bytes of name, as read (a longer result proves the file too long). The open
// error, the not-exist error included, comes back as it is; read_err, when given, stands for a
// failed read or close.
base::Result<std::string> ReadBounded(const privatefs::Root& root, std::string_view name,
                                      size_t limit, const base::Error& read_err = {}) {
  // An open error leaves here, before read_err can replace it; the journal's Save and Replace need
  // that to tell a missing file from an unreadable one.
  TV_ASSIGN_OR_RETURN(platform::File f, root.OpenReadRegular(name));
  auto data = platform::ReadLimited(f, static_cast<std::int64_t>(limit));
  // Closed before either result is looked at, so a failed read closes the file too; when both
  // fail, the read error wins.
  const base::Error close_err = f.Close();
  if (!data) return std::unexpected(read_err ? read_err : data.error());
  if (close_err) return std::unexpected(read_err ? read_err : close_err);
  return std::move(*data);
}

// Not the opposite of AllSet: a state with both digests set and revision 0 is neither, and
// ValidateDurableState refuses it.
bool AllZero(const DurableState& s) {
  return !Nonzero32(s.ActivatedBindingDigest) && !Nonzero32(s.AuthorityDigest) &&
         s.AuthorityRevision == 0;
}
bool AllSet(const DurableState& s) {
  return Nonzero32(s.ActivatedBindingDigest) && Nonzero32(s.AuthorityDigest) &&
         s.AuthorityRevision != 0;
}

// Needs s.Pending to be set, since it is dereferenced without a test; ValidateDurableState checks
// that first.
bool PendingValid(const DurableState& s) {
  const PendingActivation& p = *s.Pending;
  if (!Nonzero32(s.PublishedDigest) || !Nonzero32(p.BindingDigest) || p.PreparedAt.IsZero() ||
      p.AttestationBlob.empty() || p.AttestationBlob.size() > kMaxCanonicalBytes) {
    return false;
  }
  // The digest is computed again from the decoded blob, so BindingDigest and the blob cannot
  // disagree in a valid state. A blob that does not decode, or whose digest cannot be computed,
  // counts as invalid.
  auto attestation = DecodeCanonical(p.AttestationBlob);
  if (!attestation || attestation->Attestation.StreamEpoch != s.StreamEpoch) return false;
  auto binding = BindingDigest(attestation->Attestation);
  return binding && *binding == p.BindingDigest;
}

base::Result<privatefs::Root> OpenJournalDir(const std::string& path, std::string* name) {
  if (!base::filepath::IsAbs(path)) return std::unexpected(ErrInvalidLocalState);
  *name = base::filepath::Base(path);
  return privatefs::OpenRoot(base::filepath::Dir(path), kScopeDirPolicy);
}

base::Result<std::string> ReadJournal(const privatefs::Root& root, std::string_view name) {
  TV_ASSIGN_OR_RETURN(std::string data,
                      ReadBounded(root, name, kMaxJournalBytes, ErrInvalidLocalState));
  // ReadBounded may return one byte more than the limit, and that extra byte is what shows the
  // file is too long.
  if (data.size() > kMaxJournalBytes) return std::unexpected(ErrInvalidLocalState);
  return data;
}

}  // namespace

// ---- the durable state ----

base::Error ValidateDurableState(const DurableState& s) {
  // The pending activation comes last because its check decodes the whole blob; the cheaper tests
  // refuse a bad state before that.
  if (s.Version != 1 || !ValidOpaque(s.StreamEpoch) || !(AllZero(s) || AllSet(s)) ||
      (s.Pending && !PendingValid(s))) {
    return ErrInvalidLocalState;
  }
  return {};
}

base::Result<std::string> EncodeDurableState(const DurableState& state) {
  TV_TRY(ValidateDurableState(state));
  TV_ASSIGN_OR_RETURN(std::string data, base::EncodeJson(state));
  // The same limit as in Load, so a state that Load would refuse for its size is never written.
  if (data.size() > kMaxStateBytes) return std::unexpected(ErrInvalidLocalState);
  return data;
}

base::Result<DurableState> DecodeDurableState(std::string_view data) {
  DurableState state;
  TV_TRY(DecodeOne(data, &state, ErrInvalidLocalState));
  TV_TRY(ValidateDurableState(state));
  return state;
}

base::Result<DurableState> FileStateStore::Load() const {
  TV_ASSIGN_OR_RETURN(const Place at, PlaceOf(Path));
  TV_ASSIGN_OR_RETURN(privatefs::Root root, privatefs::OpenRoot(at.Dir, kScopeDirPolicy));
  TV_ASSIGN_OR_RETURN(const std::string data, ReadBounded(root, at.Name, kMaxStateBytes));
  if (data.size() > kMaxStateBytes) return std::unexpected(ErrInvalidLocalState);
  return DecodeDurableState(data);
}

base::Error FileStateStore::Save(const DurableState& state) const {
  // Encoding also validates, and it runs before the folder is touched: an invalid state neither
  // makes a folder nor replaces the file.
  TV_ASSIGN_OR_RETURN_ERR(const std::string data, EncodeDurableState(state));
  TV_ASSIGN_OR_RETURN_ERR(const Place at, PlaceOf(Path));
  TV_TRY_ERR(privatefs::EnsureDir(at.Dir, kScopeDirPolicy));
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, privatefs::OpenRoot(at.Dir, kScopeDirPolicy));
  return root.WriteFile(at.Name, data, privatefs::FilePolicy{});
}

// ---- the endorsement journal ----

base::Result<Bytes32> EndorsementChecksum(EndorsementRecord record) {
  // The record is a copy, so clearing the checksum leaves the caller's alone. The result does not
  // depend on what the field held, which lets the encoder call this before filling it and the
  // decoder with the stored value in place.
  record.Checksum = {};
  TV_ASSIGN_OR_RETURN(const std::string json, base::EncodeJson(record));
  base::Sha256 h;
  h.Update(kJournalChecksumTag);
  // The length is given because a view made from the literal alone would end at the zero byte and
  // be empty.
  h.Update(std::string_view("\0", 1));
  h.Update(json);
  return h.Finish();
}

base::Result<std::string> EncodeEndorsementJournal(
    const Bytes32& binding, const GenerationActivationUnsignedV1& statement,
    const std::vector<ActivationEndorsementV1>& endorsements) {
  EndorsementRecord record;
  record.Version = 1;
  record.Binding = binding;
  static_cast<GenerationActivationUnsignedV1&>(record.Unsigned) = statement;
  // An empty list stays unset in the record; Load turns the unset value back into an empty list.
  if (!endorsements.empty()) record.Endorsements = endorsements;
  TV_ASSIGN_OR_RETURN(record.Checksum, EndorsementChecksum(record));
  TV_ASSIGN_OR_RETURN(std::string data, base::EncodeJson(record));
  if (data.size() > kMaxJournalBytes) return std::unexpected(ErrInvalidLocalState);
  return data;
}

base::Result<EndorsementRecord> DecodeEndorsementJournal(std::string_view data,
                                                         const Bytes32& binding) {
  EndorsementRecord record;
  if (base::DecodeJson(data, &record, base::JsonReadOptions::Strict()) || record.Version != 1) {
    return std::unexpected(ErrUnresolvedPendingActivation);
  }
  // The checksum covers the decoded record, not the file's bytes. One extra space between two keys
  // gives the same record and checksum, so only the comparison with the bytes encoded again
  // refuses it.
  auto checksum = EndorsementChecksum(record);
  auto again = base::EncodeJson(record);
  if (!checksum || *checksum != record.Checksum || !again || *again != data) {
    return std::unexpected(ErrUnresolvedPendingActivation);
  }
  // Tested last, so this error also says that the journal is intact; Replace overwrites on the
  // strength of that.
  if (record.Binding != binding) return std::unexpected(ErrJournalOfAnotherBinding);
  return record;
}

base::Result<JournalEntry> FileEndorsementJournal::Load(const Bytes32& binding) const {
  std::string name;
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenJournalDir(Path, &name));
  TV_ASSIGN_OR_RETURN(const std::string data, ReadJournal(root, name));
  TV_ASSIGN_OR_RETURN(EndorsementRecord record, DecodeEndorsementJournal(data, binding));
  return JournalEntry{std::move(record.Unsigned),
                      record.Endorsements.value_or(std::vector<ActivationEndorsementV1>{})};
}

base::Error FileEndorsementJournal::Save(
    const Bytes32& binding, const GenerationActivationUnsignedV1& statement,
    const std::vector<ActivationEndorsementV1>& endorsements) const {
  auto stored = Load(binding);
  // A missing journal is the normal first save; any other load error ends the save before anything
  // is written.
  if (!stored && !base::Is(stored.error(), base::ErrNotExist)) return stored.error();
  if (stored) {
    // While no endorsement is stored the statement may still change; from the first one on it must
    // stay equal. The second test compares counts: with two stored, a save of one is refused, and
    // two or three go on.
    const bool keeps_statement = stored->Endorsements.empty() || stored->Statement == statement;
    if (!keeps_statement || endorsements.size() < stored->Endorsements.size()) {
      return ErrUnresolvedPendingActivation;
    }
  }
  TV_ASSIGN_OR_RETURN_ERR(const std::string data,
                          EncodeEndorsementJournal(binding, statement, endorsements));
  std::string name;
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, OpenJournalDir(Path, &name));
  return root.WriteFile(name, data, privatefs::FilePolicy{});
}

base::Error FileEndorsementJournal::Remove(const Bytes32& binding) const {
  // Load serves as the guard here, so only an intact journal of this binding is removed. Removing
  // it a second time returns the not-exist error, not success.
  if (auto stored = Load(binding); !stored) return stored.error();
  std::string name;
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, OpenJournalDir(Path, &name));
  if (base::Error err = root.RemoveRegular(name)) {
    return base::Errorf("generation activation: remove endorsement journal: {}", base::W(err));
  }
  return {};
}

base::Error FileEndorsementJournal::Replace(
    const Bytes32& binding, const GenerationActivationUnsignedV1& statement,
    const std::vector<ActivationEndorsementV1>& endorsements) const {
  std::string name;
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, OpenJournalDir(Path, &name));
  auto data = ReadJournal(root, name);
  if (!data && !base::Is(data.error(), base::ErrNotExist)) return data.error();
  if (data) {
    auto old = DecodeEndorsementJournal(*data, binding);
    // Compared with the narrower error on purpose: ErrJournalOfAnotherBinding wraps
    // ErrUnresolvedPendingActivation, so a base::Is test for the latter would not tell another
    // binding from a damaged journal.
    if (!old && old.error() != ErrJournalOfAnotherBinding) return old.error();
  }
  TV_ASSIGN_OR_RETURN_ERR(const std::string bytes,
                          EncodeEndorsementJournal(binding, statement, endorsements));
  return root.WriteFile(name, bytes, privatefs::FilePolicy{});
}

// ---- the security epoch and the relay's digests ----

base::Result<SecurityEpochState> DecodeSecurityEpoch(std::string_view data) {
  SecurityEpochState e;
  TV_TRY(DecodeOne(data, &e, ErrInvalidLocalState));
  const bool scope =
      (e.ScopeType == identity::kScopeAccount || e.ScopeType == identity::kScopeNamespace) &&
      ValidOpaque(e.ScopeID);
  // A zero hash, identifier or generation counts as not set, and one of them is enough to refuse
  // the file.
  const bool set = Nonzero32(e.RosterHash) && e.AccessGeneration != 0 &&
                   Nonzero32(e.AccessSetHash) && Nonzero32(e.BarrierID) &&
                   Nonzero32(e.TreeHeadDigest) && e.CoordinatorGeneration != 0;
  // The key version must fit the mode: version 1 with kKeyModeRecipientWrapV2 is refused, and so
  // is version 0 with kKeyModeNamespaceKeyV1. The latter mode is also refused in an account scope,
  // whatever its version.
  const bool key_mode =
      (e.KeyMode == securityepoch::kKeyModeRecipientWrapV2 && e.KeyVersion == 0) ||
      (e.KeyMode == securityepoch::kKeyModeNamespaceKeyV1 && e.KeyVersion != 0 &&
       e.ScopeType == identity::kScopeNamespace);
  if (e.Version != 1 || !scope || !set || !key_mode) return std::unexpected(ErrInvalidLocalState);
  return e;
}

base::Result<SecurityEpochState> LoadSecurityEpoch(const std::string& path) {
  TV_ASSIGN_OR_RETURN(const Place at, PlaceOf(path));
  TV_ASSIGN_OR_RETURN(privatefs::Root root, privatefs::OpenRoot(at.Dir, kExistingDirPolicy));
  TV_ASSIGN_OR_RETURN(const std::string data, ReadBounded(root, at.Name, kMaxSecurityEpochBytes));
  // With the limit at 65536 bytes, a file of exactly that size passes and one of 65537 is refused
  // before it is decoded.
  if (data.size() > kMaxSecurityEpochBytes) return std::unexpected(ErrInvalidLocalState);
  return DecodeSecurityEpoch(data);
}

base::Result<Bytes32> ParseAuthorityDigest(std::string_view text) {
  auto bytes = base::HexDecode(text);
  // Encoding the bytes again and comparing holds the text to one spelling: "AB" at the start
  // decodes well but comes back as "ab", so upper case is refused. The size test also makes the
  // copy below fit exactly.
  if (!bytes || bytes->size() != 32 || base::HexEncode(*bytes) != text) {
    return std::unexpected(Invalid("invalid authority digest"));
  }
  Bytes32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace torvelin::remote::trust::generationactivation
