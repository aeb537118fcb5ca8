/*
 * Finds secret scalars in JSON, TOML and YAML settings as byte ranges, so that they can be cut out
 * of or put back into the text without rewriting the rest. ScanOf picks one scanner by format. The
 * scanner moves a cursor through a shared Scan, keeps the key path of the current value in Keys,
 * and hands scalars to Record, which keeps those whose path SecretSettingsPath accepts.
 * RedactSettings and MergeSettingsSecrets both splice over the ranges FindSettingsSecrets returns,
 * which works because these are in document order and do not overlap. A scan that fails yields an
 * error, not a partial list.
 */
#include "internal/nativebackup/settings_redaction.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <span>

#include "internal/base/text.h"
#include "internal/nativebackup/redaction.h"

namespace torvelin::nativebackup {

namespace {

// The deepest nesting read; deeper documents are refused rather than walked.
constexpr int kMaxDepth = 512;
// A list item's key-path element: a byte no key of these formats begins with, then its index.
constexpr char kItemMark = '\x01';

// Secret names beyond the OpenClaw table that the agents' own settings use.
constexpr std::array<std::string_view, 1> kMoreSecretNames = {"primaryapikey"};
// Tables whose every value is secret, by normalised name.
constexpr std::array<std::string_view, 6> kSecretTables = {
    "env", "environment", "headers", "httpheaders", "credentials", "credential"};

bool Contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

base::Error Refusal(std::string_view what, size_t at) {
  return base::Errorf("nativebackup: settings redaction: {} at byte {}", what, at);
}

// Indexes count from 0. The mark lets SecretSettingsPath step over list positions when it looks
// for names, while the index keeps items of one list apart when secrets are matched by path.
std::string ItemKey(int index) { return kItemMark + std::to_string(index); }

// The characters of a bare TOML key. The dot is left out on purpose: TomlKey reads it as the
// separator between parts.
bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
bool Space(char c) { return c == ' ' || c == '\t'; }
bool LineEnd(char c) { return c == '\n' || c == '\r'; }

// The scan of one document: a cursor, the key path at it, and the secrets found so far.
struct Scan {
  // A view, not a copy: the document must outlive the scan. Found holds only path strings and
  // offsets, so it can be handed on after the scan is gone.
  std::string_view S;
  size_t I = 0;
  std::vector<std::string> Keys;
  std::vector<SettingsSecret> Found;

  bool AtEnd() const { return I >= S.size(); }
  // Gives NUL past the end, so callers can compare the character ahead without a bounds check of
  // their own.
  char Peek(size_t ahead = 0) const { return I + ahead < S.size() ? S[I + ahead] : '\0'; }
  bool Next(std::string_view text) const { return S.substr(I).starts_with(text); }

  // Takes the bytes [begin, end) of the scalar just read, with Keys still holding its full path.
  // Parts are joined by NUL, not by a dot, so the single key "B.C" and the nested keys B and C
  // give different paths.
  void Record(size_t begin, size_t end) {
    if (!SecretSettingsPath(Keys)) return;
    std::string path;
    for (size_t k = 0; k < Keys.size(); ++k) {
      if (k > 0) path.push_back('\0');
      path += Keys[k];
    }
    Found.push_back(SettingsSecret{std::move(path), begin, end});
  }

  void SkipSpaces() {
    while (!AtEnd() && Space(S[I])) ++I;
  }
  // Spaces, line ends and comments: "#" to the end of the line (hash) or "//" and "/* */".
  base::Error SkipBlank(bool hash, bool slashes) {
    while (!AtEnd()) {
      const char c = S[I];
      if (Space(c) || LineEnd(c)) {
        ++I;
      } else if (hash && c == '#') {
        while (!AtEnd() && S[I] != '\n') ++I;
      } else if (slashes && Next("//")) {
        while (!AtEnd() && S[I] != '\n') ++I;
      } else if (slashes && Next("/*")) {
        const size_t end = S.find("*/", I + 2);
        if (end == std::string_view::npos) return Refusal("unclosed comment", I);
        I = end + 2;
      } else {
        break;
      }
    }
    return base::Error();
  }

