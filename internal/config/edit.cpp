#include "internal/config/edit.h"

#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/config/toml_text.h"
#include "internal/sharedfile/update.h"

namespace torvelin::config {
namespace {

constexpr mode_t kNewFileMode = 0644;

struct SplitKey {
  std::string Section, Field;
};

base::Result<SplitKey> SplitSectionField(std::string_view key) {
  size_t dot = key.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == key.size()) {
    return std::unexpected(
        base::Errorf("config: key must be <section>.<field>, got {}", base::Quote(key)));
  }
  return SplitKey{std::string(key.substr(0, dot)), std::string(key.substr(dot + 1))};
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool IsHeader(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']';
}

std::string HeaderName(std::string_view trimmed) {
  size_t b = trimmed.find_first_not_of("[]");
  if (b == std::string_view::npos) return "";
  size_t e = trimmed.find_last_not_of("[]");
  return std::string(base::TrimSpace(trimmed.substr(b, e - b + 1)));
}

bool IsFieldLine(std::string_view trimmed, std::string_view field) {
  if (!trimmed.starts_with(field)) return false;
  if (trimmed.size() == field.size()) return true;
  char next = trimmed[field.size()];
  return next == ' ' || next == '=';
}

// Where field lies inside section: the first key line, and the last line belonging to the
// section (its header, or the last line before the next header of another section).
struct Location {
  std::optional<size_t> KeyLine;
  std::optional<size_t> LastSectionLine;
};

Location Locate(const std::vector<std::string>& lines, std::string_view section,
                std::string_view field) {
  Location loc;
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view trimmed = base::TrimSpace(lines[i]);
    if (IsHeader(trimmed)) {
      inside = HeaderName(trimmed) == section;
      if (inside) loc.LastSectionLine = i;
      continue;
    }
    if (!inside) continue;
    loc.LastSectionLine = i;
    if (!loc.KeyLine && IsFieldLine(trimmed, field)) loc.KeyLine = i;
  }
  return loc;
}

// The position of a trailing comment: the first '#' outside double- and single-quoted strings.
std::optional<size_t> CommentStart(std::string_view line) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote == '"') {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quote = 0;
      }
    } else if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return i;
    }
  }
  return std::nullopt;
}

std::string QuoteTOML(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // Other control characters are not allowed raw inside a basic string.
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

bool LooksBare(std::string_view v) {
  if (v == "true" || v == "false") return true;
  if (v.empty()) return false;
  char first = v.front();
  if (first == '+' || first == '-' || (first >= '0' && first <= '9')) {
    bool numeric = true;
    for (char c : v.substr(1)) {
      numeric = numeric && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
                            c == 'E' || c == 'e' || c == '_');
    }
    if (numeric) return true;
  }
  if (v.size() >= 2 && first == '[' && v.back() == ']') return true;
  if (v.size() >= 2 && first == '"' && v.back() == '"') return true;
  if (v.size() >= 2 && first == '\'' && v.back() == '\'') return true;
  return false;
}

// A value that looks like a TOML literal is written as it stands, so that numbers, booleans,
// dates and arrays keep their type. One that only looks so ("1.2.3", "[a, b]" as `config show`
// prints an array, an unbalanced quote) would make the file unreadable; it is written as a
// string instead.
std::string EncodeScalar(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (LooksBare(v)) {
    auto probe = ParseTOML("v = " + std::string(v));
    if (probe && probe->size() == 1 && probe->contains("v")) return std::string(v);
  }
  return QuoteTOML(v);
}

