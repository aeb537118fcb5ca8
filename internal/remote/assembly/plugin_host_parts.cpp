/*
 * Takes a remote plug-in from an executable on disk to a started process in separate steps.
 * Verification returns the digests as hex text together with the full record; the pin check first
 * proves that the two still agree, then puts the record to the trust store; preparation binds a
 * launch to a digest, and StartWith runs it later. The steps share no state and are linked only by
 * the objects the caller passes on.
 */
#include "internal/remote/assembly/plugin_host_parts.h"

#include "internal/base/encoding.h"
#include "internal/plugin/truststate/store.h"

namespace torvelin::remote::assembly {
namespace {

using plugin::remotemanifest::Bytes32;

std::string Hex(const Bytes32& b) { return base::HexEncode(b); }

}  // namespace

base::Result<daemon::VerifiedRemotePlugin> VerifyRemotePluginWithCompiledTrust(
    const std::string& executable, const plugin::compiledtrust::CompiledTrust& trust) {
  TV_ASSIGN_OR_RETURN(plugin::remotemanifest::VerifiedRemotePlugin verified,
                      plugin::compiledtrust::VerifyWithCompiledTrust(executable, trust));
  daemon::VerifiedRemotePlugin out;
  out.BinarySHA256 = Hex(verified.Manifest.BinarySHA256);
  out.PublisherKeySHA256 = Hex(verified.PublisherKeySHA256);
  out.ManifestSHA256 = Hex(verified.ManifestSHA256);
  out.InventorySHA256 = Hex(verified.InventorySHA256);
  out.Capabilities = verified.Manifest.Capabilities;
  // The move comes last because the lines above still read verified. The record is held as const,
  // so the later pin check compares with what was found here.
  out.Verification = std::make_shared<const HostVerification>(std::move(verified));
  return out;
}

base::Result<platform::ChildProcess> PreparedLaunch::StartWith(const daemon::PluginStdio& io) {
  plugin::secureexec::ProcessCommand* cmd = command_.Cmd();
  if (cmd == nullptr) return std::unexpected(base::NewError("secureexec: command is closed"));
  // Environment and streams must be in place before Start, which creates the child with them.
  cmd->Env = io.Env;
  cmd->Stdin = io.Stdin;
  cmd->Stdout = io.Stdout;
  cmd->Stderr = io.Stderr;
  return cmd->Start();
}

base::Error VerifyPinnedRemotePlugin(const std::string& trust_root, const std::string& executable,
                                     const daemon::VerifiedRemotePlugin& plugin,
                                     const plugin::compiledtrust::CompiledTrust& trust,
                                     base::Clock& clock) {
  const auto* host = dynamic_cast<const HostVerification*>(plugin.Verification.get());
  // The cast gives null for an empty pointer as well as for another type, and the || stops there,
  // before host is dereferenced. Digests are compared as text.
  if (host == nullptr || plugin.BinarySHA256 != Hex(host->Verified().Manifest.BinarySHA256) ||
      plugin.PublisherKeySHA256 != Hex(host->Verified().PublisherKeySHA256) ||
      plugin.ManifestSHA256 != Hex(host->Verified().ManifestSHA256) ||
      plugin.InventorySHA256 != Hex(host->Verified().InventorySHA256)) {
    return base::NewError("daemon: remote plugin verification of another kind");
  }
  plugin::truststate::Store store(trust_root, clock);
  // The store is given the record itself, not the hex strings, which by now are known to match it.
  auto current =
      store.VerifyCurrent(executable, host->Verified(), plugin::compiledtrust::TrustPolicy(trust));
  if (!current) return current.error();
  return {};
}

base::Result<std::shared_ptr<daemon::PreparedCommand>> PrepareRemotePluginLaunch(
    const base::Context& ctx, const std::string& executable, const std::vector<std::string>& args,
    const std::string& binary_sha256) {
  // A digest that is not 64 hex digits reaches Prepare as no digest, which it refuses.
  std::vector<uint8_t> digest;
  // For example, 62 hex digits decode to 31 bytes and fail the size test, so digest stays empty,
  // just as for text that does not decode.
  if (auto decoded = base::HexDecode(binary_sha256); decoded && decoded->size() == 32) {
    digest = std::move(*decoded);
  }
  TV_ASSIGN_OR_RETURN(plugin::secureexec::Command command,
                      plugin::secureexec::Prepare(ctx, executable, args, digest));
  return std::make_shared<PreparedLaunch>(std::move(command));
}

}  // namespace torvelin::remote::assembly
