// repair conversation: folds a conversation's main-branch head, finds the turns that were echoed
// back into it (a replayed block, an adjacent repeat, a trailing repeated user question), prints
// the proposed collapse and, with --apply, backs the log up and appends one update event holding
// the collapsed conversation. Only visible turns are ever dropped.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>

#include "cmd/torvelin/artifact_services.h"
#include "cmd/torvelin/repair_cmds.h"
#include "cmd/torvelin/state_dir.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/daemon/config.h"
#include "internal/daemon/pid_lock.h"
#include "internal/daemon/remote_stack.h"
#include "internal/platform/file.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"
#include "internal/remote/assembly/plugin_status.h"
#include "internal/remote/assembly/relay_parts.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/ids.h"

// Removes echoed turns from a conversation's main-branch head by appending a replacement event to
// its log. RunRepairConversation checks the flags, takes the daemon lock when applying, and passes
// one id or a sorted list of ids to RepairOneConversation. There the folded head is collapsed once
// as turns and once as events, both from ConversationTurnKeepMask, and the two results must agree
// before a plan is printed. With --apply the order is fixed: peer guard, backup, append. Masks are
// indexed by visible turn, so code that walks events must count turns with IsVisibleTurnEvent.
extern char** environ;

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

constexpr char kRepairAgent[] = "torvelin:repair";
constexpr char kRepairTag[] = "torvelin:conversation-echo-repair";
constexpr char kBackupDirName[] = "torvelin-repair-backups";
constexpr size_t kDropPreviewBytes = 80;

// Gives only the suffix, so the caller writes the noun: 0 and 2 yield "s", 1 yields nothing.
std::string Plural(size_t n) { return n == 1 ? "" : "s"; }

// The peer guard of one run: evaluated when the first conversation is about to be written, its
// answer kept for the rest of the run.
struct RepairPeerGuardState {
  // The first three members are references, so the guard must not outlive the context, stream and
  // flags it was built from.
  const base::Context& Ctx;
  std::ostream& Out;
  const RepairFlags& Flags;
  bool Evaluated = false;
  Error Result;

  Error Check();
};

// A failed query refuses just as a live pairing does, since an unknown relay state cannot rule out
// running peers. Both errors wrap ErrCheckPeersRefused, by which the sweep tells a refusal from a
// fault in a single conversation.
Error RepairConversationPeerGuard(const base::Context& ctx, const RepairFlags& flags) {
  // A query set in the flags takes the place of the real plugin query. The conditional yields a
  // temporary, and binding it to the const reference keeps it alive until the function returns.
  const PairingQuery& query =
      flags.QueryPairing ? flags.QueryPairing : PairingQuery(QueryConfiguredRemotePluginPairing);
  base::Result<RemotePairing> pairing = query(ctx, flags.StateDir);
  if (!pairing) {
    return Errorf(
        "{}: cannot query the cloud plugin for relay state: {} \u2014 the repair flag-day requires "
        "every daemon in the fleet stopped simultaneously; confirm that by hand, then rerun with "
        "--force to override",
        base::W(ErrCheckPeersRefused()), base::W(pairing.error()));
  }
  if (pairing->Paired) {
    return Errorf(
        "{}: the cloud plugin reports a live relay pairing (device_id {}), so other devices on "
        "this account may be running; applying this repair is a fleet flag-day: every daemon must "
        "be stopped simultaneously, or a running peer still holding the duplicates will skip the "
        "repaired head as a stale redelivery and republish its polluted copy; stop every daemon in "
        "the fleet, then rerun (--force overrides once you have confirmed that by hand)",
        base::W(ErrCheckPeersRefused()), pairing->DeviceID);
  }
  return {};
}

// Without --check-peers this passes at once. Otherwise the first call decides and later calls
// repeat its answer, refusals included, so a sweep that changes three conversations queries the
// plugin once, or prints the --force warning once.
Error RepairPeerGuardState::Check() {
  if (!Flags.CheckPeers) return {};
  if (Evaluated) return Result;
  Evaluated = true;
  if (Flags.Force) {
    Out << "warning: --force set; skipping the --check-peers live-relay guard\n";
    Result = {};
  } else {
    Result = RepairConversationPeerGuard(Ctx, Flags);
  }
  return Result;
}