  // A quoted string starting at I (quote q), escapes by backslash when escapes, doubled quotes
  // when doubled; multi_line allows line ends inside. I ends after the closing quote.
  base::Error SkipQuoted(char q, bool escapes, bool doubled, bool multi_line) {
    const size_t begin = I++;
    while (!AtEnd()) {
      const char c = S[I];
      if (escapes && c == '\\') {
        I += 2;
        continue;
      }
      if (!multi_line && LineEnd(c)) break;
      ++I;
      if (c == q) {
        // With doubled quotes, 'it''s' is one string: the quote after "it" is followed by another,
        // so both are consumed and the scan goes on to the last quote.
        if (doubled && Peek() == q) {
          ++I;
          continue;
        }
        return base::Error();
      }
    }
    return Refusal("unclosed string", begin);
  }

  // The text of a quoted key (its quotes dropped; escapes kept as written but for \" and \\).
  std::string QuotedText(size_t begin, size_t end) const {
    std::string out;
    // The bounds leave out both quotes. In a double-quoted key a backslash is dropped and the
    // character after it copied, so "a\"b" yields a"b.
    for (size_t k = begin + 1; k + 1 < end; ++k) {
      if (S[k] == '\\' && S[begin] == '"' && k + 2 < end) ++k;
      out.push_back(S[k]);
    }
    return out;
  }
};

// ---- JSON, with or without comments and trailing commas ---------------------------------------

base::Error JsonValue(Scan& sc, int depth) {
  // The outermost value has depth 0, so depth 512 is still read and 513 is refused. The limit
  // bounds the recursion, and with it the stack a document can use.
  if (depth > kMaxDepth) return Refusal("nesting too deep", sc.I);
  TV_TRY_ERR(sc.SkipBlank(false, true));
  if (sc.AtEnd()) return Refusal("value expected", sc.I);
  const char c = sc.S[sc.I];
  if (c == '"') {
    const size_t begin = sc.I;
    TV_TRY_ERR(sc.SkipQuoted('"', true, false, false));
    sc.Record(begin, sc.I);
    return base::Error();
  }
  if (c == '{' || c == '[') {
    const bool object = c == '{';
    const char close = object ? '}' : ']';
    ++sc.I;
    // The closing bracket is looked for at the start of each round, also right after a comma. That
    // is what admits empty collections and trailing commas such as {"a": 1,}.
    for (int index = 0;; ++index) {
      TV_TRY_ERR(sc.SkipBlank(false, true));
      if (sc.Peek() == close) {
        ++sc.I;
        return base::Error();
      }
      if (object) {
        if (sc.Peek() != '"') return Refusal("member name expected", sc.I);
        const size_t begin = sc.I;
        TV_TRY_ERR(sc.SkipQuoted('"', true, false, false));
        sc.Keys.push_back(sc.QuotedText(begin, sc.I));
        TV_TRY_ERR(sc.SkipBlank(false, true));
        if (sc.Peek() != ':') return Refusal("':' expected", sc.I);
        ++sc.I;
      } else {
        sc.Keys.push_back(ItemKey(index));
      }
      TV_TRY_ERR(JsonValue(sc, depth + 1));
      // Undoes the one push of this round, so the next member starts from the path of its parent.
      // Early returns skip the pop, but then ScanOf drops the whole scan.
      sc.Keys.pop_back();
      TV_TRY_ERR(sc.SkipBlank(false, true));
      if (sc.Peek() == ',') {
        ++sc.I;
      } else if (sc.Peek() != close) {
        return Refusal("',' expected", sc.I);
      }
    }
  }
  // A bare word such as a number, true or null runs up to a delimiter. The slash is among them so
  // that a comment right behind the word is left to SkipBlank. No progress means there was no
  // value, as in "[,]".
  const size_t begin = sc.I;
  while (!sc.AtEnd() &&
         std::string_view(",}] \t\r\n/").find(sc.S[sc.I]) == std::string_view::npos) {
    ++sc.I;
  }
  if (sc.I == begin) return Refusal("value expected", sc.I);
  return base::Error();
}

base::Error ScanJson(Scan& sc) {
  TV_TRY_ERR(sc.SkipBlank(false, true));
  if (sc.AtEnd()) return base::Error();  // an empty file holds nothing
  TV_TRY_ERR(JsonValue(sc, 0));
  TV_TRY_ERR(sc.SkipBlank(false, true));
  // A second value behind the first would go unscanned, and a secret in it would stay in the text,
  // so it is refused.
  if (!sc.AtEnd()) return Refusal("data after the document", sc.I);
  return base::Error();
}

// ---- TOML ---------------------------------------------------------------------------------------

// A dotted key ending before stop: bare or quoted parts joined by dots.
base::Result<std::vector<std::string>> TomlKey(Scan& sc) {
  // Returns with the cursor on the first character behind the key and its spaces. Callers check
  // that character themselves, for "=" or a closing bracket.
  std::vector<std::string> parts;
  while (true) {
    sc.SkipSpaces();
    const char c = sc.Peek();
    const size_t begin = sc.I;
    if (c == '"' || c == '\'') {
      TV_TRY(sc.SkipQuoted(c, c == '"', false, false));
      parts.push_back(sc.QuotedText(begin, sc.I));
    } else {
      while (!sc.AtEnd() && KeyChar(sc.S[sc.I])) ++sc.I;
      if (sc.I == begin) return std::unexpected(Refusal("key expected", sc.I));
      parts.emplace_back(sc.S.substr(begin, sc.I - begin));
    }
    sc.SkipSpaces();
    if (sc.Peek() != '.') return parts;
    ++sc.I;
  }
}

base::Error TomlValue(Scan& sc, int depth) {
  if (depth > kMaxDepth) return Refusal("nesting too deep", sc.I);
  sc.SkipSpaces();
  const size_t begin = sc.I;
  // Triple quotes must be tried before single ones, else the first two quotes of """ would be read
  // as an empty string.
  for (const std::string_view triple : {std::string_view("\"\"\""), std::string_view("'''")}) {
    if (!sc.Next(triple)) continue;
    size_t end = sc.I + 3;
    while (true) {
      end = sc.S.find(triple, end);
      if (end == std::string_view::npos) return Refusal("unclosed string", begin);
      if (triple[0] == '"' && sc.S[end - 1] == '\\') {
        size_t slashes = 0;
        // An odd run of backslashes means the quote found is escaped, an even run is only escaped
        // backslashes. For \""" the count is 1, so the search resumes one byte further. The count
        // stops at the start of the content.
        for (size_t k = end; k > begin + 3 && sc.S[k - 1] == '\\'; --k) ++slashes;
        if (slashes % 2 == 1) {
          ++end;
          continue;
        }
      }
      break;
    }
    end += 3;
    // Up to two quotes of the content may sit against the closing delimiter.
    for (int extra = 0; extra < 2 && end < sc.S.size() && sc.S[end] == triple[0]; ++extra) ++end;
    sc.I = end;
    sc.Record(begin, end);
    return base::Error();
  }
  const char c = sc.Peek();
  if (c == '"' || c == '\'') {
    TV_TRY_ERR(sc.SkipQuoted(c, c == '"', false, false));
    sc.Record(begin, sc.I);
    return base::Error();
  }
  if (c == '{' || c == '[') {
    const bool table = c == '{';
    const char close = table ? '}' : ']';
    ++sc.I;
    for (int index = 0;; ++index) {
      TV_TRY_ERR(sc.SkipBlank(true, false));
      if (sc.Peek() == close) {
        ++sc.I;
        return base::Error();
      }
      // How many elements this entry adds to Keys. A dotted key adds one for each part, so "a.b =
      // 1" pushes 2, and the resize below has to remove just as many.
      size_t pushed = 1;
      if (table) {
        TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> key, TomlKey(sc));
        if (sc.Peek() != '=') return Refusal("'=' expected", sc.I);
        ++sc.I;
        pushed = key.size();
        for (std::string& k : key) sc.Keys.push_back(std::move(k));
      } else {
        sc.Keys.push_back(ItemKey(index));
      }
      TV_TRY_ERR(TomlValue(sc, depth + 1));
      sc.Keys.resize(sc.Keys.size() - pushed);
      TV_TRY_ERR(sc.SkipBlank(true, false));
      if (sc.Peek() == ',') {
        ++sc.I;
      } else if (sc.Peek() != close) {
        return Refusal("',' expected", sc.I);
      }
    }
  }
  while (!sc.AtEnd() &&
         std::string_view(",]}#\r\n \t").find(sc.S[sc.I]) == std::string_view::npos) {
    ++sc.I;
    // A date and a time apart by a space are one value ("1979-05-27 07:32:00Z").
    if (sc.I - begin == 10 && sc.S[begin + 4] == '-' && sc.S[begin + 7] == '-' &&
        sc.Peek() == ' ' && sc.Peek(1) >= '0' && sc.Peek(1) <= '9') {
      ++sc.I;
    }
  }
  if (sc.I == begin) return Refusal("value expected", sc.I);
  return base::Error();
}

base::Error ScanToml(Scan& sc) {
  // The key path of the current header, empty until the first one, so keys above any header belong
  // to the root.
  std::vector<std::string> table;
  std::map<std::vector<std::string>, int> table_arrays;  // items seen of each [[array]]
  while (true) {
    TV_TRY_ERR(sc.SkipBlank(true, false));
    if (sc.AtEnd()) return base::Error();
    if (sc.Peek() == '[') {
      const bool array = sc.Peek(1) == '[';
      sc.I += array ? 2 : 1;
      TV_ASSIGN_OR_RETURN_ERR(table, TomlKey(sc));
      if (!sc.Next(array ? "]]" : "]")) return Refusal("']' expected", sc.I);
      sc.I += array ? 2 : 1;
      // The counter is read before the push, with the bare array name as its map key. The first
      // [[model_providers]] thus gets item 0 and the second item 1, and the same key in both has
      // two distinct paths.
      if (array) table.push_back(ItemKey(table_arrays[table]++));
    } else {
      TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> key, TomlKey(sc));
      if (sc.Peek() != '=') return Refusal("'=' expected", sc.I);
      ++sc.I;
      // The path is rebuilt from the header for each entry, so nothing is left over from the entry
      // before.
      sc.Keys = table;
      sc.Keys.insert(sc.Keys.end(), key.begin(), key.end());
      TV_TRY_ERR(TomlValue(sc, 0));
    }
    sc.SkipSpaces();
    if (sc.Peek() == '#') continue;  // the comment goes with the blank skip
    // One entry or header a line: anything else behind it but a comment is refused.
    if (!sc.AtEnd() && !LineEnd(sc.Peek())) return Refusal("line end expected", sc.I);
  }
}

