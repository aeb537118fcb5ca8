#pragma once
// The records of the update check: the classifier's Installation, the discovered Target and the
// versioned Result that the `update` command prints as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace torvelin::update {

inline constexpr char kResultSchema[] = "torvelin.update-result/v1";
inline constexpr char kTargetSchema[] = "torvelin.channel-target/v1";
inline constexpr char kStableChannel[] = "stable";

// Which installer owns the executable.
struct Installation {
  std::string Method;  // "homebrew", "winget", "ambiguous", "source" or "unknown"
  std::string Executable;
  std::string Version;  // the build version without its leading "v"
  std::string StateDir;
  std::string Reason;
  std::string ManagerCommand;
  bool ChannelEnabled = false;
};

// The newest stable release as discovered.
struct Target {
  std::string schema = kTargetSchema;
  std::string channel = kStableChannel;
  std::string repository;
  std::string version;
  std::uint64_t sequence = 0;
  std::string release_notes_url;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("schema", &Target::schema), Field("channel", &Target::channel),
                      Field("repository", &Target::repository),
                      Field("version", &Target::version), Field("sequence", &Target::sequence),
                      Field("release_notes_url", &Target::release_notes_url)};
  }

  // The target must carry the fixed identity, a sequence matching its version and the release
  // page derived from its version.
  [[nodiscard]] base::Error Validate() const;
};

// The engine's answer and the command's JSON output.
struct Result {
  std::string schema = kResultSchema;
  std::string status;
  std::string install_method;
  std::string channel;
  std::string current_version;
  std::uint64_t current_sequence = 0;
  std::string target_version;
  std::uint64_t target_sequence = 0;
  bool restart_required = false;
  std::optional<std::string> manager_command;
  std::string release_notes_url;
  std::string message;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple{Field("schema", &Result::schema),
                      Field("status", &Result::status),
                      Field("install_method", &Result::install_method),
                      Field("channel", &Result::channel),
                      Field("current_version", &Result::current_version, kOmitEmpty),
                      Field("current_sequence", &Result::current_sequence, kOmitEmpty),
                      Field("target_version", &Result::target_version, kOmitEmpty),
                      Field("target_sequence", &Result::target_sequence, kOmitEmpty),
                      Field("restart_required", &Result::restart_required),
                      Field("manager_command", &Result::manager_command),
                      Field("release_notes_url", &Result::release_notes_url, kOmitEmpty),
                      Field("message", &Result::message, kOmitEmpty)};
  }
};

// The target for a release version of the fixed repository (not validated).
Target MakeTarget(const std::string& version, std::uint64_t sequence);

}  // namespace torvelin::update
