/*
 * Reads the project registry from disk, decides whether its bytes and entries are acceptable, and
 * produces the bytes to be written back. ReadRegistry checks the file before and after reading it
 * and passes the bytes to DecodeRegistry, which parses them strictly, validates the entries and
 * tombstones, then encodes the result again and compares it with the input. Validation also
 * resolves the stored paths on the live file system, so the same bytes can pass at one time and
 * fail at another. NormalizeEntry repairs caller input into the form that ValidatePersistedV3Entry
 * merely checks, so the two must change together. The only state carried between calls is the memo
 * a caller may hand to ReadRegistry.
 */
#include "internal/project/registry_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "internal/base/encoding.h"
#include "internal/base/json_scanner.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/node.h"
#include "internal/privatefs/root.h"

namespace torvelin::project {
namespace {

// The persisted form of the state. `projects` may be missing or null in a file, which the reader
// refuses, so it is optional here; the writer always sets it, so an empty list is written as [].
struct RegistryFile {
  std::string Version;
  std::uint64_t Revision = 0;
  std::optional<std::vector<Entry>> Projects;
  std::vector<Tombstone> Tombstones;

  static constexpr auto Fields() {
    using base::Field;
    using R = RegistryFile;
    // These names are part of the bytes that DecodeRegistry compares, so renaming one makes
    // existing files unreadable. RegistryState declares the same list and has to stay in step.
    return std::tuple{Field("version", &R::Version), Field("revision", &R::Revision),
                      Field("projects", &R::Projects),
                      Field("tombstones", &R::Tombstones, base::kOmitEmpty)};
  }
};

const base::Error ErrPathNotCleanAbsolute =
    base::NewError("project: path must be a clean absolute non-root path");

// A path that Clean would alter is refused rather than rewritten, so callers can compare the
// result byte for byte.
bool IsCleanAbsNonRoot(std::string_view p) {
  return !p.empty() && base::filepath::IsAbs(p) && base::filepath::Clean(p) == p && p != "/";
}

bool IsNotExist(const base::Error& err) { return base::Is(err, base::ErrNotExist); }

// Returns 0 or the errno value instead of -1, and follows links, unlike the lstat calls elsewhere
// in this file.
int StatFollow(const std::string& p, struct stat* st) {
  return ::stat(p.c_str(), st) == 0 ? 0 : errno;
}

// The refusal of what follows the first JSON value: "project: multiple JSON values (unexpected
// <next token>)", where an object or array is named by its first byte, a string by its unquoted
// text and null as <nil>; a byte that cannot start a value is a syntax error.
base::Error TrailerError(std::string_view rest) {
  // The caller passes text starting at a non-blank byte, since front() needs a non-empty view. The
  // unsigned type keeps bytes above 0x7f from turning negative.
  unsigned char c = static_cast<unsigned char>(rest.front());
  if (c == '{' || c == '[') {
    return base::Errorf("project: multiple JSON values (unexpected {})", static_cast<char>(c));
  }
  base::json_internal::NullHandler h;
  base::json_internal::ScanOptions so;
  so.AllowTrailingData = true;
  // Closing brackets and separators cannot begin a value, so they get the syntax error directly.
  // Anything else is scanned to find where the token ends.
  auto end = c == '}' || c == ']' || c == ',' || c == ':'
                 ? base::Result<size_t>(std::unexpected(base::NewError(
                       base::json_internal::InvalidCharText(c, "looking for beginning of value"))))
                 : base::json_internal::Scan(rest, h, so);
  if (!end) return base::Errorf("project: parse JSON trailer: {}", base::W(end.error()));
  std::string token(rest.substr(0, *end));
  if (c == '"') {
    std::string s;
    // This counts on the scan ending just past the closing quote. For a rest of "ab" 1 the end is
    // 4, the token is the four bytes with quotes, and substr(1, 2) leaves ab.
    base::json_internal::AppendUnquoted(s, std::string_view(token).substr(1, token.size() - 2));
    token = s;
  } else if (token == "null") {
    token = "<nil>";
  }
  return base::Errorf("project: multiple JSON values (unexpected {})", token);
}

// Walks the tree depth first and stops at the first repeat. Names are compared within one object,
// so {"a":1,"b":{"a":2}} passes while {"a":1,"a":2} fails at i = 1, j = 0. The cost grows with the
// square of an object's member count.
base::Error CheckDuplicates(const base::JsonValue& v) {
  if (v.GetKind() == base::JsonValue::Kind::kArray) {
    for (const auto& item : v.Items()) TV_TRY_ERR(CheckDuplicates(item));
  } else if (v.GetKind() == base::JsonValue::Kind::kObject) {
    const auto& members = v.Members();
    for (size_t i = 0; i < members.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (members[j].Key == members[i].Key) {
          return base::Errorf("project: duplicate JSON member name {}",
                              base::Quote(members[i].Key));
        }
      }
      TV_TRY_ERR(CheckDuplicates(members[i].Value));
    }
  }
  return {};
}

base::Error ValidateState(const RegistryState& st);

}  // namespace

