/*
 * Gathers one snapshot of the system and writes it as a JSON line or as a text report, once or
 * repeatedly in watch mode. RunStatus drives the path: CollectAgents matches store artifacts to
 * agents, CollectStatusWithAgents adds the conflicts and the daemon's answer, and EmitStatus hands
 * the result to the output stream. The sources fail independently, so a silent daemon or an
 * unlistable conflict store leaves its part of the snapshot empty and the rest still appears. The
 * text report is put together from Render functions that each print nothing when the daemon
 * reported nothing for them. Flags and dependencies are held by reference from registration until
 * the command has run.
 */
#include "cmd/torvelin/status_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "cmd/torvelin/signal_context.h"
#include "cmd/torvelin/state_dir.h"
#include "internal/agents/registry.h"
#include "internal/base/json.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/daemon/config.h"
#include "internal/daemon/remote_stack.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {

// Find gives null for a missing key, so the pointer is tested before it is read; the Render
// functions rely on this to read rows whose members vary.
std::string StringMember(const base::JsonValue& v, std::string_view key) {
  const base::JsonValue* m = v.Find(key);
  return m != nullptr ? m->AsString() : std::string();
}

bool BoolMember(const base::JsonValue& v, std::string_view key) {
  const base::JsonValue* m = v.Find(key);
  return m != nullptr && m->AsBool();
}

namespace {

using base::Error;
using base::Errorf;

// The agents are built in the registry's order; the list is then sorted by name.
constexpr std::string_view kStatusKinds[] = {"memory", "skill", "tool", "conversation"};
// Watch mode reuses the agent list this long: it reads every record of the store.
constexpr base::Duration kAgentCacheTTL = std::chrono::seconds(300);
// Passed to each status query. Collecting waits for that query, so a daemon that does not answer
// delays a snapshot, and in watch mode the tick, by about this long.
constexpr base::Duration kDaemonQueryTimeout = std::chrono::seconds(5);

std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Whether the artifact counts for the agent: its source path lies under one of the agent's
// global roots, or the agent is among the agents it was synced to.
bool Attributed(const tcf::Artifact& a, const std::string& name,
                const std::vector<std::string>& prefixes) {
  // The prefixes must already use forward slashes and end in one: "/u/.a/" then matches "/u/.a/x"
  // but not "/u/.ab/x". The comparison is case-sensitive. An artifact without a source path can
  // count only through its synced agents, and one artifact may count for several agents.
  if (!a.SourcePath.empty()) {
    const std::string src = Slashes(a.SourcePath);
    for (const std::string& p : prefixes) {
      if (src.starts_with(p)) return true;
    }
  }
  return std::find(a.SyncedAgents.begin(), a.SyncedAgents.end(), name) != a.SyncedAgents.end();
}

// Binary units with one decimal: 1610612736 bytes print as 1.5.
std::string GB(int64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / static_cast<double>(int64_t{1} << 30));
}

// The same with 2^20 as the unit: 1572864 bytes print as 1.5.
std::string MB(int64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / static_cast<double>(int64_t{1} << 20));
}

// A suppression's count: an integer, or a number truncated toward zero; anything else adds
// nothing.
uint64_t CountMember(const base::JsonValue& v) {
  // The integer reading comes first because a double holds integers exactly only up to 2^53. When
  // just the double reading works, 2.9 counts as 2 and a negative number adds 0.
  const base::JsonValue* m = v.Find("count");
  if (m == nullptr || !m->IsNumber()) return 0;
  if (auto u = m->AsUint64()) return *u;
  if (auto d = m->AsDouble(); d && *d > 0) return static_cast<uint64_t>(*d);
  return 0;
}

// The agent list of watch mode, collected again once it is kAgentCacheTTL old.
class StatusAgentCache {
 public:
  // The collector is copied in, but what it captured by reference must still outlive the cache.
  explicit StatusAgentCache(std::function<std::vector<AgentStatus>()> collect)
      : collect_(std::move(collect)) {}

