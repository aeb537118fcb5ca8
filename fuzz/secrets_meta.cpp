// The secret store's sidecar (.meta/<name>.json). The input replaces a sidecar; a sidecar that
// reads survives a change: a tool added to it joins the tools it listed, and the name, times and
// sync switch stay; the file written reads back to what was written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/secrets/store.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const fuzz::Scratch& s = fuzz::Scratch::Get();
  static const bool made = [&] {
    std::filesystem::create_directories(s.Path("secrets/.meta"));
    std::filesystem::permissions(s.Path("secrets"), std::filesystem::perms::owner_all);
    std::filesystem::permissions(s.Path("secrets/.meta"), std::filesystem::perms::owner_all);
    return true;
  }();
  (void)made;
  s.WriteFile("secrets/.meta/TOKEN.json", in);
  secrets::Store store(s.Path("secrets"));
  auto meta = store.ReadMeta("TOKEN");
  if (!meta) return 0;

  const std::string tool = "fuzz-tool";
  base::Error err = store.AddUsedByTool("TOKEN", tool);
  FUZZ_CHECK(!err, "adding a tool to a sidecar that reads failed: " + err.Message());
  auto after = store.ReadMeta("TOKEN");
  FUZZ_CHECK(after.has_value(), "the written sidecar does not read: " + after.error().Message());
  for (const std::string& t : meta->UsedByTools) {
    FUZZ_CHECK(std::find(after->UsedByTools.begin(), after->UsedByTools.end(), t) !=
                   after->UsedByTools.end(),
               "adding a tool lost another");
  }
  FUZZ_CHECK(std::find(after->UsedByTools.begin(), after->UsedByTools.end(), tool) !=
                 after->UsedByTools.end(),
             "the added tool is not listed");
  FUZZ_CHECK(after->Name == meta->Name && after->SyncEnabled == meta->SyncEnabled &&
                 after->CreatedAt.Equal(meta->CreatedAt),
             "adding a tool changed the sidecar's other members");
  return 0;
}
