/*
 * Ties the copies of a skill in several agents' folders to one artifact by a marker at the end of
 * the file. Export decides whether a marker is written and whose ID it holds; import takes it off
 * again and updates the artifact it names, or imports by path when no such artifact can be read.
 * Appending and parsing must stay in step, since the text without its marker is what gets encoded
 * and compared with the stored payload.
 */
#include "internal/adapter/skill.h"

#include <algorithm>

#include "internal/adapter/context_values.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/native_file.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/safepath/safepath.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter {

using base::Errorf;
using base::W;
namespace fp = base::filepath;

namespace {

// The leading space is part of the suffix and marks where the ID ends.
constexpr char kMarkerSuffix[] = " -->";

// Removes line feeds only, so a trailing space or carriage return stops it. The result is a view
// into the caller's text.
std::string_view TrimTrailingFeeds(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

// For the ID "ab12", both "Text" and "Text\n\n\n" give "Text\n\n<!-- torvelin:skill:ab12 -->\n".
// An existing marker is not looked for, so content must come in without one.
std::string AppendSkillMarker(std::string_view content, std::string_view artifact_id) {
  std::string out(TrimTrailingFeeds(content));
  out += "\n\n";
  out += kSkillMarkerPrefix;
  out += artifact_id;
  out += kMarkerSuffix;
  out += '\n';
  return out;
}

SkillMarker ParseSkillMarker(std::string_view bytes) {
  SkillMarker none{"", std::string(bytes), false};
  const std::string_view trimmed = TrimTrailingFeeds(bytes);
  // Searching from the end lets a marker quoted earlier in the text remain ordinary content.
  const size_t at = trimmed.rfind(kSkillMarkerPrefix);
  if (at == std::string_view::npos) return none;
  const size_t id_start = at + std::string_view(kSkillMarkerPrefix).size();
  const size_t close = trimmed.find(kMarkerSuffix, id_start);
  if (close == std::string_view::npos) return none;
  const std::string_view rest = trimmed.substr(close + std::string_view(kMarkerSuffix).size());
  // Text after the closing means the marker is part of the body, not the file's origin mark.
  if (!base::TrimSpace(rest).empty()) return none;
  const std::string_view id = base::TrimSpace(trimmed.substr(id_start, close - id_start));
  if (id.empty()) return none;
  // Undoes the empty line that AppendSkillMarker put in: "Text\n\n" before the marker becomes
  // "Text\n".
  std::string content(TrimTrailingFeeds(trimmed.substr(0, at)));
  content += '\n';
  return SkillMarker{std::string(id), std::move(content), true};
}

bool SkillPathVendorHidden(std::string_view path) {
  std::string clean = fp::Clean(path);
  // Backslashes become slashes so that one split handles both kinds of path. The segments are
  // views into clean, which must not change after this.
  std::replace(clean.begin(), clean.end(), '\\', '/');
  const std::vector<std::string_view> segs = base::Split(clean, '/');
  // The segment count stands for "no skills folder found". The loop runs to the end so that the
  // last such folder wins.
  size_t skills = segs.size();
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i] == "skills") skills = i;
  }
  if (skills == segs.size()) return false;
  // Starting after "skills" ignores dot folders above it, as in "/h/.agent/skills/x/SKILL.md", and
  // the bound i + 1 leaves out the file name.
  for (size_t i = skills + 1; i + 1 < segs.size(); ++i) {
    if (segs[i].starts_with('.')) return true;
  }
  return false;
}

base::Result<std::vector<std::string>> ImportSkillReconciled(const base::Context& ctx,
                                                             tcf::Store& store,
                                                             const std::string& path,
                                                             const Encoder& encode,
                                                             const ProvenanceArgs& prov) {
  if (ctx.Done()) return std::unexpected(Errorf("adapter: import cancelled: {}", W(ctx.Err())));
  auto abs = fp::Abs(path);
  if (!abs) return std::unexpected(Errorf("adapter: resolve path: {}", W(abs.error())));
  // Tested before the read, so a hidden skill's file is not even opened.
  if (SkillPathVendorHidden(*abs)) return std::vector<std::string>{};
  auto data = ReadNativeText(prov, *abs);
  if (!data) return std::unexpected(Errorf("adapter: read {}: {}", *abs, W(data.error())));

  SkillMarker marker = ParseSkillMarker(*data);
  if (marker.Found) {
    auto record = store.ReadArtifact(tcf::kKindSkill, marker.ArtifactID);
    if (record) {
      auto payload = encode(marker.Content);
      if (!payload) {
        return std::unexpected(Errorf("adapter: encode payload: {}", W(payload.error())));
      }
      auto unchanged = EventPayloadUnchanged(store, tcf::kKindSkill, marker.ArtifactID, *payload);
      if (!unchanged) return std::unexpected(unchanged.error());
      // Stops before the first write: reading back an exported copy that nobody edited must not
      // add an update event.
      if (*unchanged) return std::vector<std::string>{};
      const base::Time now = ImportTime();
      // Takes the record by pointer, so it runs before WriteArtifact stores that record. The head
      // it returns becomes the parent of the new event.
      auto parent = RefreshMainBranchHead(store, tcf::kKindSkill, &*record);
      if (!parent) return std::unexpected(parent.error());
      record->UpdatedAt = now;
      if (auto err = store.WriteArtifact(*record)) return std::unexpected(err);
      tcf::Event ev = NewAdapterEvent(ctx, prov, marker.ArtifactID, tcf::kEventTypeUpdate, now,
                                      std::move(*payload), *parent);
      if (auto err = store.AppendEvent(tcf::kKindSkill, std::move(ev))) {
        return std::unexpected(err);
      }
      return std::vector<std::string>{marker.ArtifactID};
    }
  }
  // Reached without a marker, when Content is the whole file, or with a marker whose artifact
  // cannot be read, when Content is the text before it.
  return ImportOpaqueContent(ctx, store, tcf::kKindSkill, *abs, marker.Content, encode, prov);
}

