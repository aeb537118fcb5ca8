#pragma once
// Whole-file replacement by path, outside any private root. A reader of the path sees either the
// old or the new content, never a mixture: the bytes go to a temporary file beside the target
// (target + ".tmp." + 16 lower-case hex digits), which is flushed and then renamed over the
// target. Content equal to what the file already holds is not rewritten.
//
// Owner-only modes (perm & 0077 == 0) also make the file private: owned by the effective uid, a
// single link, permission bits perm & 0777 and no extended POSIX ACL. Other modes (0644) only set
// the permission bits and leave any ACL the file has as it is.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::atomicfile {

// Replaces the file at path (absolute, or relative to the working directory; used as given) with
// data and sets its permission bits to perm & 0777. When the file already holds exactly data,
// neither the content nor the modification time changes; only the mode is corrected and, for an
// owner-only perm, the file is checked and made private (it must be a regular file with one link
// owned by the effective uid). A failure after the temporary file was created removes it and
// leaves the target as it was. After the rename the directory is flushed, so that a successful
// return survives a crash.
//
// Stateless and lock-free: of two concurrent writers of one path the last rename wins whole.
[[nodiscard]] base::Error WriteFile(const std::string& path, std::string_view data, mode_t perm);

// The refusals of the private-file checks, testable by identity through the wrapping
// ("atomicfile: protect tmp <name>: <refusal>").
extern const base::Error
    ErrUnsafePrivateFileIdentity;  // "atomicfile: unsafe private file identity"
extern const base::Error
    ErrFileIdentityChanged;  // "atomicfile: file identity changed during ACL repair"
extern const base::Error ErrPrivateFileOwnerMismatch;  // "atomicfile: private file owner mismatch"
extern const base::Error
    ErrUntrustedPrincipal;  // "atomicfile: private DACL grants an untrusted principal"

}  // namespace torvelin::atomicfile
