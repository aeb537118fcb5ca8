#include "internal/audit/recorder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/uuid.h"
#include "internal/filelock/lock.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"

namespace torvelin::audit {
namespace {

constexpr char kCurrentLog[] = "events.jsonl";
constexpr char kPreviousLog[] = "events.1.jsonl";
constexpr char kOldestLog[] = "events.2.jsonl";
constexpr char kPendingFile[] = "pending.json";
constexpr char kCompletedFile[] = "completed.json";
constexpr char kLockFile[] = ".audit.lock";
constexpr auto kLockTimeout = std::chrono::seconds(30);

constexpr privatefs::FilePolicy kIndexFilePolicy{};

// How much a pending record can still grow once completion begins: the "terminal" member with the
// longest outcome, and "terminalAt" going from the zero time (20 characters) to a time with nine
// fraction digits (30 characters). BeginTransaction keeps this room free for every record that is
// not yet terminal, so that no save of the pending index exceeds what loading it accepts.
constexpr size_t kTerminalGrowth = std::string_view(",\"terminal\":\"rolled-back\"").size() +
                                   (std::string_view("0000-00-00T00:00:00.000000000Z").size() -
                                    std::string_view("0001-01-01T00:00:00Z").size());

// The lock file and the open audit directory of one operation, released in reverse order.
struct Session {
  filelock::Lock Lock;
  privatefs::Root Root;

