// The sanitize journal: its checksum, its reader and writer, and the small operations on a
// transaction directory.

#include <filesystem>
#include <system_error>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/listing.h"
#include "internal/nativebackup/sanitize_journal_internal.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/platform/file.h"

namespace torvelin::nativebackup {

namespace {

// Both the writer and the parser ask this test, so a phase constant added without being listed
// here can be neither written nor read back. The match is exact, case included.
bool KnownPhase(std::string_view phase) {
  return phase == kPhaseBuilding || phase == kPhasePrepared || phase == kPhaseOriginalMoved ||
         phase == kPhaseReplacementInstalled || phase == kPhaseCommitted ||
         phase == kPhaseRolledBack;
}

std::string Child(std::string_view dir, std::string_view name) {
  return std::string(dir) + "/" + std::string(name);
}

// The checksum and the stored file share this encoder. Changing the field order or the escaping
// therefore changes the digest, and journals already on disk would stop verifying.
base::Result<std::string> EncodeRecord(const SanitizeJournalRecord& record) {
  return base::EncodeJson(record);  // compact, `<` `>` `&` escaped
}

}  // namespace

// Upper-case digits are refused, so one token has just one spelling and can be compared with the
// directory name byte for byte.
bool ValidSanitizeToken(std::string_view token) {
  if (token.size() != 32) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The prefix test must come first: substr throws when the name is shorter than the prefix. A name
// that passes holds no separator, so it can be joined as a single path component.
bool ValidSanitizeTransactionName(std::string_view name) {
  return name.starts_with(kSanitizeTransactionPrefix) &&
         ValidSanitizeToken(name.substr(kSanitizeTransactionPrefix.size()));
}

// 16 random bytes give the 32 hex digits that ValidSanitizeToken demands.
base::Result<std::string> NewSanitizeToken() { return base::RandomHex(16); }

// The id has to be one plain path component that also names a known snapshot kind. The two
// failures stay apart: "a/b" gets the invalid-id error, while a well-formed name of no known kind
// gets ErrSanitizeTargetNotSnapshot.
base::Error ValidateSanitizeSnapshotID(std::string_view id) {
  const bool shape_ok =
      !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
      id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos &&
      id.size() <= kMaxSanitizeSnapshotIDBytes && base::filepath::Base(id) == id &&
      base::filepath::Clean(id) == id;
  if (!shape_ok) {
    return base::Errorf("nativebackup: invalid sanitize snapshot id {}", base::Quote(id));
  }
  if (!SnapshotKindFromID(id).second) return ErrSanitizeTargetNotSnapshot;
  return {};
}

// Clearing the field on a copy makes the result independent of whatever checksum the record holds,
// so the writer, before setting it, and the parser, after reading it, reach the same digest. The
// caller's record is untouched.
base::Result<std::string> SanitizeJournalChecksum(const SanitizeJournalRecord& record) {
  SanitizeJournalRecord copy = record;
  copy.Checksum.clear();
  TV_ASSIGN_OR_RETURN(std::string json, EncodeRecord(copy));
  base::Sha256 h;
  h.Update(kSanitizeJournalDomain);
  // The length is given explicitly because a string_view made from "\0" alone would be empty and
  // the separator would drop out of the hash.
  h.Update(std::string_view("\0", 1));
  h.Update(json);
  return base::HexEncode(h.Finish());
}

base::Result<SanitizeJournalRecord> ParseSanitizeJournal(std::string_view name,
                                                         std::string_view data) {
  if (!ValidSanitizeTransactionName(name)) {
    return std::unexpected(ErrInvalidSanitizeTransactionName);
  }
  // Exactly 65536 bytes pass, 65537 do not. The check precedes all JSON work, which bounds the
  // cost of parsing.
  if (static_cast<std::int64_t>(data.size()) > kMaxSanitizeJournalBytes) {
    return std::unexpected(ErrSanitizeJournalLimit);
  }
  // This runs on the raw bytes because a decoded record no longer shows that a key occurred twice.
  // Trailing data is translated to the journal's own error; other errors pass through.
  if (base::Error dup = RejectDuplicateJsonKeys(data)) {
    if (base::Is(dup, ErrTrailingManifestData))
      return std::unexpected(ErrTrailingSanitizeJournalData);
    return std::unexpected(dup);
  }
  base::JsonReadOptions options;
  options.RejectUnknownFields = true;
  options.ExactKeys = true;
  SanitizeJournalRecord record;
  TV_TRY(base::DecodeJson(data, &record, options));
  const std::string_view token = name.substr(kSanitizeTransactionPrefix.size());
  // Comparing the token with the directory name ties a journal to its transaction: one copied into
  // another transaction directory is refused although its checksum still matches.
  if (record.Version != 1 || record.Token != token || !KnownPhase(record.Phase)) {
    return std::unexpected(ErrUnsupportedSanitizeJournal);
  }
  TV_TRY(ValidateSanitizeSnapshotID(record.SnapshotID));
  // The digest is taken over the decoded record encoded again, not over the bytes as read. A
  // failure to encode is also reported as a checksum mismatch.
  auto sum = SanitizeJournalChecksum(record);
  if (!sum || *sum != record.Checksum) return std::unexpected(ErrSanitizeJournalChecksum);
  return record;
}

base::Result<SanitizeJournalRecord> ReadSanitizeJournal(const privatefs::Root& root,
                                                        std::string_view name) {
  if (!ValidSanitizeTransactionName(name)) {
    return std::unexpected(ErrInvalidSanitizeTransactionName);
  }
  TV_ASSIGN_OR_RETURN(platform::File f, root.OpenReadRegular(Child(name, kSanitizeJournalName)));
  // The extra byte lets an oversized journal reach the parser's size check; a cap of exactly 65536
  // would never let that check fire.
  auto data = platform::ReadLimited(f, kMaxSanitizeJournalBytes + 1);
  // Closing comes before either result is looked at, so a failed read still releases the file. The
  // read error takes precedence over the close error.
  base::Error closed = f.Close();
  if (!data) return std::unexpected(data.error());
  if (closed) return std::unexpected(closed);
  return ParseSanitizeJournal(name, *data);
}

// Version is not checked here: the caller must set it to 1, since the parser refuses the default
// 0. The record's Checksum is updated even when the final write fails.
base::Error WriteSanitizeJournal(const privatefs::Root& root, std::string_view name,
                                 SanitizeJournalRecord& record) {
  if (!ValidSanitizeToken(record.Token) ||
      name != std::string(kSanitizeTransactionPrefix) + record.Token || !KnownPhase(record.Phase)) {
    return ErrInvalidSanitizeJournal;
  }
  TV_TRY_ERR(ValidateSanitizeSnapshotID(record.SnapshotID));
  TV_ASSIGN_OR_RETURN_ERR(std::string sum, SanitizeJournalChecksum(record));
  record.Checksum = std::move(sum);
  TV_ASSIGN_OR_RETURN_ERR(std::string json, EncodeRecord(record));
  return root.WriteFile(Child(name, kSanitizeJournalName), json, privatefs::FilePolicy{});
}

base::Result<bool> RealChildDirectoryExists(const privatefs::Root& root, std::string_view dir,
                                            std::string_view child) {
  // Looking the name up in a listing lets absence be a plain false, while a failure to list or
  // stat stays an error. Lstat does not follow links, so a link to a directory is refused too.
  platform::DirListing listing = root.ReadDir(dir);
  if (listing.Err) return std::unexpected(listing.Err);
  for (const platform::DirEntry& e : listing.Entries) {
    if (e.Name != child) continue;
    const std::string rel = dir == "." ? std::string(child) : Child(dir, child);
    auto info = root.Lstat(rel);
    if (!info) return std::unexpected(info.error());
    if (!info->IsDir()) return std::unexpected(ErrSanitizePathNotRealDirectory);
    return true;
  }
  return false;
}

base::Error RenameSanitizePath(const privatefs::Root& root, std::string_view from,
                               std::string_view to, const SanitizeOps* ops) {
  if (ops != nullptr && ops->Rename) return ops->Rename(root, from, to);
  return root.Rename(from, to);
}

base::Result<bool> RemoveJournalLessSanitizeTransaction(const privatefs::Root& root,
                                                        std::string_view name) {
  if (!ValidSanitizeTransactionName(name)) {
    return std::unexpected(
        base::NewError("nativebackup: invalid journal-less sanitize transaction"));
  }
  platform::DirListing listing = root.ReadDir(name);
  if (listing.Err) return std::unexpected(listing.Err);
  // This first pass only decides; nothing is removed until every entry has passed, so a directory
  // with one foreign entry stays whole. transaction.json lacks the temporary prefix, so a
  // directory that has its journal also yields false.
  for (const platform::DirEntry& e : listing.Entries) {
    if (!e.Name.starts_with(kSanitizeJournalTempPrefix)) return false;
    auto info = root.Lstat(Child(name, e.Name));
    if (!info || !info->IsRegular() || info->Size > kMaxSanitizeJournalBytes + 1) return false;
  }
  for (const platform::DirEntry& e : listing.Entries) {
    base::Error err = root.RemoveRegular(Child(name, e.Name));
    // An entry that is already gone counts as removed.
    if (err && !base::Is(err, base::ErrNotExist)) return std::unexpected(err);
  }
  base::Error err = root.RemoveEmptyDir(name);
  if (err && !base::Is(err, base::ErrNotExist)) return std::unexpected(err);
  TV_TRY(root.SyncDir("."));
  return true;
}

base::Error RemoveSanitizeTransaction(const privatefs::Root& root, const std::string& root_path,
                                      std::string_view name, const SanitizeOps* ops) {
  if (!ValidSanitizeTransactionName(name)) {
    return base::NewError("nativebackup: refusing unsafe sanitize transaction removal");
  }
  // The order matters: trees first, then temporaries, and the journal last. An error or crash
  // before the journal goes leaves it in place to tell recovery which transaction this is.
  for (std::string_view child : {kSanitizeRebuiltName, kSanitizeOriginalName}) {
    TV_ASSIGN_OR_RETURN_ERR(bool exists, RealChildDirectoryExists(root, name, child));
    if (!exists) continue;
    // Tree removal works on a full path rather than through root, so the check that the child is a
    // real directory has to come just before it.
    const std::string path = base::filepath::Join({root_path, Child(name, child)});
    if (ops != nullptr && ops->RemoveTree) {
      TV_TRY_ERR(ops->RemoveTree(path));
    } else {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec) return base::Errorf("remove {}: {}", path, ec.message());
    }
    // Success reported by the removal is not enough; the child must be gone before the journal may
    // be given up.
    TV_ASSIGN_OR_RETURN_ERR(bool still, RealChildDirectoryExists(root, name, child));
    if (still) return base::Errorf("nativebackup: sanitize child cleanup did not remove {}", child);
    TV_TRY_ERR(root.SyncDir(name));
  }
  platform::DirListing listing = root.ReadDir(name);
  if (listing.Err) return listing.Err;
  for (const platform::DirEntry& e : listing.Entries) {
    if (!e.Name.starts_with(kSanitizeJournalTempPrefix)) continue;
    auto info = root.Lstat(Child(name, e.Name));
    if (!info || !info->IsRegular()) {
      return base::Errorf("nativebackup: unsafe sanitize journal temp {}", base::Quote(e.Name));
    }
    base::Error err = root.RemoveRegular(Child(name, e.Name));
    if (err && !base::Is(err, base::ErrNotExist)) return err;
  }
  // Listed afresh, since the temporaries are gone by now. Only the journal may remain; an empty
  // listing passes as well, which lets a removal interrupted after deleting the journal be run
  // again.
  listing = root.ReadDir(name);
  if (listing.Err) return listing.Err;
  for (const platform::DirEntry& e : listing.Entries) {
    auto info = root.Lstat(Child(name, e.Name));
    if (e.Name != kSanitizeJournalName || !info || !info->IsRegular()) {
      return base::Errorf("nativebackup: sanitize transaction contains unexpected object {}",
                          base::Quote(e.Name));
    }
  }
  base::Error err = root.RemoveRegular(Child(name, kSanitizeJournalName));
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  err = root.RemoveEmptyDir(name);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  // Syncing the parent makes the disappearance of the transaction directory itself durable.
  return root.SyncDir(".");
}

}  // namespace torvelin::nativebackup
