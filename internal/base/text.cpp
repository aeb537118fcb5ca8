/*
 * Decodes, encodes, quotes, compares and pads UTF-8 text, and lays out tab-separated cells in
 * aligned columns. The loops over runes call DecodeRune and step on by Size, which is at least 1
 * for non-empty input, so they come to an end. A bad byte gives U+FFFD with Size 1, while a real
 * U+FFFD in the text has Size 3, so only the size tells them apart. TabWriter gathers cell text in
 * buf_ and cell sizes in lines_; FlushInternal then runs Format, which recurses one column at a
 * time with the known widths in widths_, WriteLines copies the text out, and Reset empties the
 * buffers.
 */
#include "internal/base/text.h"

#include <utf8proc.h>

#include <algorithm>

namespace torvelin::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Two digits come out even for small values, high nibble first: 0x07 would be \x07 and 0xFF is
// \xff.
void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

// One rune of a quoted text, escaped as Quote describes; quote is the delimiter (" or ').
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // This test comes before IsPrint because both the delimiter and the backslash are printable and
  // would otherwise be copied bare. Only the delimiter in use is escaped, so ' stays plain inside
  // double quotes.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  // In ASCII mode a printable rune from 0x80 up skips both returns and ends in the numeric escapes
  // below.
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  const int digits = r < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  // Takes the nibbles from the top down: U+200B has four digits, so the shifts 12, 8, 4 and 0
  // yield 2, 0, 0 and b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(r >> shift) & 0xF]);
  }
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.Rune == kRuneError && d.Size == 1) {
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
    } else {
      AppendEscapedRune(out, d.Rune, '"', ascii_only);
    }
    s.remove_prefix(d.Size);
  }
  out.push_back('"');
  return out;
}

std::string QuoteRuneWith(char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// The result can differ in length from s, because map may return a rune with a longer or shorter
// encoding and one invalid byte becomes the three bytes of U+FFFD.
template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    AppendRune(out, map(d.Rune));
    s.remove_prefix(d.Size);
  }
  return out;
}

// The representative of r's class under simple case folding: two runes fold equal exactly when
// their keys are equal. Upper- then lower-casing joins every class (K, k, U+212A; S, s, U+017F;
// Cherokee pairs; titlecase digraphs), except that the dotted capital I and dotless small i have
// no simple folding and stay alone.
char32_t FoldKey(char32_t r) {
  // Without this, U+0130 would lower-case to i and U+0131 would upper-case to I, and both would
  // match plain i.
  if (r == 0x130 || r == 0x131) return r;
  // Both steps are needed: lower-casing alone leaves U+017F as it is, but its upper case is S,
  // which then gives s.
  return ToLowerRune(ToUpperRune(r));
}

}  // namespace

// ---- UTF-8 --------------------------------------------------------------------------------------

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const unsigned char b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t size;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall to the error branch together with
  // stray continuation bytes and 0xF5 to 0xFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  // Errors consume one byte, not the whole broken sequence, so the caller resumes at the next
  // byte: E2 82 alone gives two errors.
  if (s.size() < size) return {kRuneError, 1};
  const unsigned char b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  // Each continuation byte adds six bits. For E2 82 AC, r goes from 0x02 to 0x82 and then to
  // 0x20AC.
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < size; ++i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, size};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) {
    return {static_cast<unsigned char>(s[start]), 1};
  }
  // Back up over at most three continuation bytes to a possible start byte.
  const size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  const DecodedRune d = DecodeRune(s.substr(start));
  // The forward decode has to end exactly at the end of s. For 'a' followed by 0x80 the scan backs
  // up to 'a', whose one byte stops short of the end, so the last byte is reported as invalid.
  if (start + d.Size != end) return {kRuneError, 1};
  return d;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.Rune == kRuneError && d.Size == 1) return false;
    s.remove_prefix(d.Size);
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).Size);
    ++n;
  }
  return n;
}

// ---- Quoting ------------------------------------------------------------------------------------

std::string Quote(std::string_view s) { return QuoteWith(s, false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, true); }
std::string QuoteRune(char32_t r) { return QuoteRuneWith(r, false); }
std::string QuoteRuneToASCII(char32_t r) { return QuoteRuneWith(r, true); }

std::string QuotedList(std::span<const std::string> texts) {
  std::string out;
  for (const std::string& t : texts) {
    // out is empty only before the first text, as even an empty text adds its two quotes.
    if (!out.empty()) out += ", ";
    out += Quote(t);
  }
  return out;
}

