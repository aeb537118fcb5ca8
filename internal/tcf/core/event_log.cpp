// Reading an artifact's event log: forward (whole log, first event, compacted archive merged),
// backward from the end (recent events, paged headers), and the log's metadata.
//
// Line forms the readers accept: LF or CRLF line ends, a last line without LF, blank lines. The
// forward readers split at LF and drop one CR; the backward readers treat every CR and LF byte at
// the end of a line as part of the line end, so a line made only of CR/LF bytes is blank.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/node.h"
#include "internal/tcf/core/compacted_reader.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_internal.h"

namespace torvelin::tcf {
namespace {

// Backward search chunks: the first is small, since most lines are, and each further one doubles
// up to 1 MiB, so that locating a short line does not copy a megabyte and a long one still takes
// few reads.
constexpr std::int64_t kFirstTailChunkBytes = 8 * 1024;
constexpr std::int64_t kTailChunkBytes = 1 << 20;
// First size of the forward line buffer.
constexpr std::size_t kInitialLineBuffer = 64 * 1024;
// EventCount's read size.
constexpr std::size_t kCountChunkBytes = 1 << 20;

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

base::Error LineTooLong(std::int64_t max_line) {
  return base::Errorf("event line exceeds {} bytes", max_line);
}

// A reader over [start, end) of a file, by positioned reads (the file offset is not used).
class SectionReader : public platform::Reader {
 public:
  SectionReader(const platform::File& file, std::int64_t start, std::int64_t end)
      : file_(file), pos_(start), end_(end) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    std::int64_t left = end_ - pos_;
    if (left <= 0 || buf.empty()) return 0;
    size_t want = static_cast<size_t>(std::min<std::int64_t>(left, buf.size()));
    TV_ASSIGN_OR_RETURN(size_t n, ReadFileAt(file_, buf.first(want), pos_));
    pos_ += static_cast<std::int64_t>(n);
    return n;
  }

 private:
  const platform::File& file_;
  std::int64_t pos_;
  std::int64_t end_;
};

// A pull reader for the start of one JSON object from a stream: it reads only as far as the
// values it is asked for, so the bytes after them are never read.
class StreamingJson {
 public:
  explicit StreamingJson(platform::Reader& reader) : reader_(reader) {}

  // The next non-space byte, not consumed; nullopt at the end of the input or on a read failure
  // (err() tells which).
  std::optional<char> Peek() {
    for (;;) {
      while (pos_ < buf_.size()) {
        char c = buf_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
        ++pos_;
      }
      if (!Fill()) return std::nullopt;
    }
  }
  void Consume() { ++pos_; }
  const base::Error& Err() const { return err_; }

  // The text of the next whole value (string, number, literal, object or array). The syntax is
  // left to the decoder; this only finds where the value ends.
  base::Result<std::string_view> TakeValue() {
    if (!Peek()) return std::unexpected(err_ ? err_ : UnexpectedEnd());
    buf_.erase(0, pos_);
    pos_ = 0;
    size_t i = 0;
    char first = buf_[0];
    if (first == '"' || first == '{' || first == '[') {
      int depth = 0;
      bool in_string = false;
      for (;; ++i) {
        if (i >= buf_.size() && !Fill()) return std::unexpected(err_ ? err_ : UnexpectedEnd());
        char c = buf_[i];
        if (in_string) {
          if (c == '\\') {
            ++i;
            if (i >= buf_.size() && !Fill()) {
              return std::unexpected(err_ ? err_ : UnexpectedEnd());
            }
          } else if (c == '"') {
            in_string = false;
            if (depth == 0) break;
          }
        } else if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) break;
        }
      }
      ++i;
    } else {
      for (;; ++i) {
        if (i >= buf_.size() && !Fill()) {
          if (err_) return std::unexpected(err_);
          break;
        }
        char c = buf_[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '}' || c == ']' ||
            c == ':') {
          break;
        }
      }
    }
    pos_ = i;
    return std::string_view(buf_).substr(0, i);
  }

 private:
  static base::Error UnexpectedEnd() { return base::NewError("unexpected EOF"); }

  bool Fill() {
    if (eof_ || err_) return false;
    size_t old = buf_.size();
    buf_.resize(old + kReadBytes);
    auto n = reader_.Read(std::span<char>(buf_.data() + old, kReadBytes));
    if (!n) {
      buf_.resize(old);
      err_ = n.error();
      return false;
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
    return *n > 0;
  }

  static constexpr size_t kReadBytes = 4096;
  platform::Reader& reader_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  base::Error err_;
};