// The backup file's time: 20250314T091502.123456789Z.
std::string BackupStamp(base::Time now) {
  const base::Time t = now.UTC();
  // Zero-padded fixed widths make the stamps of one artifact sort by time as plain text, and the
  // nine nanosecond digits tell apart runs within the same second.
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}Z", t.Year(), t.Month(), t.Day(),
                     t.Hour(), t.Minute(), t.Second(), t.Nanosecond());
}

// The parent a new main-branch event names: the head's hash, or a baseline's aligned head.
std::string MainHeadParent(const tcf::Event& head) {
  // A baseline without an aligned head falls through to its own hash, like any other event.
  if (head.Type == tcf::kEventTypeBaseline && !head.AlignedHead.empty()) return head.AlignedHead;
  return head.Hash;
}

// Returns true when there is something to collapse, whether it was written or only previewed, and
// false when nothing needs repair. With sweep set, a missing conversation, a foreign format or an
// unchanged thread yields a silent false; for a single requested id the first two are errors and
// the third prints a message.
base::Result<bool> RepairOneConversation(std::ostream& out, tcf::Store& store,
                                         const std::string& id, RepairPeerGuardState& guard,
                                         bool sweep) {
  const RepairFlags& flags = guard.Flags;
  auto folded = tcf::MaterializedConversationHeadFromStore(store, id);
  if (!folded) {
    return std::unexpected(
        Errorf("reading conversation head for {}: {}", id, base::W(folded.error())));
  }
  if (!folded->Found) {
    if (sweep) return false;
    return std::unexpected(Errorf("artifact {}: no conversation found in the canonical store", id));
  }
  // payload and events are views into folded, which therefore has to stay alive and unmodified
  // until the new event is built.
  const tcf::ConversationPayload& payload = folded->Payload;
  if (payload.Format != tcf::kFormatConversationV1) {
    if (sweep) return false;
    return std::unexpected(
        Errorf("artifact {}: payload format {} has no event list to repair (repair only "
               "understands {})",
               id, base::Quote(payload.Format), base::Quote(tcf::kFormatConversationV1)));
  }
  const std::vector<tcf::ConversationEvent>& events = payload.Events;
  const std::vector<tcf::TextTurn> turns = tcf::ExtractTextTurns(events);
  // The mask drives the list of dropped turns, kept gives the count and collapsed is what gets
  // written. Each is computed from the same unmodified events, which is why they can be compared
  // below.
  const std::vector<bool> keep = ConversationTurnKeepMask(events);
  auto [kept, changed] = CollapseDuplicateConversationTurns(events);
  auto [collapsed, events_changed] = CollapseConversationEvents(events);
  // The events written must give exactly the turns previewed.
  if (tcf::ExtractTextTurns(collapsed) != kept) {
    // This also catches the case where CollapseConversationEvents gives up and returns its input.
    // If the mask drops one of four turns, kept has three, the untouched events still give four,
    // and nothing is written.
    return std::unexpected(
        Errorf("artifact {}: refusing to repair \u2014 the event-level collapse does not reproduce "
               "the previewed turn-level diff; this indicates a bug in the repair tool, not a "
               "problem with your data",
               id));
  }
  if (!changed) {
    if (sweep) return false;
    out << fmt::format("artifact {} (main branch): {} turns, {} events\n", id, turns.size(),
                       events.size())
        << "no echo-duplicated turns found; nothing to repair\n";
    return false;
  }
  // Side branches are looked up only to mention them, yet a failed read ends the repair here,
  // before anything is written.
  auto side = SideBranchNames(store, id);
  if (!side) {
    return std::unexpected(
        Errorf("checking for side branches on {}: {}", id, base::W(side.error())));
  }
  out << fmt::format(
      "artifact {} (main branch): {} turns before, {} turns after ({} events before, {} events "
      "after)\n",
      id, turns.size(), kept.size(), events.size(), collapsed.size());
  if (!side->empty()) {
    out << fmt::format("note: side branch(es) present ({}) \u2014 left untouched by this repair\n",
                       JoinTexts(*side, ", "));
  }
  for (const std::string& note : DuplicateNonTurnEventNotes(events)) out << "  " << note << "\n";
  for (size_t i = 0; i < turns.size(); ++i) {
    if (keep[i]) continue;
    // The number in brackets is the zero-based position among the visible turns, not among the
    // events.
    out << fmt::format("  drop turn [{}] {}: {}\n", i, turns[i].Role,
                       Summarize(turns[i].Text, kDropPreviewBytes));
  }
  // A dry run ends before the guard, so it never queries the plugin, and it returns true so that a
  // sweep counts the conversation under "would repair".
  if (!flags.Apply) {
    out << "store root: " << flags.Store << "\n"
        << "backup would be written under " << ResolveRepairBackupDir(flags.Store, flags.BackupDir)
        << "\n"
        << "dry run only (default); rerun with --apply to write the repair\n";
    return true;
  }
  // The guard comes before the backup, so a refusal leaves no backup file behind.
  TV_TRY(guard.Check());
  // One time serves both the backup's file name and the event's timestamp, so the two can be
  // matched later.
  const base::Time now = base::RealClock().Now().UTC();
  // The event is appended only after the whole log has been copied and the copy closed without
  // error.
  auto backup = BackupConversationEventLog(store, flags.Store, flags.BackupDir, id, now);
  if (!backup) {
    return std::unexpected(Errorf("backing up event log for {}: {}", id, base::W(backup.error())));
  }
  out << "backed up event log to " << *backup << "\n";
  tcf::ConversationPayload repaired;
  repaired.Format = tcf::kFormatConversationV1;
  repaired.Events = std::move(collapsed);
  repaired.Attachments = payload.Attachments;
  // The attachment entries are carried over, but their inline bytes are emptied so that they are
  // not encoded into the new event.
  for (tcf::Attachment& a : repaired.Attachments) a.Data.clear();
  auto encoded = tcf::EncodePayload(repaired);
  if (!encoded) {
    return std::unexpected(
        Errorf("encoding repaired payload for {}: {}", id, base::W(encoded.error())));
  }
  tcf::Event ev;
  ev.EventID = tcf::NewID();
  ev.ArtifactID = id;
  ev.Type = tcf::kEventTypeUpdate;
  ev.Timestamp = now;
  // Stays empty unless --device-id was given, in which case the repaired head is not eligible for
  // the outbound sweep.
  ev.Provenance.DeviceID = flags.DeviceID;
  ev.Provenance.SourceAgent = kRepairAgent;
  ev.Provenance.AdapterVersion = kRepairAgent;
  ev.Payload = std::move(*encoded);
  ev.ParentHash = MainHeadParent(folded->Head);
  ev.Branch = tcf::kMainBranch;
  ev.EventTags = {kRepairTag};
  // A failure here leaves the backup file in place; a rerun writes another one under a new stamp.
  if (Error err = store.AppendEventWithRefreshedParent(tcf::kKindConversation, std::move(ev))) {
    return std::unexpected(Errorf("appending repaired event for {}: {}", id, base::W(err)));
  }
  out << "repair applied\n";
  return true;
}