// ---- YAML (block style, with flow collections inside) -------------------------------------------

size_t LineEndAt(std::string_view s, size_t pos) {
  // Gives the offset of the newline itself, or the size on a last line without one. Callers add 1
  // to reach the next line, which can land one past the size, so they compare with "<" before
  // reading.
  const size_t end = s.find('\n', pos);
  return end == std::string_view::npos ? s.size() : end;
}

// Counts spaces only; a tab ends the indentation. The result is compared with the columns kept in
// the frames.
size_t IndentAt(std::string_view s, size_t line_begin) {
  size_t k = line_begin;
  while (k < s.size() && s[k] == ' ') ++k;
  return k - line_begin;
}

// Whether the line from pos holds nothing but spaces and maybe a comment.
bool BlankOrComment(std::string_view s, size_t pos) {
  // A "#" at pos itself counts as a comment, with no look at the character before it. The carriage
  // return is let through so that lines ending in CRLF can be blank as well.
  const size_t end = LineEndAt(s, pos);
  for (size_t k = pos; k < end; ++k) {
    if (s[k] == '#') return true;
    if (!Space(s[k]) && s[k] != '\r') return false;
  }
  return true;
}

// The end of a plain scalar that starts at pos on its line: before " #" or the line end, trailing
// spaces dropped.
size_t PlainEnd(std::string_view s, size_t pos) {
  const size_t line_end = LineEndAt(s, pos);
  size_t end = line_end;
  // A "#" inside a word is content, so "a#b" stays whole. For "S1  # key" the mark is at offset 4,
  // and dropping the spaces before it moves the end back to 2.
  for (size_t k = pos; k < line_end; ++k) {
    if (s[k] == '#' && k > pos && Space(s[k - 1])) {
      end = k;
      break;
    }
  }
  while (end > pos && (Space(s[end - 1]) || s[end - 1] == '\r')) --end;
  return end;
}

