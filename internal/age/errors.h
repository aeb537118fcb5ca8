#pragma once
// The fixed refusals of the age file format. Callers test them by identity with base::Is; the
// texts of malformed input add a reason after the sentinel's text ("age: malformed header: ...").

#include "internal/base/error.h"

namespace torvelin::age {

// The header does not follow the format (version line, stanza lines, base64 bodies, MAC line).
inline const base::Error ErrMalformedHeader = base::NewError("age: malformed header");
// An identity found no stanza it can open. Identities return it to mean "try the next one".
inline const base::Error ErrIncorrectIdentity = base::NewError("age: incorrect identity");
// No identity of the list opened any stanza of the header.
inline const base::Error ErrNoIdentityMatch =
    base::NewError("age: no identity matched any of the recipients");
// A passphrase stanza shares the header with other stanzas.
inline const base::Error ErrScryptNotAlone =
    base::NewError("age: an scrypt recipient must be the only one");
// The header MAC does not authenticate the header under the unwrapped file key.
inline const base::Error ErrHeaderMAC = base::NewError("age: bad header MAC");
// A payload chunk failed authentication (wrong key, modified or reordered data).
inline const base::Error ErrPayloadAuth = base::NewError("age: payload authentication failed");
// The payload ends before its final chunk (or before the payload nonce).
inline const base::Error ErrTruncated = base::NewError("age: truncated file");
// Bytes follow the final chunk.
inline const base::Error ErrTrailingData = base::NewError("age: trailing data after final chunk");
// An empty final chunk after at least one full chunk (only an empty payload may end empty).
inline const base::Error ErrEmptyFinalChunk = base::NewError("age: empty final chunk");
// The encryptor was used after Close.
inline const base::Error ErrWriterClosed = base::NewError("age: writer is closed");

}  // namespace torvelin::age
