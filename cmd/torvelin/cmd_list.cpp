// list and show: the store's artifacts as a table, and one artifact's record, log and payload.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ostream>

#include "cmd/torvelin/artifact_cmds.h"
#include "cmd/torvelin/artifact_services.h"
#include "cmd/torvelin/branch_journal.h"
#include "internal/agents/registry.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// The source agent of a log's first event (its bytes as read); nullopt for an empty log or one
// whose first line does not decode.
std::optional<std::string> FirstSourceAgent(std::string_view log) {
  // Blank lines are skipped, so for "\n\n{...}\n" the third line is the one decoded.
  while (!log.empty()) {
    const size_t end = log.find('\n');
    std::string_view line = base::TrimSpace(log.substr(0, end));
    if (!line.empty()) {
      tcf::Event ev;
      // DecodeJson returns an error, so true means failure. The search ends here instead of trying
      // the next line, whose agent would not be that of the first event.
      if (base::DecodeJson(line, &ev)) return std::nullopt;
      return ev.Provenance.SourceAgent;
    }
    // Reached when the last line is blank and has no newline. Without the break, npos + 1 would
    // wrap to 0, nothing would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    log.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Walks one kind or all of them, applies the scope and agent filters to each record, and gathers
// the rows in a string that is printed only after the whole walk succeeds. An error midway
// therefore prints no partial table.
Error RunList(Invocation& inv, const ArtifactFlags& flags) {
  tcf::Store store(flags.Store);
  std::vector<std::string> kinds;
  if (!flags.Kind.empty()) {
    kinds.push_back(flags.Kind);
  } else {
    kinds.assign(std::begin(tcf::kAllKinds), std::end(tcf::kAllKinds));
  }
  std::string table;
  base::TabWriter tw(&table, 0, 2, 2, ' ');
  bool any = false;
  for (const std::string& kind : kinds) {
    // An unknown kind lists nothing.
    if (tcf::ValidateKind(kind)) continue;
    // Each record and its log are read once, in the listing's order.
    TV_TRY_ERR(store.ForEachStoredArtifact(kind, [&](tcf::Store::StoredArtifact& s) -> Error {
      const tcf::Artifact& a = s.Record;
      // Returning an empty error skips this artifact and lets the walk go on.
      if (!flags.Scope.empty() && a.Scope != flags.Scope) return {};
      std::optional<std::string> source;
      // A missing or unreadable log leaves the source unset, and the row shows "?" for it.
      if (s.HasLog && !s.LogErr) source = FirstSourceAgent(s.Log);
      if (!flags.SourceAgent.empty()) {
        // With an agent filter an unreadable log is an error: whether the artifact matches cannot
        // be told, and dropping it silently would hide it.
        if (s.LogErr) return s.LogErr;
        // An unset source compares unequal to every string, so artifacts without a known first
        // agent are dropped under this filter.
        if (source != flags.SourceAgent) return {};
      }
      // The header waits for the first match, so an empty result prints only the "no artifacts
      // match" line.
      if (!any) tw.Write("ID\tKIND\tNAME\tSCOPE\tSOURCE\tCREATED\n");
      any = true;
      tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", a.ArtifactID, kind, a.Name, a.Scope,
                           source.value_or("?"), base::FormatRFC3339(a.CreatedAt)));
      return {};
    }));
  }
  if (!any) {
    inv.Out << "(no artifacts match)\n";
    return {};
  }
  // The rows must be flushed into the string before it is printed.
  tw.Flush();
  inv.Out << table;
  return {};
}

// The content of an event's payload decoded by its artifact's kind; what decoded on failure.
std::string PayloadContent(std::string_view kind, const tcf::Event& ev) {
  // A payload that fails to decode falls through to the empty string at the end, as does a kind
  // not named here.
  if (kind == tcf::kKindMemory) {
    if (auto p = tcf::DecodeMemoryPayload(ev)) return p->Content;
  } else if (kind == tcf::kKindSkill) {
    if (auto p = tcf::DecodeSkillPayload(ev)) return p->Content;
  } else if (kind == tcf::kKindTool) {
    if (auto p = tcf::DecodeToolPayload(ev)) return p->Content;
  } else if (kind == tcf::kKindConversation) {
    if (auto p = tcf::DecodeConversationPayload(ev)) return p->Content;
  }
  return "";
}