// A flow collection ({...} or [...]) at sc.I, over as many lines as it takes.
base::Error YamlFlow(Scan& sc, int depth) {
  if (depth > kMaxDepth) return Refusal("nesting too deep", sc.I);
  const bool mapping = sc.Peek() == '{';
  const char close = mapping ? '}' : ']';
  ++sc.I;
  for (int index = 0;; ++index) {
    TV_TRY_ERR(sc.SkipBlank(true, false));
    if (sc.AtEnd()) return Refusal("unclosed flow collection", sc.I);
    if (sc.Peek() == close) {
      ++sc.I;
      return base::Error();
    }
    // One entry: "key: value" in a mapping (a key alone too), a value in a sequence.
    auto scalar = [&](bool key) -> base::Result<std::pair<size_t, size_t>> {
      // Returns the span of one scalar and leaves the cursor behind it. A quoted one keeps its
      // quotes in the span and may run over lines; a plain one stops at the line end.
      const size_t begin = sc.I;
      const char c = sc.Peek();
      if (c == '"' || c == '\'') {
        TV_TRY(sc.SkipQuoted(c, c == '"', c == '\'', true));
        return std::pair{begin, sc.I};
      }
      while (!sc.AtEnd()) {
        const char ch = sc.S[sc.I];
        if (ch == ',' || ch == close || ch == ']' || ch == '}' || LineEnd(ch)) break;
        if (key && ch == ':' &&
            (Space(sc.Peek(1)) || LineEnd(sc.Peek(1)) || sc.Peek(1) == ',' ||
             sc.Peek(1) == close)) {
          break;
        }
        if (ch == '#' && sc.I > begin && Space(sc.S[sc.I - 1])) break;
        ++sc.I;
      }
      size_t end = sc.I;
      while (end > begin && Space(sc.S[end - 1])) --end;
      return std::pair{begin, end};
    };
    auto value = [&]() -> base::Error {
      TV_TRY_ERR(sc.SkipBlank(true, false));
      if (sc.Peek() == '{' || sc.Peek() == '[') return YamlFlow(sc, depth + 1);
      TV_ASSIGN_OR_RETURN_ERR(auto span, scalar(false));
      // An empty span, as in {K: }, is not recorded, or redaction would insert quotes where the
      // document has no value.
      if (span.second > span.first) sc.Record(span.first, span.second);
      return base::Error();
    };
    if (mapping) {
      TV_ASSIGN_OR_RETURN_ERR(auto key, scalar(true));
      const std::string_view raw = sc.S.substr(key.first, key.second - key.first);
      sc.Keys.push_back(raw.starts_with('"') || raw.starts_with('\'')
                            ? sc.QuotedText(key.first, key.second)
                            : std::string(raw));
      TV_TRY_ERR(sc.SkipBlank(true, false));
      // A quoted key may have its colon directly against the value. Without a colon the key stands
      // alone and has nothing to record.
      if (sc.Peek() == ':') {
        ++sc.I;
        TV_TRY_ERR(value());
      }
    } else {
      sc.Keys.push_back(ItemKey(index));
      TV_TRY_ERR(value());
    }
    sc.Keys.pop_back();
    TV_TRY_ERR(sc.SkipBlank(true, false));
    if (sc.Peek() == ',') {
      ++sc.I;
    } else if (sc.Peek() != close) {
      return Refusal("',' expected", sc.I);
    }
  }
}

