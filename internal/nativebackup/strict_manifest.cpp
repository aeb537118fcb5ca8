// Strict reading of manifest.json and its structural validation.

#include <set>
#include <unordered_set>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/json_scanner.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/path_rules_internal.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"

namespace torvelin::nativebackup {

namespace {

// Follows the scanner's tokens and remembers the first key repeated within one object. The
// scanner keeps the stack of open containers itself (bounded by its depth limit); this keeps
// one key set per open object.
class DuplicateKeyHandler {
 public:
  // A fresh set for each object lets the same key occur at different levels: in
  // {"a":{"x":1},"x":2} the inner set is gone before the outer "x" arrives.
  void BeginObject() { keys_.emplace_back(); }
  void EndObject() { keys_.pop_back(); }
  void BeginArray() {}
  void EndArray() {}
  void Key(std::string_view quoted) {
    if (duplicate_) return;
    std::string key;
    base::json_internal::AppendUnquoted(key, quoted.substr(1, quoted.size() - 2));
    if (!keys_.back().insert(std::move(key)).second) duplicate_ = true;
  }
  void String(std::string_view) {}
  void Number(std::string_view) {}
  void Literal(std::string_view) {}

  bool Duplicate() const { return duplicate_; }

 private:
  std::vector<std::unordered_set<std::string>> keys_;
  bool duplicate_ = false;
};

base::Error UnsafeManifestPath(std::string_view p) {
  return base::Errorf("nativebackup: unsafe manifest path {}", base::Quote(p));
}

// A manifest path must be relative, clean and "/"-separated, and every name in it must be one a
// manifest can carry.
bool SafeManifestPath(std::string_view p) {
  if (p.empty() || p.find('\\') != std::string_view::npos) return false;
  // Comparing with the cleaned form refuses "a//b", "a/./b" and "a/b/". The forms ".", ".." and
  // "../x" are already clean, as is an absolute path, so they need tests of their own.
  const std::string clean = base::filepath::Clean(p);
  if (clean == "." || clean == ".." || base::filepath::IsAbs(clean) || clean.starts_with("../") ||
      clean != p) {
    return false;
  }
  for (std::string_view piece : base::Split(p, '/')) {
    // A returned error converts to true, so the first name that is refused rejects the whole path.
    if (ValidateManifestName(piece)) return false;
  }
  return true;
}

// Decoding must give 32 bytes, and encoding them again must give the same text. This leaves one
// accepted spelling per digest, so digests can be compared as strings.
bool ValidDigest(const std::string& text) {
  auto raw = base::HexDecode(text);
  return raw && raw->size() == 32 && base::HexEncode(std::span<const std::uint8_t>(*raw)) == text;
}

}  // namespace

base::Error RejectDuplicateJsonKeys(std::string_view data) {
  DuplicateKeyHandler handler;
  base::json_internal::ScanOptions options;
  // Lets the scan stop after the first value, so that whatever follows is reported with its own
  // error below.
  options.AllowTrailingData = true;
  auto end = base::json_internal::Scan(data, handler, options);
  // Comes before the scan's own error: a text that repeats a key and breaks off later is reported
  // as a duplicate.
  if (handler.Duplicate()) return ErrDuplicateManifestKey;
  if (!end) return end.error();
  // The scan returns the offset just past the value. For "{} x" that is 2; the space at 2 is
  // accepted and the "x" at 3 is refused.
  for (size_t i = *end; i < data.size(); ++i) {
    if (!base::json_internal::IsSpace(static_cast<unsigned char>(data[i]))) {
      return ErrTrailingManifestData;
    }
  }
  return {};
}

base::Result<Manifest> ParseManifestStrict(std::string_view data) {
  // Must look at the raw text, because a decoded Manifest no longer shows that a key was repeated.
  TV_TRY(RejectDuplicateJsonKeys(data));
  base::JsonReadOptions options;
  options.RejectUnknownFields = true;
  Manifest m;
  TV_TRY(base::DecodeJson(data, &m, options));
  return m;
}

namespace {

// Reads manifest.json through an opened snapshot root. `integrity` selects the integrity open and
// passes read and close failures through; the private form reports a failed read as the limit.
base::Result<Manifest> ReadStrict(const std::string& snapshot_dir, bool integrity) {
  TV_ASSIGN_OR_RETURN(std::string abs, base::filepath::Abs(snapshot_dir));
  const privatefs::DirPolicy policy =
      integrity ? privatefs::DirPolicy{privatefs::kDirIntegrity}
                : privatefs::DirPolicy{privatefs::kDirPrivate, /*RepairOwned=*/true};
  TV_ASSIGN_OR_RETURN(privatefs::Root root, privatefs::OpenNativeRoot(abs, policy));
  auto f = integrity ? root.OpenReadRegularIntegrity(kManifestFileName)
                     : root.OpenReadRegularRepair(kManifestFileName);
  (void)root.Close();
  // The root is already closed here; reading goes on through the file's own handle.
  if (!f) return std::unexpected(f.error());
  auto data = platform::ReadLimited(*f, kMaxManifestBytes);
  // Closed before the read result is examined, so the handle is released on the failure paths too.
  base::Error closed = f->Close();
  if (!data) return std::unexpected(integrity ? data.error() : ErrManifestLimitExceeded);
  // A manifest of exactly kMaxManifestBytes is accepted; one byte more is refused.
  if (static_cast<std::int64_t>(data->size()) > kMaxManifestBytes) {
    return std::unexpected(ErrManifestLimitExceeded);
  }
  if (integrity && closed) return std::unexpected(closed);
  return ParseManifestStrict(*data);
}

}  // namespace

// Only parses: neither the structure nor the authentication is checked, so callers need
// ValidateManifestStructure before relying on the paths.
base::Result<Manifest> ReadManifestStrict(const std::string& snapshot_dir) {
  return ReadStrict(snapshot_dir, /*integrity=*/false);
}

base::Result<Manifest> ReadManifestStrictIntegrity(const std::string& snapshot_dir) {
  return ReadStrict(snapshot_dir, /*integrity=*/true);
}

// Works on the text alone, without touching the file system: "/a//b" and "/a/b" share a key, while
// names differing in case do not.
std::string ManifestTargetKey(std::string_view path) { return base::filepath::Clean(path); }

// Returns the roots unchanged, or fails on the first one that is relative, not clean or repeated.
// Nested roots such as /a and /a/b pass here; a path lying below both is refused when it is
// resolved.
base::Result<std::vector<std::string>> StrictManifestSourceRoots(
    const std::vector<std::string>& roots) {
  if (roots.empty()) return std::unexpected(ErrSourceRootsMissing);
  std::set<std::string> keys;
  for (const std::string& root : roots) {
    if (!base::filepath::IsAbs(root) || base::filepath::Clean(root) != root ||
        !keys.insert(ManifestTargetKey(root)).second) {
      return std::unexpected(ErrUnsafeSourceRoot);
    }
  }
  return roots;
}

// Maps a manifest path back to its source: for agent codex and root /home/u/.codex,
// "codex/home/u/.codex/a.txt" has the rest "a.txt" and the target /home/u/.codex/a.txt.
base::Result<ResolvedManifestPath> ResolveManifestPath(std::string_view agent,
                                                       std::string_view manifest_path,
                                                       const std::vector<std::string>& roots) {
  if (!SafeManifestPath(manifest_path)) return std::unexpected(UnsafeManifestPath(manifest_path));
  int matches = 0;
  ResolvedManifestPath out;
  for (const std::string& root : roots) {
    const std::string form = Relativize(root);
    std::string prefix(agent);
    if (!form.empty()) prefix += "/" + form;
    std::string_view rest;
    if (manifest_path == prefix) {
      rest = "";
    } else if (manifest_path.size() > prefix.size() && manifest_path.starts_with(prefix) &&
               manifest_path[prefix.size()] == '/') {
      // The "/" required after the prefix keeps the root /a/b from claiming a path below /a/bc.
      rest = manifest_path.substr(prefix.size() + 1);
    } else {
      continue;
    }
    // Cleaning an empty string would give ".", so a path that names the root itself keeps an empty
    // rel.
    const std::string rel = rest.empty() ? std::string() : base::filepath::Clean(rest);
    if (rel == ".." || base::filepath::IsAbs(rel) || rel.starts_with("../")) {
      return std::unexpected(ErrManifestPathEscapesRoot);
    }
    ++matches;
    out.Target = base::filepath::Join({root, rel});
    out.Nt = NativeTarget{std::string(agent), root, rel};
  }
  // No match means that the path belongs to none of the agent's roots. Two mean it is ambiguous:
  // with roots /a and /a/b, "x/a/b/c" of agent x fits both. The result filled in the loop counts
  // only when there was exactly one.
  if (matches != 1) {
    return std::unexpected(
        base::Errorf("nativebackup: manifest path has {} source-root matches", matches));
  }
  return out;
}

// Returns each path, copied or skipped, with its resolved target, and stops at the first
// violation. Counts, sizes and targets are tracked across all agents, so the limits apply to the
// whole manifest.
base::Result<std::map<std::string, ResolvedManifestPath>> ValidateManifestStructure(
    const Manifest& manifest) {
  std::map<std::string, ResolvedManifestPath> out;
  std::set<std::string> agents;
  // Shared by all agents, so two of them cannot both claim the same source file, even though their
  // manifest paths differ.
  std::set<std::string> targets;
  std::uint64_t total = 0;
  std::size_t files = 0;
  auto duplicate_path = [](const std::string& p) {
    return std::unexpected(
        base::Errorf("nativebackup: duplicate manifest path {}", base::Quote(p)));
  };
  for (const AgentManifest& agent : manifest.Agents) {
    // The name is the first component of the agent's manifest paths, so a separator in it would
    // shift everything after it.
    if (agent.Name.empty() || agent.Name.find_first_of("/\\") != std::string::npos ||
        !agents.insert(agent.Name).second) {
      return std::unexpected(ErrUnsafeManifestAgent);
    }
    auto roots = StrictManifestSourceRoots(agent.SourceRoots);
    if (!roots) {
      return std::unexpected(base::Errorf("nativebackup: manifest agent {} source roots: {}",
                                          base::Quote(agent.Name), base::W(roots.error())));
    }
    for (const FileEntry& e : agent.Roots) {
      // Negative sizes compare as huge unsigned values and so fail the limit.
      const auto bytes = static_cast<std::uint64_t>(e.Bytes);
      // The size alone is tested first. A size of -1 becomes 2^64-1, and adding that to total
      // would wrap around to total - 1 and pass the second test.
      if (bytes > kMaxManifestFileBytes || total + bytes > kMaxManifestTotalBytes) {
        return std::unexpected(ErrManifestFileLimits);
      }
      if (!ValidDigest(e.SHA256)) return std::unexpected(ErrInvalidManifestDigest);
      TV_ASSIGN_OR_RETURN(ResolvedManifestPath resolved,
                          ResolveManifestPath(agent.Name, e.Path, *roots));
      if (out.contains(e.Path)) return duplicate_path(e.Path);
      if (!targets.insert(ManifestTargetKey(resolved.Target)).second) {
        return std::unexpected(ErrDuplicateManifestTarget);
      }
      out.emplace(e.Path, std::move(resolved));
      total += bytes;
      // Counted after adding, so exactly kMaxManifestFiles entries pass and the next one fails.
      if (++files > kMaxManifestFiles) return std::unexpected(ErrManifestFileLimits);
    }
    // Skipped entries hold no content and so count towards neither limit, but their paths must
    // resolve and be unique: a file cannot be both copied and skipped, and several problems at one
    // path must share an entry.
    for (const SkippedFile& s : agent.Skipped) {
      TV_ASSIGN_OR_RETURN(ResolvedManifestPath resolved,
                          ResolveManifestPath(agent.Name, s.Path, *roots));
      if (out.contains(s.Path)) return duplicate_path(s.Path);
      out.emplace(s.Path, std::move(resolved));
    }
  }
  return out;
}

}  // namespace torvelin::nativebackup
