// The repository files project identity reads: ".git/config", a ".git" file with its "gitdir:"
// line, the "commondir" of a linked working tree, and ".hg/hgrc". The input is each of them in
// turn. An origin that is found is one line's value, and every tree gets a project ID.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/project/identity.h"

using namespace torvelin;

namespace {

void CheckOrigin(const base::Result<std::string>& url) {
  if (!url) return;
  FUZZ_CHECK(url->find('\n') == std::string::npos, "an origin spans lines");
}

void CheckDetect(const std::string& dir) {
  auto info = project::Detect(dir);
  FUZZ_CHECK(info.has_value() && !info->ID.empty(), "a tree gets no project ID");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const fuzz::Scratch& s = fuzz::Scratch::Get();
  static const bool made = [&] {
    namespace fs = std::filesystem;
    for (const char* d : {"repo/.git", "linked", "file", "main/.git/worktrees/wt", "hg/.hg"}) {
      fs::create_directories(s.Path(d));
    }
    s.WriteFile("main/.git/config", "[remote \"origin\"]\n\turl = git@codehost:team/app.git\n");
    s.WriteFile("linked/.git", "gitdir: ../main/.git/worktrees/wt\n");
    return true;
  }();
  (void)made;

  s.WriteFile("repo/.git/config", in);
  CheckOrigin(project::internal::ReadGitOriginURL(s.Path("repo")));
  CheckDetect(s.Path("repo"));

  s.WriteFile("main/.git/worktrees/wt/commondir", in);
  CheckOrigin(project::internal::ReadGitOriginURL(s.Path("linked")));
  CheckDetect(s.Path("linked"));

  s.WriteFile("file/.git", in);
  CheckOrigin(project::internal::ReadGitOriginURL(s.Path("file")));

  s.WriteFile("hg/.hg/hgrc", in);
  CheckOrigin(project::internal::ReadHgDefaultURL(s.Path("hg")));
  CheckDetect(s.Path("hg"));
  return 0;
}
