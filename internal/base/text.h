#pragma once
// Text as this system prints and handles it: UTF-8 decoding (an invalid byte decodes as U+FFFD
// of width 1), quoting of texts and runes, the plain and quoted forms of values, lists and maps
// (FormatV, FormatQ), padding counted in runes, column alignment (TabWriter), and white space,
// case mapping, trimming and splitting, each as defined below.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/float_format.h"

namespace torvelin::base {

// ---- UTF-8 --------------------------------------------------------------------------------------

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t Rune;
  size_t Size;  // bytes consumed: 0 only for empty input
};

// The first rune of s; (U+FFFD, 1) when s starts with an invalid or truncated sequence (overlong
// forms, surrogates and values above U+10FFFF are invalid); (U+FFFD, 0) for "".
DecodedRune DecodeRune(std::string_view s);
// The same for the last rune: (U+FFFD, 1) when the bytes after the last start byte (at most three
// continuation bytes back) are not exactly one valid sequence.
DecodedRune DecodeLastRune(std::string_view s);
// Whether r is a Unicode scalar value (not a surrogate, at most U+10FFFF).
bool ValidRune(char32_t r);
// Appends the UTF-8 form of r; an invalid rune is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
// Whether s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);
// The number of runes in s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// ---- Quoting ------------------------------------------------------------------------------------

// s in double quotes: \ and " as \\ and \"; IsPrint runes as they are; \a \b \f \n \r \t \v
// escaped so; other runes below U+0020 and U+007F as \xHH; other non-printable runes as \uHHHH
// (below U+10000) or \UHHHHHHHH; each invalid byte as \xHH. Hex digits are lower-case.
std::string Quote(std::string_view s);
// As Quote, but every rune from U+0080 up is escaped too (\uHHHH or \UHHHHHHHH).
std::string QuoteToASCII(std::string_view s);
// r in single quotes, escaped as Quote escapes it (' as \' instead of "); a value that is not a
// valid rune is quoted as U+FFFD.
std::string QuoteRune(char32_t r);
// As QuoteRune, with the escapes of QuoteToASCII.
std::string QuoteRuneToASCII(char32_t r);
// The texts each quoted (Quote), apart by ", ": the form log fields give a list of paths or names
// in ("\"/a\", \"/b c\""; empty for none).
std::string QuotedList(std::span<const std::string> texts);
// Whether r prints: the ASCII space, and letters, marks, numbers, punctuation and symbols (the
// Unicode general categories L*, M*, N*, P*, S*).
bool IsPrint(char32_t r);

// ---- White space, case, trimming, splitting -----------------------------------------------------

// The White_Space characters: \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);
// The simple (one-to-one) Unicode case mappings; ToUpperRune leaves U+00DF (ß) as it is. A
// value that is not a valid rune is returned unchanged.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// Every rune of s mapped by ToLowerRune / ToUpperRune; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equality under simple Unicode case folding (K, k and U+212A KELVIN SIGN are equal; "ß" and
// "ss" are not; dotted capital I and dotless small i match only themselves).
bool EqualFold(std::string_view a, std::string_view b);
// Equality with only the ASCII letters A-Z and a-z matched without regard to case; every other
// byte must be equal (the keyword matching of number and boolean texts and of the UUID parser).
bool EqualFoldASCII(std::string_view a, std::string_view b);
// s without leading and trailing IsSpace runes.
std::string_view TrimSpace(std::string_view s);
// The runs of non-IsSpace runes of s, in order; none for a text of only white space.
std::vector<std::string> Fields(std::string_view s);
// The pieces between the separators (n separators give n + 1 pieces; "" gives one empty piece).
// The pieces view s.
std::vector<std::string_view> Split(std::string_view s, char sep);

// ---- Padding (widths counted in runes) ----------------------------------------------------------

// s followed by spaces up to width runes (s unchanged when it is as wide already).
std::string PadRight(std::string_view s, size_t width);
// Spaces before s up to width runes (s unchanged when it is as wide already).
std::string PadLeft(std::string_view s, size_t width);

// ---- Plain and quoted forms of values, lists and maps -------------------------------------------
//
// FormatV(x) writes x plainly, FormatQ(x) with every text quoted (Quote). The shapes our messages
// print: texts; integers in decimal (FormatQ: as a rune by QuoteRune, a value below 0 or above
// U+10FFFF as U+FFFD); booleans "true"/"false", doubles (FormatFloatV) and errors (the message,
// "<nil>" for none), these three FormatV only; nullptr as "<nil>"; sequences as "[a b]" (elements
// apart by one space); ordered maps as "map[k:v k2:v2]" in the map's key order. Nothing else
// compiles.
//   FormatV(std::vector<std::string>{"a", "b c"})  -> [a b c]
//   FormatQ(std::vector<std::string>{"a", "b c"})  -> ["a" "b c"]

