// Lookups on one artifact's active event log: branches, heads, presence of an event by hash or
// identifier, and the identity of a recent event. The identifier lookups are on the path of every
// inbound event, so they avoid decoding payloads: the in-memory identifier index is built from
// line prefixes only, and FindRecentEventIdentity reads just the start and the end of lines.

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_internal.h"

namespace torvelin::tcf {
namespace {

// The identifier of a line is looked for in its first 64 KiB, its hash in its last 1 MiB.
constexpr std::size_t kIDPrefixBytes = 65536;
constexpr std::int64_t kHashSuffixBytes = 1 << 20;
// The index build reads the log in pieces of this size.
constexpr std::size_t kIndexReadBytes = 64 * 1024;

// An event with an empty branch field counts as being on this branch, and so does an empty branch
// argument in a query. BranchOrMain applies this to both sides of a comparison.
constexpr std::string_view kMainBranch = "main";
constexpr std::string_view kEventIDKey = "\"eventId\"";
constexpr std::string_view kHashKey = ",\"hash\":\"";
constexpr std::size_t kHashDigits = 64;

using IDSet = std::set<std::string, std::less<>>;

std::string_view BranchOrMain(std::string_view branch) {
  return branch.empty() ? kMainBranch : branch;
}

// The NUL between the parts keeps pairs apart that would otherwise run together: ("ab", "c") and
// ("a", "bc") both join to "abc" without it. This holds as long as kind contains no NUL itself.
std::string IndexKey(std::string_view kind, std::string_view id) {
  std::string key;
  key.reserve(kind.size() + 1 + id.size());
  key.append(kind);
  key.push_back('\0');
  key.append(id);
  return key;
}

bool IsHexLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Adds the identifier of one line (given by its first bytes) to ids.
base::Error AddLineID(std::string_view prefix, std::string_view kind, std::string_view id,
                      IDSet& ids) {
  std::string_view trimmed = base::TrimSpace(prefix);
  // Blank lines carry no event and are passed over. A non-blank line without a readable identifier
  // fails the whole build instead, because an index that silently lacked one event would make
  // HasEventID answer false for it.
  if (trimmed.empty()) return {};
  auto event_id = EventIDFromJSONPrefix(trimmed);
  if (!event_id) {
    return base::Errorf("tcf: parse event id index {}/{}: {}", kind, id, base::W(event_id.error()));
  }
  if (!event_id->has_value()) {
    return base::Errorf("tcf: event id is absent from first {} bytes of {}/{}", kIDPrefixBytes,
                        kind, id);
  }
  ids.insert(std::move(**event_id));
  return {};
}

// The identifiers of an artifact's active log, from the first 64 KiB of each line.
base::Result<IDSet> LoadEventIDIndex(const Store& store, std::string_view kind,
                                     std::string_view id) {
  // A log that does not exist yields an empty set and not an error, so an artifact with no events
  // yet simply contains no identifiers.
  IDSet ids;
  auto file = store.OpenRead(EventsRel(kind, id));
  if (!file) {
    if (base::Is(file.error(), base::ErrNotExist)) return ids;
    return std::unexpected(
        base::Errorf("tcf: open events for id index: {}", base::W(file.error())));
  }
  std::string buf(kIndexReadBytes, '\0');
  std::string prefix;  // the current line's first bytes
  // Tells an unfinished last line from the end of a finished one. It is set by any bytes after the
  // last newline, so a final line without a newline is still indexed after the loop.
  bool in_line = false;
  for (;;) {
    auto n = file->Read(std::span<char>(buf));
    if (!n) {
      return std::unexpected(base::Errorf("tcf: read events for id index: {}", base::W(n.error())));
    }
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      // When lf is npos, substr takes the rest of the chunk. The line then continues in the next
      // read, and prefix and in_line carry over to it.
      std::string_view piece = chunk.substr(0, lf);
      // Bytes past the limit are scanned for the newline but not stored, so memory stays bounded
      // however long a line is. For a line of 100000 bytes, the first 65536 are kept and the other
      // 34464 are skipped.
      if (prefix.size() < kIDPrefixBytes) {
        prefix.append(piece.substr(0, kIDPrefixBytes - prefix.size()));
      }
      in_line = true;
      if (lf == std::string_view::npos) break;
      TV_TRY(AddLineID(prefix, kind, id, ids));
      prefix.clear();
      in_line = false;
      chunk.remove_prefix(lf + 1);
    }
  }
  if (in_line) TV_TRY(AddLineID(prefix, kind, id, ids));
  return ids;
}

}  // namespace

