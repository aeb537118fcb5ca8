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
#include "internal/adapter/first_line.h"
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

// Rounds for both writers. A raced snapshot uses one up, and running out of them is reported as a
// race, not as an error.
constexpr int kWriteAttempts = 4;
// 8 MiB. A longer line met before the first non-empty one is settled makes the ownership check
// answer no without decoding it.
constexpr size_t kFirstLineLimit = 8388608;

SessionWriteOutcome Success() { return {true, "", "", std::nullopt, {}}; }
SessionWriteOutcome Decline(std::string reason) {
  return {false, std::move(reason), "", std::nullopt, {}};
}

// The outcome with the write it made, when the file after it is what was there before (none for
// a new file) with only this write's bytes behind it.
SessionWriteOutcome WithWrite(SessionWriteOutcome out, const platform::FileInfo* before,
                              const platform::FileInfo& after, size_t bytes) {
  const int64_t was = before != nullptr ? before->Size : 0;
  // Sizes show whether anybody else wrote too. With 1000 bytes before and 200 appended, the file
  // must now have 1200 on the same node; at 1210 the outcome is returned as it came, still
  // successful but without a write record.
  if (!out.Ok || after.Size != was + static_cast<int64_t>(bytes) ||
      (before != nullptr && !before->SameNode(after))) {
    return out;
  }
  out.Written = WrittenSession{before == nullptr, was, before != nullptr ? before->MtimeNs : 0,
                               after.Size, after.MtimeNs};
  out.After = after;
  return out;
}

// Verify: a fresh snapshot must show exactly the thread.
base::Result<SessionWriteOutcome> Verify(const std::string& path, const TextTurnList& turns,
                                         const std::string& session_id,
                                         const std::string& artifact_id,
                                         const std::string& branch_id) {
  auto snap = ReadClaudeSessionSnapshot(path);
  if (!snap) return std::unexpected(snap.error());
  // A file that vanished or changed during the read proves nothing about the write, so this is a
  // race and not a mismatch.
  if (!snap->Present || snap->Raced) return Decline(kDeclineRace);
  if (ClaudeSessionMatches(snap->Bytes, turns, session_id, artifact_id, branch_id)) {
    return Success();
  }
  return Decline(
      ClassifyClaudeMirrorDecline(snap->Bytes, turns, session_id, artifact_id, branch_id));
}

// Rewrites a generated session whose turns fell out of step with the thread when its visible
// turns are still a subsequence of the thread's (a turn was inserted): the complete session
// replaces it, guarded by the judged snapshot. Forked sessions are left to the forked-mirror
// repair.
base::Result<bool> RebuildDivergedClaudeMirror(
    const std::string& path, const ClaudeSessionSnapshot& judged, const ClaudeSessionBuilder& build,
    const TextTurnList& turns, const std::string& session_id, const std::string& artifact_id,
    const std::string& branch_id, const ClaudeRepairPolicy& policy) {
  // A last row still being written belongs to a writer that is not done: rewriting now would
  // cut it off (or have its end land in the middle of ours).
  if (judged.Bytes.empty() || judged.Bytes.back() != '\n') return false;
  // The stamped thread, branch and session ID must all be this thread's before a rewrite is
  // considered, since the rewrite replaces the complete file.
  auto ref = ClaudeSessionThreadRef(judged.Bytes);
  if (!ref || !ThreadRefNames(*ref, artifact_id, branch_id)) return false;
  if (ClaudeSessionThreadID(judged.Bytes) != session_id) return false;
  auto leaf = ParseClaudeVisibleLeaf(judged.Bytes);
  if (!leaf) return false;
  // A chain that does not span the graph is rewritten only if the policy allows it and the thread
  // contains the file's rows. The uuids and bridge rows found there go into the new render, so it
  // is not built from the thread alone.
  if (!leaf->Spans()) {
    if (!policy.ForkedRepair || leaf->Turns.empty()) return false;
    auto contained = ClaudeMirrorRowsContained(judged.Bytes, turns);
    if (!contained.Contained) return false;
    auto uuids =
        ClaudeRebuildUUIDs(session_id, turns.size(), contained.TurnUUIDs, contained.BridgeRows);
    return RepairForkedClaudeMirror(path, judged, session_id, build(uuids, contained.BridgeRows),
                                    turns, artifact_id, branch_id, policy);
  }
  // The thread must hold every visible turn in the same order. A file with q1, r1, q3 may be
  // replaced by a thread q1, r1, q2, q3, but a file with a turn the thread lacks may not, because
  // the rewrite would drop that turn.
  if (leaf->Turns.empty() || turns.size() < leaf->Turns.size() ||
      !TextTurnsSubsequence(leaf->Turns, turns)) {
    return false;
  }
  // The guard re-checks node, size and bytes against the judged snapshot immediately before the
  // swap, and puts the old file back if a write slipped in.
  auto wrote =
      RewriteClaudeSessionIfSnapshotCurrent(path, judged.Bytes, judged.Info, build({}, {}));
  if (!wrote) return std::unexpected(wrote.error());
  // False is not an error: the caller goes on to name a decline reason from the snapshot it
  // already holds.
  if (!wrote->Written || wrote->Raced) return false;
  auto fresh = ReadClaudeSessionSnapshot(path);
  if (!fresh) return std::unexpected(fresh.error());
  if (!fresh->Present || fresh->Raced) return false;
  return ClaudeSessionMatches(fresh->Bytes, turns, session_id, artifact_id, branch_id);
}

