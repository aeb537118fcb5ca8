// repair materialization: the native writes the daemon owes, from the running daemon or, when none
// answers, from the store's journal; --drop clears them the same two ways (the journal only under
// the daemon's instance lock, so that no daemon starts while it is rewritten).

#include <fmt/format.h>

#include <ostream>

#include "cmd/torvelin/repair_cmds.h"
#include "cmd/torvelin/state_dir.h"
#include "cmd/torvelin/status_cmd.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/daemon/control.h"
#include "internal/daemon/pid_lock.h"
#include "internal/sync/deferred_queue.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// Bounds the status probe and the drop request separately, so a drop against a live daemon, which
// makes both exchanges, may wait for each of them in turn.
constexpr base::Duration kControlTimeout = std::chrono::seconds(5);
constexpr char kLiveLabel[] = "live daemon";
constexpr char kJournalLabel[] = "store journal (daemon not running)";

// Gives only the ending for the stem "entr" in the messages below: 1 makes "entry", while 0 and 2
// make "entries".
std::string Entries(int64_t n) { return n == 1 ? "y" : "ies"; }

// A JSON number cut to a whole number; any other kind is 0.
int64_t AttemptsOf(const base::JsonValue& row) {
  const base::JsonValue* v = row.Find("attempts");
  if (v == nullptr || !v->IsNumber()) return 0;
  // The integer reading is tried first so that a large count does not pass through a double, which
  // cannot hold every 64-bit value. The double serves the rest: 2.9 becomes 2.
  if (auto i = v->AsInt64()) return *i;
  auto d = v->AsDouble();
  return d ? static_cast<int64_t>(*d) : 0;
}

// Reads the rows from the source that the caller's probe chose. Neither source is given the agent
// or artifact filter; RunRepairMaterialization applies both afterwards. If the daemon goes away
// between the probe and this query, the error is returned and the journal is not tried instead.
base::Result<std::vector<base::JsonValue>> ListDeferredMaterializations(const RepairFlags& flags,
                                                                        const std::string& sock,
                                                                        bool live) {
  if (!live) return syncd::LoadDeferredMaterializationJournal(flags.Store);
  TV_ASSIGN_OR_RETURN(daemon::StatusInfo info, QueryDaemonStatus(sock, false));
  // The move is needed because a member of a local is not moved implicitly on return; without it
  // the whole row list would be copied.
  return std::move(info.DeferredMaterializations);
}

// Removes the entries chosen by the agent and artifact filters. A live daemon is asked to do it
// over the socket and the journal is left alone here; otherwise the journal is rewritten directly
// under the lock. The filters are passed on unchanged in both cases.
Error DropDeferredMaterializations(std::ostream& out, const RepairFlags& flags,
                                   const std::string& sock, bool live) {
  if (live) {
    daemon::Request req;
    req.Command = "deferred-drop";
    req.Agent = flags.Agent;
    req.ArtifactID = flags.Artifact;
    TV_ASSIGN_OR_RETURN_ERR(daemon::CommandResult res,
                            daemon::SendCommandWithTimeout(sock, kControlTimeout, req));
    // A failed exchange has already returned above. This is the other failure: the daemon
    // answered, but refused or could not do the drop.
    if (!res.OK) return Errorf("daemon deferred-drop error: {}", res.Error);
    int64_t n = 0;
    // The count only feeds the message. The daemon has already confirmed the drop, so a missing or
    // non-integer "dropped" prints 0 and is not an error.
    if (const base::JsonValue* d = res.Data.Find("dropped"); d != nullptr && d->IsNumber()) {
      n = d->AsInt64().value_or(0);
    }
    out << fmt::format("Dropped {} deferred materialization entr{}.\n", n, Entries(n));
    return {};
  }
  // A false live only says that the status probe failed, which a slow daemon or one answering with
  // an error also causes. Taking the instance lock settles the matter, and when it cannot be had
  // the journal stays untouched.
  auto lock = daemon::Acquire(base::filepath::Join({flags.StateDir, daemon::kDaemonLockFileName}));
  if (!lock) {
    return Errorf(
        "daemon control unavailable and running-daemon exclusion failed (is the daemon running "
        "with a different --state-dir?): {}",
        base::W(lock.error()));
  }
  syncd::DropResult r =
      syncd::DropDeferredMaterializationJournal(flags.Store, flags.Agent, flags.Artifact);
  (void)lock->Release();
  // Looked at only after the release, so that a failed rewrite gives up the lock as well.
  if (r.Err) return r.Err;
  out << fmt::format("Dropped {} deferred materialization entr{} from the store journal.\n",
                     r.Count, Entries(r.Count));
  return {};
}

// Probes the daemon once and hands the same answer to the drop, the listing and the renderer, so
// the label printed always names the source that was read.
Error RunRepairMaterialization(Invocation& inv, const RepairFlags& flags) {
  const std::string sock = ControlSocketIn(flags.StateDir);
  const bool live = DaemonAcceptsControl(sock);
  if (flags.Drop) return DropDeferredMaterializations(inv.Out, flags, sock, live);
  TV_ASSIGN_OR_RETURN_ERR(std::vector<base::JsonValue> rows,
                          ListDeferredMaterializations(flags, sock, live));
  // Nothing to show and no filter: the source had no rows at all, written as null.
  const bool filtered = !flags.Agent.empty() || !flags.Artifact.empty();
  if (filtered) {
    // A row goes as soon as one given filter does not match, so two filters must both hold: agent
    // "codex" with artifact "a1" keeps only the rows of a1 owed to codex.
    std::erase_if(rows, [&](const base::JsonValue& row) {
      if (!flags.Agent.empty() && StringMember(row, "agent") != flags.Agent) return true;
      return !flags.Artifact.empty() && StringMember(row, "artifactId") != flags.Artifact;
    });
  }
  if (!flags.Json) {
    RenderDeferredMaterializationRows(inv.Out, rows, live);
    return {};
  }
  // With a filter set, an empty result goes on to the encoder as an empty list, whether or not the
  // source had rows.
  if (rows.empty() && !filtered) {
    inv.Out << "null\n";
    return {};
  }
  TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(rows));
  inv.Out << text << "\n";
  return {};
}

}  // namespace

