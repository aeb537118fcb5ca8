/*
 * Carries skills between the store and agents' SKILL.md files, and picks the folder names they
 * live under. ExportSkillMarked appends a marker naming the artifact when the text goes to an
 * agent it did not come from; ImportSkillReconciled reads that marker back with ParseSkillMarker
 * and updates the named artifact, or falls back to an import by path. SkillDirName derives a
 * folder from a record, and ChooseReceivedSkillDir uses it to see which folders are taken before
 * storing a choice for a skill that arrived without path or name.
 */
#include "internal/adapter/skill.h"

#include <algorithm>
#include <set>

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

// The leading space belongs to the suffix: ParseSkillMarker searches for the same bytes, so an ID
// directly followed by "-->" does not close a marker.
constexpr char kMarkerSuffix[] = " -->";

// Returns a view into the caller's text. Only line feeds go; a carriage return or a space at the
// end stops the trimming.
std::string_view TrimTrailingFeeds(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

// Text ending in exactly one line feed survives the round trip byte for byte: "body\n" is written
// as "body", an empty line and the marker, and ParseSkillMarker gives back "body\n". That is what
// lets an import recognise an untouched copy.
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
  // Holds the whole input, trailing line feeds included, and is what each rejection below returns.
  SkillMarker none{"", std::string(bytes), false};
  const std::string_view trimmed = TrimTrailingFeeds(bytes);
  // The last opening decides. An earlier marker stays in the content as plain text, and is not
  // tried when the last one turns out to be invalid.
  const size_t at = trimmed.rfind(kSkillMarkerPrefix);
  if (at == std::string_view::npos) return none;
  const size_t id_start = at + std::string_view(kSkillMarkerPrefix).size();
  const size_t close = trimmed.find(kMarkerSuffix, id_start);
  if (close == std::string_view::npos) return none;
  const std::string_view rest = trimmed.substr(close + std::string_view(kMarkerSuffix).size());
  // Text after the marker means it is not the file's ending, for example a marker quoted in the
  // middle of a document, so it names no origin.
  if (!base::TrimSpace(rest).empty()) return none;
  const std::string_view id = base::TrimSpace(trimmed.substr(id_start, close - id_start));
  if (id.empty()) return none;
  std::string content(TrimTrailingFeeds(trimmed.substr(0, at)));
  content += '\n';
  return SkillMarker{std::string(id), std::move(content), true};
}

