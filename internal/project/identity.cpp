// Detect and the readers of repository configuration. Files are read directly (no git or hg
// process is run), each opened read-only and closed before the function returns.

#include "internal/project/identity.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/file.h"
#include "internal/platform/line_scanner.h"

namespace torvelin::project {

// Finds the project a directory belongs to and gives it an ID. Detect resolves the directory and
// the home directory, walks upwards through EnclosingWorkingTree, and hands the tree it finds to
// the git or Mercurial branch. That branch reads the remote from the repository's configuration
// and normalises it; a missing, unreadable or refused remote does not fail detection but leads to
// an ID built from the path. The readers share one way of opening files and one bounded line loop,
// and keep no state between calls.
const base::Error ErrGitOriginNotConfigured =
    base::NewError("project: git remote origin not configured");
const base::Error ErrHgDefaultNotConfigured =
    base::NewError("project: hg default path not configured");

namespace internal {
namespace {

// Longest line the config readers accept, its line break included; also the most a ".git" file
// or a "commondir" file may hold.
constexpr size_t kMaxLineBytes = 1 << 20;

// Opens path for reading. Only regular files are read (a directory fails at its first read, as
// with any reader); a FIFO or device planted in a repository must not block the caller.
base::Result<platform::File> OpenForRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  // The descriptor gets its owner before the checks below, so each early return closes it.
  platform::File f(platform::UniqueFd(fd), path);
  TV_ASSIGN_OR_RETURN(platform::FileInfo info, f.Stat());
  if (!info.IsRegular() && !info.IsDir()) {
    return std::unexpected(base::PathError("open", path, ENXIO));
  }
  if (base::Error err = platform::ClearNonblock(fd)) {
    return std::unexpected(base::PathError("fcntl", path, errno));
  }
  return f;
}

// The whole of a small repository file (a ".git" file, "commondir").
base::Result<std::string> ReadSmallFile(const std::string& path) {
  TV_ASSIGN_OR_RETURN(platform::File f, OpenForRead(path));
  TV_ASSIGN_OR_RETURN(std::string data, platform::ReadLimited(f, kMaxLineBytes));
  if (data.size() > kMaxLineBytes) return std::unexpected(platform::ErrLineTooLong);
  return data;
}

// Calls fn with each line (without its line break) until fn returns true or the input ends.
base::Error ScanLines(platform::File& f, const std::function<bool(std::string_view)>& fn) {
  // The limit counts the line break, so the scanner is given one byte less for the text itself.
  platform::LineScanner lines(f, kMaxLineBytes - 1);
  for (;;) {
    auto line = lines.Next();
    if (!line) return line.error();
    // End of input and a callback that has found its answer both count as success; the caller
    // tells them apart by whether its own variable was set.
    if (!*line || fn(**line)) return {};
  }
}

// The first url of [remote "origin"], or ErrGitOriginNotConfigured.
base::Result<std::string> ScanForOriginURL(platform::File& f) {
  bool in_origin = false;
  std::optional<std::string> url;
  base::Error err = ScanLines(f, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (!line.empty() && line.front() == '[') {
      // Every header line resets the flag, so a url under [remote "upstream"] is passed over even
      // when it follows the origin section. The match is exact after trimming, case included.
      in_origin = line == "[remote \"origin\"]";
      return false;
    }
    // The fourth character must end the key, so "urls = x" does not match; the size test makes
    // reading line[3] valid.
    if (in_origin && line.size() >= 4 && line.substr(0, 3) == "url" &&
        (line[3] == ' ' || line[3] == '\t' || line[3] == '=')) {
      size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        url = std::string(base::TrimSpace(line.substr(eq + 1)));
        return true;
      }
    }
    return false;
  });
  if (err) return std::unexpected(err);
  if (!url) return std::unexpected(ErrGitOriginNotConfigured);
  return *url;
}

base::Result<std::string> ScanConfigFile(const std::string& path) {
  TV_ASSIGN_OR_RETURN(platform::File f, OpenForRead(path));
  return ScanForOriginURL(f);
}