// Looks the argument up as an artifact ID first and as a native ID only when that misses, then
// prints the record, one entry per event and the last payload.
Error RunShow(Invocation& inv, const ArtifactFlags& flags) {
  const std::string& arg = inv.Args[0];
  tcf::Store store(flags.Store);
  FoundArtifact found = FindArtifactByID(store, arg);
  if (!found.Found) {
    TV_ASSIGN_OR_RETURN_ERR(std::optional<tcf::NativeIDMatch> match, store.FindByNativeID(arg));
    if (!match) return Errorf("artifact {} not found in canonical store", arg);
    found = FoundArtifact{match->ArtifactKind, true, std::move(match->Record)};
  }
  const tcf::Artifact& a = found.Record;
  std::ostream& o = inv.Out;
  o << "Artifact:\n"
    << "  ID:         " << a.ArtifactID << "\n"
    << "  Kind:       " << found.Kind << "\n"
    << "  Scope:      " << a.Scope << "\n"
    << "  Name:       " << a.Name << "\n"
    << "  Created:    " << base::FormatRFC3339(a.CreatedAt) << "\n"
    << "  Updated:    " << base::FormatRFC3339(a.UpdatedAt) << "\n"
    << "  HeadHash:   " << a.HeadEventHash << "\n"
    << "  Schema:     " << a.TcfSchemaVersion << "\n\n";
  // Read after the record is printed, so when the log cannot be read the metadata is already on
  // the output.
  TV_ASSIGN_OR_RETURN_ERR(std::vector<tcf::Event> events,
                          store.ReadEvents(found.Kind, a.ArtifactID));
  o << "Events (" << events.size() << "):\n";
  for (size_t i = 0; i < events.size(); ++i) {
    const tcf::Event& ev = events[i];
    // A hash shorter than 16 characters (the store writes none) is shown whole.
    const std::string hash = ev.Hash.size() >= 16 ? ev.Hash.substr(0, 16) + "..." : ev.Hash;
    o << "  [" << i << "] " << base::FormatRFC3339(ev.Timestamp) << "  type=" << ev.Type
      << "  source=" << ev.Provenance.SourceAgent << "  adapter=" << ev.Provenance.AdapterVersion
      << "\n"
      << "      event_id=" << ev.EventID << "  hash=" << hash << "\n";
  }
  o << "\n";
  if (!events.empty()) {
    // The last event in log order, whichever branch it belongs to.
    const std::string content = PayloadContent(found.Kind, events.back());
    o << "Latest payload:\n" << (flags.Full ? content : Summarize(content, 200)) << "\n";
  }
  return {};
}

}  // namespace

void AddListShowCommands(Command& root, ArtifactFlags& flags) {
  Command& list = root.Add("list", "List artifacts in the canonical store", ArgRule::None(),
                           [&flags](Invocation& inv) { return RunList(inv, flags); });
  // Taken from the agent registry once and used in both the long help and the flag text, so the
  // two list the same agents.
  const std::string agent_ids = fmt::format("{}", fmt::join(agents::ListedIDs(), "|"));
  list.Long =
      "List artifacts in the canonical store.\n\n"
      "Filters: --kind memory|skill|tool|conversation, --scope global|project|namespace,\n"
      "--source-agent " +
      agent_ids +
      " (the agent of the artifact's first event).\n"
      "Columns: ID, KIND, NAME, SCOPE, SOURCE (first event's agent), CREATED.";
  // list and show bind --store to the same field of the shared flags; each handler reads it only
  // when its command runs.
  list.Flags().String("store", &flags.Store, "Canonical store root directory");
  list.Flags().String("kind", &flags.Kind, "Filter by kind (memory|skill|tool|conversation)");
  list.Flags().String("scope", &flags.Scope, "Filter by scope (global|project|namespace)");
  list.Flags().String("source-agent", &flags.SourceAgent,
                      "Filter by source agent (" + agent_ids + ")");

  Command& show = root.Add(
      "show <artifact-id>", "Show an artifact's metadata, event history, and payload summary",
      ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunShow(inv, flags); });
  show.Flags().String("store", &flags.Store, "Canonical store root directory");
  show.Flags().Bool("full", &flags.Full,
                    "Print the full payload content (default: 200-char preview)");
}

}  // namespace torvelin::cli