// Sends a real status command rather than looking for the socket file, because such a file can
// outlive the process that made it. A reply that is not OK counts as no, so false does not prove
// that no daemon runs.
bool DaemonAcceptsControl(const std::string& sock_path) {
  daemon::Request req;
  req.Command = "status";
  auto res = daemon::SendCommandWithTimeout(sock_path, kControlTimeout, req);
  return res && res->OK;
}

// Prints rows that the caller has already filtered; live picks only the label. The "No deferred"
// line therefore also appears when a filter matched nothing.
void RenderDeferredMaterializationRows(std::ostream& out, std::span<const base::JsonValue> rows,
                                       bool live) {
  const char* label = live ? kLiveLabel : kJournalLabel;
  if (rows.empty()) {
    out << fmt::format("No deferred native materializations \u2014 {}.\n", label);
    return;
  }
  out << fmt::format("Deferred native materializations ({}):\n", label);
  int64_t stopped = 0, held = 0;
  for (const base::JsonValue& row : rows) {
    const std::string artifact = StringMember(row, "artifactId");
    const std::string state = StringMember(row, "state");
    const bool escalation = BoolMember(row, "escalationDeferred");
    // The widths are minimums and nothing is cut. "abandoned" fills the 9-wide state column
    // exactly; "abandoned*" runs one over and pushes the attempts along.
    out << fmt::format("  {:<12} {:<38} {:<9} attempts={}\n", StringMember(row, "agent"),
                       artifact.empty() ? "(whole target)" : artifact,
                       state + (escalation ? "*" : ""), AttemptsOf(row));
    // Absent or empty members print no line. The longest key here, "firstDeferredAt", has 15
    // characters, so the 16-wide column keeps the values aligned.
    for (const char* key : {"originAgent", "reason", "retryClass", "firstDeferredAt",
                            "nextAttemptAt", "abandonedAt", "lastError"}) {
      if (std::string v = StringMember(row, key); !v.empty()) {
        out << fmt::format("      {:<16} {}\n", key, v);
      }
    }
    if (std::string v = StringMember(row, "explain"); !v.empty()) {
      out << fmt::format("      {:<16} {}\n", "explain", v);
    }
    if (std::string v = StringMember(row, "remedy"); !v.empty()) {
      out << fmt::format("      {:<16} {}\n", "fix with", v);
    }
    // The two counts are independent: an abandoned row with a deferred escalation adds to both and
    // is covered by both closing notes.
    if (state == "needs_attention" || state == "abandoned") ++stopped;
    if (escalation) ++held;
  }
  if (stopped > 0) {
    out << fmt::format(
        "\n{} entr{} stopped being retried. Each row above names what to run, or says that "
        "nothing repairs it.\n",
        stopped, Entries(stopped));
  }
  if (held > 0) {
    out << fmt::format(
        "{} entr{} marked * qualified to be raised and are waiting on the {}-per-day limit.\n",
        held, Entries(held), syncd::kEscalationsPerWindow);
  }
}

// The handler and the options both refer to the caller's flags object, so it must live until the
// command has run.
void AddRepairMaterializationCommand(Command& repair, RepairFlags& flags) {
  Command& mat = repair.Add(
      "materialization", "Inspect or drain the native-materialization retry queue", ArgRule::None(),
      [&flags](Invocation& inv) { return RunRepairMaterialization(inv, flags); });
  mat.Long =
      "List the native session writes the daemon could not complete. Each entry is one artifact\n"
      "the daemon still owes to one agent; it is retried with exponential back-off and in the\n"
      "end abandoned with a warning in the daemon log instead of being retried for ever.\n\n"
      "The usual cause of an entry that stays stuck is a canonical conversation head whose turns\n"
      "were duplicated while its native session was not: repair the head first with\n"
      "\"torvelin repair conversation\", then drop the entry.\n\n"
      "Examples:\n"
      "  torvelin repair materialization\n"
      "  torvelin repair materialization --agent claude-code\n"
      "  torvelin repair materialization --drop --artifact <artifact-id>\n"
      "  torvelin repair materialization --drop --agent codex\n\n"
      "Dropping a pending entry forfeits that write: nothing writes the artifact into the agent\n"
      "again until a new canonical commit, a daemon restart's reconciliation or an explicit\n"
      "\"torvelin materialize\" defers it again. Dropping an abandoned entry only clears the\n"
      "diagnostic.\n\n"
      "The command reads the live queue over the control socket when the daemon runs, and the\n"
      "store's on-disk journal when it does not.";
  mat.Flags().String("state-dir", &flags.StateDir,
                     "Daemon state directory (contains torvelind.sock)");
  mat.Flags().String("store", &flags.Store,
                     "Canonical store root (used when the daemon is not running)");
  mat.Flags().String("agent", &flags.Agent, "Limit to one target agent (default: all agents)");
  mat.Flags().String("artifact", &flags.Artifact,
                     "Limit to one artifact ID (default: all artifacts)");
  mat.Flags().Bool("drop", &flags.Drop, "Remove the selected entries instead of only listing them");
  mat.Flags().Bool("json", &flags.Json, "Emit machine-readable JSON");
}

}  // namespace torvelin::cli