// Runs only after the session is known to show the thread, because the second step moves other
// files away in its favour. Four turns put the last activity at base plus 3 seconds; the test for
// an empty list keeps the unsigned size from wrapping below zero.
void UpsertDesktopAndQuarantine(const Adapter& a, const std::string& artifact_id,
                                const ClaudeSessionPlan& plan, const std::string& title) {
  // The desktop app lists the session once its catalog has a record of it. The rows' times
  // are the base time plus their index in seconds: the last row's is the last activity.
  const auto last = static_cast<std::int64_t>(plan.Turns->empty() ? 0 : plan.Turns->size() - 1);
  a.BestEffortUpsertDesktopSession(plan.SessionID, title, plan.Cwd,
                                   plan.Base.Add(std::chrono::seconds(last)));
  BestEffortQuarantineClaudeThreadDuplicates(a, artifact_id, plan);
}

// What the event itself records wins; the artifact's remote agent is the fallback and may be empty
// too.
std::string SourceAgentOf(const tcf::Artifact& artifact, const tcf::Event& event) {
  if (!event.Provenance.SourceAgent.empty()) return event.Provenance.SourceAgent;
  return artifact.RemoteSourceAgent;
}

}  // namespace

// Demands exact equality, not a prefix: a file that is merely behind the thread fails here, which
// sends the writer on to the appendix. A graph the visible chain does not span fails as well, even
// when the visible turns are equal.
bool ClaudeSessionMatches(std::string_view bytes, const TextTurnList& turns,
                          std::string_view session_id, std::string_view artifact_id,
                          std::string_view branch_id) {
  auto ref = ClaudeSessionThreadRef(bytes);
  if (!ref || !ThreadRefNames(*ref, artifact_id, branch_id)) return false;
  if (ClaudeSessionThreadID(bytes) != session_id) return false;
  auto leaf = ParseClaudeVisibleLeaf(bytes);
  if (!leaf || !leaf->Spans() || leaf->Turns != turns) return false;
  return ClaudeSyntheticBaseMatches(turns, *ref);
}