// ---- Package functions --------------------------------------------------------------------------

base::Result<std::optional<std::string>> EventIDFromJSONPrefix(std::string_view prefix) {
  // Three outcomes must be kept apart by callers: no key in the prefix gives an empty optional, a
  // key with a malformed, cut-off or empty value gives an error, and otherwise the decoded
  // identifier is returned. The first occurrence of the key is the one used, so the event's own
  // member has to precede any payload that contains the same key.
  std::size_t at = prefix.find(kEventIDKey);
  if (at == std::string_view::npos) return std::optional<std::string>{};
  std::size_t i = at + kEventIDKey.size();
  auto skip_blanks = [&] {
    while (i < prefix.size() && (prefix[i] == ' ' || prefix[i] == '\t' || prefix[i] == '\r')) ++i;
  };
  skip_blanks();
  if (i >= prefix.size() || prefix[i] != ':') {
    return std::unexpected(base::NewError("malformed eventId field"));
  }
  ++i;
  skip_blanks();
  if (i >= prefix.size() || prefix[i] != '"') {
    return std::unexpected(base::NewError("eventId is not a JSON string"));
  }
  // The identifier is decoded as the JSON reader decodes it, so that an index built from the
  // file holds the same text as the one an append adds (the writer escapes ", \, <, >, & and
  // controls).
  std::size_t close = i + 1;
  while (close < prefix.size() && prefix[close] != '"') close += prefix[close] == '\\' ? 2 : 1;
  if (close >= prefix.size()) {
    return std::unexpected(base::NewError("unterminated eventId string"));
  }
  std::string decoded;
  // The slice includes both quotes, since the decoder expects a complete JSON string.
  if (base::Error err = base::DecodeJson(prefix.substr(i, close + 1 - i), &decoded)) {
    return std::unexpected(base::Errorf("malformed eventId string: {}", base::W(err)));
  }
  if (decoded.empty()) return std::unexpected(base::NewError("empty eventId"));
  return std::optional<std::string>(std::move(decoded));
}

base::Result<std::string> EventHashFromCanonicalJSONSuffix(std::string_view suffix) {
  // The last occurrence is the event's own member: a payload's "hash" keys come before it, and
  // the members written after it hold only strings, whose quotes are escaped.
  std::size_t at = suffix.rfind(kHashKey);
  if (at == std::string_view::npos) return std::unexpected(base::NewError("hash field absent"));
  // The key is 9 bytes long, so with a match at offset 100 the digits occupy 109 to 172 and the
  // closing quote must be at 173. Demanding the quote at that exact place rejects digests that are
  // shorter or longer than 64 characters.
  std::size_t digits = at + kHashKey.size();
  std::size_t close = digits + kHashDigits;
  if (close >= suffix.size() || suffix[close] != '"') {
    return std::unexpected(base::NewError("invalid hash field"));
  }
  std::string_view hash = suffix.substr(digits, kHashDigits);
  // Uppercase digits are refused as well, so a returned hash has a single spelling and can be
  // compared byte by byte.
  if (!std::all_of(hash.begin(), hash.end(), IsHexLower)) {
    return std::unexpected(base::NewError("invalid hash digest"));
  }
  return std::string(hash);
}

// ---- Store: lookups over the whole log ----------------------------------------------------------

base::Result<std::vector<Event>> Store::ReadEventsByBranch(std::string_view kind,
                                                           std::string_view id,
                                                           std::string_view branch) const {
  // Reads and decodes the entire log before filtering, and keeps the remaining events in log
  // order. When just the newest event of a branch is wanted, LastEventByBranch reads from the end
  // instead.
  TV_ASSIGN_OR_RETURN(std::vector<Event> events, ReadEvents(kind, id));
  std::string_view want = BranchOrMain(branch);
  std::erase_if(events, [&](const Event& ev) { return BranchOrMain(ev.Branch) != want; });
  return events;
}