  Session() = default;
  Session(Session&&) = default;
  ~Session() {
    (void)Root.Close();
    (void)Lock.Close();
  }
};

base::Result<Session> OpenSession(const std::string& dir) {
  if (dir.empty()) return std::unexpected(ErrRecorderUnavailable);
  TV_TRY(
      privatefs::EnsureDir(dir, privatefs::DirPolicy{privatefs::kDirPrivate, /*RepairOwned=*/true,
                                                     /*AllowExisting=*/true}));
  Session s;
  TV_ASSIGN_OR_RETURN(s.Lock,
                      filelock::Acquire(base::filepath::Join({dir, kLockFile}),
                                        std::chrono::duration_cast<base::Duration>(kLockTimeout)));
  TV_ASSIGN_OR_RETURN(s.Root,
                      privatefs::OpenRoot(dir, privatefs::DirPolicy{privatefs::kDirPrivate,
                                                                    /*RepairOwned=*/true,
                                                                    /*AllowExisting=*/false}));
  return s;
}

// Whether rel is a private regular file.
bool Regular(const privatefs::Root& root, std::string_view rel) {
  auto f = root.OpenReadRegular(rel);
  if (!f) return false;
  (void)f->Close();
  return true;
}

// Moves the previous log to the oldest name whenever it exists. A previous log that fails the
// private-file check is made private first (it is the user's own file); one that cannot be
// (a link, a folder, another owner's file) stops the rotation with that error rather than be
// overwritten by the current log.
base::Error RotatePrevious(const privatefs::Root& root) {
  auto previous = root.OpenReadRegular(kPreviousLog);
  if (!previous) {
    if (base::Is(previous.error(), base::ErrNotExist)) return {};
    previous = root.OpenReadRegularRepair(kPreviousLog);
    if (!previous) {
      return base::Errorf("audit: rotate {}: {}", kPreviousLog, base::W(previous.error()));
    }
  }
  (void)previous->Close();
  return root.Rename(kPreviousLog, kOldestLog);
}

base::Error Rotate(const privatefs::Root& root) {
  auto current = root.OpenReadRegular(kCurrentLog);
  if (!current) {
    if (base::Is(current.error(), base::ErrNotExist)) return {};
    return current.error();
  }
  auto info = current->Stat();
  (void)current->Close();
  if (!info) return info.error();
  if (info->Size < kRotateBytes) return {};
  if (Regular(root, kOldestLog)) (void)root.RemoveRegular(kOldestLog);
  TV_TRY_ERR(RotatePrevious(root));
  // Never onto an existing previous log: one that appeared since is kept, and the rotation fails.
  return root.InstallNoReplace(kCurrentLog, kPreviousLog);
}

// Whether the current log ends in a line torn by a crash in the middle of an append: it is not
// empty and its last byte is no line feed. A log that cannot be read here is taken as whole; the
// append that follows reports its own failure.
bool EndsTorn(const privatefs::Root& root) {
  auto f = root.OpenReadRegular(kCurrentLog);
  if (!f) return false;
  char last = '\n';
  if (auto end = f->Seek(-1, SEEK_END); end && *end >= 0) {
    if (auto n = f->Read(std::span<char>(&last, 1)); !n || *n != 1) last = '\n';
  }
  (void)f->Close();
  return last != '\n';
}

base::Error AppendSync(const privatefs::Root& root, std::string_view line) {
  // A record always starts on its own line: after a torn last line a line feed ends the fragment
  // first, in the same single write, so the fragment stays a line of its own that readers skip.
  const bool torn = EndsTorn(root);
  TV_ASSIGN_OR_RETURN_ERR(platform::File f, root.OpenAppendRegular(kCurrentLog));
  std::string data;
  if (torn) data += '\n';
  data += line;
  data += '\n';
  base::Error err = f.Write(data);
  base::Error sync_err = f.Sync();
  base::Error close_err = f.Close();
  if (err) return err;
  return sync_err ? sync_err : close_err;
}

// Whether data holds a whole record of this transaction: a line that carries the exact member
// text the encoder writes and decodes as an event of this identifier (a last line that lost only
// its line feed counts). A fragment torn by a crash in the middle of an append (cut short, or
// ended later by the line feed the next append puts first) does not decode: not written.
bool HoldsRecord(std::string_view data, std::string_view needle, std::string_view id) {
  for (size_t at = data.find(needle); at != std::string_view::npos;
       at = data.find(needle, at + 1)) {
    const size_t start = data.rfind('\n', at);
    const size_t begin = start == std::string_view::npos ? 0 : start + 1;
    const size_t end = std::min(data.find('\n', at), data.size());
    Event e;
    if (!base::DecodeJson(data.substr(begin, end - begin), &e, base::JsonReadOptions::Strict()) &&
        e.TransactionID == id) {
      return true;
    }
    at = end;
    if (at == data.size()) break;
  }
  return false;
}

// Whether one of the three logs holds a line with this transaction identifier, found by the exact
// member text the encoder writes. Each log is read up to the largest size it can reach.
base::Result<bool> ContainsTransaction(const privatefs::Root& root, std::string_view id) {
  std::string needle = "\"transactionId\":\"";
  needle += id;
  needle += '"';
  for (const char* name : {kCurrentLog, kPreviousLog, kOldestLog}) {
    auto f = root.OpenReadRegular(name);
    if (!f) {
      if (base::Is(f.error(), base::ErrNotExist)) continue;
      return std::unexpected(f.error());
    }
    TV_ASSIGN_OR_RETURN(std::string data, platform::ReadLimited(*f, kMaxLogBytes));
    (void)f->Close();
    if (HoldsRecord(data, needle, id)) return true;
  }
  return false;
}

// Loads an index file: a missing file is an empty index of version 1. A file over the ceiling,
// one that does not decode strictly, a version other than 1 or too many records is `invalid`.
// Open failures are returned as they are, and so are read failures when read_err_as_is.
template <class Index>
base::Result<Index> LoadIndex(const privatefs::Root& root, const char* name,
                              const base::Error& invalid, bool read_err_as_is) {
  Index index;  // version 1, no records
  auto f = root.OpenReadRegular(name);
  if (!f) {
    if (base::Is(f.error(), base::ErrNotExist)) return index;
    return std::unexpected(f.error());
  }
  auto data = platform::ReadLimited(*f, static_cast<std::int64_t>(kMaxIndexBytes));
  (void)f->Close();
  if (!data) return std::unexpected(read_err_as_is ? data.error() : invalid);
  if (data->size() > kMaxIndexBytes) return std::unexpected(invalid);
  index.Version = 0;  // a file without "version" is not version 1
  if (base::DecodeJson(*data, &index, base::JsonReadOptions::Strict())) {
    return std::unexpected(invalid);
  }
  if (index.Version != 1 || index.Records.size() > kMaxIndexRecords) {
    return std::unexpected(invalid);
  }
  return index;
}

base::Result<PendingIndex> LoadPending(const privatefs::Root& root) {
  return LoadIndex<PendingIndex>(root, kPendingFile, ErrInvalidPendingIndex, true);
}

base::Result<CompletedIndex> LoadCompleted(const privatefs::Root& root) {
  return LoadIndex<CompletedIndex>(root, kCompletedFile, ErrInvalidCompletedIndex, false);
}

base::Error SaveEncoded(const privatefs::Root& root, const char* name, const std::string& data) {
  return root.WriteFile(name, data, kIndexFilePolicy);
}

base::Error SavePending(const privatefs::Root& root, PendingIndex index) {
  index.Version = 1;
  TV_ASSIGN_OR_RETURN_ERR(std::string data, base::EncodeJson(index));
  return SaveEncoded(root, kPendingFile, data);
}

base::Error SaveCompleted(const privatefs::Root& root, CompletedIndex index) {
  index.Version = 1;
  if (index.Records.size() > kMaxIndexRecords) {
    index.Records.erase(index.Records.begin(),
                        index.Records.end() - static_cast<std::ptrdiff_t>(kMaxIndexRecords));
  }
  TV_ASSIGN_OR_RETURN_ERR(std::string data, base::EncodeJson(index));
  return SaveEncoded(root, kCompletedFile, data);
}

template <class Records>
auto FindRecord(Records& records, std::string_view id) {
  return std::find_if(records.begin(), records.end(),
                      [&](const auto& r) { return r.TransactionID == id; });
}

}  // namespace

base::Error FileRecorder::Record(const base::Context&, Event event) {
  TV_ASSIGN_OR_RETURN_ERR(NormalizedEvent n, NormalizeEvent(std::move(event), clock_->Now()));
  std::lock_guard<std::mutex> hold(mu_);
  TV_ASSIGN_OR_RETURN_ERR(Session s, OpenSession(Root));
  TV_TRY_ERR(Rotate(s.Root));
  return AppendSync(s.Root, n.Line);
}

base::Error FileRecorder::BeginTransaction(const base::Context&, const std::string& transaction_id,
                                           Event event) {
  if (!base::IsCanonicalUUIDv7(transaction_id)) return ErrTransactionIDNotUUIDv7;
  if (event.OccurredAt.IsZero()) event.OccurredAt = TransactionTime(transaction_id);
  event.Outcome = kOutcomePending;
  TV_ASSIGN_OR_RETURN_ERR(NormalizedEvent n, NormalizeEvent(std::move(event), clock_->Now()));
  std::string digest = base::Sha256Hex(n.Line);

  std::lock_guard<std::mutex> hold(mu_);
  TV_ASSIGN_OR_RETURN_ERR(Session s, OpenSession(Root));
  TV_ASSIGN_OR_RETURN_ERR(PendingIndex pending, LoadPending(s.Root));
  if (auto it = FindRecord(pending.Records, transaction_id); it != pending.Records.end()) {
    return it->Digest == digest ? base::Error() : ErrTransactionContentConflict;
  }
  TV_ASSIGN_OR_RETURN_ERR(CompletedIndex completed, LoadCompleted(s.Root));
  if (auto it = FindRecord(completed.Records, transaction_id); it != completed.Records.end()) {
    return it->Digest == digest ? base::Error() : ErrTransactionContentConflict;
  }
  if (pending.Records.size() >= kMaxIndexRecords) return ErrPendingTransactionLimit;

  pending.Records.push_back(PendingRecord{transaction_id, std::move(n.Normalized), digest, "", {}});
  std::sort(pending.Records.begin(), pending.Records.end(),
            [](const PendingRecord& a, const PendingRecord& b) {
              return a.TransactionID < b.TransactionID;
            });
  pending.Version = 1;
  TV_ASSIGN_OR_RETURN_ERR(std::string data, base::EncodeJson(pending));
  size_t room = 0;
  for (const PendingRecord& r : pending.Records) {
    if (r.Terminal.empty()) room += kTerminalGrowth;
  }
  if (data.size() + room > kMaxIndexBytes) return ErrPendingTransactionLimit;
  return SaveEncoded(s.Root, kPendingFile, data);
}

base::Error FileRecorder::CompleteTransaction(const base::Context&,
                                              const std::string& transaction_id,
                                              const std::string& outcome) {
  if (!base::IsCanonicalUUIDv7(transaction_id) || !IsTerminalOutcome(outcome)) {
    return ErrInvalidTransactionCompletion;
  }
  std::lock_guard<std::mutex> hold(mu_);
  TV_ASSIGN_OR_RETURN_ERR(Session s, OpenSession(Root));
  TV_ASSIGN_OR_RETURN_ERR(PendingIndex pending, LoadPending(s.Root));
  auto it = FindRecord(pending.Records, transaction_id);
  if (it != pending.Records.end() && !it->Terminal.empty() && it->Terminal != outcome) {
    return ErrTerminalOutcomeConflict;
  }
  TV_ASSIGN_OR_RETURN_ERR(CompletedIndex completed, LoadCompleted(s.Root));
  if (it == pending.Records.end()) {
    auto done = FindRecord(completed.Records, transaction_id);
    if (done == completed.Records.end()) return ErrUnknownPendingTransaction;
    return done->Outcome == outcome ? base::Error() : ErrTerminalOutcomeConflict;
  }

  if (it->Terminal.empty()) {
    it->Terminal = outcome;
    it->TerminalAt = clock_->Now().UTC();
    TV_TRY_ERR(SavePending(s.Root, pending));
  }
  Event final_event = it->Event;
  final_event.Outcome = it->Terminal;
  final_event.OccurredAt = it->TerminalAt;
  final_event.TransactionID = transaction_id;
  TV_ASSIGN_OR_RETURN_ERR(NormalizedEvent n, NormalizeEvent(std::move(final_event), clock_->Now()));

  TV_TRY_ERR(Rotate(s.Root));
  TV_ASSIGN_OR_RETURN_ERR(bool written, ContainsTransaction(s.Root, transaction_id));
  if (!written) TV_TRY_ERR(AppendSync(s.Root, n.Line));

  completed.Records.push_back(CompletedRecord{transaction_id, outcome, it->Digest});
  TV_TRY_ERR(SaveCompleted(s.Root, std::move(completed)));

  pending.Records.erase(it);
  return SavePending(s.Root, std::move(pending));
}

}  // namespace torvelin::audit