namespace internal {

// The order of the steps decides which error is reported: bad encoding first, then syntax, then
// repeated names, and text after the value last.
base::Error CheckStrictJSON(std::string_view data) {
  if (!base::ValidUTF8(data)) return base::NewError("project: JSON input is not valid UTF-8");
  base::json_internal::NullHandler h;
  base::json_internal::ScanOptions so;
  // Lets the scan stop after the first value and return its end, so that trailing text can be
  // reported by TrailerError with the offending token.
  so.AllowTrailingData = true;
  auto end = base::json_internal::Scan(data, h, so);
  if (!end) return base::Errorf("project: parse JSON: {}", base::W(end.error()));
  auto dom = base::ParseJson(data.substr(0, *end));
  if (!dom) return base::Errorf("project: parse JSON: {}", base::W(dom.error()));
  TV_TRY_ERR(CheckDuplicates(*dom));
  std::string_view rest = data.substr(*end);
  // Skips the blanks JSON allows between tokens. For {} followed by a space, a newline and [1],
  // the end is 2, first is 2 within the rest, and TrailerError receives [1].
  size_t first = rest.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos) return TrailerError(rest.substr(first));
  return {};
}

}  // namespace internal

base::Result<std::string> EvalSymlinks(const std::string& p) {
  // With a null second argument realpath allocates the result with malloc, so free is the matching
  // deleter. On failure errno must be read before another call can overwrite it.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(base::PathError("lstat", p, errno));
  return base::filepath::Clean(real.get());
}

// ---- Small rules ------------------------------------------------------------------------------

bool HasControl(std::string_view s) {
  while (!s.empty()) {
    // Works on decoded characters, not bytes: À is stored as C3 80, and its second byte lies in
    // the refused range 0x7f to 0x9f, yet the character U+00C0 passes. The loop advances by
    // r.Size, so it needs that to be at least 1.
    base::DecodedRune r = base::DecodeRune(s);
    s.remove_prefix(r.Size);
    if (r.Rune <= 0x1f || (r.Rune >= 0x7f && r.Rune <= 0x9f)) return true;
  }
  return false;
}

// Sorting must come first because unique drops only neighbouring repeats. {"b", "", "a", "b"}
// becomes {"", "a", "b", "b"}, then {"", "a", "b"}, then {"a", "b"}, which is the form
// ValidatePersistedV3Entry demands.
std::vector<std::string> CompactStrings(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  std::erase(v, std::string());
  return v;
}

// ValidateState compares these keys instead of the raw paths, so a different rule here changes
// which registries are accepted.
std::string RegistryPathKey(std::string_view path) { return std::string(path); }

// The length limit counts bytes, not characters. The ID is tested as it stands and never
// rewritten; %40 is refused along with @ because it is the percent-encoded form of that character.
// Entries and tombstones share this rule.
bool ValidRegistryProjectID(std::string_view id) {
  if (id.empty() || id.size() > 4096 || HasControl(id)) return false;
  if (id.find_first_of("@?#") != std::string_view::npos) return false;
  std::string lower = base::ToLower(id);
  return lower.find("://") == std::string::npos && lower.find("%40") == std::string::npos;
}

