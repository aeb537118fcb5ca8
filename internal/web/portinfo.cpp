/*
 * Loads the web server's saved listening record; an unreadable file and malformed JSON return
 * different messages, each with path and cause, and no half-filled record.
 */
#include "internal/web/portinfo.h"

#include "internal/base/file_util.h"

namespace torvelin::web {

base::Result<PortInfo> ReadPortInfo(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    return std::unexpected(
        base::Errorf("web: read portinfo from {}: {}", path, base::W(data.error())));
  }
  PortInfo info;
  if (base::Error err = base::DecodeJson(*data, &info)) {
    return std::unexpected(base::Errorf("web: parse portinfo at {}: {}", path, base::W(err)));
  }
  return info;
}

}  // namespace torvelin::web
