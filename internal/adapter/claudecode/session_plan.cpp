#include "internal/adapter/claudecode/session_plan.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/session_files.h"
#include "internal/adapter/claudecode/session_graph.h"
#include "internal/adapter/claudecode/session_repair.h"
#include "internal/adapter/conversation_events.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace torvelin::adapter::claudecode {

namespace fp = base::filepath;

namespace {

// The root-relative path lies strictly inside: neither "." nor ".." nor above.
bool relInside(const std::string& rel) {
  return rel != "." && rel != ".." && !rel.starts_with("../");
}

std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool isRegularNoFollow(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

originStatus compareTurns(const TextTurnList& origin, const TextTurnList& thread) {
  if (origin == thread) return originStatus::kEqual;
  if (textTurnsPrefixOrEqual(origin, thread)) return originStatus::kOriginPrefix;
  if (textTurnsPrefixOrEqual(thread, origin)) return originStatus::kThreadPrefix;
  return originStatus::kDiverged;
}

}  // namespace

std::string unspannedReason(bool forked) {
  return forked ? DeclineForkedMirror : DeclineChainUnspanned;
}

bool repairableOriginReason(std::string_view reason) {
  return reason == DeclineDiverged || reason == DeclineForkedMirror ||
         reason == DeclineChainUnspanned;
}

std::string homeProjectFolder(const Adapter& a) {
  return fp::Join({a.HomeDir, ".claude", "projects", encodeProjectDir(a.HomeDir)});
}

std::optional<std::string> localConversationSourcePath(const Adapter& a, const std::string& path) {
  if (a.HomeDir.empty() || path.empty() || fp::Ext(path) != ".jsonl") return std::nullopt;
  auto abs = fp::Abs(path);
  auto home = fp::Abs(a.HomeDir);
  if (!abs || !home) return std::nullopt;
  const std::string root = fp::Join({*home, ".claude", "projects"});
  auto rel = fp::Rel(root, *abs);
  if (!rel || !relInside(*rel)) return std::nullopt;
  std::string cur = root;
  for (const auto& part : base::Split(*rel, '/')) {
    cur = fp::Join({cur, part});
    struct stat st{};
    if (::lstat(cur.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  }
  if (!isRegularNoFollow(*abs)) return std::nullopt;
  auto real_root = realPath(root);
  auto real_path = realPath(*abs);
  if (!real_root || !real_path) return std::nullopt;
  auto real_rel = fp::Rel(*real_root, *real_path);
  if (!real_rel || !relInside(*real_rel)) return std::nullopt;
  struct stat st{};
  if (::stat(real_path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return *abs;
}

originInspection claudeNativeSourceSessionPlan(Adapter& a, const std::string& origin_path,
                                               const TextTurnList& turns) {
  originInspection out;
  // Only the text turns are needed: the cache hands its events over without a copy.
  TextTurnList origin_turns;
  auto inspected = a.conversationCache().inspectFile(
      origin_path, [&](const std::vector<tcf::ConversationEvent>& events) {
        origin_turns = tcf::ExtractTextTurns(events);
      });
  if (!inspected || !inspected->complete) {
    out.reason = DeclineRace;
    return out;
  }
  // A stamped file is a session this system generated, not the user's own.
  if (inspected->hasExplicitThreadStamp || inspected->sessionID.empty()) {
    out.reason = DeclineGraphMalformed;
    return out;
  }
  const std::string name = fp::Base(origin_path);
  if (inspected->sessionID != name.substr(0, name.size() - fp::Ext(name).size())) {
    out.reason = DeclineGraphMalformed;
    return out;
  }
  out.sessionID = inspected->sessionID;
  out.cwd = inspected->lastCWD;
  out.status = compareTurns(origin_turns, turns);
  if (out.status == originStatus::kThreadPrefix) out.reason = DeclineNativeAhead;
  if (out.status == originStatus::kDiverged) out.reason = DeclineDiverged;
  return out;
}

base::Result<std::optional<claudeSessionPlan>> conversationSessionPlan(
    Adapter& a, const tcf::Artifact& artifact, const tcf::Event& event) {
  using NoPlan = std::optional<claudeSessionPlan>;
  if (a.HomeDir.empty()) return NoPlan();
  auto shared = tcf::SharedConversationPayload(event);
  if (!shared) return std::unexpected(shared.error());
  const tcf::ConversationPayload* payload = shared->get();
  claudeSessionPlan plan;
  if (payload->Format == tcf::FormatConversationV1) {
    plan.turns = tcf::ExtractTextTurns(payload->Events);
  } else if (payload->Format == tcf::FormatHermesSessionV1) {
    plan.turns = tcf::ConversationTextTurns(*payload).value_or(TextTurnList{});
  } else {
    return NoPlan();
  }
  if (plan.turns.empty()) return NoPlan();

  plan.base = !artifact.UpdatedAt.IsZero()   ? artifact.UpdatedAt
              : !artifact.CreatedAt.IsZero() ? artifact.CreatedAt
                                             : event.Timestamp;
  plan.base = plan.base.UTC();
  plan.cwd = a.HomeDir;
  plan.branchID = normalizeClaudeBranchID(event.Branch);
  plan.generatedSessionID = claudeSyncedSessionID(artifact.ArtifactID, plan.branchID);
  plan.generatedPath = fp::Join({homeProjectFolder(a), plan.generatedSessionID + ".jsonl"});
  plan.sessionID = plan.generatedSessionID;
  plan.path = plan.generatedPath;

  if (plan.branchID != "main" || !artifact.RemoteOriginDeviceID.empty()) return NoPlan(plan);
  auto origin = localConversationSourcePath(a, artifact.SourcePath);
  if (!origin) return NoPlan(plan);
  plan.fromOrigin = true;
  plan.path = *origin;
  originInspection o = claudeNativeSourceSessionPlan(a, *origin, plan.turns);
  if (!o.cwd.empty()) plan.cwd = o.cwd;
  plan.originReason = o.reason;
  if (!o.sessionID.empty()) {
    plan.sessionID = o.sessionID;
    plan.originExtendable = true;
    plan.originCurrent =
        o.status == originStatus::kEqual || o.status == originStatus::kOriginPrefix;
  }
  return NoPlan(plan);
}

base::Result<SessionAnswer> claudeConversationSessionPathReason(Adapter& a,
                                                                const tcf::Artifact& artifact,
                                                                const tcf::Event& event) {
  auto plan = conversationSessionPlan(a, artifact, event);
  if (!plan) return std::unexpected(plan.error());
  if (!*plan) return SessionAnswer{"", false, DeclineOptOut};
  const claudeSessionPlan& p = **plan;
  if (!p.fromOrigin) return SessionAnswer{p.path, true, ""};
  if (p.originExtendable && p.originCurrent) return SessionAnswer{p.path, true, ""};
  if (p.originExtendable && repairableOriginReason(p.originReason) &&
      nativeRepairPolicy(a, artifact.ArtifactID, p).nativeRepair) {
    return SessionAnswer{p.path, true, ""};
  }
  return SessionAnswer{p.path, false, p.originReason};
}

base::Result<SessionSourceInspection> claudeInspectConversationSessionSource(
    Adapter& a, const tcf::Artifact& artifact, const tcf::Event& event) {
  auto plan = conversationSessionPlan(a, artifact, event);
  if (!plan) return std::unexpected(plan.error());
  if (!*plan || !(*plan)->fromOrigin) return SessionSourceInspection{};
  const claudeSessionPlan& p = **plan;
  auto declined = [](std::string reason) { return SessionSourceInspection{false, true, reason}; };
  if (!p.originExtendable || !p.originCurrent) return declined(p.originReason);
  struct stat st{};
  if (::lstat(p.path.c_str(), &st) != 0) return declined(DeclineRace);
  if (st.st_size > kOriginInspectLimit) return SessionSourceInspection{};
  // The plan above read the same file through the encode cache (session id, stamp, a whole last
  // row); the graph is read the same way, from where its last inspection ended.
  auto graph = a.conversationCache().InspectGraph(p.path);
  if (!graph) {
    if (base::As<ClaudeGraphError>(graph.error())) return declined(DeclineGraphMalformed);
    if (base::Is(graph.error(), ErrConversationNotRegular)) return declined(DeclineRace);
    return std::unexpected(graph.error());
  }
  if (graph->empty || !graph->complete) return declined(DeclineRace);
  const ClaudeVisibleLeaf* leaf = &graph->leaf;
  if (!leaf->spans()) return declined(unspannedReason(leaf->forked));
  if (textTurnsPrefixOrEqual(leaf->turns, p.turns)) return SessionSourceInspection{true, true, ""};
  if (textTurnsPrefixOrEqual(p.turns, leaf->turns)) return declined(DeclineNativeAhead);
  return declined(DeclineDiverged);
}

}  // namespace torvelin::adapter::claudecode
