// A kind's records together with their active logs, for passes that look at every artifact's
// whole history (garbage collection): the folder is listed once and each record and each log is
// opened and read once, where ListArtifacts followed by ReadEvents opens every log twice and walks
// the store root's path for every file.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_internal.h"

namespace torvelin::tcf {

namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kLogSuffix = ".jsonl";

// A folder of the store opened as a root of its own, so that each of its files is opened below
// one held directory. Any failure of the quick open (the folder missing, a file that fails the
// private check and may be repaired, an identity race) goes the store's usual way, which gives
// the usual answer.
class FolderReader {
 public:
  FolderReader(const Store& store, std::string folder_rel)
      : store_(store), folder_rel_(std::move(folder_rel)) {
    auto opened = privatefs::OpenRoot(store.Root() + "/" + folder_rel_,
                                      privatefs::DirPolicy{privatefs::DirPrivate, false, false});
    if (opened) folder_ = std::move(*opened);
  }
  ~FolderReader() { (void)folder_.Close(); }
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  Result<platform::File> Open(std::string_view name) const {
    if (folder_.Path().empty()) return store_.openRead(folder_rel_ + "/" + std::string(name));
    auto file = folder_.OpenReadRegular(name);
    if (file) return file;
    return store_.openRead(folder_rel_ + "/" + std::string(name));
  }

 private:
  const Store& store_;
  std::string folder_rel_;
  privatefs::Root folder_;
};

// Reads an open file whole: at most limit bytes (more fails with "exceeds read limit").
Result<std::string> ReadWhole(platform::File& file, std::int64_t limit) {
  TV_ASSIGN_OR_RETURN(std::string out, platform::ReadLimited(file, limit));
  if (static_cast<std::int64_t>(out.size()) > limit) {
    return std::unexpected(base::NewError("exceeds read limit"));
  }
  return out;
}

}  // namespace

Error Store::ForEachStoredArtifact(std::string_view kind,
                                   const std::function<Error(StoredArtifact&)>& visit) const {
  TV_TRY_ERR(ValidateKind(kind));
  const std::string records_rel = "tcf/" + KindDir(kind);
  platform::DirListing listing;
  {
    TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, openPrivateRoot());
    listing = root.ReadDir(records_rel);
    (void)root.Close();
  }
  if (listing.err) {
    if (base::Is(listing.err, base::ErrNotExist)) return {};
    return Errorf("tcf: list {} artifacts: {}", kind, W(listing.err));
  }
  std::sort(
      listing.entries.begin(), listing.entries.end(),
      [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });

  // Every record first, as ListArtifacts reads them: its order depends on all of them, and a
  // record that cannot be read fails the listing before anything is handed out.
  std::vector<StoredArtifact> stored;
  stored.reserve(listing.entries.size());
  {
    FolderReader records(*this, records_rel);
    for (const platform::DirEntry& entry : listing.entries) {
      if (entry.kind == platform::NodeKind::kDirectory) continue;
      std::string_view name = entry.name;
      if (!name.ends_with(kRecordSuffix)) continue;
      std::string_view id = name.substr(0, name.size() - kRecordSuffix.size());
      auto fail = [&](const Error& cause) {
        return Errorf("tcf: list {} artifacts: read {}: {}", kind, id,
                      W(Errorf("tcf: read artifact {}/{}: {}", kind, id, W(cause))));
      };
      auto file = records.Open(name);
      if (!file) return fail(file.error());
      auto data = ReadWhole(*file, MaxArtifactRecordBytes);
      Error close_err = file->Close();
      if (!data) {
        if (data.error().Message() == "exceeds read limit") {
          return Errorf("tcf: list {} artifacts: read {}: {}", kind, id,
                        W(base::NewError("tcf: artifact exceeds read limit")));
        }
        return fail(data.error());
      }
      if (close_err) return fail(close_err);
      StoredArtifact& out = stored.emplace_back();
      if (Error err = base::DecodeJson(*data, &out.record)) {
        return Errorf("tcf: list {} artifacts: read {}: {}", kind, id,
                      W(Errorf("tcf: unmarshal artifact {}/{}: {}", kind, id, W(err))));
      }
      out.id = std::string(id);
    }
  }
  std::stable_sort(stored.begin(), stored.end(),
                   [](const StoredArtifact& a, const StoredArtifact& b) {
                     return a.record.CreatedAt.Before(b.record.CreatedAt);
                   });

  // Then each log, read whole once; the record is brought up to it as ReadArtifact would.
  FolderReader logs(*this, "events/" + KindDir(kind));
  for (StoredArtifact& item : stored) {
    auto file = logs.Open(item.id + std::string(kLogSuffix));
    if (!file) {
      if (!base::Is(file.error(), base::ErrNotExist)) {
        item.log_err = Errorf("tcf: open events file: {}", W(file.error()));
      }
    } else {
      item.has_log = true;
      auto info = file->Stat();
      if (!info) {
        item.log_err = Errorf("tcf: stat events file: {}", W(info.error()));
      } else {
        if (info->size > 0) {
          Artifact current = item.record;
          auto moved = bringRecordUpToLog(current, *file, info->size);
          if (moved && *moved) item.record = std::move(current);
        }
        auto data = ReadWhole(*file, std::numeric_limits<std::int64_t>::max() - 1);
        if (!data) {
          item.log_err = Errorf("tcf: scan events {}/{}: {}", kind, item.id, W(data.error()));
        } else {
          item.log = std::move(*data);
        }
      }
      (void)file->Close();
    }
    TV_TRY_ERR(visit(item));
    // What was handed out is not held for the rest of the walk (moved out and destroyed: an
    // assignment of an empty value would keep the buffers' capacity).
    { StoredArtifact done = std::move(item); }
  }
  return {};
}

Result<std::vector<Event>> Store::DecodeStoredEvents(std::string_view log, std::string_view kind,
                                                     std::string_view id) {
  std::vector<Event> events;
  platform::StringReader reader(log);
  EventLineScanner lines(reader);
  std::string_view line;
  while (lines.Next(line)) {
    if (line.empty()) continue;
    Event& ev = events.emplace_back();
    if (Error err = base::DecodeJson(line, &ev)) {
      // A last line without its line feed that is no whole event is an append a crash cut
      // short: not part of the log, as every reader of the log treats it.
      if (!lines.Terminated()) {
        events.pop_back();
        break;
      }
      return std::unexpected(Errorf("tcf: parse event: {}", W(err)));
    }
  }
  if (lines.err()) {
    return std::unexpected(Errorf("tcf: scan events {}/{}: {}", kind, id, W(lines.err())));
  }
  return events;
}

}  // namespace torvelin::tcf
