// backfill: asks the running daemon to plan, or to start, a forced local conversation backfill
// past the recent-history cap, and prints the plan. The daemon's sync engine plans and writes;
// this command only talks to its control socket.

#include <ostream>

#include "cmd/torvelin/curation_cmds.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/daemon/control.h"
#include "internal/sync/loops.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// How long the daemon may take to plan (it walks every conversation).
constexpr base::Duration kBackfillTimeout = std::chrono::seconds(120);

// The daemon's reply to an applied request, which nests the plan under "plan". A dry run's reply
// is the plan itself, so RunBackfill must pick the decoding that matches the request it sent.
struct StartedBackfill {
  bool Started = false;
  syncd::ForcedBackfillResult Plan;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("started", &StartedBackfill::Started),
                      Field("plan", &StartedBackfill::Plan)};
  }
};

const char* Plural(int64_t n) { return n == 1 ? "" : "s"; }

// Sends one request over the control socket in the state directory and prints the plan that comes
// back. Nothing is printed until the reply has been decoded, so a failure leaves no partial plan
// on the output.
Error RunBackfill(Invocation& inv, const CurationFlags& flags) {
  // Both known words pass here and the chosen one is sent on in req.Scope; other words are refused
  // before the daemon is contacted.
  if (flags.BackfillScope != "local" && flags.BackfillScope != "cloud") {
    return Errorf("unknown --scope {} (expected local or cloud)", base::Quote(flags.BackfillScope));
  }
  daemon::Request req;
  req.Command = "backfill";
  req.Agents = flags.Agents;
  req.Depth = flags.Depth;
  req.Scope = flags.BackfillScope;
  // The request is a dry run unless --apply was given, so leaving the flag out cannot start a
  // backfill.
  req.DryRun = !flags.Apply;
  auto res = daemon::SendCommandWithTimeout(
      base::filepath::Join({flags.StateDir, "torvelind.sock"}), kBackfillTimeout, req);
  // A failure here means the exchange itself did not work, which is why the message asks whether
  // the daemon runs. A reply that arrives with OK unset is reported separately below, with the
  // daemon's own error text.
  if (!res) {
    return Errorf("backfill requires the running daemon (is it started?): {}",
                  base::W(res.error()));
  }
  if (!res->OK) return Errorf("daemon backfill error: {}", res->Error);
  // The reply's payload is a generic value, so it goes back to JSON text and is then decoded into
  // the typed plan.
  auto data = base::EncodeJson(res->Data);
  if (!data) return Errorf("re-marshal backfill response: {}", base::W(data.error()));
  syncd::ForcedBackfillResult plan;
  if (flags.Apply) {
    StartedBackfill started;
    if (Error err = base::DecodeJson(*data, &started)) {
      return Errorf("decode backfill response: {}", base::W(err));
    }
    plan = std::move(started.Plan);
  } else if (Error err = base::DecodeJson(*data, &plan)) {
    return Errorf("decode backfill plan: {}", base::W(err));
  }

  // A negative depth of any size prints as full history, while 50 prints as "most-recent 50 per
  // agent".
  inv.Out << "Local backfill plan ("
          << (flags.Depth < 0 ? std::string("full history")
                              : fmt::format("most-recent {}", flags.Depth))
          << " per agent):\n";
  if (plan.PerAgent.empty()) {
    inv.Out << "  (no eligible conversations \u2014 a conversation is never backfilled into its\n"
               "   authoring agent, and routing rules still apply)\n";
  }
  for (const auto& [agent, n] : plan.PerAgent) {  // a std::map: ascending agent names
    // Names are padded to 14 columns, so the counts line up for names up to that length. A count
    // of 1 prints "1 conversation", and 0 or 2 take the plural.
    inv.Out << fmt::format("  {:<14} {} conversation{}\n", agent, n, Plural(n));
  }
  const auto targets = static_cast<int64_t>(plan.Targets.size());
  // Both totals come from the plan's own Conversations and Targets and are not summed from the
  // lines above.
  inv.Out << plan.Conversations << " conversation" << Plural(plan.Conversations) << " across "
          << targets << " agent" << Plural(targets) << "\n";
  if (flags.Apply) {
    inv.Out << "backfill started in the daemon; it materializes in the background\n"
               "watch progress with \"torvelin status\" and \"torvelin repair materialization\"\n";
  } else {
    inv.Out << "dry run only (default); rerun with --apply to start the backfill\n";
  }
  return {};
}

}  // namespace

void AddBackfillCommand(Command& root, CurationFlags& flags) {
  // The handler and the flag bindings keep references into flags, so flags must outlive the
  // command tree.
  Command& c =
      root.Add("backfill", "Force a LOCAL conversation backfill beyond the recent-history cap",
               ArgRule::None(), [&flags](Invocation& inv) { return RunBackfill(inv, flags); });
  c.Long =
      "Asks the running daemon to materialise canonical conversation history into this device's "
      "enabled agents past the recent-history cap. A conversation is never written into the "
      "agent that authored it, and routing rules still decide which agents may receive it: the "
      "depth changes how much history a permitted agent receives, never which conversations it "
      "may see. Prints the plan only, unless --apply is given.";
  c.Flags().StringList("agent", &flags.Agents,
                       "Limit the backfill to this target agent (repeatable; default: every "
                       "enabled agent)");
  c.Flags().Int("depth", &flags.Depth,
                "Most-recent conversations to materialize per agent (-1 = full history)");
  c.Flags().String("scope", &flags.BackfillScope,
                   "Backfill scope: local (this device's agents). \"cloud\" is reserved for a "
                   "future release and refused");
  c.Flags().Bool("apply", &flags.Apply,
                 "Start the backfill instead of only printing the plan (default: dry run)");
  c.Flags().String("state-dir", &flags.StateDir,
                   "Daemon state directory (contains torvelind.sock)");
}

}  // namespace torvelin::cli
