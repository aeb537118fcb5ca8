/*
 * Defines one shared error object for each fixed refusal, grouped by the stage it belongs to:
 * manifests, verification, the cloud keyring, then packaging and the archive formats. Because the
 * variables are inline, all source files that include the header refer to the same object, which a
 * comparison by identity depends on; a plain const at namespace scope would give each source file
 * its own. The texts are constant, so they carry no path, count or key of the case at hand.
 * Several texts are close to each other, which makes matching on words unreliable.
 */
#pragma once
// The fixed refusals of native snapshots. Callers test them by identity with base::Is; texts with
// a varying part (a path, a count) are made where they are raised and wrap none of these.

#include "internal/base/error.h"

namespace torvelin::nativebackup {

// Manifest signing and authentication.
inline const base::Error ErrManifestV2Required =
    base::NewError("nativebackup: manifest v2 required");
// The text contains the words "manifest v2 required" of ErrManifestV2Required, so a search for
// them in a message finds both errors. Only comparing the objects tells them apart.
inline const base::Error ErrAuthenticatedManifestRequired =
    base::NewError("nativebackup: authenticated manifest v2 required");
inline const base::Error ErrManifestKeyIDMismatch =
    base::NewError("nativebackup: manifest key id mismatch");
// Separate from ErrManifestKeyIDMismatch, so a caller can tell a key id that does not match from
// an authentication that fails.
inline const base::Error ErrManifestAuthenticationFailed =
    base::NewError("nativebackup: manifest authentication failed");
inline const base::Error ErrInvalidManifestKey =
    base::NewError("nativebackup: invalid manifest authentication key");

// Strict reading.
inline const base::Error ErrManifestLimitExceeded =
    base::NewError("nativebackup: manifest limit exceeded");
inline const base::Error ErrTrailingManifestData =
    base::NewError("nativebackup: trailing manifest data");
inline const base::Error ErrDuplicateManifestKey =
    base::NewError("nativebackup: duplicate manifest key");

// Structure.
inline const base::Error ErrUnsafeManifestAgent =
    base::NewError("nativebackup: unsafe or duplicate manifest agent");
// This text, the next one and that of ErrUnrecordableName have no "nativebackup: " prefix;
// filtering messages by the prefix misses these three.
inline const base::Error ErrSourceRootsMissing = base::NewError("source roots missing");
// One object stands for both an unsafe and a duplicate root, as ErrUnsafeManifestAgent does for
// agents. A caller cannot learn from it which of the two occurred, nor for which root.
inline const base::Error ErrUnsafeSourceRoot = base::NewError("unsafe or duplicate source root");
// Not the same object as ErrManifestLimitExceeded, though both texts speak of exceeded manifest
// limits. Code that treats them alike has to test both.
inline const base::Error ErrManifestFileLimits =
    base::NewError("nativebackup: manifest file limits exceeded");
inline const base::Error ErrInvalidManifestDigest =
    base::NewError("nativebackup: invalid manifest digest");
// About a repeated target; a test for ErrDuplicateManifestKey does not catch it.
inline const base::Error ErrDuplicateManifestTarget =
    base::NewError("nativebackup: duplicate manifest target");
inline const base::Error ErrManifestPathEscapesRoot =
    base::NewError("nativebackup: manifest path escapes source root");
// A name that a manifest cannot carry so that it still names the same file after the manifest
// was written and read back (see ValidateManifestName).
inline const base::Error ErrUnrecordableName =
    base::NewError("name cannot be recorded in a manifest");

// Verification.
inline const base::Error ErrManifestChangedDuringVerification =
    base::NewError("nativebackup: manifest changed during snapshot verification");
// Concerns the key, where ErrManifestChangedDuringVerification concerns the manifest. Its text
// names sanitize as the operation, although it stands in the verification group.
inline const base::Error ErrManifestKeyChanged =
    base::NewError("nativebackup: manifest key changed during sanitize");
inline const base::Error ErrSnapshotDirectoryIdentityChanged =
    base::NewError("nativebackup: snapshot directory identity changed");
// About a single file that the manifest lists; the errors before and after it are about the
// snapshot directory itself.
inline const base::Error ErrSnapshotLostFile =
    base::NewError("nativebackup: snapshot lost a manifested file during inventory");
inline const base::Error ErrSnapshotNotRealDirectory =
    base::NewError("nativebackup: snapshot path is not a real directory");

// Cloud keyring.
inline const base::Error ErrInvalidCloudKeyringShape =
    base::NewError("nativebackup: invalid cloud keyring shape");
// The text joins two rules in one error: the IDs a, c, b break the order, and a, b, b the
// uniqueness.
inline const base::Error ErrCloudKeyringIDsNotSorted =
    base::NewError("nativebackup: cloud keyring IDs are not unique and sorted");
inline const base::Error ErrCloudKeyringKeyIDMismatch =
    base::NewError("nativebackup: cloud keyring key ID mismatch");
inline const base::Error ErrInvalidCloudKeyTimestamp =
    base::NewError("nativebackup: invalid cloud key timestamp");
inline const base::Error ErrCurrentCloudKeyMismatch =
    base::NewError("nativebackup: current cloud key mismatch");
inline const base::Error ErrInvalidCloudKeyState =
    base::NewError("nativebackup: invalid cloud key state");
// By its text, no current key and two current keys are equally wrong. ErrCurrentCloudKeyMismatch
// and ErrCurrentCloudKeyAbsent are objects of their own, so handling every current-key refusal
// takes three tests.
inline const base::Error ErrCloudKeyringCurrentCount =
    base::NewError("nativebackup: cloud keyring must have exactly one current key");
inline const base::Error ErrCloudKeyringChecksumMismatch =
    base::NewError("nativebackup: cloud keyring checksum mismatch");
inline const base::Error ErrInvalidCloudKeyringSize =
    base::NewError("nativebackup: invalid cloud keyring size");
inline const base::Error ErrCurrentCloudKeyAbsent =
    base::NewError("nativebackup: current cloud key absent");
// Speaks of the key of an archive, not of the current key. The v1 counterpart is
// ErrV1ArchiveCloudKeyUnavailable.
inline const base::Error ErrArchiveCloudKeyUnavailable =
    base::NewError("nativebackup: archive cloud key is unavailable");
inline const base::Error ErrInvalidLegacyCloudKeyLength =
    base::NewError("nativebackup: invalid legacy cloud backup key length");

// Cloud archive packaging.
inline const base::Error ErrUnsafeArchivePath = base::NewError("nativebackup: unsafe archive path");
inline const base::Error ErrSourceLinksNotAllowed =
    base::NewError("nativebackup: source links are not allowed");
inline const base::Error ErrSpecialSourceFile =
    base::NewError("nativebackup: special source file rejected");
inline const base::Error ErrArchiveEntryLimit =
    base::NewError("nativebackup: archive entry limit exceeded");
// Differs from ErrUnsafeArchivePath by one word of text, restore instead of archive, and is a
// separate object.
inline const base::Error ErrUnsafeRestorePath = base::NewError("nativebackup: unsafe restore path");
// Limits size, while ErrArchiveEntryLimit limits entries; neither test covers the other.
inline const base::Error ErrArchiveSizeLimit =
    base::NewError("nativebackup: archive size limit exceeded");
inline const base::Error ErrUnsupportedArchiveEntryType =
    base::NewError("nativebackup: unsupported archive entry type");

// Cloud archive format.
inline const base::Error ErrCloudArchivePathsRequired =
    base::NewError("nativebackup: snapshotDir, encryptedPath, and keyPath are required");
inline const base::Error ErrRandomArchiveSaltZero =
    base::NewError("nativebackup: random archive salt is zero");
inline const base::Error ErrHeaderTooLarge = base::NewError("nativebackup: header too large");
inline const base::Error ErrArchiveWriterClosed =
    base::NewError("nativebackup: archive writer closed");
// An overflow of the size is kept apart from ErrCloudPlaintextLimit, which reports a limit that
// was exceeded.
inline const base::Error ErrPlaintextSizeOverflow =
    base::NewError("nativebackup: plaintext size overflow");
inline const base::Error ErrNonceExhausted = base::NewError("nativebackup: nonce exhausted");
inline const base::Error ErrUnsupportedCloudArchive =
    base::NewError("nativebackup: unsupported cloud backup archive");
inline const base::Error ErrInvalidCloudHeaderLength =
    base::NewError("nativebackup: invalid cloud header length");
inline const base::Error ErrInvalidCloudArchiveHeader =
    base::NewError("nativebackup: invalid cloud archive header");
// The timestamp of an archive; that of a key has ErrInvalidCloudKeyTimestamp.
inline const base::Error ErrInvalidCloudArchiveTimestamp =
    base::NewError("nativebackup: invalid cloud archive timestamp");
inline const base::Error ErrCloudChunkLimit =
    base::NewError("nativebackup: cloud archive chunk limit exceeded");
inline const base::Error ErrInvalidEncryptedChunkLength =
    base::NewError("nativebackup: invalid encrypted chunk length");
inline const base::Error ErrCloudPlaintextLimit =
    base::NewError("nativebackup: cloud plaintext limit exceeded");
inline const base::Error ErrInvalidFinalRecordLength =
    base::NewError("nativebackup: invalid final record length");
// For a final record that does not match; one with a wrong length has ErrInvalidFinalRecordLength.
inline const base::Error ErrCloudFinalRecordMismatch =
    base::NewError("nativebackup: cloud archive final record mismatch");
inline const base::Error ErrTrailingCloudArchiveData =
    base::NewError("nativebackup: trailing cloud archive data");
// The text says "authenticated", while ErrV1CloudArchiveIncomplete says only "read". Keep that
// difference when changing either text.
inline const base::Error ErrCloudArchiveIncomplete =
    base::NewError("nativebackup: cloud archive was not completely authenticated");
// From here to ErrV1CloudArchiveIncomplete the errors belong to v1 archives. Many have a twin
// above, such as ErrV1CloudChunkLimit and ErrCloudChunkLimit, but the twins are separate objects.
// Code that handles both formats has to test both.
inline const base::Error ErrInvalidV1CloudArchiveMagic =
    base::NewError("nativebackup: invalid v1 cloud archive magic");
inline const base::Error ErrInvalidV1CloudHeaderLength =
    base::NewError("nativebackup: invalid v1 cloud header length");
inline const base::Error ErrInvalidV1CloudHeader =
    base::NewError("nativebackup: invalid v1 cloud header");
inline const base::Error ErrAmbiguousV1CloudKeyID =
    base::NewError("nativebackup: ambiguous v1 cloud key id");
inline const base::Error ErrV1ArchiveCloudKeyUnavailable =
    base::NewError("nativebackup: v1 archive cloud key is unavailable");
inline const base::Error ErrV1CloudChunkLimit =
    base::NewError("nativebackup: v1 cloud archive chunk limit exceeded");
inline const base::Error ErrTrailingV1CloudArchiveData =
    base::NewError("nativebackup: trailing v1 cloud archive data");
inline const base::Error ErrInvalidV1EncryptedChunkLength =
    base::NewError("nativebackup: invalid v1 encrypted chunk length");
inline const base::Error ErrV1CloudPlaintextLimit =
    base::NewError("nativebackup: v1 cloud plaintext limit exceeded");
inline const base::Error ErrV1CloudArchiveIncomplete =
    base::NewError("nativebackup: v1 cloud archive was not completely read");
// Stands after the v1 group, but neither its name nor its text mentions v1. It speaks of the
// encrypted size, unlike the two plaintext limits.
inline const base::Error ErrEncryptedArchiveExceedsLimit =
    base::NewError("nativebackup: encrypted archive exceeds limit");

}  // namespace torvelin::nativebackup