bool IsPrint(char32_t r) {
  // The ASCII space has a separator category that the list below leaves out, so it is let through
  // here while U+00A0 and other spaces count as not printable.
  if (r == ' ') return true;
  if (!ValidRune(r)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// ---- strings and unicode ------------------------------------------------------------------------

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    // These are code points, not bytes: a lone 0x85 byte decodes as U+FFFD and is not white space.
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  // utf8proc maps U+00DF to U+1E9E, which Unicode's simple mapping does not.
  if (!ValidRune(r) || r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

bool EqualFold(std::string_view a, std::string_view b) {
  // Byte lengths are not compared first, because equal texts may differ in them: k takes one byte
  // and U+212A three.
  while (!a.empty() && !b.empty()) {
    const DecodedRune ra = DecodeRune(a);
    const DecodedRune rb = DecodeRune(b);
    a.remove_prefix(ra.Size);
    b.remove_prefix(rb.Size);
    // Invalid bytes all decode to U+FFFD, so the bytes 0xFF and 0xFE compare equal here, unlike in
    // EqualFoldASCII.
    if (ra.Rune != rb.Rune && FoldKey(ra.Rune) != FoldKey(rb.Rune)) return false;
  }
  return a.empty() && b.empty();
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes the number of bytes, so unequal sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result points into the storage of s and must not outlive it. An invalid byte decodes as
// U+FFFD, which is not white space, so trimming stops there.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.Rune)) break;
    s.remove_prefix(d.Size);
  }
  while (!s.empty()) {
    const DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.Rune)) break;
    s.remove_suffix(d.Size);
  }
  return s;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t start = std::string_view::npos;  // start of the current field
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (IsSpace(d.Rune)) {
      if (start != std::string_view::npos) {
        // The field is copied, so unlike the pieces of Split it does not depend on s staying
        // alive.
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.Size;
  }
  // A field that runs to the end of s has no white space after it to close it in the loop.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    // With no separator left, at is npos and substr takes the whole rest. Pushing before the exit
    // test gives a trailing separator its empty last piece.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// ---- Padding ------------------------------------------------------------------------------------

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = RuneCount(s);
  // The comparison also guards the unsigned subtraction, which would wrap for a text wider than
  // width.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  const size_t n = RuneCount(s);
  std::string out = n < width ? std::string(width - n, ' ') : std::string();
  out += s;
  return out;
}

// ---- TabWriter ----------------------------------------------------------------------------------

namespace {
// 0xFF occurs in no valid UTF-8 sequence, so the marker cannot clash with valid text.
constexpr char kEscape = '\xFF';
}  // namespace

// out is kept as a pointer and written to later, so it must outlive the writer's use. Nothing is
// flushed on destruction; the caller has to call Flush. Negative sizes count as 0.
TabWriter::TabWriter(std::string* out, int minwidth, int tabwidth, int padding, char padchar)
    : out_(out),
      minwidth_(minwidth < 0 ? 0 : minwidth),
      tabwidth_(tabwidth < 0 ? 0 : tabwidth),
      padding_(padding < 0 ? 0 : padding),
      padchar_(padchar) {
  Reset();
}

void TabWriter::Reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  in_escape_ = false;
  lines_.clear();
  widths_.clear();
  // lines_ must hold at least one line, because TerminateCell calls lines_.back() without a check.
  AddLine();
}

void TabWriter::AddLine() { lines_.emplace_back(); }

// Only bytes are counted here. Runes wait for UpdateWidth at the end of a cell or segment, because
// a Write may stop in the middle of a multi-byte rune.
void TabWriter::AppendText(std::string_view text) {
  buf_ += text;
  cell_.Size += text.size();
}

// Adds to Width instead of setting it, since a cell may consist of several plain and escaped
// segments; pos_ marks where the uncounted text begins.
void TabWriter::UpdateWidth() {
  cell_.Width += static_cast<int64_t>(RuneCount(std::string_view(buf_).substr(pos_)));
  pos_ = buf_.size();
}

void TabWriter::EndEscape() {
  // The escaped text counts by its runes, without the two 0xFF bytes around it.
  UpdateWidth();
  // Each 0xFF was counted as one invalid rune, so an escaped a, tab, b measures 5 and ends as 3.
  cell_.Width -= 2;
  in_escape_ = false;
}

// Returns the number of cells now in the line, from which Write sees that a finished line has just
// one.
size_t TabWriter::TerminateCell(bool htab) {
  cell_.Htab = htab;
  std::vector<Cell>& line = lines_.back();
  line.push_back(cell_);
  cell_ = Cell{};
  return line.size();
}