namespace text_internal {

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <class T>
concept OrderedMap = std::ranges::range<T> && requires {
  typename T::key_compare;
  typename T::mapped_type;
};

template <class T>
concept Sequence = std::ranges::range<T> && !StringLike<T> && !OrderedMap<T>;

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <bool kQuote, class T>
void Append(std::string& out, const T& x) {
  if constexpr (StringLike<T>) {
    if constexpr (kQuote) {
      out += Quote(std::string_view(x));
    } else {
      out += std::string_view(x);
    }
  } else if constexpr (std::same_as<T, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::same_as<T, bool>) {
    static_assert(!kQuote, "FormatQ of a bool is not offered");
    out += x ? "true" : "false";
  } else if constexpr (Integer<T>) {
    if constexpr (kQuote) {
      // Values outside the rune range (negative ones included) are quoted as U+FFFD.
      bool in_range = true;
      if constexpr (std::is_signed_v<T>) in_range = x >= 0;
      in_range = in_range && static_cast<uint64_t>(x) <= kMaxRune;
      out += QuoteRune(in_range ? static_cast<char32_t>(x) : kRuneError);
    } else {
      out += std::to_string(x);
    }
  } else if constexpr (std::floating_point<T>) {
    static_assert(!kQuote, "FormatQ of a float is not offered");
    out += FormatFloatV(static_cast<double>(x));
  } else if constexpr (std::same_as<T, Error>) {
    static_assert(!kQuote, "FormatQ of an error is not offered");
    out += x ? std::string_view(x.Message()) : std::string_view("<nil>");
  } else if constexpr (OrderedMap<T>) {
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : x) {
      if (!first) out.push_back(' ');
      first = false;
      Append<kQuote>(out, k);
      out.push_back(':');
      Append<kQuote>(out, v);
    }
    out.push_back(']');
  } else if constexpr (Sequence<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : x) {
      if (!first) out.push_back(' ');
      first = false;
      Append<kQuote>(out, e);
    }
    out.push_back(']');
  } else {
    static_assert(sizeof(T) == 0, "FormatV/FormatQ: unsupported type");
  }
}

}  // namespace text_internal

template <class T>
std::string FormatV(const T& x) {
  std::string out;
  text_internal::Append<false>(out, x);
  return out;
}

template <class T>
std::string FormatQ(const T& x) {
  std::string out;
  text_internal::Append<true>(out, x);
  return out;
}

// ---- Column alignment ---------------------------------------------------------------------------

// Column alignment: text is cut into cells at '\t' and '\v' (a cell is tab-terminated; the text
// after a line's last tab is not part of a column); a column block is a run of consecutive lines
// that have a cell in that column; every cell of a block is left-aligned and padded with padchar
// to the block's widest cell (in runes) plus `padding`, at least `minwidth`. '\n' ends a line;
// '\f' ends a line and the whole table. Text between two 0xFF bytes is one cell segment (its tabs
// do not cut), written with the 0xFF bytes kept. Output goes to *out as lines complete and on
// Flush.
//   TabWriter tw(&text, 0, 2, 2, ' ');
//   tw.Write("SCOPE\tSTATE\n"); ... tw.Flush();
class TabWriter {
 public:
  // padchar '\t' pads with tabs, counting tabwidth columns per tab.
  TabWriter(std::string* out, int minwidth, int tabwidth, int padding, char padchar);

  void Write(std::string_view text);
  // Formats and writes everything buffered; an unterminated escape counts as complete.
  void Flush();

 private:
  struct Cell {
    size_t Size = 0;    // bytes
    int64_t Width = 0;  // runes, escape bytes excluded (an unterminated escape may go below 0)
    bool Htab = false;
  };

  void Reset();
  void AddLine();
  void AppendText(std::string_view text);
  void UpdateWidth();
  void EndEscape();
  size_t TerminateCell(bool htab);
  void FlushInternal();
  size_t Format(size_t pos, size_t line0, size_t line1);
  size_t WriteLines(size_t pos, size_t line0, size_t line1);
  void WritePadding(int64_t textw, int64_t cellw);

  std::string* out_;
  int64_t minwidth_;
  int64_t tabwidth_;
  int64_t padding_;
  char padchar_;

  std::string buf_;  // cell texts of the buffered lines, without tabs and line ends
  size_t pos_ = 0;   // how much of buf_ cell_.width accounts for
  Cell cell_;        // the cell being collected
  bool in_escape_ = false;
  std::vector<std::vector<Cell>> lines_;
  std::vector<int64_t> widths_;  // widths of the columns being formatted
};

}  // namespace torvelin::base
