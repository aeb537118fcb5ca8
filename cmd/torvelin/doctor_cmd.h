#pragma once
// The `doctor` command: a plain-text diagnostic report for support requests, gathered without
// the daemon and without reading any secret value, with home paths, e-mail addresses and long
// token-like strings (digests, keys) redacted, capped at 4 MiB.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/torvelin/command.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/effective.h"
#include "internal/platform/file.h"

namespace torvelin::cli {

// The most report bytes (4 MiB; the command's texts speak of 5 MB).
inline constexpr std::int64_t kDoctorMaxBytes = 4194304;
inline constexpr std::int64_t kDoctorDefaultTailBytes = 65536;

// What the report needs of stores this program does not build yet. An unset one is reported as
// unavailable: the secrets section shows a list error, the conflicts and pending-project sections
// are left out (as on a failure of theirs).
struct DoctorServices {
  // Every (artifact ID, key) pair of the secret store at root, without reading a value; a
  // missing root is no pairs.
  std::function<base::Result<std::vector<std::pair<std::string, std::string>>>(
      const std::string& root)>
      ListSecrets;
  // The number of unresolved conflict records in the conflict store folder.
  std::function<base::Result<std::int64_t>(const std::string& conflicts_dir)> CountConflicts;
  // The number of pending projects of the store against the registry file.
  std::function<base::Result<std::int64_t>(const std::string& store_root,
                                           const std::string& registry_path)>
      CountPendingProjects;
};

struct DoctorOptions {
  std::string StoreRoot;
  std::string SecretsRoot;
  std::string StateDir;
  std::string LogPath;
  bool RedactHome = true;
  base::Time Generated;
  std::int64_t TailBytes = 0;  // <= 0: the configuration decides
};

// Passes at most max bytes to w, then drops the rest, never reporting a short write.
class CapWriter : public platform::Writer {
 public:
  CapWriter(platform::Writer& w, std::int64_t max) : w_(w), max_(max) {}
  base::Error Write(std::string_view data) override;

  std::int64_t Written() const { return written_; }
  bool Truncated() const { return truncated_; }

 private:
  platform::Writer& w_;
  std::int64_t max_;
  std::int64_t written_ = 0;
  bool truncated_ = false;
};

struct DoctorFlags {
  std::string Store;
  std::string SecretsRoot;
  std::string StateDir;
  std::string Log;
  std::string Out;
  bool RedactHome = true;
  DoctorServices Services;
};

// Writes every section of the report to w. Never fails; write errors are ignored.
void WriteDoctorReport(platform::Writer& w, const DoctorOptions& opts,
                       const DoctorServices& services);
// The log tail size: log.doctor_tail_bytes when it is a decimal integer above 0, else 65,536.
std::int64_t DoctorConfigTailBytes(const config::Effective* effective);
// The last n bytes of the file, after an omission line when bytes were skipped.
base::Result<std::string> ReadLogTail(const std::string& path, std::int64_t n);
// E-mail addresses and token-like words of 32 or more characters replaced.
std::string ScrubPII(std::string_view text);

// defaults: the store, secrets, state and logs folders.
void AddDoctorCommand(Command& root, DoctorFlags& flags, const std::string& store,
                      const std::string& secrets, const std::string& state,
                      const std::string& logs);

}  // namespace torvelin::cli