base::Result<std::vector<std::string>> Store::ListBranchNames(std::string_view kind,
                                                              std::string_view id) const {
  TV_ASSIGN_OR_RETURN(std::vector<Event> events, ReadEvents(kind, id));
  // The set removes duplicates and sorts. Main is held out of it so that it can be placed first,
  // and it is listed even when the log is empty: events on dev, main, alpha and dev give main,
  // alpha, dev.
  std::set<std::string, std::less<>> others;
  for (const Event& ev : events) {
    std::string_view name = BranchOrMain(ev.Branch);
    if (name != kMainBranch) others.emplace(name);
  }
  std::vector<std::string> names;
  names.reserve(others.size() + 1);
  names.emplace_back(kMainBranch);
  names.insert(names.end(), others.begin(), others.end());
  return names;
}

base::Result<bool> Store::HasEventHash(std::string_view kind, std::string_view id,
                                       std::string_view hash) const {
  // Without this check an empty hash would match an event whose own hash field is empty.
  if (hash.empty()) return false;
  TV_ASSIGN_OR_RETURN(std::vector<Event> events, ReadEvents(kind, id));
  return std::any_of(events.begin(), events.end(),
                     [&](const Event& ev) { return ev.Hash == hash; });
}

base::Result<std::string> Store::HeadHash(std::string_view kind, std::string_view id) const {
  TV_ASSIGN_OR_RETURN(std::optional<platform::File> file, OpenEventLog(kind, id));
  if (!file) return std::string();
  // Overwritten by each decoded line, so the last event's hash is what remains. An absent or empty
  // log gives an empty string, not an error.
  std::string head;
  EventLineScanner lines(*file);
  std::string_view line;
  Event ev;
  while (lines.Next(line)) {
    if (line.empty()) continue;
    // Starts each line from a blank event, so a field missing from this line cannot keep the value
    // of the previous one.
    ev = Event{};
    if (base::Error err = base::DecodeJson(line, &ev)) {
      // A line that fails to decode is forgiven when it has no closing newline, and the head is
      // then the event before it. The same failure on a terminated line is an error.
      if (!lines.Terminated()) break;  // an append cut short, not an event
      return std::unexpected(base::Errorf("tcf: parse event: {}", base::W(err)));
    }
    head = std::move(ev.Hash);
  }
  // The loop also ends when reading fails, so the scanner's error has to be checked before head
  // can be taken as the result.
  if (lines.Err()) {
    return std::unexpected(base::Errorf("tcf: scan events: {}", base::W(lines.Err())));
  }
  return head;
}

// ---- Store: lookups from the end of the log -----------------------------------------------------

EventSummary SummaryOf(Event& event) {
  // The payload is measured and classified first, then moved out while the header is copied, then
  // put back. This avoids duplicating a large payload just to drop it from the copy. The event is
  // briefly without its payload, so no other thread may be using it during the call.
  EventSummary sum;
  sum.Found = true;
  sum.PayloadBearing = IsPayloadBearing(event);
  sum.FullState = HasFullStatePayload(event.Payload);
  sum.Format = LatestEventFormat(std::span<const Event>(&event, 1));
  sum.PayloadBytes = static_cast<std::int64_t>(event.Payload.Bytes.size());
  base::RawJSON payload = std::move(event.Payload);
  event.Payload = base::RawJSON{};
  sum.Header = event;
  event.Payload = std::move(payload);
  return sum;
}

std::optional<Store::LastEventMemo> Store::RememberedLastEvent(const std::string& key,
                                                               const platform::FileInfo& log,
                                                               bool with_payload) const {
  // The flag is copied under its own mutex, which is released before the memo mutex is taken, so
  // the two are not held together here.
  bool keep = false;
  {
    base::MutexLock hold(in_step_mu_);
    keep = keep_in_step_;
  }
  base::MutexLock lock(last_event_memo_mu_);
  if (keep && !newest_loaded_) LoadNewestEventsLocked();
  auto it = last_event_memo_.find(key);
  // An entry counts only while the log still has the stamp it was remembered with. After the file
  // changes, the lookup misses and the caller reads the log again; the stale entry stays until it
  // is replaced, cleared or forgotten.
  if (it == last_event_memo_.end() || it->second.Log != StampOf(log)) return std::nullopt;
  if (with_payload) {
    // Marks the payload as wanted, which spares it in the next ReleaseQuietPayloads. Summary
    // lookups leave the mark alone, and they also avoid copying the payload while the mutex is
    // held.
    it->second.PayloadUsed = true;
    return it->second;
  }
  LastEventMemo out;
  out.Log = it->second.Log;
  out.Summary = it->second.Summary;
  out.Previous = it->second.Previous;
  return out;
}

