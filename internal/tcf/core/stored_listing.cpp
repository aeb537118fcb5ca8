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
                                      privatefs::DirPolicy{privatefs::kDirPrivate, false, false});
    if (opened) folder_ = std::move(*opened);
  }
  ~FolderReader() { (void)folder_.Close(); }
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  Result<platform::File> Open(std::string_view name) const {
    if (folder_.Path().empty()) return store_.OpenRead(folder_rel_ + "/" + std::string(name));
    auto file = folder_.OpenReadRegular(name);
    if (file) return file;
    return store_.OpenRead(folder_rel_ + "/" + std::string(name));
  }

 private:
  const Store& store_;
  std::string folder_rel_;
  privatefs::Root folder_;
};

}  // namespace

Error Store::ForEachStoredArtifact(std::string_view kind,
                                   const std::function<Error(StoredArtifact&)>& visit) const {
  TV_TRY_ERR(ValidateKind(kind));
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> ids, ListRecordIDs(kind));

  // Every record first, as ListArtifacts reads them: its order depends on all of them, and a
  // record that cannot be read fails the listing before anything is handed out.
  std::vector<StoredArtifact> stored;
  stored.reserve(ids.size());
  {
    FolderReader records(*this, "tcf/" + KindDir(kind));
    for (std::string& id : ids) {
      auto fail = [&](const Error& cause) {
        return Errorf("tcf: list {} artifacts: read {}: {}", kind, id, W(cause));
      };
      auto file = records.Open(id + std::string(kRecordSuffix));
      if (!file) return fail(Errorf("tcf: read artifact {}/{}: {}", kind, id, W(file.error())));
      auto record = ReadRecordFrom(*file, kind, id);
      if (!record) return fail(record.error());
      StoredArtifact& out = stored.emplace_back();
      out.Record = std::move(*record);
      out.ID = std::move(id);
    }
  }
  std::stable_sort(stored.begin(), stored.end(),
                   [](const StoredArtifact& a, const StoredArtifact& b) {
                     return a.Record.CreatedAt.Before(b.Record.CreatedAt);
                   });

  // Then each log, read whole once; the record is brought up to it as ReadArtifact would.
  FolderReader logs(*this, "events/" + KindDir(kind));
  for (StoredArtifact& item : stored) {
    auto file = logs.Open(item.ID + std::string(kLogSuffix));
    if (!file) {
      if (!base::Is(file.error(), base::ErrNotExist)) {
        item.LogErr = Errorf("tcf: open events file: {}", W(file.error()));
      }
    } else {
      item.HasLog = true;
      auto info = file->Stat();
      if (!info) {
        item.LogErr = Errorf("tcf: stat events file: {}", W(info.error()));
      } else {
        if (info->Size > 0) {
          Artifact current = item.Record;
          auto moved = BringRecordUpToLog(current, *file, info->Size);
          if (moved && *moved) item.Record = std::move(current);
        }
        auto data = platform::ReadLimited(*file, std::numeric_limits<std::int64_t>::max() - 1);
        if (!data) {
          item.LogErr = Errorf("tcf: scan events {}/{}: {}", kind, item.ID, W(data.error()));
        } else {
          item.Log = std::move(*data);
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
  if (lines.Err()) {
    return std::unexpected(Errorf("tcf: scan events {}/{}: {}", kind, id, W(lines.Err())));
  }
  return events;
}

}  // namespace torvelin::tcf
