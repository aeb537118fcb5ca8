#pragma once
// The owner-only rules that every node a Root opens is held to, and the repair that makes a node
// the user owns private. On Linux a node is private when its owner is the effective uid, its mode
// has no group or other bit and it has no extended POSIX ACL; it meets the integrity rules when
// its owner is the effective uid and nobody else may write it: no write bit for others, and a
// group write bit only for the user's own private group without an extended ACL.
//
// Every check works on an open fd (one fstat, and for DirPrivate one ACL query), so the node
// checked is the node the caller keeps using.

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"
#include "internal/platform/node.h"
#include "internal/privatefs/policy.h"

namespace torvelin::privatefs {

// Whether the node's owner is the effective uid.
bool OwnerIsCurrent(const platform::NodeIdentity& id);

// The owner-only rules for `access` on a node whose fstat gave `id`; fd is read for its ACL.
// Errors: ErrOwnerMismatch; DirPrivate: ErrUntrustedPrincipal (group/other bits or an extended
// ACL); DirIntegrity: ErrUntrustedWriter (group/other write bits); ErrInvalidDirectoryPolicy.
base::Error ValidatePrivateDescriptor(int fd, const platform::NodeIdentity& id, DirAccess access);

// A directory that is not a link, else ErrExpectedDirectory.
base::Error ValidateDirInfo(const platform::FileInfo& info);
// Wanting a directory: ValidateDirInfo. Wanting a file: no type bit, else ErrExpectedRegularFile.
base::Error ValidateRepairNode(const platform::FileInfo& info, bool want_dir);
// Exactly one link: 0 links is ErrOpenedFileUnlinked, more (or a link node) ErrUnsafeFileIdentity.
base::Error ValidateSingleLinkFile(const platform::FileInfo& info);

// A regular single-link file that passes the DirPrivate (resp. DirIntegrity) rules.
base::Error ValidateRegularFile(int fd);
base::Error ValidateIntegrityFile(int fd);
// The check before a repair: the expected kind, owned by the effective uid (else
// ErrNodeOwnerMismatch) and, for a file, single-link.
base::Error ValidateRepairHandle(int fd, bool want_dir);
// A real directory whose owner and mode pass the rules of `access`.
base::Error ValidateRegularDirectoryHandle(int fd, DirAccess access);

// A directory checked by path: `info` (an lstat of path) must show a real directory, else
// ErrRootNotRealDir; the directory is then opened without following a link and checked on that
// fd. With repair allowed, access DirPrivate and an owner that is current, a failing directory is
// made private and checked again.
base::Error ValidateOrRepairDir(const std::string& path, const platform::FileInfo& info,
                                DirAccess access, bool repair);

// The mode a repair gives a node: 0700 for a directory; for a file its owner bits with owner read
// always set (an owner-read-only file stays read-only).
mode_t PrivateRepairMode(const platform::NodeIdentity& id, bool is_dir);
// Gives the node of fd the private mode and removes its extended ACL. The caller has checked that
// the node is the one it means and that the user owns it.
base::Error ApplyPrivateMode(int fd, const platform::NodeIdentity& id, bool is_dir);

// Two fds of one node, both of the expected kind and, for a file, single-link. Errors:
// ErrNodeIdentityChanged, ErrUnsafeNodeIdentityDuringRepair, or a fresh "privatefs: unsafe file
// identity" (deliberately not ErrUnsafeFileIdentity).
base::Error SameNodeIdentity(int first, int second, bool is_dir);

// "<err> (<kind> <path>)", wrapping err: kind is "file" or "dir".
base::Error AtNode(const base::Error& err, std::string_view kind, std::string_view path);

}  // namespace torvelin::privatefs
