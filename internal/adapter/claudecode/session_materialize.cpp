#include "internal/adapter/claudecode/session_materialize.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/row_codec.h"
#include "internal/adapter/claudecode/session_files.h"
#include "internal/adapter/claudecode/session_graph.h"
#include "internal/adapter/conversation_events.h"
#include "internal/adapter/session_title.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/sys_calls.h"

namespace torvelin::adapter::claudecode {

namespace fp = base::filepath;

namespace {

constexpr int kWriteAttempts = 4;
constexpr size_t kFirstLineLimit = 8388608;

sessionWriteOutcome success() { return {true, "", "", std::nullopt, {}}; }
sessionWriteOutcome decline(std::string reason) {
  return {false, std::move(reason), "", std::nullopt, {}};
}

// The outcome with the write it made, when the file after it is what was there before (none for
// a new file) with only this write's bytes behind it.
sessionWriteOutcome WithWrite(sessionWriteOutcome out, const platform::FileInfo* before,
                              const platform::FileInfo& after, size_t bytes) {
  const int64_t was = before != nullptr ? before->size : 0;
  if (!out.ok || after.size != was + static_cast<int64_t>(bytes) ||
      (before != nullptr && !before->SameNode(after))) {
    return out;
  }
  out.written = WrittenSession{before == nullptr, was, before != nullptr ? before->mtime_ns : 0,
                               after.size, after.mtime_ns};
  out.after = after;
  return out;
}

// Verify: a fresh snapshot must show exactly the thread.
base::Result<sessionWriteOutcome> verify(const std::string& path, const TextTurnList& turns,
                                         const std::string& session_id,
                                         const std::string& artifact_id,
                                         const std::string& branch_id) {
  auto snap = readClaudeSessionSnapshot(path);
  if (!snap) return std::unexpected(snap.error());
  if (!snap->present || snap->raced) return decline(DeclineRace);
  if (claudeSessionMatches(snap->bytes, turns, session_id, artifact_id, branch_id)) {
    return success();
  }
  return decline(
      classifyClaudeMirrorDecline(snap->bytes, turns, session_id, artifact_id, branch_id));
}

// Rewrites a generated session whose turns fell out of step with the thread when its visible
// turns are still a subsequence of the thread's (a turn was inserted): the complete session
// replaces it, guarded by the judged snapshot. Forked sessions are left to the forked-mirror
// repair.
base::Result<bool> rebuildDivergedClaudeMirror(
    const std::string& path, const claudeSessionSnapshot& judged, const claudeSessionBuilder& build,
    const TextTurnList& turns, const std::string& session_id, const std::string& artifact_id,
    const std::string& branch_id, const claudeRepairPolicy& policy) {
  // A last row still being written belongs to a writer that is not done: rewriting now would
  // cut it off (or have its end land in the middle of ours).
  if (judged.bytes.empty() || judged.bytes.back() != '\n') return false;
  auto ref = claudeSessionThreadRef(judged.bytes);
  if (!ref || !threadRefNames(*ref, artifact_id, branch_id)) return false;
  if (claudeSessionThreadID(judged.bytes) != session_id) return false;
  auto leaf = parseClaudeVisibleLeaf(judged.bytes);
  if (!leaf) return false;
  if (!leaf->spans()) {
    if (!policy.forkedRepair || leaf->turns.empty()) return false;
    auto contained = claudeMirrorRowsContained(judged.bytes, turns);
    if (!contained.contained) return false;
    auto uuids =
        claudeRebuildUUIDs(session_id, turns.size(), contained.turnUUIDs, contained.bridgeRows);
    return repairForkedClaudeMirror(path, judged, session_id, build(uuids, contained.bridgeRows),
                                    turns, artifact_id, branch_id, policy);
  }
  if (leaf->turns.empty() || turns.size() < leaf->turns.size() ||
      !textTurnsSubsequence(leaf->turns, turns)) {
    return false;
  }
  // The guard re-checks node, size and bytes against the judged snapshot immediately before the
  // swap, and puts the old file back if a write slipped in.
  auto wrote =
      rewriteClaudeSessionIfSnapshotCurrent(path, judged.bytes, judged.info, build({}, {}));
  if (!wrote) return std::unexpected(wrote.error());
  if (!wrote->written || wrote->raced) return false;
  auto fresh = readClaudeSessionSnapshot(path);
  if (!fresh) return std::unexpected(fresh.error());
  if (!fresh->present || fresh->raced) return false;
  return claudeSessionMatches(fresh->bytes, turns, session_id, artifact_id, branch_id);
}

void upsertDesktopAndQuarantine(const Adapter& a, const std::string& artifact_id,
                                const claudeSessionPlan& plan, const std::string& title) {
  // The desktop app lists the session once its catalog has a record of it. The rows' times
  // are the base time plus their index in seconds: the last row's is the last activity.
  const auto last = static_cast<std::int64_t>(plan.turns.empty() ? 0 : plan.turns.size() - 1);
  a.bestEffortUpsertDesktopSession(plan.sessionID, title, plan.cwd,
                                   plan.base.Add(std::chrono::seconds(last)));
  bestEffortQuarantineClaudeThreadDuplicates(a, artifact_id, plan);
}

std::string sourceAgentOf(const tcf::Artifact& artifact, const tcf::Event& event) {
  if (!event.Provenance.SourceAgent.empty()) return event.Provenance.SourceAgent;
  return artifact.RemoteSourceAgent;
}

}  // namespace

bool claudeSessionMatches(std::string_view bytes, const TextTurnList& turns,
                          std::string_view session_id, std::string_view artifact_id,
                          std::string_view branch_id) {
  auto ref = claudeSessionThreadRef(bytes);
  if (!ref || !threadRefNames(*ref, artifact_id, branch_id)) return false;
  if (claudeSessionThreadID(bytes) != session_id) return false;
  auto leaf = parseClaudeVisibleLeaf(bytes);
  if (!leaf || !leaf->spans() || leaf->turns != turns) return false;
  return claudeSyntheticBaseMatches(turns, *ref);
}

std::string classifyClaudeMirrorDecline(std::string_view bytes, const TextTurnList& turns,
                                        std::string_view session_id, std::string_view artifact_id,
                                        std::string_view branch_id) {
  if (bytes.empty()) return DeclineGraphMalformed;
  if (bytes.back() != '\n') return DeclineRace;
  auto ref = claudeSessionThreadRef(bytes);
  if (!ref || !threadRefNames(*ref, artifact_id, branch_id)) return DeclineGraphMalformed;
  if (claudeSessionThreadID(bytes) != session_id) return DeclineGraphMalformed;
  auto leaf = parseClaudeVisibleLeaf(bytes);
  if (!leaf) return DeclineGraphMalformed;
  if (!leaf->spans()) return unspannedReason(leaf->forked);
  if (!claudeSyntheticBaseMatches(leaf->turns, *ref)) return DeclineMirrorDiverged;
  if (leaf->turns == turns) return DeclineRace;
  if (textTurnsPrefixOrEqual(turns, leaf->turns)) return DeclineNativeAhead;
  if (textTurnsPrefixOrEqual(leaf->turns, turns)) return DeclineRace;
  return DeclineMirrorDiverged;
}

base::Result<sessionWriteOutcome> writeClaudeConversationSession(
    const std::string& path, const claudeSessionBuilder& build, const TextTurnList& turns,
    const std::string& session_id, const std::string& artifact_id, const std::string& branch_id,
    const std::string& cwd, const base::Time& base, const claudeRepairPolicy& policy) {
  // The whole session is rendered only for a new or emptied file.
  std::optional<std::string> whole;
  auto content = [&]() -> const std::string& {
    if (!whole) whole = build({}, {});
    return *whole;
  };
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    auto snap = readClaudeSessionSnapshot(path);
    if (!snap) return std::unexpected(snap.error());
    if (snap->raced) continue;
    if (snap->present && !snap->bytes.empty()) {
      if (claudeSessionMatches(snap->bytes, turns, session_id, artifact_id, branch_id)) {
        return success();
      }
      auto appendix =
          claudeSessionAppendix(snap->bytes, turns, session_id, artifact_id, branch_id, cwd, base);
      if (appendix && !appendix->empty()) {
        auto wrote = appendClaudeSessionIfSnapshotCurrent(path, snap->bytes, snap->info, *appendix);
        if (!wrote) return std::unexpected(wrote.error());
        if (!wrote->written) return decline(DeclineRace);
        auto verified = verify(path, turns, session_id, artifact_id, branch_id);
        if (!verified) return verified;
        return WithWrite(std::move(*verified), &snap->info, wrote->after, appendix->size());
      }
      auto rebuilt = rebuildDivergedClaudeMirror(path, *snap, build, turns, session_id, artifact_id,
                                                 branch_id, policy);
      if (!rebuilt) return std::unexpected(rebuilt.error());
      if (*rebuilt) return success();
      return decline(
          classifyClaudeMirrorDecline(snap->bytes, turns, session_id, artifact_id, branch_id));
    }
    if (snap->present) {
      auto wrote = rewriteClaudeSessionIfSnapshotCurrent(path, snap->bytes, snap->info, content());
      if (!wrote) return std::unexpected(wrote.error());
      if (wrote->written && !wrote->raced) {
        return verify(path, turns, session_id, artifact_id, branch_id);
      }
      continue;
    }
    platform::FileInfo made;
    auto created = writeClaudeSessionExclusive(path, content(), 0644, &made);
    if (!created) return std::unexpected(created.error());
    if (*created) {
      auto verified = verify(path, turns, session_id, artifact_id, branch_id);
      if (!verified) return verified;
      return WithWrite(std::move(*verified), nullptr, made, content().size());
    }
  }
  return decline(DeclineRace);
}

