// tag add/remove/list/rename/describe: the free-form tags of artifact records and the metadata
// record kept per tag in the store's tags folder.

#include <ostream>

#include "cmd/torvelin/artifact_services.h"
#include "cmd/torvelin/branch_journal.h"
#include "cmd/torvelin/curation_cmds.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tcf/annotate/artifact_tags.h"
#include "internal/tcf/core/store.h"
#include "internal/userrules/user_rules.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// Changes, lists and renames the tags of artifacts, and shows or edits the metadata of one tag.
// Each run function that takes a tag normalizes it first, so that the reserved-name check, the
// store and the printed text all work on the same spelling. It then initialises the store, does
// its work through the tcf functions and prints either text or, where supported, one line of JSON.
// TagsReport is the JSON answer of add and remove.
struct TagsReport {
  std::optional<std::vector<std::string>> Tags;  // null when there are none

  static constexpr auto Fields() { return std::tuple{base::Field("tags", &TagsReport::Tags)}; }
};

// A tag list as one JSON line: null for none when null_when_empty, else [].
Error PrintJsonList(Invocation& inv, const std::vector<std::string>& tags, bool null_when_empty) {
  std::string text = "null";
  // "null" survives only when the list is empty and the caller asked for it. RunTagList does so
  // for a single artifact: one without tags prints null, while a store without tags prints [].
  if (!tags.empty() || !null_when_empty) {
    TV_ASSIGN_OR_RETURN_ERR(text, base::EncodeJson(tags));
  }
  inv.Out << text << "\n";
  return {};
}

// Serves both add and remove; either way the result is the tag list the artifact has afterwards.
Error RunTagChange(Invocation& inv, const CurationFlags& flags, bool add) {
  const std::string& id = inv.Args[0];
  TV_ASSIGN_OR_RETURN_ERR(std::string tag, tcf::NormalizeArtifactTag(inv.Args[1]));
  // Checked for add only, so a reserved tag that is already on a record can be taken off. It runs
  // before the store is opened, so a refused tag touches nothing on disk.
  if (add && userrules::IsReservedTag(tag)) {
    return Errorf(
        "tag {} uses a reserved namespace (torvelin:* / fork-of:* / device:* / conflict:* are "
        "system-only)",
        base::Quote(tag));
  }
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  FoundArtifact found = FindArtifactByID(store, id);
  if (!found.Found) return Errorf("artifact {} not found", id);
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> tags,
                          add ? tcf::AddArtifactTag(store, found.Kind, id, tag)
                              : tcf::RemoveArtifactTag(store, found.Kind, id, tag));
  if (flags.Json) {
    TagsReport report;
    // Left unset for an empty list, so removing the last tag reports null and not [].
    if (!tags.empty()) report.Tags = tags;
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(report));
    inv.Out << text << "\n";
    return {};
  }
  inv.Out << (add ? "added tag " : "removed tag ") << base::Quote(tag) << (add ? " to " : " from ")
          << id << " (tags now: " << JoinTexts(tags, ", ") << ")\n";
  return {};
}

Error RunTagList(Invocation& inv, const CurationFlags& flags) {
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  std::vector<std::string> tags;
  // Picks the source of the tags and later also the JSON form of an empty result.
  const bool one = inv.Args.size() == 1;
  if (one) {
    FoundArtifact found = FindArtifactByID(store, inv.Args[0]);
    if (!found.Found) return Errorf("artifact {} not found", inv.Args[0]);
    TV_ASSIGN_OR_RETURN_ERR(tcf::Artifact record, store.ReadArtifact(found.Kind, inv.Args[0]));
    tags = record.Tags;
  } else {
    TV_ASSIGN_OR_RETURN_ERR(tags, tcf::ListArtifactTags(store));
  }
  // Comes before the "(no tags)" text, which would otherwise break the JSON output.
  if (flags.Json) return PrintJsonList(inv, tags, one);
  if (tags.empty()) inv.Out << "(no tags)\n";
  for (const std::string& t : tags) inv.Out << t << "\n";
  return {};
}

Error RunTagRename(Invocation& inv, const CurationFlags& flags) {
  TV_ASSIGN_OR_RETURN_ERR(std::string from, tcf::NormalizeArtifactTag(inv.Args[0]));
  TV_ASSIGN_OR_RETURN_ERR(std::string to, tcf::NormalizeArtifactTag(inv.Args[1]));
  // Only the new name is checked: renaming a reserved tag to an ordinary one is not refused here.
  if (userrules::IsReservedTag(to))
    return Errorf("cannot rename to reserved namespace {}", base::Quote(to));
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  tcf::TagRenameResult r = tcf::RenameArtifactTag(store, from, to);
  // The result carries its error as a member beside the count, so it is tested by hand; Changed is
  // reported only when there was no error.
  if (r.Err) return r.Err;
  inv.Out << "renamed " << base::Quote(from) << " \u2192 " << base::Quote(to) << " across "
          << r.Changed << " artifact(s)\n";
  return {};
}

