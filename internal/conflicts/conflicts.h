#pragma once
// The conflict records: one JSON file per artifact in unresolved conflict (its competing heads),
// kept in one owner-only directory, and the test whether two events of an artifact carry the same
// content. The sync engine records and clears them; the conflict commands, the doctor and the web
// pages list, show and resolve them.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/tcf/core/records.h"

namespace torvelin::conflicts {

// The artifact has no record; tested by identity through the wrapping.
inline const base::Error ErrNoConflictRecorded = base::NewError("no conflict recorded");

// Longest payload preview kept in a head, in bytes (before the trailing ellipsis).
inline constexpr size_t kPreviewBytes = 200;
// Largest record Get reads, in bytes; a record this size or larger is refused.
inline constexpr int64_t kRecordLimit = 64 << 20;

struct Head {
  std::string SourceAgent;
  std::string EventID;
  std::string ContentSHA256;  // the event's hash
  double AbsTimestamp = 0;    // seconds since the epoch, with the fraction
  std::string PayloadPreview;
  base::RawJSON FullPayload;  // embedded as JSON

  // The same head: same agent, event and hash (times and payloads are not compared).
  bool SameHead(const Head& o) const {
    return SourceAgent == o.SourceAgent && EventID == o.EventID && ContentSHA256 == o.ContentSHA256;
  }

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple{Field("sourceAgent", &Head::SourceAgent),
                      Field("eventId", &Head::EventID),
                      Field("contentSha256", &Head::ContentSHA256),
                      Field("absTimestamp", &Head::AbsTimestamp),
                      Field("payloadPreview", &Head::PayloadPreview, kOmitEmpty),
                      Field("fullPayload", &Head::FullPayload, kOmitEmpty)};
  }
};

struct Conflict {
  std::string ArtifactID;
  std::string Kind;
  std::vector<Head> Heads;  // the earlier (or local) head first
  bool Unreadable = false;  // listings only: the file exists but does not read or parse

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("artifactId", &Conflict::ArtifactID), Field("kind", &Conflict::Kind),
                      Field("heads", &Conflict::Heads)};
  }
};

// The head of one event: its payload in full and as a preview of at most kPreviewBytes, cut on a
// UTF-8 character boundary, followed by "…" when cut.
Head HeadFromEvent(const tcf::Event& ev);
// The preview of a payload text (see HeadFromEvent).
std::string PayloadPreview(std::string_view payload);

// Whether two events of an artifact of the kind carry the same content: memories, skills and
// tools by their content text (the format is not compared), conversations by their user and
// assistant text turns. Any other kind, or a payload that does not decode, is not equivalent.
bool SemanticallyEquivalent(std::string_view kind, const tcf::Event& a, const tcf::Event& b);

// What the engine needs of the records.
class Records {
 public:
  virtual ~Records() = default;
  // ErrNoConflictRecorded (wrapped) when there is none.
  virtual base::Result<Conflict> Get(const std::string& artifact_id) = 0;
  [[nodiscard]] virtual base::Error Record(const Conflict& c) = 0;
  // A missing record is success.
  [[nodiscard]] virtual base::Error Clear(const std::string& artifact_id) = 0;
  // Removes the stored record only when its heads equal c's, pairwise and in order; whether it
  // removed it.
  virtual base::Result<bool> ClearIf(const Conflict& c) = 0;
  // The file that holds the record of artifact_id, for a look at its metadata alone; "" when the
  // records are kept elsewhere than in files.
  virtual std::string RecordPath(const std::string& artifact_id) const {
    (void)artifact_id;
    return {};
  }
};

// The records in the directory Root (absolute). All operations of one Store are serialised.
class Store : public Records {
 public:
  explicit Store(std::string root) : Root(std::move(root)) {}

  // Creates the directory owner-only when missing, repairing an owned one.
  [[nodiscard]] base::Error Init();
  base::Result<Conflict> Get(const std::string& artifact_id) override;
  [[nodiscard]] base::Error Record(const Conflict& c) override;
  [[nodiscard]] base::Error Clear(const std::string& artifact_id) override;
  base::Result<bool> ClearIf(const Conflict& c) override;
  std::string RecordPath(const std::string& artifact_id) const override;
  // Every record in full, sorted by artifact ID; unreadable files listed with Unreadable set.
  base::Result<std::vector<Conflict>> List();
  // As List, with heads reduced to agent, event, hash and time; no size limit.
  base::Result<std::vector<Conflict>> ListSummaries();

  const std::string Root;

 private:
  base::Result<std::vector<Conflict>> List(bool summaries);
  std::mutex mu_;
};

}  // namespace torvelin::conflicts