std::string DescribeByte(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
  }
  return fmt::format("'{}'", c);
}

base::Result<Event> DecodeHeaderImpl(StreamingJson& in) {
  auto open = in.Peek();
  if (!open && in.Err()) return std::unexpected(in.Err());
  if (!open || *open != '{') return std::unexpected(base::NewError("event is not a JSON object"));
  in.Consume();

  Event ev;
  bool have_id = false, have_type = false, have_time = false, have_prov = false;
  bool first = true;
  for (;;) {
    auto next = in.Peek();
    if (!next || *next == '}' || *next == ']') {
      return std::unexpected(base::NewError("event header is missing required fields"));
    }
    if (!first) {
      if (*next != ',') {
        return std::unexpected(
            base::Errorf("invalid character {} after object key:value pair", DescribeByte(*next)));
      }
      in.Consume();
      next = in.Peek();
      if (!next && in.Err()) return std::unexpected(in.Err());
    }
    first = false;
    if (!next || *next != '"') {
      return std::unexpected(base::NewError("event field name is not a string"));
    }
    TV_ASSIGN_OR_RETURN(std::string_view key_text, in.TakeValue());
    std::string key;
    TV_TRY(base::DecodeJson(key_text, &key));
    auto colon = in.Peek();
    if (!colon) return std::unexpected(in.Err() ? in.Err() : base::NewError("unexpected EOF"));
    if (*colon != ':') {
      return std::unexpected(
          base::Errorf("invalid character {} after object key", DescribeByte(*colon)));
    }
    in.Consume();

    if (key == "payload") {
      return std::unexpected(base::NewError("event header fields must precede payload"));
    }
    TV_ASSIGN_OR_RETURN(std::string_view value, in.TakeValue());
    if (key == "eventId") {
      TV_TRY(base::DecodeJson(value, &ev.EventID));
      have_id = true;
    } else if (key == "type") {
      TV_TRY(base::DecodeJson(value, &ev.Type));
      have_type = true;
    } else if (key == "timestamp") {
      TV_TRY(base::DecodeJson(value, &ev.Timestamp));
      have_time = true;
    } else if (key == "provenance") {
      TV_TRY(base::DecodeJson(value, &ev.Provenance));
      have_prov = true;
    } else {
      // Other members are skipped, but each must still be one whole JSON value.
      base::RawJSON discarded;
      TV_TRY(base::DecodeJson(value, &discarded));
    }
    if (have_id && have_type && have_time && have_prov) return ev;
  }
}

// The millisecond a header is paged by: 0 for the zero time.
std::int64_t HeaderMillis(const Event& ev) {
  if (ev.Timestamp.IsZero()) return 0;
  return ev.Timestamp.UnixNanos() / 1000000;
}

base::Result<platform::FileInfo> StatLog(const platform::File& file) {
  auto info = file.Stat();
  if (!info)
    return std::unexpected(base::Errorf("tcf: stat events file: {}", base::W(info.error())));
  return info;
}