EventSummary Store::RememberLastEvent(std::string key, const platform::FileInfo& log, Event& event,
                                      std::optional<EventSummary> previous) const {
  LastEventMemo m;
  m.Log = StampOf(log);
  m.Summary = SummaryOf(event);
  m.Previous = std::move(previous);
  // A payload over the limit is left out but its summary is still remembered. LastEventSummary
  // then answers from memory, while LastEvent goes back to the file.
  if (m.Summary.PayloadBytes <= kLastEventPayloadMemoBytes) {
    m.Payload = event.Payload;
    m.PayloadKept = true;
  }
  EventSummary out = m.Summary;
  RememberLastEventMemo(std::move(key), std::move(m));
  return out;
}

void Store::RememberLastEventMemo(std::string key, LastEventMemo m) const {
  // Taken before m is moved into the map. The running total last_event_memo_payloads_ must equal
  // the sum of PayloadBytes over the entries whose PayloadKept is set, so each place that drops or
  // adds a payload adjusts it.
  const std::int64_t kept = m.PayloadKept ? m.Summary.PayloadBytes : 0;
  base::MutexLock lock(last_event_memo_mu_);
  // The old entry has to go first: emplace does not overwrite an existing key, and its payload
  // must leave the total. Removing it also means that replacing an entry in a full map does not
  // trigger the clearing below.
  if (auto old = last_event_memo_.find(key); old != last_event_memo_.end()) {
    if (old->second.PayloadKept) last_event_memo_payloads_ -= old->second.Summary.PayloadBytes;
    last_event_memo_.erase(old);
  }
  // A full map is emptied as a whole, without choosing a victim. The cost is one more read of the
  // log for each artifact asked about again.
  if (last_event_memo_.size() >= kLastEventMemoSize) {
    last_event_memo_.clear();
    last_event_memo_payloads_ = 0;
  }
  // An idle daemon keeps at most the budget: payloads go first, the summaries stay.
  for (auto it = last_event_memo_.begin();
       last_event_memo_payloads_ + kept > kLastEventMemoPayloads && it != last_event_memo_.end();
       ++it) {
    if (!it->second.PayloadKept) continue;
    last_event_memo_payloads_ -= it->second.Summary.PayloadBytes;
    it->second.PayloadKept = false;
    // Swapping with an empty string gives the buffer back, whereas clear() may keep its capacity
    // allocated.
    std::string().swap(it->second.Payload.Bytes);
  }
  last_event_memo_payloads_ += kept;
  last_event_memo_.emplace(std::move(key), std::move(m));
  newest_changed_ = true;
}

void Store::ReleaseQuietPayloads() const {
  base::MutexLock lock(last_event_memo_mu_);
  // Works in rounds: a payload read since the previous call survives this one but loses its mark,
  // so it is released by the next call unless it is read again in between. Summaries are kept
  // either way.
  for (auto& [key, m] : last_event_memo_) {
    if (m.PayloadKept && !m.PayloadUsed) {
      last_event_memo_payloads_ -= m.Summary.PayloadBytes;
      m.PayloadKept = false;
      std::string().swap(m.Payload.Bytes);
    }
    m.PayloadUsed = false;
  }
}

Store::LastEventMemoUse Store::LastEventMemoInUse() const {
  base::MutexLock lock(last_event_memo_mu_);
  return {last_event_memo_.size(), last_event_memo_payloads_};
}

void Store::ForgetLastEvent(const std::string& key) const {
  base::MutexLock lock(last_event_memo_mu_);
  auto it = last_event_memo_.find(key);
  if (it == last_event_memo_.end()) return;
  if (it->second.PayloadKept) last_event_memo_payloads_ -= it->second.Summary.PayloadBytes;
  last_event_memo_.erase(it);
  newest_changed_ = true;
}

namespace {

// The newest event of an open log of the given metadata, read from the file.
base::Result<FoundEvent> ReadLastEventOf(const platform::File& file,
                                         const platform::FileInfo& info) {
  if (info.Size == 0) return FoundEvent{};
  // The search for the last line starts where the log's events end, which need not be the file
  // size.
  auto events_end = LogEventsEnd(file, info.Size);
  if (!events_end) {
    return std::unexpected(base::Errorf("tcf: read events tail: {}", base::W(events_end.error())));
  }
  auto line = ReadPreviousNonEmptyLine(file, *events_end);
  if (!line) {
    return std::unexpected(base::Errorf("tcf: read events tail: {}", base::W(line.error())));
  }
  if (!line->Found) return FoundEvent{};
  return ParseLastEventLine(line->Bytes);
}

}  // namespace

