#include "internal/update/engine.h"

#include <cstdlib>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/update/update_error.h"
#include "internal/update/update_floor.h"
#include "internal/update/version_sequence.h"

namespace torvelin::update {
namespace {

// The outcome of a failed refresh or validation: an update failure in the chain passes through
// (class "bootstrap" asks for setup), anything else is a discovery failure.
void FailDiscovery(CheckOutcome& out, base::Error err) {
  out.result.status = "failed";
  if (base::Error held = HeldUpdateError(err)) {
    out.result.message = held.Message();
    if (AsUpdateError(held)->Class == "bootstrap") out.result.status = "bootstrap_required";
    out.err = std::move(err);
    return;
  }
  out.err = Wrap("discover", "operational", kExitFailed, std::move(err));
  out.result.message = out.err.Message();
}

}  // namespace

std::string Engine::resolveStateDir() const {
  if (!StateDir.empty()) return StateDir;
  if (const char* env = std::getenv("TORVELIN_STATE_DIR")) {
    std::string_view v = base::TrimSpace(env);
    if (!v.empty()) return std::string(v);
  }
  const char* home = std::getenv("HOME");
  // Without a home directory the check runs without a state directory.
  if (home == nullptr || *home == '\0') return "";
  return base::filepath::Join({home, ".torvelin", "state"});
}

CheckOutcome Engine::Check(const base::Context& ctx, const Request& req) const {
  CheckOutcome out;
  Result& r = out.result;
  r.channel = req.Channel.empty() ? kStableChannel : req.Channel;
  if (r.channel != kStableChannel) {
    r.status = "failed";
    out.err = NewError("discover", "operational", kExitFailed, false,
                       base::Errorf("unsupported update channel {}", base::Quote(r.channel)));
    return out;
  }

  std::shared_ptr<CommandRunner> runner = Runner ? Runner : std::make_shared<ExecRunner>();
  base::Clock& clock = Clock != nullptr ? *Clock : base::RealClock();
  Classifier classifier(*runner, clock);
  auto inst = classifier.Classify(ctx, req.Executable, req.Build);
  if (!inst) {
    r.status = "failed";
    r.message = inst.error().Message();
    out.err = Wrap("classify", "operational", kExitFailed, inst.error());
    return out;
  }
  out.installation = *inst;
  Installation& installation = out.installation;
  r.install_method = installation.Method;
  r.current_version = installation.Version;
  auto current = VersionSequence(installation.Version);
  if (current) r.current_sequence = *current;
  installation.StateDir = resolveStateDir();

  const std::string& method = installation.Method;
  if (method == "homebrew") {
    r.status = "manager_delegated";
    r.message = installation.Reason;
    if (installation.ChannelEnabled && !installation.ManagerCommand.empty()) {
      r.manager_command = installation.ManagerCommand;
    }
    out.err = NewError("", "delegated", kExitDelegated, true,
                       base::NewError("package manager owns this installation"));
    return out;
  }
  if (method == "source") {
    r.status = "manager_delegated";
    r.message = installation.Reason;
    out.err = NewError("", "delegated", kExitDelegated, true,
                       base::NewError("source owner must update this build"));
    return out;
  }
  if (method == "ambiguous") {
    r.status = "failed";
    r.message = installation.Reason;
    out.err = NewError("classify", "ownership", kExitOwnership, true,
                       base::NewError(installation.Reason));
    return out;
  }

  // An official build that no package manager owns: it has run here, so it is the floor.
  if (current) RaiseFloor(installation.StateDir, installation.Version);

  base::Result<std::unique_ptr<Discovery>> discovery =
      Factory ? Factory(installation.StateDir)
              : base::Result<std::unique_ptr<Discovery>>(std::make_unique<ReleaseDiscovery>());
  if (!discovery) {
    r.status = "failed";
    r.message = discovery.error().Message();
    out.err = Wrap("discover", "operational", kExitFailed, discovery.error());
    return out;
  }
  auto target = (*discovery)->Refresh(ctx, r.channel);
  if (!target) {
    FailDiscovery(out, target.error());
    return out;
  }
  if (base::Error err = target->Validate()) {
    FailDiscovery(out, err);
    return out;
  }
  out.target = *target;
  r.target_version = target->version;
  r.target_sequence = target->sequence;
  r.release_notes_url = target->release_notes_url;

  Floor floor = ReadFloor(installation.StateDir);
  if (target->sequence < floor.sequence && !req.AllowDowngrade) {
    r.status = "failed";
    out.err = NewError(
        "rollback", "security", kExitRollback, false,
        base::Errorf("stable version {} is below accepted floor {}; pass --allow-downgrade to "
                     "accept it",
                     target->version, floor.version));
    r.message = out.err.Message();
    return out;
  }
  if (r.current_sequence < target->sequence) {
    r.status = "update_available";
    r.restart_required = true;
  } else {
    r.status = "up_to_date";
  }
  return out;
}

}  // namespace torvelin::update
