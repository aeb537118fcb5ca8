// The one write path of the event logs: parent checks against the branch head, hashing, the
// durable single-line append, the record update, baseline adoption and durable confirmation.
//
// An append is: lock the log, check the parent against the log's head (the record brought up to
// the log's tail), write the line, flush it (and the folder when the log was new). The record file
// is written only every Store::kRecordBatch appends, or at once when the append changes what the
// log cannot tell; readers bring it up to the log meanwhile.
//
// Locks, in order: the ingest gate (no lock), the artifact's append lock (this process), an
// exclusive flock on the log itself (other processes; taken through LockEventLogFile and held from
// before the parent check until any record write, waited for up to eventLogLockTimeout), the
// event-identifier index mutex (taken and released), .restore.lock (taken by WriteArtifact).

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/json_scanner.h"
#include "internal/base/text.h"
#include "internal/filelock/lock.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/changes.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/log_rewrite.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_internal.h"

namespace torvelin::tcf {

namespace {

using base::Error;
using base::Errorf;
using base::Quote;
using base::Result;
using base::W;

constexpr std::int64_t kChunkBytes = 1 << 20;

// ---- Event texts --------------------------------------------------------------------------------

// Each invalid UTF-8 byte becomes U+FFFD, exactly as the JSON writer escapes it. The written line
// then reads back to the same text, so its hash can be recomputed from what was read.
void MakeValidUTF8(std::string& s) {
  if (base::ValidUTF8(s)) return;
  std::string out;
  out.reserve(s.size() + 8);
  std::string_view rest = s;
  while (!rest.empty()) {
    base::DecodedRune r = base::DecodeRune(rest);
    if (r.Rune == base::kRuneError && r.Size == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(rest.substr(0, r.Size));
    }
    rest.remove_prefix(r.Size);
  }
  s = std::move(out);
}

void MakeEventTextsValid(Event& ev) {
  for (std::string* s : {&ev.EventID,
                         &ev.ArtifactID,
                         &ev.Type,
                         &ev.ParentHash,
                         &ev.Hash,
                         &ev.SnapshotState,
                         &ev.Branch,
                         &ev.ForkFromEventID,
                         &ev.ForkSourceBranch,
                         &ev.ForkOriginAgent,
                         &ev.ForkRationale,
                         &ev.MergeFromBranch,
                         &ev.MergeFromHash,
                         &ev.MergeStrategy,
                         &ev.MergeResolutionNotes,
                         &ev.AlignedHead,
                         &ev.AlignedEventID,
                         &ev.Provenance.DeviceID,
                         &ev.Provenance.SourceAgent,
                         &ev.Provenance.AgentVersion,
                         &ev.Provenance.AdapterVersion,
                         &ev.Provenance.CausedBy}) {
    MakeValidUTF8(*s);
  }
  for (std::string& tag : ev.EventTags) MakeValidUTF8(tag);
}

// The branch of an event as written, the empty text read as main.
std::string BranchOf(std::string_view branch) {
  return branch.empty() ? std::string(kMainBranch) : std::string(branch);
}

const std::string& HeadValue(const Event& ev) { return HeadLeftBy(ev); }

// Brings the record's heads, count, update time and tombstone up to one more event.
void ApplyEventToRecord(Artifact& rec, const Event& ev, std::string_view branch) {
  const std::string& head = HeadValue(ev);
  if (branch == kMainBranch) {
    rec.HeadEventHash = head;
    rec.UpdatedAt = ev.Timestamp;
    const std::string& t = ev.Type;
    if (t == kEventTypeCreate || t == kEventTypeUpdate || t == kEventTypeBaseline ||
        t == kEventTypeResolution) {
      rec.Tombstoned = false;
    } else if (t == kEventTypeRedaction) {
      rec.Tombstoned = true;
    }
  }
  rec.BranchHeads[std::string(branch)] = head;
}

// ---- Branch heads from the log ------------------------------------------------------------------

// Which texts a walk reports its failures with.
enum class HeadWalkTexts { kBranchHead, kRefreshed };

Error HeadWalkError(HeadWalkTexts texts, int step, std::string_view kind, std::string_view id,
                    const Error& cause) {
  const bool refreshed = texts == HeadWalkTexts::kRefreshed;
  switch (step) {
    case 0:
      return refreshed ? Errorf("tcf: open refreshed branch head: {}", W(cause))
                       : Errorf("tcf: open events file: {}", W(cause));
    case 1:
      return refreshed ? Errorf("tcf: stat refreshed branch head: {}", W(cause))
                       : Errorf("tcf: stat events file: {}", W(cause));
    case 2:
      return refreshed ? Errorf("tcf: read refreshed branch head {}/{}: {}", kind, id, W(cause))
                       : Errorf("tcf: read branch head {}/{}: {}", kind, id, W(cause));
    default:
      return refreshed ? Errorf("tcf: parse refreshed branch head event: {}", W(cause))
                       : Errorf("tcf: parse branch head event: {}", W(cause));
  }
}

// Walks the active log backwards to the newest event of branch and returns its own hash, or with
// `aligned` the head it leaves (alignedHead for a baseline). "" when no event of the branch is in
// the log or there is no log. A line that does not decode stops the walk.
Result<std::string> BranchHeadFromLog(const Store& store, std::string_view kind,
                                      std::string_view id, std::string_view branch, bool aligned,
                                      HeadWalkTexts texts) {
  auto file = store.OpenRead(EventsRel(kind, id));
  if (!file) {
    if (base::Is(file.error(), base::ErrNotExist)) return std::string();
    return std::unexpected(HeadWalkError(texts, 0, kind, id, file.error()));
  }
  auto info = file->Stat();
  if (!info) return std::unexpected(HeadWalkError(texts, 1, kind, id, info.error()));
  const std::string want = BranchOf(branch);
  BackwardLineReader lines(*file, info->Size);
  for (;;) {
    auto line = lines.Previous();
    if (!line) return std::unexpected(HeadWalkError(texts, 2, kind, id, line.error()));
    if (!line->Found) break;
    Event ev;
    if (Error err = base::DecodeJson(line->Bytes, &ev)) {
      return std::unexpected(HeadWalkError(texts, 3, kind, id, err));
    }
    if (BranchOf(ev.Branch) == want) return aligned ? HeadValue(ev) : ev.Hash;
  }
  return std::string();
}

// ---- The log file under its cross-process lock --------------------------------------------------

Result<std::string> PreadExact(int fd, std::int64_t offset, std::int64_t len,
                               std::string_view name) {
  std::string out(static_cast<size_t>(len), '\0');
  std::int64_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, out.data() + done, static_cast<size_t>(len - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::PathError("read", name, errno));
    }
    if (n == 0) return std::unexpected(base::PathError("read", name, EIO));
    done += n;
  }
  return out;
}

