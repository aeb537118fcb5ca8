// Remote-derived project IDs: a git or Mercurial remote, in URL, scp-like or plain form, reduced
// to "authority/path" in lower case. Scheme and user are dropped; a port is kept as written.
// Anything that could make two different repositories share an ID, or smuggle separators or
// control characters into it, is refused.

#include <arpa/inet.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/project/identity.h"
#include "internal/securewire/errors.h"

namespace torvelin::project {
namespace internal {
namespace {

// The bound applies to the raw text, before blanks, a query or a fragment are cut, and also to an
// ID that IsRemoteDerivedID is asked about.
constexpr size_t kMaxRemoteBytes = 4096;
// Compared with the scheme in lower case, so "HTTPS" matches. Entries must stay lower case, or
// SplitURL can't match them.
constexpr std::array<std::string_view, 5> kAcceptedSchemes = {"git", "git+ssh", "http", "https",
                                                              "ssh"};

// Each refusal wraps the same securewire::ErrUnsafeIdentifier; only the reason text tells them
// apart.
base::Error UnsafeRemoteError(std::string_view reason) {
  return base::Errorf("project: remote {}: {}", reason, base::W(securewire::ErrUnsafeIdentifier));
}

// The default T suits functions that return a string; the splitters need Refuse<Split> to match
// their own result type.
template <class T = std::string>
base::Result<T> Refuse(std::string_view reason) {
  return std::unexpected(UnsafeRemoteError(reason));
}

bool IsControl(char32_t r) { return r <= 0x1f || r == 0x7f; }

// Works byte by byte, which is enough for UTF-8: the bytes of a multi-byte character are all 0x80
// or above, so none can be mistaken for a control character.
bool HasUnsafeRemoteRune(std::string_view s) {
  for (unsigned char c : s) {
    if (IsControl(c)) return true;
  }
  return false;
}

// True for empty text. SplitURL relies on this to take "host:" as a host without a port, while
// SplitPortAndPath has to rule out the empty case itself.
bool AllDecimal(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The smallest of the positions that exist (npos when none does).
size_t FirstPositive(size_t a, size_t b) { return a < b ? a : b; }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes once; "+" stays "+". nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s: in "a%2" the "%" is at 1 and 1 + 2 reaches the size 3, so the
    // escape is cut short.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2e" hi is 2 and lo is 14, giving 2 * 16 + 14 = 46, the character ".".
    out.push_back(static_cast<char>(hi << 4 | lo));
    // Steps over the two digits, so decoded output is not scanned again: "%252f" becomes the text
    // "%2f", not "/".
    i += 2;
  }
  return out;
}

bool ValidEscapes(std::string_view s) { return PercentDecode(s).has_value(); }

struct Authority {
  std::string Host;
  std::string Port;
};

// Both splitters and IsRemoteDerivedID build their authority here, so one set of host rules holds
// for all. The caller passes an IPv6 host without its brackets and a port without its colon; an
// empty port means none was given.
base::Result<std::string> CanonicalAuthority(std::string_view raw_host, std::string_view port) {
  std::string host = base::ToLower(base::TrimSpace(raw_host));
  // Brackets are refused in the input because this function adds them itself around an IPv6
  // address.
  if (host.empty() || HasUnsafeRemoteRune(host) ||
      host.find_first_of("\\/@%[]") != std::string::npos) {
    return Refuse("invalid host");
  }
  // The port is already split off, so a colon left in the host can only belong to an IPv6 address;
  // anything else with one fails inet_pton below.
  bool ipv6 = host.find(':') != std::string::npos;
  if (!ipv6) {
    size_t start = 0;
    while (true) {
      size_t dot = host.find('.', start);
      std::string_view label = std::string_view(host).substr(
          start, dot == std::string::npos ? std::string::npos : dot - start);
      // The empty-label test refuses "a..b" and ".a", and also "a.", so a trailing dot can't give
      // one host a second spelling.
      if (label.empty() || label.front() == '-' || label.back() == '-')
        return Refuse("invalid host");
      for (char c : label) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
          return Refuse("invalid host");
        }
      }
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  } else {
    unsigned char buf[16];
    // Only the verdict of inet_pton is used. The address goes into the authority as it was
    // spelled, in lower case, not rebuilt from buf.
    if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return Refuse("invalid ipv6 host");
  }
  std::string authority = ipv6 ? "[" + host + "]" : host;
  if (!port.empty()) {
    if (port.size() > 5 + 20 || !AllDecimal(port)) return Refuse("invalid port");
    // Leading zeros are kept as written; the value must still be 1..65535.
    size_t first = port.find_first_not_of('0');
    // With only zeros there is no first digit to cut at, so "000" is taken as "0" and fails the
    // range test below.
    std::string_view digits =
        first == std::string_view::npos ? std::string_view("0") : port.substr(first);
    // The length test must come first: it leaves std::stoul at most five digits, which can't
    // overflow and throw. "00080" is measured as "80" and accepted, then written as ":00080".
    if (digits.size() > 5 || std::stoul(std::string(digits)) < 1 ||
        std::stoul(std::string(digits)) > 65535) {
      return Refuse("invalid port");
    }
    authority += ":";
    authority += port;
  }
  return authority;
}

// Takes the path as a splitter left it, with outer slashes and escapes still in place, and returns
// it decoded and without the repository suffix. Letter case is kept here; NormalizeRemoteURL
// lowers it afterwards.
base::Result<std::string> CanonicalRemotePath(std::string_view raw, std::string_view vcs) {
  size_t b = raw.find_first_not_of('/');
  if (b == std::string_view::npos) return Refuse("invalid path");
  std::string_view p = raw.substr(b, raw.find_last_not_of('/') - b + 1);
  if (p.find('\\') != std::string_view::npos) return Refuse("invalid path");
  std::string lower = base::ToLower(p);
  // Looked for before decoding, since afterwards "a%2fb" could not be told from "a/b". The
  // lower-case copy serves this search only and also catches "%2F".
  if (lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos ||
      lower.find("%00") != std::string::npos) {
    return Refuse("ambiguous escaped path");
  }
  std::optional<std::string> decoded = PercentDecode(p);
  // The checks in NormalizeRemoteURL saw the escapes as plain text, so a "%0a" or a "%ff" shows
  // its real byte only here.
  if (!decoded || !base::ValidUTF8(*decoded) || HasUnsafeRemoteRune(*decoded)) {
    return Refuse("invalid escaped path");
  }
  // Components are checked in decoded form, so "%2e%2e" is refused just as ".." is.
  std::string_view d = *decoded;
  size_t start = 0;
  while (true) {
    size_t slash = d.find('/', start);
    std::string_view seg =
        d.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return Refuse("invalid path component");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string path = *decoded;
  // NormalizeRemoteURL has let only "git" and "hg" through, so the other branch means "hg".
  std::string_view suffix = vcs == "git" ? ".git" : ".hg";
  // One suffix is removed, in any letter case: "team/app.GIT" gives "team/app", but "app.git.git"
  // keeps "app.git". From "x/.git" the slash left at the end goes too, giving "x".
  if (path.size() >= suffix.size() &&
      base::EqualFoldASCII(std::string_view(path).substr(path.size() - suffix.size()), suffix)) {
    path.resize(path.size() - suffix.size());
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Reached when the whole path was the suffix, as in ".git".
  if (path.empty()) return Refuse("empty repository path");
  // Removing the suffix can leave a last component "." or ".." ("x/...git"): refused as such a
  // component is anywhere else, so that no identifier carries one.
  std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
  if (last == "." || last == "..") return Refuse("invalid path component");
  return path;
}

// The two halves differ in state: Authority is already canonical, while Path is raw text that
// still has to pass CanonicalRemotePath.
struct Split {
  std::string Authority;
  std::string Path;
};

// The URL form, parsed by the generic syntax of RFC 3986 (scheme, authority, path).
base::Result<Split> SplitURL(std::string_view text) {
  size_t colon = text.find(':');
  std::string_view scheme = text.substr(0, colon);
  bool scheme_ok = colon != std::string_view::npos && !scheme.empty();
  for (size_t i = 0; scheme_ok && i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A scheme starts with a letter; digits, "+", "-" and "." may only follow it.
    scheme_ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  }
  // Without a colon, npos + 1 wraps to 0 and the substr stays in range; scheme_ok is false then
  // and the text is refused.
  std::string_view rest = text.substr(colon + 1);
  if (!scheme_ok || rest.substr(0, 2) != "//") return Refuse<Split>("malformed url");
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (!ValidEscapes(path)) return Refuse<Split>("malformed url");

  // The last "@" ends the user part, so in "a@b@host" the host is "host". The user is checked for
  // form although it is dropped, so a malformed one refuses the whole URL.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    for (char c : user) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
      if (!ok) return Refuse<Split>("malformed url");
    }
    if (!ValidEscapes(user)) return Refuse<Split>("malformed url");
    authority.remove_prefix(at + 1);
  }

  std::string_view host, port_part;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.rfind(']');
    if (close == std::string_view::npos) return Refuse<Split>("malformed url");
    // For "[::1]:22" close is 4, which gives the host "::1" and the port part ":22".
    host = authority.substr(1, close - 1);
    port_part = authority.substr(close + 1);
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port_part = authority.substr(c);
  } else {
    host = authority;
  }
  // After "]" only a colon and digits may follow, so "[::1]22" is refused.
  if (!port_part.empty() && (port_part.front() != ':' || !AllDecimal(port_part.substr(1)))) {
    return Refuse<Split>("malformed url");
  }
  std::string_view port = port_part.empty() ? "" : port_part.substr(1);
  // The URL parser decodes escapes in a host only above ASCII (or an escaped "%"), which the host
  // rules refuse anyway; any other escape is a parse failure.
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%') continue;
    if (i + 2 >= host.size() || Unhex(host[i + 1]) < 0 || Unhex(host[i + 2]) < 0 ||
        (Unhex(host[i + 1]) < 8 && host.substr(i, 3) != "%25")) {
      return Refuse<Split>("malformed url");
    }
  }
  if (!base::ValidUTF8(host)) return Refuse<Split>("malformed url");

  std::string lower_scheme = base::ToLower(scheme);
  bool accepted = false;
  for (std::string_view s : kAcceptedSchemes) accepted = accepted || s == lower_scheme;
  // Comes after the syntax checks, so a URL that is both malformed and of another scheme is
  // reported as malformed.
  if (!accepted) return Refuse<Split>("unsupported scheme");
  if (host.empty()) return Refuse<Split>("missing host");
  TV_ASSIGN_OR_RETURN(std::string auth, CanonicalAuthority(host, port));
  return Split{std::move(auth), std::string(path)};
}

