/*
 * Supplies the home folder and host name an adapter starts with, and finds the kind of an artifact
 * by trying one store read per kind.
 */
#include "internal/adapter/host_defaults.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "internal/adapter/executable_search.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter {

std::string DefaultHomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  return AccountHomeDir().value_or("");
}

std::string DefaultHostName() {
  // Zero-filled, with its last byte withheld from gethostname, so the name stays terminated even
  // when it is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

base::Result<std::optional<std::string>> ArtifactKindOf(
    const tcf::Store& store, std::string_view artifact_id,
    std::initializer_list<std::string_view> kinds, std::string_view prefix) {
  for (std::string_view kind : kinds) {
    auto rec = store.ReadArtifact(kind, artifact_id);
    if (rec) return std::optional<std::string>(kind);
    // Only not-found moves on to the next kind; another failure might hide the artifact.
    if (!base::Is(rec.error(), base::ErrNotExist)) {
      return std::unexpected(base::Errorf("{}: read {} artifact {}: {}", prefix, kind, artifact_id,
                                          base::W(rec.error())));
    }
  }
  return std::optional<std::string>();
}

}  // namespace torvelin::adapter
