/*
 * Decides whether the running program has a newer stable release and turns each way this can end
 * into a status and, unless it succeeds, an error with an exit code. Check works in a fixed order:
 * channel, classification, ownership, raising the floor, discovery, validation, rollback, and last
 * the comparison with the running version. Each step may return early, and only builds that no
 * package manager or source owner answers for get as far as the network. The floor is kept in the
 * state directory, so it lasts from one run to the next.
 */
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
  out.Answer.Status = "failed";
  // The message is that of the update failure alone, while Err keeps the whole chain: for
  // "wrapped: setup: needs keys" the answer says "setup: needs keys".
  if (base::Error held = HeldUpdateError(err)) {
    out.Answer.Message = held.Message();
    if (AsUpdateError(held)->Class == "bootstrap") out.Answer.Status = "bootstrap_required";
    out.Err = std::move(err);
    return;
  }
  out.Err = Wrap("discover", "operational", kExitFailed, std::move(err));
  out.Answer.Message = out.Err.Message();
}

}  // namespace

std::string Engine::ResolveStateDir() const {
  if (!StateDir.empty()) return StateDir;
  if (const char* env = std::getenv("TORVELIN_STATE_DIR")) {
    // A variable holding only blanks counts as unset, and the home directory is tried next.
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
  // An alias of out.Answer, so the fields filled so far go out with every early return.
  Result& r = out.Answer;
  r.Channel = req.Channel.empty() ? kStableChannel : req.Channel;
  if (r.Channel != kStableChannel) {
    r.Status = "failed";
    out.Err = NewError("discover", "operational", kExitFailed, false,
                       base::Errorf("unsupported update channel {}", base::Quote(r.Channel)));
    return out;
  }

  // Kept in a local because the classifier is handed only a reference to the runner.
  std::shared_ptr<CommandRunner> runner = Runner ? Runner : std::make_shared<ExecRunner>();
  base::Clock& clock = Clock != nullptr ? *Clock : base::RealClock();
  Classifier classifier(*runner, clock);
  auto inst = classifier.Classify(ctx, req.Executable, req.Build);
  if (!inst) {
    r.Status = "failed";
    r.Message = inst.error().Message();
    out.Err = Wrap("classify", "operational", kExitFailed, inst.error());
    return out;
  }
  out.Current = *inst;
  // Also an alias: the state directory set below reaches the caller through out.Current.
  Installation& installation = out.Current;
  r.InstallMethod = installation.Method;
  r.CurrentVersion = installation.Version;
  auto current = VersionSequence(installation.Version);
  if (current) r.CurrentSequence = *current;
  installation.StateDir = ResolveStateDir();

  const std::string& method = installation.Method;
  // This return and the next come before the floor is raised and before any request is sent.
  if (method == "homebrew") {
    r.Status = "manager_delegated";
    r.Message = installation.Reason;
    if (installation.ChannelEnabled && !installation.ManagerCommand.empty()) {
      r.ManagerCommand = installation.ManagerCommand;
    }
    // The empty first argument leaves the message without a step prefix such as "discover: ".
    out.Err = NewError("", "delegated", kExitDelegated, true,
                       base::NewError("package manager owns this installation"));
    return out;
  }
  if (method == "source") {
    r.Status = "manager_delegated";
    r.Message = installation.Reason;
    out.Err = NewError("", "delegated", kExitDelegated, true,
                       base::NewError("source owner must update this build"));
    return out;
  }
  if (method == "ambiguous") {
    r.Status = "failed";
    r.Message = installation.Reason;
    out.Err = NewError("classify", "ownership", kExitOwnership, true,
                       base::NewError(installation.Reason));
    return out;
  }

  // An official build that no package manager owns: it has run here, so it is the floor.
  if (current) RaiseFloor(installation.StateDir, installation.Version);

  base::Result<std::unique_ptr<Discovery>> discovery =
      Factory ? Factory(installation.StateDir)
              : base::Result<std::unique_ptr<Discovery>>(std::make_unique<ReleaseDiscovery>());
  if (!discovery) {
    r.Status = "failed";
    r.Message = discovery.error().Message();
    out.Err = Wrap("discover", "operational", kExitFailed, discovery.error());
    return out;
  }
  auto target = (*discovery)->Refresh(ctx, r.Channel);
  if (!target) {
    FailDiscovery(out, target.error());
    return out;
  }
  // Checked whatever Discovery made the target, before any of its fields reach the answer.
  if (base::Error err = target->Validate()) {
    FailDiscovery(out, err);
    return out;
  }
  out.Newest = *target;
  r.TargetVersion = target->Version;
  r.TargetSequence = target->Sequence;
  r.ReleaseNotesURL = target->ReleaseNotesURL;

  // Read after the raise above, so the running version counts too: with 1.3.0 running and its
  // floor stored, a listing that offers 1.2.0 is a rollback.
  Floor floor = ReadFloor(installation.StateDir);
  // A target equal to the floor passes. The target fields are already filled, so a refused answer
  // still names the version it refused.
  if (target->Sequence < floor.Sequence && !req.AllowDowngrade) {
    r.Status = "failed";
    out.Err = NewError(
        "rollback", "security", kExitRollback, false,
        base::Errorf("stable version {} is below accepted floor {}; pass --allow-downgrade to "
                     "accept it",
                     target->Version, floor.Version));
    r.Message = out.Err.Message();
    return out;
  }
  // With a downgrade allowed the target can be older than the running version; 1.2.0 against 1.1.0
  // compares 1002000 < 1001000 and answers "up_to_date".
  if (r.CurrentSequence < target->Sequence) {
    r.Status = "update_available";
    r.RestartRequired = true;
  } else {
    r.Status = "up_to_date";
  }
  return out;
}

}  // namespace torvelin::update
