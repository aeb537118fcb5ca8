#pragma once
// The merged configuration: for every dotted key, its value text and the layer that set it last.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/layer.h"

namespace torvelin::config {

// The answer of a lookup: value text, providing layer and whether the key is present. An absent
// key gives "", Layer() (0) and false.
struct Lookup {
  std::string Value;
  Layer From;
  bool Ok = false;
};

// Built by one Load or DefaultsEffective and only read afterwards; may be read by several
// threads. Values and Provenance always hold the same key set.
struct Effective {
  std::map<std::string, std::string, std::less<>> Values;
  std::map<std::string, Layer, std::less<>> Provenance;

  Lookup Get(std::string_view key) const;
  // Every key, in ascending byte order.
  std::vector<std::string> Keys() const;

  // Sets key to value as supplied by layer (used while building).
  void Set(std::string key, std::string value, Layer layer);
};

}  // namespace torvelin::config
