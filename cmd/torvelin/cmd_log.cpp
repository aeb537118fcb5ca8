// log and diff: an artifact's history as JSON lines or a lane graph, and two branches or two
// events side by side. Both only read.

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <tuple>

#include "cmd/torvelin/artifact_cmds.h"
#include "cmd/torvelin/artifact_services.h"
#include "cmd/torvelin/branch_journal.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/annotate/event_tags.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// Prints an artifact's events and compares two of its branches or two of its events. RunLog loads
// the events, narrows them by branch and then by tag, and hands the rest to the graph renderer or
// prints them as JSON lines. RunDiff checks its flags, finds the artifact and passes on to
// DiffBranches, which works on each branch's projected history, or to DiffEvents, which searches
// the plain log. Both commands read the same flags object, which AddLogDiffCommands binds and
// which must outlive them.
Error RunLog(Invocation& inv, const ArtifactFlags& flags) {
  const std::string& arg = inv.Args[0];
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  FoundArtifact found = FindArtifactByID(store, arg);
  if (!found.Found) {
    TV_ASSIGN_OR_RETURN_ERR(std::optional<tcf::NativeIDMatch> match, store.FindByNativeID(arg));
    if (!match) return Errorf("artifact {} not found in any kind", arg);
    found = FoundArtifact{match->ArtifactKind, true, std::move(match->Record)};
  }
  // The record's own ID, not the argument, which may be a native ID; the reads below are keyed by
  // the artifact ID.
  const std::string id = found.Record.ArtifactID;
  std::vector<tcf::Event> events;
  if (flags.IncludeCompacted) {
    TV_ASSIGN_OR_RETURN_ERR(events, store.ReadEventsIncludingCompacted(found.Kind, id));
  } else {
    TV_ASSIGN_OR_RETURN_ERR(events, store.ReadEvents(found.Kind, id));
  }
  // The projection reads the store itself and replaces the events loaded above, so the compacted
  // option has to be passed to it again.
  if (!flags.Branch.empty()) {
    TV_ASSIGN_OR_RETURN_ERR(std::string branch, tcf::NormalizeBranchName(flags.Branch));
    TV_ASSIGN_OR_RETURN_ERR(
        events, tcf::ProjectEventsForBranch(store, found.Kind, id, branch,
                                            {.IncludeCompacted = flags.IncludeCompacted}));
  }
  // Runs after the branch projection, so with both flags an event must be in the branch's history
  // and carry the tag.
  if (!flags.EventTag.empty()) {
    tcf::EventTagsFile sidecar;
    // If the sidecar cannot be loaded it stays empty, and the filter sees only the tags held in
    // the events themselves.
    if (auto loaded = tcf::LoadEventTagsFile(store, found.Kind, id)) sidecar = std::move(*loaded);
    auto tagged = [&](const tcf::Event& ev) {
      auto has = [&](const std::vector<std::string>& tags) {
        return std::find(tags.begin(), tags.end(), flags.EventTag) != tags.end();
      };
      // A tag counts from either place: the event's own list, or the sidecar, which is keyed by
      // event hash because tags added later are kept outside the event.
      if (has(ev.EventTags)) return true;
      auto it = sidecar.ByHash.find(ev.Hash);
      return it != sidecar.ByHash.end() && has(it->second);
    };
    std::erase_if(events, [&](const tcf::Event& ev) { return !tagged(ev); });
  }
  // Either flag selects the graph, which is drawn from the filtered events. Any other --format
  // value falls through to JSON lines.
  if (flags.Graph || flags.Format == "graph") return RenderGraph(inv.Out, events);
  for (const tcf::Event& ev : events) {
    auto line = base::EncodeJson(ev);
    // Lines before the failing event have already been written.
    if (!line) return Errorf("marshal event {}: {}", ev.EventID, base::W(line.error()));
    inv.Out << *line << "\n";
  }
  return {};
}

// One event of a branch comparison.
struct DiffEntry {
  // "both" marks the common beginning of the two histories; "A" is the --branch side and "B" the
  // --to side.
  std::string Side;  // "both", "A" or "B"
  std::string EventID;
  std::string Hash;
  std::string Type;
  base::Time Timestamp;
  std::string Summary;

  // The JSON names and their order. Side and timestamp are written even when empty; the other
  // fields are left out when they hold nothing.
  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using D = DiffEntry;
    return std::tuple{Field("side", &D::Side),
                      Field("eventId", &D::EventID, kOmitEmpty),
                      Field("hash", &D::Hash, kOmitEmpty),
                      Field("type", &D::Type, kOmitEmpty),
                      Field("timestamp", &D::Timestamp),
                      Field("summary", &D::Summary, kOmitEmpty)};
  }
};

// A string shorter than 8 characters comes back whole and an empty one stays empty, since substr
// from 0 cuts at the end of the string.
std::string Short8(std::string_view s) { return std::string(s.substr(0, 8)); }