// Goes through the ids in sorted order, so that output from two runs can be compared. A
// conversation that fails is reported and counted while the sweep moves on, and repairs already
// written stay written.
Error RepairAllConversations(std::ostream& out, tcf::Store& store, RepairPeerGuardState& guard) {
  auto listed = store.ListArtifacts(tcf::kKindConversation);
  if (!listed) return Errorf("listing conversations: {}", base::W(listed.error()));
  std::vector<std::string> ids;
  for (const tcf::Artifact& a : *listed) ids.push_back(a.ArtifactID);
  std::sort(ids.begin(), ids.end());
  size_t changed = 0, failed = 0;
  for (const std::string& id : ids) {
    auto r = RepairOneConversation(out, store, id, guard, true);
    if (!r) {
      // A refusal holds for the whole run, because the guard keeps its answer and would refuse
      // every later write as well. It ends the sweep at once, without the summary.
      if (base::Is(r.error(), ErrCheckPeersRefused())) return r.error();
      out << fmt::format("artifact {}: SKIPPED \u2014 {}\n", id, r.error().Message());
      ++failed;
      continue;
    }
    if (*r) ++changed;
  }
  out << fmt::format("\nscanned {} conversation{}; {} {}; could not inspect {}\n", ids.size(),
                     Plural(ids.size()), guard.Flags.Apply ? "repaired" : "would repair", changed,
                     failed);
  // A single failure makes the whole sweep return an error, after the summary. With 5 scanned, 2
  // changed and 1 failed under --apply, the summary says "repaired 2; could not inspect 1" and the
  // error follows.
  if (failed > 0) return Errorf("{} conversation{} could not be inspected", failed, Plural(failed));
  return {};
}

