#pragma once
// Text as Go prints and handles it: UTF-8 decoding with Go's rules (an invalid byte is U+FFFD of
// width 1), strconv's quoting (%q), fmt's %v and %q of lists and maps, padding by code points,
// text/tabwriter's column alignment, and the strings/unicode functions whose results depend on
// Go's notions of white space and simple case mapping.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ranges>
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
  char32_t rune;
  size_t size;  // bytes consumed: 0 only for empty input
};

// Go's utf8.DecodeRuneInString: the first rune of s; (U+FFFD, 1) when s starts with an invalid
// sequence (overlong forms, surrogates and values above U+10FFFF are invalid); (U+FFFD, 0) for "".
DecodedRune DecodeRune(std::string_view s);
// Go's utf8.DecodeLastRuneInString: the same for the last rune.
DecodedRune DecodeLastRune(std::string_view s);
// Whether r is a Unicode scalar value (not a surrogate, at most U+10FFFF).
bool ValidRune(char32_t r);
// Appends the UTF-8 form of r; an invalid rune is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
// Whether s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);
// The number of runes in s, each invalid byte counting as one (Go's utf8.RuneCountInString).
size_t RuneCount(std::string_view s);

// ---- Quoting (strconv) --------------------------------------------------------------------------

// Go's strconv.Quote (fmt's %q of a string): double quotes; \a \b \f \n \r \t \v \\ \"; other
// non-printable runes as \xHH, \uHHHH or \UHHHHHHHH; each invalid byte as \xHH.
std::string Quote(std::string_view s);
// Go's strconv.QuoteToASCII (%+q): as Quote, but every non-ASCII rune escaped too.
std::string QuoteToASCII(std::string_view s);
// Go's strconv.QuoteRune (and %q of an integer): single quotes; a value that is not a valid rune
// is quoted as U+FFFD.
std::string QuoteRune(char32_t r);
// Go's strconv.QuoteRuneToASCII.
std::string QuoteRuneToASCII(char32_t r);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// ---- strings and unicode ------------------------------------------------------------------------

// Go's unicode.IsSpace: \t \n \v \f \r, space, U+0085, U+00A0 and the other White_Space
// characters (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);
// Go's unicode.ToLower / ToUpper: the simple (one-to-one) case mappings.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// Go's strings.ToLower / ToUpper: every rune mapped; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Go's strings.EqualFold: equality under simple Unicode case folding (K, k and U+212A KELVIN
// SIGN are equal; "ß" and "ss" are not).
bool EqualFold(std::string_view a, std::string_view b);
// Equality with only the ASCII letters A-Z and a-z matched without regard to case; every other
// byte must be equal (strconv's and the UUID parser's keyword matching).
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Go's strings.TrimSpace: s without leading and trailing IsSpace runes.
std::string_view TrimSpace(std::string_view s);
// Go's strings.Fields: the runs of non-space runes of s.
std::vector<std::string> Fields(std::string_view s);
// Go's strings.Split with a one-byte separator: the pieces between the separators (n separators
// give n + 1 pieces; "" gives one empty piece). The pieces view s.
std::vector<std::string_view> Split(std::string_view s, char sep);

// ---- Padding (fmt's width, counted in runes) ----------------------------------------------------

// fmt's %-Ns: s followed by spaces up to width runes (s unchanged when it is as wide already).
std::string PadRight(std::string_view s, size_t width);
// fmt's %Ns: spaces before s up to width runes.
std::string PadLeft(std::string_view s, size_t width);

// ---- fmt's %v and %q of values, lists and maps --------------------------------------------------
//
// FormatV(x) is fmt.Sprintf("%v", x) and FormatQ(x) is fmt.Sprintf("%q", x) for the shapes our
// messages print: texts, integers, booleans (%v only), doubles (%v only), errors (%v only),
// nullptr ("<nil>"), sequences ("[a b]") and ordered maps ("map[k:v k2:v2]", in key order as Go
// sorts them). %q of an integer quotes it as a rune, as Go does.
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
    static_assert(!kQuote, "%q of a bool is not a valid format");
    out += x ? "true" : "false";
  } else if constexpr (Integer<T>) {
    if constexpr (kQuote) {
      // Go quotes values outside the rune range (negative ones included) as U+FFFD.
      bool in_range = true;
      if constexpr (std::is_signed_v<T>) in_range = x >= 0;
      in_range = in_range && static_cast<uint64_t>(x) <= kMaxRune;
      out += QuoteRune(in_range ? static_cast<char32_t>(x) : kRuneError);
    } else {
      out += std::to_string(x);
    }
  } else if constexpr (std::floating_point<T>) {
    static_assert(!kQuote, "%q of a float is not a valid format");
    out += FormatFloatV(static_cast<double>(x));
  } else if constexpr (std::same_as<T, Error>) {
    static_assert(!kQuote, "%q of an error is not supported");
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

// ---- Column alignment (text/tabwriter) ----------------------------------------------------------

// Go's text/tabwriter with flags 0: text is cut into cells at '\t' and '\v' (a cell is
// tab-terminated; the text after a line's last tab is not part of a column); a column block is a
// run of consecutive lines that have a cell in that column; every cell of a block is padded to
// the block's widest cell (in runes) plus `padding`, at least `minwidth`. '\n' ends a line; '\f'
// ends a line and the whole table. Text between two 0xFF bytes is one cell segment (its tabs do
// not cut), written with the 0xFF bytes kept. Output goes to *out as lines complete and on Flush.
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
    size_t size = 0;    // bytes
    int64_t width = 0;  // runes, escape bytes excluded (an unterminated escape may go below 0)
    bool htab = false;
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