// Shows a tag's metadata and, if at least one field flag was given, stores the change first.
// Without such a flag nothing is written to the record.
Error RunTagDescribe(Invocation& inv, const CurationFlags& flags) {
  TV_ASSIGN_OR_RETURN_ERR(std::string tag, tcf::NormalizeArtifactTag(inv.Args[0]));
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(tcf::TagMetadata meta, tcf::LoadTagMetadata(store, tag));
  bool given = false;
  // Each tuple ties a flag name to the variable it fills and to the field of meta it sets, so the
  // loop edits meta in place.
  for (auto [name, value, field] :
       {std::tuple{"description", &flags.Description, &meta.Description},
        std::tuple{"color", &flags.Color, &meta.Color},
        std::tuple{"scope", &flags.Scope, &meta.Scope}}) {
    // Asks whether the flag was given, not whether its text is empty: --color "" clears the
    // colour, while leaving the flag out keeps the loaded one.
    if (!inv.Cmd.FlagChanged(name)) continue;
    *field = *value;
    given = true;
  }
  // The record shown is the one loaded with the given fields applied: its times are those read.
  tcf::TagMetadata shown = meta;
  // Set from the normalized argument, so the tag is named in the output whatever the loaded record
  // held.
  shown.Tag = tag;
  if (given) {
    meta.Tag = tag;
    TV_TRY_ERR(tcf::WriteTagMetadata(store, meta));
  }
  if (flags.Json) {
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(shown));
    inv.Out << text << "\n";
    return {};
  }
  inv.Out << "tag: " << shown.Tag << "\n";
  if (!shown.Description.empty()) inv.Out << "description: " << shown.Description << "\n";
  if (!shown.Color.empty()) inv.Out << "color: " << shown.Color << "\n";
  if (!shown.Scope.empty()) inv.Out << "scope: " << shown.Scope << "\n";
  // A zero time means no creation time is known, so the line is left out.
  if (!shown.CreatedAt.IsZero()) {
    std::string created = base::FormatRFC3339(shown.CreatedAt.UTC());
    // Puts a space in place of the T between date and time, for reading.
    if (const size_t t = created.find('T'); t != std::string::npos) created[t] = ' ';
    inv.Out << "created: " << created << "\n";
  }
  return {};
}

}  // namespace

void AddTagCommands(Command& root, CurationFlags& flags) {
  Command& tag = root.Add("tag", "Artifact tag operations");
  // Gives every tag sub-command its own --store and --json, all bound to the same two variables.
  // It captures locals by reference, which is fine as it is used only within this function; the
  // run functions passed in outlive it and capture flags alone.
  auto add = [&](const char* use, const char* help, ArgRule args,
                 std::function<Error(Invocation&)> run) -> Command& {
    Command& c = tag.Add(use, help, args, std::move(run));
    c.Flags().String("store", &flags.Store, "Canonical store root");
    c.Flags().Bool("json", &flags.Json, "Emit JSON instead of plain text");
    return c;
  };
  add("add <artifact-id> <tag>", "Add a tag to an artifact (rejects reserved namespaces)",
      ArgRule::Exactly(2), [&flags](Invocation& inv) { return RunTagChange(inv, flags, true); });
  add("remove <artifact-id> <tag>", "Remove a tag from an artifact", ArgRule::Exactly(2),
      [&flags](Invocation& inv) { return RunTagChange(inv, flags, false); });
  add("list [artifact-id]", "List tags on an artifact, or every tag in use across the store",
      ArgRule::Range(0, 1), [&flags](Invocation& inv) { return RunTagList(inv, flags); });
  add("rename <old> <new>", "Rename a tag across every artifact in the store", ArgRule::Exactly(2),
      [&flags](Invocation& inv) { return RunTagRename(inv, flags); });
  Command& describe =
      add("describe <tag>", "Show or update metadata for a tag", ArgRule::Exactly(1),
          [&flags](Invocation& inv) { return RunTagDescribe(inv, flags); });
  // The three long names here must match those in the loop of RunTagDescribe. FlagChanged answers
  // false for a name it doesn't know, so a mismatch would make the flag be ignored without an
  // error.
  describe.Flags().String("description", &flags.Description,
                          "Set the tag's human-readable description");
  describe.Flags().String("color", &flags.Color,
                          "Set the tag's display color (hex, e.g., #3aa1ff)");
  describe.Flags().String("scope", &flags.Scope,
                          "Set the tag's scope label (\"personal\" / \"team\")");
}

}  // namespace torvelin::cli