std::string Upsert(const std::string& text, const SplitKey& k, const std::string& value) {
  std::string assignment = k.Field + " = " + value;
  if (text.empty()) return "[" + k.Section + "]\n" + assignment + "\n";
  std::vector<std::string> lines = SplitLines(text);
  Location loc = Locate(lines, k.Section, k.Field);
  if (loc.KeyLine) {
    const std::string& old = lines[*loc.KeyLine];
    std::string line = old.substr(0, old.find_first_not_of(" \t")) + assignment;
    if (auto c = CommentStart(old)) {
      line += " ";
      line += base::TrimSpace(std::string_view(old).substr(*c));
    }
    lines[*loc.KeyLine] = std::move(line);
    return JoinLines(lines);
  }
  if (loc.LastSectionLine) {
    lines.insert(lines.begin() + static_cast<ptrdiff_t>(*loc.LastSectionLine) + 1, assignment);
    return JoinLines(lines);
  }
  std::string out = text;
  if (out.back() != '\n') out += '\n';
  return out + "\n[" + k.Section + "]\n" + assignment + "\n";
}

// The file to rewrite: a symbolic link is followed, so that a linked config keeps its link and
// its target gets the new content, as an in-place write would have done.
std::string WriteTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

mode_t ExistingMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return kNewFileMode;
  return st.st_mode & 0777;
}

// Refuses an edit that would make a readable file unreadable: the daemon does not start on a
// layer file that does not parse.
base::Error CheckStillParses(const std::string& path, const std::string& before,
                             const std::string& after) {
  if (!ParseTOML(before)) return {};
  auto parsed = ParseTOML(after);
  if (parsed) return {};
  return base::Errorf("config: refusing to write {}: the edited file would not parse: {}", path,
                      base::W(parsed.error()));
}

}  // namespace

base::Error SetKey(const std::string& path, std::string_view key, std::string_view value,
                   base::Duration lock_timeout) {
  std::string dir = base::filepath::Dir(path);
  if (base::Error err = base::MkdirAll(dir, 0755)) {
    return base::Errorf("config: mkdir {}: {}", dir, base::W(err));
  }
  TV_ASSIGN_OR_RETURN_ERR(SplitKey k, SplitSectionField(key));
  return sharedfile::Update(
      path,
      [&]() -> base::Error {
        std::string text;
        if (auto read = base::ReadFile(path)) {
          text = std::move(*read);
        } else if (!base::Is(read.error(), base::ErrNotExist)) {
          return base::Errorf("config: read {}: {}", path, base::W(read.error()));
        }
        std::string updated = Upsert(text, k, EncodeScalar(value));
        TV_TRY_ERR(CheckStillParses(path, text, updated));
        std::string target = WriteTarget(path);
        if (base::Error err = atomicfile::WriteFile(target, updated, ExistingMode(target))) {
          return base::Errorf("config: write {}: {}", path, base::W(err));
        }
        return {};
      },
      lock_timeout);
}

namespace {

// The file's text with the key's line removed; nullopt when there is nothing to remove (a
// missing file or an absent key).
base::Result<std::optional<std::string>> WithoutKey(const std::string& path, const SplitKey& k) {
  auto read = base::ReadFile(path);
  if (!read) {
    if (base::Is(read.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(base::Errorf("config: read {}: {}", path, base::W(read.error())));
  }
  std::vector<std::string> lines = SplitLines(*read);
  Location loc = Locate(lines, k.Section, k.Field);
  if (!loc.KeyLine) return std::nullopt;
  lines.erase(lines.begin() + static_cast<ptrdiff_t>(*loc.KeyLine));
  std::string updated = JoinLines(lines);
  TV_TRY(CheckStillParses(path, *read, updated));
  return updated;
}

}  // namespace

base::Error UnsetKey(const std::string& path, std::string_view key, base::Duration lock_timeout) {
  TV_ASSIGN_OR_RETURN_ERR(SplitKey k, SplitSectionField(key));
  // Nothing to remove needs no lock (and creates nothing): the answer holds as of this read.
  TV_ASSIGN_OR_RETURN_ERR(std::optional<std::string> probe, WithoutKey(path, k));
  if (!probe) return {};
  return sharedfile::Update(
      path,
      [&]() -> base::Error {
        TV_ASSIGN_OR_RETURN_ERR(std::optional<std::string> updated, WithoutKey(path, k));
        if (!updated) return {};
        std::string target = WriteTarget(path);
        return atomicfile::WriteFile(target, *updated, ExistingMode(target));
      },
      lock_timeout);
}

}  // namespace torvelin::config
