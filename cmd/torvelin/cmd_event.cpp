// event tag: labels on single events, kept in the artifact's event-tag sidecar (the hash-chained
// log is never rewritten for them). A tag an event carries in its own record is part of its hash
// and cannot be removed.

#include <algorithm>
#include <ostream>

#include "cmd/torvelin/artifact_cmds.h"
#include "cmd/torvelin/branch_journal.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tcf/annotate/event_tags.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

struct EventRef {
  std::string Kind;
  std::string ArtifactID;
  tcf::Event Event;
};

// Whether ref can only appear in a log line exactly as typed (hex digits and dashes, as event
// IDs and hashes are): then a log whose bytes lack it need not be decoded.
bool PlainRef(std::string_view ref) {
  return !ref.empty() && std::all_of(ref.begin(), ref.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

// The first event anywhere in the store whose ID or hash is ref (kinds in their order, artifacts
// in listing order, events in log order). Kinds that cannot be listed and logs that cannot be
// read are passed over.
base::Result<EventRef> ResolveEventRef(const tcf::Store& store, const std::string& ref) {
  const bool plain = PlainRef(ref);
  std::optional<EventRef> hit;
  const Error stop = base::NewError("found");
  for (std::string_view kind : tcf::kAllKinds) {
    Error err = store.ForEachStoredArtifact(kind, [&](tcf::Store::StoredArtifact& a) -> Error {
      if (!a.HasLog || a.LogErr) return {};
      if (plain && a.Log.find(ref) == std::string::npos) return {};
      auto events = tcf::Store::DecodeStoredEvents(a.Log, kind, a.ID);
      if (!events) return {};
      for (tcf::Event& ev : *events) {
        if (ev.EventID == ref || ev.Hash == ref) {
          hit = EventRef{std::string(kind), a.ID, std::move(ev)};
          return stop;
        }
      }
      return {};
    });
    if (hit) return std::move(*hit);
    (void)err;  // a kind that cannot be listed is passed over
  }
  return std::unexpected(Errorf("event {} not found in any artifact", base::Quote(ref)));
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? std::string(sep) : "") + v[i];
  return s;
}

// The add and remove report.
struct TagReport {
  std::string Action;
  std::string Event;
  std::string Hash;
  std::string Tag;
  std::optional<std::vector<std::string>> Tags;  // null when a removal left none

  static constexpr auto Fields() {
    using base::Field;
    using R = TagReport;
    return std::tuple{Field("action", &R::Action), Field("event", &R::Event),
                      Field("hash", &R::Hash), Field("tag", &R::Tag), Field("tags", &R::Tags)};
  }
};

Error RunEventTagOp(Invocation& inv, const ArtifactFlags& flags, bool add) {
  const std::string& ref = inv.Args[0];
  const std::string& tag = inv.Args[1];
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(EventRef hit, ResolveEventRef(store, ref));
  if (!add && std::find(hit.Event.EventTags.begin(), hit.Event.EventTags.end(), tag) !=
                  hit.Event.EventTags.end()) {
    return Errorf(
        "tag {} is carried in event {} itself (part of its hash) and cannot be removed; only "
        "tags added later can be",
        base::Quote(tag), hit.Event.EventID);
  }
  base::Result<std::vector<std::string>> tags =
      add ? tcf::AddEventTag(store, hit.Kind, hit.ArtifactID, hit.Event.Hash, tag)
          : tcf::RemoveEventTag(store, hit.Kind, hit.ArtifactID, hit.Event.Hash, tag);
  if (!tags) return tags.error();
  const char* action = add ? "added" : "removed";
  if (flags.Json) {
    TagReport report{action, hit.Event.EventID, hit.Event.Hash, tag, std::nullopt};
    if (!tags->empty()) report.Tags = *tags;
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(report));
    inv.Out << text << "\n";
    return {};
  }
  inv.Out << action << " tag " << base::Quote(tag) << " on event " << hit.Event.Hash.substr(0, 8)
          << " (current tags: " << Join(*tags, ", ") << ")\n";
  return {};
}

Error PrintTags(Invocation& inv, const std::vector<std::string>& tags, bool json,
                std::string_view none) {
  if (json) {
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(tags));
    inv.Out << text << "\n";
  } else if (tags.empty()) {
    inv.Out << none << "\n";
  } else {
    for (const std::string& t : tags) inv.Out << t << "\n";
  }
  return {};
}

Error RunEventTagList(Invocation& inv, const ArtifactFlags& flags) {
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(EventRef hit, ResolveEventRef(store, inv.Args[0]));
  TV_ASSIGN_OR_RETURN_ERR(
      std::vector<std::string> tags,
      tcf::EventTagsFor(store, hit.Kind, hit.ArtifactID, hit.Event.Hash, hit.Event.EventTags));
  return PrintTags(inv, tags, flags.Json, "(no tags)");
}

Error RunEventTagListAll(Invocation& inv, const ArtifactFlags& flags) {
  const std::string& id = inv.Args[0];
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  FoundArtifact found = FindArtifactByID(store, id);
  if (!found.Found) return Errorf("artifact {} not found", id);
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> tags,
                          tcf::ListAllEventTags(store, found.Kind, id));
  return PrintTags(inv, tags, flags.Json, "(no event tags on this artifact)");
}

}  // namespace

void AddEventTagCommands(Command& root, ArtifactFlags& flags) {
  Command& event = root.Add("event", "Event-level operations (tags, inspection)");
  Command& tag = event.Add("tag", "Add, remove, or list tags on individual events");
  auto add = [&](const char* use, const char* help, int args,
                 std::function<Error(Invocation&)> run) {
    Command& c = tag.Add(use, help, ArgRule::Exactly(args), std::move(run));
    c.Flags().String("store", &flags.Store, "Canonical store root");
    c.Flags().Bool("json", &flags.Json, "Emit JSON instead of plain text");
  };
  add("add <event-id-or-hash> <tag>", "Add a tag to an event (rejects reserved namespaces)", 2,
      [&flags](Invocation& inv) -> Error {
        const std::string& t = inv.Args[1];
        if (t.starts_with("torvelin:") || t.starts_with("auto:")) {
          return Errorf("tag {} uses a reserved namespace (torvelin:* / auto:* are system-only)",
                        base::Quote(t));
        }
        return RunEventTagOp(inv, flags, true);
      });
  add("remove <event-id-or-hash> <tag>", "Remove a tag from an event", 2,
      [&flags](Invocation& inv) { return RunEventTagOp(inv, flags, false); });
  add("list <event-id-or-hash>", "List tags on a single event", 1,
      [&flags](Invocation& inv) { return RunEventTagList(inv, flags); });
  add("list-all <artifact-id>", "List every distinct event tag used across an artifact's history",
      1, [&flags](Invocation& inv) { return RunEventTagListAll(inv, flags); });
}

void AddArtifactCommands(Command& root, ArtifactFlags& flags) {
  AddListShowCommands(root, flags);
  AddPendingOrphanCommands(root, flags);
  AddBranchCommands(root, flags);
  AddCheckoutForkCommands(root, flags);
  AddMergeCommand(root, flags);
  AddLogDiffCommands(root, flags);
  AddEventTagCommands(root, flags);
}

}  // namespace torvelin::cli