// Walks through the same gates as ClaudeSessionMatches and turns the first one that fails into a
// reason. The order matters, since the later comparisons assume a stamped, parsed and unforked
// session.
std::string ClassifyClaudeMirrorDecline(std::string_view bytes, const TextTurnList& turns,
                                        std::string_view session_id, std::string_view artifact_id,
                                        std::string_view branch_id) {
  if (bytes.empty()) return kDeclineGraphMalformed;
  // A missing final newline means that a row is still being written, so it is tested before
  // anything that would call the file malformed.
  if (bytes.back() != '\n') return kDeclineRace;
  auto ref = ClaudeSessionThreadRef(bytes);
  if (!ref || !ThreadRefNames(*ref, artifact_id, branch_id)) return kDeclineGraphMalformed;
  if (ClaudeSessionThreadID(bytes) != session_id) return kDeclineGraphMalformed;
  auto leaf = ParseClaudeVisibleLeaf(bytes);
  if (!leaf) return kDeclineGraphMalformed;
  if (!leaf->Spans()) return UnspannedReason(leaf->Forked);
  if (!ClaudeSyntheticBaseMatches(leaf->Turns, *ref)) return kDeclineMirrorDiverged;
  // Has to come before the prefix tests, which accept equal lists too and would report an equal
  // session as ahead.
  if (leaf->Turns == turns) return kDeclineRace;
  // The file is ahead when the thread is its beginning: thread q1, r1 against file q1, r1, q2. The
  // reverse, a file that only lacks later turns, is reported as a race below.
  if (TextTurnsPrefixOrEqual(turns, leaf->Turns)) return kDeclineNativeAhead;
  if (TextTurnsPrefixOrEqual(leaf->Turns, turns)) return kDeclineRace;
  return kDeclineMirrorDiverged;
}

// Picks the smallest change that fits: nothing when the file matches, then an append, then a
// rebuild, and a complete write only where there is no content yet. Calling it again on a matching
// file writes nothing.
base::Result<SessionWriteOutcome> WriteClaudeConversationSession(
    const std::string& path, const ClaudeSessionBuilder& build, const TextTurnList& turns,
    const std::string& session_id, const std::string& artifact_id, const std::string& branch_id,
    const std::string& cwd, const base::Time& base, const ClaudeRepairPolicy& policy) {
  // The whole session is rendered only for a new or emptied file.
  std::optional<std::string> whole;
  // The render is kept across rounds, so a retry after a race reuses the same bytes. A rebuild
  // does its own rendering, because it may need other uuids and bridge rows.
  auto content = [&]() -> const std::string& {
    if (!whole) whole = build({}, {});
    return *whole;
  };
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    auto snap = ReadClaudeSessionSnapshot(path);
    if (!snap) return std::unexpected(snap.error());
    if (snap->Raced) continue;
    if (snap->Present && !snap->Bytes.empty()) {
      if (ClaudeSessionMatches(snap->Bytes, turns, session_id, artifact_id, branch_id)) {
        return Success();
      }
      auto appendix =
          ClaudeSessionAppendix(snap->Bytes, turns, session_id, artifact_id, branch_id, cwd, base);
      // A refused appendix is not passed on as an error. Like an empty one, it means that adding
      // rows cannot bring the file into step, so the rebuild gets its turn.
      if (appendix && !appendix->empty()) {
        auto wrote = AppendClaudeSessionIfSnapshotCurrent(path, snap->Bytes, snap->Info, *appendix);
        if (!wrote) return std::unexpected(wrote.error());
        // The guard found a different file than the one judged. The append is given up here
        // instead of being retried, unlike the write to an emptied file below.
        if (!wrote->Written) return Decline(kDeclineRace);
        auto verified = Verify(path, turns, session_id, artifact_id, branch_id);
        if (!verified) return verified;
        // Compares against the snapshot the append was based on, so bytes from another writer in
        // between show up as a size that does not add up.
        return WithWrite(std::move(*verified), &snap->Info, wrote->After, appendix->size());
      }
      auto rebuilt = RebuildDivergedClaudeMirror(path, *snap, build, turns, session_id, artifact_id,
                                                 branch_id, policy);
      if (!rebuilt) return std::unexpected(rebuilt.error());
      // A rebuild succeeds without a write record, so the caller has no sizes or times to remember
      // for it.
      if (*rebuilt) return Success();
      return Decline(
          ClassifyClaudeMirrorDecline(snap->Bytes, turns, session_id, artifact_id, branch_id));
    }
    // An existing empty file cannot be created exclusively, so it is replaced under the same
    // snapshot guard as a rebuild.
    if (snap->Present) {
      auto wrote = RewriteClaudeSessionIfSnapshotCurrent(path, snap->Bytes, snap->Info, content());
      if (!wrote) return std::unexpected(wrote.error());
      if (wrote->Written && !wrote->Raced) {
        return Verify(path, turns, session_id, artifact_id, branch_id);
      }
      continue;
    }
    platform::FileInfo made;
    auto created = WriteClaudeSessionExclusive(path, content(), 0644, &made);
    if (!created) return std::unexpected(created.error());
    // When the file was not created, the loop goes round again and judges whatever stands at the
    // path by then.
    if (*created) {
      auto verified = Verify(path, turns, session_id, artifact_id, branch_id);
      if (!verified) return verified;
      // With no file before, the starting size is 0 and the new file must be exactly as long as
      // the rendered session.
      return WithWrite(std::move(*verified), nullptr, made, content().size());
    }
  }
  return Decline(kDeclineRace);
}

