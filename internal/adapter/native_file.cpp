#include "internal/adapter/native_file.h"

#include "internal/platform/line_scanner.h"

namespace torvelin::adapter {

base::Result<std::string> ReadNativeText(const ProvenanceArgs& prov, const std::string& abs_path,
                                         bool private_use) {
  TV_ASSIGN_OR_RETURN(agentfile::Contents read,
                      agentfile::Read(abs_path, PlaceOfFile(prov, abs_path),
                                      {.Text = true, .PrivateUse = private_use}));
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
    if (!line || !*line || !fn(**line)) return;
  }
}

}  // namespace torvelin::adapter
