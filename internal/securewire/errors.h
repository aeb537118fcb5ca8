#pragma once
// The shared refusals of untrusted, signed or size-bounded input. Callers wrap them with their
// own context ("safepath: dot component: <refusal>", the refusal wrapped with base::W) and test
// for them by identity with base::Is.

#include "internal/base/error.h"

namespace torvelin::securewire {

inline const base::Error ErrUntrustedRoster = base::NewError("security: untrusted roster");
inline const base::Error ErrStaleRoster = base::NewError("security: stale roster");
inline const base::Error ErrInvalidSignature = base::NewError("security: invalid signature");
inline const base::Error ErrMetadataMismatch = base::NewError("security: metadata mismatch");
inline const base::Error ErrUnsafeIdentifier = base::NewError("security: unsafe identifier");
inline const base::Error ErrPathEscapesRoot = base::NewError("security: path escapes root");
inline const base::Error ErrResourceLimitExceeded =
    base::NewError("security: resource limit exceeded");
inline const base::Error ErrUnsignedInput = base::NewError("security: unsigned input");
inline const base::Error ErrUnsafeFilesystemNode =
    base::NewError("security: unsafe filesystem node");

}  // namespace torvelin::securewire