bool SkillPathVendorHidden(std::string_view path) {
  std::string clean = fp::Clean(path);
  // Backslashes become slashes so that Windows paths split the same way. The segments below are
  // views into clean, which must not change after this.
  std::replace(clean.begin(), clean.end(), '\\', '/');
  const std::vector<std::string_view> segs = base::Split(clean, '/');
  // segs.size() stands for "no skills folder seen"; the loop runs to the end so that the last such
  // folder wins.
  size_t skills = segs.size();
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i] == "skills") skills = i;
  }
  if (skills == segs.size()) return false;
  // The bound i + 1 leaves out the file name. "/h/skills/a/.b/c/SKILL.md" has "skills" at index 2,
  // so indexes 3 to 5 are tested and ".b" at 4 matches. A dotted folder before "skills", such as
  // ".codex", does not count.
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
  // Tested before the read, so a hidden skill's file is not opened at all.
  if (SkillPathVendorHidden(*abs)) return std::vector<std::string>{};
  auto data = ReadNativeText(prov, *abs);
  if (!data) return std::unexpected(Errorf("adapter: read {}: {}", *abs, W(data.error())));

  SkillMarker marker = ParseSkillMarker(*data);
  if (marker.Found) {
    auto record = store.ReadArtifact(tcf::kKindSkill, marker.ArtifactID);
    // A marker is followed only if its artifact can be read. Otherwise control drops to the import
    // by path at the end, which takes the text without the marker.
    if (record) {
      auto payload = encode(marker.Content);
      if (!payload) {
        return std::unexpected(Errorf("adapter: encode payload: {}", W(payload.error())));
      }
      auto unchanged = EventPayloadUnchanged(store, tcf::kKindSkill, marker.ArtifactID, *payload);
      if (!unchanged) return std::unexpected(unchanged.error());
      // An unchanged copy ends here, before the record or the event log is written; otherwise
      // re-importing an exported file would add an event each time.
      if (*unchanged) return std::vector<std::string>{};
      const base::Time now = ImportTime();
      // Gets the head the new event takes as its parent. It is given the record itself, so it runs
      // before the record is written below.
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
  std::string origin;
  // The origin is the agent of the first event, so a later update from another agent does not
  // change where the skill counts as coming from. With no first event the origin stays empty and
  // the export is unmarked.
  if (auto first = store.ReadFirstEvent(tcf::kKindSkill, artifact_id); first && first->Found) {
    origin = first->Header.Provenance.SourceAgent;
  }
  const bool mirror = IsNativeMirror(ctx);
  // A skill from "claude-code" is marked for "codex", and plain for "claude-code" unless the
  // context marks a mirror.
  const bool marked = !origin.empty() && (origin != target_agent || mirror);
  auto abs = fp::Abs(dest_path);
  if (!abs) return Errorf("adapter: resolve path: {}", W(abs.error()));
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
          // The marker is consulted before the path, in the same order as ImportSkillReconciled,
          // so this finds the skill the next import would pick. A marker naming an unknown
          // artifact falls through to the path lookup.
          if (m.Found && store.ReadArtifact(tcf::kKindSkill, m.ArtifactID)) {
            if (m.ArtifactID != artifact_id) mark = m.ArtifactID;
          } else if (auto owner = store.FindBySourcePath(tcf::kKindSkill, *abs);
                     owner && *owner && (*owner)->ArtifactID != artifact_id) {
            mark.clear();
          }
        }
        return mark.empty() ? replayed->Content : AppendSkillMarker(replayed->Content, mark);
      },
      place, ctx);
}

namespace {

// A folder name taken from a record or another agent's folder: usable unless it names no folder
// of its own.
bool NamesOwnFolder(std::string_view name) {
  // "skills" is the parent that many skills share, and a dotted folder below it would be passed
  // over by SkillPathVendorHidden at the next import.
  return !name.empty() && name != "." && name != "\\" && name != "skills" && !name.starts_with('.');
}

// The distinct folder of a skill that names none: its ID's tail is the random part of the ID.
std::string IDFolder(std::string_view artifact_id) {
  // An ID ending in "1234567890ab" gives "skill-1234567890ab"; one of 12 characters or fewer is
  // used whole.
  constexpr size_t kTail = 12;
  if (artifact_id.empty()) return "skill";
  return "skill-" + std::string(artifact_id.substr(
                        artifact_id.size() > kTail ? artifact_id.size() - kTail : 0));
}

}  // namespace

base::Result<std::string> SkillDirName(const tcf::Artifact& artifact) {
  std::string name;
  if (!artifact.SourcePath.empty()) {
    // "/h/skills/review/SKILL.md" gives "review". "/h/skills/SKILL.md" gives "skills", which is
    // refused, so the next sources are tried.
    name = fp::Base(fp::Dir(artifact.SourcePath));
    if (!NamesOwnFolder(name)) name.clear();
  }
  if (name.empty()) name = artifact.SkillDir;
  if (name.empty()) {
    name = artifact.Name;
    if (name.ends_with(".md")) name.resize(name.size() - 3);
    // "SKILL" is the common file name, not a name of the skill, so it must not become a folder
    // that different skills would share.
    if (name == "SKILL") name.clear();
    if (name.empty()) name = IDFolder(artifact.ArtifactID);
  }
  // The name comes from another agent's folder or the artifact: a folder created under it must
  // not hold a line break or other control character.
  if (auto err = safepath::ValidateCreatedNativeComponent(name)) {
    return std::unexpected(
        Errorf("adapter: skill directory name {}: {}", base::Quote(name), W(err)));
  }
  return name;
}

