#pragma once
// A pull reader over JSON text that the scanner has already accepted; internal to the record
// decoder (json_record.h). Because the text is known to be valid, the cursor checks nothing: it
// only finds token boundaries.

#include <string>
#include <string_view>

#include "internal/base/json_scanner.h"

namespace torvelin::base::json_internal {

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view valid_text)
      : p_(valid_text.data()), end_(valid_text.data() + valid_text.size()) {}

  // The first byte of the next value: '{', '[', '"', 't', 'f', 'n', or a number's first byte.
  char Peek() {
    SkipSpace();
    return *p_;
  }

  // The next string token, quotes included, escapes as written.
  std::string_view TakeString() {
    SkipSpace();
    const char* start = p_++;
    for (;;) {
      p_ = reinterpret_cast<const char*>(
          SkipStringBytes(reinterpret_cast<const unsigned char*>(p_),
                          reinterpret_cast<const unsigned char*>(end_)));
      char c = *p_;
      if (c == '"') break;
      p_ += c == '\\' ? 2 : 1;  // an escape, or (never in checked text) a control byte
    }
    ++p_;
    return std::string_view(start, p_ - start);
  }
  // The unquoted contents of the next string token.
  void TakeStringInto(std::string& out) {
    std::string_view tok = TakeString();
    std::string_view body = tok.substr(1, tok.size() - 2);
    out.clear();
    AppendUnquoted(out, body);
  }
  std::string_view TakeNumber() {
    SkipSpace();
    const char* start = p_;
    while (p_ < end_ && IsNumberByte(*p_)) ++p_;
    return std::string_view(start, p_ - start);
  }
  // The next literal true, false or null; returns whether it was true.
  bool TakeLiteral() {
    SkipSpace();
    bool t = *p_ == 't';
    p_ += *p_ == 'f' ? 5 : 4;
    return t;
  }
  // Skips the next value and returns its text (inner white space included).
  std::string_view SkipValue() {
    SkipSpace();
    const char* start = p_;
    char c = *p_;
    if (c == '"') return TakeString();
    if (c == '{' || c == '[') {
      int depth = 0;
      do {
        c = *p_;
        if (c == '"') {
          TakeString();
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++p_;
      } while (depth > 0);
      return std::string_view(start, p_ - start);
    }
    if (c == 't' || c == 'f' || c == 'n') {
      TakeLiteral();
      return std::string_view(start, p_ - start);
    }
    return TakeNumber();
  }

  // Objects: EnterObject, then NextKey until it returns false (it consumes the closing brace).
  void EnterObject() {
    SkipSpace();
    ++p_;
  }
  bool NextKey(std::string& key) {
    SkipSpace();
    if (*p_ == '}') {
      ++p_;
      return false;
    }
    if (*p_ == ',') ++p_;
    TakeStringInto(key);
    SkipSpace();
    ++p_;  // ':'
    return true;
  }
  // Arrays: EnterArray, then NextItem until it returns false (it consumes the closing bracket).
  void EnterArray() {
    SkipSpace();
    ++p_;
  }
  bool NextItem() {
    SkipSpace();
    if (*p_ == ']') {
      ++p_;
      return false;
    }
    if (*p_ == ',') ++p_;
    return true;
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && IsSpace(static_cast<unsigned char>(*p_))) ++p_;
  }
  static bool IsNumberByte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  const char* p_;
  const char* end_;
};

}  // namespace torvelin::base::json_internal