// One open level of block structure: a key whose value is on the lines below, or a list item.
// Indent is the column it starts in, and NextItem numbers the list items directly under it.
struct YamlFrame {
  size_t Indent = 0;
  std::string Key;
  bool Item = false;
  int NextItem = 0;
};

// Walks block YAML line by line. Run skips blank lines and document marks and gives the other
// lines to Node, which closes the frames the line has left, then opens a frame or passes the text
// to Value. Value may consume several lines. Each step leaves the cursor at the start of a line
// not yet read.
class YamlScan {
 public:
  explicit YamlScan(Scan& sc) : sc_(sc) {}

  base::Error Run() {
    std::string_view s = sc_.S;
    while (sc_.I < s.size()) {
      const size_t line = sc_.I;
      const size_t indent = IndentAt(s, line);
      const size_t content = line + indent;
      if (BlankOrComment(s, content)) {
        sc_.I = LineEndAt(s, line) + 1;
        continue;
      }
      const std::string_view rest = s.substr(content);
      // A document mark ends all open structure, so keys that follow start again from an empty
      // path.
      if (indent == 0 && (rest.starts_with("---") || rest.starts_with("..."))) {
        frames_.clear();
        sc_.I = LineEndAt(s, line) + 1;
        continue;
      }
      TV_TRY_ERR(Node(content, content - line));
    }
    return base::Error();
  }