// A crash during an append can leave the log ending in a partial line; the next line would then
// be glued to it and every later read would fail. Called under the log's lock, before anything
// reads heads or writes: a tail after the last LF that parses as a whole event only lost its LF
// and gets one; anything else is copied aside to <log>.torn-<unix nanos> and cut off.
}  // namespace

Result<std::int64_t> CompleteLogSize(const platform::File& log, std::int64_t size) {
  TV_ASSIGN_OR_RETURN(TornTail t, FindTornTail(log, size));
  return t.Torn ? t.Start : size;
}

Result<TornTail> FindTornTail(const platform::File& log, std::int64_t size) {
  if (size == 0) return TornTail{};
  TV_ASSIGN_OR_RETURN(std::string last, PreadExact(log.Fd(), size - 1, 1, log.Name()));
  if (last[0] == '\n') return TornTail{};

  std::int64_t tail_start = 0;
  for (std::int64_t pos = size; pos > 0;) {
    std::int64_t start = std::max<std::int64_t>(0, pos - kChunkBytes);
    TV_ASSIGN_OR_RETURN(std::string chunk, PreadExact(log.Fd(), start, pos - start, log.Name()));
    size_t lf = chunk.rfind('\n');
    if (lf != std::string::npos) {
      tail_start = start + static_cast<std::int64_t>(lf) + 1;
      break;
    }
    pos = start;
  }
  const std::int64_t tail_len = size - tail_start;
  // Only a tail ending in an object's closing brace (or in blanks) can be a whole event that lost
  // its line feed; any other is a line still being appended or cut short, and is not read again
  // whole to be parsed: a reader of the record meanwhile would hold the whole partial line (a long
  // conversation's state streamed in is hundreds of megabytes).
  const bool may_be_whole =
      last[0] == '}' || base::json_internal::IsSpace(static_cast<unsigned char>(last[0]));
  if (may_be_whole && tail_len <= kMaxEventLineBytes) {
    TV_ASSIGN_OR_RETURN(std::string tail, PreadExact(log.Fd(), tail_start, tail_len, log.Name()));
    if (ParseLastEventLine(tail)) return TornTail{tail_start, true, false};
  }
  return TornTail{tail_start, false, true};
}

namespace {

// The bytes of a streamed payload kept to tell its format.
constexpr std::size_t kStreamedOpeningBytes = 256;

// The summary of a line whose payload was streamed, as a reader of the line would find it: told
// by the event (its payload aside) and the payload's opening, which the payload writers begin with
// the format (`{"format":"…",`). nullopt when the opening does not tell it so plainly: the
// line is then read by its next reader.
std::optional<EventSummary> StreamedLineSummary(const Event& event, std::string_view opening,
                                                std::int64_t payload_bytes) {
  constexpr std::string_view kFormatKey = R"({"format":")";
  if (!opening.starts_with(kFormatKey)) return std::nullopt;
  const std::string_view rest = opening.substr(kFormatKey.size());
  const std::size_t quote = rest.find('"');
  if (quote == std::string_view::npos || quote == 0 || quote + 1 >= rest.size() ||
      rest.substr(0, quote).find('\\') != std::string_view::npos ||
      (rest[quote + 1] != ',' && rest[quote + 1] != '}')) {
    return std::nullopt;
  }
  // The event with a payload of the format alone (the opening up to the format's closing quote)
  // tells what the whole payload would.
  Event told = event;
  told.Payload = base::RawJSON{std::string(opening.substr(0, kFormatKey.size() + quote + 1)) + "}"};
  EventSummary sum = SummaryOf(told);
  sum.PayloadBytes = payload_bytes;
  return sum;
}