// Splits "host:port/path" at a ":" whose following text up to the first "/" is all digits.
void SplitPortAndPath(std::string_view after_colon, std::string_view& port,
                      std::string_view& path) {
  size_t slash = after_colon.find('/');
  // "22/team/app" gives port "22" and path "team/app". "team/app" has no port, and neither has
  // "22" alone, where the digits are the path. In "/app" the slash is at 0, so no empty port is
  // taken.
  if (slash != std::string_view::npos && slash > 0 && AllDecimal(after_colon.substr(0, slash))) {
    port = after_colon.substr(0, slash);
    path = after_colon.substr(slash + 1);
  } else {
    port = "";
    path = after_colon;
  }
}

base::Result<Split> SplitSCPLikeOrPlain(std::string_view text) {
  if (size_t at = text.find('@'); at != std::string_view::npos) {
    size_t sep = FirstPositive(text.find(':'), text.find('/'));
    // The "@" must stand before the first ":" or "/" and be the only one: "host/a@b" is refused
    // because its slash comes first. Without a separator sep is npos, which is never below at.
    if (at == 0 || sep < at || text.find('@', at + 1) != std::string_view::npos) {
      return Refuse<Split>("malformed user info");
    }
    text.remove_prefix(at + 1);
  }
  std::string_view host, port, path;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Refuse<Split>("malformed ipv6 host");
    host = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty() && after.front() == ':') {
      SplitPortAndPath(after.substr(1), port, path);
    } else if (!after.empty() && after.front() == '/') {
      path = after.substr(1);
    } else {
      return Refuse<Split>("missing remote path");
    }
  } else {
    size_t slash = text.find('/');
    size_t colon = text.find(':');
    // npos is the largest size_t, so the test also holds when there is no slash, as in "host:app".
    // In "host/a:b" the slash comes first and the colon stays part of the path.
    if (colon != std::string_view::npos && colon < slash) {
      host = text.substr(0, colon);
      SplitPortAndPath(text.substr(colon + 1), port, path);
    } else if (slash != std::string_view::npos && slash > 0) {
      host = text.substr(0, slash);
      path = text.substr(slash + 1);
    } else {
      return Refuse<Split>("missing remote path");
    }
  }
  TV_ASSIGN_OR_RETURN(std::string auth, CanonicalAuthority(host, port));
  return Split{std::move(auth), std::string(path)};
}

