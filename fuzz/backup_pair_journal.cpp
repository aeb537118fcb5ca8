// The backup pair journal beside a bundle, as recovery reads it before every backup. The first
// input byte chooses whether the rest is taken as it is or, when it decodes as a journal, sealed
// with its correct checksum first (so that recovery's moves and removals are reached). Whatever
// the bytes, recovery changes nothing outside the destination folder, and inside it only the
// names the journal gives; a journal it refuses changes nothing at all.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/audit/recorder.h"
#include "internal/backuppair/pair.h"
#include "internal/base/json_value.h"

using namespace torvelin;
using fuzz::ReadOrEmpty;

namespace {

class NullRecorder final : public audit::Recorder {
 public:
  base::Error BeginTransaction(const base::Context&, const std::string&, audit::Event) override {
    return {};
  }
  base::Error CompleteTransaction(const base::Context&, const std::string&,
                                  const std::string&) override {
    return {};
  }
  base::Error Record(const base::Context&, audit::Event) override { return {}; }
};

// Every regular file below dir with its content, by path relative to dir.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out[fs::relative(it->path(), dir, ec).string()] =
        it->is_regular_file(ec) ? ReadOrEmpty(it->path().string()) : "<dir>";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool reseal = (data[0] & 1) != 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fuzz::Scratch& s = fuzz::Scratch::Get();
  const std::string bundle = "b.tar.gz";
  const std::string journal_name = backuppair::JournalName(bundle);

  backuppair::Journal parsed;
  const bool decodes = !base::DecodeJson(text, &parsed);
  if (reseal && decodes) {
    if (auto sum = backuppair::ChecksumJournal(parsed)) {
      parsed.Checksum = *sum;
      if (auto json = base::EncodeJson(parsed)) text = *json;
    }
  }

  s.Remove("dest");
  s.Remove("outside");
  std::filesystem::create_directory(s.Path("dest"));
  std::filesystem::create_directory(s.Path("outside"));
  ::chmod(s.Path("dest").c_str(), 0700);
  for (const char* name : {"b.tar.gz", "b.tar.gz.sig", ".torvelin-backup-data-a",
                           ".torvelin-backup-old-data-a", "other"}) {
    s.WriteFile(std::string("dest/") + name, name);
  }
  s.WriteFile("outside/canary", "canary");
  s.WriteFile("dest/" + journal_name, text);
  const auto before = Snapshot(s.Dir());

  auto root = privatefs::OpenRoot(s.Path("dest"), privatefs::DirPolicy{});
  FUZZ_CHECK(root.has_value(), "open dest");
  NullRecorder recorder;
  const base::Error err = backuppair::Recover(*root, journal_name, &recorder);
  (void)root->Close();
  const auto after = Snapshot(s.Dir());

  std::set<std::string> allowed;
  if (!err) {
    backuppair::Journal j;
    FUZZ_CHECK(!base::DecodeJson(text, &j), "a journal recovery accepted does not decode");
    for (const std::string* name :
         {&j.DataFinal, &j.SigFinal, &j.DataTemp, &j.SigTemp, &j.DataRollback, &j.SigRollback}) {
      allowed.insert("dest/" + *name);
    }
    allowed.insert("dest/" + journal_name);
  } else if (!text.empty()) {
    // A refusal may still have finished part of a rollback only for a journal that validated.
    backuppair::Journal j;
    base::JsonReadOptions strict = base::JsonReadOptions::Strict();
    strict.ExactKeys = true;
    if (!base::DecodeJson(text, &j, strict) && !backuppair::ValidateJournal(j)) {
      for (const std::string* name : {&j.DataFinal, &j.SigFinal, &j.DataRollback, &j.SigRollback}) {
        allowed.insert("dest/" + *name);
      }
      allowed.insert("dest/" + journal_name);
    }
  }
  std::set<std::string> names;
  for (const auto& [k, v] : before) names.insert(k);
  for (const auto& [k, v] : after) names.insert(k);
  for (const std::string& name : names) {
    const auto b = before.find(name);
    const auto a = after.find(name);
    const bool same = b != before.end() && a != after.end() && b->second == a->second;
    if (same || name == "tmp" || name.starts_with("tmp/")) continue;
    FUZZ_CHECK(allowed.contains(name),
               "recovery changed " + name + " that the journal never named");
  }
  return 0;
}
