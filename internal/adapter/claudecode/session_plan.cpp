#include "internal/adapter/claudecode/session_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/session_files.h"
#include "internal/adapter/claudecode/session_graph.h"
#include "internal/adapter/claudecode/session_repair.h"
#include "internal/adapter/conversation_events.h"
#include "internal/adapter/session_title.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace torvelin::adapter::claudecode {

namespace fp = base::filepath;

namespace {

// The root-relative path lies strictly inside: neither "." nor ".." nor above.
bool RelInside(const std::string& rel) {
  return rel != "." && rel != ".." && !rel.starts_with("../");
}

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool IsRegularNoFollow(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// How origin and thread stand, given that their first `agreed` turns are equal; agreed is set to
// the length of their common leading turns.
OriginStatus CompareTurns(const TextTurnList& origin, const TextTurnList& thread, size_t& agreed) {
  const size_t n = std::min(origin.size(), thread.size());
  size_t i = std::min(agreed, n);
  while (i < n && origin[i] == thread[i]) ++i;
  agreed = i;
  if (i == origin.size() && i == thread.size()) return OriginStatus::kEqual;
  if (i == origin.size()) return OriginStatus::kOriginPrefix;
  if (i == thread.size()) return OriginStatus::kThreadPrefix;
  return OriginStatus::kDiverged;
}

}  // namespace

std::string UnspannedReason(bool forked) {
  return forked ? kDeclineForkedMirror : kDeclineChainUnspanned;
}

bool RepairableOriginReason(std::string_view reason) {
  return reason == kDeclineDiverged || reason == kDeclineForkedMirror ||
         reason == kDeclineChainUnspanned;
}

std::string HomeProjectFolder(const Adapter& a) {
  return fp::Join({a.HomeDir, ".claude", "projects", EncodeProjectDir(a.HomeDir)});
}

std::optional<std::string> LocalConversationSourcePath(const Adapter& a, const std::string& path) {
  if (a.HomeDir.empty() || path.empty() || fp::Ext(path) != ".jsonl") return std::nullopt;
  auto abs = fp::Abs(path);
  auto home = fp::Abs(a.HomeDir);
  if (!abs || !home) return std::nullopt;
  const std::string root = fp::Join({*home, ".claude", "projects"});
  auto rel = fp::Rel(root, *abs);
  if (!rel || !RelInside(*rel)) return std::nullopt;
  std::string cur = root;
  for (const auto& part : base::Split(*rel, '/')) {
    cur = fp::Join({cur, part});
    struct stat st{};
    if (::lstat(cur.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  }
  if (!IsRegularNoFollow(*abs)) return std::nullopt;
  auto real_root = RealPath(root);
  auto real_path = RealPath(*abs);
  if (!real_root || !real_path) return std::nullopt;
  auto real_rel = fp::Rel(*real_root, *real_path);
  if (!real_rel || !RelInside(*real_rel)) return std::nullopt;
  struct stat st{};
  if (::stat(real_path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return *abs;
}

OriginInspection ClaudeNativeSourceSessionPlan(Adapter& a, const std::string& origin_path,
                                               const std::shared_ptr<const TextTurnList>& turns,
                                               const std::string& thread_head) {
  OriginInspection out;
  // Only the text turns are needed: the cache keeps them beside its events, and how far they
  // agreed with this thread when a row ago they were compared.
  OriginStatus status{};
  auto inspected = a.ConversationCache().CompareFileTurns(
      origin_path, turns,
      [&](const TextTurnList& origin_turns, size_t agreed) {
        status = CompareTurns(origin_turns, *turns, agreed);
        return agreed;
      },
      thread_head);
  if (!inspected || !inspected->Complete) {
    out.Reason = kDeclineRace;
    return out;
  }
  // A stamped file is a session this system generated, not the user's own.
  if (inspected->HasExplicitThreadStamp || inspected->SessionID.empty()) {
    out.Reason = kDeclineGraphMalformed;
    return out;
  }
  const std::string name = fp::Base(origin_path);
  if (inspected->SessionID != name.substr(0, name.size() - fp::Ext(name).size())) {
    out.Reason = kDeclineGraphMalformed;
    return out;
  }
  out.SessionID = inspected->SessionID;
  out.Cwd = inspected->LastCWD;
  out.Status = status;
  out.Generation = inspected->Generation;
  out.End = inspected->End;
  out.Events = inspected->TotalEvents;
  if (out.Status == OriginStatus::kThreadPrefix) out.Reason = kDeclineNativeAhead;
  if (out.Status == OriginStatus::kDiverged) out.Reason = kDeclineDiverged;
  return out;
}

std::optional<std::string> PlaceClaudeSession(const Adapter& a, const tcf::Artifact& artifact,
                                              const tcf::Event& event, ClaudeSessionPlan& plan) {
  plan.Base = !artifact.UpdatedAt.IsZero()   ? artifact.UpdatedAt
              : !artifact.CreatedAt.IsZero() ? artifact.CreatedAt
                                             : event.Timestamp;
  plan.Base = plan.Base.UTC();
  plan.Cwd = a.HomeDir;
  plan.BranchID = NormalizeClaudeBranchID(event.Branch);
  plan.GeneratedSessionID = ClaudeSyncedSessionID(artifact.ArtifactID, plan.BranchID);
  plan.GeneratedPath = fp::Join({HomeProjectFolder(a), plan.GeneratedSessionID + ".jsonl"});
  // A thread that ran in a project folder in another agent is filed under that folder, where
  // `claude --resume` started in it looks; a session already written under the home folder
  // stays where it is.
  struct stat home_copy{};
  if (artifact.RemoteOriginDeviceID.empty() &&
      ::lstat(plan.GeneratedPath.c_str(), &home_copy) != 0 && errno == ENOENT) {
    if (std::string cwd = adapter::ResolveConversationCWD(a.HomeDir, "codex", artifact.SourcePath);
        !cwd.empty() && cwd != a.HomeDir) {
      plan.Cwd = cwd;
      plan.GeneratedPath = fp::Join({a.HomeDir, ".claude", "projects", EncodeProjectDir(cwd),
                                     plan.GeneratedSessionID + ".jsonl"});
    }
  }
  plan.SessionID = plan.GeneratedSessionID;
  plan.Path = plan.GeneratedPath;
  if (plan.BranchID != "main" || !artifact.RemoteOriginDeviceID.empty()) return std::nullopt;
  return LocalConversationSourcePath(a, artifact.SourcePath);
}

base::Result<std::optional<ClaudeSessionPlan>> ConversationSessionPlan(
    Adapter& a, const tcf::Artifact& artifact, const tcf::Event& event) {
  using NoPlan = std::optional<ClaudeSessionPlan>;
  if (a.HomeDir.empty()) return NoPlan();
  auto shared = tcf::SharedConversationPayload(event);
  if (!shared) return std::unexpected(shared.error());
  const tcf::ConversationPayload* payload = shared->get();
  ClaudeSessionPlan plan;
  if (payload->Format == tcf::kFormatConversationV1) {
    plan.Turns = tcf::SharedTextTurns(*shared);
  } else if (payload->Format == tcf::kFormatHermesSessionV1) {
    plan.Turns = std::make_shared<const TextTurnList>(
        tcf::ConversationTextTurns(*payload).value_or(TextTurnList{}));
  } else {
    return NoPlan();
  }
  if (plan.Turns->empty()) return NoPlan();

  std::optional<std::string> origin = PlaceClaudeSession(a, artifact, event, plan);
  if (!origin) return NoPlan(plan);
  plan.FromOrigin = true;
  plan.Path = *origin;
  OriginInspection o = ClaudeNativeSourceSessionPlan(a, *origin, plan.Turns, event.Hash);
  if (!o.Cwd.empty()) plan.Cwd = o.Cwd;
  plan.OriginReason = o.Reason;
  if (!o.SessionID.empty()) {
    plan.SessionID = o.SessionID;
    plan.OriginExtendable = true;
    plan.OriginCurrent =
        o.Status == OriginStatus::kEqual || o.Status == OriginStatus::kOriginPrefix;
    plan.OriginEqual = o.Status == OriginStatus::kEqual;
    plan.OriginGeneration = o.Generation;
    plan.OriginEnd = o.End;
    plan.OriginEvents = o.Events;
  }
  return NoPlan(plan);
}

base::Result<SessionAnswer> ClaudeConversationSessionPathReason(Adapter& a,
                                                                const tcf::Artifact& artifact,
                                                                const tcf::Event& event) {
  auto plan = ConversationSessionPlan(a, artifact, event);
  if (!plan) return std::unexpected(plan.error());
  if (!*plan) return SessionAnswer{"", false, kDeclineOptOut};
  const ClaudeSessionPlan& p = **plan;
  if (!p.FromOrigin) return SessionAnswer{p.Path, true, ""};
  if (p.OriginExtendable && p.OriginCurrent) return SessionAnswer{p.Path, true, ""};
  if (p.OriginExtendable && RepairableOriginReason(p.OriginReason) &&
      NativeRepairPolicy(a, artifact.ArtifactID, p).NativeRepair) {
    return SessionAnswer{p.Path, true, ""};
  }
  return SessionAnswer{p.Path, false, p.OriginReason};
}

base::Result<SessionSourceInspection> ClaudeInspectConversationSessionSource(
    Adapter& a, const tcf::Artifact& artifact, const tcf::Event& event) {
  auto plan = ConversationSessionPlan(a, artifact, event);
  if (!plan) return std::unexpected(plan.error());
  if (!*plan || !(*plan)->FromOrigin) return SessionSourceInspection{};
  const ClaudeSessionPlan& p = **plan;
  auto declined = [](std::string reason) { return SessionSourceInspection{false, true, reason}; };
  if (!p.OriginExtendable || !p.OriginCurrent) return declined(p.OriginReason);
  struct stat st{};
  if (::lstat(p.Path.c_str(), &st) != 0) return declined(kDeclineRace);
  if (st.st_size > kOriginInspectLimit) return SessionSourceInspection{};
  // The plan above read the same file through the encode cache (session id, stamp, a whole last
  // row); the graph is read the same way, from where its last inspection ended.
  // The chain is judged where the cache keeps it, without a copy of its turns.
  SessionSourceInspection judged;
  std::string linear_end;  // the chain's end, when it is exactly the file's events' turns
  auto graph = a.ConversationCache().InspectGraph(p.Path, [&](const ClaudeVisibleLeaf& leaf) {
    if (!leaf.Spans()) {
      judged = declined(UnspannedReason(leaf.Forked));
    } else if (TextTurnsPrefixOrEqual(leaf.Turns, *p.Turns)) {
      judged = SessionSourceInspection{true, true, ""};
      if (p.OriginEqual && !leaf.Forked && !leaf.Chain.empty() && leaf.Turns == *p.Turns) {
        linear_end = leaf.Chain.back();
      }
    } else if (TextTurnsPrefixOrEqual(*p.Turns, leaf.Turns)) {
      judged = declined(kDeclineNativeAhead);
    } else {
      judged = declined(kDeclineDiverged);
    }
  });
  if (!graph) {
    if (base::As<ClaudeGraphError>(graph.error())) return declined(kDeclineGraphMalformed);
    if (base::Is(graph.error(), ErrConversationNotRegular)) return declined(kDeclineRace);
    return std::unexpected(graph.error());
  }
  if (graph->Empty || !graph->Complete) return declined(kDeclineRace);
  if (!linear_end.empty() && !graph->Marked) {
    // The rows appended from here on are judged by themselves (ClaudeSessionSourceNeedsNoRepair).
    a.ConversationCache().RecordLinearGraph(p.Path, p.OriginGeneration, p.OriginEnd, p.OriginEvents,
                                            graph->End, linear_end);
  }
  return judged;
}

base::Result<bool> ClaudeSessionSourceNeedsNoRepair(Adapter& a, const tcf::Artifact& artifact,
                                                    int64_t log_size, int64_t log_mod_nano) {
  if (a.HomeDir.empty() || !artifact.RemoteOriginDeviceID.empty()) return false;
  auto origin = LocalConversationSourcePath(a, artifact.SourcePath);
  if (!origin) return false;
  struct stat st{};
  if (::lstat(origin->c_str(), &st) != 0) return false;
  // The file's events fold to the conversation at this log exactly (the store match): its turns
  // are the thread's. A file too long for its chain to be inspected needs no more; any other
  // presents the thread when its visible chain is those events' turns.
  auto known = st.st_size > kOriginInspectLimit
                   ? a.ConversationCache().MatchesLog(*origin, log_size, log_mod_nano)
                   : a.ConversationCache().ExtendLinearGraph(*origin, log_size, log_mod_nano);
  if (!known) {
    if (base::Is(known.error(), ErrConversationNotRegular)) return false;
    return std::unexpected(known.error());
  }
  return *known;
}

}  // namespace torvelin::adapter::claudecode
