/*
 * Converts layer numbers to names and user text back to layers; the parser accepts fewer names
 * than String prints.
 */
#include "internal/config/layer.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace torvelin::config {

std::string Layer::String() const {
  switch (value_) {
    case 1:
      return "shipped";
    case 2:
      return "system";
    case 3:
      return "user";
    case 4:
      return "project";
    case 5:
      return "env";
    case 6:
      return "cli";
    default:
      return fmt::format("unknown({})", value_);
  }
}

base::Result<Layer> ParseLayer(std::string_view text) {
  // " User\t" becomes "user" and gives kLayerUser, while "env" matches none of the comparisons and
  // ends in the error.
  std::string name = base::ToLower(base::TrimSpace(text));
  if (name == "system") return kLayerSystem;
  if (name == "user") return kLayerUser;
  if (name == "project") return kLayerProject;
  return std::unexpected(
      base::Errorf("unknown layer {} (expected: system|user|project)", base::Quote(text)));
}

}  // namespace torvelin::config
