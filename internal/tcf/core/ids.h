#pragma once
// Artifact and event identifiers: UUIDs of version 7 in canonical text form (36 characters,
// lower-case hex in groups 8-4-4-4-12). Event identifiers from other devices may also carry a
// "-r-" suffix of exactly 8 lower-case hex digits.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::tcf {

// A new UUID version 7 in canonical form. Aborts the process ("uuid: NewV7 failed: <cause>")
// when the random source fails.
std::string NewID();

// Success when id is a canonical lower-case UUID version 7 with the RFC 4122 variant; otherwise
// "tcf: uuidv7: security: unsafe identifier" (tests as securewire::ErrUnsafeIdentifier).
[[nodiscard]] base::Error ValidateWireUUIDv7(std::string_view id);

// Success for a canonical UUID version 7, or one followed by "-r-" and 8 lower-case hex digits;
// otherwise "tcf: wire event id: security: unsafe identifier".
[[nodiscard]] base::Error ValidateWireEventID(std::string_view id);

}  // namespace torvelin::tcf