Error RecoverTornTail(const privatefs::Root& root, platform::File& log, std::string_view rel) {
  auto fail = [](const Error& cause) {
    return Errorf("tcf: recover torn event line: {}", W(cause));
  };
  auto info = log.Stat();
  if (!info) return fail(info.error());
  const std::int64_t size = info->Size;
  auto found = FindTornTail(log, size);
  if (!found) return fail(found.error());
  if (found->Whole) {
    if (Error err = log.Write("\n")) return fail(err);
    return {};
  }
  if (!found->Torn) return {};
  const std::int64_t tail_start = found->Start;
  const std::int64_t tail_len = size - tail_start;

  const std::string aside = fmt::format("{}.torn-{}", rel, base::RealClock().Now().UnixNanos());
  RangeReader reader(log, tail_start, size);
  privatefs::WriteResult copied =
      root.WriteReader(aside, reader, tail_len, privatefs::FilePolicy{});
  if (copied.Err) return fail(copied.Err);
  while (::ftruncate(log.Fd(), tail_start) != 0) {
    if (errno != EINTR) return fail(base::PathError("truncate", log.Name(), errno));
  }
  if (Error err = log.Sync()) return fail(err);
  return {};
}

// ---- The record against the log ----------------------------------------------------------------

// The members of an event line from its own hash on: written last and holding only strings, so
// they can be read from the line's end without the payload.
struct LineTail {
  std::string Hash;
  std::string Branch;
  std::string AlignedHead;
  static constexpr auto Fields() {
    return std::tuple{base::Field("hash", &LineTail::Hash),
                      base::Field("branch", &LineTail::Branch),
                      base::Field("alignedHead", &LineTail::AlignedHead)};
  }
};

constexpr std::string_view kOwnHashKey = ",\"hash\":\"";
constexpr std::int64_t kTailFirstRead = 4096;
constexpr std::int64_t kTailMostRead = 1 << 20;

// Reads the members after the own hash of the log's last line from the end of the file (a few
// KiB, however large the payload); nullopt when they cannot be told that way (a line end or the
// key not found in the last MiB), and the caller decodes whole lines instead.
std::optional<LineTail> ReadLastLineTail(const platform::File& log, std::int64_t size) {
  const std::int64_t end = size;
  // White space after the last line (its LF, blank lines) is not part of it.
  for (std::int64_t want = kTailFirstRead;; want *= 4) {
    const std::int64_t start = std::max<std::int64_t>(0, end - want);
    auto chunk = PreadExact(log.Fd(), start, end - start, log.Name());
    if (!chunk) return std::nullopt;
    std::string_view text = *chunk;
    text = base::TrimSpace(text);
    const size_t lf = text.rfind('\n');
    if (lf != std::string_view::npos) text.remove_prefix(lf + 1);
    size_t at = text.rfind(kOwnHashKey);
    if (at == std::string_view::npos && lf != std::string_view::npos) return std::nullopt;
    if (at != std::string_view::npos) {
      // Quotes inside strings are escaped, so the last key is the line's own member.
      std::string object = "{";
      object.append(text.substr(at + 1));
      LineTail tail;
      if (base::DecodeJson(object, &tail)) return std::nullopt;
      return tail;
    }
    if (start == 0 || want >= kTailMostRead) return std::nullopt;
  }
}

// The head the record shows for an event's branch.
std::string RecordedHead(const Artifact& rec, std::string_view branch) {
  if (branch == kMainBranch) return rec.HeadEventHash;
  auto it = rec.BranchHeads.find(std::string(branch));
  return it == rec.BranchHeads.end() ? std::string() : it->second;
}

// Whether the record already shows ev as the head of its branch.
bool RecordShows(const Artifact& rec, const Event& ev) {
  const std::string& head = HeadValue(ev);
  return !head.empty() && RecordedHead(rec, BranchOf(ev.Branch)) == head;
}

}  // namespace

// ---- Appends ------------------------------------------------------------------------------------

Error Store::AppendEvent(std::string_view kind, Event event) {
  return AppendEventInMode(kind, std::move(event), AppendMode::kStrict, nullptr, nullptr);
}

Error Store::AppendEventWithRefreshedParent(std::string_view kind, Event event) {
  return AppendEventInMode(kind, std::move(event), AppendMode::kRefreshParent, nullptr, nullptr);
}

Error Store::AppendEventWithStreamedPayload(std::string_view kind, Event event,
                                            const PayloadWriter& write, AppendedLine* at) {
  return AppendEventInMode(kind, std::move(event), AppendMode::kRefreshParent, nullptr, nullptr,
                           &write, at);
}

Error Store::AppendEventWithMaterializedBranch(std::string_view kind, std::string_view agent,
                                               std::string_view branch, Event event) {
  const std::string agent_s(agent);
  const std::string branch_s(branch);
  return AppendEventInMode(kind, std::move(event), AppendMode::kRefreshParent, &agent_s, &branch_s);
}

