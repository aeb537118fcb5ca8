#pragma once
// Which event of each artifact branch the publisher last took into the outbox on the live lane:
// one small file per branch (the SHA-256 of "torvelin/handed-head/v1", a zero byte, the artifact
// ID, a zero byte and the branch, then ".head") holding the event's hash. It answers, after a
// restart, which committed heads never reached the outbox: a daemon killed between the store
// commit of an edit and the outbox append leaves a head that differs from its branch's record.
//
// A record is written only after the outbox append it names returned, so a record never claims
// an event the outbox did not take; a record lost in a crash only makes the head go out again.
// Each record is written whole by atomic replacement; readers and writers take no lock.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::remote::outbound {

inline constexpr std::string_view kHandedHeadDirName = "handed-heads";

class HandedHeadStore {
 public:
  std::string Root;  // the folder of the records; created by Init

  [[nodiscard]] base::Error Init();
  // The event hash (compared in lower case) is the branch's newest one taken into the outbox.
  [[nodiscard]] base::Error Record(std::string_view artifact_id, std::string_view branch,
                                   std::string_view event_hash);
  // The branch's record, in lower case; none when the branch has none.
  base::Result<std::optional<std::string>> Lookup(std::string_view artifact_id,
                                                  std::string_view branch) const;
};

}  // namespace torvelin::remote::outbound