Error RunRepairConversation(Invocation& inv, const RepairFlags& flags) {
  // The sides are equal exactly in the two bad cases: no id and no --all gives true == true, an id
  // together with --all gives false == false.
  if (inv.Args.empty() == !flags.All) {
    return base::NewError(
        "repair conversation takes either one artifact id or --all, not both and not neither");
  }
  if (flags.CheckPeers && !flags.Apply) {
    return base::NewError(
        "--check-peers guards --apply; add --apply, or drop --check-peers for a dry run");
  }
  // As --check-peers has just been shown to require --apply, this makes --force require both.
  if (flags.Force && !flags.CheckPeers) {
    return base::NewError(
        "--force only overrides the --check-peers refusal; add --check-peers (or drop --force)");
  }
  // Declared outside the branch so that the lock is held until the repair is over, not just until
  // the branch ends. A dry run takes no lock and can be run beside a working daemon.
  daemon::Lock lock;
  if (flags.Apply) {
    // The lock file is looked up in --state-dir, so it says something only about a daemon that
    // uses the same directory.
    auto held =
        daemon::Acquire(base::filepath::Join({flags.StateDir, daemon::kDaemonLockFileName}));
    if (!held) {
      return Errorf(
          "refusing to repair while the daemon may be running: stop it first (is it running with "
          "a different --state-dir?): {}",
          base::W(held.error()));
    }
    lock = std::move(*held);
  }
  tcf::Store store(flags.Store);
  // One guard serves the whole run, which is what limits the peer query to one. The braces matter:
  // in aggregate initialization with braces, a temporary bound to the reference member Ctx lives
  // as long as guard, which parentheses would not ensure.
  RepairPeerGuardState guard{base::Background(), inv.Out, flags, false, {}};
  // Errors are gathered here and not returned at once, so that both paths reach the explicit
  // release of the lock.
  Error err;
  if (flags.All) {
    err = RepairAllConversations(inv.Out, store, guard);
  } else if (auto r = RepairOneConversation(inv.Out, store, inv.Args[0], guard, false); !r) {
    err = r.error();
  }
  (void)lock.Release();
  return err;
}

}  // namespace

const Error& ErrCheckPeersRefused() {
  // A function-local static is built on first use and gives each caller the same object, so the
  // guard can wrap it and the sweep can test for it.
  static const Error kErr = base::NewError("--check-peers refused the apply");
  return kErr;
}

