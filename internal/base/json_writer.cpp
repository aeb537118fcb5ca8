/*
 * Writes JSON text in compact or indented form. Compact, AppendCompact and Indent run the scanner
 * over existing JSON, with a handler that copies each token to the output and adds the separators.
 * JsonWriter instead produces JSON from calls or from a JsonValue tree, and its strings and keys
 * go through AppendJsonString. Pending commas and line breaks are kept as flags and written only
 * when the next token arrives. Operations that can fail after writing into a caller's or the
 * writer's buffer note its length first and cut back to it.
 */
#include "internal/base/json_writer.h"

#include <charconv>

#include "internal/base/float_format.h"
#include "internal/base/json_scanner.h"

namespace torvelin::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 written unescaped: printable ASCII and DEL, except `"` and `\`; with HTML
// escaping also except `<`, `>` and `&`.
struct SafeTables {
  // Both tables have 128 entries, so an index must be checked to be below 0x80 first.
  bool Safe[128];
  bool HtmlSafe[128];
  constexpr SafeTables() : Safe(), HtmlSafe() {
    for (int c = 0; c < 128; ++c) {
      Safe[c] = c >= 0x20 && c != '"' && c != '\\';
      HtmlSafe[c] = Safe[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTables kSafe;

// Copies a string token (quotes included, escapes as written) as Compact does: with EscapeHtml,
// `<` `>` `&` become \u003c \u003e \u0026 and U+2028 / U+2029 become \u2028 / \u2029; every other
// byte is kept.
void AppendRawString(std::string& out, std::string_view tok, bool escape_html) {
  if (!escape_html) {
    out += tok;
    return;
  }
  // Bytes from start up to i are unchanged and not yet copied; they are appended in one run when
  // an escape interrupts them or the token ends.
  size_t start = 0;
  for (size_t i = 0; i < tok.size(); ++i) {
    unsigned char c = tok[i];
    if (c == '<' || c == '>' || c == '&') {
      out.append(tok.data() + start, i - start);
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      start = i + 1;
    } else if (c == 0xe2 && i + 2 < tok.size() && static_cast<unsigned char>(tok[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(tok[i + 2]) & ~1) == 0xa8) {
      // U+2028 and U+2029 are e2 80 a8 and e2 80 a9 in UTF-8. Masking the lowest bit matches both,
      // and the low four bits of the last byte, 8 or 9, are the final digit of the escape.
      out.append(tok.data() + start, i - start);
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(tok[i + 2]) & 0xf];
      start = i + 3;
      i += 2;
    }
  }
  out.append(tok.data() + start, tok.size() - start);
}

// Scanner handler that writes the compact form.
class CompactHandler : private json_internal::CompactCommas<std::string&> {
 public:
  CompactHandler(std::string& out, bool escape_html)
      : CompactCommas(out), escape_html_(escape_html) {}
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view tok) {
    Sep();
    AppendRawString(out_, tok, escape_html_);
    out_ += ':';
    // The value after the colon must not get a comma; writing that value sets the flag again for
    // the next key.
    need_comma_ = false;
  }
  void String(std::string_view tok) {
    Sep();
    AppendRawString(out_, tok, escape_html_);
    need_comma_ = true;
  }
  void Number(std::string_view lit) { Scalar(lit); }
  void Literal(std::string_view lit) { Scalar(lit); }

 private:
  bool escape_html_;
};

// Scanner handler that writes the indented form (Indent: one element or member per line, ": "
// after keys). Opening a container delays its first line break, so that empty containers stay {}
// and [].
class IndentHandler {
 public:
  IndentHandler(std::string& out, std::string_view prefix, std::string_view indent)
      : out_(out), prefix_(prefix), indent_(indent) {}
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view tok) {
    Pre();
    out_ += tok;
    out_ += ": ";
    need_comma_ = false;
  }
  void String(std::string_view tok) { Scalar(tok); }
  void Number(std::string_view lit) { Scalar(lit); }
  void Literal(std::string_view lit) { Scalar(lit); }

 private:
  void Newline() {
    // The prefix follows a line break only, so the first line of the output has none.
    out_ += '\n';
    out_ += prefix_;
    for (int i = 0; i < depth_; ++i) out_ += indent_;
  }
  // Runs before each key, scalar and opening bracket. The first item in a container makes the
  // delayed line break and goes one level deeper; later items get a comma and a new line. After a
  // key neither flag is set, so the value stays on the key's line.
  void Pre() {
    if (need_indent_) {
      need_indent_ = false;
      ++depth_;
      Newline();
    } else if (need_comma_) {
      out_ += ',';
      Newline();
    }
  }
  void Open(char c) {
    Pre();
    out_ += c;
    need_indent_ = true;
    need_comma_ = false;
  }
  void Close(char c) {
    // A flag still set means nothing was written inside, so depth_ was never raised and must not
    // be lowered. With a two-space indent, {"a":[]} closes the array on the key's line and the
    // object on a line of its own.
    if (need_indent_) {
      need_indent_ = false;
    } else {
      --depth_;
      Newline();
    }
    out_ += c;
    need_comma_ = true;
  }
  void Scalar(std::string_view tok) {
    Pre();
    out_ += tok;
    need_comma_ = true;
  }

  std::string& out_;
  std::string_view prefix_;
  std::string_view indent_;
  int depth_ = 0;
  bool need_indent_ = false;
  bool need_comma_ = false;
};

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  const bool* safe = escape_html ? kSafe.HtmlSafe : kSafe.Safe;
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  out += '"';
  // Bytes from start up to i need no escape and are still to be copied. Each branch that writes an
  // escape first flushes this run, then moves start past the replaced input.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Skip eight plain bytes at a time.
    while (s.size() - i >= 8) {
      // The loop condition leaves at least eight bytes here, so the load stays inside s. A word
      // that fails the test is left to the byte code below, which finds the exact position.
      uint64_t w = json_internal::LoadWord(u + i);
      if (json_internal::HasHigh(w) || json_internal::HasLess(w, 0x20) ||
          json_internal::HasByte(w, '"') || json_internal::HasByte(w, '\\') ||
          (escape_html && (json_internal::HasByte(w, '<') || json_internal::HasByte(w, '>') ||
                           json_internal::HasByte(w, '&')))) {
        break;
      }
      i += 8;
    }
    // The word loop may have used up the input, and u[i] would then read past its end.
    if (i == s.size()) break;
    unsigned char b = u[i];
    if (b < 0x80) {
      if (safe[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
      }
      ++i;
      start = i;
      continue;
    }
    size_t size;
    int32_t r = json_internal::DecodeRune(u + i, s.size() - i, &size);
    if (r < 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // Escaped whatever escape_html says, unlike in AppendRawString, which leaves them alone when
    // it is off.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += "\\u202";
      out += kHex[r & 0xf];
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

Error AppendCompact(std::string& out, std::string_view src, bool escape_html) {
  // The handler writes while the scan is still running, so a late syntax error leaves partial
  // output that is cut off at this mark. src must not view out's own buffer, which may move as it
  // grows.
  size_t mark = out.size();
  CompactHandler h(out, escape_html);
  auto r = json_internal::Scan(src, h, json_internal::ScanOptions{});
  if (!r) {
    out.resize(mark);
    return r.error();
  }
  return Error();
}

Result<std::string> Compact(std::string_view src) {
  std::string out;
  TV_TRY(AppendCompact(out, src, /*escape_html=*/false));
  return out;
}

Result<std::string> Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  // Only a first estimate; the string still grows if deep nesting needs more.
  out.reserve(src.size() + src.size() / 2);
  IndentHandler h(out, prefix, indent);
  auto r = json_internal::Scan(src, h, json_internal::ScanOptions{});
  if (!r) return std::unexpected(r.error());
  return out;
}

void JsonWriter::Key(std::string_view key) {
  Sep();
  AppendJsonString(out_, key, escape_html_);
  out_ += ':';
  need_comma_ = false;
}

void JsonWriter::Int(int64_t v) {
  // The longest values, INT64_MIN and UINT64_MAX, take 20 characters, so to_chars cannot run out
  // of room and its error code is not checked.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  Scalar(std::string_view(buf, res.ptr - buf));
}

void JsonWriter::Uint(uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  Scalar(std::string_view(buf, res.ptr - buf));
}

void JsonWriter::String(std::string_view s) {
  Sep();
  AppendJsonString(out_, s, escape_html_);
  need_comma_ = true;
}

Error JsonWriter::Float(double v) {
  // Taken before Sep so that a failure removes the comma too: after [1 a NaN leaves [1 and not a
  // dangling comma. need_comma_ is not touched on that path, so the next value is separated
  // correctly.
  size_t mark = out_.size();
  Sep();
  if (Error err = AppendJsonFloat(out_, v)) {
    out_.resize(mark);
    return err;
  }
  need_comma_ = true;
  return Error();
}

Error JsonWriter::Raw(std::string_view json) {
  if (json.empty()) {
    Null();
    return Error();
  }
  size_t mark = out_.size();
  Sep();
  if (Error err = AppendCompact(out_, json, escape_html_)) {
    // AppendCompact has already removed its own output; this also removes the comma written by
    // Sep.
    out_.resize(mark);
    return Errorf("json: error calling MarshalJSON for type json.RawMessage: {}", W(err));
  }
  need_comma_ = true;
  return Error();
}

// Calls itself for each nested value, so stack use grows with the depth of the tree.
void JsonWriter::Value(const JsonValue& v) {
  switch (v.GetKind()) {
    case JsonValue::Kind::kNull:
      Null();
      return;
    case JsonValue::Kind::kBool:
      Bool(v.AsBool());
      return;
    case JsonValue::Kind::kNumber:
      // Written without a syntax check, so a literal given to JsonValue::Number must already be
      // valid JSON.
      Literal(v.NumberText());
      return;
    case JsonValue::Kind::kString:
      String(v.AsString());
      return;
    case JsonValue::Kind::kArray:
      BeginArray();
      for (const JsonValue& item : v.Items()) Value(item);
      EndArray();
      return;
    case JsonValue::Kind::kObject:
      BeginObject();
      for (const JsonMember& m : v.Members()) {
        Key(m.Key);
        Value(m.Value);
      }
      EndObject();
      return;
  }
}

}  // namespace torvelin::base
