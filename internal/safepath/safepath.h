#pragma once
// Whether a name may be used as one component of a path below a private root, and whether a
// "/"-separated archive member name may be extracted below one.
//
// Names of the system's own store and state, and archive and bundle member names, travel between
// devices: their rules refuse every name that could leave the directory, alias another name on
// some device's file system, or name a device, on every platform. Native names (the files the
// agents keep in their own folders on this machine) are whatever Linux allows: their rules refuse
// only what would leave the directory or cannot be a Linux file name.
//
// Every refusal reads "safepath: <reason>: <security error>" and wraps either
// securewire::ErrPathEscapesRoot or securewire::ErrUnsafeIdentifier, so callers test the kind of
// refusal by identity with base::Is. Lengths are counted in bytes of the UTF-8 text.

#include <cstddef>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::safepath {

// The longest component, in bytes, that the two component entry points accept.
inline constexpr size_t kMaxComponentBytes = 255;
// The longest archive member name, in bytes, and its largest number of "/"-separated segments.
inline constexpr size_t kMaxArchiveNameBytes = 1024;
inline constexpr size_t kMaxArchiveSegments = 64;

// A component of a name inside the system's own store and state.
[[nodiscard]] base::Error ValidateStoreComponent(std::string_view name);
// A component of a name inside an agent's own folder, as Linux takes it: refused only when empty,
// longer than kMaxComponentBytes or not valid UTF-8 ("component encoding or length"), "." or ".."
// ("dot component"), holding "/" ("separator component") or NUL ("control character"). Every
// other name is accepted as it is: aux, con.md, v1., a:b, "x ", names not in NFC.
[[nodiscard]] base::Error ValidateNativeComponent(std::string_view name);
// A name this system creates in an agent's folder from outside input (a skill's folder, the file
// that keeps a session's old bytes): ValidateNativeComponent's rules, and no control character
// (U+0001 to U+001F, U+007F to U+009F; "control character"), so that a listing or a log shows the
// name as what it is.
[[nodiscard]] base::Error ValidateCreatedNativeComponent(std::string_view name);

// An archive member name whose segments are checked with ValidateStoreComponent.
[[nodiscard]] base::Error ValidateArchiveName(std::string_view name);
// A segment of a native backup archive's member name: a native component without control
// characters (below U+0020, or U+007F), the names a snapshot of the agents' folders can hold.
[[nodiscard]] base::Error ValidateNativeArchiveComponent(std::string_view name);
// A member name of the native backups' cloud archives. Those archives are sealed under a key
// that never leaves this device and are unpacked only here, into the agents' own folders, so
// their segments follow ValidateNativeArchiveComponent and the name may be in any normalisation
// form; the rest of the archive rules stay (valid UTF-8, relative, no backslash, cleaned, at most
// kMaxArchiveNameBytes and kMaxArchiveSegments).
[[nodiscard]] base::Error ValidateNativeArchiveName(std::string_view name);

// The component rules with a caller-chosen byte limit. In order, the first failure returned:
//   empty, longer than max_bytes, invalid UTF-8 or not in NFC  -> unsafe identifier
//   "." or ".."                                                  -> path escapes root
//   contains "/", "\" or ":" (so also any drive or UNC volume)   -> path escapes root
//   ends with a space or "."                                     -> unsafe identifier
//   holds a code point below U+0020 or U+007F                    -> unsafe identifier
//   the part before the first ".", lower-cased, is a device name -> unsafe identifier
[[nodiscard]] base::Error ValidateComponent(std::string_view name, size_t max_bytes);

}  // namespace torvelin::safepath