  const std::vector<AgentStatus>& Snapshot(base::Time now) {
    // The caller's tick time decides the age, not a clock read here. With a 5-second interval, a
    // list collected at second 0 serves the ticks up to 295 and is replaced at 300. The separate
    // flag lets an empty list count as collected.
    if (!collected_ || at_.IsZero() || now.Sub(at_) >= kAgentCacheTTL) {
      agents_ = collect_();
      at_ = now;
      collected_ = true;
    }
    // A reference to the cache's own list, overwritten by the next refresh. RunStatus passes it to
    // a by-value parameter, so each snapshot owns a copy and the cached list stays intact.
    return agents_;
  }

 private:
  std::function<std::vector<AgentStatus>()> collect_;
  std::vector<AgentStatus> agents_;
  base::Time at_;
  bool collected_ = false;
};

Error RunStatus(Invocation& inv, const StatusFlags& flags, const StatusDeps& deps) {
  // Checked before the mode is looked at, so a one-shot run with --interval 0 fails too. The
  // ticker below is thus never given a zero or negative period.
  if (flags.Interval <= base::Duration::zero()) {
    return Errorf("--interval must be a positive duration, got {}",
                  base::FormatDuration(flags.Interval));
  }
  // Captures deps and flags by reference and dereferences Builders, which must therefore be set.
  // Both modes use this one collector; only watch mode puts the cache in front of it.
  auto collect = [&] { return CollectAgents(*deps.Builders, flags.Store); };
  if (!flags.Watch) {
    StatusSnapshot snap = CollectStatusWithAgents(flags, deps, deps.Clock->Now(), collect());
    return EmitStatus(inv.Out, flags.Json, snap);
  }

  // Installed before the first snapshot: a signal that arrives during collection does not end the
  // process, but is noticed at the wait below, after the current snapshot has been written.
  SignalContext signals(base::Background());
  base::Ticker ticker(*deps.Clock, flags.Interval);
  StatusAgentCache cache(collect);
  for (;;) {
    // One reading serves as both the snapshot's timestamp and the age check of the cache.
    const base::Time now = deps.Clock->Now();
    StatusSnapshot snap = CollectStatusWithAgents(flags, deps, now, cache.Snapshot(now));
    TV_TRY_ERR(EmitStatus(inv.Out, flags.Json, snap));
    // Waiting comes after emitting, so the first snapshot appears at once and not one interval
    // later.
    if (!ticker.Wait(signals.Ctx())) return {};  // interrupted: a clean end
  }
}

}  // namespace

// Reads the artifacts once, then tests the whole list against each registered agent. An agent that
// cannot be built or discovered still gets a row, so the result has one entry per registry
// identifier.
std::vector<AgentStatus> CollectAgents(const AdapterBuilders& builders,
                                       const std::string& store_root) {
  // A plain handle: the status command never initialises or creates the store.
  tcf::Store store(store_root);
  std::vector<tcf::Artifact> artifacts;
  for (std::string_view kind : kStatusKinds) {
    auto listed = store.ListArtifacts(kind);
    // A kind that cannot be listed is skipped without an error; the counts then cover just the
    // other kinds, and a store that is absent need not stop the command.
    if (!listed) continue;
    for (tcf::Artifact& a : *listed) artifacts.push_back(std::move(a));
  }

  std::vector<AgentStatus> out;
  for (const std::string& agent : agents::IDs()) {
    AgentStatus st;
    st.Name = std::string(agent);
    auto it = builders.find(agent);
    // The row keeps the registry identifier as its name here, since there is no adapter to ask for
    // one.
    if (it == builders.end()) {
      st.Detail = "adapter not part of this build";
      out.push_back(std::move(st));
      continue;
    }
    auto built = it->second("");  // no secret store: only discovery and the name are used
    if (!built) {
      st.Detail = built.error().Message();
      out.push_back(std::move(st));
      continue;
    }
    // Borrowed from the result above, so it must not be used beyond this pass of the loop. The
    // adapter's own name replaces the registry identifier, and that name is what the synced-agent
    // lists are compared with.
    adapter::Adapter& a = **built;
    st.Name = a.Name();
    std::vector<std::string> prefixes;
    // When discovery fails the agent stays not installed and has no prefixes, yet artifacts can
    // still be attributed to it through their synced agents.
    if (auto d = a.Discover()) {
      st.Installed = d->Installed;
      st.Detail = d->Detail;
      for (const std::string& root : d->GlobalRoots) {
        std::string p = Slashes(root);
        while (!p.empty() && p.back() == '/') p.pop_back();
        prefixes.push_back(p + "/");
      }
    }
    for (const tcf::Artifact& art : artifacts) {
      if (!Attributed(art, st.Name, prefixes)) continue;
      ++st.ArtifactCount;
      // LastActivity starts at the zero time and moves only forward, so it ends as the newest
      // update among the counted artifacts, whatever order the store lists them in.
      if (art.UpdatedAt.After(st.LastActivity)) st.LastActivity = art.UpdatedAt;
    }
    out.push_back(std::move(st));
  }
  // Sorted last because building an adapter may have changed the name.
  std::sort(out.begin(), out.end(),
            [](const AgentStatus& x, const AgentStatus& y) { return x.Name < y.Name; });
  return out;
}