Error Store::AppendEventInMode(std::string_view kind, Event event, AppendMode mode,
                               const std::string* agent, const std::string* materialized_branch,
                               const PayloadWriter* streamed, AppendedLine* at) {
  if (IngestGate) TV_TRY_ERR(IngestGate());
  // Every identifier in a log is one the event-identifier index and the inbound path can find
  // again: a version-7 UUID or its relayed form.
  TV_TRY_ERR(ValidateWireEventID(event.EventID));
  MakeEventTextsValid(event);
  const std::string& id = event.ArtifactID;
  std::lock_guard append_lock(AppendLockFor(kind, id));
  const ChangeNote changed{*this, kind, id};

  if (event.Type == kEventTypeBaseline) {
    if (event.AlignedHead.empty()) {
      return Errorf("tcf: baseline append rejected: empty alignedHead (artifact {}, event {})", id,
                    event.EventID);
    }
    if (event.AlignedEventID.empty()) {
      return Errorf("tcf: baseline append rejected: empty alignedEventId (artifact {}, event {})",
                    id, event.EventID);
    }
    if (streamed == nullptr && !HasFullStatePayload(event.Payload)) {
      return Errorf("tcf: baseline append rejected: no full-state payload (artifact {}, event {})",
                    id, event.EventID);
    }
  }
  const std::string branch = BranchOf(event.Branch);
  const bool fork = event.Type == kEventTypeFork;
  if (fork && branch == kMainBranch) {
    return base::NewError("tcf: fork rejected: cannot fork onto main branch");
  }

  // The log is opened and locked before the parent check, so that another process cannot extend
  // the branch between the check and the write.
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, OpenPrivateRoot());
  struct Closer {
    privatefs::Root& Root;
    ~Closer() { (void)Root.Close(); }
  } closer{root};
  const std::string dir_rel = "events/" + KindDir(kind);
  const std::string rel = EventsRel(kind, id);
  platform::FileInfo log_info;
  TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<KeptLog> locked,
                          LockLogForAppend(root, kind, id, rel, dir_rel, &log_info));
  // Lets go of the log's lock on every way out (after any record write below) and keeps the log
  // open for the next append, unless a failed write or flush leaves its descriptor in doubt.
  struct LogHold {
    KeptLogs& Kept;
    std::string Key;
    std::unique_ptr<KeptLog> Log;
    bool Keep = true;
    ~LogHold() {
      // Closing the descriptor lets go of the lock as well.
      if (::flock(Log->File.Fd(), LOCK_UN) != 0) Keep = false;
      if (Keep) Kept.Keep(Key, std::move(Log));
    }
  } hold{kept_logs_, std::string(kind) + '\0' + id, std::move(locked)};
  platform::File& file = hold.Log->File;
  // A log this process left whole at this size needs no look for a torn line.
  if (log_info.Size != hold.Log->End || log_info.MtimeNs != hold.Log->EndMtimeNs) {
    TV_TRY_ERR(RecoverTornTail(root, file, rel));
    auto now = file.Stat();
    if (!now) return Errorf("tcf: stat events file: {}", W(now.error()));
    log_info = *now;
  }
  // A log with no line yet may be new, or left new by a crash before its folder was flushed: the
  // folder is flushed with its first line.
  const bool first_line = log_info.Size == 0;

  // Under the log's lock the log's newest event of the branch is its head: the record is brought
  // up to the log's tail (a record left behind by earlier appends, or by a crash between a line
  // and its record write) so that the parent check below cannot accept an old head a second time.
  // The record this process remembers from its last append serves while neither file changed.
  Error log_err;
  platform::FileInfo record_info;
  record_info.Size = -1;
  Result<Artifact> record = std::unexpected(Error());
  if (std::optional<Artifact> known = RememberedRecord(root, kind, id, log_info, &record_info)) {
    record = std::move(*known);
  } else {
    record = CurrentRecord(kind, id, &file, &log_info, &log_err, &record_info);
  }
  if (log_err) return log_err;

  if (fork) {
    TV_ASSIGN_OR_RETURN_ERR(std::string existing, HeadHashByBranch(kind, id, branch));
    if (!existing.empty()) {
      return Errorf("tcf: fork rejected: branch {} already has events", Quote(branch));
    }
    TV_ASSIGN_OR_RETURN_ERR(bool parent_known, HasEventHash(kind, id, event.ParentHash));
    if (!parent_known) {
      return Errorf("tcf: fork rejected: parent hash {} not found in artifact history",
                    Quote(event.ParentHash));
    }
  } else {
    TV_ASSIGN_OR_RETURN_ERR(std::string expected,
                            HeadHashForAppend(kind, event, branch, record ? &*record : nullptr));
    if (mode == AppendMode::kRefreshParent && event.ParentHash != expected) {
      TV_ASSIGN_OR_RETURN_ERR(std::string from_log, RefreshedHeadHashFromLog(kind, id, branch));
      if (from_log == event.ParentHash) expected = std::move(from_log);
    }
    if (event.ParentHash != expected) {
      return Errorf("{}: ParentHash {} vs head of branch {} ({})", W(ErrParentHashMismatch),
                    Quote(event.ParentHash), Quote(branch), Quote(expected));
    }
  }

  Result<std::string> line = std::string();
  if (streamed == nullptr) {
    line = MarshalHashedEvent(event);
    if (!line) return line.error();
    // Every reader refuses a line that does not fit in MaxEventLineBytes with its line feed;
    // writing one would leave a log that can no longer be read.
    if (static_cast<std::int64_t>(line->size()) + 1 > kMaxEventLineBytes) {
      return Errorf("tcf: marshal event: event line exceeds {} bytes", kMaxEventLineBytes);
    }
    line->push_back('\n');
  }

  std::optional<platform::FileInfo> log_after;
  std::string streamed_opening;
  std::int64_t streamed_payload_bytes = 0;
  {
    // A descriptor whose write or flush failed is not used again: the next append opens the log
    // afresh and looks for a torn line.
    hold.Keep = false;
    Error err;
    if (streamed != nullptr) {
      // Written as the payload comes; a line cut short by a failure is torn. The payload's
      // opening and length are kept for the summary of the line.
      const PayloadWriter counted = [&](const PutBytes& put) {
        return (*streamed)([&](std::string_view piece) {
          if (streamed_opening.size() < kStreamedOpeningBytes) {
            streamed_opening.append(piece.substr(
                0, std::min(piece.size(), kStreamedOpeningBytes - streamed_opening.size())));
          }
          streamed_payload_bytes += static_cast<std::int64_t>(piece.size());
          return put(piece);
        });
      };
      bool wrote = false;
      err = WriteHashedEventLine(event, counted, kMaxEventLineBytes, [&](std::string_view piece) {
        wrote = true;
        return file.Write(piece);
      });
      if (err && !wrote) {
        hold.Keep = true;
        return err;
      }
    } else {
      err = file.Write(*line);
    }
    if (err) return Errorf("tcf: write event: {}", W(err));
    err = file_ops_->SyncFile(file);
    if (err) return Errorf("tcf: sync event: {}", W(err));
    if (auto now = file.Stat()) log_after = *now;
    err = file_ops_->ReleaseFile(file);
    if (err) return Errorf("tcf: close event: {}", W(err));
    hold.Keep = true;
    hold.Log->End = log_after ? log_after->Size : -1;
    hold.Log->EndMtimeNs = log_after ? log_after->MtimeNs : 0;
    if (first_line) {
      err = file_ops_->SyncDir(root, dir_rel);
      if (err) return Errorf("tcf: sync canonical directory {}: {}", dir_rel, W(err));
    }
  }
  // The event is durable from here on; failures below leave it in the log.
  CacheAppendedEventID(kind, id, event.EventID);
  if (log_after && streamed != nullptr) {
    // The line was never held: its summary is told by the event and the payload's opening, so
    // that the next reader of the log's newest event reads the line only for its payload.
    std::string key = std::string(kind) + '\0' + id;
    if (auto sum = StreamedLineSummary(event, streamed_opening, streamed_payload_bytes)) {
      LastEventMemo m;
      m.Log = StampOf(*log_after);
      m.Summary = std::move(*sum);
      if (auto before = RememberedLastEvent(key, log_info, false)) {
        m.Previous = std::move(before->Summary);
      }
      RememberLastEventMemo(std::move(key), std::move(m));
    } else {
      ForgetLastEvent(key);
    }
    if (at != nullptr) *at = AppendedLine{event.Hash, log_after->Size, log_after->MtimeNs};
  } else if (log_after) {
    // The log's newest event now, as a reader of the line finds it. The payload given is let go
    // first (swapped out: assigning an empty one would keep its buffer): a long conversation's
    // state is the bulk of both.
    std::string().swap(event.Payload.Bytes);
    line->pop_back();
    Event stored;
    if (!base::DecodeJson(*line, &stored)) {
      std::string().swap(*line);
      std::string key = std::string(kind) + '\0' + id;
      // The newest event before this line, when memory knew it for the log as it was under the
      // lock just before the write.
      std::optional<EventSummary> previous;
      if (auto before = RememberedLastEvent(key, log_info, false)) {
        previous = std::move(before->Summary);
      }
      RememberLastEvent(std::move(key), *log_after, stored, std::move(previous));
    }
  }

  const bool appeared = !record;
  if (!record) {
    // No record was readable before the line: report it now as it is, or, when one appeared
    // meanwhile, write it with this event counted.
    TV_ASSIGN_OR_RETURN_ERR(Artifact late, ReadArtifactFile(kind, id));
    record = std::move(late);
  }
  Artifact& rec = *record;
  rec.EventCount++;
  ApplyEventToRecord(rec, event, branch);
  // A record that appeared meanwhile, and what the log cannot tell, are written at once.
  bool write_now = appeared;
  if (agent != nullptr && !agent->empty()) {
    const std::string want = materialized_branch != nullptr ? *materialized_branch : std::string();
    auto it = rec.MaterializedBranchByAgent.find(*agent);
    if (it == rec.MaterializedBranchByAgent.end() || it->second != want) {
      rec.MaterializedBranchByAgent[*agent] = want;
      write_now = true;
    }
  }
  if (materialized_branch != nullptr && !materialized_branch->empty() &&
      !rec.UpdatedAt.Equal(event.Timestamp)) {
    rec.UpdatedAt = event.Timestamp;
    write_now = true;
  }
  if (write_now) {
    Error err = WriteArtifact(rec);
    if (!err) {
      base::MutexLock hold(pending_mu_);
      pending_records_.erase(std::string(kind) + '\0' + id);
    }
    if (!err && log_after) NoteWrittenRecordInStep(root, kind, id, *log_after);
    return err;
  }
  // The next append or read of this artifact starts from here without decoding, while the log
  // and the record file stay as they are now.
  if (!appeared && record_info.Size >= 0 && log_after) {
    RememberRecord(kind, id, rec, record_info, *log_after);
  }
  return DeferRecordWrite(kind, id, rec, log_after ? &*log_after : nullptr);
}

