#pragma once
// The plug-in host's parts of the daemon's remote stack: the remote plug-in verified against the
// program's compiled trust, checked against the pinned trust state, and launched only from its
// re-hashed, held descriptor. The factory of the whole remote stack derives from
// PluginHostRemoteParts (itself an IdentityRemoteParts) and adds the parts of the other packages.

#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/daemon/remote_stack.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"
#include "internal/plugin/remotemanifest/records.h"
#include "internal/plugin/secureexec/secureexec.h"
#include "internal/remote/assembly/identity_parts.h"

namespace torvelin::remote::assembly {

// The verification as the daemon carries it.
class HostVerification final : public daemon::RemotePluginVerification {
 public:
  explicit HostVerification(plugin::remotemanifest::VerifiedRemotePlugin verified)
      : verified_(std::move(verified)) {}
  const plugin::remotemanifest::VerifiedRemotePlugin& Verified() const { return verified_; }

 private:
  plugin::remotemanifest::VerifiedRemotePlugin verified_;
};

// A prepared launch: the verified command, whose descriptors stay open until it goes. The runner
// keeps it while the process runs.
class PreparedLaunch final : public daemon::PreparedCommand {
 public:
  explicit PreparedLaunch(plugin::secureexec::Command command) : command_(std::move(command)) {}
  plugin::secureexec::Command& Command() { return command_; }
  base::Result<platform::ChildProcess> StartWith(const daemon::PluginStdio& io) override;

 private:
  plugin::secureexec::Command command_;
};

// The executable verified against trust (its signed manifest, else a balanced authorization).
base::Result<daemon::VerifiedRemotePlugin> VerifyRemotePluginWithCompiledTrust(
    const std::string& executable, const plugin::compiledtrust::CompiledTrust& trust);

// The verified plug-in checked against the pin in trust_root under trust's policy. A plugin whose
// verification is not this host's, or whose digests were changed, is refused ("daemon: remote
// plugin verification of another kind"); the trust state's errors unchanged.
[[nodiscard]] base::Error VerifyPinnedRemotePlugin(
    const std::string& trust_root, const std::string& executable,
    const daemon::VerifiedRemotePlugin& plugin, const plugin::compiledtrust::CompiledTrust& trust,
    base::Clock& clock = base::RealClock());

// The launch of executable with args, when its SHA-256 is binary_sha256 (lower-case hex).
base::Result<std::shared_ptr<daemon::PreparedCommand>> PrepareRemotePluginLaunch(
    const base::Context& ctx, const std::string& executable, const std::vector<std::string>& args,
    const std::string& binary_sha256);

class PluginHostRemoteParts : public IdentityRemoteParts {
 public:
  // trust: the program's (compiledtrust::ProgramTrust()); it must outlive the parts.
  explicit PluginHostRemoteParts(const plugin::compiledtrust::CompiledTrust& trust)
      : trust_(trust) {}

  base::Result<daemon::VerifiedRemotePlugin> VerifyWithCompiledTrust(
      const std::string& executable) override {
    return VerifyRemotePluginWithCompiledTrust(executable, trust_);
  }
  base::Error VerifyPinned(const std::string& trust_root, const std::string& executable,
                           const daemon::VerifiedRemotePlugin& plugin) override {
    return VerifyPinnedRemotePlugin(trust_root, executable, plugin, trust_);
  }
  base::Result<std::shared_ptr<daemon::PreparedCommand>> Prepare(
      const base::Context& ctx, const std::string& executable, const std::vector<std::string>& args,
      const std::string& binary_sha256) override {
    return PrepareRemotePluginLaunch(ctx, executable, args, binary_sha256);
  }

 private:
  const plugin::compiledtrust::CompiledTrust& trust_;
};

}  // namespace torvelin::remote::assembly
