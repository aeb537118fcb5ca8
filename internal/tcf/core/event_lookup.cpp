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

constexpr std::string_view kMainBranch = "main";
constexpr std::string_view kEventIDKey = "\"eventId\"";
constexpr std::string_view kHashKey = ",\"hash\":\"";
constexpr std::size_t kHashDigits = 64;

using IDSet = std::set<std::string, std::less<>>;

std::string_view BranchOrMain(std::string_view branch) {
  return branch.empty() ? kMainBranch : branch;
}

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
  if (trimmed.empty()) return {};
  auto event_id = eventIDFromJSONPrefix(trimmed);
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
base::Result<IDSet> loadEventIDIndex(const Store& store, std::string_view kind,
                                     std::string_view id) {
  IDSet ids;
  auto file = store.openRead(eventsRel(kind, id));
  if (!file) {
    if (base::Is(file.error(), base::ErrNotExist)) return ids;
    return std::unexpected(
        base::Errorf("tcf: open events for id index: {}", base::W(file.error())));
  }
  std::string buf(kIndexReadBytes, '\0');
  std::string prefix;  // the current line's first bytes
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
      std::string_view piece = chunk.substr(0, lf);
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

base::Result<std::optional<std::string>> eventIDFromJSONPrefix(std::string_view prefix) {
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
  if (base::Error err = base::DecodeJson(prefix.substr(i, close + 1 - i), &decoded)) {
    return std::unexpected(base::Errorf("malformed eventId string: {}", base::W(err)));
  }
  if (decoded.empty()) return std::unexpected(base::NewError("empty eventId"));
  return std::optional<std::string>(std::move(decoded));
}

base::Result<std::string> eventHashFromCanonicalJSONSuffix(std::string_view suffix) {
  // The last occurrence is the event's own member: a payload's "hash" keys come before it, and
  // the members written after it hold only strings, whose quotes are escaped.
  std::size_t at = suffix.rfind(kHashKey);
  if (at == std::string_view::npos) return std::unexpected(base::NewError("hash field absent"));
  std::size_t digits = at + kHashKey.size();
  std::size_t close = digits + kHashDigits;
  if (close >= suffix.size() || suffix[close] != '"') {
    return std::unexpected(base::NewError("invalid hash field"));
  }
  std::string_view hash = suffix.substr(digits, kHashDigits);
  if (!std::all_of(hash.begin(), hash.end(), IsHexLower)) {
    return std::unexpected(base::NewError("invalid hash digest"));
  }
  return std::string(hash);
}

// ---- Store: lookups over the whole log ----------------------------------------------------------

base::Result<std::vector<Event>> Store::ReadEventsByBranch(std::string_view kind,
                                                           std::string_view id,
                                                           std::string_view branch) const {
  TV_ASSIGN_OR_RETURN(std::vector<Event> events, ReadEvents(kind, id));
  std::string_view want = BranchOrMain(branch);
  std::erase_if(events, [&](const Event& ev) { return BranchOrMain(ev.Branch) != want; });
  return events;
}

base::Result<std::vector<std::string>> Store::ListBranchNames(std::string_view kind,
                                                              std::string_view id) const {
  TV_ASSIGN_OR_RETURN(std::vector<Event> events, ReadEvents(kind, id));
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
  if (hash.empty()) return false;
  TV_ASSIGN_OR_RETURN(std::vector<Event> events, ReadEvents(kind, id));
  return std::any_of(events.begin(), events.end(),
                     [&](const Event& ev) { return ev.Hash == hash; });
}

base::Result<std::string> Store::HeadHash(std::string_view kind, std::string_view id) const {
  TV_ASSIGN_OR_RETURN(std::optional<platform::File> file, openEventLog(kind, id));
  if (!file) return std::string();
  std::string head;
  EventLineScanner lines(*file);
  std::string_view line;
  Event ev;
  while (lines.Next(line)) {
    if (line.empty()) continue;
    ev = Event{};
    if (base::Error err = base::DecodeJson(line, &ev)) {
      if (!lines.Terminated()) break;  // an append cut short, not an event
      return std::unexpected(base::Errorf("tcf: parse event: {}", base::W(err)));
    }
    head = std::move(ev.Hash);
  }
  if (lines.err()) {
    return std::unexpected(base::Errorf("tcf: scan events: {}", base::W(lines.err())));
  }
  return head;
}

// ---- Store: lookups from the end of the log -----------------------------------------------------

namespace {

// What the summary tells of event, and the event without its payload. The payload steps aside
// while the event is copied, so that a long one is never copied only to be dropped.
EventSummary SummaryOf(Event& event) {
  EventSummary sum;
  sum.found = true;
  sum.payloadBearing = IsPayloadBearing(event);
  sum.fullState = HasFullStatePayload(event.Payload);
  sum.format = LatestEventFormat(std::span<const Event>(&event, 1));
  sum.payloadBytes = static_cast<std::int64_t>(event.Payload.bytes.size());
  base::RawJSON payload = std::move(event.Payload);
  event.Payload = base::RawJSON{};
  sum.event = event;
  event.Payload = std::move(payload);
  return sum;
}

}  // namespace

std::optional<Store::LastEventMemo> Store::RememberedLastEvent(const std::string& key,
                                                               const platform::FileInfo& log,
                                                               bool with_payload) const {
  base::MutexLock lock(lastEventMemoMu_);
  auto it = lastEventMemo_.find(key);
  if (it == lastEventMemo_.end() || it->second.log != stampOf(log)) return std::nullopt;
  if (with_payload) return it->second;
  LastEventMemo out{it->second.log, it->second.summary, base::RawJSON{}, false};
  return out;
}

EventSummary Store::RememberLastEvent(std::string key, const platform::FileInfo& log,
                                      Event& event) const {
  LastEventMemo m;
  m.log = stampOf(log);
  m.summary = SummaryOf(event);
  if (m.summary.payloadBytes <= kLastEventPayloadMemoBytes) {
    m.payload = event.Payload;
    m.payloadKept = true;
  }
  EventSummary out = m.summary;
  const std::int64_t kept = m.payloadKept ? m.summary.payloadBytes : 0;
  base::MutexLock lock(lastEventMemoMu_);
  if (auto old = lastEventMemo_.find(key); old != lastEventMemo_.end()) {
    if (old->second.payloadKept) lastEventMemoPayloads_ -= old->second.summary.payloadBytes;
    lastEventMemo_.erase(old);
  }
  if (lastEventMemo_.size() >= kLastEventMemoSize ||
      lastEventMemoPayloads_ + kept > kLastEventMemoPayloads) {
    lastEventMemo_.clear();
    lastEventMemoPayloads_ = 0;
  }
  lastEventMemoPayloads_ += kept;
  lastEventMemo_.emplace(std::move(key), std::move(m));
  return out;
}

namespace {

// The newest event of an open log of the given metadata, read from the file.
base::Result<FoundEvent> ReadLastEventOf(const platform::File& file,
                                         const platform::FileInfo& info) {
  if (info.size == 0) return FoundEvent{};
  auto events_end = logEventsEnd(file, info.size);
  if (!events_end) {
    return std::unexpected(base::Errorf("tcf: read events tail: {}", base::W(events_end.error())));
  }
  auto line = readPreviousNonEmptyLine(file, *events_end);
  if (!line) {
    return std::unexpected(base::Errorf("tcf: read events tail: {}", base::W(line.error())));
  }
  if (!line->found) return FoundEvent{};
  return parseLastEventLine(line->bytes);
}

}  // namespace

base::Result<FoundEvent> Store::LastEvent(std::string_view kind, std::string_view id) const {
  TV_ASSIGN_OR_RETURN(std::optional<platform::File> file, openEventLog(kind, id));
  if (!file) return FoundEvent{};
  auto info = file->Stat();
  if (!info) {
    return std::unexpected(base::Errorf("tcf: stat events file: {}", base::W(info.error())));
  }
  if (info->size == 0) return FoundEvent{};
  std::string key = std::string(kind) + '\0' + std::string(id);
  if (auto memo = RememberedLastEvent(key, *info, true); memo && memo->payloadKept) {
    FoundEvent out{std::move(memo->summary.event), true};
    out.event.Payload = std::move(memo->payload);
    return out;
  }
  TV_ASSIGN_OR_RETURN(FoundEvent last, ReadLastEventOf(*file, *info));
  if (last.found) RememberLastEvent(std::move(key), *info, last.event);
  return last;
}

base::Result<EventSummary> Store::LastEventSummary(std::string_view kind,
                                                   std::string_view id) const {
  TV_ASSIGN_OR_RETURN(std::optional<platform::File> file, openEventLog(kind, id));
  if (!file) return EventSummary{};
  auto info = file->Stat();
  if (!info) {
    return std::unexpected(base::Errorf("tcf: stat events file: {}", base::W(info.error())));
  }
  if (info->size == 0) return EventSummary{};
  std::string key = std::string(kind) + '\0' + std::string(id);
  if (auto memo = RememberedLastEvent(key, *info, false)) return std::move(memo->summary);
  TV_ASSIGN_OR_RETURN(FoundEvent last, ReadLastEventOf(*file, *info));
  if (!last.found) return EventSummary{};
  return RememberLastEvent(std::move(key), *info, last.event);
}

base::Result<FoundEvent> Store::LastEventByBranch(std::string_view kind, std::string_view id,
                                                  std::string_view branch) const {
  TV_ASSIGN_OR_RETURN(std::optional<platform::File> file, openEventLog(kind, id));
  if (!file) return FoundEvent{};
  auto info = file->Stat();
  if (!info) {
    return std::unexpected(base::Errorf("tcf: stat events file: {}", base::W(info.error())));
  }
  std::string_view want = BranchOrMain(branch);
  auto events_end = logEventsEnd(*file, info->size);
  if (!events_end) {
    return std::unexpected(
        base::Errorf("tcf: read branch tail {}/{}: {}", kind, id, base::W(events_end.error())));
  }
  BackwardLineReader lines(*file, *events_end);
  for (;;) {
    auto line = lines.Previous();
    if (!line) {
      return std::unexpected(
          base::Errorf("tcf: read branch tail {}/{}: {}", kind, id, base::W(line.error())));
    }
    if (!line->found) break;
    TV_ASSIGN_OR_RETURN(FoundEvent parsed, parseLastEventLine(line->bytes));
    if (parsed.found && BranchOrMain(parsed.event.Branch) == want) return parsed;
  }
  return FoundEvent{};
}

base::Result<FoundEvent> Store::FindRecentEventIdentity(std::string_view kind, std::string_view id,
                                                        std::string_view event_id, int max_lines,
                                                        std::int64_t max_bytes) const {
  if (event_id.empty() || max_lines <= 0 || max_bytes <= 0) return FoundEvent{};
  auto file = openRead(eventsRel(kind, id));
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
  std::int64_t end = info->size;
  int lines = 0;
  std::int64_t bytes = 0;
  // Only lines already passed over count against the byte budget: the line that matches is
  // returned even when it alone is larger.
  while (end > 0 && lines < max_lines && bytes < max_bytes) {
    auto b = previousNonEmptyLineBounds(*file, end);
    if (!b) {
      return std::unexpected(
          base::Errorf("tcf: read recent event identity {}/{}: {}", kind, id, base::W(b.error())));
    }
    if (!b->found) break;
    std::int64_t n = b->end - b->start;

    buf.resize(static_cast<std::size_t>(std::min<std::int64_t>(n, kIDPrefixBytes)));
    auto got = readFileAt(*file, std::span<char>(buf), b->start);
    if (!got) {
      return std::unexpected(
          base::Errorf("tcf: read recent event id prefix: {}", base::W(got.error())));
    }
    buf.resize(*got);
    auto line_id = eventIDFromJSONPrefix(base::TrimSpace(buf));
    if (!line_id) {
      return std::unexpected(
          base::Errorf("tcf: parse recent event id: {}", base::W(line_id.error())));
    }
    if (!line_id->has_value()) {
      return std::unexpected(base::Errorf("tcf: parse recent event id: {}",
                                          base::W(base::NewError("event id absent"))));
    }
    if (**line_id == event_id) {
      std::int64_t take = std::min<std::int64_t>(n, kHashSuffixBytes);
      buf.resize(static_cast<std::size_t>(take));
      auto tail = readFileAt(*file, std::span<char>(buf), b->end - take);
      if (!tail) {
        return std::unexpected(
            base::Errorf("tcf: read recent event identity suffix: {}", base::W(tail.error())));
      }
      buf.resize(*tail);
      auto hash = eventHashFromCanonicalJSONSuffix(buf);
      if (!hash) {
        return std::unexpected(
            base::Errorf("tcf: parse recent event hash: {}", base::W(hash.error())));
      }
      FoundEvent out;
      out.event.EventID = std::move(**line_id);
      out.event.Hash = std::move(*hash);
      out.found = true;
      return out;
    }
    bytes += n;
    ++lines;
    end = b->next_end;
  }
  return FoundEvent{};
}

// ---- Store: the event-identifier index ----------------------------------------------------------

base::Result<bool> Store::HasEventID(std::string_view kind, std::string_view id,
                                     std::string_view event_id) {
  if (event_id.empty()) return false;
  std::string key = IndexKey(kind, id);
  base::MutexLock lock(eventIDIndexMu_);
  std::shared_ptr<eventIDSet> mine;
  while (!mine) {
    auto it = eventIDIndex_.find(key);
    if (it == eventIDIndex_.end()) {
      mine = std::make_shared<eventIDSet>();
      eventIDIndex_.emplace(key, mine);
    } else if (!it->second->building) {
      eventIDSet& set = *it->second;
      eventIDIndexLRU_.splice(eventIDIndexLRU_.begin(), eventIDIndexLRU_, set.lru);
      return set.ids.contains(event_id);
    } else {
      eventIDIndexBuilt_.Wait(lock);  // another caller is building this set
    }
  }

  lock.Unlock();
  base::Result<IDSet> built = loadEventIDIndex(*this, kind, id);
  lock.Lock();
  auto it = eventIDIndex_.find(key);
  const bool still_indexed = it != eventIDIndex_.end() && it->second == mine;
  if (!built) {
    // A failed build caches nothing; a waiting caller tries again.
    if (still_indexed) eventIDIndex_.erase(it);
    eventIDIndexBuilt_.NotifyAll();
    return std::unexpected(built.error());
  }
  for (std::string& appended : mine->appended_while_building) built->insert(std::move(appended));
  mine->appended_while_building.clear();
  const bool found = built->contains(event_id);
  if (still_indexed) {
    mine->ids = std::move(*built);
    mine->building = false;
    eventIDIndexLRU_.push_front(key);
    mine->lru = eventIDIndexLRU_.begin();
    eventIDIndexIDs_ += mine->ids.size();
    evictEventIDSets();
  }
  eventIDIndexBuilt_.NotifyAll();
  return found;
}

void Store::evictEventIDSets() {
  // The most recently used set stays, however large it is.
  while (eventIDIndexLRU_.size() > 1 && (eventIDIndexLRU_.size() > kEventIDIndexArtifacts ||
                                         eventIDIndexIDs_ > kEventIDIndexIDs)) {
    auto it = eventIDIndex_.find(eventIDIndexLRU_.back());
    eventIDIndexIDs_ -= it->second->ids.size();
    eventIDIndex_.erase(it);
    eventIDIndexLRU_.pop_back();
  }
}

void Store::cacheAppendedEventID(std::string_view kind, std::string_view id,
                                 std::string_view event_id) {
  if (event_id.empty()) return;
  base::MutexLock lock(eventIDIndexMu_);
  // Without a set nothing is added: the first HasEventID builds it from the log, which already
  // holds the appended line. A set being built may have read the log before the line landed.
  auto it = eventIDIndex_.find(IndexKey(kind, id));
  if (it == eventIDIndex_.end()) return;
  eventIDSet& set = *it->second;
  if (set.building) {
    set.appended_while_building.emplace_back(event_id);
  } else if (set.ids.emplace(event_id).second) {
    ++eventIDIndexIDs_;
    evictEventIDSets();
  }
}

void Store::dropEventIDIndex(std::string_view kind, std::string_view id) {
  base::MutexLock lock(eventIDIndexMu_);
  auto it = eventIDIndex_.find(IndexKey(kind, id));
  if (it == eventIDIndex_.end()) return;
  // A build in progress finds its set gone and caches nothing.
  if (!it->second->building) {
    eventIDIndexIDs_ -= it->second->ids.size();
    eventIDIndexLRU_.erase(it->second->lru);
  }
  eventIDIndex_.erase(it);
}

}  // namespace torvelin::tcf