// Answers from the plugin's own status, but launches it only after the configured executable has
// passed two checks. An error at any step is returned to the caller, and the peer guard turns it
// into a refusal.
base::Result<RemotePairing> QueryConfiguredRemotePluginPairing(const base::Context& ctx,
                                                               const std::string& state_dir) {
  auto cfg = daemon::LoadConfig(ConfigPathIn(state_dir));
  if (!cfg) return std::unexpected(Errorf("load daemon configuration: {}", base::W(cfg.error())));
  // The configuration is read from the directory passed in, but a state directory named inside it
  // takes over from there on and decides where the trust root lies.
  std::string dir = state_dir;
  if (!cfg->StateDir.empty()) {
    TV_ASSIGN_OR_RETURN(dir, base::filepath::Abs(cfg->StateDir));
  }
  const std::string exe = cfg->Remote.Executable;
  // Without a configured plugin there is nothing to verify or launch, so this is a successful,
  // default pairing answer and not an error.
  if (exe.empty()) return RemotePairing{};
  std::vector<std::string> env;
  // environ ends with a null pointer and may itself be null, hence both tests. The copy goes to
  // the verifier parts and to the status query alike.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  remote::assembly::RelayRemoteParts parts(plugin::compiledtrust::ProgramTrust(), env);
  auto verified = parts.VerifyWithCompiledTrust(exe);
  if (!verified) {
    return std::unexpected(
        Errorf("verify configured remote plugin: {}", base::W(verified.error())));
  }
  const std::string trust_root = base::filepath::Join({dir, daemon::kRemoteTrustDirName});
  // The pin check takes the result of the verification above, so the two cannot be swapped, and
  // both must succeed before the preparer is built.
  if (Error err = parts.VerifyPinned(trust_root, exe, *verified)) {
    return std::unexpected(Errorf("authorize configured remote plugin: {}", base::W(err)));
  }
  // The preparer launches only the configured path, pinned to the verified binary.
  daemon::CommandPreparer prepare = daemon::NewRemoteCommandPreparer(exe, trust_root, parts);
  auto status = remote::assembly::QueryPluginStatusChecked(ctx, exe, prepare, env);
  if (!status) {
    return std::unexpected(
        Errorf("query configured remote plugin status: {}", base::W(status.error())));
  }
  return RemotePairing{status->Paired, status->DeviceID};
}

// Has to pick the same events as ExtractTextTurns, because masks and identities are matched to
// turns by position alone. A user or assistant turn whose joined text normalizes to nothing is
// therefore not visible and counts as a non-turn event.
bool IsVisibleTurnEvent(const tcf::ConversationEvent& event) {
  if (event.Type != "turn" || (event.Role != "user" && event.Role != "assistant")) return false;
  return tcf::NormalizeTextTurn(event.Role, tcf::JoinTextBlocks(event.Content)).has_value();
}

// Builds one comparison key per visible turn from the JSON of the whole event, so two turns with
// equal text but different timestamps get different keys. If fewer than count are found, the
// shorter result makes ReplayedTurnBlockKeepMask drop nothing.
std::vector<std::string> VisibleTurnIdentities(std::span<const tcf::ConversationEvent> events,
                                               size_t count) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < events.size() && ids.size() < count; ++i) {
    if (!IsVisibleTurnEvent(events[i])) continue;
    auto json = base::EncodeJson(events[i]);
    // An event that cannot be encoded gets a key that matches no other: JSON text never starts
    // with a NUL byte, and the index differs per event. The NUL is built with a length because a
    // plain literal would end at it.
    ids.push_back(json ? std::move(*json)
                       : std::string(1, '\0') + "unencodable#" + std::to_string(i));
  }
  return ids;
}

// Finds runs of turns that replay an earlier run and marks the later copy as dropped. Each
// position is compared with the first occurrence of its identity only.
std::vector<bool> ReplayedTurnBlockKeepMask(std::span<const tcf::TextTurn> turns,
                                            std::span<const std::string> identities) {
  const size_t n = turns.size();
  std::vector<bool> keep(n, true);
  // Without exactly one identity per turn the positions cannot be matched, so everything is kept.
  if (identities.size() != n) return keep;
  std::map<std::string_view, size_t> first;
  // try_emplace leaves an existing entry alone, so the map holds the earliest index for each
  // identity. Its keys are views into identities and copy no text.
  for (size_t i = 0; i < n; ++i) first.try_emplace(identities[i], i);
  size_t a = 0;
  while (a < n) {
    const size_t b = first.at(identities[a]);
    if (b == a) {
      ++a;
      continue;
    }
    // The run grows while both sides match, and b + len < a stops the earlier run from reaching
    // into its own copy. For A B A B A B, a = 2 matches b = 0 with length 2 and drops 2 and 3;
    // then a = 4 matches 0 again and drops 4 and 5.
    size_t len = 0;
    while (a + len < n && b + len < a && identities[a + len] == identities[b + len]) ++len;
    bool has_user = false;
    for (size_t k = a; k < a + len; ++k) has_user = has_user || turns[k].Role == "user";
    // A single repeated turn, or a run of assistant turns only, is not taken as a replay. It is
    // kept here, and the search resumes one turn further on, so that a longer run starting there
    // can still be found.
    if (len >= 2 && has_user) {
      for (size_t k = a; k < a + len; ++k) keep[k] = false;
      a += len;
    } else {
      ++a;
    }
  }
  return keep;
}

