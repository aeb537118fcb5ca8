#pragma once
// The age v1 file format (encryption to X25519 keys and passphrases). One include for users.

#include "internal/age/decrypt.h"        // IWYU pragma: export
#include "internal/age/encrypt.h"        // IWYU pragma: export
#include "internal/age/errors.h"         // IWYU pragma: export
#include "internal/age/identity_file.h"  // IWYU pragma: export
#include "internal/age/recipient.h"      // IWYU pragma: export
#include "internal/age/scrypt.h"         // IWYU pragma: export
#include "internal/age/x25519.h"         // IWYU pragma: export
