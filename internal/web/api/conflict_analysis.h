#pragma once
// The explanation of a conflict the dashboard shows before the user picks a side: what differs
// between the first two heads (line by line for memories, skills and tools, turn by turn for
// conversations), one line per head, each head's payload pretty-printed, a recommendation, the
// newest head, and whether the two heads are equivalent (then the record can go without asking
// anyone). A pure function of the record and of an event loader the caller supplies.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/conflicts/conflicts.h"
#include "internal/tcf/core/records.h"

namespace torvelin::web::api {

// At most this many differences; displayed texts are cut to kConflictTextLimit code points and
// pretty payloads to kConflictPayloadLimit.
inline constexpr size_t kConflictDifferenceLimit = 5;
inline constexpr size_t kConflictTextLimit = 240;
inline constexpr size_t kConflictPayloadLimit = 4000;

struct ConflictHeadAnalysis {
  std::string Label;  // "A", "B", ...
  std::string SourceAgent;
  std::string Summary;  // the line or turn count in words
  std::string PrimaryText;
  std::string PayloadJSON;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using H = ConflictHeadAnalysis;
    return std::tuple{Field("label", &H::Label), Field("sourceAgent", &H::SourceAgent),
                      Field("summary", &H::Summary),
                      Field("primaryText", &H::PrimaryText, kOmitEmpty),
                      Field("payloadJson", &H::PayloadJSON, kOmitEmpty)};
  }
};

struct ConflictDifference {
  std::string Label;   // "Line %d" or "Turn %d", counted from 1
  std::string Status;  // "changed", "only-a" or "only-b"
  std::string HeadA;
  std::string HeadB;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using D = ConflictDifference;
    return std::tuple{Field("label", &D::Label), Field("status", &D::Status),
                      Field("headA", &D::HeadA, kOmitEmpty), Field("headB", &D::HeadB, kOmitEmpty)};
  }
};

struct ConflictAnalysis {
  std::string Summary;
  std::string Recommendation;
  bool AutoResolvable = false;
  std::string PreferredHead;
  std::vector<ConflictHeadAnalysis> Heads;
  std::vector<ConflictDifference> Differences;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using A = ConflictAnalysis;
    return std::tuple{Field("summary", &A::Summary),
                      Field("recommendation", &A::Recommendation),
                      Field("autoResolvable", &A::AutoResolvable, kOmitEmpty),
                      Field("preferredHead", &A::PreferredHead, kOmitEmpty),
                      Field("heads", &A::Heads, kOmitEmpty),
                      Field("differences", &A::Differences, kOmitEmpty)};
  }
};

// A human title for a conflict in the list view.
struct ConflictListSummary {
  std::string Title;
  std::string Description;
};

// The stored event of the artifact with that eventId; nullopt when the log has none.
using ConflictEventLoader = std::function<base::Result<std::optional<tcf::Event>>(
    const base::Context& ctx, std::string_view kind, std::string_view artifact_id,
    std::string_view event_id)>;

// The analysis of c, loading heads A and B (in that order) through load when it is set. The only
// error is the loader's; every other shortfall gives the fallback analysis.
base::Result<ConflictAnalysis> AnalyzeConflict(const conflicts::Conflict& c,
                                               const ConflictEventLoader& load);

// text's words joined by single spaces; longer than n code points: its first n - 1 and "…".
std::string NormalizeAndCut(std::string_view text, size_t n);

// A payload for reading: re-encoded with two-space indentation and sorted keys (numbers as
// doubles, no HTML escaping), else re-indented as it stands, else the raw text; cut to
// kConflictPayloadLimit code points with a marker.
std::string PrettyPayload(const base::RawJSON& payload);

}  // namespace torvelin::web::api