base::Result<sessionWriteOutcome> writeClaudeNativeConversationSession(
    const Adapter& a, const std::string& origin_path, const TextTurnList& turns,
    const std::string& session_id, const std::string& cwd, const base::Time& base) {
  auto local = localConversationSourcePath(a, origin_path);
  if (!local || fp::Clean(*local) != fp::Clean(origin_path)) return decline(DeclineGraphMalformed);
  sessionWriteOutcome out;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    auto snap = readClaudeSessionSnapshot(origin_path);
    if (!snap) return std::unexpected(snap.error());
    if (snap->raced) continue;
    if (!snap->present) return decline(DeclineRace);
    auto [state, end] = encodeCanonicalInto(snap->bytes, 0, {});
    if (!state.lastCWD.empty()) out.originCWD = state.lastCWD;
    if (!base::TrimSpace(std::string_view(snap->bytes).substr(static_cast<size_t>(end))).empty()) {
      out.reason = DeclineRace;
      return out;
    }
    if (state.sessionID != session_id) {
      out.reason = DeclineGraphMalformed;
      return out;
    }
    auto leaf = parseClaudeVisibleLeaf(snap->bytes);
    if (!leaf) {
      out.reason = DeclineGraphMalformed;
      return out;
    }
    if (!leaf->spans()) {
      out.reason = unspannedReason(leaf->forked);
      return out;
    }
    if (leaf->turns == turns) {
      out.ok = true;
      return out;
    }
    if (textTurnsPrefixOrEqual(leaf->turns, turns)) {
      const size_t first = leaf->turns.size();
      TextTurnList missing(turns.begin() + static_cast<std::ptrdiff_t>(first), turns.end());
      const std::string row_cwd = out.originCWD.empty() ? cwd : out.originCWD;
      std::string rows = transcodeClaudeTurnAppend(missing, session_id, "", "", false, turns,
                                                   static_cast<int64_t>(first), row_cwd, base,
                                                   leaf->leafTurnUUID, lastUserTurnText(turns));
      auto wrote = appendClaudeSessionIfSnapshotCurrent(origin_path, snap->bytes, snap->info, rows);
      if (!wrote) return std::unexpected(wrote.error());
      continue;
    }
    out.reason = textTurnsPrefixOrEqual(turns, leaf->turns) ? DeclineNativeAhead : DeclineDiverged;
    return out;
  }
  out.reason = DeclineRace;
  return out;
}