// Fails in three ways that callers see as one error: the exchange itself, a reply that is not OK,
// and data that does not fit StatusInfo.
base::Result<daemon::StatusInfo> QueryDaemonStatus(const std::string& sock_path,
                                                   bool include_sync_evidence) {
  daemon::Request req;
  req.Command = "status";
  req.IncludeSyncEvidence = include_sync_evidence;
  TV_ASSIGN_OR_RETURN(daemon::CommandResult res,
                      daemon::SendCommandWithTimeout(sock_path, kDaemonQueryTimeout, req));
  if (!res.OK) return std::unexpected(Errorf("daemon status error: {}", res.Error));
  // The reply carries its data in a generic form; encoding it and decoding the text again turns it
  // into the typed record through that record's own field list.
  auto raw = base::EncodeJson(res.Data);
  if (!raw) return std::unexpected(Errorf("re-marshal status data: {}", base::W(raw.error())));
  daemon::StatusInfo info;
  if (Error err = base::DecodeJson(*raw, &info)) {
    return std::unexpected(Errorf("decode status data: {}", base::W(err)));
  }
  return info;
}

// Every failure, from an unresolved state directory to a refused request, gives the same empty
// string, so a caller cannot tell them apart. Sync evidence is not requested, as only the
// identifier is used.
std::string CliCloudDeviceID() {
  auto sock = DaemonControlSocket();
  if (!sock) return {};
  auto info = QueryDaemonStatus(*sock, false);
  return info ? info->LocalDeviceID : std::string();
}

StatusSnapshot CollectStatusWithAgents(const StatusFlags& flags, const StatusDeps& deps,
                                       base::Time now, std::vector<AgentStatus> agents) {
  StatusSnapshot snap;
  snap.Timestamp = now.UTC();
  // Calling an empty std::function would throw, so a program without a lister skips this block.
  if (deps.ListConflicts) {
    // A failed listing leaves the count at 0 and Conflicts unset, the same as an empty one. The
    // count is taken before the list is moved away.
    if (auto listed = deps.ListConflicts(flags.ConflictsRoot)) {
      // The records carry no full payload (StatusConflictHead has no such member), so the
      // feed's lines stay small.
      snap.ConflictCount = static_cast<int64_t>(listed->size());
      if (!listed->empty()) snap.Conflicts = std::move(*listed);
    }
  }
  // Any query error counts as no daemon, including a timeout or a reply that cannot be decoded.
  // DaemonAvailable and DaemonInfo are set together.
  if (auto info = QueryDaemonStatus(ControlSocketIn(flags.StateDir), flags.SyncEvidence)) {
    snap.DaemonAvailable = true;
    snap.DaemonInfo = std::move(*info);
  } else {
    // A configured plug-in is worth a line even then: nothing reaches the relay.
    auto cfg = daemon::LoadConfig(ConfigPathIn(flags.StateDir));
    // Settings that cannot be loaded, or that name no remote stack, leave Remote unset, and the
    // report then has no remote line at all.
    if (cfg && daemon::RemoteStackConfigured(cfg->Remote)) {
      snap.Remote = RemoteLinkWithoutDaemon(cfg->Remote);
    }
  }
  snap.Agents = std::move(agents);
  return snap;
}

