/*
 * Finds the head event of a conversation branch, attaches the folded payload to it, and passes it
 * to whichever optional session interface an adapter offers. ConversationHeadForBranch is the
 * usual entry: it asks for the normal projection and turns to compacted events only when that
 * finds nothing. The resulting head then goes to the planner, which yields a path, or to the
 * writer. Refusals become errors that wrap shared sentinels and carry a typed detail, so callers
 * can test the kind of failure and still read the agent, branch and reason. An absent conversation
 * is a successful result with Found unset, not an error.
 */
#include "internal/sync/conversation_heads.h"

#include "internal/adapter/host_defaults.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/core/branch_name.h"

namespace torvelin::syncd {

const base::Error kErrNothingChanged = base::Errorf(
    "nothing changed since the previous attempt ({})", base::W(ErrMaterializationWithheld));

// Reasons not listed here, an empty one included, fall into "unknown", so a new decline reason
// needs an entry to be classed otherwise.
std::string ConversationRetryClass(const std::string& reason) {
  if (reason == "race" || reason == "native_ahead") return "race";
  if (reason == "opt_out") return "opt_out";
  if (reason == "diverged" || reason == "forked_mirror" || reason == "chain_unspanned" ||
      reason == "graph_malformed" || reason == "mirror_diverged")
    return "structural";
  return "unknown";
}

namespace {

// Characters that end a path inside a text ("open /home/a/x: ...", "path=\"/home/a\"").
bool PathDelimiter(char c) {
  // The slash is not in this set because it may follow the home but not precede it. A full stop is
  // missing too, so "/home/a." is left as it is.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' ||
         c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '<' ||
         c == '>' || c == ',' || c == ';' || c == ':' || c == '=';
}

}  // namespace

// Copies the text in pieces, with from marking the first character not yet copied. With home
// "/home/a/", the text "open /home/a/x: /home/ab" becomes "open ~/x: /home/ab".
std::string RedactHomeIn(std::string_view text, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // An empty home has to be turned away here: it would match at every position without moving the
  // search forward.
  if (home.empty() || home == "/") return std::string(text);
  std::string out;
  size_t from = 0;
  for (size_t pos = 0; (pos = text.find(home, pos)) != std::string_view::npos;) {
    const size_t end = pos + home.size();
    // Only a path that starts with the home: not "/srv/home/a", not "/home/ab".
    const bool starts = pos == 0 || PathDelimiter(text[pos - 1]);
    const bool whole = end == text.size() || text[end] == '/' || PathDelimiter(text[end]);
    if (!starts || !whole) {
      ++pos;
      continue;
    }
    out.append(text.substr(from, pos - from));
    out += '~';
    from = pos = end;
  }
  out.append(text.substr(from));
  return out;
}

std::string RedactHome(const std::string& text) {
  return RedactHomeIn(text, adapter::DefaultHomeDir());
}

// The message names no destination; the detail holds it twice, as Path for display and as Dest for
// use. An empty reason reads "unreported" in the message but stays empty in the detail, with class
// "unknown".
base::Error NewConversationDeclineError(const std::string& agent, const std::string& artifact_id,
                                        const std::string& branch, const std::string& reason,
                                        const std::string& dest) {
  auto d = std::make_shared<ConversationDeclineError>();
  d->Agent = agent;
  d->ArtifactID = artifact_id;
  d->Branch = branch;
  d->Reason = reason;
  d->RetryClass = ConversationRetryClass(reason);
  d->Path = RedactHome(dest);
  d->Dest = dest;
  std::string text = fmt::format("{}: {} declined conversation {} ({}, {})",
                                 ErrInboundMaterializationIncomplete.Message(), agent, artifact_id,
                                 reason.empty() ? "unreported" : reason, d->RetryClass);
  return base::WithDetail(std::move(text), std::move(d), {ErrInboundMaterializationIncomplete});
}

// Wrapping both sentinels lets a test for "incomplete" catch withheld writes as well, while a
// decline matches only that one.
base::Error NewMaterializationGateError(const SuppressionReason& reason) {
  auto d = std::make_shared<MaterializationGateError>();
  d->Reason = reason;
  std::string text = reason.empty()
                         ? fmt::format("{} ({})", ErrInboundMaterializationIncomplete.Message(),
                                       ErrMaterializationWithheld.Message())
                         : fmt::format("{} ({}: {})", ErrInboundMaterializationIncomplete.Message(),
                                       ErrMaterializationWithheld.Message(), reason.Code);
  return base::WithDetail(std::move(text), std::move(d),
                          {ErrInboundMaterializationIncomplete, ErrMaterializationWithheld});
}

// A zero modification time counts as unknown, since such a stamp could not reveal a later change.
std::optional<ScanFP> ConversationLogStamp(const tcf::Store& store,
                                           const std::string& artifact_id) {
  auto size = store.EventLogSize(tcf::kKindConversation, artifact_id);
  if (!size) return std::nullopt;
  auto mod = store.EventLogModTime(tcf::kKindConversation, artifact_id);
  if (!mod || mod->IsZero()) return std::nullopt;
  return ScanFP{*size, mod->UnixNanos()};
}

// Only events after the newest redaction count. For create, redaction, update the scan starts at
// index 2 and finds the update; for create, redaction it finds nothing and reports the redaction.
PayloadBearing LatestPayloadBearingEvent(const std::vector<tcf::Event>& events) {
  size_t start = 0;
  bool redacted = false;
  for (size_t i = events.size(); i-- > 0;) {
    if (events[i].Type == tcf::kEventTypeRedaction) {
      start = i + 1;
      redacted = true;
      break;
    }
  }
  for (size_t i = events.size(); i-- > start;) {
    const tcf::Event& e = events[i];
    const std::string& t = e.Type;
    bool has_payload = !e.Payload.empty() && e.Payload.Bytes != "null";
    // Edits count even with an empty payload, whereas a baseline or snapshot must really carry
    // one.
    if (t == tcf::kEventTypeCreate || t == tcf::kEventTypeUpdate ||
        t == tcf::kEventTypeResolution ||
        ((t == tcf::kEventTypeBaseline || t == tcf::kEventTypeSnapshot) && has_payload)) {
      return PayloadBearing{e, true, false};
    }
  }
  return PayloadBearing{tcf::Event{}, false, redacted};
}

// Main without compacted events comes from the shared fold cache; every other request projects the
// branch's events and folds them anew. An empty branch name means main.
base::Result<ConversationHeadResult> ProjectedConversationHeadForBranch(
    const tcf::Store& store, const std::string& artifact_id, const std::string& branch,
    bool include_compacted) {
  auto normal = tcf::NormalizeBranchName(branch.empty() ? "main" : branch);
  if (!normal) return std::unexpected(normal.error());
  if (*normal == "main" && !include_compacted) {
    // The cached fold is shared, not copied: a long conversation's lists are the expensive part.
    auto h = tcf::SharedMaterializedConversationHeadFromStore(store, artifact_id);
    if (!h) return std::unexpected(h.error());
    if (!h->Found) return ConversationHeadResult{};
    ConversationHeadResult r{*h->Head, true, h->HeadPayloadBytes};
    r.Head.MaterializedConversation = h->Payload;
    r.Head.Branch = "main";
    return r;
  }
  tcf::BranchProjectionOpts opts;
  opts.IncludeCompacted = include_compacted;
  auto events =
      tcf::ProjectEventsForBranch(store, tcf::kKindConversation, artifact_id, *normal, opts);
  if (!events) return std::unexpected(events.error());
  if (events->empty()) return ConversationHeadResult{};
  PayloadBearing pb = LatestPayloadBearingEvent(*events);
  // Everything with a payload was redacted, so the conversation is reported as absent before any
  // folding. Without a redaction the fold still decides.
  if (!pb.Found && pb.RedactedWithoutPayload) return ConversationHeadResult{};
  auto fold = tcf::MaterializedConversationPayload(*events);
  if (!fold) return std::unexpected(fold.error());
  if (!fold->Found) return ConversationHeadResult{};
  // The head is the last projected event of any type, not the payload-bearing one found above, so
  // its own payload may be empty while the fold is not.
  ConversationHeadResult r{events->back(), true,
                           static_cast<int64_t>(events->back().Payload.Bytes.size())};
  r.Head.MaterializedConversation =
      std::make_shared<const tcf::ConversationPayload>(std::move(fold->Payload));
  r.Head.Branch = *normal;
  return r;
}

// An error from the first attempt is returned as it is; only a clean "not found" leads to the
// second, which for main also bypasses the fold cache.
base::Result<ConversationHeadResult> ConversationHeadForBranch(const tcf::Store& store,
                                                               const std::string& artifact_id,
                                                               const std::string& branch) {
  auto r = ProjectedConversationHeadForBranch(store, artifact_id, branch, false);
  if (!r || r->Found) return r;
  return ProjectedConversationHeadForBranch(store, artifact_id, branch, true);
}

std::string ConversationSourceAgent(const tcf::Event& head) {
  return head.Provenance.SourceAgent.empty() ? "torvelin" : head.Provenance.SourceAgent;
}

// The reason-reporting interface wins when an adapter has both. The plain one has its reason
// cleared, so a reason seen by the caller comes only from a reporter. An adapter with neither
// gives a default answer, not an error.
base::Result<adapter::SessionAnswer> PlanConversationSessionPath(adapter::Adapter& target,
                                                                 const tcf::Artifact& artifact,
                                                                 const tcf::Event& head,
                                                                 const std::string& source_agent) {
  if (auto* r = adapter::Extension<adapter::ConversationSessionPathDeclineReporter>(target)) {
    return r->ConversationSessionPathReason(artifact, head, source_agent);
  }
  if (auto* p = adapter::Extension<adapter::ConversationSessionPathTarget>(target)) {
    auto a = p->ConversationSessionPath(artifact, head, source_agent);
    if (a) a->Reason.clear();
    return a;
  }
  return adapter::SessionAnswer{};
}

// Follows the same preference as the planner, but calls the interfaces that write the session.
base::Result<adapter::SessionAnswer> MaterializeConversationSessionInto(
    adapter::Adapter& target, const tcf::Artifact& artifact, const tcf::Event& head,
    const std::string& source_agent) {
  if (auto* r = adapter::Extension<adapter::ConversationSessionDeclineReporter>(target)) {
    return r->MaterializeConversationSessionReason(artifact, head, source_agent);
  }
  if (auto* s = adapter::Extension<adapter::ConversationSessionTarget>(target)) {
    auto a = s->MaterializeConversationSession(artifact, head, source_agent);
    if (a) a->Reason.clear();
    return a;
  }
  return adapter::SessionAnswer{};
}

}  // namespace torvelin::syncd
