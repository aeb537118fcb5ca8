#pragma once
// The JSON syntax checker shared by the reader, Compact and the record decoder. Internal to the
// JSON codec; other code uses json.h.
//
// It walks a text once, without recursion (an explicit stack of open containers), and reports
// the tokens to a handler. Its error texts are fixed ("invalid character 'x' looking for
// beginning of value", "unexpected end of JSON input", ...): the text names the offending byte
// (InvalidCharText) and the state the scanner was in. At the end of the input the scanner behaves
// as if one space followed, so "nul" fails with "invalid character ' ' in literal null (expecting
// 'l')" and '{"a":1' with "unexpected end of JSON input".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"

namespace torvelin::base::json_internal {

// The default limit on containers open at once.
inline constexpr int kMaxJsonDepth = 10000;

struct ScanOptions {
  int MaxDepth = kMaxJsonDepth;         // containers open at once
  bool RejectDuplicateKeys = false;  // keys compared after unquoting
  bool AllowTrailingData = false;    // stop after the first value; what follows is not read
};

// "invalid character " + QuoteChar(c) + " " + context, where QuoteChar puts c, read as the rune
// of the same value, between single quotes: ' " and \ as '\'' '"' '\\'; \a \b \f \n \r \t \v so
// escaped; other bytes below 0x20 and 0x7F as \xHH (lower-case hex); 0x80..0xA0 and 0xAD as
// \u00HH; other bytes as the rune's UTF-8.
std::string InvalidCharText(unsigned char c, std::string_view context);
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
// "json: duplicate key \"k\" in object" (the key written as a JSON string).
std::string DuplicateKeyText(std::string_view key);

// Appends the unquoted contents of a JSON string (without its quotes; already checked by the
// scanner): escapes decoded, surrogate pairs joined, lone surrogates and every byte that does not
// start a valid UTF-8 sequence replaced by U+FFFD.
void AppendUnquoted(std::string& out, std::string_view body);

// The rune at p (n > 0 bytes available) and its length; an invalid or truncated sequence, an
// overlong form or a surrogate gives (-1, 1).
int32_t DecodeRune(const unsigned char* p, size_t n, size_t* size);
void AppendRune(std::string& out, int32_t r);

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Eight bytes at a time: whether a word holds a byte below 0x20, a given byte, or a byte with the
// high bit set (exact tests of existence; the byte loops find which byte it is).
inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;
inline uint64_t LoadWord(const unsigned char* p) {
  uint64_t w;
  __builtin_memcpy(&w, p, sizeof w);
  return w;
}
inline bool HasLess(uint64_t w, uint8_t n) { return ((w - kOnes * n) & ~w & kHighs) != 0; }
inline bool HasByte(uint64_t w, uint8_t b) { return HasLess(w ^ (kOnes * b), 1); }
inline bool HasHigh(uint64_t w) { return (w & kHighs) != 0; }

// Skips bytes that need no attention inside a JSON string token: stops at '"', '\\' or a byte
// below 0x20 (or at end).
inline const unsigned char* SkipStringBytes(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    uint64_t w = LoadWord(p);
    if (HasLess(w, 0x20) || HasByte(w, '"') || HasByte(w, '\\')) break;
    p += 8;
  }
  while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
  return p;
}

// Handler interface (all methods void; spans point into the scanned text):
//   BeginObject(), EndObject(), BeginArray(), EndArray(),
//   Key(quoted), String(quoted)   -- the string token including its quotes, escapes as written
//   Number(literal), Literal(text) -- "true", "false" or "null"
// Scan returns the offset just past the first value (and past trailing white space when trailing
// data is refused), or the syntax error.
template <class Handler>
class Scanner {
 public:
  Scanner(std::string_view text, Handler& h, const ScanOptions& opts)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        h_(h),
        opts_(opts) {}

  Result<size_t> Run() {
    if (!ScanAll()) return std::unexpected(NewError(std::move(err_)));
    return static_cast<size_t>(p_ - begin_);
  }

 private:
  bool Fail(std::string_view context) {
    // At the end of the input the scanner sees a space.
    err_ = InvalidCharText(p_ < end_ ? *p_ : ' ', context);
    return false;
  }
  bool FailEnd() {
    err_ = std::string(kUnexpectedEnd);
    return false;
  }
  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  bool Push(char kind) {
    if (static_cast<int>(stack_.size()) + 1 > opts_.MaxDepth) return Fail("exceeded max depth");
    stack_.push_back(kind);
    if (opts_.RejectDuplicateKeys && kind == '{') {
      if (keys_.size() < stack_.size()) keys_.resize(stack_.size());
      keys_[stack_.size() - 1].clear();
    }
    return true;
  }