// One line of text per event: forks and merges are described by their link to the other branch,
// and other events by their payload.
std::string ShortSummary(const tcf::Event& ev) {
  if (ev.Type == tcf::kEventTypeFork) {
    // An empty source branch stands for main, so a fork whose parent hash starts with 1a2b3c4d
    // reads "fork from main/1a2b3c4d".
    return fmt::format("fork from {}/{}",
                       ev.ForkSourceBranch.empty() ? "main" : ev.ForkSourceBranch,
                       Short8(ev.ParentHash));
  }
  if (ev.Type == tcf::kEventTypeMerge) {
    return fmt::format("merge from {}/{} ({})", ev.MergeFromBranch, Short8(ev.MergeFromHash),
                       ev.MergeStrategy);
  }
  // Only a JSON object with a string "format" member gets the short form; a payload that does not
  // parse, or has no such member, is shown as its trimmed text, uncut.
  if (auto v = base::ParseJson(ev.Payload.Bytes); v && v->IsObject()) {
    if (const base::JsonValue* f = v->Find("format"); f != nullptr && f->IsString()) {
      return "format=" + f->AsString();
    }
  }
  return std::string(base::TrimSpace(ev.Payload.Bytes));
}

// Finds the longest common beginning of the two histories by hash and treats everything after it
// as belonging to one side. If A sees e1 e2 e3 and B sees e1 e2 e4 e5, n stops at 2, and the
// header reports 2 in common, 1 only in A and 2 only in B. The comparison does not realign after
// the first difference, so an event found later in both histories is listed once for each side.
Error DiffBranches(Invocation& inv, const tcf::Store& store, const std::string& kind,
                   const std::string& id, const std::string& a, const std::string& b, bool json) {
  TV_ASSIGN_OR_RETURN_ERR(std::vector<tcf::Event> va,
                          tcf::ProjectEventsForBranch(store, kind, id, a, {}));
  TV_ASSIGN_OR_RETURN_ERR(std::vector<tcf::Event> vb,
                          tcf::ProjectEventsForBranch(store, kind, id, b, {}));
  size_t n = 0;
  while (n < va.size() && n < vb.size() && va[n].Hash == vb[n].Hash) ++n;
  std::vector<DiffEntry> entries;
  auto add = [&](const char* side, const tcf::Event& ev) {
    entries.push_back({side, ev.EventID, ev.Hash, ev.Type, ev.Timestamp, ShortSummary(ev)});
  };
  // The order is fixed: the shared events, then the rest of A, then the rest of B. The text output
  // and the JSON both keep it.
  for (size_t i = 0; i < n; ++i) add("both", va[i]);
  for (size_t i = n; i < va.size(); ++i) add("A", va[i]);
  for (size_t i = n; i < vb.size(); ++i) add("B", vb[i]);
  // The JSON is the bare list of entries; the counts appear only in the text header.
  if (json) {
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(entries));
    inv.Out << text << "\n";
    return {};
  }
  inv.Out << fmt::format(
      "Diff: branch {} (A) vs {} (B); {} events in common, {} only in A, {} only in B\n",
      base::Quote(a), base::Quote(b), n, va.size() - n, vb.size() - n);
  for (const DiffEntry& e : entries) {
    const char* marker = e.Side == "both" ? "=" : (e.Side == "A" ? "<" : ">");
    inv.Out << marker << " " << Short8(e.Hash) << " " << base::FormatRFC3339(e.Timestamp) << " ["
            << e.Type << "] " << e.Summary << "\n";
  }
  return {};
}

// The payload re-indented with two spaces, every line after the first prefixed by two spaces;
// null when absent; nothing when it is no JSON.
std::string IndentedPayload(const base::RawJSON& payload) {
  if (payload.empty()) return "null";
  auto text = base::Indent(payload.Bytes, "  ", "  ");
  return text ? *text : "";
}

// Shows two events of one log, each named by its event ID or its hash. The pointers found below
// point into the caller's events, which must stay alive until the output is done.
Error DiffEvents(Invocation& inv, std::span<const tcf::Event> events, const std::string& ref_a,
                 const std::string& ref_b, bool json) {
  auto find = [&](const std::string& ref) -> const tcf::Event* {
    const tcf::Event* last = nullptr;
    for (const tcf::Event& ev : events) {
      // The match is on the full ID or hash, so the 8-character form that a branch diff prints is
      // not accepted. The scan runs to the end, and the last match wins.
      if (ev.EventID == ref || ev.Hash == ref) last = &ev;
    }
    return last;
  };
  const tcf::Event* a = find(ref_a);
  if (a == nullptr) return Errorf("event {} not found", base::Quote(ref_a));
  const tcf::Event* b = find(ref_b);
  if (b == nullptr) return Errorf("event {} not found", base::Quote(ref_b));
  if (json) {
    // The map copies both events and, being ordered, puts "a" before "b" in the output.
    std::map<std::string, tcf::Event> pair{{"a", *a}, {"b", *b}};
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(pair));
    inv.Out << text << "\n";
    return {};
  }
  // Events on main may carry an empty branch name.
  auto branch = [](const tcf::Event& ev) { return ev.Branch.empty() ? "main" : ev.Branch; };
  inv.Out << "--- A: " << a->Hash << " [" << a->Type << "] " << base::FormatRFC3339(a->Timestamp)
          << "\n+++ B: " << b->Hash << " [" << b->Type << "] " << base::FormatRFC3339(b->Timestamp)
          << "\n"
          << "A.branch=" << base::Quote(branch(*a)) << "  B.branch=" << base::Quote(branch(*b))
          << "\n"
          << "A.parent=" << a->ParentHash << "  B.parent=" << b->ParentHash << "\n"
          << "A.payload:\n  " << IndentedPayload(a->Payload) << "\n"
          << "B.payload:\n  " << IndentedPayload(b->Payload) << "\n";
  return {};
}