// The unfinished cell and in_escape_ carry over between calls, so the text may be cut into pieces
// anywhere, even inside an escape.
void TabWriter::Write(std::string_view text) {
  size_t n = 0;  // start of the text not yet added to the cell
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_escape_) {
      if (ch == kEscape) {
        AppendText(text.substr(n, i + 1 - n));
        n = i + 1;
        EndEscape();
      }
      continue;
    }
    switch (ch) {
      case '\t':
      case '\v':
      case '\n':
      case '\f': {
        AppendText(text.substr(n, i - n));
        UpdateWidth();
        n = i + 1;
        const size_t ncells = TerminateCell(ch == '\t');
        if (ch == '\n' || ch == '\f') {
          AddLine();
          // A line of one cell has no column that later lines could widen, so everything
          // buffered can be written; '\f' always ends the table.
          if (ch == '\f' || ncells == 1) FlushInternal();
        }
        break;
      }
      case kEscape:
        AppendText(text.substr(n, i - n));
        UpdateWidth();
        // n stays on the opening 0xFF so that the marker is copied along with the escaped text.
        n = i;
        in_escape_ = true;
        break;
      default:
        break;
    }
  }
  AppendText(text.substr(n));
}

void TabWriter::Flush() { FlushInternal(); }

void TabWriter::FlushInternal() {
  // Holds only when Flush comes in the middle of a line: Write calls this right after ending a
  // cell, when cell_ is empty. Storing the rest as a cell makes the x of an unfinished x, tab, y
  // belong to a column.
  if (cell_.Size > 0) {
    if (in_escape_) EndEscape();
    TerminateCell(false);
  }
  Format(0, 0, lines_.size());
  Reset();
}

void TabWriter::WritePadding(int64_t textw, int64_t cellw) {
  if (padchar_ == '\t') {
    if (tabwidth_ == 0) return;  // tabs without width cannot pad
    // Rounds the column up to a tab stop, then counts the tabs that reach it. With tabwidth 8, a
    // text of 3 in a column of 9 gives 16, a gap of 13 and two tabs.
    cellw = (cellw + tabwidth_ - 1) / tabwidth_ * tabwidth_;
    const int64_t n = cellw - textw;
    if (n > 0) out_->append(static_cast<size_t>((n + tabwidth_ - 1) / tabwidth_), '\t');
    return;
  }
  if (cellw > textw) out_->append(static_cast<size_t>(cellw - textw), padchar_);
}

// buf_ holds the cell texts back to back without separators, so lines must be written once each
// and in order, with pos handed from call to call.
size_t TabWriter::WriteLines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const std::vector<Cell>& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (c.Size > 0) {
        out_->append(buf_, pos, c.Size);
        pos += c.Size;
      }
      // Cells beyond the known widths get no padding, which leaves the last cell of a line without
      // trailing blanks.
      if (j < widths_.size()) WritePadding(c.Width, widths_[j]);
    }
    if (i + 1 == lines_.size()) {
      // The last buffered line has no line end yet: write the cell being collected.
      out_->append(buf_, pos, cell_.Size);
      pos += cell_.Size;
    } else {
      out_->push_back('\n');
    }
  }
  return pos;
}

// Formats lines [line0, line1) whose text starts at buf_[pos], knowing the widths of the columns
// to the left (widths_); returns the buffer position after line1's text.
size_t TabWriter::Format(size_t pos, size_t line0, size_t line1) {
  // The number of known widths doubles as the index of the column to format, so each level of
  // recursion works one column further right.
  const size_t column = widths_.size();
  for (size_t row = line0; row < line1; ++row) {
    // The last cell of a line is not tab-terminated and belongs to no column.
    if (column + 1 >= lines_[row].size()) continue;

    // A column block starts here: write the lines before it.
    pos = WriteLines(pos, line0, row);
    line0 = row;

    int64_t width = minwidth_;
    for (; row < line1; ++row) {
      const std::vector<Cell>& line = lines_[row];
      if (column + 1 >= line.size()) break;
      // For the lines a, tab, b and longer, tab, c with minwidth 0 and padding 2, the width goes
      // from 3 to 8. The recursive call then finds no further column and writes both lines.
      width = std::max(width, line[column].Width + padding_);
    }

    // Format the columns to the right of this one within the block.
    widths_.push_back(width);
    pos = Format(pos, line0, row);
    // Restores the column index for the next block at this level.
    widths_.pop_back();
    // The row that ended the block has no cell in this column, so the outer loop may step past it;
    // it is written later, starting from line0.
    line0 = row;
    if (row == line1) break;
  }
  return WriteLines(pos, line0, line1);
}

}  // namespace torvelin::base
