#pragma once
// Records shared by snapshots, verification, restore and sanitizing: the live file a manifest
// entry maps to, and a native file that snapshots hold only in redacted form.

#include <string>
#include <string_view>

namespace torvelin::nativebackup {

// One live file a snapshot entry maps to: the agent, the source root it lies under (as the
// manifest writes it) and its path below that root ("" for the root itself).
struct NativeTarget {
  std::string Agent;
  std::string Root;
  std::string RelativePath;

  friend bool operator==(const NativeTarget&, const NativeTarget&) = default;
};

// The kinds of redaction: an OpenClaw configuration file, and an agent's settings file in JSON
// (comments allowed), TOML or YAML, redacted in place.
using FileRedactionKind = std::string;
inline constexpr std::string_view kFileRedactionOpenClawConfig = "openclaw-config";
inline constexpr std::string_view kFileRedactionJsonSettings = "json-settings";
inline constexpr std::string_view kFileRedactionTomlSettings = "toml-settings";
inline constexpr std::string_view kFileRedactionYamlSettings = "yaml-settings";
bool ValidFileRedactionKind(std::string_view kind);

// A native file held in snapshots only in redacted form.
struct FileRedaction {
  std::string Path;  // absolute
  FileRedactionKind Kind;
};

}  // namespace torvelin::nativebackup
