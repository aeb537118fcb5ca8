/*
 * Reads text from files that an agent keeps, opening each through agentfile so that the rules of
 * its place apply before a byte is used. The readers differ in how much they take: the whole text,
 * the first line with content, lines handed to a callback, or the whole lines near the end. The
 * tail reader also returns the modification time, which a caller can pass to the last function to
 * judge whether a turn is still under way.
 */
#include "internal/adapter/native_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/clock.h"
#include "internal/platform/line_scanner.h"

namespace torvelin::adapter {

base::Result<std::string> ReadNativeText(const ProvenanceArgs& prov, const std::string& abs_path,
                                         bool private_use) {
  TV_ASSIGN_OR_RETURN(agentfile::Contents read,
                      agentfile::Read(abs_path, PlaceOfFile(prov, abs_path),
                                      {.Text = true, .PrivateUse = private_use}));
  // Data is a member of a local, which a plain return would copy instead of move.
  return std::move(read.Data);
}

base::Result<std::optional<std::string>> FirstNonEmptyLine(const std::string& path,
                                                           const agentfile::Place& place,
                                                           size_t max_line,
                                                           std::string_view open_what,
                                                           std::string_view read_what) {
  auto opened = agentfile::Open(path, place);
  if (!opened) return std::unexpected(base::Errorf("{}: {}", open_what, base::W(opened.error())));
  platform::LineScanner lines(opened->File, max_line);
  for (;;) {
    auto line = lines.Next();
    if (!line) return std::unexpected(base::Errorf("{}: {}", read_what, base::W(line.error())));
    // The end of the file is a success without a value, which keeps a file of blank lines apart
    // from a failed read.
    if (!*line) return std::optional<std::string>();
    std::string_view text = **line;
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (!text.empty()) return std::optional<std::string>(std::string(text));
  }
}

void ForEachNativeLine(const std::string& path, const agentfile::Place& place, size_t max_lines,
                       size_t max_line, const std::function<bool(std::string_view)>& fn) {
  auto opened = agentfile::Open(path, place);
  if (!opened) return;
  platform::LineScanner lines(opened->File, max_line);
  for (size_t given = 0; given < max_lines; ++given) {
    auto line = lines.Next();
    // A read error, the end of the file and a false from fn all stop the loop alike, so the caller
    // cannot tell them apart.
    if (!line || !*line || !fn(**line)) return;
  }
}

base::Result<NativeTail> ReadNativeTail(const std::string& path, const agentfile::Place& place,
                                        int64_t max_bytes) {
  TV_ASSIGN_OR_RETURN(agentfile::Opened f, agentfile::Open(path, place));
  const int64_t size = f.Info.Size;
  // With size 100 and max_bytes 30 reading starts at 70; a 20-byte file is read from 0.
  const int64_t from = size - std::min(size, max_bytes);
  NativeTail out;
  out.MtimeNs = f.Info.MtimeNs;
  out.Lines.resize(static_cast<size_t>(size - from));
  size_t got = 0;
  while (got < out.Lines.size()) {
    ssize_t r = ::pread(f.File.Fd(), out.Lines.data() + got, out.Lines.size() - got,
                        static_cast<off_t>(from) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(base::PathError("read", path, errno));
    // The file shrank after its size was taken; what was read so far is kept.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.Lines.resize(got);
  if (from > 0) {  // the first line read is only the end of one
    // For "ab\ncd\nef\n" and max_bytes 5, the bytes read are "d\nef\n" and "ef\n" remains.
    const size_t lf = out.Lines.find('\n');
    out.Lines.erase(0, lf == std::string::npos ? out.Lines.size() : lf + 1);
  }
  // A row still being written has no line feed yet: "a\nb" becomes "a\n", and "b" alone becomes
  // empty.
  const size_t last = out.Lines.rfind('\n');
  out.Lines.resize(last == std::string::npos ? 0 : last + 1);
  return out;
}

bool TurnStillRunning(bool running, int64_t mtime_ns) {
  // The comparison is strict, so a file quiet for exactly the limit already counts as abandoned.
  return running && base::RealClock().Since(base::Time::UnixNano(mtime_ns)) < kAbandonedTurnQuiet;
}

}  // namespace torvelin::adapter