 private:
  // The node whose text starts at pos, in column col.
  base::Error Node(size_t pos, size_t col) {
    std::string_view s = sc_.S;
    if (s[pos] == '-' && (pos + 1 >= s.size() || Space(s[pos + 1]) || LineEnd(s[pos + 1]))) {
      // A dash closes deeper frames and an earlier item in its own column, but not a key there:
      // YAML allows "args:" and its "- -y" to start in the same column, and that key is the list's
      // parent.
      while (!frames_.empty() && (frames_.back().Indent > col ||
                                  (frames_.back().Indent == col && frames_.back().Item))) {
        frames_.pop_back();
      }
      const int index = frames_.empty() ? root_items_++ : frames_.back().NextItem++;
      frames_.push_back(YamlFrame{col, ItemKey(index), true, 0});
      size_t next = pos + 1;
      while (next < s.size() && Space(s[next])) ++next;
      if (next >= s.size() || BlankOrComment(s, next)) {
        sc_.I = LineEndAt(s, pos) + 1;
        return base::Error();
      }
      // The text behind the dash is a node in its own column. In "  - name: a" the dash is in
      // column 2 and name in column 4, so an "api_key:" indented by 4 on the next line becomes its
      // sibling inside the same item.
      return Node(next, col + (next - pos));
    }
    while (!frames_.empty() && frames_.back().Indent >= col) frames_.pop_back();
    // A key, quoted or plain, and its ':'.
    size_t key_end = std::string_view::npos;
    std::string key;
    if (s[pos] == '"' || s[pos] == '\'') {
      sc_.I = pos;
      // An error converts to true, so this is the case of a string closed on its line. A string
      // left open here is no key; it falls through to Value, which reads it again from pos and
      // lets it run over lines.
      if (!sc_.SkipQuoted(s[pos], s[pos] == '"', s[pos] == '\'', false)) {
        size_t after = sc_.I;
        while (after < s.size() && Space(s[after])) ++after;
        if (after < s.size() && s[after] == ':') {
          key = sc_.QuotedText(pos, sc_.I);
          key_end = after;
        }
      }
    } else if (s[pos] != '{' && s[pos] != '[') {
      const size_t line_end = LineEndAt(s, pos);
      for (size_t k = pos; k < line_end; ++k) {
        if (s[k] == '#' && k > pos && Space(s[k - 1])) break;
        if (s[k] == ':' && (k + 1 == line_end || Space(s[k + 1]) || s[k + 1] == '\r')) {
          key_end = k;
          size_t end = k;
          while (end > pos && Space(s[end - 1])) --end;
          key = std::string(s.substr(pos, end - pos));
          break;
        }
      }
    }
    // The path comes afresh from the open frames, outermost first. This must follow the popping
    // above, or keys the line has already left would be part of it.
    sc_.Keys.clear();
    for (const YamlFrame& f : frames_) sc_.Keys.push_back(f.Key);
    if (key_end == std::string_view::npos) return Value(pos, col);  // a scalar or flow alone
    sc_.Keys.push_back(key);
    size_t value = key_end + 1;
    while (value < s.size() && Space(s[value])) ++value;
    // Anchors and tags before the value belong to the node.
    while (value < s.size() && (s[value] == '&' || s[value] == '!')) {
      while (value < s.size() && !Space(s[value]) && !LineEnd(s[value])) ++value;
      while (value < s.size() && Space(s[value])) ++value;
    }
    // Nothing but a comment behind the colon: the value is on the lines below, so the key stays
    // open as a frame. Children further to the right will have it in their path.
    if (value >= s.size() || BlankOrComment(s, value)) {
      frames_.push_back(YamlFrame{col, std::move(key), false, 0});
      sc_.I = LineEndAt(s, pos) + 1;
      return base::Error();
    }
    return Value(value, col);
  }