namespace {

// The first non-empty line names this thread branch and the file's own session ID.
bool firstRowBelongsToThread(std::string_view bytes, const std::string& path,
                             const std::string& artifact_id, const std::string& branch_id) {
  std::string_view first;
  size_t pos = 0;
  while (pos < bytes.size() && first.empty()) {
    size_t nl = bytes.find('\n', pos);
    std::string_view line =
        bytes.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() > kFirstLineLimit) return false;
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    first = base::TrimSpace(line);
  }
  if (first.empty()) return false;
  struct firstRow {
    std::string sessionId;
    std::string torvelinThreadId;
    std::string torvelinBranchId;
    static constexpr auto Fields() {
      using base::Field;
      return std::tuple{Field("sessionId", &firstRow::sessionId),
                        Field("torvelinThreadId", &firstRow::torvelinThreadId),
                        Field("torvelinBranchId", &firstRow::torvelinBranchId)};
    }
  } row;
  if (base::DecodeJson(first, &row, RowReadOptions())) return false;
  const std::string name = fp::Base(path);
  const std::string stem = name.substr(0, name.size() - fp::Ext(name).size());
  return row.torvelinThreadId == artifact_id &&
         normalizeClaudeBranchID(row.torvelinBranchId) == normalizeClaudeBranchID(branch_id) &&
         !row.sessionId.empty() && row.sessionId == stem;
}

