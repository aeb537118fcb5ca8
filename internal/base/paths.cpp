#include "internal/base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "internal/base/text.h"

namespace torvelin::base {

const Error ErrBadPattern = NewError("syntax error in pattern");

namespace {

template <class Range>
std::string JoinElems(const Range& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    const std::string_view sv(e);
    if (sv.empty()) continue;
    if (any) joined.push_back('/');
    joined += sv;
    any = true;
  }
  if (!any) return "";
  return path::Clean(joined);
}

// Splits off the leading stars and the chunk up to the next '*' outside a class; returns whether
// stars were seen.
bool ScanChunk(std::string_view& pattern, std::string_view& chunk) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a trailing '\\' is refused by MatchChunk
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return star;
}

// One possibly escaped rune of a class, which must be followed by more pattern.
bool GetEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  const DecodedRune d = DecodeRune(chunk);
  r = d.Rune;
  chunk.remove_prefix(d.Size);
  if (d.Rune == kRuneError && d.Size == 1) return false;
  return !chunk.empty();
}

struct ChunkResult {
  bool Ok;                // the chunk matched a prefix of s
  std::string_view Rest;  // s after that prefix
};

// Matches chunk against the start of s. Once the match has failed the whole chunk is still read,
// so that a malformed chunk is reported either way (nullopt).
std::optional<ChunkResult> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const DecodedRune d = DecodeRune(s);
          r = d.Rune;
          s.remove_prefix(d.Size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!GetEsc(chunk, lo)) return std::nullopt;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, hi)) return std::nullopt;
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).Size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return std::nullopt;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult{false, {}};
  return ChunkResult{true, s};
}

// Match of both namespaces; check_rest_on_failure selects path::Match's validation of the
// pattern's remainder when the name stops matching (filepath::Match skips it).
Result<bool> MatchImpl(std::string_view pattern, std::string_view name,
                       bool check_rest_on_failure) {
  while (!pattern.empty()) {
    std::string_view chunk;
    const bool star = ScanChunk(pattern, chunk);
    if (star && chunk.empty()) {
      // A trailing star matches the rest of the name unless it holds a '/'.
      return name.find('/') == std::string_view::npos;
    }
    // Match at the current position; the last chunk must consume the whole name.
    const auto here = MatchChunk(chunk, name);
    if (here && here->Ok && (here->Rest.empty() || !pattern.empty())) {
      name = here->Rest;
      continue;
    }
    if (!here) return std::unexpected(ErrBadPattern);
    bool matched = false;
    if (star) {
      // Let the star take i+1 bytes, never a '/'.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        const auto skipped = MatchChunk(chunk, name.substr(i + 1));
        if (!skipped) return std::unexpected(ErrBadPattern);
        if (skipped->Ok) {
          if (pattern.empty() && !skipped->Rest.empty()) continue;
          name = skipped->Rest;
          matched = true;
          break;
        }
      }
    }
    if (matched) continue;
    if (check_rest_on_failure) {
      while (!pattern.empty()) {
        ScanChunk(pattern, chunk);
        if (!MatchChunk(chunk, "")) return std::unexpected(ErrBadPattern);
      }
    }
    return false;
  }
  return name.empty();
}

}  // namespace

namespace path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  // out is written over a copy of p; w is its length. dotdot marks where ".." may no longer
  // remove an element (after the root, or after leading ".." elements of a relative path).
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Drop the separator before the removed element too (kept when it is the root).
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
        if (rooted && out.empty()) out.push_back('/');
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) { return JoinElems(elems); }
std::string Join(const std::vector<std::string>& elems) { return JoinElems(elems); }

Result<bool> Match(std::string_view pattern, std::string_view name) {
  return MatchImpl(pattern, name, true);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (const size_t i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string Dir(std::string_view p) {
  const size_t i = p.rfind('/');
  return Clean(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

}  // namespace path

namespace filepath {

std::string Clean(std::string_view p) { return path::Clean(p); }
std::string Join(std::initializer_list<std::string_view> elems) { return JoinElems(elems); }
std::string Join(const std::vector<std::string>& elems) { return JoinElems(elems); }

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  const std::string base = Clean(basepath);
  const std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  const std::string_view b = base == "." ? std::string_view() : std::string_view(base);
  const std::string_view t = targ;
  auto cannot = [&] {
    return std::unexpected(NewError("Rel: can't make " + std::string(targpath) + " relative to " +
                                    std::string(basepath)));
  };
  const bool base_slashed = !b.empty() && b[0] == '/';
  const bool targ_slashed = !t.empty() && t[0] == '/';
  if (base_slashed != targ_slashed) return cannot();

  // Position b[b0, bi) and t[t0, ti) at the first elements that differ.
  const size_t bl = b.size(), tl = t.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && b[bi] != '/') ++bi;
    while (ti < tl && t[ti] != '/') ++ti;
    if (t.substr(t0, ti - t0) != b.substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (b.substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Elements of base are left: climb out of each, then go down into target's rest.
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (b[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out += t.substr(t0);
    }
    return out;
  }
  return std::string(t.substr(t0));
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  std::string wd(PATH_MAX, '\0');
  for (;;) {
    if (getcwd(wd.data(), wd.size()) != nullptr) break;
    if (errno != ERANGE) return std::unexpected(Errorf("getwd: {}", W(SysError(errno))));
    wd.resize(wd.size() * 2);
  }
  wd.resize(wd.find('\0'));
  return Join({wd, p});
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  return MatchImpl(pattern, name, false);
}

std::string Base(std::string_view p) { return path::Base(p); }
std::string Dir(std::string_view p) { return path::Dir(p); }
std::string Ext(std::string_view p) { return path::Ext(p); }
bool IsAbs(std::string_view p) { return path::IsAbs(p); }

}  // namespace filepath
}  // namespace torvelin::base
