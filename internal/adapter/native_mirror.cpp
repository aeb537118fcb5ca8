/*
 * Decides whether an existing mirror file can be replaced without losing content. Type and size
 * are checked first, then git is asked about a linked working tree, and only when that gives no
 * yes are the file's bytes compared with the versions decoded from the artifact's history. Trouble
 * with git merely leads on to the comparison, while a history that cannot be read is returned as
 * an error.
 */
#include "internal/adapter/native_mirror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/adapter/git_run.h"
#include "internal/adapter/skill.h"
#include "internal/base/paths.h"
#include "internal/platform/unique_fd.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter {

namespace fp = base::filepath;

namespace {

constexpr auto kGitDeadline = std::chrono::seconds(2);

// At most limit bytes of the regular file at path, opened without following a final link;
// nullopt on any failure.
std::optional<std::string> ReadBounded(const std::string& path, std::int64_t limit) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer. The fstat below then judges
  // the file really opened, which may differ from the one the caller saw at this path.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[65536];
  while (static_cast<std::int64_t>(out.size()) < limit) {
    const size_t want = std::min<std::int64_t>(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Released first, so that the destructor does not close the same descriptor number again.
  if (::close(fd.release()) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<WorktreeFile> LinkedWorktreePath(const std::string& path) {
  auto abs = fp::Abs(path);
  if (!abs) return std::nullopt;
  // The nearest ".git" going upwards decides, and a folder of that name ends the search. With a
  // regular file /a/wt/.git, the path /a/wt/sub/x.md gives Root /a/wt and Rel sub/x.md.
  for (std::string dir = fp::Dir(*abs);;) {
    struct stat st;
    if (::lstat(fp::Join({dir, ".git"}).c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return std::nullopt;
      auto rel = fp::Rel(dir, *abs);
      if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return std::nullopt;
      return WorktreeFile{dir, *rel};
    }
    const std::string parent = fp::Dir(dir);
    if (parent == dir) return std::nullopt;
    dir = parent;
  }
}

bool NativeMirrorTrackedAndUnmodified(const std::string& path) {
  auto wt = LinkedWorktreePath(path);
  if (!wt) return false;
  // Both git runs share this deadline: if the first takes 1.5 seconds, the second gets at most
  // 0.5.
  const auto deadline = std::chrono::steady_clock::now() + kGitDeadline;
  auto remaining = [&] {
    return std::chrono::duration_cast<base::Duration>(deadline - std::chrono::steady_clock::now());
  };
  // Needed before the diff, which does not report an untracked file and would pass it as
  // unchanged.
  auto tracked = RunGitQuiet(wt->Root, {"ls-files", "--error-unmatch", "--", wt->Rel}, remaining());
  if (!tracked || *tracked != 0) return false;
  const base::Duration left = remaining();
  if (left <= base::Duration::zero()) return false;
  // Comparing with HEAD makes staged changes count as well; the two "no" options keep configured
  // diff and text conversion commands from running.
  auto same = RunGitQuiet(
      wt->Root, {"diff", "--quiet", "--no-ext-diff", "--no-textconv", "HEAD", "--", wt->Rel}, left);
  return same && *same == 0;
}

base::Result<bool> SafeNativeMirrorFirstContact(const tcf::Store& store,
                                                const tcf::Artifact& artifact,
                                                const std::string& mirror_path,
                                                const Decoder& decode, bool skill) {
  struct stat st;
  // lstat sees a dangling link as present, and a failure other than ENOENT, such as a denied
  // folder, answers false.
  if (::lstat(mirror_path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxNativeMirrorBytes) return false;
  if (NativeMirrorTrackedAndUnmodified(mirror_path)) return true;
  // One byte beyond the bound shows that the file grew since lstat, where a cut-off prefix might
  // wrongly match.
  auto bytes = ReadBounded(mirror_path, kMaxNativeMirrorBytes + 1);
  if (!bytes || static_cast<std::int64_t>(bytes->size()) > kMaxNativeMirrorBytes) return false;
  auto events = store.ReadEvents(artifact.Kind, artifact.ArtifactID);
  if (!events) {
    return std::unexpected(
        base::Errorf("adapter: read native-mirror history: {}", base::W(events.error())));
  }
  for (const tcf::Event& ev : *events) {
    auto content = decode(ev);
    // An event that does not decode is skipped, since another version may still match.
    if (!content) continue;
    if (*bytes == (skill ? AppendSkillMarker(*content, artifact.ArtifactID) : *content)) {
      return true;
    }
  }
  return false;
}

}  // namespace torvelin::adapter