// Extends the session the thread came from, and only by adding rows at its end; it never rewrites
// the file. A file that is ahead or went another way is declined with a reason the caller may use
// to start a repair.
base::Result<SessionWriteOutcome> WriteClaudeNativeConversationSession(
    const Adapter& a, const std::string& origin_path, const TextTurnList& turns,
    const std::string& session_id, const std::string& cwd, const base::Time& base) {
  // The path has to resolve to itself as a local conversation source; one that resolves elsewhere
  // is declined before the file is read.
  auto local = LocalConversationSourcePath(a, origin_path);
  if (!local || fp::Clean(*local) != fp::Clean(origin_path)) return Decline(kDeclineGraphMalformed);
  SessionWriteOutcome out;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    auto snap = ReadClaudeSessionSnapshot(origin_path);
    if (!snap) return std::unexpected(snap.error());
    if (snap->Raced) continue;
    if (!snap->Present) return Decline(kDeclineRace);
    auto [state, end] = EncodeCanonicalInto(snap->Bytes, 0, {});
    // Set before the checks below, so that a decline carries the directory as well: the caller
    // puts it into its plan before trying a repair.
    if (!state.LastCWD.empty()) out.OriginCWD = state.LastCWD;
    // Anything but blanks behind the last consumed row is taken as a row still being written, and
    // appending after it would join two rows.
    if (!base::TrimSpace(std::string_view(snap->Bytes).substr(static_cast<size_t>(end))).empty()) {
      out.Reason = kDeclineRace;
      return out;
    }
    if (state.SessionID != session_id) {
      out.Reason = kDeclineGraphMalformed;
      return out;
    }
    auto leaf = ParseClaudeVisibleLeaf(snap->Bytes);
    if (!leaf) {
      out.Reason = kDeclineGraphMalformed;
      return out;
    }
    if (!leaf->Spans()) {
      out.Reason = UnspannedReason(leaf->Forked);
      return out;
    }
    // The only successful exit, so success rests on turns read from the file. A round that
    // appended is therefore followed by another that reads the result.
    if (leaf->Turns == turns) {
      out.Ok = true;
      return out;
    }
    if (TextTurnsPrefixOrEqual(leaf->Turns, turns)) {
      // With 2 turns in the file and 5 in the thread, first is 2 and the missing turns are those
      // at index 2, 3 and 4.
      const size_t first = leaf->Turns.size();
      TextTurnList missing(turns.begin() + static_cast<std::ptrdiff_t>(first), turns.end());
      // The file's own last directory wins over the planned one, so added rows agree with the rows
      // before them.
      const std::string row_cwd = out.OriginCWD.empty() ? cwd : out.OriginCWD;
      // Thread and branch are passed empty here, as the file is not a generated one. The new rows
      // hang below the last visible turn.
      std::string rows = TranscodeClaudeTurnAppend(missing, session_id, "", "", false, turns,
                                                   static_cast<int64_t>(first), row_cwd, base,
                                                   leaf->LeafTurnUUID, LastUserTurnText(turns));
      auto wrote = AppendClaudeSessionIfSnapshotCurrent(origin_path, snap->Bytes, snap->Info, rows);
      if (!wrote) return std::unexpected(wrote.error());
      // Whether the guarded append went through is not looked at here: the next round reads the
      // file and decides from its turns.
      continue;
    }
    out.Reason =
        TextTurnsPrefixOrEqual(turns, leaf->Turns) ? kDeclineNativeAhead : kDeclineDiverged;
    return out;
  }
  out.Reason = kDeclineRace;
  return out;
}