// Each platform needs its own fields set and the other platform's fields zero or empty, so a mixed
// identity fails. An empty Error means valid, which makes a true result in a condition mean
// invalid.
base::Error FileIdentity::Validate() const {
  if (Platform == "windows") {
    bool ok = UnixDevice == 0 && UnixInode == 0 && VolumeSerial != 0 && WindowsFileID.size() == 32;
    if (ok) {
      auto raw = base::HexDecode(WindowsFileID);
      // Encoding the decoded bytes again accepts just the spelling HexEncode writes, so one
      // identity has one text form and equality can compare strings.
      ok = raw && raw->size() == 16 && base::HexEncode(*raw) == WindowsFileID;
    }
    return ok ? base::Error() : base::NewError("project: invalid Windows file identity");
  }
  if (Platform == "unix") {
    bool ok = UnixDevice != 0 && UnixInode != 0 && VolumeSerial == 0 && WindowsFileID.empty();
    return ok ? base::Error() : base::NewError("project: invalid Unix file identity");
  }
  return base::NewError("project: unknown file identity platform");
}

// ---- Paths and identities -----------------------------------------------------------------------

base::Result<FileIdentity> MeasureProjectIdentity(const std::string& path,
                                                  const struct stat* prior) {
  // O_NOFOLLOW fails if the last component is a link, and O_DIRECTORY fails on anything but a
  // directory. The open descriptor then holds on to one directory while the path is checked
  // against it.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(base::Errorf("project: open directory identity: {}",
                                        base::W(base::PathError("open", path, errno))));
  }
  platform::UniqueFd dir(fd);
  const base::Error changed = base::NewError("project: directory changed while measuring identity");
  struct stat opened, now;
  // The caller's earlier stat must describe the directory that was opened. If prior saw inode 40
  // and the path was replaced by inode 41 before the open, fstat reports 41 and the measurement is
  // refused. A null prior is refused with the same error.
  if (prior == nullptr || ::fstat(fd, &opened) != 0 || !S_ISDIR(opened.st_mode) ||
      opened.st_dev != prior->st_dev || opened.st_ino != prior->st_ino) {
    return std::unexpected(changed);
  }
  // A second look by path, after the open, notices a directory that was renamed away or replaced
  // in the meantime.
  if (StatFollow(path, &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
    return std::unexpected(changed);
  }
  FileIdentity id{"unix", static_cast<std::uint64_t>(opened.st_dev),
                  static_cast<std::uint64_t>(opened.st_ino), 0, ""};
  TV_TRY(id.Validate());
  return id;
}