// Builds the complete output in memory before touching the stream in either form. The error result
// comes from JSON encoding; the text branch returns success.
Error EmitStatus(std::ostream& out, bool json, const StatusSnapshot& snap) {
  if (json) {
    TV_ASSIGN_OR_RETURN_ERR(std::string line, base::EncodeJson(snap));
    line += '\n';
    // One write, so that a reader of the pipe receives whole lines.
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
    return {};
  }
  std::string text = fmt::format("[{}]\n", base::FormatRFC3339(snap.Timestamp.UTC()));
  std::ostringstream w;
  // The daemon blocks depend on the record itself, not on DaemonAvailable, so a snapshot made by
  // hand needs DaemonInfo to show them.
  if (snap.DaemonInfo) {
    const daemon::StatusInfo& info = *snap.DaemonInfo;
    w << fmt::format("  Daemon: running (pid {}, watching {}, started {})\n", info.PID,
                     info.WatchedDir, base::FormatRFC3339(info.StartedAt));
    if (!info.WebError.empty()) w << fmt::format("  Web UI: not running: {}\n", info.WebError);
    RenderRemoteLink(w, info);
    RenderInitialImport(w, info);
    RenderStorePressure(w, info);
    RenderDeferredMaterializations(w, info);
    RenderSyncSuppressions(w, info);
    RenderAdapterPlugins(w, info);
  } else {
    w << "  Daemon: not running (no socket)\n";
    if (snap.Remote) RenderRemoteLinkStatus(w, *snap.Remote);
  }
  if (!snap.Agents.empty()) {
    w << "  Agents:\n";
    for (const AgentStatus& a : snap.Agents) {
      // The text leaves out the Detail and the artifact count of an agent that is not installed;
      // the JSON form carries both.
      if (a.Installed) {
        w << fmt::format(
            "    {} installed \u2014 {} artifacts, last activity {}\n", base::PadRight(a.Name, 12),
            a.ArtifactCount,
            a.LastActivity.IsZero() ? std::string("never") : base::FormatRFC3339(a.LastActivity));
      } else {
        w << fmt::format("    {} not installed\n", base::PadRight(a.Name, 12));
      }
    }
  }
  // Tests for unset before looking inside. An unset list prints "none" as well, so that line also
  // covers a failed listing or a program without a lister.
  if (snap.Conflicts && !snap.Conflicts->empty()) {
    w << fmt::format("  Conflicts: {} unresolved\n", snap.Conflicts->size());
    for (const StatusConflict& c : *snap.Conflicts) {
      w << fmt::format("    {}  {}  {} heads\n", c.ArtifactID, c.Kind, c.Heads.size());
    }
  } else {
    w << "  Conflicts: none\n";
  }
  text += w.str();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  return {};
}

void RenderRemoteLink(std::ostream& w, const daemon::StatusInfo& info) {
  if (info.Remote) RenderRemoteLinkStatus(w, *info.Remote);
}