namespace {

// The first non-empty line names this thread branch and the file's own session ID.
bool FirstRowBelongsToThread(std::string_view bytes, const std::string& path,
                             const std::string& artifact_id, const std::string& branch_id) {
  std::string_view first;
  size_t pos = 0;
  // Blank lines are skipped; the loop ends at the first line that still has text after trimming,
  // or at the end of the bytes.
  while (pos < bytes.size() && first.empty()) {
    size_t nl = bytes.find('\n', pos);
    std::string_view line =
        bytes.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() > kFirstLineLimit) return false;
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    first = base::TrimSpace(line);
  }
  if (first.empty()) return false;
  struct FirstRow {
    std::string SessionId;
    std::string TorvelinThreadId;
    std::string TorvelinBranchId;
    static constexpr auto Fields() {
      using base::Field;
      return std::tuple{Field("sessionId", &FirstRow::SessionId),
                        Field("torvelinThreadId", &FirstRow::TorvelinThreadId),
                        Field("torvelinBranchId", &FirstRow::TorvelinBranchId)};
    }
  } row;
  // The decoder returns an error on failure, so a true value here means that the row could not be
  // read and ownership is not shown.
  if (base::DecodeJson(first, &row, RowReadOptions())) return false;
  const std::string name = fp::Base(path);
  // For a file named abc.jsonl the stem is abc, and the row must carry that as its session ID. A
  // copy under another name therefore does not count as the thread's file.
  const std::string stem = name.substr(0, name.size() - fp::Ext(name).size());
  return row.TorvelinThreadId == artifact_id &&
         NormalizeClaudeBranchID(row.TorvelinBranchId) == NormalizeClaudeBranchID(branch_id) &&
         !row.SessionId.empty() && row.SessionId == stem;
}

// The same test on the file's first line alone (a cheap sieve before the file is read whole): a
// line FirstRowBelongsToThread would pass, this passes.
bool FirstLineNamesThread(const std::string& path, const std::string& artifact_id,
                          const std::string& branch_id) {
  std::optional<base::JsonValue> row = FirstLineObject(path, kFirstLineLimit);
  if (!row) return false;
  const std::string session_id = StringMember(*row, "sessionId");
  const std::string name = fp::Base(path);
  return StringMember(*row, "torvelinThreadId") == artifact_id &&
         NormalizeClaudeBranchID(StringMember(*row, "torvelinBranchId")) ==
             NormalizeClaudeBranchID(branch_id) &&
         !session_id.empty() && session_id == name.substr(0, name.size() - fp::Ext(name).size());
}