// Applies three rules in order, each seeing only what the previous ones kept: replayed blocks,
// adjacent repeats, then a repeated question at the very end. The result has one entry per turn of
// ExtractTextTurns.
std::vector<bool> ConversationTurnKeepMask(std::span<const tcf::ConversationEvent> events) {
  const std::vector<tcf::TextTurn> turns = tcf::ExtractTextTurns(events);
  std::vector<bool> keep =
      ReplayedTurnBlockKeepMask(turns, VisibleTurnIdentities(events, turns.size()));
  // Adjacent repeats by role and text; the turns between that were already dropped do not count.
  std::optional<size_t> last;
  for (size_t i = 0; i < turns.size(); ++i) {
    if (!keep[i]) continue;
    // last stays on the kept turn when a repeat is dropped, so a third copy is dropped too. In Q A
    // Q A A, where only the fifth turn has a new timestamp, the block rule drops 2 and 3, and turn
    // 4 then meets turn 1 and goes as well.
    if (last && turns[i] == turns[*last]) {
      keep[i] = false;
    } else {
      last = i;
    }
  }
  // The last kept turn, when it is a user turn that repeats an earlier kept user turn.
  std::optional<size_t> tail;
  // The test decrements after comparing, so the unsigned index counts down to 0 without wrapping,
  // and an empty list leaves tail unset.
  for (size_t i = turns.size(); i-- > 0;) {
    if (keep[i]) {
      tail = i;
      break;
    }
  }
  if (!tail || *tail == 0 || turns[*tail].Role != "user") return keep;
  // Only the text has to match, and the earlier question may lie far back. User "a", assistant
  // "b", user "a" loses its last turn; the turn that then becomes last is not tested in its turn.
  for (size_t j = 0; j < *tail; ++j) {
    if (keep[j] && turns[j].Role == "user" && turns[j].Text == turns[*tail].Text) {
      keep[*tail] = false;
      break;
    }
  }
  return keep;
}

std::pair<std::vector<tcf::TextTurn>, bool> CollapseDuplicateConversationTurns(
    std::span<const tcf::ConversationEvent> events) {
  const std::vector<tcf::TextTurn> turns = tcf::ExtractTextTurns(events);
  const std::vector<bool> keep = ConversationTurnKeepMask(events);
  std::vector<tcf::TextTurn> kept;
  for (size_t i = 0; i < turns.size(); ++i) {
    if (keep[i]) kept.push_back(turns[i]);
  }
  // std::move is only a cast here; the pair's constructor empties kept after both arguments are
  // evaluated, so the size compared is still the full one.
  return {std::move(kept), kept.size() != turns.size()};
}

// Applies the turn mask to the event list: events that are not visible turns are copied in place,
// and k links each visible one to its mask entry.
std::pair<std::vector<tcf::ConversationEvent>, bool> CollapseConversationEvents(
    std::span<const tcf::ConversationEvent> events) {
  const std::vector<bool> keep = ConversationTurnKeepMask(events);
  std::vector<tcf::ConversationEvent> out;
  size_t k = 0;
  bool changed = false;
  for (const tcf::ConversationEvent& ev : events) {
    if (!IsVisibleTurnEvent(ev)) {
      out.push_back(ev);
      continue;
    }
    // More visible events than mask entries means the two no longer line up, so the whole input is
    // returned unchanged instead of a half-filtered list.
    if (k >= keep.size()) return {{events.begin(), events.end()}, false};
    // k moves on for kept and dropped turns alike. With a mask of keep, drop and the events turn,
    // tool call, turn, the output is the first turn and the tool call.
    if (keep[k++]) {
      out.push_back(ev);
    } else {
      changed = true;
    }
  }
  return {std::move(out), changed};
}

