#pragma once
// The socket node hardening and the identity-checked read of a file named by an absolute path.
// (The tree hardening is Root::HardenPrivateTree.)

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/node.h"

namespace torvelin::privatefs {

// Makes the node at path (a socket: anything but a directory or a link) owner-only: it must be
// owned by the effective uid (else ErrSocketOwnerMismatch); its mode becomes 0600 and any extended
// ACL is removed, always; then it is checked against the DirPrivate rules.
base::Error HardenOwnedPrivateSocket(const std::string& path);

struct TrustedInputOptions {
  // Set: the file must pass the DirPrivate rules; clear: the DirIntegrity rules (owned by the
  // user, writable by nobody else).
  bool RequirePrivate = false;
};

struct TrustedInput {
  std::string Data;
  platform::FileInfo Info;  // the first stat of the open file
};

// Reads a whole file named by an absolute, clean path, at most limit bytes, walking from "/"
// without following any link, and proves afterwards that neither the file nor any directory on
// its path was replaced during the read.
base::Result<TrustedInput> OpenTrustedInput(const std::string& path, std::int64_t limit,
                                            TrustedInputOptions options);

}  // namespace torvelin::privatefs
