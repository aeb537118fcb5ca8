// A conflict record file, read whole (Get) and as a summary (ListSummaries). A record that reads
// whole also summarises, to the same artifact, kind and heads.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/conflicts/conflicts.h"

using namespace torvelin;

// Writes the input as the sole record of a store, then holds the listing to what Get makes of the
// same bytes. The listing must succeed whatever the file holds, while Get may refuse it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Scratch& s = fuzz::Scratch::Get();
  // The static's initialiser runs once per process, so later inputs reuse the directory and just
  // overwrite a.json.
  static const bool made = [&] {
    std::filesystem::create_directories(s.Path("conflicts"));
    ::chmod(s.Path("conflicts").c_str(), 0700);
    return true;
  }();
  (void)made;
  s.WriteFile("conflicts/a.json", std::string_view(reinterpret_cast<const char*>(data), size));
  conflicts::Store store(s.Path("conflicts"));
  auto full = store.Get("a");
  auto summaries = store.ListSummaries();
  FUZZ_CHECK(summaries.has_value(), "listing fails: " + summaries.error().Message());
  // This also guards the [0] below.
  FUZZ_CHECK(summaries->size() == 1, "the record is not listed once");
  // With no whole record there is nothing to compare, so the summary may be marked Unreadable or
  // not.
  if (!full) return 0;
  const conflicts::Conflict& sum = (*summaries)[0];
  FUZZ_CHECK(!sum.Unreadable, "a record that reads whole does not summarise");
  FUZZ_CHECK(sum.ArtifactID == full->ArtifactID && sum.Kind == full->Kind,
             "the summary names another artifact or kind");
  FUZZ_CHECK(sum.Heads.size() == full->Heads.size(), "the summary has other heads");
  // The sizes were found equal above, so i is in range for both lists, and heads must agree in
  // order too.
  for (size_t i = 0; i < sum.Heads.size(); ++i) {
    FUZZ_CHECK(sum.Heads[i].EventID == full->Heads[i].EventID &&
                   sum.Heads[i].SourceAgent == full->Heads[i].SourceAgent,
               "a summary head differs");
  }
  return 0;
}