base::Result<FoundEvent> Store::LastEvent(std::string_view kind, std::string_view id) const {
  TV_ASSIGN_OR_RETURN(std::optional<platform::File> file, OpenEventLog(kind, id));
  if (!file) return FoundEvent{};
  auto info = file->Stat();
  if (!info) {
    return std::unexpected(base::Errorf("tcf: stat events file: {}", base::W(info.error())));
  }
  if (info->Size == 0) return FoundEvent{};
  std::string key = std::string(kind) + '\0' + std::string(id);
  // A remembered summary without its payload is not enough here, since the caller gets the full
  // event. Such a hit falls through to the file. The memo is a copy, so moving out of it leaves
  // the stored entry intact.
  if (auto memo = RememberedLastEvent(key, *info, true); memo && memo->PayloadKept) {
    FoundEvent out{std::move(memo->Summary.Header), true};
    out.Header.Payload = std::move(memo->Payload);
    return out;
  }
  TV_ASSIGN_OR_RETURN(FoundEvent last, ReadLastEventOf(*file, *info));
  // The stamp comes from the same metadata that bounded the read, taken before it. If the log
  // grows in the meantime, the memo carries the older stamp and the next lookup misses. An empty
  // result is not remembered.
  if (last.Found) RememberLastEvent(std::move(key), *info, last.Header);
  return last;
}

base::Result<EventSummary> Store::LastEventSummary(std::string_view kind,
                                                   std::string_view id) const {
  TV_ASSIGN_OR_RETURN(std::optional<platform::File> file, OpenEventLog(kind, id));
  if (!file) return EventSummary{};
  auto info = file->Stat();
  if (!info) {
    return std::unexpected(base::Errorf("tcf: stat events file: {}", base::W(info.error())));
  }
  if (info->Size == 0) return EventSummary{};
  std::string key = std::string(kind) + '\0' + std::string(id);
  // Any entry with a matching stamp will do, whether or not its payload was kept. On a miss the
  // event is read in full and remembered, so a following LastEvent can be served from memory too.
  if (auto memo = RememberedLastEvent(key, *info, false)) return std::move(memo->Summary);
  TV_ASSIGN_OR_RETURN(FoundEvent last, ReadLastEventOf(*file, *info));
  if (!last.Found) return EventSummary{};
  return RememberLastEvent(std::move(key), *info, last.Header);
}

base::Result<std::optional<EventSummary>> Store::RememberedPreviousEvent(
    std::string_view kind, std::string_view id) const {
  TV_ASSIGN_OR_RETURN(std::optional<platform::File> file, OpenEventLog(kind, id));
  if (!file) return std::nullopt;
  auto info = file->Stat();
  if (!info) {
    return std::unexpected(base::Errorf("tcf: stat events file: {}", base::W(info.error())));
  }
  auto memo = RememberedLastEvent(std::string(kind) + '\0' + std::string(id), *info, false);
  // An empty result has several meanings the caller cannot tell apart: no log, no entry matching
  // the log's current stamp, or an entry that was stored without a previous event. It means "not
  // known", not "there is none".
  if (!memo) return std::nullopt;
  return std::move(memo->Previous);
}

base::Result<FoundEvent> Store::LastEventByBranch(std::string_view kind, std::string_view id,
                                                  std::string_view branch) const {
  TV_ASSIGN_OR_RETURN(std::optional<platform::File> file, OpenEventLog(kind, id));
  if (!file) return FoundEvent{};
  auto info = file->Stat();
  if (!info) {
    return std::unexpected(base::Errorf("tcf: stat events file: {}", base::W(info.error())));
  }
  std::string_view want = BranchOrMain(branch);
  auto events_end = LogEventsEnd(*file, info->Size);
  if (!events_end) {
    return std::unexpected(
        base::Errorf("tcf: read branch tail {}/{}: {}", kind, id, base::W(events_end.error())));
  }
  // Walks from the newest line to the oldest and stops at the first match, so the cost depends on
  // how far back the branch's last event lies. A branch with no events makes it decode the whole
  // log.
  BackwardLineReader lines(*file, *events_end);
  for (;;) {
    auto line = lines.Previous();
    if (!line) {
      return std::unexpected(
          base::Errorf("tcf: read branch tail {}/{}: {}", kind, id, base::W(line.error())));
    }
    if (!line->Found) break;
    TV_ASSIGN_OR_RETURN(FoundEvent parsed, ParseLastEventLine(line->Bytes));
    if (parsed.Found && BranchOrMain(parsed.Header.Branch) == want) return parsed;
  }
  return FoundEvent{};
}

