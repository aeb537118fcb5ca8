// The event-tag sidecar eventTags/<kinds>/<id>.json and the operations on it. The operations
// neither normalise tags nor check that a hash belongs to an event of the log: the caller has
// resolved the event already.

#include "internal/tcf/event_tags.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/tcf/side_file.h"
#include "internal/tcf/store.h"

namespace torvelin::tcf {

namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

// Serialises every sidecar change of the process (all stores, all artifacts), so that two changes
// never lose each other. Other processes are not excluded; the later write wins whole.
std::mutex& EventTagsMutex() {
  static std::mutex mu;
  return mu;
}

std::string EventTagsRel(std::string_view kind, std::string_view id) {
  std::string rel = "eventTags/" + KindDir(kind) + "/";
  rel.append(id);
  rel += ".json";
  return rel;
}

}  // namespace

Result<EventTagsFile> Store::LoadEventTagsFile(std::string_view kind, std::string_view id) const {
  EventTagsFile file;
  file.ArtifactID = std::string(id);
  file.Kind = std::string(kind);
  // Keys present in the file replace the requested values; a null byHash reads as empty.
  TV_ASSIGN_OR_RETURN(
      [[maybe_unused]] bool found,
      loadSideFile(*this, EventTagsRel(kind, id), MaxEventTagsFileBytes, "event tags", &file));
  return file;
}

Error Store::WriteEventTagsFile(const EventTagsFile& file) const {
  TV_ASSIGN_OR_RETURN_ERR(std::string data, marshalSideFile(file, "event tags"));
  if (Error err = writePrivateRel(EventTagsRel(file.Kind, file.ArtifactID), data)) {
    return Errorf("tcf: write event tags: {}", W(err));
  }
  return {};
}

Result<std::vector<std::string>> Store::AddEventTag(std::string_view kind, std::string_view id,
                                                    std::string_view event_hash,
                                                    std::string_view tag) const {
  std::lock_guard lock(EventTagsMutex());
  TV_ASSIGN_OR_RETURN(EventTagsFile file, LoadEventTagsFile(kind, id));
  const std::string hash(event_hash);
  auto it = file.ByHash.find(hash);
  if (it != file.ByHash.end() &&
      std::find(it->second.begin(), it->second.end(), tag) != it->second.end()) {
    return it->second;
  }
  std::vector<std::string>& tags = file.ByHash[hash];
  tags.emplace_back(tag);
  std::sort(tags.begin(), tags.end());
  // Written back to the file that was read, whatever its own members said.
  file.ArtifactID = std::string(id);
  file.Kind = std::string(kind);
  TV_TRY(WriteEventTagsFile(file));
  return tags;
}

Result<std::vector<std::string>> Store::RemoveEventTag(std::string_view kind, std::string_view id,
                                                       std::string_view event_hash,
                                                       std::string_view tag) const {
  std::lock_guard lock(EventTagsMutex());
  TV_ASSIGN_OR_RETURN(EventTagsFile file, LoadEventTagsFile(kind, id));
  std::vector<std::string> remaining;
  if (auto it = file.ByHash.find(std::string(event_hash)); it != file.ByHash.end()) {
    std::erase(it->second, tag);
    if (it->second.empty()) {
      file.ByHash.erase(it);
    } else {
      remaining = it->second;
    }
  }
  // Written also when nothing changed, creating the file when there was none.
  file.ArtifactID = std::string(id);
  file.Kind = std::string(kind);
  TV_TRY(WriteEventTagsFile(file));
  return remaining;
}

Result<std::vector<std::string>> Store::EventTagsFor(
    std::string_view kind, std::string_view id, std::string_view event_hash,
    const std::vector<std::string>& own_tags) const {
  TV_ASSIGN_OR_RETURN(EventTagsFile file, LoadEventTagsFile(kind, id));
  std::set<std::string> tags(own_tags.begin(), own_tags.end());
  if (auto it = file.ByHash.find(std::string(event_hash)); it != file.ByHash.end()) {
    tags.insert(it->second.begin(), it->second.end());
  }
  return std::vector<std::string>(tags.begin(), tags.end());
}

Result<std::vector<std::string>> Store::ListAllEventTags(std::string_view kind,
                                                         std::string_view id) const {
  // The active log only: events already moved to the compacted archive are not looked at.
  TV_ASSIGN_OR_RETURN(std::vector<Event> events, ReadEvents(kind, id));
  TV_ASSIGN_OR_RETURN(EventTagsFile file, LoadEventTagsFile(kind, id));
  std::set<std::string> tags;
  for (const Event& ev : events) tags.insert(ev.EventTags.begin(), ev.EventTags.end());
  // Lists under hashes no longer in the active log count too.
  for (const auto& [hash, list] : file.ByHash) tags.insert(list.begin(), list.end());
  return std::vector<std::string>(tags.begin(), tags.end());
}

}  // namespace torvelin::tcf