// Every event of a line stream, blank lines skipped. Failures read "tcf: parse <what>: ..." and
// "tcf: scan <scan_what> <kind>/<id>: ...".
base::Result<std::vector<Event>> DecodeEventLines(platform::Reader& reader, std::string_view what,
                                                  std::string_view scan_what, std::string_view kind,
                                                  std::string_view id, bool torn_tail_ok = false) {
  std::vector<Event> events;
  EventLineScanner lines(reader);
  std::string_view line;
  while (lines.Next(line)) {
    if (line.empty()) continue;
    Event& ev = events.emplace_back();
    if (base::Error err = base::DecodeJson(line, &ev)) {
      // A last line without its line feed that is no whole event is an append cut short by a
      // crash (a write stopped between two pages): never acknowledged, and cut off by the next
      // append's recovery. It is not part of the log.
      if (torn_tail_ok && !lines.Terminated()) {
        events.pop_back();
        break;
      }
      return std::unexpected(base::Errorf("tcf: parse {}: {}", what, base::W(err)));
    }
  }
  if (lines.Err()) {
    return std::unexpected(
        base::Errorf("tcf: scan {} {}/{}: {}", scan_what, kind, id, base::W(lines.Err())));
  }
  return events;
}

}  // namespace

// ---- Package functions --------------------------------------------------------------------------

EventLineScanner::EventLineScanner(platform::Reader& reader, std::int64_t max_line)
    : reader_(reader), max_line_(static_cast<std::size_t>(std::max<std::int64_t>(max_line, 1))) {}