// Moves from to to, or to the same name prefixed with the time in nanoseconds when to exists;
// never replaces a file.
void moveIntoQuarantine(const std::string& from, const std::string& folder,
                        const std::string& name) {
  auto sys = platform::Sys();
  std::string to = fp::Join({folder, name});
  if (sys->Renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ||
      errno != EEXIST) {
    return;
  }
  to = fp::Join({folder, fmt::format("{}-{}", base::RealClock().Now().UnixNanos(), name)});
  (void)sys->Renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

}  // namespace

bool claudeGeneratedSessionBelongsToThread(const std::string& path, const std::string& artifact_id,
                                           const std::string& branch_id) {
  auto snap = readClaudeSessionSnapshot(path);
  return snap && snap->present &&
         firstRowBelongsToThread(snap->bytes, path, artifact_id, branch_id);
}

void bestEffortQuarantineClaudeThreadDuplicates(const Adapter& a, const std::string& artifact_id,
                                                const claudeSessionPlan& plan) {
  const std::string folder = fp::Dir(plan.generatedPath);
  auto dir = platform::OpenDirPath(folder);
  if (!dir) return;
  auto written = fp::Abs(plan.path);
  if (!written) return;
  auto listing = platform::ReadDirFd(dir->get());
  const std::string quarantine = mirrorPreimageDir(a, artifact_id);
  for (const auto& entry : listing.entries) {
    if (entry.kind == platform::NodeKind::kDirectory || !entry.name.ends_with(".jsonl")) continue;
    auto abs = fp::Abs(fp::Join({folder, entry.name}));
    if (!abs || *abs == *written) continue;
    // Read without following a link, regular files only.
    auto snap = readClaudeSessionSnapshot(*abs);
    if (!snap || !snap->present) continue;
    if (!firstRowBelongsToThread(snap->bytes, *abs, artifact_id, plan.branchID)) continue;
    auto leaf = parseClaudeVisibleLeaf(snap->bytes);
    if (!leaf || !leaf->spans() || !textTurnsPrefixOrEqual(leaf->turns, plan.turns)) continue;
    if (base::MkdirAll(quarantine, 0700)) return;
    moveIntoQuarantine(*abs, quarantine, entry.name);
  }
}