// The tests run from the least to the most complete link, each early return printing a single
// line; only a running link reaches the state, activation and outbox lines.
void RenderRemoteLinkStatus(std::ostream& w, const daemon::RemoteLinkStatus& r) {
  if (!r.Configured) {
    w << "  Remote: not configured (torvelin remote install <path-to-plugin>)\n";
    return;
  }
  // Tested before Running so that this state gets its own line, with the start command, whatever
  // Running holds. The text must equal the one RemoteLinkWithoutDaemon sets.
  if (r.State == "daemon-not-running") {
    w << "  Remote: configured; the daemon is not running (torvelin daemon start)\n";
    return;
  }
  if (!r.Running) {
    w << fmt::format("  Remote: configured, not running: {}\n", r.Reason);
    return;
  }
  // The first non-empty of State and ConnState wins, else "unknown". Dashes become spaces for
  // display only, on a copy: "a-b" prints as "a b".
  std::string state = !r.State.empty()       ? r.State
                      : !r.ConnState.empty() ? r.ConnState
                                             : std::string("unknown");
  std::replace(state.begin(), state.end(), '-', ' ');
  w << fmt::format("  Remote: {}, {}\n", state, r.Authorized ? "authorized" : "not authorized");
  if (!r.Reason.empty()) w << fmt::format("    {}\n", r.Reason);
  if (!r.Activation.empty()) {
    w << fmt::format("    Activation: {}{}\n", r.Activation,
                     r.ActivationReason.empty() ? "" : " \u2014 " + r.ActivationReason);
  }
  w << fmt::format("    Outbox: {} pending, {} dead-lettered\n", r.Pending, r.DeadLetters);
}

// A link that is not configured goes back unchanged, so the user is told to install a plug-in and
// not to start the daemon. The reason set here reaches the JSON; the text report prints its own
// wording for this state.
daemon::RemoteLinkStatus RemoteLinkWithoutDaemon(const daemon::RemoteConfig& remote) {
  daemon::RemoteLinkStatus link = daemon::RemoteLinkWithoutStack(remote);
  if (!link.Configured) return link;
  link.State = "daemon-not-running";
  link.Reason = "the daemon is not running: start it (torvelin daemon start)";
  return link;
}

void RenderInitialImport(std::ostream& w, const daemon::StatusInfo& info) {
  // Absence is tested first, since the record is optional and Finished can be read only when it is
  // there.
  if (!info.InitialImport || info.InitialImport->Finished) return;
  const daemon::InitialImportStatus& p = *info.InitialImport;
  w << fmt::format(
      "  First import: {} of {} files, {} of {} MB (more are counted as each folder is "
      "listed)\n",
      p.FilesDone, p.FilesTotal, MB(p.BytesDone), MB(p.BytesTotal));
}

void RenderStorePressure(std::ostream& w, const daemon::StatusInfo& info) {
  // Without a positive limit the whole block is dropped, the pinned and watermark lines included.
  if (info.StoreMaxBytes < 1) return;
  // The emergency case goes first: if both flags are set, the more severe warning is the one
  // printed.
  if (info.OverEmergency) {
    w << fmt::format(
        "  Store: WARNING \u2014 over emergency quota ({} / {} GB); NEW INGESTION IS BEING "
        "REFUSED\n",
        GB(info.StoreBytes), GB(info.StoreMaxBytes));
  } else if (info.OverHighWatermark) {
    w << fmt::format(
        "  Store: WARNING \u2014 over high watermark ({} / {} GB); emergency pruning active\n",
        GB(info.StoreBytes), GB(info.StoreMaxBytes));
  } else {
    w << fmt::format("  Store: {} / {} GB\n", GB(info.StoreBytes), GB(info.StoreMaxBytes));
  }
  // One byte in either figure is enough for this line, so small amounts can show as 0.0 GB.
  if (info.StorePinnedBytes >= 1 || info.StoreReclaimableBytes >= 1) {
    w << fmt::format(
        "    Pinned: {} GB (append-only event logs {} GB) \u00b7 reclaimable by retention: {} "
        "GB\n",
        GB(info.StorePinnedBytes), GB(info.StoreEventLogBytes), GB(info.StoreReclaimableBytes));
  }
  // The positive watermark is required as well, so the line never compares the pinned size with a
  // limit of 0.
  if (info.StoreWatermarkUnreachable && info.StoreHighWatermarkBytes > 0) {
    w << fmt::format(
        "    Watermark unreachable: {} GB pinned meets the {} GB high watermark \u2014 retention "
        "cannot get under it\n",
        GB(info.StorePinnedBytes), GB(info.StoreHighWatermarkBytes));
  }
}

