#pragma once
// Where a configuration value came from. A higher layer wins over a lower one.

#include <compare>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::config {

class Layer {
 public:
  constexpr Layer() = default;  // 0: not a layer; what a lookup of an absent key returns
  constexpr explicit Layer(int value) : value_(value) {}

  constexpr int value() const { return value_; }
  // "shipped", "system", "user", "project", "env", "cli"; any other number "unknown(N)".
  std::string String() const;

  friend constexpr auto operator<=>(Layer, Layer) = default;

 private:
  int value_ = 0;
};

inline constexpr Layer kLayerShipped{1};  // the defaults compiled into the program
inline constexpr Layer kLayerSystem{2};   // the machine-wide file
inline constexpr Layer kLayerUser{3};     // the user's file
inline constexpr Layer kLayerProject{4};  // a project's file
inline constexpr Layer kLayerEnv{5};      // TORVELIN_<KEY> environment variables
inline constexpr Layer kLayerCLI{6};      // --config-set key=value

// One of the three layers that have a file to edit: the text, trimmed and lower-cased, is
// "system", "user" or "project". Otherwise
// `unknown layer "<text>" (expected: system|user|project)` quoting the untrimmed text.
base::Result<Layer> ParseLayer(std::string_view text);

}  // namespace torvelin::config
