#pragma once
// The verified launch of the remote plug-in. Hashing a file and then starting it by name leaves a
// gap in which the file, or a directory on its path, can be swapped. Prepare closes it: it reads
// and hashes the executable through the trusted read, requires the digest the pinned trust state
// authorised, then opens every component of the path from "/" without following links (O_PATH
// directory descriptors, the file itself read-only), requires the opened file to be the one that
// was read, hashes it again through that descriptor, checks that the pathname still names it, and
// only then builds the command, which starts exactly that descriptor (execveat): a rename or
// replacement of the path after Prepare changes nothing about what runs.
//
// What this cannot stop: the file's owner (or root) writing into the inode itself between the last
// hash and the exec. Linux has no share mode that forbids writers of an open file.
//
// The descriptors stay open until the caller closes the Command; the caller keeps it while the
// process runs. Prepare keeps no shared state and may run on several threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/process.h"

namespace torvelin::plugin::secureexec {

inline constexpr int64_t kMaxExecutableBytes = 268435456;

namespace internal {
struct Retained;
}  // namespace internal

class Command;
base::Result<Command> Prepare(const base::Context& ctx, const std::string& executable,
                              const std::vector<std::string>& args,
                              std::span<const uint8_t> authorized_digest);

// The process a prepared Command starts. The caller sets the standard streams (and, when the
// program needs one, the environment) and starts it.
class ProcessCommand {
 public:
  std::string Path;               // the executable's path; argv[0]
  std::vector<std::string> Args;  // argv: Path, then the arguments given to Prepare
  std::vector<std::string> Env;   // exactly this environment ("NAME=value"); empty by default
  int Stdin = -1;                 // -1: /dev/null
  int Stdout = -1;
  int Stderr = -1;
  // SIGKILL reaches the child when the thread that calls Start ends (platform::ChildOptions).
  bool KillWithStartingThread = false;

  // Starts the verified file in a session and process group of its own; SIGKILL reaches the
  // group when the context given to Prepare ends. Fails once the Command is closed
  // ("secureexec: command is closed").
  base::Result<platform::ChildProcess> Start() const;

 private:
  friend base::Result<Command> Prepare(const base::Context&, const std::string&,
                                       const std::vector<std::string>&, std::span<const uint8_t>);
  base::Context ctx_;
  std::shared_ptr<internal::Retained> retained_;
};

class Command {
 public:
  Command() = default;  // absent
  Command(Command&& other) noexcept
      : cmd_(std::move(other.cmd_)), retained_(std::move(other.retained_)) {
    other.cmd_.reset();
  }
  Command& operator=(Command&&) noexcept;
  ~Command();

  // The process command; nullptr for an absent Command.
  ProcessCommand* Cmd() { return cmd_ ? &*cmd_ : nullptr; }

  // Closes every retained descriptor, the executable's first, and forgets them; the joined close
  // failures. Closing an absent or closed Command does nothing.
  [[nodiscard]] base::Error Close();

 private:
  friend base::Result<Command> Prepare(const base::Context&, const std::string&,
                                       const std::vector<std::string>&, std::span<const uint8_t>);
  std::optional<ProcessCommand> cmd_;
  std::shared_ptr<internal::Retained> retained_;
};

// Prepares the launch of executable (an absolute, clean path) with args after the program name,
// bound to ctx, when its SHA-256 is authorized_digest (32 bytes, not all zero). On a failure every
// descriptor it opened is closed and nothing is started.
base::Result<Command> Prepare(const base::Context& ctx, const std::string& executable,
                              const std::vector<std::string>& args,
                              std::span<const uint8_t> authorized_digest);

// Whether an installed plug-in's path is absolute and clean and its identifier and version are
// release versions; else "secureexec: invalid installed remote-plugin identity".
[[nodiscard]] base::Error ValidateInstalledRemotePlugin(const std::string& executable,
                                                        const std::string& plugin_id,
                                                        const std::string& version);

}  // namespace torvelin::plugin::secureexec