// Whether id is already a remote-derived ID as NormalizeRemoteURL writes one: lower case, a
// canonical authority (host, or bracketed IPv6 address, and an optional port), "/", and a decoded
// path of non-empty components other than "." and "..", without control characters or
// backslashes. Such a path may still hold "%", "@", "?", "#", edge blanks or a suffix that a remote
// text would lose, so an ID is never parsed as a remote again.
bool IsRemoteDerivedID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRemoteBytes || !base::ValidUTF8(id) ||
      HasUnsafeRemoteRune(id) || base::ToLower(id) != id) {
    return false;
  }
  const size_t slash = id.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view authority = id.substr(0, slash);
  std::string_view host = authority, port;
  size_t colon = std::string_view::npos;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    colon = authority.find(':');
    host = authority.substr(0, colon);
  }
  if (colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
    if (port.empty()) return false;
  }
  auto canonical = CanonicalAuthority(host, port);
  // Rebuilding the authority and comparing catches what the split above lets pass: "[host]" yields
  // "host", which differs, so it is no ID.
  if (!canonical || *canonical != authority) return false;
  const std::string_view path = id.substr(slash + 1);
  if (path.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t next = path.find('/', start);
    const std::string_view seg =
        path.substr(start, next == std::string_view::npos ? next : next - start);
    // Also refuses an ID that ends in "/", whose last component is empty.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (next == std::string_view::npos) return true;
    start = next + 1;
  }
}

}  // namespace

