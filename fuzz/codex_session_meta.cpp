// The Codex session files read a line at a time: session_index.jsonl for a session's title, and a
// rollout's first rows (its session_meta: working folder, sub-agent source, thread marker). The
// input is both files. A title is clean (cleaning it again changes nothing: at most 160
// characters, valid UTF-8, no control character, single spaces).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/codex/worktrees.h"
#include "internal/adapter/session_title.h"
#include "internal/base/text.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const fuzz::Scratch& s = fuzz::Scratch::Get();
  static const bool made = [&] {
    std::filesystem::create_directories(s.Path("home/.codex/sessions/2026/01/02"));
    return true;
  }();
  (void)made;
  const std::string home = s.Path("home");
  const std::string rollout =
      "home/.codex/sessions/2026/01/02/"
      "rollout-2026-01-02T10-00-00-0190a1b2-c3d4-7e5f-8a6b-000000000001.jsonl";
  s.WriteFile("home/.codex/session_index.jsonl", in);
  s.WriteFile(rollout, in);

  const std::string title = adapter::ResolveConversationTitle(home, "codex", s.Path(rollout), "");
  FUZZ_CHECK(adapter::NormalizeConversationTitle(title) == title, "a title is not clean");
  FUZZ_CHECK(base::RuneCount(title) <= adapter::kMaxConversationTitleRunes, "a title is too long");

  (void)adapter::codex::FirstSessionMetaCwd(s.Path(rollout));
  (void)adapter::codex::SessionIsInternal(s.Path(rollout));
  (void)adapter::codex::CodexSessionHasTorvelinThreadMarker(s.Path(rollout));
  return 0;
}