  // A value starting at pos that belongs to a node in column col; leaves sc_.I at the next line.
  base::Error Value(size_t pos, size_t col) {
    std::string_view s = sc_.S;
    const char c = s[pos];
    sc_.I = pos;
    size_t end = 0;
    if (c == '"' || c == '\'') {
      TV_TRY_ERR(sc_.SkipQuoted(c, c == '"', c == '\'', true));
      end = sc_.I;
    } else if (c == '{' || c == '[') {
      TV_TRY_ERR(YamlFlow(sc_, 0));
      sc_.I = LineEndAt(s, sc_.I) + (sc_.I < s.size() ? 1 : 0);
      return base::Error();
    } else if (c == '|' || c == '>') {
      // A block scalar: every following line more indented than its node, blank lines between.
      end = LineEndAt(s, pos);
      // The indentation is measured against the key. For "OTHER: |" in column 6, lines indented by
      // 8 belong to the scalar and the first non-blank line indented by 6 or less ends it. Blank
      // lines move end only once more content follows, so trailing ones stay outside the range.
      for (size_t line = end + 1; line < s.size();) {
        const size_t line_end = LineEndAt(s, line);
        const size_t indent = IndentAt(s, line);
        const bool blank = line + indent >= line_end || s[line + indent] == '\r';
        if (!blank && indent <= col) break;
        if (!blank) end = line_end;
        line = line_end + 1;
      }
      while (end > pos && s[end - 1] == '\r') --end;
    } else {
      // A plain scalar, and its continuation lines (more indented, not comments).
      end = PlainEnd(s, pos);
      // For "api_key: S7" in column 4, a next line "S8" indented by 6 extends the range to the end
      // of S8, while one indented by 2 stops it. The whole range then counts as one value.
      for (size_t line = LineEndAt(s, pos) + 1; line < s.size();) {
        const size_t line_end = LineEndAt(s, line);
        const size_t indent = IndentAt(s, line);
        const size_t first = line + indent;
        if (first >= line_end || s[first] == '\r') {
          line = line_end + 1;
          continue;
        }
        if (indent <= col || s[first] == '#') break;
        end = PlainEnd(s, first);
        line = line_end + 1;
      }
    }
    // For a block scalar the range begins at its "|" or ">", so a replacement takes the header
    // along with the lines.
    sc_.Record(pos, end);
    sc_.I = std::min(s.size(), LineEndAt(s, end) + 1);
    return base::Error();
  }

  Scan& sc_;
  std::vector<YamlFrame> frames_;
  // Numbers the items of a list at the root, which has no parent frame to count them. It is not
  // reset at a document mark, so a later document goes on with the next index.
  int root_items_ = 0;
};

// The size is checked before any scanning, so an oversized file costs no work.
base::Result<Scan> ScanOf(SettingsFormat format, std::string_view data) {
  if (static_cast<std::int64_t>(data.size()) > kRedactionLimitBytes) {
    return std::unexpected(base::NewError("nativebackup: settings file exceeds redaction limit"));
  }
  Scan sc;
  sc.S = data;
  base::Error err;
  switch (format) {
    case SettingsFormat::kJson:
      err = ScanJson(sc);
      break;
    case SettingsFormat::kToml:
      err = ScanToml(sc);
      break;
    case SettingsFormat::kYaml:
      err = YamlScan(sc).Run();
      break;
  }
  if (err) return std::unexpected(err);
  return sc;
}

