// The journal reader and recovery. The input is a journal file placed in a control root beside
// one data root; it is read, and recovered. Whatever it names, recovery changes nothing outside
// the two roots, and a journal that reads has a checksum that matches its content.
#include "internal/journal/journal.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/base/context.h"
#include "internal/privatefs/root.h"

using namespace torvelin;

namespace {

privatefs::Root OpenPrivate(const std::string& path) {
  auto root = privatefs::OpenRoot(path, privatefs::DirPolicy{privatefs::kDirPrivate, false, true});
  FUZZ_CHECK(root.has_value(), "open root: " + root.error().Message());
  return std::move(*root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Scratch& s = fuzz::Scratch::Get();
  static const bool ready = [&] {
    s.WriteFile("outside.txt", "must stay");
    return true;
  }();
  (void)ready;
  s.Remove("control");
  s.Remove("data");
  privatefs::Root control = OpenPrivate(s.Path("control"));
  privatefs::Root data_root = OpenPrivate(s.Path("data"));
  s.WriteFile("data/notes.md", "old");
  s.WriteFile("data/notes.md.tmp", "new");
  const std::vector<std::string> outside = s.ListExcept({"control", "data"});

  const std::string rel =
      journal::JournalFileName("restore", "0190a1b2-c3d4-7e5f-8a6b-000000000001");
  s.WriteFile("control/" + rel, std::string_view(reinterpret_cast<const char*>(data), size));

  auto rec = journal::ReadJournal(control, rel);
  if (rec) {
    auto sum = journal::JournalChecksum(*rec);
    FUZZ_CHECK(sum.has_value(), "a journal that reads has no checksum");
    FUZZ_CHECK(*sum == rec->Checksum, "a journal that reads has a wrong checksum");
  }
  std::map<std::string, privatefs::Root> roots{{"data", data_root}};
  const base::Context ctx = base::Background();
  (void)journal::RecoverJournals(
      ctx, control, roots, "restore",
      [](const base::Context&, const std::string&, const std::string&) { return base::Error(); });
  FUZZ_CHECK(s.ListExcept({"control", "data"}) == outside, "recovery wrote outside its roots");
  (void)control.Close();
  (void)data_root.Close();
  return 0;
}