std::string JoinIfRelative(const std::string& base_dir, std::string_view p) {
  if (base::filepath::IsAbs(p)) return std::string(p);
  return base::filepath::Join({base_dir, p});
}

// A linked worktree's git directory (.git/worktrees/<name>) has no config of its own: the
// repository's config lives in the common directory its "commondir" file names.
base::Result<std::string> ReadGitOriginURLViaWorktree(const std::string& root) {
  TV_ASSIGN_OR_RETURN(std::string content, ReadSmallFile(base::filepath::Join({root, ".git"})));
  std::string_view text = base::TrimSpace(content);
  constexpr std::string_view kPrefix = "gitdir:";
  if (text.substr(0, kPrefix.size()) != kPrefix) {
    return std::unexpected(ErrGitOriginNotConfigured);
  }
  std::string gitdir = JoinIfRelative(root, base::TrimSpace(text.substr(kPrefix.size())));
  auto direct = ScanConfigFile(base::filepath::Join({gitdir, "config"}));
  // Only a config that does not exist leads on to "commondir"; a config that was read without an
  // origin, or failed in another way, is the final answer.
  if (direct || !base::Is(direct.error(), base::ErrNotExist)) return direct;
  auto common = ReadSmallFile(base::filepath::Join({gitdir, "commondir"}));
  if (!common) return direct;
  // A relative entry counts from the git directory, not the working tree: "../.." in
  // /r/.git/worktrees/w leads to /r/.git.
  std::string common_dir = JoinIfRelative(gitdir, base::TrimSpace(*common));
  return ScanConfigFile(base::filepath::Join({common_dir, "config"}));
}

// Falls back to the path as given when it cannot be resolved, for instance because it does not
// exist. realpath allocates its result here, hence the release through free.
std::string ResolvedOrSelf(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) return p;
  return base::filepath::Clean(real.get());
}

// HOME wins when it is set and not empty, then the passwd entry of the effective user. An empty
// result means no home is known, and the upward walk then has no stop below the root.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  // The strings in pw point into this buffer, so it must live until pw_dir has been copied into
  // the result.
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* out = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr) {
    return out->pw_dir;
  }
  return "";
}

// With the flag true a directory or a regular file is accepted, otherwise only a directory. stat
// follows links, so a link to a directory counts as one.
bool StatIs(const std::string& path, bool want_dir_or_file) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return want_dir_or_file ? (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) : S_ISDIR(st.st_mode);
}

bool IsGitRepo(const std::string& dir) { return StatIs(base::filepath::Join({dir, ".git"}), true); }
bool IsHgRepo(const std::string& dir) { return StatIs(base::filepath::Join({dir, ".hg"}), false); }

// Errors from reading or normalising the remote are dropped here, so a project's ID changes when
// its remote becomes usable or stops being so.
std::string Identify(const std::string& root, std::string_view vcs,
                     const base::Result<std::string>& remote) {
  if (remote && !remote->empty()) {
    auto id = NormalizeRemoteURL(*remote, vcs);
    if (id && !id->empty()) return *id;
  }
  return PathDerivedID(root);
}

std::string IdentifyGit(const std::string& root) {
  return Identify(root, "git", ReadGitOriginURL(root));
}
std::string IdentifyHg(const std::string& root) {
  return Identify(root, "hg", ReadHgDefaultURL(root));
}

}  // namespace

// When ".git" is a file, opening ".git/config" fails and the worktree route takes over. Once the
// config opens, its result stands, even if it names no origin.
base::Result<std::string> ReadGitOriginURL(const std::string& root) {
  std::string config = base::filepath::Join({root, ".git", "config"});
  auto f = OpenForRead(config);
  if (f) return ScanForOriginURL(*f);
  return ReadGitOriginURLViaWorktree(root);
}

