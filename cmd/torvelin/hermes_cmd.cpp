/*
 * Moves conversations between a session database and the canonical store, once in either direction
 * or continuously in the foreground. AddHermesCommands binds the command-line flags to one
 * HermesFlags object, which the run functions read when their command is invoked. Each run
 * function checks its text flags first, then calls SetupHermes for an initialised store, an
 * adapter and the database access from the agent registry. The one-shot commands write IDs to
 * standard output and notices to standard error, while the watcher logs through StderrLogger until
 * its context ends.
 */
#include "cmd/torvelin/hermes_cmd.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <variant>

#include "cmd/torvelin/signal_context.h"
#include "internal/adapter/database_watch.h"
#include "internal/agents/registry.h"
#include "internal/base/float_format.h"
#include "internal/base/text.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// The watcher's log lines on standard error: "INFO  hermeswatch: <msg> [k v k v]".
class StderrLogger final : public base::Logger {
 public:
  explicit StderrLogger(std::ostream& err) : err_(err) {}
  bool Enabled(base::LogLevel level) const override { return level >= base::LogLevel::kInfo; }
  void Log(base::LogLevel level, std::string_view msg,
           std::span<const base::LogAttr> attrs) override {
    // The attribute list is built before the lock is taken, so the mutex is held just for the
    // write that keeps a line whole when several threads log.
    std::string list;
    for (const base::LogAttr& a : attrs) {
      if (!list.empty()) list += ' ';
      list += a.Key;
      list += ' ';
      list += Text(a.Value);
    }
    std::lock_guard l(mu_);
    // Levels below error, warnings included, are shown as INFO; the trailing space in "INFO " pads
    // it to the width of ERROR.
    err_ << (level >= base::LogLevel::kError ? "ERROR" : "INFO ") << " hermeswatch: " << msg << " ["
         << list << "]\n"
         << std::flush;
  }

 private:
  static std::string Text(const base::LogValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return x;
          } else if constexpr (std::is_same_v<T, bool>) {
            return x ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double>) {
            return base::FormatFloatV(x);
          } else if constexpr (std::is_same_v<T, base::Duration>) {
            return base::FormatDuration(x);
          } else if constexpr (std::is_same_v<T, base::Time>) {
            return base::FormatRFC3339Nano(x);
          } else if constexpr (std::is_same_v<T, base::Error>) {
            // An Error that holds no failure converts to false and is written as "<nil>" instead
            // of an empty text.
            return x ? x.Message() : "<nil>";
          } else {
            // The remaining alternatives must be numbers that std::to_string takes. A new
            // non-numeric type in LogValue needs its own branch above or this won't compile.
            return std::to_string(x);
          }
        },
        v.value());
  }

  std::mutex mu_;
  std::ostream& err_;
};

// The whole text must be one finite number: "12x" stops strtod at the x and is refused, "1e3"
// gives 1000, and "inf" or "nan" fails the isfinite test. Negative values pass.
base::Result<double> ParseSince(const std::string& text) {
  // strtod sets errno on a range error but never clears it, so a value left by an earlier call
  // would make a good number look out of range.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(v)) {
    return std::unexpected(Errorf("invalid --since {} (expected unix seconds)", base::Quote(text)));
  }
  return v;
}

// The match is exact and case-sensitive, so "Both" is refused. The text is returned unchanged for
// use in the watcher's configuration.
base::Result<std::string> ParseDirection(const std::string& text) {
  if (text == adapter::kDatabaseWatchOutbound || text == adapter::kDatabaseWatchInbound ||
      text == adapter::kDatabaseWatchBoth) {
    return text;
  }
  return std::unexpected(
      Errorf("invalid --direction {} (expected outbound | inbound | both)", base::Quote(text)));
}

// The opened store and the Hermes adapter over the secret store (with the daemon's device
// identifier when a daemon answers).
struct HermesSetup {
  // Declared before Hermes, so it is destroyed after the adapter. Moving the struct leaves the
  // store at the same address, which keeps raw pointers to it valid.
  std::unique_ptr<tcf::Store> Store;
  std::unique_ptr<adapter::Adapter> Hermes;
  // Borrowed from the registry row and not owned here.
  const adapter::DatabaseAccess* Database = nullptr;  // Hermes' state.db, from its registry row
};