base::Result<ResolvedPath> ResolveMigrationProjectPath(const std::string& path) {
  if (!IsCleanAbsNonRoot(path)) return std::unexpected(ErrPathNotCleanAbsolute);
  auto resolved = EvalSymlinks(path);
  if (resolved) {
    if (!IsCleanAbsNonRoot(*resolved)) {
      return std::unexpected(base::NewError("project: resolved path is unsafe"));
    }
    // This stat is passed on as prior, which ties the directory test here to the identity measured
    // next.
    struct stat st;
    if (StatFollow(*resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(base::NewError("project: resolved path is not a directory"));
    }
    TV_ASSIGN_OR_RETURN(FileIdentity id, MeasureProjectIdentity(*resolved, &st));
    return ResolvedPath{*resolved, false, id};
  }
  // Only a missing component leads to the ancestor search. Other failures, such as a denied
  // permission, end the call, since the real path is then unknown.
  if (!IsNotExist(resolved.error())) {
    return std::unexpected(
        base::Errorf("project: resolve physical path: {}", base::W(resolved.error())));
  }
  // A component is missing: find the nearest existing ancestor and rebuild the path below it.
  std::vector<std::string> missing;
  // Climbs one component at a time until something resolves. For /srv/a/b/c where only /srv exists
  // and links to /data/srv, missing becomes {c, b, a}, cur ends as /srv, and the result is
  // /data/srv/a/b/c.
  std::string cur = path;
  while (true) {
    struct stat lst;
    // A link whose target is gone exists for lstat but does not resolve. Without this test it
    // would be taken for a plain missing name, and the returned path would still run through the
    // link.
    if (::lstat(cur.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && !EvalSymlinks(cur)) {
      return std::unexpected(base::NewError("project: broken path alias rejected"));
    }
    auto r = EvalSymlinks(cur);
    if (!r) {
      if (!IsNotExist(r.error())) {
        return std::unexpected(
            base::Errorf("project: resolve path ancestor: {}", base::W(r.error())));
      }
      std::string parent = base::filepath::Dir(cur);
      // The parent of the root is the root itself, so this is what ends the climb when nothing
      // resolves.
      if (parent == cur)
        return std::unexpected(base::NewError("project: no resolvable path ancestor"));
      missing.push_back(base::filepath::Base(cur));
      cur = parent;
      continue;
    }
    struct stat st;
    // A regular file can resolve too, but nothing can exist below it.
    if (StatFollow(*r, &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(base::NewError("project: existing path ancestor is not a directory"));
    }
    std::vector<std::string> parts{*r};
    // Names were collected from the leaf upwards, so they are appended in reverse.
    parts.insert(parts.end(), missing.rbegin(), missing.rend());
    std::string out = base::filepath::Clean(base::filepath::Join(parts));
    if (!base::filepath::IsAbs(out) || out == "/") {
      return std::unexpected(base::NewError("project: inactive path is unsafe"));
    }
    return ResolvedPath{out, true, std::nullopt};
  }
}

// Every failure along the way counts as false, so a caller cannot tell a missing directory from a
// replaced one. The path must also still resolve to itself: a parent directory that has become a
// link elsewhere gives false.
bool CurrentEntryIdentity(const Entry& e) {
  if (e.Inactive || !e.Identity || e.Identity->Validate()) return false;
  auto r = ResolveMigrationProjectPath(e.Path);
  return r && !r->Missing && r->Path == e.Path && r->Identity && *r->Identity == *e.Identity;
}

// Only the directory part is resolved; the file name is joined back untouched. A link at the file
// itself therefore stays visible to ReadRegistry, which refuses it. A directory that does not
// exist yet is accepted, but a file directly under the root is not.
base::Result<std::string> CanonicalRegistryPath(const std::string& path) {
  if (path.empty()) return std::unexpected(base::NewError("project: empty registry path"));
  auto abs = base::filepath::Abs(path);
  if (!abs) {
    return std::unexpected(
        base::Errorf("project: canonicalize registry path: {}", base::W(abs.error())));
  }
  std::string clean = base::filepath::Clean(*abs);
  std::string name = base::filepath::Base(clean);
  if (name.empty() || name == "." || name == "/") {
    return std::unexpected(base::NewError("project: invalid registry filename"));
  }
  auto dir = ResolveMigrationProjectPath(base::filepath::Dir(clean));
  if (!dir) {
    return std::unexpected(
        base::Errorf("project: canonicalize registry root: {}", base::W(dir.error())));
  }
  return base::filepath::Join({dir->Path, name});
}

base::Result<std::string> CanonicalProjectPath(const std::string& path) {
  if (path.empty()) return std::unexpected(base::NewError("project: empty project path"));
  auto abs = base::filepath::Abs(path);
  if (!abs) {
    return std::unexpected(base::Errorf("project: canonicalize path: {}", base::W(abs.error())));
  }
  std::string clean = base::filepath::Clean(*abs);
  auto resolved = EvalSymlinks(clean);
  // Any failure to resolve falls back to the clean path, so success does not show that the
  // directory exists.
  return resolved ? *resolved : clean;
}

// ---- Entries ------------------------------------------------------------------------------------

base::Result<Entry> NormalizeEntry(Entry e) {
  if (!ValidRegistryProjectID(e.ID))
    return std::unexpected(base::NewError("project: unsafe project ID"));
  // The default is filled in here because the persisted rules refuse an empty value.
  if (e.VCS.empty()) e.VCS = "none";
  if (e.VCS != "git" && e.VCS != "hg" && e.VCS != "none") {
    return std::unexpected(base::NewError("project: unsupported VCS"));
  }
  if (!e.Scope.empty() && e.Scope != "local" && e.Scope != "global") {
    return std::unexpected(base::NewError("project: unsupported scope"));
  }
  if (HasControl(e.DisplayName)) {
    return std::unexpected(base::NewError("project: display name contains control characters"));
  }
  // Blank names are an error here, although CompactStrings would drop them, so a caller learns of
  // the bad input.
  for (const std::string& a : e.Agents) {
    if (a.empty() || HasControl(a))
      return std::unexpected(base::NewError("project: invalid agent name"));
  }
  TV_ASSIGN_OR_RETURN(ResolvedPath r, ResolveMigrationProjectPath(e.Path));
  // An inactive entry loses its identity even when its directory exists, because
  // ValidatePersistedV3Entry refuses an inactive entry that has one.
  if (e.Inactive) {
    e.Path = r.Path;
    e.Identity.reset();
  } else {
    if (r.Missing || !r.Identity) {
      return std::unexpected(base::NewError("project: active project path does not exist"));
    }
    e.Path = r.Path;
    // The measured identity replaces whatever the caller supplied.
    e.Identity = r.Identity;
  }
  e.Agents = CompactStrings(std::move(e.Agents));
  return e;
}

// Checks without repairing: an accepted entry comes back unchanged. Path checks consult the disk,
// so a stored path that now leads through a link is refused.
base::Result<Entry> ValidatePersistedV3Entry(Entry e) {
  auto fail = [](const char* text) { return std::unexpected(base::NewError(text)); };
  if (!ValidRegistryProjectID(e.ID)) return fail("project: unsafe project ID");
  if (e.VCS != "git" && e.VCS != "hg" && e.VCS != "none") {
    return fail("project: unsupported persisted VCS");
  }
  if (!e.Scope.empty() && e.Scope != "local" && e.Scope != "global") {
    return fail("project: unsupported persisted scope");
  }
  if (HasControl(e.DisplayName))
    return fail("project: persisted display name contains control characters");
  if (e.Path.empty() || !base::filepath::IsAbs(e.Path) || base::filepath::Clean(e.Path) != e.Path) {
    return fail("project: persisted path must be clean and absolute");
  }
  if (e.Inactive) {
    // Whether the directory exists does not matter here, only that the path resolves to itself.
    auto r = ResolveMigrationProjectPath(e.Path);
    if (!r || r->Path != e.Path || e.Identity) {
      return fail("project: inactive entry path/identity is not canonical");
    }
  } else {
    // The recorded identity is checked for form and not compared with the disk;
    // CurrentEntryIdentity does that. An active entry whose directory was deleted can therefore
    // still load, as long as its path resolves to the same text.
    if (!e.Identity || e.Identity->Validate()) {
      return fail("project: active entry has invalid persisted file identity");
    }
    auto r = ResolveMigrationProjectPath(e.Path);
    if (!r || r->Path != e.Path) return fail("project: active entry path is not canonical");
  }
  if (!std::is_sorted(e.Agents.begin(), e.Agents.end())) {
    return fail("project: persisted agents are not canonical");
  }
  for (size_t i = 0; i < e.Agents.size(); ++i) {
    // The list is known to be sorted by now, so equal names are neighbours and one comparison with
    // the previous name finds a repeat.
    if (e.Agents[i].empty() || HasControl(e.Agents[i]) ||
        (i > 0 && e.Agents[i] == e.Agents[i - 1])) {
      return fail("project: persisted agents are invalid");
    }
  }
  return e;
}

// ---- The file -----------------------------------------------------------------------------------

namespace {

// Compares each entry with those before it and stops at the first conflict, testing ID, then path,
// then identity.
base::Error ValidateState(const RegistryState& st) {
  std::vector<const Entry*> seen;
  for (const Entry& raw : st.Projects) {
    TV_ASSIGN_OR_RETURN_ERR(Entry e, ValidatePersistedV3Entry(raw));
    for (const Entry* prev : seen) {
      if (prev->ID == e.ID) {
        return base::Errorf("project: duplicate project ID {}", base::Quote(e.ID));
      }
    }
    for (const Entry* prev : seen) {
      if (RegistryPathKey(prev->Path) == RegistryPathKey(e.Path)) {
        return base::Errorf("project: canonical path collision between {} and {}",
                            base::Quote(prev->ID), base::Quote(e.ID));
      }
    }
    // Finds one directory reached by two different paths, such as a bind mount, which the path
    // comparison cannot see.
    if (e.Identity) {
      for (const Entry* prev : seen) {
        if (prev->Identity && *prev->Identity == *e.Identity) {
          return base::Errorf("project: physical directory identity collision between {} and {}",
                              base::Quote(prev->ID), base::Quote(e.ID));
        }
      }
    }
    if (e.AuthorizationGeneration == 0) {
      return base::NewError("project: Registry v3 entry has zero authorization generation");
    }
    // Points into st.Projects, which outlives the loop; e is a copy that ends with this iteration.
    seen.push_back(&raw);
  }
  for (size_t i = 0; i < st.Tombstones.size(); ++i) {
    const Tombstone& t = st.Tombstones[i];
    // The time must be set and carry a zero offset, so a removal time written in another zone is
    // refused.
    if (!ValidRegistryProjectID(t.ID) || t.AuthorizationGeneration == 0 || t.RemovedAt.IsZero() ||
        t.RemovedAt.Offset() != 0) {
      return base::NewError("project: malformed revocation tombstone");
    }
    // Runs over inactive entries as well, despite the wording of the error, so an ID is either
    // registered or removed, not both.
    for (const Entry& e : st.Projects) {
      if (e.ID == t.ID) {
        return base::NewError("project: active project also has a revocation tombstone");
      }
    }
    for (size_t j = 0; j < i; ++j) {
      if (st.Tombstones[j].ID == t.ID) {
        return base::NewError("project: duplicate revocation tombstone");
      }
    }
  }
  return {};
}

}  // namespace

// Modifies the caller's state: the version is overwritten and both lists are reordered. Nothing is
// validated here. Any change to the output, indentation included, makes DecodeRegistry refuse
// files written before it.
base::Result<std::string> MarshalRegistry(RegistryState& state) {
  state.Version = "3";
  // With unique IDs this gives one possible order. Entries sharing an ID could land either way
  // round, since std::sort is not stable.
  std::sort(state.Projects.begin(), state.Projects.end(),
            [](const Entry& a, const Entry& b) { return a.ID < b.ID; });
  std::sort(state.Tombstones.begin(), state.Tombstones.end(),
            [](const Tombstone& a, const Tombstone& b) { return a.ID < b.ID; });
  RegistryFile out{state.Version, state.Revision, state.Projects, state.Tombstones};
  base::JsonWriteOptions opts;
  opts.Indent = true;
  auto bytes = base::EncodeJson(out, opts);
  if (!bytes)
    return std::unexpected(base::Errorf("project: marshal registry: {}", base::W(bytes.error())));
  return std::move(*bytes);
}

base::Result<RegistryState> DecodeRegistry(std::string_view data) {
  if (data.empty()) return std::unexpected(base::NewError("project: empty registry"));
  RegistryFile file;
  if (base::Error err = DecodeStrictJSON(data, &file)) {
    return std::unexpected(base::Errorf("project: parse registry: {}", base::W(err)));
  }
  if (file.Version != "3") {
    return std::unexpected(base::Errorf(
        "project: registry version {} requires the explicit project migrate-v3 ceremony",
        base::Quote(file.Version)));
  }
  // Revision 0 is what ReadRegistry returns when there is no file, so a file claiming it is
  // refused to keep the two cases apart.
  if (file.Revision == 0) {
    return std::unexpected(
        base::NewError("project: persisted Registry v3 revision must be nonzero"));
  }
  // The optional separates a missing or null member, refused here, from an empty array, which is
  // accepted.
  if (!file.Projects) {
    return std::unexpected(
        base::NewError("project: persisted Registry v3 projects must be an array"));
  }
  RegistryState st{file.Version, file.Revision, std::move(*file.Projects),
                   std::move(file.Tombstones)};
  TV_TRY(ValidateState(st));
  // Encoding sorts its argument, so a file listing b before a encodes as a before b and the bytes
  // differ. The same comparison catches changed spacing and members spelled out that the writer
  // would omit.
  RegistryState copy = st;
  TV_ASSIGN_OR_RETURN(std::string canonical, MarshalRegistry(copy));
  if (canonical != data) {
    return std::unexpected(
        base::NewError("project: Registry v3 is not in canonical persisted encoding"));
  }
  return copy;
}

base::Result<RegistryState> ReadRegistry(const std::string& path, RegistryFileMemo* memo) {
  const std::string dir = base::filepath::Dir(path);
  const std::string name = base::filepath::Base(path);
  constexpr privatefs::DirPolicy kPolicy{privatefs::kDirPrivate, true, false};
  struct stat first;
  if (::lstat(path.c_str(), &first) != 0) {
    int err = errno;
    if (err != ENOENT) {
      return std::unexpected(base::Errorf("project: inspect registry: {}",
                                          base::W(base::PathError("lstat", path, err))));
    }
    // With no file, a missing directory simply means an empty registry. A directory that does
    // exist still has to pass the private root check first.
    struct stat parent;
    if (::lstat(dir.c_str(), &parent) != 0) {
      if (errno == ENOENT) return RegistryState{};
      return std::unexpected(base::Errorf("project: inspect registry root: {}",
                                          base::W(base::PathError("lstat", dir, errno))));
    }
    auto root = privatefs::OpenRoot(dir, kPolicy);
    if (!root) {
      return std::unexpected(
          base::Errorf("project: validate private registry root: {}", base::W(root.error())));
    }
    (void)root->Close();
    return RegistryState{};
  }
  // lstat does not follow links, so a link at the registry's path fails here even if it points to
  // a regular file.
  if (!S_ISREG(first.st_mode)) {
    return std::unexpected(base::NewError("project: registry must be a no-follow regular file"));
  }
  auto root = privatefs::OpenRoot(dir, kPolicy);
  if (!root) {
    return std::unexpected(
        base::Errorf("project: open private registry root: {}", base::W(root.error())));
  }
  // Closes the root on each return below. It is declared before file, so it is destroyed after it.
  struct RootCloser {
    privatefs::Root& Opened;
    ~RootCloser() { (void)Opened.Close(); }
  } closer{*root};
  auto file = root->OpenReadRegular(name);
  if (!file)
    return std::unexpected(base::Errorf("project: open registry: {}", base::W(file.error())));
  struct stat opened;
  // The opened file must be the one lstat saw, which catches a file replaced between the two
  // calls.
  if (::fstat(file->Fd(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != first.st_dev || opened.st_ino != first.st_ino) {
    (void)file->Close();
    return std::unexpected(base::NewError("project: registry changed while opening"));
  }
  auto nanos = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  // Reuse needs an equal stamp and a kept read at least two seconds after the file's modification.
  // A file modified at 100 s and read at 101 s is read again next time; that read, at 103 s, can
  // then be reused.
  const bool kept = memo != nullptr && memo->Dev == opened.st_dev && memo->Ino == opened.st_ino &&
                    memo->Size == opened.st_size && memo->MtimeNs == nanos(opened.st_mtim) &&
                    memo->CtimeNs == nanos(opened.st_ctim) &&
                    memo->ReadAtNs - memo->MtimeNs >= RegistryFileMemo::kRacyNs;
  // Taken before the first byte is read, so the time spent reading cannot make the file look older
  // than it was.
  struct timespec read_at{};
  ::clock_gettime(CLOCK_REALTIME, &read_at);
  std::string data;
  if (kept) data = memo->Data;
  base::Error read_err;
  char chunk[64 * 1024];
  // Reads at most one byte past the limit, enough to tell too large from just fitting. At 16777216
  // bytes want is 1; if that byte arrives the size test below refuses the file, and if the read
  // returns 0 the file is accepted.
  while (!kept && static_cast<std::int64_t>(data.size()) <= kMaxRegistryBytes) {
    size_t want = std::min<size_t>(sizeof chunk, kMaxRegistryBytes + 1 - data.size());
    auto n = file->Read(std::span<char>(chunk, want));
    if (!n) {
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    data.append(chunk, *n);
  }
  struct stat opened2, second;
  // Errors are stored and reported later, so the file is closed before any of them returns. The
  // descriptor has to be examined before that close.
  int restat_err = ::fstat(file->Fd(), &opened2) != 0 ? errno : 0;
  base::Error close_err = file->Close();
  int second_err = ::lstat(path.c_str(), &second) != 0 ? errno : 0;
  if (read_err)
    return std::unexpected(base::Errorf("project: read registry: {}", base::W(read_err)));
  if (restat_err) {
    return std::unexpected(base::Errorf("project: restat registry: {}",
                                        base::W(base::PathError("fstat", path, restat_err))));
  }
  if (close_err)
    return std::unexpected(base::Errorf("project: close registry: {}", base::W(close_err)));
  if (static_cast<std::int64_t>(data.size()) > kMaxRegistryBytes) {
    return std::unexpected(base::NewError("project: registry exceeds size limit"));
  }
  auto same_time = [](const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
  };
  // The descriptor comparison catches a write into the open file, and the path comparison catches
  // a new file renamed over it. Kept bytes go through the same test.
  bool unchanged = second_err == 0 && S_ISREG(second.st_mode) && opened.st_dev == second.st_dev &&
                   opened.st_ino == second.st_ino && opened.st_dev == opened2.st_dev &&
                   opened.st_ino == opened2.st_ino && opened.st_size == opened2.st_size &&
                   same_time(opened, opened2) && first.st_size == second.st_size &&
                   same_time(first, second);
  if (!unchanged) return std::unexpected(base::NewError("project: registry changed while reading"));
  // Stored only once the file proved unchanged, but before decoding, so bytes that fail validation
  // are kept too and decoded again on the next call.
  if (memo != nullptr && !kept) {
    *memo = RegistryFileMemo{
        opened.st_dev,  opened.st_ino, opened.st_size, nanos(opened.st_mtim), nanos(opened.st_ctim),
        nanos(read_at), data};
  }
  return DecodeRegistry(data);
}

// ---- Lock and flush -----------------------------------------------------------------------------

base::Result<filelock::Lock> AcquireRegistryLock(const std::string& lock_path,
                                                 base::Duration timeout) {
  auto lock = filelock::Acquire(lock_path, timeout);
  if (lock) return lock;
  // The timeout becomes a new error that does not wrap ErrTimeout, so callers should not test for
  // that one.
  if (base::Is(lock.error(), filelock::ErrTimeout)) {
    return std::unexpected(base::NewError("project: registry lock timeout"));
  }
  base::Error cause = lock.error();
  struct stat st;
  // Looks at the path only after the lock has failed, to add detail to the message; the outcome is
  // a failure either way.
  if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    cause = base::Errorf("unsafe registry lock object: {}", base::W(cause));
  }
  return std::unexpected(base::Errorf("project: open registry lock: {}", base::W(cause)));
}

base::Error SyncRegistryParent(const std::string& dir) {
  // Call this after the new file has been renamed into place, since an earlier flush would not
  // cover the new name.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", dir, errno);
  platform::UniqueFd ufd(fd);
  return platform::SyncFd(fd);
}

}  // namespace torvelin::project
