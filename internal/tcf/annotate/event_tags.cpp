// The event-tag sidecar eventTags/<kinds>/<id>.json and the operations on it. The operations
// neither normalise tags nor check that a hash belongs to an event of the log: the caller has
// resolved the event already.

#include "internal/tcf/annotate/event_tags.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/tcf/core/side_file.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

std::string EventTagsRel(std::string_view kind, std::string_view id) {
  std::string rel = "eventTags/" + KindDir(kind) + "/";
  rel.append(id);
  rel += ".json";
  return rel;
}

}  // namespace

Error DeleteEventTagsFile(Store& store, std::string_view kind, std::string_view id) {
  if (Error err = store.RemovePrivateRel(EventTagsRel(kind, id))) {
    return Errorf("tcf: delete event tags: {}", W(err));
  }
  return {};
}

Result<EventTagsFile> LoadEventTagsFile(const Store& store, std::string_view kind,
                                        std::string_view id) {
  EventTagsFile file;
  file.ArtifactID = std::string(id);
  file.Kind = std::string(kind);
  // Keys present in the file replace the requested values; a null byHash reads as empty.
  TV_ASSIGN_OR_RETURN(
      [[maybe_unused]] bool found,
      LoadSideFile(store, EventTagsRel(kind, id), kMaxEventTagsFileBytes, "event tags", &file));
  return file;
}

Error WriteEventTagsFile(Store& store, const EventTagsFile& file) {
  TV_ASSIGN_OR_RETURN_ERR(std::string data, MarshalSideFile(file, "event tags"));
  if (Error err = store.WritePrivateRel(EventTagsRel(file.Kind, file.ArtifactID), data)) {
    return Errorf("tcf: write event tags: {}", W(err));
  }
  return {};
}

namespace {

// One change of the sidecar: load, change (which says whether to write and what to return),
// write back to the file that was read. Runs under the artifact's append lock and its log's lock
// (WithArtifactLocked), so that two changes in one process or in two processes never lose each
// other.
Result<std::vector<std::string>> ChangeEventTags(
    Store& store, std::string_view kind, std::string_view id,
    const std::function<bool(EventTagsFile&, std::vector<std::string>&)>& change) {
  std::vector<std::string> result;
  TV_TRY(store.WithArtifactLocked(kind, id, /*require_artifact=*/false, [&]() -> Error {
    TV_ASSIGN_OR_RETURN_ERR(EventTagsFile file, LoadEventTagsFile(store, kind, id));
    if (!change(file, result)) return {};
    // Written back to the file that was read, whatever its own members said.
    file.ArtifactID = std::string(id);
    file.Kind = std::string(kind);
    return WriteEventTagsFile(store, file);
  }));
  return result;
}

}  // namespace

Result<std::vector<std::string>> AddEventTag(Store& store, std::string_view kind,
                                             std::string_view id, std::string_view event_hash,
                                             std::string_view tag) {
  return ChangeEventTags(
      store, kind, id, [&](EventTagsFile& file, std::vector<std::string>& result) {
        std::vector<std::string>& tags = file.ByHash[std::string(event_hash)];
        const bool present = std::find(tags.begin(), tags.end(), tag) != tags.end();
        if (!present) {
          tags.emplace_back(tag);
          std::sort(tags.begin(), tags.end());
        }
        result = tags;
        return !present;
      });
}

Result<std::vector<std::string>> RemoveEventTag(Store& store, std::string_view kind,
                                                std::string_view id, std::string_view event_hash,
                                                std::string_view tag) {
  return ChangeEventTags(
      store, kind, id, [&](EventTagsFile& file, std::vector<std::string>& remaining) {
        if (auto it = file.ByHash.find(std::string(event_hash)); it != file.ByHash.end()) {
          std::erase(it->second, tag);
          if (it->second.empty()) {
            file.ByHash.erase(it);
          } else {
            remaining = it->second;
          }
        }
        // Written also when nothing changed, creating the file when there was none.
        return true;
      });
}

Result<std::vector<std::string>> EventTagsFor(const Store& store, std::string_view kind,
                                              std::string_view id, std::string_view event_hash,
                                              const std::vector<std::string>& own_tags) {
  TV_ASSIGN_OR_RETURN(EventTagsFile file, LoadEventTagsFile(store, kind, id));
  std::set<std::string> tags(own_tags.begin(), own_tags.end());
  if (auto it = file.ByHash.find(std::string(event_hash)); it != file.ByHash.end()) {
    tags.insert(it->second.begin(), it->second.end());
  }
  return std::vector<std::string>(tags.begin(), tags.end());
}

Result<std::vector<std::string>> ListAllEventTags(const Store& store, std::string_view kind,
                                                  std::string_view id) {
  // The active log only: events already moved to the compacted archive are not looked at.
  TV_ASSIGN_OR_RETURN(std::vector<Event> events, store.ReadEvents(kind, id));
  TV_ASSIGN_OR_RETURN(EventTagsFile file, LoadEventTagsFile(store, kind, id));
  std::set<std::string> tags;
  for (const Event& ev : events) tags.insert(ev.EventTags.begin(), ev.EventTags.end());
  // Lists under hashes no longer in the active log count too.
  for (const auto& [hash, list] : file.ByHash) tags.insert(list.begin(), list.end());
  return std::vector<std::string>(tags.begin(), tags.end());
}

}  // namespace torvelin::tcf