// The store is initialised before the adapter is looked up, so a failure in the later steps still
// leaves an initialised store folder behind. The canonical setting is applied after the adapter is
// built, since it is a call on the finished adapter.
base::Result<HermesSetup> SetupHermes(const HermesFlags& flags, const AdapterBuilders& builders,
                                      bool canonical) {
  HermesSetup s;
  s.Store = std::make_unique<tcf::Store>(flags.Store);
  TV_TRY(s.Store->Init());
  const agents::Agent* row = agents::DatabaseAgent();
  // Both the agent and its hook for choosing the conversation format are needed, since the hook is
  // called without a further check below.
  if (row == nullptr || row->SetCanonicalConversations == nullptr) {
    return std::unexpected(base::NewError("hermes: adapter not available"));
  }
  TV_ASSIGN_OR_RETURN(s.Hermes, BuildAdapter(builders, std::string(row->ID), flags.SecretsRoot));
  s.Database = row->Database;
  row->SetCanonicalConversations(*s.Hermes, canonical);
  return s;
}

Error RunExportSessions(Invocation& inv, const HermesFlags& flags,
                        const AdapterBuilders& builders) {
  // Parsed before SetupHermes, so a bad --since fails without touching the store.
  TV_ASSIGN_OR_RETURN_ERR(double since, ParseSince(flags.Since));
  TV_ASSIGN_OR_RETURN_ERR(HermesSetup s, SetupHermes(flags, builders, flags.Canonical));
  // The names follow the store's side: exporting sessions from Hermes is an import into the store,
  // and RunImportSessions in turn calls the adapter's Export.
  TV_ASSIGN_OR_RETURN_ERR(
      std::vector<std::string> ids,
      s.Database->ImportConversations(*s.Hermes, base::Background(), *s.Store, flags.Db, since));
  for (const std::string& id : ids) inv.Out << id << "\n";
  // An empty result is still a success. The notice goes to standard error so that a script reading
  // IDs from standard output gets none.
  if (ids.empty()) inv.Err << "no sessions matched\n";
  return {};
}

Error RunImportSessions(Invocation& inv, const HermesFlags& flags,
                        const AdapterBuilders& builders) {
  TV_ASSIGN_OR_RETURN_ERR(HermesSetup s, SetupHermes(flags, builders, flags.Canonical));
  std::vector<std::string> ids;
  // A single ID is passed on without looking it up in the store first, so an unknown one shows up
  // as an error of Export.
  if (!flags.Artifact.empty()) {
    ids.push_back(flags.Artifact);
  } else {
    auto listed = s.Store->ListArtifacts(tcf::kKindConversation);
    if (!listed) return Errorf("list conversation artifacts: {}", base::W(listed.error()));
    for (const tcf::Artifact& a : *listed) ids.push_back(a.ArtifactID);
  }
  // The first failure ends the loop. IDs printed before it have already been exported and are not
  // rolled back; each is flushed at once so the output shows how far the run came.
  for (const std::string& id : ids) {
    if (Error err = s.Hermes->Export(base::Background(), *s.Store, id, flags.Db)) {
      return Errorf("export {}: {}", id, base::W(err));
    }
    inv.Out << id << "\n" << std::flush;
  }
  if (ids.empty()) inv.Err << "no conversation artifacts in store\n";
  return {};
}

Error RunHermesWatch(Invocation& inv, const HermesFlags& flags, const AdapterBuilders& builders,
                     const base::Context& parent) {
  TV_ASSIGN_OR_RETURN_ERR(double since, ParseSince(flags.Since));
  TV_ASSIGN_OR_RETURN_ERR(std::string direction, ParseDirection(flags.Direction));
  // The canonical format is always off here, whatever flags.Canonical holds, and watch accordingly
  // registers no --canonical flag.
  TV_ASSIGN_OR_RETURN_ERR(HermesSetup s, SetupHermes(flags, builders, false));
  // Declared after the store and before the watcher. The configuration carries plain pointers to
  // both, and locals are destroyed in reverse order, so the watcher goes first while they are
  // still alive.
  StderrLogger log(inv.Err);
  adapter::DatabaseWatchConfig cfg;
  cfg.Store = s.Store.get();
  cfg.DBPath = flags.Db;
  cfg.Interval = flags.Interval;
  cfg.Direction = direction;
  cfg.StateFile = flags.StateFile;
  cfg.Logger = &log;
  std::unique_ptr<adapter::DatabaseWatch> watcher = s.Database->Watch(*s.Hermes, std::move(cfg));
  if (watcher == nullptr) return base::NewError("hermes: adapter not available");
  // Zero or a negative value leaves the watcher's own high-water mark as it is, so the default "0"
  // sets nothing here.
  if (since > 0) watcher->SetHWM(since);
  // Derived from parent, so cancelling parent ends the run just as a signal does.
  SignalContext signals(parent);
  inv.Err << fmt::format("hermeswatch: polling {} every {} (Ctrl-C to stop)\n", flags.Db,
                         base::FormatDuration(flags.Interval))
          << std::flush;
  // Run gives back no result, so once it returns the command reports success.
  watcher->Run(signals.Ctx());
  return {};
}

}  // namespace