Result<std::string> Store::HeadHashForAppend(std::string_view kind, const Event& event,
                                             std::string_view branch,
                                             const Artifact* record) const {
  if (record != nullptr) {
    std::string head;
    if (branch == kMainBranch) head = record->HeadEventHash;
    auto it = record->BranchHeads.find(std::string(branch));
    if (it != record->BranchHeads.end() && !it->second.empty()) head = it->second;
    if (!head.empty()) return head;
  }
  // The record has no head for the branch: take it from the log, as the chain defines it (a
  // baseline's alignedHead), so that the parent accepted here is one the chain check accepts.
  return BranchHeadFromLog(*this, kind, event.ArtifactID, branch, /*aligned=*/true,
                           HeadWalkTexts::kBranchHead);
}

Result<std::string> Store::RefreshedHeadHashFromLog(std::string_view kind, std::string_view id,
                                                    std::string_view branch) const {
  return BranchHeadFromLog(*this, kind, id, branch, /*aligned=*/true, HeadWalkTexts::kRefreshed);
}

Result<std::unique_ptr<KeptLog>> Store::LockLogForAppend(const privatefs::Root& root,
                                                         std::string_view kind, std::string_view id,
                                                         const std::string& rel,
                                                         const std::string& dir_rel,
                                                         platform::FileInfo* info) {
  const std::string key = std::string(kind) + '\0' + std::string(id);
  if (std::unique_ptr<KeptLog> kept = kept_logs_.Take(key)) {
    Error err = filelock::LockFd(kept->File.Fd(), LOCK_EX, EventLogLockTimeout);
    if (err && base::Is(err, filelock::ErrTimeout)) {
      kept_logs_.Keep(key, std::move(kept));
      return std::unexpected(Errorf("tcf: lock events file: {}", W(err)));
    }
    if (!err) {
      // Under the lock, the path must still name the kept file, as private as when it was opened:
      // a rewrite or restore in another process may have replaced it by rename, or a deletion
      // removed it, and a line written to that file would be lost with it. The look follows no
      // final link; same device and inode with one link means the kept node is the log.
      auto now = root.IdentityAt(rel);
      if (now && now->ID.SameNode(kept->ID) && LooksPrivateSingleFile(*now)) {
        *info = *now;
        return kept;
      }
    }
    // Anything else: the descriptor is closed (letting go of its lock) and the log opened afresh.
  }

  auto open_locked = [&] {
    return LockEventLogFile(root, rel, /*create=*/true, EventLogLockTimeout);
  };
  if (Error err = EnsureEventsDir(root, dir_rel)) {
    return std::unexpected(Errorf("tcf: mkdir for events {}/{}: {}", kind, id, W(err)));
  }
  // Taken through LockEventLogFile, which makes sure that the locked file is still the log once
  // the lock is granted.
  auto opened = open_locked();
  if (!opened && base::Is(opened.error(), base::ErrNotExist)) {
    // The folder went away since it was checked: make it again.
    {
      base::MutexLock hold(events_dirs_mu_);
      events_dirs_.erase(dir_rel);
    }
    if (Error err = EnsureEventsDir(root, dir_rel)) {
      return std::unexpected(Errorf("tcf: mkdir for events {}/{}: {}", kind, id, W(err)));
    }
    opened = open_locked();
  }
  if (!opened) return std::unexpected(opened.error());
  auto st = opened->File.Stat();
  if (!st) return std::unexpected(Errorf("tcf: stat events file: {}", W(st.error())));
  auto out = std::make_unique<KeptLog>();
  out->File = std::move(opened->File);
  out->ID = st->ID;
  // The flock belongs to the open file, which out->file still refers to: closing the second
  // descriptor does not let go of it.
  opened->Lock.Reset();
  *info = *st;
  return out;
}