std::vector<std::string> DuplicateNonTurnEventNotes(
    std::span<const tcf::ConversationEvent> events) {
  struct Seen {
    std::string Type;
    int Repeats = 0;
  };
  std::map<std::string, Seen> seen;
  // Points at keys inside seen, which works because std::map never moves its nodes when more are
  // inserted.
  std::vector<const std::string*> reported;
  for (const tcf::ConversationEvent& ev : events) {
    if (IsVisibleTurnEvent(ev)) continue;
    auto json = base::EncodeJson(ev);
    if (!json) continue;
    auto [it, fresh] = seen.try_emplace(std::move(*json), Seen{ev.Type, 0});
    if (fresh) continue;
    // The post-increment is 0 only on the first repeat, so each event is reported once, in the
    // order in which repeats turn up. Three equal events end with Repeats at 2, the number of
    // extra copies.
    if (it->second.Repeats++ == 0) reported.push_back(&it->first);
  }
  std::vector<std::string> notes;
  for (const std::string* key : reported) {
    const Seen& s = seen.at(*key);
    notes.push_back(fmt::format(
        "note: {} event repeated {} extra time(s) \u2014 reported only, never dropped by repair",
        s.Type, s.Repeats));
  }
  return notes;
}

// Scans every event in the log and returns each branch name once, in order of first appearance. An
// event with no branch name counts as main.
base::Result<std::vector<std::string>> SideBranchNames(const tcf::Store& store,
                                                       const std::string& artifact_id) {
  TV_ASSIGN_OR_RETURN(std::vector<tcf::Event> events,
                      store.ReadEvents(tcf::kKindConversation, artifact_id));
  std::vector<std::string> names;
  for (const tcf::Event& ev : events) {
    if (ev.Branch.empty() || ev.Branch == tcf::kMainBranch) continue;
    if (std::find(names.begin(), names.end(), ev.Branch) == names.end()) names.push_back(ev.Branch);
  }
  return names;
}

std::string ResolveRepairBackupDir(const std::string& store_root, const std::string& backup_dir) {
  if (!backup_dir.empty()) return backup_dir;
  // The default lies next to the store root and not inside it: /data/store gives
  // /data/torvelin-repair-backups.
  return base::filepath::Join({base::filepath::Dir(store_root), kBackupDirName});
}

// Copies the log byte for byte without parsing it, and returns the path only once the copy has
// been closed without error. A failed copy may leave a partial file behind.
base::Result<std::string> BackupConversationEventLog(const tcf::Store& store,
                                                     const std::string& store_root,
                                                     const std::string& backup_dir,
                                                     const std::string& artifact_id,
                                                     base::Time now) {
  auto opened = store.OpenEventLog(tcf::kKindConversation, artifact_id);
  if (!opened) return std::unexpected(Errorf("reading event log: {}", base::W(opened.error())));
  // Opening can succeed and still yield no log, which has to be caught before the pointer is
  // dereferenced below.
  if (!*opened) {
    return std::unexpected(Errorf("reading event log: {}", base::W(base::ErrNotExist)));
  }
  platform::File& log = **opened;
  const std::string dir = ResolveRepairBackupDir(store_root, backup_dir);
  if (Error err = base::MkdirAll(dir, 0700)) {
    return std::unexpected(Errorf("creating backup directory {}: {}", dir, base::W(err)));
  }
  const std::string path =
      base::filepath::Join({dir, fmt::format("{}-{}.jsonl", artifact_id, BackupStamp(now))});
  // O_EXCL makes an existing file of that name an error, so no earlier backup is overwritten, and
  // O_NOFOLLOW refuses a symbolic link in its place. Mode 0600, like 0700 on a new directory,
  // limits the conversation text to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        Errorf("creating backup file {}: {}", path, base::W(base::SysError(errno))));
  }
  platform::File out(platform::UniqueFd(fd), path);
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto n = log.Read(buf);
    if (!n) return std::unexpected(Errorf("writing backup {}: {}", path, base::W(n.error())));
    if (*n == 0) break;
    // Only the bytes just read are written, as the last chunk is usually shorter than the buffer:
    // with full reads, a 70000-byte log arrives as 65536 and then 4464.
    if (Error err = out.Write(std::string_view(buf.data(), *n))) {
      return std::unexpected(Errorf("writing backup {}: {}", path, base::W(err)));
    }
  }
  // Closed explicitly, since a write error may surface only at close and would be lost in a
  // destructor.
  if (Error err = out.Close()) {
    return std::unexpected(Errorf("closing backup {}: {}", path, base::W(err)));
  }
  return path;
}