// Whether a generated copy of the thread other than path came into path's folder (or changed
// there) since the Unix nanosecond since: the whole road compares it and puts it aside.
bool OtherCopyOfThreadSince(const std::string& path, const std::string& artifact_id,
                            const std::string& branch_id, int64_t since) {
  auto dir = platform::OpenDirPath(fp::Dir(path));
  if (!dir) return true;
  platform::DirListing listing = platform::ReadDirFd(dir->get());
  if (listing.Err) return true;  // cannot tell
  const std::string own = fp::Base(path);
  for (const platform::DirEntry& e : listing.Entries) {
    if (e.Kind == platform::NodeKind::kDirectory || e.Name == own || !e.Name.ends_with(".jsonl")) {
      continue;
    }
    // A file created, renamed, linked or written there since has a newer status change time.
    struct stat st{};
    if (::fstatat(dir->get(), e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec < since) {
      continue;
    }
    if (FirstLineNamesThread(fp::Join({fp::Dir(path), e.Name}), artifact_id, branch_id)) {
      return true;
    }
  }
  return false;
}

// What the write that left the generated session at after (plan's, of event) lets the next one
// append behind; none for a short session, or when the file moved since.
std::optional<ClaudeSessionTail> TailOfWrite(const tcf::Artifact& artifact, const tcf::Event& event,
                                             const ClaudeSessionPlan& plan,
                                             const std::string& title,
                                             const platform::FileInfo& after) {
  if (after.Size < kSessionTailMinBytes || event.Hash.empty()) return std::nullopt;
  ClaudeSessionTail tail{artifact.ArtifactID,
                         plan.BranchID,
                         event.Hash,
                         plan.SessionID,
                         artifact.Name,
                         title,
                         LastUserTurnText(*plan.Turns),
                         {},
                         {}};
  for (const tcf::TextTurn& t : *plan.Turns) {
    if (tail.Turns.Add(t)) return std::nullopt;
  }
  std::optional<base::Sha256Digest> end = SessionEndDigestAt(plan.Path, after);
  if (!end) return std::nullopt;
  tail.End = *end;
  return tail;
}

// Moves from to to, or to the same name prefixed with the time in nanoseconds when to exists;
// never replaces a file.
void MoveIntoQuarantine(const std::string& from, const std::string& folder,
                        const std::string& name) {
  auto sys = platform::Sys();
  std::string to = fp::Join({folder, name});
  // The flag makes the kernel refuse to replace an existing target in the same step as the rename,
  // leaving no gap between check and move. Success and every failure other than a taken name end
  // here; only a taken name leads to a second try.
  if (sys->Renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ||
      errno != EEXIST) {
    return;
  }
  // For example, abc.jsonl becomes 1767225600000000000-abc.jsonl. The result of this second move
  // is dropped, and if it fails the file stays where it was.
  to = fp::Join({folder, fmt::format("{}-{}", base::RealClock().Now().UnixNanos(), name)});
  (void)sys->Renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

}  // namespace

bool ClaudeGeneratedSessionBelongsToThread(const std::string& path, const std::string& artifact_id,
                                           const std::string& branch_id) {
  if (!FirstLineNamesThread(path, artifact_id, branch_id)) return false;
  auto snap = ReadClaudeSessionSnapshot(path);
  return snap && snap->Present &&
         FirstRowBelongsToThread(snap->Bytes, path, artifact_id, branch_id);
}

void BestEffortQuarantineClaudeThreadDuplicates(const Adapter& a, const std::string& artifact_id,
                                                const ClaudeSessionPlan& plan) {
  const std::string folder = fp::Dir(plan.GeneratedPath);
  auto dir = platform::OpenDirPath(folder);
  if (!dir) return;
  auto written = fp::Abs(plan.Path);
  if (!written) return;
  auto listing = platform::ReadDirFd(dir->get());
  const std::string quarantine = MirrorPreimageDir(a, artifact_id);
  for (const auto& entry : listing.Entries) {
    if (entry.Kind == platform::NodeKind::kDirectory || !entry.Name.ends_with(".jsonl")) continue;
    auto abs = fp::Abs(fp::Join({folder, entry.Name}));
    if (!abs || *abs == *written) continue;
    // The user's own transcripts in the folder (the most of it, some long) are told by their
    // first line; only a copy of the thread is read whole.
    if (!FirstLineNamesThread(*abs, artifact_id, plan.BranchID)) continue;
    // Read without following a link, regular files only.
    auto snap = ReadClaudeSessionSnapshot(*abs);
    if (!snap || !snap->Present) continue;
    if (!FirstRowBelongsToThread(snap->Bytes, *abs, artifact_id, plan.BranchID)) continue;
    auto leaf = ParseClaudeVisibleLeaf(snap->Bytes);
    if (!leaf || !leaf->Spans() || !TextTurnsPrefixOrEqual(leaf->Turns, *plan.Turns)) continue;
    if (base::MkdirAll(quarantine, 0700)) return;
    MoveIntoQuarantine(*abs, quarantine, entry.Name);
  }
}

base::Result<SessionAnswer> MaterializeConversationSessionFor(Adapter& a,
                                                              const tcf::Artifact& artifact,
                                                              const tcf::Event& event,
                                                              const std::string& source_agent) {
  auto planned = ConversationSessionPlan(a, artifact, event);
  if (!planned) return std::unexpected(planned.error());
  if (!*planned) return SessionAnswer{"", false, kDeclineOptOut};
  ClaudeSessionPlan plan = std::move(**planned);

  const std::string agent = source_agent.empty() ? SourceAgentOf(artifact, event) : source_agent;
  const std::string resolved =
      ResolveConversationTitle(a.HomeDir, agent, artifact.SourcePath, artifact.Name);
  const std::string display = ClaudeConversationDisplayTitle(*plan.Turns, agent, resolved);

  if (plan.FromOrigin) {
    if (!plan.OriginExtendable) return SessionAnswer{plan.Path, false, plan.OriginReason};
    // An origin that went another way than the thread is rewritten only with repairs enabled.
    auto try_repair = [&](const std::string& reason) -> base::Result<SessionAnswer> {
      if (!RepairableOriginReason(reason)) return SessionAnswer{plan.Path, false, reason};
      auto repaired =
          RepairDivergedNativeSession(plan.Path, *plan.Turns, plan.SessionID, plan.Cwd, plan.Base,
                                      NativeRepairPolicy(a, artifact.ArtifactID, plan));
      if (!repaired) {
        return std::unexpected(base::Errorf("claudecode: repair diverged native session: {}",
                                            base::W(repaired.error())));
      }
      if (!*repaired) return SessionAnswer{plan.Path, false, reason};
      UpsertDesktopAndQuarantine(a, artifact.ArtifactID, plan, display);
      return SessionAnswer{plan.Path, true, ""};
    };
    if (!plan.OriginCurrent) return try_repair(plan.OriginReason);
    auto extended = WriteClaudeNativeConversationSession(a, plan.Path, *plan.Turns, plan.SessionID,
                                                         plan.Cwd, plan.Base);
    if (!extended) {
      return std::unexpected(
          base::Errorf("claudecode: extend native source session: {}", base::W(extended.error())));
    }
    if (!extended->OriginCWD.empty()) plan.Cwd = extended->OriginCWD;
    if (!extended->Ok) return try_repair(extended->Reason);
    UpsertDesktopAndQuarantine(a, artifact.ArtifactID, plan, display);
    return SessionAnswer{plan.Path, true, ""};
  }

  if (base::Error err = base::MkdirAll(fp::Dir(plan.Path), 0755)) {
    return std::unexpected(base::Errorf("claudecode: mkdir project dir: {}", base::W(err)));
  }
  ClaudeSessionBuilder build = [&](const std::vector<std::string>& uuids,
                                   const std::vector<ClaudeBridgeRow>& bridges) {
    return TranscodeToClaudeSessionWithUUIDs(*plan.Turns, uuids, bridges, plan.SessionID,
                                             artifact.ArtifactID, plan.BranchID, plan.Cwd, agent,
                                             display, plan.Base);
  };
  auto wrote = WriteClaudeConversationSession(
      plan.Path, build, *plan.Turns, plan.SessionID, artifact.ArtifactID, plan.BranchID, plan.Cwd,
      plan.Base, MirrorRepairPolicy(a, artifact.ArtifactID, plan));
  if (!wrote) {
    return std::unexpected(base::Errorf("claudecode: write session: {}", base::W(wrote.error())));
  }
  if (!wrote->Ok) return SessionAnswer{plan.Path, false, wrote->Reason};
  std::optional<ClaudeSessionTail> tail;
  if (wrote->Written) tail = TailOfWrite(artifact, event, plan, display, wrote->After);
  a.RememberSessionWrite(plan.Path, wrote->Written, wrote->After, std::move(tail));
  UpsertDesktopAndQuarantine(a, artifact.ArtifactID, plan, display);
  return SessionAnswer{plan.Path, true, ""};
}

base::Result<std::optional<SessionAnswer>> AppendClaudeSessionBehindWrite(
    Adapter& a, const tcf::Artifact& artifact, const tcf::Event& head, const SessionBehindWrite& at,
    const std::string& source_agent, const ClaudeTurnsBehindTail& more_of) {
  using None = std::optional<SessionAnswer>;
  (void)source_agent;  // the title the rows carry was made at the write the tail is of
  if (a.HomeDir.empty() || head.Hash.empty()) return None();
  ClaudeSessionPlan place;
  if (PlaceClaudeSession(a, artifact, head, place) || place.Path != at.Path) return None();
  std::optional<ClaudeSessionWrite> last = a.RememberedSessionWrite(at.Path);
  if (!last || !last->Tail) return None();
  const ClaudeSessionTail& tail = *last->Tail;
  if (tail.ArtifactID != artifact.ArtifactID || tail.BranchID != place.BranchID ||
      tail.StoreHead != at.StoreHead || tail.SessionID != place.SessionID ||
      tail.ArtifactName != artifact.Name || tail.Turns.Count() == 0) {
    return None();
  }
  if (OtherCopyOfThreadSince(at.Path, artifact.ArtifactID, place.BranchID, last->After.MtimeNs)) {
    return None();
  }
  std::optional<TextTurnList> more = more_of(tail);
  if (!more) return None();
  ClaudeSessionTail next = tail;
  next.StoreHead = head.Hash;
  if (more->empty()) {
    // The session shows the thread as it stands already.
    a.RememberSessionWrite(at.Path, last->Written, last->After, std::move(next));
    return SessionAnswer{at.Path, true, ""};
  }
  for (const tcf::TextTurn& t : *more) {
    if (base::Error err = next.Turns.Add(t)) return std::unexpected(err);
  }
  if (std::string prompt = LastUserTurnText(*more); !prompt.empty()) {
    next.LastPrompt = std::move(prompt);
  }
  const int64_t first = tail.Turns.Count();
  const ClaudeRowStamp stamp{artifact.ArtifactID, place.BranchID, next.Turns.Hash(),
                             next.Turns.Count()};
  const std::string rows = TranscodeClaudeTurnAppendStamped(
      *more, place.SessionID, &stamp, first, place.Cwd, place.Base,
      DeterministicUUID(place.SessionID, first - 1), next.LastPrompt);
  auto wrote = AppendClaudeSessionIfStamp(at.Path, last->After, tail.End, rows, &next.End);
  if (!wrote) {
    return std::unexpected(
        base::Errorf("claudecode: append behind session write: {}", base::W(wrote.error())));
  }
  if (!wrote->Written) return None();
  const SessionWriteOutcome done = WithWrite(Success(), &last->After, wrote->After, rows.size());
  if (done.Written) {
    a.RememberSessionWrite(at.Path, done.Written, wrote->After, std::move(next));
  } else {
    // Somebody else wrote as well: the next write reads the file whole.
    a.RememberSessionWrite(at.Path, std::nullopt, {});
  }
  a.BestEffortUpsertDesktopSession(
      place.SessionID, tail.Title, place.Cwd,
      place.Base.Add(std::chrono::seconds(first + static_cast<int64_t>(more->size()) - 1)));
  return SessionAnswer{at.Path, true, ""};
}

}  // namespace torvelin::adapter::claudecode
