/*
 * Looks up, lists and fills the merged configuration, whose values and layers sit in two maps that
 * Set writes together.
 */
#include "internal/config/effective.h"

#include <utility>

namespace torvelin::config {

Lookup Effective::Get(std::string_view key) const {
  auto v = Values.find(key);
  if (v == Values.end()) return {};
  auto p = Provenance.find(key);
  return Lookup{v->second, p == Provenance.end() ? Layer() : p->second, true};
}

std::vector<std::string> Effective::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(Values.size());
  for (const auto& [k, v] : Values) keys.push_back(k);
  return keys;
}

void Effective::Set(std::string key, std::string value, Layer layer) {
  // Copies key here because the next statement moves it away; in the reverse order the layer would
  // be filed under a moved-from key.
  Provenance.insert_or_assign(key, layer);
  Values.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace torvelin::config
