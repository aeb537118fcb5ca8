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
  std::string Schema = kTargetSchema;
  std::string Channel = kStableChannel;
  std::string Repo;
  std::string Version;
  std::uint64_t Sequence = 0;
  std::string ReleaseNotesURL;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("schema", &Target::Schema), Field("channel", &Target::Channel),
                      Field("repository", &Target::Repo),
                      Field("version", &Target::Version), Field("sequence", &Target::Sequence),
                      Field("release_notes_url", &Target::ReleaseNotesURL)};
  }

  // The target must carry the fixed identity, a sequence matching its version and the release
  // page derived from its version.
  [[nodiscard]] base::Error Validate() const;
};

// The engine's answer and the command's JSON output.
struct Result {
  std::string Schema = kResultSchema;
  std::string Status;
  std::string InstallMethod;
  std::string Channel;
  std::string CurrentVersion;
  std::uint64_t CurrentSequence = 0;
  std::string TargetVersion;
  std::uint64_t TargetSequence = 0;
  bool RestartRequired = false;
  std::optional<std::string> ManagerCommand;
  std::string ReleaseNotesURL;
  std::string Message;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple{Field("schema", &Result::Schema),
                      Field("status", &Result::Status),
                      Field("install_method", &Result::InstallMethod),
                      Field("channel", &Result::Channel),
                      Field("current_version", &Result::CurrentVersion, kOmitEmpty),
                      Field("current_sequence", &Result::CurrentSequence, kOmitEmpty),
                      Field("target_version", &Result::TargetVersion, kOmitEmpty),
                      Field("target_sequence", &Result::TargetSequence, kOmitEmpty),
                      Field("restart_required", &Result::RestartRequired),
                      Field("manager_command", &Result::ManagerCommand),
                      Field("release_notes_url", &Result::ReleaseNotesURL, kOmitEmpty),
                      Field("message", &Result::Message, kOmitEmpty)};
  }
};

// The target for a release version of the fixed repository (not validated).
Target MakeTarget(const std::string& version, std::uint64_t sequence);

}  // namespace torvelin::update