void AddRepairCommands(Command& root, RepairFlags& flags) {
  Command& repair = root.Add("repair", "Offline canonical-store repair commands");
  // The argument rule accepts zero or one id because the right number depends on --all, which
  // RunRepairConversation checks. The handler holds flags by reference, so they must outlive the
  // command tree.
  Command& conv = repair.Add(
      "conversation [artifact-id]",
      "Collapse echo-duplicated turns in a conversation's main-branch head", ArgRule::Range(0, 1),
      [&flags](Invocation& inv) { return RunRepairConversation(inv, flags); });
  conv.Long =
      "Collapse echo-duplicated turns in a conversation's main-branch head.\n\n"
      "A continuation bug could copy turns onto an agent's native session and import them a\n"
      "second time, echoing a question, an answer or a whole exchange back into the thread.\n"
      "Three shapes are collapsed:\n"
      "  - a repeated block: two or more turns, one of them the user's, that reproduce an\n"
      "    earlier run exactly (bodies and timestamps);\n"
      "  - an adjacent repeat: a turn with the role and text of the turn kept just before it;\n"
      "  - a trailing repeated user turn: the last turn is the user's and repeats an earlier\n"
      "    question.\n"
      "Every other repeat is legitimate and never touched. Events that are not visible turns\n"
      "(tool calls, tool results, system notes) are never dropped; their exact duplicates are\n"
      "only reported.\n\n"
      "By default the proposed collapse is printed. --apply backs up the event log and commits\n"
      "the collapsed turns as one new canonical event. Only the main branch is inspected.\n"
      "--all sweeps every conversation in the store.\n\n"
      "Duplicated threads do not converge on their own: repair every device with every daemon\n"
      "stopped before any of them restarts. Without --device-id the repaired head is not\n"
      "eligible for the outbound sweep.\n\n"
      "--apply proves only that this device's daemon is stopped. --check-peers also asks the\n"
      "cloud plugin for its pairing state (the same --status path \"torvelin remote status\"\n"
      "relies on) and refuses while a live pairing is reported; --force overrides that refusal.";
  conv.Flags().String("store", &flags.Store, "Canonical store root directory");
  conv.Flags().Bool(
      "apply", &flags.Apply,
      "Write the repair instead of only printing the proposed collapse (default: dry run)");
  conv.Flags().String(
      "backup-dir", &flags.BackupDir,
      "Directory for the pre-repair event-log backup (default: a directory beside --store)");
  conv.Flags().Bool("all", &flags.All,
                    "Sweep every conversation in the store instead of one artifact id");
  conv.Flags().String(
      "device-id", &flags.DeviceID,
      "Stamp this device id on the repair event so the repaired head can be republished");
  conv.Flags().String("state-dir", &flags.StateDir,
                      "Daemon state directory, used to prove the daemon is stopped before --apply "
                      "and to resolve the plugin --check-peers queries");
  conv.Flags().Bool("check-peers", &flags.CheckPeers,
                    "With --apply: refuse to write while the cloud plugin reports a live relay "
                    "pairing (other devices may be running)");
  conv.Flags().Bool("force", &flags.Force,
                    "Override the --check-peers refusal after confirming by hand that every peer "
                    "daemon is stopped");
  // The materialization command joins the same repair parent and is handed the same flags object.
  AddRepairMaterializationCommand(repair, flags);
}

}  // namespace torvelin::cli