std::optional<Artifact> Store::RememberedRecord(const privatefs::Root& root, std::string_view kind,
                                                std::string_view id,
                                                const platform::FileInfo& log_info,
                                                platform::FileInfo* record_info) const {
  const std::string key = std::string(kind) + '\0' + std::string(id);
  {
    base::MutexLock hold(record_memo_mu_);
    auto it = record_memo_.find(key);
    if (it == record_memo_.end() || it->second.Log != StampOf(log_info)) return std::nullopt;
  }
  // The record was read through a checked open when it was remembered; the same node, unchanged
  // in size and time and still private, holds the same bytes.
  auto now = root.IdentityAt(ArtifactRel(kind, id));
  if (!now || !LooksPrivateSingleFile(*now)) return std::nullopt;
  base::MutexLock hold(record_memo_mu_);
  auto it = record_memo_.find(key);
  if (it == record_memo_.end() || it->second.Log != StampOf(log_info) ||
      it->second.Record != StampOf(*now)) {
    return std::nullopt;
  }
  *record_info = *now;
  return it->second.Value;
}

std::optional<std::string> Store::RememberedSourcePath(const privatefs::Root& root,
                                                       std::string_view kind,
                                                       std::string_view id) const {
  const std::string key = std::string(kind) + '\0' + std::string(id);
  {
    base::MutexLock hold(record_memo_mu_);
    if (!record_memo_.contains(key)) return std::nullopt;
  }
  auto now = root.IdentityAt(ArtifactRel(kind, id));
  if (!now || !LooksPrivateSingleFile(*now)) return std::nullopt;
  base::MutexLock hold(record_memo_mu_);
  auto it = record_memo_.find(key);
  if (it == record_memo_.end() || it->second.Record != StampOf(*now)) return std::nullopt;
  return it->second.Value.SourcePath;
}

Result<std::string> Store::HeadHashByBranch(std::string_view kind, std::string_view id,
                                            std::string_view branch) const {
  return BranchHeadFromLog(*this, kind, id, branch, /*aligned=*/false, HeadWalkTexts::kBranchHead);
}

// ---- Records behind their log ------------------------------------------------------------------

