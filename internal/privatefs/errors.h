/*
 * Gives each refusal one program-wide object: an inline const variable is a single entity across
 * all translation units, so an identity test made in one source file matches an error returned
 * from another. The text is for people only, and an error made elsewhere with the same words does
 * not match. Several refusals describe a similar fault met at a different stage, such as an owner
 * mismatch on a plain open, on a repair or on a socket, so the object returned also tells which
 * path refused.
 */
#pragma once
// The fixed refusals of the private file layer. Callers test them by identity with base::Is; the
// three identity errors mark races that a caller may retry.

#include "internal/base/error.h"

namespace torvelin::privatefs {

// Identity races: the node changed between two looks at it.
inline const base::Error ErrOpenedFileUnlinked =
    base::NewError("privatefs: opened file was unlinked");
// The regular-file check returns this object for an open file with a second hard link.
// SameNodeIdentity answers the same state with a new error of equal text, which base::Is does not
// match to this one.
inline const base::Error ErrUnsafeFileIdentity = base::NewError("privatefs: unsafe file identity");
inline const base::Error ErrNodeIdentityChanged =
    base::NewError("privatefs: node identity changed during permission repair");

// Root state and arguments.
inline const base::Error ErrNilRoot = base::NewError("privatefs: nil root");
inline const base::Error ErrRootClosed = base::NewError("privatefs: root is closed");
inline const base::Error ErrInvalidRelativePath =
    base::NewError("privatefs: invalid relative path");
inline const base::Error ErrLinkOrNonDirectory =
    base::NewError("privatefs: link or non-directory component rejected");
inline const base::Error ErrRootMustBeAbsolute = base::NewError("privatefs: root must be absolute");
inline const base::Error ErrInvalidDirectoryPolicy =
    base::NewError("privatefs: invalid directory policy");
inline const base::Error ErrRootAncestorNotRealDir =
    base::NewError("privatefs: root ancestor is not a real directory");
inline const base::Error ErrNoExistingRootAncestor =
    base::NewError("privatefs: no existing root ancestor");
inline const base::Error ErrExpectedDirectory = base::NewError("privatefs: expected directory");
inline const base::Error ErrInvalidTempPattern = base::NewError("privatefs: invalid temp pattern");
inline const base::Error ErrCouldNotAllocateTemp =
    base::NewError("privatefs: could not allocate temporary file");
inline const base::Error ErrUnsafeReplacementTarget =
    base::NewError("privatefs: unsafe replacement target");
inline const base::Error ErrInputExceedsLimit = base::NewError("privatefs: input exceeds limit");
inline const base::Error ErrUnexpectedObjectType =
    base::NewError("privatefs: unexpected object type");
inline const base::Error ErrNonRegularFile = base::NewError("privatefs: non-regular file");
inline const base::Error ErrSyncTargetNotRealDir =
    base::NewError("privatefs: sync target is not a real directory");

// Owner-only rules.
inline const base::Error ErrOwnerMismatch = base::NewError("privatefs: owner mismatch");
inline const base::Error ErrUntrustedPrincipal =
    base::NewError("privatefs: mode or access list lets another user in");
// A 0644 file passes the DirIntegrity rules, while 0646 is refused with this error. Under the
// DirPrivate rules 0644 already fails, with ErrUntrustedPrincipal.
inline const base::Error ErrUntrustedWriter =
    base::NewError("privatefs: mode or access list lets another user write");
inline const base::Error ErrRootNotRealDir =
    base::NewError("privatefs: root is not a real directory");
inline const base::Error ErrExpectedRegularFile =
    base::NewError("privatefs: expected regular file");
inline const base::Error ErrNodeOwnerMismatch = base::NewError("privatefs: node owner mismatch");
inline const base::Error ErrUnsafeNodeIdentityDuringRepair =
    base::NewError("privatefs: unsafe node identity during permission repair");

// Tree hardening, socket node and trusted input.
inline const base::Error ErrLinkRejectedDuringMigration =
    base::NewError("privatefs: link rejected during permission migration");
inline const base::Error ErrSpecialNodeRejectedDuringMigration =
    base::NewError("privatefs: special node rejected during permission migration");
// One replacement during the walk does not lead here: if the name was statted as node A and opened
// as node B, a second stat showing B is accepted. A third node, or a changed type, is refused.
inline const base::Error ErrNodeIdentityChangedDuringMigration =
    base::NewError("privatefs: node identity changed during permission migration");
inline const base::Error ErrExpectedSocketNode = base::NewError("privatefs: expected socket node");
inline const base::Error ErrSocketOwnerMismatch =
    base::NewError("privatefs: socket owner mismatch");
inline const base::Error ErrInvalidTrustedInputRequest =
    base::NewError("privatefs: invalid trusted input request");
inline const base::Error ErrTrustedInputMustBeFile =
    base::NewError("privatefs: trusted input must be a file");
inline const base::Error ErrTrustedInputLinkOrType =
    base::NewError("privatefs: trusted input link or type rejected");
// Comes from the stat of the open file. A fifo already present during the first walk is refused
// earlier, with ErrTrustedInputLinkOrType.
inline const base::Error ErrTrustedInputNotRegular =
    base::NewError("privatefs: trusted input is not regular");
inline const base::Error ErrTrustedInputExceedsLimit =
    base::NewError("privatefs: trusted input exceeds limit");
// Also covers a failed second stat and a failed close after the read, not just a different node.
inline const base::Error ErrTrustedInputIdentityChanged =
    base::NewError("privatefs: trusted input identity changed");
inline const base::Error ErrTrustedInputChainChanged =
    base::NewError("privatefs: trusted input chain changed");

}  // namespace torvelin::privatefs
