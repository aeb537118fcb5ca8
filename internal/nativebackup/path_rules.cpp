/*
 * Checks the exclude and redaction paths a caller passes in, and answers questions about single
 * files, such as whether one is excluded or its name can be recorded. Both validators resolve the
 * roots first, then require each path to be absolute and inside a root before storing it cleaned.
 * Every containment test ends in PathWithinOrEqual, so roots and exclusions share one notion of
 * "within". The functions keep no state between calls.
 */
#include "internal/nativebackup/path_rules.h"

#include <algorithm>
#include <array>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/path_rules_internal.h"
#include "internal/safepath/safepath.h"

namespace torvelin::nativebackup {

namespace {

// The size is written out: one larger than the list would add empty names at the end, and
// GenericRebuildablePath would then accept an empty name.
constexpr std::array<std::string_view, 5> kRebuildableNames = {"venv", ".venv", ".DS_Store",
                                                               "__pycache__", "node_modules"};

// Roots may be relative, unlike the paths checked against them. Cleaning turns "/home/u/.codex/"
// into "/home/u/.codex"; the first root that fails ends the whole validation.
base::Result<std::vector<std::string>> AbsoluteRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const std::string& root : roots) {
    auto abs = base::filepath::Abs(root);
    if (!abs) {
      return std::unexpected(
          base::Errorf("resolve root {}: {}", base::Quote(root), base::W(abs.error())));
    }
    out.push_back(base::filepath::Clean(*abs));
  }
  return out;
}

bool WithinAnyRoot(std::string_view path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return PathWithinOrEqual(path, root); });
}

}  // namespace

bool ValidFileRedactionKind(std::string_view kind) {
  return kind == kFileRedactionOpenClawConfig || kind == kFileRedactionJsonSettings ||
         kind == kFileRedactionTomlSettings || kind == kFileRedactionYamlSettings;
}

base::Result<std::vector<std::string>> ValidateExcludePaths(
    const std::vector<std::string>& roots, const std::vector<std::string>& exclude_paths) {
  // Returns before the roots are resolved, so an unresolvable root causes no error when nothing is
  // excluded.
  if (exclude_paths.empty()) return std::vector<std::string>{};
  TV_ASSIGN_OR_RETURN(std::vector<std::string> abs_roots, AbsoluteRoots(roots));
  std::vector<std::string> out;
  out.reserve(exclude_paths.size());
  for (const std::string& p : exclude_paths) {
    if (!base::filepath::IsAbs(p)) {
      return std::unexpected(base::Errorf("exclude path {} is not absolute", base::Quote(p)));
    }
    std::string clean = base::filepath::Clean(p);
    if (!WithinAnyRoot(clean, abs_roots)) {
      return std::unexpected(
          base::Errorf("exclude path {} is outside declared roots", base::Quote(p)));
    }
    out.push_back(std::move(clean));
  }
  // std::unique drops only equal neighbours, so the sort has to come first. A nested path stays:
  // "/r/a" and "/r/a/b" are both returned.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<std::map<std::string, FileRedactionKind>> ValidateRedactionPaths(
    const std::vector<std::string>& roots, const std::vector<FileRedaction>& redactions) {
  std::map<std::string, FileRedactionKind> out;
  if (redactions.empty()) return out;
  TV_ASSIGN_OR_RETURN(std::vector<std::string> abs_roots, AbsoluteRoots(roots));
  for (const FileRedaction& r : redactions) {
    if (!base::filepath::IsAbs(r.Path)) {
      return std::unexpected(
          base::Errorf("redaction path {} is not absolute", base::Quote(r.Path)));
    }
    if (!ValidFileRedactionKind(r.Kind)) {
      return std::unexpected(base::Errorf("redaction path {} has unsupported kind {}",
                                          base::Quote(r.Path), base::Quote(r.Kind)));
    }
    if (!WithinAnyRoot(base::filepath::Clean(r.Path), abs_roots)) {
      return std::unexpected(
          base::Errorf("redaction path {} is outside declared roots", base::Quote(r.Path)));
    }
    // emplace keeps the first entry when the key exists. Naming a file twice with one kind is
    // therefore accepted, while a second kind for it is an error.
    auto [it, added] = out.emplace(RedactionPathKey(r.Path), r.Kind);
    if (!added && it->second != r.Kind) {
      return std::unexpected(
          base::Errorf("redaction path {} has conflicting kinds", base::Quote(r.Path)));
    }
  }
  return out;
}

// Works on the relative path, not on a text prefix. Seen from "/home/u/.codex", the sibling
// "/home/u/.codexx" is "../.codexx" and so outside, while "..cache" is neither ".." nor starts
// with "../" and so inside. Paths with no relative form between them count as outside.
bool PathWithinOrEqual(std::string_view path, std::string_view base) {
  auto rel = base::filepath::Rel(base, path);
  if (!rel || base::filepath::IsAbs(*rel)) return false;
  return *rel != ".." && !rel->starts_with("../");
}

bool PathExcluded(std::string_view path, const std::vector<std::string>& exclude_paths) {
  const std::string clean = base::filepath::Clean(path);
  return std::any_of(exclude_paths.begin(), exclude_paths.end(),
                     [&](const std::string& ex) { return PathWithinOrEqual(clean, ex); });
}

std::string RedactionPathKey(std::string_view path) { return base::filepath::Clean(path); }

std::string Relativize(std::string_view path) {
  std::string clean = base::filepath::Clean(path);
  if (clean.starts_with('/')) clean.erase(0, 1);
  return clean;
}

bool GenericRebuildablePath(std::string_view name) {
  return std::find(kRebuildableNames.begin(), kRebuildableNames.end(), name) !=
         kRebuildableNames.end();
}

bool RestoreTargetExcluded(std::string_view target_path, const NativeTarget& target,
                           const std::vector<std::string>& exclude_paths) {
  if (PathExcluded(target_path, exclude_paths)) return true;
  const std::string rel = base::filepath::Clean(target.RelativePath);
  for (std::string_view piece : base::Split(rel, '/')) {
    if (GenericRebuildablePath(piece)) return true;
  }
  return false;
}

bool SameStableSnapshotFile(const platform::FileInfo* a, const platform::FileInfo* b) {
  return a != nullptr && b != nullptr && a->IsRegular() && b->IsRegular() && a->SameNode(*b) &&
         a->Size == b->Size && a->MtimeNs == b->MtimeNs;
}

SkippedFile SkipReason(std::string_view source_path, std::string_view destination,
                       std::string_view snapshot_dir, std::string_view reason) {
  SkippedFile out;
  auto rel = base::filepath::Rel(snapshot_dir, destination);
  out.Path = rel ? *rel : std::string(destination);
  out.Reason = std::string(source_path) + ": " + std::string(reason);
  return out;
}

base::Error ValidateManifestName(std::string_view name) {
  // The native check also refuses names the loop below would let through, such as "..". Wrapping
  // both errors lets callers test for ErrUnrecordableName whichever check refused.
  if (base::Error err = safepath::ValidateNativeComponent(name)) {
    return base::Errorf("{}: {}", base::W(ErrUnrecordableName), base::W(err));
  }
  // The bytes must be unsigned: where char is signed, those from 0x80 up would be negative, fall
  // below 0x20 and get every non-ASCII name refused.
  for (unsigned char c : name) {
    if (c == '\\' || c < 0x20 || c == 0x7f) return ErrUnrecordableName;
  }
  return {};
}

}  // namespace torvelin::nativebackup