bool EventLineScanner::Next(std::string_view& line) {
  for (;;) {
    if (start_ < end_) {
      const char* base = buf_.data();
      const void* lf = std::memchr(base + start_, '\n', end_ - start_);
      if (lf != nullptr) {
        std::size_t at = static_cast<const char*>(lf) - base;
        std::size_t len = at - start_;
        if (len + 1 > max_line_) {
          err_ = LineTooLong(static_cast<std::int64_t>(max_line_));
          return false;
        }
        line = std::string_view(base + start_, len);
        start_ = at + 1;
        terminated_ = true;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return true;
      }
    }
    if (err_) return false;
    if (eof_) {
      if (start_ == end_) return false;
      line = std::string_view(buf_.data() + start_, end_ - start_);
      start_ = end_;
      terminated_ = false;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
    // No complete line buffered: make room and read more.
    if (end_ - start_ >= max_line_) {
      err_ = LineTooLong(static_cast<std::int64_t>(max_line_));
      return false;
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      std::size_t grown = buf_.empty() ? std::min(kInitialLineBuffer, max_line_)
                                       : std::min(buf_.size() * 2, max_line_);
      buf_.resize(grown);
    }
    auto n = reader_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) {
      err_ = n.error();
      return false;
    }
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

base::Result<size_t> RangeReader::Read(std::span<char> buf) {
  if (offset_ >= end_ || buf.empty()) return size_t{0};
  const size_t want = static_cast<size_t>(std::min<std::int64_t>(buf.size(), end_ - offset_));
  for (;;) {
    ssize_t n = ::pread(file_.Fd(), buf.data(), want, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::PathError("read", file_.Name(), errno));
    offset_ += n;
    return static_cast<size_t>(n);
  }
}

base::Result<std::size_t> ReadFileAt(const platform::File& file, std::span<char> buf,
                                     std::int64_t offset) {
  if (!file.IsOpen()) return std::unexpected(base::ErrClosed);
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(file.Fd(), buf.data() + done, buf.size() - done,
                        static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::PathError("read", file.Name(), errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

namespace {

// The offset just past the last byte before end that is not CR or LF (0 when there is none).
// Usually one line end precedes end, so the first read is small; a run of blank lines is read
// backwards in chunks that double up to kTailChunkBytes, so megabytes of line feeds cost a few
// reads rather than one read per byte.
base::Result<std::int64_t> SkipTrailingLineEnds(const platform::File& file, std::int64_t end) {
  constexpr std::int64_t kFirstProbeBytes = 256;
  std::vector<char> chunk;
  std::int64_t chunk_bytes = kFirstProbeBytes;
  while (end > 0) {
    const std::int64_t start = std::max<std::int64_t>(0, end - chunk_bytes);
    chunk.resize(static_cast<std::size_t>(end - start));
    TV_ASSIGN_OR_RETURN(std::size_t n, ReadFileAt(file, std::span<char>(chunk), start));
    if (n < chunk.size()) return std::unexpected(base::NewError("unexpected EOF"));
    for (std::size_t i = chunk.size(); i > 0; --i) {
      if (!IsLineEnd(chunk[i - 1])) return start + static_cast<std::int64_t>(i);
    }
    end = start;
    chunk_bytes = std::min(chunk_bytes * 2, kTailChunkBytes);
  }
  return 0;
}

}  // namespace

base::Result<LineBounds> PreviousNonEmptyLineBounds(const platform::File& file, std::int64_t end) {
  TV_ASSIGN_OR_RETURN(end, SkipTrailingLineEnds(file, end));
  if (end <= 0) return LineBounds{};

  std::unique_ptr<char[]> chunk;
  std::int64_t capacity = 0;
  std::int64_t chunk_bytes = kFirstTailChunkBytes;
  std::int64_t p = end;
  for (;;) {
    std::int64_t chunk_start = std::max<std::int64_t>(0, p - chunk_bytes);
    std::int64_t want = p - chunk_start;
    if (want > capacity) {
      chunk = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(want));
      capacity = want;
    }
    TV_ASSIGN_OR_RETURN(std::size_t n,
                        ReadFileAt(file, std::span<char>(chunk.get(), want), chunk_start));
    const void* lf = ::memrchr(chunk.get(), '\n', n);
    if (lf != nullptr) {
      std::int64_t at = chunk_start + (static_cast<const char*>(lf) - chunk.get());
      if (end - (at + 1) > kMaxEventLineBytes) {
        return std::unexpected(LineTooLong(kMaxEventLineBytes));
      }
      return LineBounds{.Start = at + 1, .End = end, .NextEnd = at, .Found = true};
    }
    chunk_bytes = std::min(chunk_bytes * 2, kTailChunkBytes);
    p = chunk_start;
    if (p == 0) {
      if (end > kMaxEventLineBytes) return std::unexpected(LineTooLong(kMaxEventLineBytes));
      return LineBounds{.Start = 0, .End = end, .NextEnd = 0, .Found = true};
    }
    if (end - p > kMaxEventLineBytes) return std::unexpected(LineTooLong(kMaxEventLineBytes));
  }
}

base::Result<std::int64_t> LogEventsEnd(const platform::File& file, std::int64_t size) {
  if (size <= 0) return size;
  char last = 0;
  TV_ASSIGN_OR_RETURN(std::size_t n, ReadFileAt(file, std::span<char>(&last, 1), size - 1));
  if (n != 1 || last == '\n') return size;
  TV_ASSIGN_OR_RETURN(LineBounds b, PreviousNonEmptyLineBounds(file, size));
  if (!b.Found) return size;
  std::string line(static_cast<std::size_t>(b.End - b.Start), '\0');
  TV_ASSIGN_OR_RETURN(std::size_t got, ReadFileAt(file, std::span<char>(line), b.Start));
  line.resize(got);
  Event ev;
  if (!base::DecodeJson(line, &ev)) return size;
  return b.Start;
}

base::Result<PreviousLine> ReadPreviousNonEmptyLine(const platform::File& file, std::int64_t end) {
  // Each byte of the line is read once: the backward reader keeps what it searched.
  BackwardLineReader lines(file, end);
  return lines.Previous();
}

base::Error BackwardLineReader::Load(std::int64_t end, std::int64_t want) {
  const std::int64_t start = std::max<std::int64_t>(0, end - want);
  buf_.resize(static_cast<std::size_t>(end - start));
  TV_ASSIGN_OR_RETURN_ERR(std::size_t n, ReadFileAt(file_, std::span<char>(buf_), start));
  if (n < buf_.size()) return base::NewError("unexpected EOF");
  buf_start_ = start;
  return {};
}

base::Result<PreviousLine> BackwardLineReader::Previous() {
  // The buffer holds the file's bytes [buf_start_, buf_start_ + buf_.size()), which always covers
  // [buf_start_, pos_) once loaded.
  auto held = [&](std::int64_t at) { return !buf_.empty() && at >= buf_start_; };
  // Line ends before the line.
  for (;;) {
    if (pos_ <= 0) return PreviousLine{.Bytes = {}, .NextEnd = 0, .Found = false};
    if (!held(pos_ - 1)) TV_TRY(Load(pos_, kFirstTailChunkBytes));
    if (!IsLineEnd(buf_[static_cast<std::size_t>(pos_ - 1 - buf_start_)])) break;
    --pos_;
  }
  const std::int64_t end = pos_;
  std::int64_t scan_end = end;  // bytes [scan_end, end) hold no LF
  std::int64_t chunk = kFirstTailChunkBytes;
  // The bytes of a line longer than the buffer, as searched: newest first, each chunk of the file
  // read once. They are put together when the line's start is found.
  std::vector<std::string> later;
  for (;;) {
    const void* lf = ::memrchr(buf_.data(), '\n', static_cast<std::size_t>(scan_end - buf_start_));
    std::int64_t start = 0;
    if (lf != nullptr) {
      start = buf_start_ + (static_cast<const char*>(lf) - buf_.data()) + 1;
    } else if (buf_start_ > 0) {
      if (end - buf_start_ > kMaxEventLineBytes) {
        return std::unexpected(LineTooLong(kMaxEventLineBytes));
      }
      // A longer line: keep what was searched and look further back.
      buf_.resize(static_cast<std::size_t>(scan_end - buf_start_));
      later.push_back(std::move(buf_));
      buf_.clear();
      scan_end = buf_start_;
      chunk = std::min(chunk * 2, kTailChunkBytes);
      TV_TRY(Load(scan_end, chunk));
      continue;
    }
    if (end - start > kMaxEventLineBytes) return std::unexpected(LineTooLong(kMaxEventLineBytes));
    PreviousLine out;
    out.Found = true;
    out.NextEnd = start > 0 ? start - 1 : 0;
    out.Bytes.reserve(static_cast<std::size_t>(end - start));
    out.Bytes.assign(buf_.data() + (start - buf_start_),
                     static_cast<std::size_t>(scan_end - start));
    for (auto it = later.rbegin(); it != later.rend(); ++it) {
      out.Bytes.append(*it);
      it->clear();
      it->shrink_to_fit();
    }
    pos_ = out.NextEnd;
    return out;
  }
}

base::Result<FoundEvent> ParseLastEventLine(std::string_view line) {
  while (!line.empty() && IsLineEnd(line.back())) line.remove_suffix(1);
  if (line.empty()) return FoundEvent{};
  FoundEvent out;
  if (base::Error err = base::DecodeJson(line, &out.Header)) {
    return std::unexpected(base::Errorf("tcf: parse last event: {}", base::W(err)));
  }
  out.Found = true;
  return out;
}

base::Result<Event> DecodeEventHeader(platform::Reader& reader) {
  StreamingJson in(reader);
  return DecodeHeaderImpl(in);
}

// ---- Store: forward readers ---------------------------------------------------------------------

base::Result<std::optional<platform::File>> Store::OpenEventLog(std::string_view kind,
                                                                std::string_view id,
                                                                std::string_view op) const {
  auto file = OpenRead(EventsRel(kind, id));
  if (!file) {
    if (base::Is(file.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(base::Errorf("tcf: {} events file: {}", op, base::W(file.error())));
  }
  return std::optional<platform::File>(std::move(*file));
}

base::Result<std::vector<Event>> Store::ReadEvents(std::string_view kind,
                                                   std::string_view id) const {
  TV_ASSIGN_OR_RETURN(std::optional<platform::File> file, OpenEventLog(kind, id));
  if (!file) return std::vector<Event>{};
  return DecodeEventLines(*file, "event", "events", kind, id, /*torn_tail_ok=*/true);
}

base::Result<FoundEvent> Store::ReadFirstEvent(std::string_view kind, std::string_view id) const {
  TV_ASSIGN_OR_RETURN(std::optional<platform::File> file, OpenEventLog(kind, id));
  if (!file) return FoundEvent{};

  EventLineScanner lines(*file);
  std::string_view line;
  while (lines.Next(line)) {
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    FoundEvent out;
    if (base::Error err = base::DecodeJson(trimmed, &out.Header)) {
      if (!lines.Terminated()) return FoundEvent{};  // an append cut short, not an event
      return std::unexpected(base::Errorf("tcf: parse first event: {}", base::W(err)));
    }
    out.Found = true;
    return out;
  }
  if (lines.Err()) {
    return std::unexpected(
        base::Errorf("tcf: scan first event {}/{}: {}", kind, id, base::W(lines.Err())));
  }
  return FoundEvent{};
}

base::Result<std::vector<Event>> Store::ReadEventsIncludingCompacted(std::string_view kind,
                                                                     std::string_view id) const {
  TV_ASSIGN_OR_RETURN(std::vector<Event> active, ReadEvents(kind, id));

  auto file = OpenRead(CompactedRel(kind, id));
  if (!file) {
    if (base::Is(file.error(), base::ErrNotExist)) return active;
    return std::unexpected(base::Errorf("tcf: open compacted: {}", base::W(file.error())));
  }
  CompactedReader gz(*file);
  if (base::Error err = gz.Start()) {
    return std::unexpected(base::Errorf("tcf: gzip header on compacted: {}", base::W(err)));
  }
  TV_ASSIGN_OR_RETURN(std::vector<Event> events,
                      DecodeEventLines(gz, "compacted event", "compacted", kind, id));

  events.reserve(events.size() + active.size());
  std::move(active.begin(), active.end(), std::back_inserter(events));
  // Stable: events with equal timestamps keep their file order (archive first), so that a chain
  // check over the merged list sees parents before children.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.Timestamp.Before(b.Timestamp); });
  return events;
}

// ---- Store: backward readers --------------------------------------------------------------------

base::Result<std::vector<Event>> Store::ReadRecentEvents(
    std::string_view kind, std::string_view id, int n, const std::vector<EventType>& types) const {
  if (n <= 0) return std::vector<Event>{};
  TV_ASSIGN_OR_RETURN(std::optional<platform::File> file, OpenEventLog(kind, id));
  if (!file) return std::vector<Event>{};
  TV_ASSIGN_OR_RETURN(platform::FileInfo info, StatLog(*file));

  auto events_end = LogEventsEnd(*file, info.Size);
  if (!events_end) {
    return std::unexpected(
        base::Errorf("tcf: read recent event {}/{}: {}", kind, id, base::W(events_end.error())));
  }
  std::vector<Event> out;
  BackwardLineReader lines(*file, *events_end);
  while (static_cast<int>(out.size()) < n) {
    auto line = lines.Previous();
    if (!line) {
      return std::unexpected(
          base::Errorf("tcf: read recent event {}/{}: {}", kind, id, base::W(line.error())));
    }
    if (!line->Found) break;
    Event ev;
    if (base::Error err = base::DecodeJson(line->Bytes, &ev)) {
      return std::unexpected(base::Errorf("tcf: parse recent event: {}", base::W(err)));
    }
    if (types.empty() || std::find(types.begin(), types.end(), ev.Type) != types.end()) {
      out.push_back(std::move(ev));
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

base::Result<std::vector<PagedEventHeader>> Store::ReadRecentEventHeaders(std::string_view kind,
                                                                          std::string_view id,
                                                                          std::int64_t before_ms,
                                                                          int n) const {
  if (n <= 0) return std::vector<PagedEventHeader>{};
  TV_ASSIGN_OR_RETURN(std::optional<platform::File> file, OpenEventLog(kind, id));
  if (!file) return std::vector<PagedEventHeader>{};
  TV_ASSIGN_OR_RETURN(platform::FileInfo info, StatLog(*file));

  std::vector<PagedEventHeader> out;
  std::int64_t boundary = 0;
  auto events_end = LogEventsEnd(*file, info.Size);
  if (!events_end) {
    return std::unexpected(base::Errorf("tcf: read recent event header {}/{}: {}", kind, id,
                                        base::W(events_end.error())));
  }
  std::int64_t end = *events_end;
  std::int64_t key = std::numeric_limits<std::int64_t>::max();
  while (end > 0) {
    auto b = PreviousNonEmptyLineBounds(*file, end);
    if (!b) {
      return std::unexpected(
          base::Errorf("tcf: read recent event header {}/{}: {}", kind, id, base::W(b.error())));
    }
    end = b->NextEnd;
    if (!b->Found) break;
    SectionReader section(*file, b->Start, b->End);
    auto header = DecodeEventHeader(section);
    if (!header) {
      return std::unexpected(
          base::Errorf("tcf: parse recent event header: {}", base::W(header.error())));
    }
    key = std::min(key, std::max<std::int64_t>(HeaderMillis(*header), 0));
    if (before_ms > 0 && key >= before_ms) continue;
    // Past the n-th header only its ties are taken, so that the next page (before = that key)
    // neither repeats nor skips them. Keys only fall from here on.
    if (static_cast<int>(out.size()) >= n && key != boundary) break;
    out.push_back(PagedEventHeader{std::move(*header), key});
    if (static_cast<int>(out.size()) == n) boundary = key;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- Store: metadata ----------------------------------------------------------------------------

base::Result<std::uint64_t> Store::EventCount(std::string_view kind, std::string_view id) const {
  TV_ASSIGN_OR_RETURN(std::optional<platform::File> file, OpenEventLog(kind, id));
  if (!file) return std::uint64_t{0};

  std::string buf(kCountChunkBytes, '\0');
  std::uint64_t count = 0;
  bool content = false;  // the current line holds a byte other than CR and LF
  std::uint64_t offset = 0;
  for (;;) {
    auto n = file->Read(std::span<char>(buf));
    if (!n) return std::unexpected(base::Errorf("tcf: count events: {}", base::W(n.error())));
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        count += content ? 1 : 0;
        content = false;
      } else if (c != '\r') {
        content = true;
      }
    }
    offset += *n;
  }
  if (!content) return count;
  // A last line without its line feed counts only when it is a whole event.
  auto end = LogEventsEnd(*file, static_cast<std::int64_t>(offset));
  if (!end) return std::unexpected(base::Errorf("tcf: count events: {}", base::W(end.error())));
  return count + (*end == static_cast<std::int64_t>(offset) ? 1 : 0);
}

base::Result<base::Time> Store::EventLogModTime(std::string_view kind, std::string_view id) const {
  TV_ASSIGN_OR_RETURN(std::optional<platform::File> file, OpenEventLog(kind, id, "stat"));
  if (!file) return base::Time{};
  TV_ASSIGN_OR_RETURN(platform::FileInfo info, StatLog(*file));
  return info.ModTime();
}

base::Result<std::int64_t> Store::EventLogSize(std::string_view kind, std::string_view id) const {
  TV_ASSIGN_OR_RETURN(platform::File file, OpenRead(EventsRel(kind, id)));
  TV_ASSIGN_OR_RETURN(platform::FileInfo info, file.Stat());
  return info.Size;
}

base::Result<base::Time> Store::ArtifactCatalogModTime(std::string_view kind) const {
  TV_TRY(ValidateKind(kind));
  std::string path = root_;
  if (path.empty() || path.back() != '/') path += '/';
  path += "tcf/";
  path += KindDir(kind);
  auto info = platform::Lstat(path);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return base::Time{};
    return std::unexpected(base::Errorf("tcf: stat artifact catalog: {}", base::W(info.error())));
  }
  if (info->IsSymlink() || !info->IsDir()) {
    return std::unexpected(base::NewError("tcf: artifact catalog is not a directory"));
  }
  return info->ModTime();
}

}  // namespace torvelin::tcf
