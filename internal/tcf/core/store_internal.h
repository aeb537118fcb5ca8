#pragma once
// Line-level and catalogue helpers shared by the files of the store core and its tests; nothing
// outside tcf/core uses them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/file.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

// The last non-blank line (not made only of CR/LF bytes) ending at or before byte offset end.
struct LineBounds {
  std::int64_t Start = 0;
  std::int64_t End = 0;      // exclusive; CR/LF bytes at the end are not part of the line
  std::int64_t NextEnd = 0;  // where to continue backwards
  bool Found = false;
};
base::Result<LineBounds> PreviousNonEmptyLineBounds(const platform::File& file, std::int64_t end);

// The end of the log's events: size, or the start of a last line without its line feed that is
// no whole event (an append a crash cut short; the next append cuts it off). Every reader stops
// there, so that all of them see the same events.
base::Result<std::int64_t> LogEventsEnd(const platform::File& file, std::int64_t size);

// Positioned read of up to buf.size() bytes at offset; fewer only at the end of the file.
base::Result<std::size_t> ReadFileAt(const platform::File& file, std::span<char> buf,
                                     std::int64_t offset);

// Parses one line (trailing CR/LF removed) into an event; found is false for an empty line.
base::Result<FoundEvent> ParseLastEventLine(std::string_view line);
// Reads eventId, type, timestamp and provenance from the start of one event's JSON and stops
// reading there (a line's payload is never read). The reader is limited to one line.
base::Result<Event> DecodeEventHeader(platform::Reader& reader);

// The eventId of a line from its first bytes; nullopt when the key is absent.
base::Result<std::optional<std::string>> EventIDFromJSONPrefix(std::string_view prefix);
// The event's own 64-digit hash from the last bytes of its canonical line.
base::Result<std::string> EventHashFromCanonicalJSONSuffix(std::string_view suffix);

// Whether a stat shows a regular single-link file that passes the owner-only rules by its owner
// and mode: what a node opened and checked before must still show to be used again without a
// fresh open.
bool LooksPrivateSingleFile(const platform::FileInfo& info);

// Reads an open record file whole (bounded by MaxArtifactRecordBytes), closes it and decodes it.
// Errors as ReadArtifact gives them: "tcf: read artifact <kind>/<id>: <cause>", "tcf: artifact
// exceeds read limit", "tcf: unmarshal artifact <kind>/<id>: <cause>".
base::Result<Artifact> ReadRecordFrom(platform::File& file, std::string_view kind,
                                      std::string_view id);

// What the summary of a log's newest event tells of event, and the event without its payload.
// The payload steps aside while the event is copied, so that a long one is never copied only to be
// dropped.
EventSummary SummaryOf(Event& event);

bool SourcePathCandidateIsNewer(const Artifact& candidate, const Artifact& current);
bool ArtifactMatchesNativeID(std::string_view native_id, const Artifact& artifact);

}  // namespace torvelin::tcf