base::Result<FoundEvent> Store::FindRecentEventIdentity(std::string_view kind, std::string_view id,
                                                        std::string_view event_id, int max_lines,
                                                        std::int64_t max_bytes) const {
  if (event_id.empty() || max_lines <= 0 || max_bytes <= 0) return FoundEvent{};
  auto file = OpenRead(EventsRel(kind, id));
  if (!file) {
    if (base::Is(file.error(), base::ErrNotExist)) return FoundEvent{};
    return std::unexpected(
        base::Errorf("tcf: open events for recent identity: {}", base::W(file.error())));
  }
  auto info = file->Stat();
  if (!info) {
    return std::unexpected(
        base::Errorf("tcf: stat events for recent identity: {}", base::W(info.error())));
  }

  std::string buf;
  std::int64_t end = info->Size;
  int lines = 0;
  std::int64_t bytes = 0;
  // Only lines already passed over count against the byte budget: the line that matches is
  // returned even when it alone is larger.
  while (end > 0 && lines < max_lines && bytes < max_bytes) {
    auto b = PreviousNonEmptyLineBounds(*file, end);
    if (!b) {
      return std::unexpected(
          base::Errorf("tcf: read recent event identity {}/{}: {}", kind, id, base::W(b.error())));
    }
    if (!b->Found) break;
    std::int64_t n = b->End - b->Start;

    buf.resize(static_cast<std::size_t>(std::min<std::int64_t>(n, kIDPrefixBytes)));
    auto got = ReadFileAt(*file, std::span<char>(buf), b->Start);
    if (!got) {
      return std::unexpected(
          base::Errorf("tcf: read recent event id prefix: {}", base::W(got.error())));
    }
    // The read may return fewer bytes than asked for, and the rest of the buffer would be leftover
    // filler.
    buf.resize(*got);
    auto line_id = EventIDFromJSONPrefix(base::TrimSpace(buf));
    if (!line_id) {
      return std::unexpected(
          base::Errorf("tcf: parse recent event id: {}", base::W(line_id.error())));
    }
    if (!line_id->has_value()) {
      return std::unexpected(base::Errorf("tcf: parse recent event id: {}",
                                          base::W(base::NewError("event id absent"))));
    }
    if (**line_id == event_id) {
      // The hash is near the end of the line, so the middle is not read: for a 3 MiB line the read
      // starts 2 MiB in. A line shorter than the limit is read whole.
      std::int64_t take = std::min<std::int64_t>(n, kHashSuffixBytes);
      buf.resize(static_cast<std::size_t>(take));
      auto tail = ReadFileAt(*file, std::span<char>(buf), b->End - take);
      if (!tail) {
        return std::unexpected(
            base::Errorf("tcf: read recent event identity suffix: {}", base::W(tail.error())));
      }
      buf.resize(*tail);
      auto hash = EventHashFromCanonicalJSONSuffix(buf);
      if (!hash) {
        return std::unexpected(
            base::Errorf("tcf: parse recent event hash: {}", base::W(hash.error())));
      }
      // Just the identifier and the hash are filled in. The other header fields keep their
      // defaults and must not be relied on by callers.
      FoundEvent out;
      out.Header.EventID = std::move(**line_id);
      out.Header.Hash = std::move(*hash);
      out.Found = true;
      return out;
    }
    bytes += n;
    ++lines;
    end = b->NextEnd;
  }
  return FoundEvent{};
}

// ---- Store: the event-identifier index ----------------------------------------------------------