Error Store::ReconcileRecordWithLog(std::string_view kind, std::string_view id,
                                    const platform::File& log, bool flush_folder) {
  auto info = log.Stat();
  if (!info) return Errorf("tcf: stat events file: {}", W(info.error()));
  if (info->Size == 0) return {};
  auto record = ReadArtifactFile(kind, id);
  // Without a readable record there is nothing to bring up to date here.
  if (!record) return {};
  TV_ASSIGN_OR_RETURN_ERR(bool moved, BringRecordUpToLog(*record, log, info->Size));
  if (!moved) return {};
  if (Error err = WriteArtifactFlushing(*record, flush_folder)) {
    return Errorf("tcf: repair artifact record from events: {}", W(err));
  }
  if (auto root = OpenPrivateRoot()) {
    NoteWrittenRecordInStep(*root, kind, id, *info);
    (void)root->Close();
  }
  return {};
}

Result<bool> Store::BringRecordUpToLog(Artifact& record, const platform::File& log,
                                       std::int64_t size) const {
  // A last line cut short by a crash is not part of the log.
  {
    auto complete = CompleteLogSize(log, size);
    if (!complete) return std::unexpected(Errorf("tcf: read events tail: {}", W(complete.error())));
    size = *complete;
    if (size == 0) return false;
  }
  // The usual case, answered from the last few KiB: the log's last event is the recorded head of
  // its branch (a baseline, whose head is not its own hash, takes the decoding walk below).
  if (std::optional<LineTail> tail = ReadLastLineTail(log, size);
      tail && tail->AlignedHead.empty() && !tail->Hash.empty()) {
    if (RecordedHead(record, BranchOf(tail->Branch)) == tail->Hash) return false;
  }

  // The record lags: walk back to the newest event it shows and apply the ones after it, in log
  // order. A record that shows none of the log's events is rebuilt from the whole log, as a durable
  // confirmation rebuilds it.
  std::vector<Event> behind;  // newest first
  bool anchored = false;
  BackwardLineReader lines(log, size);
  for (;;) {
    auto line = lines.Previous();
    if (!line) return std::unexpected(Errorf("tcf: read events tail: {}", W(line.error())));
    if (!line->Found) break;
    if (base::TrimSpace(line->Bytes).empty()) continue;  // readers skip blank lines
    Event ev;
    if (Error err = base::DecodeJson(line->Bytes, &ev)) {
      return std::unexpected(Errorf("tcf: parse last event: {}", W(err)));
    }
    if (RecordShows(record, ev)) {
      anchored = true;
      break;
    }
    behind.push_back(std::move(ev));
  }
  if (behind.empty()) return false;
  if (!anchored) {
    record.EventCount = 0;
    record.HeadEventHash.clear();
    record.BranchHeads.clear();
    record.Tombstoned = false;
  }
  for (auto ev = behind.rbegin(); ev != behind.rend(); ++ev) {
    record.EventCount++;
    ApplyEventToRecord(record, *ev, BranchOf(ev->Branch));
  }
  return true;
}

// ---- Baselines ----------------------------------------------------------------------------------

Error Store::AdoptBaseline(std::string_view kind, Event baseline) {
  const std::string branch = BranchOf(baseline.Branch);
  if (branch != kMainBranch) {
    return Errorf(
        "tcf: adopt baseline rejected: branch {} \u2014 use branch-baseline adoption for non-main "
        "recovery (artifact {}, event {})",
        Quote(baseline.Branch), baseline.ArtifactID, baseline.EventID);
  }
  return AdoptBranchBaseline(kind, std::move(baseline));
}

Error Store::AdoptBranchBaseline(std::string_view kind, Event baseline) {
  MakeEventTextsValid(baseline);
  const std::string& id = baseline.ArtifactID;
  if (baseline.Type != kEventTypeBaseline) {
    return Errorf("tcf: adopt baseline rejected: event type {} is not {}", Quote(baseline.Type),
                  Quote(kEventTypeBaseline));
  }
  if (id.empty()) {
    return Errorf("tcf: adopt baseline rejected: empty artifact id (event {})", baseline.EventID);
  }
  if (baseline.AlignedHead.empty()) {
    return Errorf("tcf: adopt baseline rejected: empty alignedHead (artifact {}, event {})", id,
                  baseline.EventID);
  }
  if (baseline.AlignedEventID.empty()) {
    return Errorf("tcf: adopt baseline rejected: empty alignedEventId (artifact {}, event {})", id,
                  baseline.EventID);
  }
  if (!HasFullStatePayload(baseline.Payload)) {
    return Errorf(
        "tcf: adopt baseline rejected: no payload (artifact {}, event {}) \u2014 a baseline is a "
        "full-state checkpoint",
        id, baseline.EventID);
  }
  auto normalized = NormalizeBranchName(BranchOf(baseline.Branch));
  if (!normalized) {
    return Errorf("tcf: adopt baseline rejected: invalid branch {}: {}", Quote(baseline.Branch),
                  W(normalized.error()));
  }
  baseline.Branch = *normalized;
  const std::string& branch = baseline.Branch;

  std::string parent;
  auto record = ReadArtifact(kind, id);
  if (!record) {
    // Only a missing record is replaced by a shell: a record that exists but cannot be read is
    // left for its owner to repair rather than overwritten.
    if (!base::Is(record.error(), base::ErrNotExist)) return record.error();
    Artifact shell;
    shell.TcfSchemaVersion = kArtifactSchemaVersion;
    shell.ArtifactID = id;
    shell.Kind = std::string(kind);
    shell.Scope = kScopeGlobal;
    shell.CreatedAt =
        baseline.Timestamp.IsZero() ? base::RealClock().Now().UTC() : baseline.Timestamp;
    shell.UpdatedAt = shell.CreatedAt;
    if (Error err = WriteArtifact(shell)) {
      return Errorf("tcf: adopt baseline: write artifact shell: {}", W(err));
    }
  } else {
    if (branch == kMainBranch) parent = record->HeadEventHash;
    auto it = record->BranchHeads.find(branch);
    if (it != record->BranchHeads.end() && !it->second.empty()) parent = it->second;
  }
  if (parent.empty()) {
    TV_ASSIGN_OR_RETURN_ERR(parent, BranchHeadFromLog(*this, kind, id, branch, /*aligned=*/true,
                                                      HeadWalkTexts::kBranchHead));
  }
  baseline.ParentHash = std::move(parent);
  return AppendEventInMode(kind, std::move(baseline), AppendMode::kStrict, nullptr, nullptr);
}

