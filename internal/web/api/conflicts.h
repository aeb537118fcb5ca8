#pragma once
// The conflicts family: the artifacts the sync engine holds in conflict, one conflict with the
// analysis of its first two heads, and its settlement by accepting head A, head B or a manual
// merge, recorded as a resolution event by the daemon.
//
//   GET  /api/conflicts                200 the records ([] when none), heads without payloads
//   GET  /api/conflicts/{id}           200 the record (heads with previews) and its analysis;
//                                      404 not_found "conflict not found: <id>"
//   POST /api/conflicts/{id}/resolve   {"action": "accept-a"|"accept-b"|"manual", "manualBody"}
//                                      200 {"action", "resolved"}; 400 validation; 404 not_found
//                                      when no record is left to resolve; 500 internal

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/conflicts/conflicts.h"
#include "internal/httpserver/router.h"
#include "internal/web/api/conflict_analysis.h"
#include "internal/web/server.h"

namespace torvelin::web::api {

// The accessor's Resolve found no record to settle; tested by identity.
inline const base::Error ErrConflictNotFound = base::NewError("api: conflict not found");

// One record as Get found it, with the analysis that was made of it once (the same analysis
// decides whether an equivalent record is cleared), or the analysis' failure.
struct ConflictDetail {
  conflicts::Conflict Record;
  std::optional<ConflictAnalysis> Analysis;  // none without a canonical store
  base::Error AnalysisErr;
};

class ConflictsAccessor {
 public:
  virtual ~ConflictsAccessor() = default;
  virtual base::Result<std::vector<conflicts::Conflict>> List() = 0;
  // nullopt when there is no readable record; never an error.
  virtual std::optional<ConflictDetail> Get(const std::string& id) = 0;
  // ErrConflictNotFound when there is no record to settle.
  [[nodiscard]] virtual base::Error Resolve(const std::string& id, const std::string& action,
                                            const std::string& manual_body) = 0;
  // The title the list shows for c; nullopt for none.
  virtual std::optional<ConflictListSummary> ListSummary(const conflicts::Conflict& /*c*/) {
    return std::nullopt;
  }
};

struct ConflictListItem : conflicts::Conflict {
  std::string Title;
  std::string Description;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple_cat(
        conflicts::Conflict::Fields(),
        std::tuple{Field("title", &ConflictListItem::Title, kOmitEmpty),
                   Field("description", &ConflictListItem::Description, kOmitEmpty)});
  }
};

struct ConflictDetailResponse : conflicts::Conflict {
  std::optional<ConflictAnalysis> Analysis;

  static constexpr auto Fields() {
    return std::tuple_cat(
        conflicts::Conflict::Fields(),
        std::tuple{base::Field("analysis", &ConflictDetailResponse::Analysis, base::kOmitEmpty)});
  }
};

// The head an "accept-<letter>" action takes: "accept-a" the first, "accept-b" the second, and so
// on to "accept-z" (a conflict has a head for each file that differs); nullopt for any other.
std::optional<size_t> AcceptedHead(std::string_view action);

struct ResolveRequest {
  std::string Action;
  std::string ManualBody;

  static constexpr auto Fields() {
    return std::tuple{base::Field("action", &ResolveRequest::Action),
                      base::Field("manualBody", &ResolveRequest::ManualBody)};
  }
};

struct ResolveResponse {
  std::string Action;
  std::string Resolved;

  static constexpr auto Fields() {
    return std::tuple{base::Field("action", &ResolveResponse::Action),
                      base::Field("resolved", &ResolveResponse::Resolved)};
  }
};

class ConflictsHandler final : public HandlerRegistrar {
 public:
  explicit ConflictsHandler(std::shared_ptr<ConflictsAccessor> accessor)
      : accessor_(std::move(accessor)) {}
  void Register(httpserver::Router& router) override;
  void List(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Get(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Resolve(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::shared_ptr<ConflictsAccessor> accessor_;
};

}  // namespace torvelin::web::api
