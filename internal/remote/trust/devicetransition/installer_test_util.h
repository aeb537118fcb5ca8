#pragma once
// Test support: a namespace scope at the issuer's previous roster (chain, security-epoch.json and
// coordinator record at the plan's current epoch), the remote plug-in double's barrier answered
// in process by its relay model, a recording cutover, and an installer over them.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/keyrotation/issuer_test_util.h"
#include "internal/remote/trust/devicetransition/installer.h"
#include "testing/fakeremote/relay.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::trust::devicetransition {

// The issuer's plan of one namespace, read from its blob.
inline PlanV1 PlanOf(const keyrotation::IssuedRotation& r) {
  const std::vector<uint8_t> blob(r.PlanJSON.begin(), r.PlanJSON.end());
  auto plan = DecodePlan(blob);
  if (!plan) keyrotation::IssuerFail("plan: " + plan.error().Message());
  return *plan;
}

// This device's barrier, answered by the double's relay model in process.
class RelayBarrier final : public BarrierTransport {
 public:
  RelayBarrier(fakeremote::Relay& relay, std::string device)
      : relay_(relay), device_(std::move(device)) {}

  // Run after each answered call, before the installer sees the answer (a test kills there).
  std::function<void(std::string_view method)> AfterCall;
  // Changes an answer before the installer sees it.
  std::function<void(proto::RemoteSecurityEpochStatusResult&)> Alter;
  // The context of the last call.
  std::optional<base::Time> LastDeadline;

  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochActivate(
      const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& p) override {
    return Call(ctx, proto::kRemoteSecurityEpochActivate.Name, p);
  }
  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochCommit(
      const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& p) override {
    return Call(ctx, proto::kRemoteSecurityEpochCommit.Name, p);
  }
  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochPrepare(
      const base::Context& ctx, const proto::RemoteSecurityEpochPrepareParams& p) override {
    return Call(ctx, proto::kRemoteSecurityEpochPrepare.Name, p);
  }
  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochStatus(
      const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& p) override {
    return Call(ctx, proto::kRemoteSecurityEpochStatus.Name, p);
  }

 private:
  template <class P>
  base::Result<proto::RemoteSecurityEpochStatusResult> Call(const base::Context& ctx,
                                                            std::string_view method, const P& p) {
    LastDeadline = ctx.Deadline();
    TV_ASSIGN_OR_RETURN(const std::string params, base::EncodeJson(p));
    TV_ASSIGN_OR_RETURN(const std::string out, relay_.Handle(device_, method, params));
    proto::RemoteSecurityEpochStatusResult r;
    TV_TRY(base::DecodeJson(out, &r));
    if (AfterCall) AfterCall(method);
    if (Alter) Alter(r);
    return r;
  }

  fakeremote::Relay& relay_;
  std::string device_;
};

// Records the cutover's two operations.
class RecordingCutover final : public CutoverHooks {
 public:
  std::vector<std::string> Calls;
  base::Error PurgeOldSealingMaterial(const base::Context&, const PlanV1& plan) override {
    Calls.push_back("purge " + plan.NamespaceID);
    return {};
  }
  base::Error RescanCanonical(const base::Context&, const PlanV1& plan) override {
    Calls.push_back("rescan " + plan.NamespaceID);
    return {};
  }
};

// The files of a scope at a plan's previous roster (the genesis roster under anchor), below root
// (the identity root).
inline void SeedScope(const std::string& root, const keyrotation::IssuerFields& fields,
                      const identity::AccountTrustAnchorV1& anchor,
                      const identity::RosterManifestV1& genesis, const PlanV1& plan) {
  const std::string dir = root + "/namespaces/" + plan.NamespaceID;
  base::FakeClock clock(base::Time::Unix(keyrotation::kIssuerNow, 0));
  identity::ChainStore chain(dir + "/chain.cbor", &clock);
  const Bytes32 recovery_root = keyrotation::Fixed32(fields, "recovery_root_public");
  auto init = chain.Initialize(recovery_root, anchor, genesis);
  if (!init) keyrotation::IssuerFail("chain: " + init.error().Message());
  testing::WriteFileOrDie(dir + "/" + std::string(securityepoch::kEpochFileName),
                          *securityepoch::EncodeSecurityEpochState(plan.CurrentSecurityEpoch));
  testing::WriteFileOrDie(
      dir + "/" + std::string(securityepoch::kCoordinatorFileName),
      *securityepoch::EncodeSecurityEpoch(CoordinatorEpoch(plan.CurrentSecurityEpoch)));
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    ::chmod(e.path().c_str(), e.is_directory() ? 0700 : 0600);
  }
  ::chmod(root.c_str(), 0700);
}
inline void SeedScope(const std::string& root, const keyrotation::IssuedRotation& r,
                      const PlanV1& plan) {
  SeedScope(root, r.Fields, r.Anchor, r.PreviousRoster, plan);
}

// A device of the scope: its installer over the shared relay.
struct Device {
  Device(const std::string& identity_root, fakeremote::Relay& relay, std::string id,
         const keyrotation::IssuedRotation& r)
      : Root(identity_root),
        DeviceName(id),
        Keys(identity_root + "/namespace-keys"),
        DeviceBarrier(relay, id) {
    DeviceInstaller.IdentityRoot = Root;
    DeviceInstaller.Keys = &Keys;
    DeviceInstaller.RecipientPrivate = crypto::X25519Private(r.WrapPrivate.at(DeviceName));
    DeviceInstaller.RecipientType = std::string(keyrotation::kRecipientDevice);
    DeviceInstaller.RecipientID = DeviceName;
    DeviceInstaller.Barrier = &DeviceBarrier;
    DeviceInstaller.Cutover = &Recorder;
    DeviceInstaller.Clock = &Clock;
  }

  std::string Root;
  std::string DeviceName;
  base::FakeClock Clock{base::Time::Unix(keyrotation::kIssuerNow, 0)};
  keyrotation::NamespaceKeyStore Keys;
  RelayBarrier DeviceBarrier;
  RecordingCutover Recorder;
  Installer DeviceInstaller;
};

}  // namespace torvelin::remote::trust::devicetransition