// ---- Durable confirmation -----------------------------------------------------------------------

Result<Event> Store::ConfirmEventDurableAndRepairMetadata(std::string_view kind,
                                                          std::string_view artifact_id,
                                                          std::string_view event_id,
                                                          std::string_view event_hash) {
  TV_TRY(ValidateKind(kind));
  TV_TRY(ValidateWireUUIDv7(artifact_id));
  if (ValidateWireEventID(event_id) || event_hash.size() != 64) {
    return std::unexpected(base::NewError("tcf: invalid durable event identity"));
  }
  std::lock_guard append_lock(AppendLockFor(kind, artifact_id));
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenPrivateRoot());
  struct Closer {
    privatefs::Root& Root;
    ~Closer() { (void)Root.Close(); }
  } closer{root};

  const std::string rel = EventsRel(kind, artifact_id);
  auto locked = LockEventLogFile(root, rel, /*create=*/true, EventLogLockTimeout,
                                 "events for durable confirmation");
  if (!locked) return std::unexpected(locked.error());
  platform::File& file = locked->File;
  TV_TRY(RecoverTornTail(root, file, rel));
  if (auto pos = file.Seek(0, SEEK_SET); !pos) {
    return std::unexpected(Errorf("tcf: seek events for durable confirmation: {}", W(pos.error())));
  }

  std::vector<Event> events;
  std::optional<Event> confirmed;
  int matches = 0;
  auto take_line = [&](std::string_view raw) -> Error {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) return {};
    Event ev;
    if (Error err = base::DecodeJson(line, &ev)) {
      return Errorf("tcf: parse events for durable confirmation: {}", W(err));
    }
    if (ev.ArtifactID != artifact_id) {
      return base::NewError("tcf: durable confirmation artifact mismatch");
    }
    if (ev.EventID == event_id) {
      ++matches;
      confirmed = ev;
    }
    events.push_back(std::move(ev));
    return {};
  };
  {
    std::string pending;
    std::string buf(static_cast<size_t>(kChunkBytes), '\0');
    for (;;) {
      auto n = file.Read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        return std::unexpected(
            Errorf("tcf: scan events for durable confirmation: {}", W(n.error())));
      }
      if (*n == 0) break;
      pending.append(buf.data(), *n);
      size_t start = 0;
      for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
        TV_TRY(take_line(std::string_view(pending).substr(start, lf - start)));
      }
      pending.erase(0, start);
      if (static_cast<std::int64_t>(pending.size()) > kMaxEventLineBytes) {
        return std::unexpected(
            Errorf("tcf: scan events for durable confirmation: event line exceeds {} bytes",
                   kMaxEventLineBytes));
      }
    }
    TV_TRY(take_line(pending));
  }
  if (matches != 1 || confirmed->Hash != event_hash) {
    return std::unexpected(base::NewError("tcf: durable event identity mismatch"));
  }
  if (Error err = VerifyChain(events)) {
    return std::unexpected(Errorf("tcf: durable confirmation chain invalid: {}", W(err)));
  }

  const std::string dir_rel = "events/" + KindDir(kind);
  if (Error err = file_ops_->SyncFile(file)) {
    return std::unexpected(Errorf("tcf: sync confirmed event log: {}", W(err)));
  }
  if (Error err = file_ops_->CloseFile(file)) {
    return std::unexpected(Errorf("tcf: close confirmed event log: {}", W(err)));
  }
  if (Error err = file_ops_->SyncDir(root, dir_rel)) {
    return std::unexpected(Errorf("tcf: sync confirmed event directory {}: {}", dir_rel, W(err)));
  }

  TV_ASSIGN_OR_RETURN(Artifact record, ReadArtifact(kind, artifact_id));
  record.EventCount = events.size();
  record.HeadEventHash.clear();
  record.BranchHeads.clear();
  record.Tombstoned = false;
  for (const Event& ev : events) ApplyEventToRecord(record, ev, BranchOf(ev.Branch));
  if (Error err = WriteArtifact(record)) {
    return std::unexpected(Errorf("tcf: repair confirmed event metadata: {}", W(err)));
  }
  CacheAppendedEventID(kind, artifact_id, event_id);
  return std::move(*confirmed);
}

}  // namespace torvelin::tcf