  bool ScanAll() {
    // Each label is a scanner state; `goto` keeps the walk flat instead of recursive.
  value:
    SkipSpace();
    if (p_ == end_) return FailEnd();
    switch (*p_) {
      case '{':
        if (!Push('{')) return false;
        h_.BeginObject();
        ++p_;
        SkipSpace();
        if (p_ == end_) return FailEnd();
        if (*p_ == '}') {
          ++p_;
          stack_.pop_back();
          h_.EndObject();
          goto after_value;
        }
        if (*p_ == '"') goto key;
        return Fail("looking for beginning of object key string");
      case '[':
        if (!Push('[')) return false;
        h_.BeginArray();
        ++p_;
        SkipSpace();
        if (p_ == end_) return FailEnd();
        if (*p_ == ']') {
          ++p_;
          stack_.pop_back();
          h_.EndArray();
          goto after_value;
        }
        goto value;
      case '"': {
        const unsigned char* start = p_;
        if (!ScanString()) return false;
        h_.String(Span(start));
        goto after_value;
      }
      case 't':
        if (!ScanLiteral("true")) return false;
        goto after_value;
      case 'f':
        if (!ScanLiteral("false")) return false;
        goto after_value;
      case 'n':
        if (!ScanLiteral("null")) return false;
        goto after_value;
      default:
        if (*p_ == '-' || IsDigit(*p_)) {
          const unsigned char* start = p_;
          if (!ScanNumber()) return false;
          h_.Number(Span(start));
          goto after_value;
        }
        return Fail("looking for beginning of value");
    }

  key : {
    const unsigned char* start = p_;
    if (!ScanString()) return false;
    std::string_view quoted = Span(start);
    if (opts_.RejectDuplicateKeys && !NoteKey(quoted)) return false;
    h_.Key(quoted);
    SkipSpace();
    if (p_ == end_) return FailEnd();
    if (*p_ != ':') return Fail("after object key");
    ++p_;
    goto value;
  }

  after_value:
    if (stack_.empty()) {
      if (opts_.AllowTrailingData) return true;
      SkipSpace();
      if (p_ != end_) return Fail("after top-level value");
      return true;
    }
    SkipSpace();
    if (p_ == end_) return FailEnd();
    if (stack_.back() == '{') {
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
        if (p_ == end_) return FailEnd();
        if (*p_ == '"') goto key;
        return Fail("looking for beginning of object key string");
      }
      if (*p_ == '}') {
        ++p_;
        stack_.pop_back();
        h_.EndObject();
        goto after_value;
      }
      return Fail("after object key:value pair");
    }
    if (*p_ == ',') {
      ++p_;
      goto value;
    }
    if (*p_ == ']') {
      ++p_;
      stack_.pop_back();
      h_.EndArray();
      goto after_value;
    }
    return Fail("after array element");
  }

  std::string_view Span(const unsigned char* start) const {
    return std::string_view(reinterpret_cast<const char*>(start), p_ - start);
  }

  // p_ at the opening quote; on success p_ is past the closing quote.
  bool ScanString() {
    ++p_;
    for (;;) {
      p_ = SkipStringBytes(p_, end_);
      if (p_ == end_) return FailEnd();
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return Fail("in string literal");
      ++p_;  // backslash
      if (p_ == end_) return Fail("in string escape code");
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int i = 0; i < 4; ++i) {
            if (p_ == end_ || !IsHex(*p_)) return Fail("in \\u hexadecimal character escape");
            ++p_;
          }
          break;
        default:
          return Fail("in string escape code");
      }
    }
  }

  bool ScanNumber() {
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return Fail("in numeric literal");
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return Fail("after decimal point in numeric literal");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return Fail("in exponent of numeric literal");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    return true;
  }

  bool ScanLiteral(std::string_view word) {
    const unsigned char* start = p_;
    ++p_;
    for (size_t i = 1; i < word.size(); ++i) {
      if (p_ == end_ || *p_ != static_cast<unsigned char>(word[i])) {
        std::string context = "in literal ";
        context += word;
        context += " (expecting '";
        context += word[i];
        context += "')";
        return Fail(context);
      }
      ++p_;
    }
    h_.Literal(Span(start));
    return true;
  }

  bool NoteKey(std::string_view quoted) {
    std::string key;
    AppendUnquoted(key, quoted.substr(1, quoted.size() - 2));
    if (!keys_[stack_.size() - 1].insert(key).second) {
      err_ = DuplicateKeyText(key);
      return false;
    }
    return true;
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  Handler& h_;
  const ScanOptions& opts_;
  std::vector<char> stack_;
  std::vector<std::unordered_set<std::string>> keys_;  // per open object, when refusing duplicates
  std::string err_;
};

template <class Handler>
Result<size_t> Scan(std::string_view text, Handler& h, const ScanOptions& opts) {
  return Scanner<Handler>(text, h, opts).Run();
}

// A handler that only checks syntax.
struct NullHandler {
  void BeginObject() {}
  void EndObject() {}
  void BeginArray() {}
  void EndArray() {}
  void Key(std::string_view) {}
  void String(std::string_view) {}
  void Number(std::string_view) {}
  void Literal(std::string_view) {}
};

}  // namespace torvelin::base::json_internal
