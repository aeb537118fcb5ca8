#include "internal/safepath/safepath.h"

#include <utf8proc.h>

#include <array>
#include <cstdlib>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/securewire/errors.h"

namespace torvelin::safepath {
namespace {

// DOS device names, lower-case. "com0" and "lpt0" are not devices.
constexpr std::array<std::string_view, 23> kReservedNames = {
    "aux",  "clock$", "con",  "nul",  "prn",  "com1", "com2", "com3",
    "com4", "com5",   "com6", "com7", "com8", "com9", "lpt1", "lpt2",
    "lpt3", "lpt4",   "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

base::Error PathEscape(std::string_view reason) {
  return base::Errorf("safepath: {}: {}", reason, base::W(securewire::ErrPathEscapesRoot));
}

base::Error UnsafeIdentifier(std::string_view reason) {
  return base::Errorf("safepath: {}: {}", reason, base::W(securewire::ErrUnsafeIdentifier));
}

// Whether s is valid UTF-8 already in normalisation form C. utf8proc refuses invalid UTF-8
// (overlong forms, surrogates, values above U+10FFFF) while mapping; an explicit length keeps NUL
// bytes inside the text.
bool IsValidNFC(std::string_view s) {
  if (s.empty()) return true;
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
      &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return false;
  bool same = static_cast<size_t>(n) == s.size() &&
              std::string_view(reinterpret_cast<const char*>(out), s.size()) == s;
  std::free(out);
  return same;
}

bool IsReservedName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  std::string lower = base::ToLower(stem);
  for (std::string_view r : kReservedNames) {
    if (lower == r) return true;
  }
  return false;
}

using ComponentCheck = base::Error (*)(std::string_view);

// The archive rules over the whole name, with check judging each segment. A name must be valid
// UTF-8, and in NFC unless any_form.
base::Error ValidateArchiveNameWith(std::string_view name, ComponentCheck check, bool any_form) {
  if (name.empty() || name.size() > kMaxArchiveNameBytes ||
      !(any_form ? base::ValidUTF8(name) : IsValidNFC(name))) {
    return UnsafeIdentifier("archive name encoding or length");
  }
  if (name.front() == '/' || name.find('\\') != std::string_view::npos) {
    return PathEscape("absolute or platform path");
  }
  if (base::path::Clean(name) != name) return PathEscape("non-canonical archive name");
  // Clean left no empty segment, so the segments are the "/"-separated parts.
  size_t segments = 1;
  for (char c : name) segments += c == '/';
  if (segments > kMaxArchiveSegments) return UnsafeIdentifier("too many archive path segments");
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    std::string_view segment = name.substr(start, slash - start);
    if (base::Error err = check(segment)) {
      return base::Errorf("safepath: archive component: {}", base::W(err));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

}  // namespace

base::Error ValidateComponent(std::string_view name, size_t max_bytes) {
  if (name.empty() || name.size() > max_bytes || !IsValidNFC(name)) {
    return UnsafeIdentifier("component encoding or length");
  }
  if (name == "." || name == "..") return PathEscape("dot component");
  // A volume name ("C:", "\\server\share", "//server/share") always holds one of these.
  if (name.find_first_of("/\\:") != std::string_view::npos) {
    return PathEscape("separator or volume component");
  }
  if (name.back() == ' ' || name.back() == '.') return UnsafeIdentifier("windows trailing alias");
  // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so a byte test finds exactly the
  // code points below U+0020 and U+007F.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return UnsafeIdentifier("control character");
  }
  if (IsReservedName(name)) return UnsafeIdentifier("windows reserved name");
  return {};
}

base::Error ValidateStoreComponent(std::string_view name) {
  return ValidateComponent(name, kMaxComponentBytes);
}

base::Error ValidateNativeComponent(std::string_view name) {
  // NAME_MAX of Linux file systems is 255 bytes, and a Linux name is any run of bytes without "/"
  // and NUL. Invalid UTF-8 is refused as well: the system's records (journals, events) hold names
  // as JSON text, where such a name would turn into another one (U+FFFD). Any normalisation form
  // is kept as it is.
  if (name.empty() || name.size() > kMaxComponentBytes || !base::ValidUTF8(name)) {
    return UnsafeIdentifier("component encoding or length");
  }
  if (name == "." || name == "..") return PathEscape("dot component");
  if (name.find('/') != std::string_view::npos) return PathEscape("separator component");
  if (name.find('\0') != std::string_view::npos) return UnsafeIdentifier("control character");
  return {};
}

base::Error ValidateCreatedNativeComponent(std::string_view name) {
  TV_TRY_ERR(ValidateNativeComponent(name));
  for (std::string_view rest = name; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    rest.remove_prefix(r.Size);
    if (r.Rune < 0x20 || (r.Rune >= 0x7f && r.Rune <= 0x9f)) {
      return UnsafeIdentifier("control character");
    }
  }
  return {};
}

base::Error ValidateArchiveName(std::string_view name) {
  return ValidateArchiveNameWith(name, ValidateStoreComponent, false);
}

base::Error ValidateNativeArchiveComponent(std::string_view name) {
  TV_TRY_ERR(ValidateNativeComponent(name));
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return UnsafeIdentifier("control character");
  }
  return {};
}

base::Error ValidateNativeArchiveName(std::string_view name) {
  return ValidateArchiveNameWith(name, ValidateNativeArchiveComponent, true);
}

}  // namespace torvelin::safepath