base::Result<SessionAnswer> materializeConversationSession(Adapter& a,
                                                           const tcf::Artifact& artifact,
                                                           const tcf::Event& event,
                                                           const std::string& source_agent) {
  auto planned = conversationSessionPlan(a, artifact, event);
  if (!planned) return std::unexpected(planned.error());
  if (!*planned) return SessionAnswer{"", false, DeclineOptOut};
  claudeSessionPlan plan = std::move(**planned);

  const std::string agent = source_agent.empty() ? sourceAgentOf(artifact, event) : source_agent;
  const std::string resolved =
      ResolveConversationTitle(a.HomeDir, agent, artifact.SourcePath, artifact.Name);
  const std::string display = claudeConversationDisplayTitle(plan.turns, agent, resolved);

  if (plan.fromOrigin) {
    if (!plan.originExtendable) return SessionAnswer{plan.path, false, plan.originReason};
    // An origin that went another way than the thread is rewritten only with repairs enabled.
    auto try_repair = [&](const std::string& reason) -> base::Result<SessionAnswer> {
      if (!repairableOriginReason(reason)) return SessionAnswer{plan.path, false, reason};
      auto repaired =
          repairDivergedNativeSession(plan.path, plan.turns, plan.sessionID, plan.cwd, plan.base,
                                      nativeRepairPolicy(a, artifact.ArtifactID, plan));
      if (!repaired) {
        return std::unexpected(base::Errorf("claudecode: repair diverged native session: {}",
                                            base::W(repaired.error())));
      }
      if (!*repaired) return SessionAnswer{plan.path, false, reason};
      upsertDesktopAndQuarantine(a, artifact.ArtifactID, plan, display);
      return SessionAnswer{plan.path, true, ""};
    };
    if (!plan.originCurrent) return try_repair(plan.originReason);
    auto extended = writeClaudeNativeConversationSession(a, plan.path, plan.turns, plan.sessionID,
                                                         plan.cwd, plan.base);
    if (!extended) {
      return std::unexpected(
          base::Errorf("claudecode: extend native source session: {}", base::W(extended.error())));
    }
    if (!extended->originCWD.empty()) plan.cwd = extended->originCWD;
    if (!extended->ok) return try_repair(extended->reason);
    upsertDesktopAndQuarantine(a, artifact.ArtifactID, plan, display);
    return SessionAnswer{plan.path, true, ""};
  }

  if (base::Error err = base::MkdirAll(fp::Dir(plan.path), 0755)) {
    return std::unexpected(base::Errorf("claudecode: mkdir project dir: {}", base::W(err)));
  }
  claudeSessionBuilder build = [&](const std::vector<std::string>& uuids,
                                   const std::vector<claudeBridgeRow>& bridges) {
    return transcodeToClaudeSessionWithUUIDs(plan.turns, uuids, bridges, plan.sessionID,
                                             artifact.ArtifactID, plan.branchID, plan.cwd, agent,
                                             display, plan.base);
  };
  auto wrote = writeClaudeConversationSession(
      plan.path, build, plan.turns, plan.sessionID, artifact.ArtifactID, plan.branchID, plan.cwd,
      plan.base, mirrorRepairPolicy(a, artifact.ArtifactID, plan));
  if (!wrote) {
    return std::unexpected(base::Errorf("claudecode: write session: {}", base::W(wrote.error())));
  }
  if (!wrote->ok) return SessionAnswer{plan.path, false, wrote->reason};
  a.RememberSessionWrite(plan.path, wrote->written, wrote->after);
  upsertDesktopAndQuarantine(a, artifact.ArtifactID, plan, display);
  return SessionAnswer{plan.path, true, ""};
}

}  // namespace torvelin::adapter::claudecode