// Splits the rows into those that have given up and those still pending. Two rows in
// "needs_attention" and three in other states, one of these with escalationDeferred, print 3
// pending retries, 1 more write waiting and 2 writes needing attention.
void RenderDeferredMaterializations(std::ostream& w, const daemon::StatusInfo& info) {
  const auto& entries = info.DeferredMaterializations;
  if (entries.empty()) return;
  // Pointers into the status record's own rows, valid because info is not changed while this runs.
  std::vector<const base::JsonValue*> attention;
  int pending = 0;
  int escalation_deferred = 0;
  for (const base::JsonValue& e : entries) {
    const std::string state = StringMember(e, "state");
    if (state == "needs_attention" || state == "abandoned") {
      attention.push_back(&e);
      continue;
    }
    // Any other state counts as pending, including a missing one. Rows with a deferred escalation
    // are a subset of these, so they appear in both totals.
    ++pending;
    if (BoolMember(e, "escalationDeferred")) ++escalation_deferred;
  }
  if (pending > 0) {
    w << fmt::format("  Materialization: {} pending retr{}\n", pending, pending == 1 ? "y" : "ies");
  }
  if (escalation_deferred > 0) {
    w << fmt::format(
        "  Materialization: {} more write{} waiting to be raised (max {} new per day)\n",
        escalation_deferred, escalation_deferred == 1 ? "" : "s", 3);
  }
  if (attention.empty()) return;
  w << fmt::format("  Materialization: WARNING \u2014 {} write{} attention (retries exhausted)\n",
                   attention.size(), attention.size() == 1 ? " needs" : "s need");
  // Limits the rows listed, not the count in the warning above: 12 rows give "12 writes need
  // attention", ten entries and "... and 2 more".
  constexpr size_t kShown = 10;
  for (size_t i = 0; i < attention.size() && i < kShown; ++i) {
    const base::JsonValue& e = *attention[i];
    w << fmt::format("    {}  {}\n", StringMember(e, "agent"), StringMember(e, "artifactId"));
    if (std::string remedy = StringMember(e, "remedy"); !remedy.empty()) {
      w << fmt::format("      Fix with: {}\n", remedy);
    }
  }
  if (attention.size() > kShown)
    w << fmt::format("    ... and {} more\n", attention.size() - kShown);
  w << "    These resume automatically if the artifact changes again.\n"
    << "    See why with: torvelin repair materialization\n";
}

// Defect rows are printed as they are met, while policy and secret rows are summed and printed
// after the loop. When sync is disabled both sums are left out, but the defect rows still appear.
void RenderSyncSuppressions(std::ostream& w, const daemon::StatusInfo& info) {
  const bool disabled = !info.SyncDisabledReason.empty();
  if (disabled) {
    w << fmt::format("  Sync: DISABLED \u2014 {}\n", info.SyncDisabledReason)
      << "    Fix with: torvelin rules add <file.toml>\n";
  }
  bool any_policy = false;
  uint64_t policy_writes = 0;
  // A secret held out of a server's copies is no rule of the user's: said on its own, with the
  // command that lets it travel.
  uint64_t secret_writes = 0;
  std::string secret_agents;
  const base::JsonValue* secret_row = nullptr;
  for (const base::JsonValue& e : info.SyncSuppressions) {
    // Stale rows are dropped before any classification, so they reach neither the sums nor the
    // list of agents.
    if (BoolMember(e, "stale")) continue;
    const std::string cls = StringMember(e, "class");
    // The reason is tested before the class, so a secret row is never also counted as policy or
    // printed as a defect, whatever its class says.
    if (StringMember(e, "reason") == "secret_sync_off") {
      secret_writes += CountMember(e);
      secret_agents += (secret_agents.empty() ? "" : ", ") + StringMember(e, "agent");
      // The first secret row supplies the explanation and remedy for the combined line. Counts 2
      // for agent a and 1 for agent b print "3 writes into a, b" followed by that row's text.
      if (secret_row == nullptr) secret_row = &e;
    } else if (cls == "defect") {
      w << fmt::format("  Sync: {} \u2014 {}\n", StringMember(e, "agent"),
                       StringMember(e, "explain"));
      if (std::string remedy = StringMember(e, "remedy"); !remedy.empty()) {
        w << fmt::format("    Fix with: {}\n", remedy);
      }
    } else if (cls == "policy") {
      any_policy = true;
      policy_writes += CountMember(e);
    }
  }
  // A flag and not the sum decides, so policy rows without a usable count still produce the line,
  // with 0 writes.
  if (any_policy && !disabled) {
    w << fmt::format(
        "  Sync: {} write{} not copied by your own rules (torvelin status --json for detail)\n",
        policy_writes, policy_writes == 1 ? "" : "s");
  }
  if (secret_row != nullptr && !disabled) {
    w << fmt::format("  Sync: {} write{} into {} \u2014 {}\n", secret_writes,
                     secret_writes == 1 ? "" : "s", secret_agents,
                     StringMember(*secret_row, "explain"));
    if (std::string remedy = StringMember(*secret_row, "remedy"); !remedy.empty()) {
      w << fmt::format("    Fix with: {}\n", remedy);
    }
  }
}

