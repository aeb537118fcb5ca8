#pragma once
// The daemon's side of the conflicts endpoints: the records of the conflict store, each analysed
// from its heads' events (read in one pass over the artifact's log that stops at them), cleared
// when its two heads are equivalent, and settled through the one resolve run the command line
// uses too.

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/conflicts/conflicts.h"
#include "internal/daemon/web_api.h"
#include "internal/tcf/core/store.h"
#include "internal/web/api/conflicts.h"

namespace torvelin::daemon {

// The payload a dashboard resolution carries: "accept-a" and "accept-b" the payload of head 0 or
// 1 (conflicts::HeadPayload), "manual" the typed body (a JSON object with a format as it stands,
// else the kind's payload record around the body exactly as typed).
base::Result<base::RawJSON> WebResolutionPayload(const tcf::Store& store,
                                                 const conflicts::Conflict& c,
                                                 const std::string& action,
                                                 const std::string& manual_body);

class ConflictsWebAccessor final : public web::api::ConflictsAccessor {
 public:
  explicit ConflictsWebAccessor(const WebAPIDeps& deps) : d_(deps) {}
  base::Result<std::vector<conflicts::Conflict>> List() override;
  std::optional<web::api::ConflictDetail> Get(const std::string& id) override;
  base::Error Resolve(const std::string& id, const std::string& action,
                      const std::string& manual_body) override;
  std::optional<web::api::ConflictListSummary> ListSummary(const conflicts::Conflict& c) override;

 private:
  const WebAPIDeps& d_;
};

}  // namespace torvelin::daemon