base::Result<bool> Store::HasEventID(std::string_view kind, std::string_view id,
                                     std::string_view event_id) {
  if (event_id.empty()) return false;
  std::string key = IndexKey(kind, id);
  base::MutexLock lock(event_id_index_mu_);
  std::shared_ptr<EventIDSet> mine;
  // The loop ends by returning from a finished set or by registering a new one, which makes this
  // caller its builder. After a wait the key is looked up afresh, because the build may have
  // failed or the set may have been dropped meanwhile.
  while (!mine) {
    auto it = event_id_index_.find(key);
    if (it == event_id_index_.end()) {
      mine = std::make_shared<EventIDSet>();
      event_id_index_.emplace(key, mine);
    } else if (!it->second->Building) {
      EventIDSet& set = *it->second;
      // Moves the key to the front of the recency list. Splicing relinks the node, so the stored
      // iterator stays valid.
      event_id_index_lru_.splice(event_id_index_lru_.begin(), event_id_index_lru_, set.Lru);
      return set.Ids.contains(event_id);
    } else {
      event_id_index_built_.Wait(lock);  // another caller is building this set
    }
  }

  // The log is read without the mutex, so lookups and appends on other artifacts go on. Appends to
  // this one are queued in AppendedWhileBuilding.
  lock.Unlock();
  base::Result<IDSet> built = LoadEventIDIndex(*this, kind, id);
  lock.Lock();
  auto it = event_id_index_.find(key);
  // The pointer is compared, not just the key: after a drop, another caller may have registered a
  // new set under the same key, and this result must not overwrite or erase it. The shared pointer
  // keeps this set alive even when the map has let go of it.
  const bool still_indexed = it != event_id_index_.end() && it->second == mine;
  if (!built) {
    // A failed build caches nothing; a waiting caller tries again.
    if (still_indexed) event_id_index_.erase(it);
    event_id_index_built_.NotifyAll();
    return std::unexpected(built.error());
  }
  // Appends that arrived during the read are merged before the answer is computed, so they are
  // seen whether or not the read reached them. Ones it did reach are duplicates, which the set
  // ignores.
  for (std::string& appended : mine->AppendedWhileBuilding) built->insert(std::move(appended));
  mine->AppendedWhileBuilding.clear();
  const bool found = built->contains(event_id);
  if (still_indexed) {
    mine->Ids = std::move(*built);
    mine->Building = false;
    // Goes to the front before the eviction runs, which spares the last remaining entry, so the
    // set just built is not the one removed.
    event_id_index_lru_.push_front(key);
    mine->Lru = event_id_index_lru_.begin();
    event_id_index_i_ds_ += mine->Ids.size();
    EvictEventIDSets();
  }
  // Waiters are woken on success, on failure and when the set was dropped. Leaving out any of
  // these could leave them asleep.
  event_id_index_built_.NotifyAll();
  return found;
}

// Call with event_id_index_mu_ held. Sets still being built are not in the recency list, so they
// are neither counted nor evicted. Sets leave from the least recently used end until both limits
// hold: with an identifier limit of 100, sets of 70, 20 and 30 from newest to oldest total 120,
// and dropping the 30 is enough.
void Store::EvictEventIDSets() {
  // The most recently used set stays, however large it is.
  while (event_id_index_lru_.size() > 1 && (event_id_index_lru_.size() > kEventIDIndexArtifacts ||
                                            event_id_index_i_ds_ > kEventIDIndexIDs)) {
    auto it = event_id_index_.find(event_id_index_lru_.back());
    event_id_index_i_ds_ -= it->second->Ids.size();
    event_id_index_.erase(it);
    event_id_index_lru_.pop_back();
  }
}

// Call this after the line has been written to the log. Called earlier, a build could start and
// finish between the two steps and miss the identifier.
void Store::CacheAppendedEventID(std::string_view kind, std::string_view id,
                                 std::string_view event_id) {
  if (event_id.empty()) return;
  base::MutexLock lock(event_id_index_mu_);
  // Without a set nothing is added: the first HasEventID builds it from the log, which already
  // holds the appended line. A set being built may have read the log before the line landed.
  auto it = event_id_index_.find(IndexKey(kind, id));
  if (it == event_id_index_.end()) return;
  EventIDSet& set = *it->second;
  if (set.Building) {
    set.AppendedWhileBuilding.emplace_back(event_id);
  } else if (set.Ids.emplace(event_id).second) {
    ++event_id_index_i_ds_;
    EvictEventIDSets();
  }
}

void Store::DropEventIDIndex(std::string_view kind, std::string_view id) {
  base::MutexLock lock(event_id_index_mu_);
  auto it = event_id_index_.find(IndexKey(kind, id));
  if (it == event_id_index_.end()) return;
  // A build in progress finds its set gone and caches nothing.
  if (!it->second->Building) {
    event_id_index_i_ds_ -= it->second->Ids.size();
    event_id_index_lru_.erase(it->second->Lru);
  }
  event_id_index_.erase(it);
}

}  // namespace torvelin::tcf