// Validates the flags before the store is opened. --to is the second operand in both modes, so it
// is required first; then exactly one of --branch and --event must be given, and that choice picks
// the mode.
Error RunDiff(Invocation& inv, const ArtifactFlags& flags) {
  const std::string& id = inv.Args[0];
  if (flags.To.empty()) return base::NewError("--to is required");
  if (flags.Branch.empty() && flags.Event.empty()) {
    return base::NewError("must provide --branch <a> or --event <e>");
  }
  if (!flags.Branch.empty() && !flags.Event.empty()) {
    return base::NewError("--branch and --event are mutually exclusive");
  }
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  FoundArtifact found = FindArtifactByID(store, id);
  if (!found.Found) return Errorf("artifact {} not found in any kind", id);
  if (!flags.Branch.empty()) {
    // Both names are normalized before use, so different spellings of one branch name that
    // normalize alike give the same history.
    TV_ASSIGN_OR_RETURN_ERR(std::string a, tcf::NormalizeBranchName(flags.Branch));
    TV_ASSIGN_OR_RETURN_ERR(std::string b, tcf::NormalizeBranchName(flags.To));
    return DiffBranches(inv, store, found.Kind, id, a, b, flags.Json);
  }
  // The plain read, without compacted events, so an event that retention has moved away is
  // reported as not found.
  TV_ASSIGN_OR_RETURN_ERR(std::vector<tcf::Event> events, store.ReadEvents(found.Kind, id));
  return DiffEvents(inv, events, flags.Event, flags.To, flags.Json);
}

}  // namespace

// log and diff share the flags object: --branch is a filter for log but side A for diff, through
// the same field.
void AddLogDiffCommands(Command& root, ArtifactFlags& flags) {
  Command& log =
      root.Add("log <artifact-id>", "Print the event log for an artifact", ArgRule::Exactly(1),
               [&flags](Invocation& inv) { return RunLog(inv, flags); });
  log.Long =
      "Print the event log for an artifact: one JSON event per line, in append order. The kind\n"
      "is found automatically, and a native identifier (a file name, with or without its\n"
      "extension) is accepted too.\n\n"
      "  --graph              an ASCII branch-topology graph instead of JSON lines\n"
      "  --branch <name>      the linear history that branch sees (its source up to the fork)\n"
      "  --event-tag <tag>    only events bearing the tag (in the event or added later)\n"
      "  --include-compacted  also the events retention moved to\n"
      "                       events/.compacted/<kind>/<id>.jsonl.gz, re-merged in timestamp\n"
      "                       order (forensics across the retention grace window)";
  log.Flags().String("store", &flags.Store, "Canonical store root");
  log.Flags().Bool("include-compacted", &flags.IncludeCompacted,
                   "Also include events that have been moved to .compacted/ by retention pruning "
                   "(re-merged in timestamp order)");
  log.Flags().Bool("graph", &flags.Graph,
                   "Render an ASCII branch-topology graph instead of raw JSON lines");
  log.Flags().String("branch", &flags.Branch,
                     "Filter to events on the named branch (default: all branches)");
  log.Flags().String("event-tag", &flags.EventTag, "Filter to events bearing the named tag");
  log.Flags().String("format", &flags.Format,
                     "Output format: empty (default \u2014 JSON), or \"graph\"");

  Command& diff =
      root.Add("diff <artifact-id>", "Diff two branches or two events of an artifact",
               ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunDiff(inv, flags); });
  diff.Long =
      "Diff two branches or two events of an artifact.\n\n"
      "  --branch <a> --to <b>   compare the histories two branches see, event by event\n"
      "  --event <e1> --to <e2>  show two events (and their payloads) side by side";
  diff.Flags().String("store", &flags.Store, "Canonical store root");
  diff.Flags().String("branch", &flags.Branch, "First branch (A) for branch-mode diff");
  diff.Flags().String("to", &flags.To, "Second branch or event (B)");
  diff.Flags().String("event", &flags.Event, "First event (A) for event-mode diff");
  diff.Flags().Bool("json", &flags.Json, "Emit JSON instead of human-readable text");
}

}  // namespace torvelin::cli