base::Error ExportSkillMarked(const base::Context& ctx, tcf::Store& store,
                              std::string_view target_agent, std::string_view artifact_id,
                              const std::string& dest_path, const Decoder& decode,
                              const agentfile::Place& place) {
  if (ctx.Done()) return Errorf("adapter: export cancelled: {}", W(ctx.Err()));
  auto replayed = ReplayOpaqueContent(store, tcf::kKindSkill, artifact_id, decode);
  if (!replayed) return replayed.error();
  if (replayed->Tombstoned) return ErrArtifactTombstoned;
  // The agent of the first event counts as the skill's origin. If that event cannot be read,
  // origin stays empty and the skill gets no marker of its own.
  std::string origin;
  if (auto first = store.ReadFirstEvent(tcf::kKindSkill, artifact_id); first && first->Found) {
    origin = first->Header.Provenance.SourceAgent;
  }
  const bool mirror = IsNativeMirror(ctx);
  // A codex skill written for claude-code is marked; written for codex it is marked only in a
  // mirror.
  const bool marked = !origin.empty() && (origin != target_agent || mirror);
  auto abs = fp::Abs(dest_path);
  if (!abs) return Errorf("adapter: resolve path: {}", W(abs.error()));
  // The choice of marker is made in the callback because it depends on what the destination holds
  // at the time of writing.
  return WriteNativeFileWith(
      dest_path,
      [&](const agentfile::Contents& now) {
        std::string mark = marked ? std::string(artifact_id) : std::string();
        if (now.Identity.Exists && !mirror) {
          // A file that already feeds another skill keeps feeding it: the text written over it
          // carries that skill's marker, or none when the file feeds it by its path. Marked with
          // this artifact instead, its next import would move the file to this artifact and leave
          // the other skill without a file of its own.
          SkillMarker m = ParseSkillMarker(now.Data);
          // A marker naming a readable skill settles the owner, and the source path is then not
          // consulted. If skill A is written over a file marked for B, the file gets A's text with
          // B's marker; if the marker already names A, the choice made above stands.
          if (m.Found && store.ReadArtifact(tcf::kKindSkill, m.ArtifactID)) {
            if (m.ArtifactID != artifact_id) mark = m.ArtifactID;
          } else if (auto owner = store.FindBySourcePath(tcf::kKindSkill, *abs);
                     owner && *owner && (*owner)->ArtifactID != artifact_id) {
            mark.clear();
          }
        }
        // Without a marker the content is written exactly as replayed, its trailing line feeds
        // included.
        return mark.empty() ? replayed->Content : AppendSkillMarker(replayed->Content, mark);
      },
      place, ctx);
}

// "/h/skills/fix-bug/SKILL.md" gives "fix-bug". "/h/skills/SKILL.md" has no folder of its own, so
// the artifact's Name is used.
base::Result<std::string> SkillDirName(const tcf::Artifact& artifact) {
  std::string name;
  if (!artifact.SourcePath.empty()) {
    name = fp::Base(fp::Dir(artifact.SourcePath));
    // These names do not identify a single skill: "." comes from a path without a folder, and
    // "skills" is the folder that holds them all.
    if (name.empty() || name == "." || name == "\\" || name == "skills" || name.starts_with('.')) {
      name.clear();
    }
  }
  if (name.empty()) {
    name = artifact.Name;
    // The extension goes first, so "SKILL.md" becomes "SKILL" and then "skill", and a bare ".md"
    // ends as "skill" too.
    if (name.ends_with(".md")) name.resize(name.size() - 3);
    if (name.empty() || name == "SKILL") name = "skill";
  }
  // The name comes from another agent's folder or the artifact: a folder created under it must
  // not hold a line break or other control character.
  if (auto err = safepath::ValidateCreatedNativeComponent(name)) {
    // The rejected name is quoted because it may hold the very control characters that caused the
    // error.
    return std::unexpected(
        Errorf("adapter: skill directory name {}: {}", base::Quote(name), W(err)));
  }
  return name;
}

}  // namespace torvelin::adapter
