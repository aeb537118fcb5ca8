/*
 * Answers where programs and home folders are, from the environment, the user's .npmrc and the
 * user database. PATH is read afresh on each call, and LookPath hands its absolute entries to the
 * platform's finder. The account's home comes from the user database unless an override is
 * installed; that override is the one piece of shared state here, and a mutex guards it.
 */
#include "internal/adapter/executable_search.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "internal/adapter/executable_search_internal.h"
#include "internal/agentfile/agentfile.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/process.h"

namespace torvelin::adapter {

namespace fp = base::filepath;

namespace {

std::mutex& LookupMu() {
  static std::mutex mu;
  return mu;
}

// The reference is to be used only while LookupMu is held, since another thread may exchange the
// function. Being a local static, it is built on first use.
internal::AccountHomeLookup& AccountHomeOverride() {
  static internal::AccountHomeLookup fn;
  return fn;
}

std::optional<std::string> PasswdHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, and then 16384 bytes are used.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* out = nullptr;
  // getpwuid_r returns 0 with a null out when the user has no entry, so both are tested. pw_dir
  // points into buf, which is why the result is copied into a string of its own.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr ||
      out->pw_dir == nullptr || *out->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::string(out->pw_dir);
}

// The value of the last "prefix" setting of an .npmrc text; "" when there is none.
std::string NpmrcPrefix(std::string_view text, const std::string& home) {
  std::string prefix;
  for (std::string_view line : base::Split(text, '\n')) {
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || base::TrimSpace(line.substr(0, eq)) != "prefix") continue;
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    // One pair of matching quotes is dropped: a quoted /opt/npm is 10 characters long, and the 8
    // from index 1 are kept. The length test keeps a lone quote from serving as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Assigned without leaving the loop, so a later setting replaces an earlier one, even with an
    // empty value.
    prefix = std::string(value);
  }
  if (prefix == "~") return home;
  // With home /home/u, ~/.npm-packages becomes /home/u/.npm-packages. Other forms, such as ~bob/x,
  // stay as written.
  if (prefix.starts_with("~/")) return fp::Join({home, prefix.substr(2)});
  return prefix;
}

}  // namespace

std::vector<std::string> SearchPathDirs() {
  std::vector<std::string> dirs;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return dirs;
  for (std::string_view dir : base::Split(path, ':')) {
    if (fp::IsAbs(dir)) dirs.emplace_back(dir);
  }
  return dirs;
}

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string found = platform::FindExecutable(std::string(name), SearchPathDirs());
  if (found.empty()) return std::nullopt;
  return found;
}

std::string NpmGlobalBinDir(const std::string& home) {
  std::string prefix;
  // A variable set to nothing counts as unset and lets .npmrc decide.
  if (const char* env = std::getenv("NPM_CONFIG_PREFIX"); env != nullptr && *env != '\0') {
    prefix = env;
  } else if (!home.empty()) {
    // A dotfile may be a link into the user's dotfiles folder; a pipe there must not hang the
    // agents' discovery.
    if (auto rc = agentfile::Read(fp::Join({home, ".npmrc"}), agentfile::Confined(home),
                                  {.PrivateUse = true})) {
      prefix = NpmrcPrefix(rc->Data, home);
    }
  }
  // A relative prefix is dropped as well: prefix=tools gives /usr/local/bin. A relative value in
  // the environment ends here too, without .npmrc being read.
  if (prefix.empty() || !fp::IsAbs(prefix)) prefix = "/usr/local";
  return fp::Join({prefix, "bin"});
}

std::optional<std::string> AccountHomeDir() {
  {
    std::lock_guard lock(LookupMu());
    // The override runs with the lock held, so it must not call AccountHomeDir or
    // ExchangeAccountHomeLookup itself. The user database is asked only after the lock is
    // released.
    if (AccountHomeOverride()) return AccountHomeOverride()();
  }
  return PasswdHome();
}

bool RegularFileAt(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryAt(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace internal {

AccountHomeLookup ExchangeAccountHomeLookup(AccountHomeLookup lookup) {
  std::lock_guard lock(LookupMu());
  return std::exchange(AccountHomeOverride(), std::move(lookup));
}

}  // namespace internal

}  // namespace torvelin::adapter