base::Result<std::string> NormalizeRemoteURL(std::string_view raw, std::string_view vcs) {
  if (vcs != "git" && vcs != "hg") return Refuse("unsupported vcs");
  // Runs before trimming, so a line break at either end is refused, not trimmed away.
  if (raw.empty() || raw.size() > kMaxRemoteBytes || !base::ValidUTF8(raw) ||
      HasUnsafeRemoteRune(raw)) {
    return Refuse("invalid input");
  }
  std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return Refuse("empty input");
  // Cuts at a literal "?" or "#" in every form; an escaped "%3f" passes and becomes "?" in the
  // path.
  text = text.substr(0, text.find_first_of("?#"));
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return Refuse("empty authority");
  Split split;
  if (text.find("://") != std::string_view::npos) {
    TV_ASSIGN_OR_RETURN(split, SplitURL(text));
  } else {
    TV_ASSIGN_OR_RETURN(split, SplitSCPLikeOrPlain(text));
  }
  TV_ASSIGN_OR_RETURN(std::string path, CanonicalRemotePath(split.Path, vcs));
  // Lowering comes last so that it also reaches letters that were escaped: "%41" decodes to "A"
  // and ends as "a".
  return base::ToLower(split.Authority + "/" + path);
}

}  // namespace internal

base::Result<std::string> NormalizeRemoteIdentity(std::string_view id, std::string_view vcs) {
  if (vcs != "git" && vcs != "hg") return internal::Refuse("unsupported vcs");
  // Must come before normalizing, or a second pass could change an ID: "host/app.git.git" yields
  // "host/app.git", which would then shrink to "host/app".
  if (internal::IsRemoteDerivedID(id)) return std::string(id);
  return internal::NormalizeRemoteURL(id, vcs);
}

}  // namespace torvelin::project