// The line start and indentation of the line holding pos.
size_t IndentOfLine(std::string_view s, size_t pos) {
  // The search starts one byte before pos, so a pos right behind a newline finds that newline. At
  // pos 0 there is no byte before, and the guard avoids the wrap-around of pos - 1.
  const size_t nl = s.rfind('\n', pos == 0 ? 0 : pos - 1);
  const size_t line = nl == std::string_view::npos || pos == 0 ? 0 : nl + 1;
  return IndentAt(s, line);
}

}  // namespace

// A table name counts at any place in the path, a secret name only as the last element. So env,
// then K is secret through env, and options, then apiKey through its own name. Names are compared
// in normalised form, which the two lists above must therefore use too.
bool SecretSettingsPath(const std::vector<std::string>& keys) {
  for (size_t k = 0; k < keys.size(); ++k) {
    if (keys[k].starts_with(kItemMark)) continue;
    const std::string name = NormalizedSecretKey(keys[k]);
    if (Contains(kSecretTables, name)) return true;
    if (k + 1 == keys.size() && (SecretOpenClawKey(keys[k]) || Contains(kMoreSecretNames, name))) {
      return true;
    }
  }
  return false;
}

base::Result<std::vector<SettingsSecret>> FindSettingsSecrets(SettingsFormat format,
                                                              std::string_view data) {
  TV_ASSIGN_OR_RETURN(Scan sc, ScanOf(format, data));
  return std::move(sc.Found);
}

base::Result<std::string> RedactSettings(SettingsFormat format, std::string_view data) {
  TV_ASSIGN_OR_RETURN(std::vector<SettingsSecret> secrets, FindSettingsSecrets(format, data));
  std::string out;
  size_t at = 0;
  // Copies the text between the ranges and writes two quotes for each range. A value already "" is
  // found again and replaced by itself, so a second pass changes nothing.
  for (const SettingsSecret& secret : secrets) {
    out.append(data.substr(at, secret.Begin - at));
    out.append("\"\"");
    at = secret.End;
  }
  out.append(data.substr(at));
  return out;
}

base::Result<std::string> MergeSettingsSecrets(SettingsFormat format, std::string_view snapshot,
                                               std::string_view live) {
  // Both texts must scan in full; if either is refused, nothing is merged.
  TV_ASSIGN_OR_RETURN(std::vector<SettingsSecret> mine, FindSettingsSecrets(format, snapshot));
  auto theirs = FindSettingsSecrets(format, live);
  if (!theirs) {
    return std::unexpected(base::Errorf("nativebackup: read live settings before restore: {}",
                                        base::W(theirs.error())));
  }
  // The k-th secret of a path in the snapshot takes the k-th of the same path in the live file.
  std::map<std::string, std::vector<const SettingsSecret*>> by_path;
  // Stores pointers into theirs, which must stay unchanged until the loop below is done.
  for (const SettingsSecret& s : *theirs) by_path[s.Path].push_back(&s);
  std::map<std::string, size_t> used;
  std::string out;
  size_t at = 0;
  for (const SettingsSecret& secret : mine) {
    out.append(snapshot.substr(at, secret.Begin - at));
    at = secret.End;
    auto it = by_path.find(secret.Path);
    // The counter advances even when live has no match, so later secrets of the same path keep
    // their place.
    const size_t k = used[secret.Path]++;
    const SettingsSecret* live_secret =
        it != by_path.end() && k < it->second.size() ? it->second[k] : nullptr;
    // The snapshot's own text is the default, so a secret without a usable counterpart stays as it
    // is there. A block scalar from a key in column 2 with lines indented by 4 would end at once
    // under a key in column 6, hence the check on indentation below.
    std::string_view value = snapshot.substr(secret.Begin, secret.End - secret.Begin);
    if (live_secret != nullptr) {
      const std::string_view live_value =
          live.substr(live_secret->Begin, live_secret->End - live_secret->Begin);
      // A value over several lines fits only where its lines are indented alike.
      if (live_value.find('\n') == std::string_view::npos ||
          IndentOfLine(snapshot, secret.Begin) == IndentOfLine(live, live_secret->Begin)) {
        value = live_value;
      }
    }
    out.append(value);
  }
  out.append(snapshot.substr(at));
  return out;
}

}  // namespace torvelin::nativebackup
