/*
 * Writes a config file that holds secrets, but only where git does not track the destination,
 * since a tracked file would carry them into commits. WriteSecretConfig first asks
 * ProjectMCPTracked, which climbs to the nearest .git and lets git answer. It then reads the
 * current file, compares it with what the caller expects and replaces it through a private root. A
 * failed check returns its error before the write, so the old text stays.
 */
#include "internal/adapter/secret_config.h"

#include <sys/stat.h>

#include <chrono>
#include <vector>

#include "internal/adapter/errors.h"
#include "internal/adapter/git_run.h"
#include "internal/adapter/opaque.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/privatefs/root.h"

namespace torvelin::adapter {
namespace {

using base::Errorf;
using base::W;
namespace fp = base::filepath;

constexpr auto kGitTimeout = std::chrono::seconds(10);

// Whether git tracks rel in worktree: 0 yes, 1 no, anything else unknown.
base::Result<bool> AskGit(const std::string& worktree, const std::string& rel) {
  auto rc = RunGitQuiet(worktree, {"ls-files", "--error-unmatch", "--", rel}, kGitTimeout);
  if (!rc) {
    if (base::Is(rc.error(), ErrGitNotFound)) {
      // A missing git is an error, not "untracked", so the caller refuses to write.
      return std::unexpected(Errorf("{}: git not found", W(ErrTrackingUnknown)));
    }
    return std::unexpected(Errorf("{}: {}", W(ErrTrackingUnknown), W(rc.error())));
  }
  if (*rc == 0) return true;
  if (*rc == 1) return false;
  return std::unexpected(Errorf("{}: git exited with status {}", W(ErrTrackingUnknown), *rc));
}

bool IsProjectCodexConfig(const std::string& dest) {
  return fp::Base(dest) == "config.toml" && fp::Base(fp::Dir(dest)) == ".codex";
}

}  // namespace

// For /a/b/.codex/config.toml with a folder /a/b/.git, git is asked in /a/b about
// .codex/config.toml.
base::Result<bool> ProjectMCPTracked(const std::string& path) {
  const std::string file = fp::Clean(path);
  std::string dir = fp::Dir(file);
  for (;;) {
    const std::string dotgit = fp::Join({dir, ".git"});
    struct stat st;
    // lstat does not follow links, so a .git that is a symlink is seen as one and refused.
    if (::lstat(dotgit.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return std::unexpected(ErrUnsafeRepositoryLink);
      if (!S_ISDIR(st.st_mode)) return std::unexpected(ErrLinkedWorktreeTracking);
      auto rel = fp::Rel(dir, file);
      if (!rel) return std::unexpected(rel.error());
      return AskGit(dir, *rel);
    }
    std::string parent = fp::Dir(dir);
    // The parent of the root is the root itself: no .git was found on the way up, so the answer is
    // false without running git.
    if (parent == dir) return false;
    dir = parent;
  }
}

base::Error WriteSecretConfig(const std::string& dest, std::string_view data,
                              const agentfile::Place& place,
                              const std::optional<std::optional<std::string>>& expected,
                              const base::Context& ctx) {
  if (dest.empty() || !fp::IsAbs(dest)) return ErrSecretConfigNotAbsolute;
  if (auto tracked = ProjectMCPTracked(dest); !tracked) {
    return tracked.error();
  } else if (*tracked) {
    if (fp::Base(dest) == ".mcp.json") return ErrTrackedProjectMCP;
    if (IsProjectCodexConfig(dest)) return ErrTrackedProjectCodexConfig;
    return Errorf("{}: {}", W(ErrTrackedSecretConfig), dest);
  }
  auto target = agentfile::ReadForReplace(dest, place, {.Text = true, .PrivateUse = true});
  if (!target) return target.error();
  if (auto err = CheckSeenDestination(ctx, dest, target->Identity)) return err;
  // Three cases: no outer value skips the check, an empty inner one demands that no file exists,
  // and a string demands a file with exactly that text.
  if (expected) {
    const bool same = *expected ? target->Identity.Exists && target->Data == **expected
                                : !target->Identity.Exists;
    if (!same) return Errorf("{}: {}", W(ErrDestinationChanged), dest);
  }
  const std::string dir = fp::Dir(target->Path);
  struct stat st;
  // Only a folder that has to be created gets mode 0700 here.
  if (::stat(dir.c_str(), &st) != 0) {
    if (auto err = base::MkdirAll(dir, 0700)) return err;
  }
  auto root =
      privatefs::OpenNativeRoot(dir, privatefs::DirPolicy{privatefs::kDirIntegrity, false, true});
  if (!root) return Errorf("adapter: unsafe secret config parent: {}", W(root.error()));
  // Replaced only while it is still the file read above: a save that lands while the new text is
  // written and flushed (milliseconds) is kept, not written over.
  const atomicfile::FileIdentity read = target->Identity;
  auto unchanged = [&]() -> base::Error {
    auto now = atomicfile::IdentityOf(target->Path);
    if (!now) return now.error();
    if (*now != read) return Errorf("{}: {}", W(ErrDestinationChanged), dest);
    return {};
  };
  base::Error err = root->WriteFile(fp::Base(target->Path), data,
                                    privatefs::FilePolicy{.PreserveStricter = true}, unchanged);
  // Closed before err is looked at, so a failed write closes the root too; the write's error wins
  // over the close's.
  base::Error close_err = root->Close();
  if (err) return Errorf("adapter: write private config: {}", W(err));
  return close_err;
}

}  // namespace torvelin::adapter
