#pragma once
// The adapter plug-in manifest plugin.json, found in a plug-in's folder, and the two text patterns
// the remote plug-in's signed records are checked with.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/tcf/core/records.h"

namespace torvelin::plugin::proto {

inline constexpr std::string_view kManifestKindAdapter = "adapter";
inline constexpr std::string_view kManifestKindRemote = "remote";

struct Manifest {
  int64_t ManifestVersion = 0;  // must be 1
  std::string Name;
  std::string Version;
  std::string ABIVersion;  // must be "1"
  // The program: absolute, or relative to the plug-in's folder.
  std::string Executable;
  std::string Kind;  // "adapter", "remote" or empty (an adapter)
  std::vector<tcf::Kind> Kinds;
  std::map<tcf::Kind, std::vector<std::string>> Formats;
  std::string Homepage;
  std::string Author;
  std::string License;
  std::vector<std::string> Capabilities;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = Manifest;
    return std::tuple{Field("manifest_version", &R::ManifestVersion),
                      Field("name", &R::Name),
                      Field("version", &R::Version),
                      Field("abi_version", &R::ABIVersion),
                      Field("executable", &R::Executable),
                      Field("kind", &R::Kind, kOmitEmpty),
                      Field("kinds", &R::Kinds, kOmitEmpty),
                      Field("formats", &R::Formats, kOmitEmpty),
                      Field("homepage", &R::Homepage, kOmitEmpty),
                      Field("author", &R::Author, kOmitEmpty),
                      Field("license", &R::License, kOmitEmpty),
                      Field("capabilities", &R::Capabilities, kOmitEmpty)};
  }

  // The first failed check, in this order: the manifest version, name, version, ABI version and
  // executable, then the kind: "remote" must list no kinds, an adapter (empty kind or "adapter")
  // at least one, and any other kind is refused.
  [[nodiscard]] base::Error Validate() const;
  bool IsRemote() const { return Kind == kManifestKindRemote; }
  bool IsAdapter() const { return Kind.empty() || Kind == kManifestKindAdapter; }
};

// A release version: a lower-case letter or digit followed by at most 127 lower-case letters,
// digits, dots, underscores or hyphens.
bool MatchReleaseVersion(std::string_view text);
// A source object name: exactly 40 or exactly 64 lower-case hexadecimal digits.
bool MatchSourceObject(std::string_view text);

}  // namespace torvelin::plugin::proto