// Without a database agent in the registry no group is added at all, and the commands are then
// unknown to the parser. The handlers and flags keep references to flags and builders, so both
// must outlive root.
void AddHermesCommands(Command& root, HermesFlags& flags, const AdapterBuilders& builders,
                       base::Context parent) {
  const agents::Agent* hermes = agents::DatabaseAgent();
  if (hermes == nullptr) return;
  Command& group = root.Add(std::string(hermes->ID),
                            "Hermes-specific subcommands (SQLite-backed conversation kind)");
  group.Long =
      "Move conversations between the Hermes agent's session database state.db and the\n"
      "canonical store by hand, or keep both in step in the foreground.";
  // Binds to the same HermesFlags fields for each command that uses it. This works because one run
  // of the program executes one command.
  auto shared = [&flags](Command& cmd) {
    FlagSet& f = cmd.Flags();
    f.String("store", &flags.Store, "Canonical store root");
    f.String("secrets-root", &flags.SecretsRoot, "Secrets store root");
    f.String("db", &flags.Db, "Hermes state.db path");
  };
  // Any positional arguments are accepted, but RunExportSessions doesn't read them; the same holds
  // for the other two commands.
  Command& out = group.Add(
      "export-sessions", "Read Hermes sessions from state.db and write TCF conversation artifacts",
      ArgRule::Any(),
      [&flags, &builders](Invocation& inv) { return RunExportSessions(inv, flags, builders); });
  shared(out);
  out.Flags().Bool("canonical", &flags.Canonical,
                   "Encode/decode conversations as tcf.conversation.v1 (default: legacy "
                   "tcf.hermes.session.v1)");
  out.Flags().String("since", &flags.Since,
                     "Only export sessions with started_at > this unix timestamp");
  out.Flags().String("session", &flags.Session, "(reserved for future use; filters not yet wired)");

  Command& in = group.Add(
      "import-sessions", "Read TCF conversation artifacts and INSERT them into Hermes state.db",
      ArgRule::Any(),
      [&flags, &builders](Invocation& inv) { return RunImportSessions(inv, flags, builders); });
  shared(in);
  in.Flags().Bool("canonical", &flags.Canonical,
                  "Encode/decode conversations as tcf.conversation.v1 (default: legacy "
                  "tcf.hermes.session.v1)");
  in.Flags().String("artifact", &flags.Artifact,
                    "Only import this single conversation artifact ID");

  // The context is captured by value, because the parameter is gone by the time the handler runs.
  Command& watch = group.Add(
      "watch",
      "Poll Hermes state.db on an interval, auto-export new/updated sessions to the canonical "
      "store",
      ArgRule::Any(), [&flags, &builders, parent](Invocation& inv) {
        return RunHermesWatch(inv, flags, builders, parent);
      });
  watch.Long =
      "Run in the foreground, polling the Hermes session database (by default\n"
      "~/.hermes/state.db) every --interval. New sessions and sessions with new messages go to\n"
      "the canonical store as conversation artifacts; a session already in the store gets an\n"
      "update event rather than a duplicate, so repeated imports are harmless. --since seeds\n"
      "the high-water mark (0 means a full scan on the first tick). Ctrl-C or a termination\n"
      "signal stops it cleanly. For unattended use the daemon (`torvelin daemon install`) runs\n"
      "the same watcher whenever state.db exists.";
  FlagSet& f = watch.Flags();
  f.String("db", &flags.Db, "Hermes state.db path");
  f.String("store", &flags.Store, "Canonical store root");
  f.String("secrets-root", &flags.SecretsRoot, "Secrets store root");
  f.Duration("interval", &flags.Interval, "Poll interval");
  f.String("since", &flags.Since,
           "Seed high-water mark (unix epoch seconds); default 0 = full first scan");
  f.String("direction", &flags.Direction,
           "Sync direction: 'outbound' (state.db \u2192 canonical store), 'inbound' (canonical "
           "store \u2192 state.db), or 'both'");
  f.String("state-file", &flags.StateFile,
           "Persist hwm + seenHeads to this path; empty = in-memory only");
}

}  // namespace torvelin::cli