base::Result<std::string> ReadHgDefaultURL(const std::string& root) {
  std::string hgrc = base::filepath::Join({root, ".hg", "hgrc"});
  TV_ASSIGN_OR_RETURN(platform::File f, OpenForRead(hgrc));
  bool in_paths = false;
  std::optional<std::string> url;
  base::Error err = ScanLines(f, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') return false;
    if (line.front() == '[') {
      in_paths = base::EqualFold(line, "[paths]");
      return false;
    }
    if (!in_paths) return false;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    // The whole key is compared, so "default-push" does not match. Unlike the git reader, an empty
    // value is skipped and the scan goes on.
    if (base::EqualFold(base::TrimSpace(line.substr(0, eq)), "default") && !value.empty()) {
      url = std::string(value);
      return true;
    }
    return false;
  });
  if (err) return std::unexpected(err);
  if (!url) return std::unexpected(ErrHgDefaultNotConfigured);
  return *url;
}

// Lower-casing comes first, so capitals survive as letters: "My_App (v2)" becomes "my-app-v2-" in
// the loop and "my-app-v2" after trimming.
std::string SanitizeDirname(std::string_view name) {
  std::string lower = base::ToLower(name);
  std::string out;
  std::string_view rest = lower;
  while (!rest.empty()) {
    base::DecodedRune r = base::DecodeRune(rest);
    rest.remove_prefix(r.Size);
    if ((r.Rune >= 'a' && r.Rune <= 'z') || (r.Rune >= '0' && r.Rune <= '9')) {
      out.push_back(static_cast<char>(r.Rune));
    } else if (out.empty() || out.back() != '-') {
      out.push_back('-');
    }
  }
  // Nothing but dashes, or nothing at all, gives an empty slug, which PathDerivedID replaces.
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of('-') - b + 1);
}

}  // namespace internal

std::string PathDerivedID(std::string_view path) {
  std::string slug = internal::SanitizeDirname(base::filepath::Base(path));
  if (slug.empty()) slug = "root";
  // The digest covers the full path text, so equal folder names in different places normally
  // differ, and another spelling of the same folder gives another ID. Detect therefore passes
  // resolved paths.
  return "local:" + base::Sha256Hex(path).substr(0, 6) + ":" + slug;
}

base::Result<ProjectInfo> Detect(std::string_view dir) {
  auto abs = base::filepath::Abs(dir);
  if (!abs) return std::unexpected(base::Errorf("project: abs path: {}", base::W(abs.error())));
  std::string start = internal::ResolvedOrSelf(base::filepath::Clean(*abs));
  std::string home = internal::HomeDir();
  // Home is resolved like the start directory because the walk compares the two as text; a link in
  // only one of them would let the walk climb past home.
  if (!home.empty()) home = internal::ResolvedOrSelf(base::filepath::Clean(home));

  if (auto tree = EnclosingWorkingTree(start, home)) {
    if (tree->VCS == "git")
      return ProjectInfo{internal::IdentifyGit(tree->Root), tree->Root, "git"};
    return ProjectInfo{internal::IdentifyHg(tree->Root), tree->Root, "hg"};
  }
  return ProjectInfo{PathDerivedID(start), start, "none"};
}

std::optional<WorkingTree> EnclosingWorkingTree(const std::string& dir, const std::string& home) {
  const std::string stop = home.empty() ? std::string() : base::filepath::Clean(home);
  for (std::string cur = base::filepath::Clean(dir);;) {
    if (internal::IsGitRepo(cur)) return WorkingTree{cur, "git"};
    if (internal::IsHgRepo(cur)) return WorkingTree{cur, "hg"};
    std::string parent = base::filepath::Dir(cur);
    if (parent == cur) break;
    // Tested after the repository checks, so home itself can be a working tree. From /home/u/a
    // with home /home/u, the walk tries /home/u/a and /home/u but not /home; from /srv/x it does
    // not meet home and goes on to the root.
    if (!stop.empty() && cur == stop) break;
    cur = parent;
  }
  return std::nullopt;
}

}  // namespace torvelin::project