void RenderAdapterPlugins(std::ostream& w, const daemon::StatusInfo& info) {
  if (info.AdapterPlugins.empty()) return;
  w << "  Adapter plug-ins:\n";
  for (const daemon::AdapterPluginStatus& p : info.AdapterPlugins) {
    w << fmt::format("    {} {} \u2014 {}\n", base::PadRight(p.Name, 12), p.Version, p.State);
  }
}

// The handler captures flags and deps by reference and the flag set keeps pointers into flags, so
// both objects must stay in place for as long as the command tree is used.
void AddStatusCommand(Command& root, StatusFlags& flags, const StatusDeps& deps) {
  Command& cmd =
      root.Add("status", "Show daemon status, installed agents and conflicts", ArgRule::Any(),
               [&flags, &deps](Invocation& inv) { return RunStatus(inv, flags, deps); });
  cmd.Long =
      "Show one snapshot of the system: whether the daemon runs and what it reports, which\n"
      "agents are installed with how many canonical artifacts each, and which artifacts are\n"
      "in conflict. It works without a daemon; only the daemon block needs one.\n\n"
      "One-shot (the default) prints a single snapshot and exits:\n"
      "  torvelin status\n"
      "  torvelin status --json\n\n"
      "Watch mode polls forever and prints one snapshot per --interval; it stops on Ctrl-C or\n"
      "a termination signal:\n"
      "  torvelin status --watch --interval 10s\n"
      "  torvelin status --watch --json\n\n"
      "--sync-evidence asks the daemon for one bounded remote sync-evidence query (acceptance\n"
      "diagnostics).\n\n"
      "The JSON output is a stable contract: exactly one line per snapshot (per tick in watch\n"
      "mode), meant for tray programs, textfile collectors and log shippers.";
  // Each flag is bound to a field of the same StatusFlags object that the handler passes to
  // RunStatus, which is how parsed values reach it.
  FlagSet& f = cmd.Flags();
  f.String("conflicts-root", &flags.ConflictsRoot,
           "Conflicts store root (typically <state-dir>/conflicts/)");
  f.String("state-dir", &flags.StateDir, "Daemon state directory (contains torvelind.sock)");
  f.String("store", &flags.Store, "Canonical store root (for per-agent artifact counts)");
  f.Bool("watch", &flags.Watch,
         "Poll forever; emit one snapshot per --interval. Stop with Ctrl-C.");
  f.Duration("interval", &flags.Interval, "Poll interval when --watch is set");
  f.Bool("json", &flags.Json, "Emit machine-readable JSON snapshots (one per line in watch mode)");
  f.Bool("sync-evidence", &flags.SyncEvidence,
         "Include one bounded remote sync-evidence snapshot (acceptance diagnostics)");
}

}  // namespace torvelin::cli