std::string SkillFolderFromFrontMatter(std::string_view content) {
  const std::vector<std::string_view> lines = base::Split(content, '\n');
  // Drops one carriage return, so that the fences and the name are also recognised in files with
  // CRLF line ends.
  auto bare = [](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  if (lines.empty() || bare(lines[0]) != "---") return "";
  std::string_view value;
  bool found = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = bare(lines[i]);
    // A "name:" after the closing fence is body text and does not count. If the fence is not
    // closed, the search runs to the end of the content.
    if (line == "---") break;
    if (line.starts_with("name:")) {
      value = base::TrimSpace(line.substr(5));
      found = true;
      break;
    }
  }
  if (!found) return "";
  // The length test keeps a single quote character from being taken as both the opening and the
  // closing one.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = base::TrimSpace(value.substr(1, value.size() - 2));
  }
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Works byte by byte and lets bytes from 0x80 up through, so UTF-8 names stay intact; the
    // unsigned copy keeps those bytes from comparing as negative. "../../etc" becomes "..-..-etc"
    // here and "-..-etc" once the leading dots are gone.
    out += (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) ? '-' : c;
  }
  std::string_view rest = base::TrimSpace(out);
  while (rest.starts_with('.')) rest.remove_prefix(1);
  // Trimmed again because dropping the dots can expose white space: ". x" leaves " x".
  rest = base::TrimSpace(rest);
  std::string name(rest);
  if (!NamesOwnFolder(name) || safepath::ValidateCreatedNativeComponent(name)) return "";
  return name;
}

base::Error ChooseReceivedSkillDir(tcf::Store& store, tcf::Artifact& artifact) {
  if (artifact.Kind != tcf::kKindSkill || !artifact.SourcePath.empty() || !artifact.Name.empty() ||
      !artifact.SkillDir.empty()) {
    return {};
  }
  auto head = store.LastEvent(tcf::kKindSkill, artifact.ArtifactID);
  if (!head) return Errorf("adapter: skill folder of {}: {}", artifact.ArtifactID, W(head.error()));
  if (!head->Found) return {};  // nothing to write yet; chosen with the first event
  std::string wanted;
  // A payload that cannot be decoded is not an error; the folder then comes from the ID.
  if (auto p = tcf::DecodeSkillPayload(head->Header))
    wanted = SkillFolderFromFrontMatter(p->Content);
  if (wanted.empty()) wanted = IDFolder(artifact.ArtifactID);
  auto others = store.ListArtifacts(tcf::kKindSkill);
  if (!others) {
    return Errorf("adapter: skill folder of {}: {}", artifact.ArtifactID, W(others.error()));
  }
  std::set<std::string> taken;
  for (const auto& o : *others) {
    if (o.ArtifactID == artifact.ArtifactID) continue;
    // A skill whose name SkillDirName refuses occupies no folder, so its error is passed over.
    if (auto dir = SkillDirName(o)) taken.insert(*dir);
  }
  std::string chosen = wanted;
  // If "deploy" and "deploy-2" are taken, this ends at "deploy-3". The set is finite, so a free
  // number is found.
  for (int n = 2; taken.contains(chosen); ++n) chosen = wanted + "-" + std::to_string(n);
  std::string kept;
  auto updated = store.UpdateArtifactRecord(
      tcf::kKindSkill, artifact.ArtifactID, [&](tcf::Artifact& a) -> base::Result<bool> {
        kept = a.SkillDir;
        // The stored record is tested again because the caller's copy may be out of date. A folder
        // already stored there wins over the one just computed, and kept carries it back to
        // artifact.
        if (!a.SkillDir.empty() || !a.SourcePath.empty() || !a.Name.empty()) return false;
        a.SkillDir = kept = chosen;
        return true;
      });
  if (!updated) {
    return Errorf("adapter: skill folder of {}: {}", artifact.ArtifactID, W(updated.error()));
  }
  artifact.SkillDir = kept;
  return {};
}

}  // namespace torvelin::adapter
