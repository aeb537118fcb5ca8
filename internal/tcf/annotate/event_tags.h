#pragma once
// Event tags added after an event was appended. The log is never rewritten for them: they live in
// one sidecar per artifact, eventTags/<kinds>/<id>.json, keyed by event hash. The tags of an event
// are the union of its own `eventTags` (part of its hash) and the sidecar's list for its hash.
// The Store methods are declared in store.h and implemented in event_tags.cpp.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

// Most bytes read of one event-tag sidecar.
inline constexpr std::int64_t kMaxEventTagsFileBytes = 16 << 20;

// The sidecar of one artifact. Each list is kept in ascending byte order; a hash whose list
// becomes empty is removed.
struct EventTagsFile {
  std::string ArtifactID;
  std::string Kind;
  std::map<std::string, std::vector<std::string>> ByHash;  // event hash -> tags

  static constexpr auto Fields() {
    using base::Field;
    using F = EventTagsFile;
    return std::tuple{Field("artifactId", &F::ArtifactID), Field("kind", &F::Kind),
                      Field("byHash", &F::ByHash)};
  }
};

// Event-tag sidecar. A missing file loads as an empty record for kind and id.
base::Result<EventTagsFile> LoadEventTagsFile(const Store& store, std::string_view kind,
                                              std::string_view id);
[[nodiscard]] base::Error WriteEventTagsFile(Store& store, const EventTagsFile& file);
// Removes the artifact's sidecar; a missing one counts as removed.
[[nodiscard]] base::Error DeleteEventTagsFile(Store& store, std::string_view kind,
                                              std::string_view id);
// The event's sidecar tags after the change (changes are serialised process-wide).
base::Result<std::vector<std::string>> AddEventTag(Store& store, std::string_view kind,
                                                   std::string_view id, std::string_view event_hash,
                                                   std::string_view tag);
base::Result<std::vector<std::string>> RemoveEventTag(Store& store, std::string_view kind,
                                                      std::string_view id,
                                                      std::string_view event_hash,
                                                      std::string_view tag);
// own_tags joined with the sidecar's tags of the hash: distinct, ascending byte order.
base::Result<std::vector<std::string>> EventTagsFor(const Store& store, std::string_view kind,
                                                    std::string_view id,
                                                    std::string_view event_hash,
                                                    const std::vector<std::string>& own_tags);
// Every tag of the active log's events and of every sidecar list, distinct and sorted.
base::Result<std::vector<std::string>> ListAllEventTags(const Store& store, std::string_view kind,
                                                        std::string_view id);

}  // namespace torvelin::tcf
