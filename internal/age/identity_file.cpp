/*
 * Turns the text into identities line by line and stops at the first line that does not parse,
 * returning none of the earlier ones.
 */
#include "internal/age/identity_file.h"

namespace torvelin::age {

base::Result<std::vector<X25519Identity>> ParseIdentities(std::string_view text) {
  std::vector<X25519Identity> out;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Skipped lines count too, so the number in an error matches the file.
    ++line_no;
    // Done before the empty test, so a line holding only a carriage return is skipped.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    auto id = X25519Identity::Parse(line);
    if (!id) {
      return std::unexpected(
          base::Errorf("age: identity file line {}: {}", line_no, base::W(id.error())));
    }
    out.push_back(std::move(*id));
  }
  if (out.empty()) return std::unexpected(base::NewError("age: no identities found"));
  return out;
}

}  // namespace torvelin::age
