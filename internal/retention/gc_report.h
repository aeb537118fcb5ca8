#pragma once
// The record of a retention pass (a garbage-collection run, its dry run, or a pressure sweep):
// every step it took, or would take, in order, with the bytes each frees.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace torvelin::retention {

// The operations of a GCAction.
inline constexpr char kGCOpEvictAttachment[] = "evict-attachment";
inline constexpr char kGCOpBlob[] = "gc-blob";
inline constexpr char kGCOpSnapshot[] = "snapshot";
inline constexpr char kGCOpPruneEvents[] = "prune-events";
inline constexpr char kGCOpPruneBlocked[] = "prune-blocked";

// The detail of a prune the peer-acknowledgement gate held back.
inline constexpr char kGCDetailNeedsForce[] = "needs --force-local-only";

// One recorded step. Whole-store steps (blob collection, snapshots) have no artifact and carry
// the kind "conversation" whatever kinds they concern.
struct GCAction {
  std::string Kind;
  std::string ArtifactID;
  std::string Op;
  std::string Detail;           // a blob hash, an event hash or a reason; may be empty
  std::int64_t BytesSaved = 0;  // bytes this step frees; 0 where nothing is counted

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("kind", &GCAction::Kind), Field("artifactId", &GCAction::ArtifactID),
                      Field("op", &GCAction::Op),
                      Field("detail", &GCAction::Detail, base::kOmitEmpty),
                      Field("bytesSaved", &GCAction::BytesSaved)};
  }

  friend bool operator==(const GCAction&, const GCAction&) = default;
};

struct GCReport {
  std::vector<GCAction> Actions;  // in the order recorded
  std::int64_t BytesSaved = 0;    // the sum of the actions' BytesSaved
  bool DryRun = false;

  // Appends an action and adds its bytes to the total.
  void Add(GCAction action);

  // {"actions":[...],"bytesSaved":N,"dryRun":B}; actions is [] when there are none.
  // Failure: "retention: marshal gc report: <cause>".
  base::Result<std::string> MarshalJSON() const;

  // A Markdown table, one row per action and a total row; | and \ in values are escaped with
  // a backslash so that every value stays in its own cell.
  std::string MarshalMarkdown() const;
};

// The outcome of a run or a sweep: the report (also when an error ended it early, holding the
// actions recorded up to then) and that error.
struct GCRunResult {
  GCReport Report;
  base::Error Err;
};

}  // namespace torvelin::retention
