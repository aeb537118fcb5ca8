/*
 * Lets a test instantiate a class that implements only some of the remote stack's virtual
 * functions. The template derives from that class, takes over its constructors and overrides the
 * other operations with bodies that ignore their arguments and return at once, so no call here
 * affects a later one. Code that reaches one of them gets an empty value rather than an error, and
 * must not dereference the handles. Since each function is marked override, a signature changed in
 * the base stops the build here.
 */
#pragma once
// Test support: the parts of the remote stack that a test of some parts does not reach, as inert
// stand-ins (null handles, no failures), over a base that implements the rest.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/remote_stack.h"

namespace torvelin::remote::assembly::testutil {

// Every part but the identity's (the pending gate among them) and the plug-in host's.
template <class Base>
class StubRemainingParts : public Base {
 public:
  using Base::Base;
  daemon::PluginStatus QueryPluginStatus(const base::Context&, const std::string&,
                                         const daemon::CommandPreparer&) override {
    // The same value the real status query falls back to on failure: not paired, with empty
    // identifiers.
    return {};
  }
  std::shared_ptr<daemon::RemoteRunner> NewRunner(const daemon::RemoteRunnerOptions&) override {
    return nullptr;
  }
  std::shared_ptr<daemon::RemotePublisher> NewPublisher(const base::Context&, daemon::RemoteRunner&,
                                                        const std::string&,
                                                        base::Logger&) override {
    return nullptr;
  }
  daemon::RemoteDurableStores NewDurableStores(const std::string&, const std::string&,
                                               const std::string&) override {
    return {};
  }
  std::shared_ptr<syncd::DeviceKeyProvider> NewDeviceKeyProvider(secrets::Store&) override {
    return nullptr;
  }
  std::shared_ptr<daemon::RemoteLoop> NewGenerationActivationDriver(
      const daemon::RemoteDriverOptions&) override {
    return nullptr;
  }
  std::shared_ptr<daemon::RemoteLoop> NewRosterRenewalDriver(
      const daemon::RemoteDriverOptions&) override {
    return nullptr;
  }
  std::shared_ptr<syncd::VerifiedRosterProvider> NewVerifiedRosterProvider(
      const std::string&) override {
    return nullptr;
  }
  bool EnvelopeV2CutoverRequired(const base::Context&, const std::string&,
                                 syncd::VerifiedRosterProvider&) override {
    // The provider is left untouched. Its factory above returns null, so a test that calls this
    // must supply a provider of its own to bind the reference.
    return false;
  }
  std::shared_ptr<daemon::RemoteRecipientResolver> NewRecipientResolver(
      const base::Context&, daemon::RemoteRunner&, std::function<std::string()>,
      std::function<base::Result<std::vector<uint8_t>>()>, base::Logger&, base::Duration) override {
    return nullptr;
  }
  // Publisher and resolver arrive as references while their factories above return null, so a test
  // must not form these arguments by dereferencing those results.
  std::shared_ptr<daemon::DeviceTransitionService> NewDeviceTransitionService(
      const daemon::RemoteDriverOptions&, daemon::RemotePublisher&,
      daemon::RemoteRecipientResolver&) override {
    return nullptr;
  }
  void InstallInboundHandlers(const daemon::RemoteInboundDeps&) override {}
  std::vector<std::shared_ptr<daemon::RemoteLoop>> NewRemoteSyncLoops(
      const daemon::RemoteSyncLoopDeps&) override {
    // An empty list, not a list of null loops: a caller that iterates over it does nothing and
    // needs no null check.
    return {};
  }
  std::shared_ptr<daemon::RoleService> NewRoleService(daemon::RemoteRunner&,
                                                      std::function<daemon::RoleIdentity()>,
                                                      base::Logger&, base::Duration) override {
    return nullptr;
  }
  base::Result<int64_t> RepublishLocalRemoteHeads(const base::Context&,
                                                  syncd::Orchestrator&) override {
    // A success that holds 0, so a caller that checks for an error carries on.
    return 0;
  }
};

}  // namespace torvelin::remote::assembly::testutil
