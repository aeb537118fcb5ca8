// Files changed in two agents. Every fan-out write of a memory, skill or MCP settings file first
// imports the file it is about to replace, so the store holds whatever the user saved there;
// the write then goes ahead only when the file still holds the text it last held in step with
// the store (or already holds the artifact's content, or the two edits merge). After the write
// the file is imported again into its own artifact, so that its artifact always tells what the
// file holds and an undo there is a change like any other.

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "internal/adapter/context_values.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/mcp/canonical.h"
#include "internal/sync/importer.h"
#include "internal/sync/reconcile_texts.h"
#include "internal/sync/text_merge.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::syncd {

// Whether next holds no more copies of any line than cur where cur holds fewer than base (cur
// removed them): replacing cur by next then undoes none of cur's removals.
static bool KeepsRemovedLines(std::string_view base, std::string_view cur, std::string_view next) {
  auto count = [](std::string_view text) {
    std::map<std::string_view, int> n;
    for (std::string_view line : base::Split(text, '\n')) ++n[line];
    return n;
  };
  const auto b = count(base), c = count(cur), x = count(next);
  for (const auto& [line, in_base] : b) {
    auto ci = c.find(line);
    const int in_cur = ci == c.end() ? 0 : ci->second;
    auto xi = x.find(line);
    if (in_cur < in_base && xi != x.end() && xi->second > in_cur) return false;
  }
  return true;
}

namespace {

// The tag of an event that merged edits made in two files (committed by the engine before it
// writes the merge into them, so no file need ever have held it).
constexpr char kMergedEditsTag[] = "torvelin:merged-edits";

// How far back an import's own event is looked for above the text it went on top of.
constexpr int kImportedOnTopDepth = 16;

}  // namespace

bool Reconciled(std::string_view kind) {
  return kind == tcf::kKindMemory || kind == tcf::kKindSkill || kind == tcf::kKindTool;
}

std::optional<std::pair<std::string, std::string>> FormatAndContent(std::string_view kind,
                                                                    const tcf::Event& ev) {
  if (kind == tcf::kKindMemory) {
    auto p = tcf::DecodeMemoryPayload(ev);
    if (p) return std::pair{p->Format, p->Content};
  } else if (kind == tcf::kKindSkill) {
    auto p = tcf::DecodeSkillPayload(ev);
    if (p) return std::pair{p->Format, p->Content};
  } else if (kind == tcf::kKindTool) {
    auto p = tcf::DecodeToolPayload(ev);
    if (p) return std::pair{p->Format, p->Content};
  }
  return std::nullopt;
}

namespace {

base::Result<base::RawJSON> Payload(std::string_view kind, std::string format,
                                    std::string content) {
  if (kind == tcf::kKindMemory) return tcf::EncodePayload(tcf::MemoryPayload{format, content});
  if (kind == tcf::kKindSkill) return tcf::EncodePayload(tcf::SkillPayload{format, content});
  return tcf::EncodePayload(tcf::ToolPayload{format, content});
}

}  // namespace

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether text, read from a memory file whose state in step is entry, is the user's first save in
// a copy the engine made there that drops some of the copied text: most likely the user's own
// text, written without knowing of the copy (a project's CLAUDE.md made after its AGENTS.md was
// copied there). It meets the other file's text as two texts meet at a first start: nothing is
// their base, so neither replaces the other.
bool SavedOverCopy(std::string_view kind, const std::optional<SyncBases::Entry>& entry,
                   const std::string& text) {
  return kind == tcf::kKindMemory && entry && entry->Copy && text != entry->Content &&
         !KeepsAddedLines("", entry->Content, text);
}

namespace {

bool Merged(const tcf::Event& e) {
  return std::find(e.EventTags.begin(), e.EventTags.end(), kMergedEditsTag) != e.EventTags.end();
}

}  // namespace

// Whether every secret that a server set (canonical JSON) refers to is one that own refers to as
// well: a tool artifact's secrets are stored under its own ID, so a set carried through it can
// name no other. Always true for other kinds.
bool RefersToOwnSecrets(std::string_view kind, const std::string& content, const std::string& own) {
  if (kind != tcf::kKindTool) return true;
  auto refs = [](const std::string& text) -> std::optional<std::set<std::string>> {
    std::set<std::string> out;
    if (text.empty()) return out;
    auto set = mcp::Decode(text);
    if (!set) return std::nullopt;
    for (const auto& [name, server] : set->Servers) {
      for (const auto& [variable, value] : server.Env) {
        std::string ref;
        if (mcp::IsSecretRef(value, &ref)) out.insert(ref);
      }
    }
    return out;
  };
  auto want = refs(content), have = refs(own);
  if (!want || !have) return false;
  return std::includes(have->begin(), have->end(), want->begin(), want->end());
}

std::string ContentDigest(std::string_view text) { return base::Sha256Hex(text).substr(0, 12); }

bool Importer::Debugging() const {
  return cfg_.Logger != nullptr && cfg_.Logger->Enabled(base::LogLevel::kDebug);
}

std::optional<std::string> Importer::ContentOf(const std::string& kind,
                                               const std::string& artifact_id) {
  if (!Reconciled(kind)) return std::nullopt;
  auto last = cfg_.Store->LastEvent(kind, artifact_id);
  if (!last || !last->Found) return std::nullopt;
  auto fc = FormatAndContent(kind, last->Header);
  if (!fc) return std::nullopt;
  return fc->second;
}

std::optional<std::string> Importer::PayloadContent(const std::string& kind,
                                                    const base::RawJSON& payload) {
  if (!Reconciled(kind)) return std::nullopt;
  tcf::Event ev;
  ev.Payload = payload;
  auto fc = FormatAndContent(kind, ev);
  if (!fc) return std::nullopt;
  return fc->second;
}

base::Result<base::RawJSON> Importer::ResolvedPayload(const std::string& kind,
                                                      const std::string& artifact_id,
                                                      const std::string& content) {
  auto last = cfg_.Store->LastEvent(kind, artifact_id);
  if (!last) return std::unexpected(last.error());
  if (!last->Found)
    return std::unexpected(base::Errorf("syncd: artifact {} has no events", artifact_id));
  auto fc = FormatAndContent(kind, last->Header);
  if (!fc)
    return std::unexpected(
        base::Errorf("syncd: artifact {}: payload does not decode", artifact_id));
  if (!RefersToOwnSecrets(kind, content, fc->second)) {
    return std::unexpected(base::Errorf(
        "syncd: the chosen MCP settings refer to secrets stored for the other agent's settings, "
        "not for {}: choose a manual merge without them, or edit the file itself",
        artifact_id));
  }
  return Payload(kind, fc->first, content);
}

bool Importer::InMidSave(const std::string& path, const std::optional<DestFingerprint>& dest_fp,
                         const std::pair<std::string, std::string>& written,
                         const std::string& fed_kind, const std::string& fed_id) {
  if (dest_fp && dest_fp->Size == 0 &&
      (RecentlyModified(path) ||
       (fed_kind == tcf::kKindMemory && !fed_id.empty() &&
        !base::TrimSpace(ContentOf(fed_kind, fed_id).value_or("")).empty()))) {
    // Emptied within the quiet period: most likely a save that has truncated the file and not
    // yet written it. Read now, its text would count as every line removed; it is read once it
    // has settled. A memory file emptied for longer is no edit either: it may be a save stalled
    // between its truncation and its write, and an emptied memory is a delete, which is not
    // carried. Nothing is committed from it; the file is read again once text is saved in it.
    return true;
  }
  if (!written.second.empty()) {
    // The engine reads back its own write: a file that is no longer the one written is in the
    // middle of a save (a truncated file holds no text yet) and is not read now; the save's
    // settled import reads it.
    const std::optional<DestFingerprint> wrote = fingerprints_.Recorded(path);
    if (wrote && dest_fp &&
        (wrote->Size != dest_fp->Size || wrote->MtimeNano != dest_fp->MtimeNano) &&
        (wrote->Hash.empty() || wrote->Hash != dest_fp->Hash)) {
      return true;
    }
  }
  return false;
}

Importer::ReadBack Importer::ReadBackAndMerge(const std::string& path, PrimaryImport& imp,
                                              const std::map<std::string, tcf::Event>& before,
                                              const std::optional<std::string>& wrote,
                                              bool lagging) {
  ReadBack rb;
  bool& merged = rb.Merged;
  bool& merged_any = rb.MergedAny;
  // What the file holds as read: a merge committed below but not written back into the file
  // (saved again meanwhile) is no text the file was seen holding.
  // Taken from the event the import committed, not from the artifact's head: a fan-out may have
  // committed a merge on top of it since (and its write into the file may have been refused).
  std::map<std::string, std::string>& read_text = rb.ReadText;
  std::string& own_event = rb.OwnEvent;
  if (!imp.Unsettled && !lagging) {
    // Each artifact's text under the import's event, decoded once for both uses below.
    std::map<std::string, std::optional<OnTop>> looked;
    for (const auto& id : imp.Ids) {
      auto a = imp.Imported.find(id);
      if (a == imp.Imported.end() || !Reconciled(a->second.Kind)) continue;
      auto prev = before.find(id);
      std::optional<OnTop> on_top;
      if (prev != before.end()) {
        on_top = ImportedOnTop(a->second.Kind, id, prev->second);
        looked[id] = on_top;
      }
      if (on_top) {
        read_text[id] = std::move(on_top->Own);
        if (own_event.empty()) own_event = on_top->OwnHash;
      } else if (auto content = ContentOf(a->second.Kind, id)) {
        if (wrote && *content == *wrote) NoteMergeSeen(*wrote);
        read_text[id] = std::move(*content);  // nothing committed: the file held the head
      }
    }
    const MergeBack m = MergeIntoSharedArtifact(path, imp, before, imp.Imported, looked, wrote);
    if (m != MergeBack::kNone) imp.Imported = ReadRecords(imp.Ids);
    merged = m == MergeBack::kWritten;
    merged_any = m != MergeBack::kNone;
  }
  if (Debugging() && !imp.Unsettled) {
    for (const auto& id : imp.Ids) {
      auto a = imp.Imported.find(id);
      if (a == imp.Imported.end() || !Reconciled(a->second.Kind)) continue;
      auto as_read = read_text.find(id);
      if (as_read != read_text.end()) {
        imp.ReadDigest = ContentDigest(as_read->second);
      } else if (auto content = ContentOf(a->second.Kind, id)) {
        imp.ReadDigest = ContentDigest(*content);
      }
      if (merged_any) {
        if (auto content = ContentOf(a->second.Kind, id))
          imp.MergedDigest = ContentDigest(*content);
      }
      break;
    }
  }
  return rb;
}

void Importer::NoteEditsOnTop(const PrimaryImport& imp, std::vector<std::string>& fresh,
                              const std::map<std::string, tcf::Event>& before,
                              const std::pair<std::string, std::string>& fed,
                              const std::optional<std::string>& held,
                              const std::optional<SyncBases::Entry>& base_entry, bool lagging) {
  const auto& [fed_kind, fed_id] = fed;
  if (lagging && !imp.Unsettled && base_entry && Reconciled(fed_kind) &&
      std::find(imp.Ids.begin(), imp.Ids.end(), fed_id) != imp.Ids.end() &&
      std::find(fresh.begin(), fresh.end(), fed_id) == fresh.end()) {
    // Its artifact still holds the text from before the write, so a save that put that text back
    // (an undo of the write) commits nothing; it is still an edit of the text the file held in
    // step, made on top of it, and goes out as one.
    if (auto now = ContentOf(fed_kind, fed_id); now && *now != base_entry->Content) {
      fresh.push_back(fed_id);
      if (auto head = cfg_.Store->LastEvent(fed_kind, fed_id); head && head->Found) {
        std::lock_guard lock(mu_);
        edits_on_top_[fed_id] = head->Header.Hash;
      }
    }
  }
  if (auto prev = before.find(fed_id);
      !imp.Unsettled && prev != before.end() && held && Reconciled(fed_kind) &&
      std::find(fresh.begin(), fresh.end(), fed_id) != fresh.end()) {
    // The edit was made on top of the artifact's newest text when the file held that text, or
    // keeps every line that text added to the one the file last held in step: taking it loses
    // nothing of the other agent's edit, so it is no conflict with it.
    auto earlier = FormatAndContent(fed_kind, prev->second);
    auto now = cfg_.Store->LastEvent(fed_kind, fed_id);
    auto now_fc = now && now->Found ? FormatAndContent(fed_kind, now->Header) : std::nullopt;
    if (earlier && now_fc &&
        (earlier->second == *held ||
         (fed_kind != tcf::kKindTool && base_entry &&
          KeepsAddedLines(base_entry->Content, earlier->second, now_fc->second)))) {
      std::lock_guard lock(mu_);
      edits_on_top_[fed_id] = now->Header.Hash;
    }
  }
}

std::pair<Importer::PrimaryImport, std::vector<std::string>> Importer::ImportOnly(
    const std::string& path, const std::pair<std::string, std::string>& written,
    const std::optional<std::string>& wrote) {
  // The read-back of the engine's own write finds the file as written: its digest is known.
  std::optional<DestFingerprint> dest_fp = fingerprints_.FingerprintUnlessWritten(path);
  std::optional<ScanFP> scan_fp = FingerprintPath(path);
  Heads prior = SourcePathHeadHashes(path);
  // What the file fed and held before: its last import or write in this run, else what was kept
  // from the last one.
  std::string fed_kind, fed_id;
  std::optional<std::string> held;
  {
    std::lock_guard lock(mu_);
    if (auto it = last_seen_artifact_.find(path); it != last_seen_artifact_.end()) {
      std::tie(fed_kind, fed_id) = it->second;
    }
    if (auto it = last_seen_.find(path); it != last_seen_.end()) held = it->second.Content;
  }
  // A file that only conversations come from (a transcript) never held a memory's, skill's or
  // tool's text in step, so no base is asked for: the first row appended to a transcript after a
  // restart does not read the table of every such text. Any other file, a new one included, asks.
  const std::optional<SyncBases::Entry> base_entry =
      fed_id.empty() && FeedsConversationsOnly(prior) ? std::nullopt : bases_->Base(path);
  if (fed_id.empty() && base_entry) {
    std::tie(fed_kind, fed_id) = std::tie(base_entry->Kind, base_entry->Artifact);
  }
  if (!held && base_entry) held = base_entry->Content;
  if (InMidSave(path, dest_fp, written, fed_kind, fed_id)) {
    PrimaryImport saving;
    saving.Unsettled = true;
    return {std::move(saving), {}};
  }
  // The newest content of the artifact the file fed (for a merge of an artifact that another
  // file changed meanwhile).
  std::map<std::string, tcf::Event> before;
  if (!fed_id.empty()) {
    auto last = cfg_.Store->LastEvent(fed_kind, fed_id);
    if (last && last->Found) before[fed_id] = last->Header;
  }
  // The file as seen now: read empty a moment later, it is in the middle of a save, and the
  // adapter commits nothing from that read.
  base::Context read_ctx = base::Background();
  if (dest_fp) {
    read_ctx =
        adapter::WithSeenSource(read_ctx, {path, true, dest_fp->Size, dest_fp->MtimeNano, ""});
  }
  PrimaryImport imp = PrimaryImportWithDisposition(read_ctx, path);
  if (!imp.Handled) return {std::move(imp), {}};
  // A save that began while the file was read (the quiet period had passed when it was last
  // looked at) may have been read in half: nothing is merged into the file or recorded as what
  // it holds from that read; the save's own settled import does it. Size and time tell it: the
  // file is not read again for a hash.
  if (auto after = DestFingerprints::StatDest(path);
      dest_fp &&
      (!after || after->Size != dest_fp->Size || after->MtimeNano != dest_fp->MtimeNano)) {
    imp.Unsettled = true;
  }
  // The records are read once here; only a merge committed below moves them on.
  imp.Imported = ReadRecords(imp.Ids);
  ExpandPriorHeadsForImportedSources(path, imp.Ids, imp.Imported, prior);
  RefreshSourcePathHeads(imp.Imported);
  QueueOriginSessionRepairs(imp.Ad, path, imp.Ids, &imp.Imported);
  if (dest_fp) fingerprints_.RecordDestFingerprint(path, *dest_fp);
  if (imported_) imported_(path);
  if (cfg_.Deferred != nullptr) cfg_.Deferred->ReopenForDestination(path);
  if (scan_fp) scan_cache_->RecordFingerprint(path, *scan_fp);
  // The engine's write into the file was not read back (a save had begun): the artifact the file
  // feeds lags behind the write, and unless it moved on since, nothing came from elsewhere.
  bool lagging = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = absorb_skipped_.find(path); it != absorb_skipped_.end()) {
      auto prev = before.find(fed_id);
      lagging = prev == before.end() ? it->second.empty() : prev->second.Hash == it->second;
      absorb_skipped_.erase(it);
    }
  }
  const ReadBack rb = ReadBackAndMerge(path, imp, before, wrote, lagging);
  const bool merged = rb.Merged, merged_any = rb.MergedAny;
  const std::map<std::string, std::string>& read_text = rb.ReadText;
  const std::string& own_event = rb.OwnEvent;
  // What the file held as the store now has it: the newest content of its artifact. An import
  // that names none found the file as its artifact's newest text (a marked skill copy read back
  // unchanged): when the engine has just written it, it feeds the artifact written.
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& id : imp.Ids) {
    if (auto a = imp.Imported.find(id); a != imp.Imported.end())
      named.emplace_back(a->second.Kind, id);
  }
  if (imp.Ids.empty() && !written.second.empty()) named.push_back(written);
  for (const auto& [kind, id] : named) {
    if (!Reconciled(kind) || imp.Unsettled) continue;
    if (auto content = ContentOf(kind, id)) {
      if (merged) {
        // The merge was written back into the file: it holds the artifact's text in step.
        {
          std::lock_guard lock(mu_);
          last_seen_artifact_[path] = {kind, id};
        }
        auto now_fp = DestFingerprints::FingerprintDest(path);
        RecordInStep(path, *content, now_fp ? now_fp->Hash : std::string());
      } else {
        auto as_read = read_text.find(id);
        std::lock_guard lock(mu_);
        last_seen_[path] = {as_read != read_text.end() ? as_read->second : *content,
                            dest_fp ? dest_fp->Hash : std::string(), "", "", false};
        last_seen_artifact_[path] = {kind, id};
      }
    }
    break;
  }
  std::vector<std::string> fresh = FreshlyCommittedIDs(imp.Ids, prior, imp.Imported);
  {
    std::lock_guard lock(mu_);
    if (imp.Unsettled) {
      if (!fresh.empty()) read_unsettled_[path].insert(fresh.begin(), fresh.end());
    } else if (auto it = read_unsettled_.find(path); it != read_unsettled_.end()) {
      for (const auto& id : it->second) {
        if (std::find(imp.Ids.begin(), imp.Ids.end(), id) != imp.Ids.end() &&
            std::find(fresh.begin(), fresh.end(), id) == fresh.end()) {
          fresh.push_back(id);
        }
      }
      read_unsettled_.erase(it);
    }
  }
  if (!imp.Unsettled && !lagging && !merged_any && written.second.empty() && !own_event.empty()) {
    // A save of the user's committed by this import: the next save's import on top of it is an
    // edit of it.
    {
      std::lock_guard lock(mu_);
      own_save_[path] = own_event;
    }
    // Kept with the file's state in step, for the first save after a restart.
    if (auto e = base_entry; e && e->OwnSave != own_event) {
      e->OwnSave = own_event;
      if (base::Error err = bases_->SetBase(path, *e); err && cfg_.Logger != nullptr) {
        cfg_.Logger->Warn("sync base not recorded", {{"path", path}, {"err", err}});
      }
    }
  }
  NoteEditsOnTop(imp, fresh, before, {fed_kind, fed_id}, held, base_entry, lagging);
  return {std::move(imp), std::move(fresh)};
}

bool Importer::FeedsConversationsOnly(const Heads& prior) {
  if (prior.empty()) return false;
  for (const auto& [id, head] : prior) {
    auto a = core_.FindArtifact(id);
    if (!a || a->Kind != tcf::kKindConversation) return false;
  }
  return true;
}

bool Importer::TakeEditOnTop(const std::string& artifact_id) {
  std::string hash;
  {
    std::lock_guard lock(mu_);
    auto it = edits_on_top_.find(artifact_id);
    if (it == edits_on_top_.end()) return false;
    hash = std::move(it->second);
    edits_on_top_.erase(it);
  }
  auto a = core_.FindArtifact(artifact_id);
  if (!a) return false;
  auto head = cfg_.Store->LastEvent(a->Kind, artifact_id);
  return head && head->Found && head->Header.Hash == hash;
}

bool Importer::SupersededSkill(const tcf::Artifact& art) {
  // A skill whose file now feeds another skill (a marked copy of it took the file's place) has no
  // file of its own any more: what it held was reconciled into that skill before the file was
  // replaced, so its text is older than the file's and is written nowhere.
  if (art.Kind != tcf::kKindSkill || art.SourcePath.empty()) return false;
  std::string owner;
  {
    std::lock_guard lock(mu_);
    if (auto it = last_seen_artifact_.find(art.SourcePath); it != last_seen_artifact_.end()) {
      owner = it->second.second;
    }
  }
  if (owner.empty()) {
    if (auto b = bases_->Base(art.SourcePath)) owner = b->Artifact;
  }
  return !owner.empty() && owner != art.ArtifactID;
}

std::optional<std::string> Importer::LastCommonContent(const std::string& kind,
                                                       const std::string& a, const std::string& b) {
  // The newest content of b's recent history that a held too: the last text both files held
  // when nothing was recorded of their being in step (a first start after an upgrade, or a
  // start whose fan-out was paused or off).
  constexpr int kDepth = 64;
  const std::vector<tcf::EventType> types = {tcf::kEventTypeCreate, tcf::kEventTypeUpdate,
                                             tcf::kEventTypeResolution};
  auto ea = cfg_.Store->ReadRecentEvents(kind, a, kDepth, types);
  auto eb = cfg_.Store->ReadRecentEvents(kind, b, kDepth, types);
  if (!ea || !eb) return std::nullopt;
  // A merge the engine committed may never have reached a file (its write failed): it is no text
  // the two files held.
  std::set<std::string> held_by_a;
  for (const auto& e : *ea) {
    if (Merged(e)) continue;
    if (auto fc = FormatAndContent(kind, e)) held_by_a.insert(fc->second);
  }
  for (auto it = eb->rbegin(); it != eb->rend(); ++it) {
    if (Merged(*it)) continue;
    auto fc = FormatAndContent(kind, *it);
    if (fc && held_by_a.contains(fc->second)) return fc->second;
  }
  return std::nullopt;
}

bool Importer::RecentlyHeld(const std::string& kind, const std::string& artifact_id,
                            const std::string& text) {
  constexpr int kDepth = 64;  // as LastCommonContent looks back
  auto events = cfg_.Store->ReadRecentEvents(
      kind, artifact_id, kDepth,
      {tcf::kEventTypeCreate, tcf::kEventTypeUpdate, tcf::kEventTypeResolution});
  if (!events) return true;  // unknown: taken as an edit of it, as before
  for (const auto& e : *events) {
    if (auto fc = FormatAndContent(kind, e); fc && fc->second == text) return true;
  }
  return false;
}

std::optional<std::string> Importer::BaseUnderResolution(const std::string& kind,
                                                         const std::string& resolved,
                                                         const std::string& other) {
  // A merge the engine made on top of the resolution (with a held-out file's edit) is still
  // the resolution's text for the other held-out files.
  constexpr int kDepth = 4;
  auto recent = cfg_.Store->ReadRecentEvents(
      kind, resolved, kDepth,
      {tcf::kEventTypeCreate, tcf::kEventTypeUpdate, tcf::kEventTypeResolution});
  if (!recent) return std::nullopt;
  for (auto it = recent->rbegin(); it != recent->rend(); ++it) {
    if (Merged(*it)) continue;
    if (it->Type != tcf::kEventTypeResolution) return std::nullopt;
    return LastCommonContent(kind, resolved, other);
  }
  return std::nullopt;
}

void Importer::NoteMergedOn(const std::string& merged, const std::optional<std::string>& base,
                            std::map<std::string, HeldThen> held) {
  constexpr size_t kMergesKept = 64;
  std::string key = base::Sha256Hex(merged);
  std::lock_guard lock(mu_);
  // The same merge made again from a save imported twice comes out as the text it was merged
  // with: noted as made against itself, it would hide the text it was first made against.
  if (base && *base == merged) {
    if (auto it = merged_on_.find(key); it != merged_on_.end()) {
      for (auto& [path, then] : held) it->second.Held.insert_or_assign(path, std::move(then));
      return;
    }
  }
  if (merged_on_.insert_or_assign(key, MergedOn{base, false, std::move(held)}).second) {
    merge_order_.push_back(std::move(key));
  }
  while (merge_order_.size() > kMergesKept) {
    merged_on_.erase(merge_order_.front());
    merge_order_.pop_front();
  }
}

std::optional<Importer::HeldThen> Importer::MergeHeldBy(const std::string& merged,
                                                        const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = merged_on_.find(base::Sha256Hex(merged));
  if (it == merged_on_.end()) return std::nullopt;
  auto held = it->second.Held.find(path);
  if (held == it->second.Held.end()) return std::nullopt;
  return held->second;
}

void Importer::NoteMergeSeen(const std::string& text) {
  const std::string key = base::Sha256Hex(text);
  std::lock_guard lock(mu_);
  if (auto it = merged_on_.find(key); it != merged_on_.end()) it->second.Seen = true;
}

std::vector<std::string> Importer::MergesFrom(const std::string& older, const std::string& text) {
  // Only a merge a file was seen holding: one whose write met a save made from the file's older
  // text (its read-back found that save, not on top of the write) is no text that file's next
  // edits were made from.
  constexpr int kDepth = 8;
  std::vector<std::string> chain{text};
  std::lock_guard lock(mu_);
  for (int n = 0; n < kDepth && chain.back() != older; ++n) {
    auto it = merged_on_.find(base::Sha256Hex(chain.back()));
    if (it == merged_on_.end() || !it->second.Base || (n == 0 && !it->second.Seen)) return {};
    chain.push_back(*it->second.Base);
  }
  if (chain.size() < 2 || chain.back() != older) return {};
  std::reverse(chain.begin(), chain.end());
  return chain;
}

bool Importer::UntouchedCopy(const std::string& dest) {
  auto b = bases_->Base(dest);
  if (!b || !b->Copy || b->Hash.empty()) return false;
  auto fp = DestFingerprints::FingerprintDest(dest);
  return fp && fp->Hash == b->Hash;
}

void Importer::NoteCopy(const std::string& dest) {
  auto b = bases_->Base(dest);
  if (!b || b->Copy || b->Hash.empty()) return;  // a save was read with the write
  auto fp = DestFingerprints::FingerprintDest(dest);
  if (!fp || fp->Hash != b->Hash) return;
  b->Copy = true;
  if (base::Error err = bases_->SetBase(dest, *b); err && cfg_.Logger != nullptr) {
    cfg_.Logger->Warn("sync base not recorded", {{"path", dest}, {"err", err}});
  }
}

bool Importer::MergedFrom(const std::string& kind, const std::string& artifact_id,
                          const std::string& text) {
  // The newest event is a merge the engine committed, and text is the content of its parent or
  // of the event before that (a file's import merged with the artifact's text from before it).
  // The same save imported again and the same merge made again from it (two reads of the file
  // met before the first merge was written back) is one merge: the texts under the first pair
  // are what it was made from. Looked at only as far as the newest pair, the text both files held
  // in step dropped out of sight, the incoming merge was taken for no edit of it, and the two were
  // merged against the lines they share, bringing back a line the merge had taken out.
  constexpr int kRepeatsSeen = 3;
  const std::vector<tcf::EventType> types = {tcf::kEventTypeCreate, tcf::kEventTypeUpdate,
                                             tcf::kEventTypeResolution};
  auto recent = cfg_.Store->ReadRecentEvents(kind, artifact_id, 3 + 2 * kRepeatsSeen, types);
  if (!recent || recent->empty() || !Merged(recent->back())) return false;
  const std::vector<tcf::Event>& ev = *recent;
  std::vector<std::optional<std::string>> texts(ev.size());
  for (size_t i = 0; i < ev.size(); ++i) {
    if (auto fc = FormatAndContent(kind, ev[i])) texts[i] = std::move(fc->second);
  }
  auto chained = [&](size_t i) { return ev[i].ParentHash == ev[i - 1].Hash; };
  size_t top = ev.size() - 1;
  while (top >= 3 && chained(top) && chained(top - 1) && chained(top - 2) && Merged(ev[top - 2]) &&
         texts[top] && texts[top] == texts[top - 2] && texts[top - 1] &&
         texts[top - 1] == texts[top - 3]) {
    top -= 2;
  }
  for (size_t i = top; i > 0 && i + 2 > top; --i) {
    if (!chained(i)) return false;
    if (texts[i - 1] == text) return true;
  }
  return false;
}

bool Importer::MergedOnto(const std::string& kind, const std::string& artifact_id,
                          const std::string& under_hash, const std::string& text) {
  constexpr int kDepth = 16;
  const std::vector<tcf::EventType> types = {tcf::kEventTypeCreate, tcf::kEventTypeUpdate,
                                             tcf::kEventTypeResolution};
  auto recent = cfg_.Store->ReadRecentEvents(kind, artifact_id, kDepth, types);
  if (!recent) return false;
  auto it = std::find_if(recent->begin(), recent->end(),
                         [&](const tcf::Event& e) { return e.Hash == under_hash; });
  while (it != recent->end() && it != recent->begin() && Merged(*it)) {
    const auto parent = it - 1;
    if (it->ParentHash != parent->Hash) return false;
    if (auto fc = FormatAndContent(kind, *parent); fc && fc->second == text) return true;
    it = parent;
  }
  return false;
}

std::optional<Importer::OnTop> Importer::ImportedOnTop(const std::string& kind,
                                                       const std::string& artifact_id,
                                                       const tcf::Event& before) {
  // The events after before, newest last: the import's own is the newest one that is no merge
  // of the engine's (a fan-out may have committed merges before it and on top of it).
  // Read back only as far as before: a memory's events each hold its whole text, so every one
  // read past it costs a file's worth. Mostly the import's own event is the newest and lies
  // right on before, which the store then knows from memory (before holds its payload); else
  // the depth read doubles until before is among it.
  const std::vector<tcf::EventType> types = {tcf::kEventTypeCreate, tcf::kEventTypeUpdate,
                                             tcf::kEventTypeResolution};
  auto content_event = [&types](const tcf::Event& e) {
    return std::find(types.begin(), types.end(), e.Type) != types.end();
  };
  std::vector<tcf::Event> recent;
  if (auto prev = cfg_.Store->RememberedPreviousEvent(kind, artifact_id);
      prev && *prev && (*prev)->Found && (*prev)->Header.Hash == before.Hash &&
      content_event(before) && !before.Payload.empty()) {
    if (auto last = cfg_.Store->LastEvent(kind, artifact_id); last && last->Found) {
      recent.push_back(before);
      if (content_event(last->Header)) recent.push_back(std::move(last->Header));
    }
  }
  for (int depth = 2; recent.empty(); depth *= 2) {
    auto read = cfg_.Store->ReadRecentEvents(kind, artifact_id, depth, types);
    if (!read) return std::nullopt;
    auto found = std::find_if(read->begin(), read->end(),
                              [&](const tcf::Event& e) { return e.Hash == before.Hash; });
    if (found != read->end()) {
      recent.assign(std::make_move_iterator(found), std::make_move_iterator(read->end()));
      break;
    }
    if (static_cast<int>(read->size()) < depth || depth >= kImportedOnTopDepth) {
      return std::nullopt;
    }
  }
  const auto at = recent.begin();
  for (auto it = recent.end() - 1; it != at; --it) {
    if (Merged(*it)) continue;
    const tcf::Event& parent = *(it - 1);
    if (it->ParentHash != parent.Hash) return std::nullopt;
    auto own = FormatAndContent(kind, *it), under = FormatAndContent(kind, parent);
    if (!own || !under) return std::nullopt;
    return OnTop{std::move(under->second), parent.Hash, std::move(own->second), it->Hash};
  }
  return std::nullopt;
}

Importer::MergeBack Importer::MergeIntoSharedArtifact(
    const std::string& path, const PrimaryImport& imp,
    const std::map<std::string, tcf::Event>& before, const Records& records,
    const std::map<std::string, std::optional<OnTop>>& looked,
    const std::optional<std::string>& wrote) {
  // One artifact fed by two files (a skill and its marked copy in another agent): the import of
  // one file makes its text the artifact's newest content. When the artifact had moved on from
  // what this file last held in step (the other file was edited too), the two edits are merged
  // against that text, committed, and written back into this file; the fan-out that follows
  // carries the merge into the other file.
  MergeBack done = MergeBack::kNone;
  if (imp.Ad == nullptr) return done;
  // Only memories, skills and tools are merged: an import of none of them (a transcript's) asks
  // for no base.
  if (std::none_of(imp.Ids.begin(), imp.Ids.end(), [&records](const std::string& id) {
        auto rec = records.find(id);
        return rec != records.end() && Reconciled(rec->second.Kind);
      })) {
    return done;
  }
  auto b = bases_->Base(path);
  if (!b) return done;
  for (const auto& id : imp.Ids) {
    auto prev = before.find(id);
    if (prev == before.end() || prev->second.Hash.empty()) continue;
    auto rec = records.find(id);
    if (rec == records.end()) continue;
    const tcf::Artifact* a = &rec->second;
    if (!Reconciled(a->Kind)) continue;
    // What the artifact held from elsewhere is the text the import's event went on top of: the
    // text looked at before the import, unless a fan-out committed a merge meanwhile (the
    // watcher's import takes no lock of the fan-out's). Merged with the older text, the save
    // would take back what that merge brought (an undo of the other file's, or its lines).
    std::string other, now, under_hash = prev->second.Hash;
    auto known = looked.find(id);
    if (auto on_top =
            known != looked.end() ? known->second : ImportedOnTop(a->Kind, id, prev->second)) {
      {
        std::lock_guard lock(mu_);
        // A second save on top of the file's own first one (the event its import committed, the
        // text it was last seen holding), before that went across: a plain edit of it. Merged
        // with it against the text in step, the save's lines came back reordered, and that merge
        // was taken for a text the two files held.
        // Nothing seen of the file yet in this run: the save kept from the last one.
        auto own = own_save_.find(path);
        auto seen = last_seen_.find(path);
        if (own != own_save_.end() && own->second == on_top->UnderHash &&
            seen != last_seen_.end() && seen->second.Content == on_top->Under) {
          continue;
        }
        if (own == own_save_.end() && seen == last_seen_.end() && !b->OwnSave.empty() &&
            b->OwnSave == on_top->UnderHash) {
          continue;
        }
      }
      other = std::move(on_top->Under);
      now = std::move(on_top->Own);
      under_hash = std::move(on_top->UnderHash);
    } else {
      auto prev_fc = FormatAndContent(a->Kind, prev->second);
      auto head = ContentOf(a->Kind, id);
      if (!prev_fc || !head) continue;
      other = std::move(prev_fc->second);
      now = std::move(*head);
    }
    // The text both this save and the other text grew from: the one the file and the artifact
    // last held in step, unless the other text is a merge made from the file's last save since
    // (its write back into the file was refused: the file was being saved again). That save is
    // then what the two have in common; merged against the older text, a line the file's user
    // took out since (an undo of a line of its own) counted as one the other text added, and
    // came back into both files.
    std::string base_text = b->Content;
    {
      std::string seen;
      {
        std::lock_guard lock(mu_);
        if (auto it = last_seen_.find(path); it != last_seen_.end()) seen = it->second.Content;
      }
      if (!seen.empty() && seen != base_text && seen != other &&
          MergedOnto(a->Kind, id, under_hash, seen)) {
        base_text = std::move(seen);
      }
    }
    // The other text is a merge the fan-out made from what this file held then (read from it,
    // its write back here held or refused), and nothing was written here since: this save is an
    // edit of that text, an undo of a line of its own among its edits.
    if (a->Kind != tcf::kKindTool && base_text == b->Content) {
      if (auto held = MergeHeldBy(other, path);
          held && held->InStep == b->Content && held->Text != b->Content && held->Text != other) {
        base_text = std::move(held->Text);
      }
    }
    // The engine's write of the other text was replaced by this save while it was read back: the
    // save lacking lines the write brought was made from what the file held before the write (an
    // editor's buffer saved over it), and is merged with the write against that text. Taken for
    // an edit of the write, it took the other file's lines out of both files.
    if (a->Kind != tcf::kKindTool) {
      std::lock_guard lock(mu_);
      if (auto it = overwritten_.find(path); it != overwritten_.end()) {
        if (it->second.Written == other && !KeepsAddedLines(it->second.Before, other, now)) {
          base_text = it->second.Before;
        }
        overwritten_.erase(it);
      }
    }
    // Read back in place of the engine's write of another artifact's text: a save landed right
    // after the write, made from what the file was last seen holding before it (an editor's
    // buffer saved over it) unless it keeps the lines the write brought. It is merged with the
    // write against that text. Taken for an edit of the text before the write, it went out over
    // the write and took the other file's lines out of both files; merged against the text in
    // step, an undo among its edits came back.
    if (a->Kind != tcf::kKindTool && wrote && *wrote != now && *wrote != other) {
      std::string seen;
      {
        std::lock_guard lock(mu_);
        if (auto it = last_seen_.find(path); it != last_seen_.end()) seen = it->second.Content;
      }
      if (!seen.empty() && seen == other && !KeepsAddedLines(seen, *wrote, now)) {
        base_text = std::move(seen);
        other = *wrote;
      }
    }
    if (other == base_text || now == base_text || now == other) continue;
    // The file's text already holds every edit the other text made to the one in step (the lines
    // it added, in its order, and none it removed): nothing is left to merge. Merged all the
    // same, lines both texts added at one place came back in another order: a text the file
    // never held (read back from the engine's own write of a merge, the file's earlier save is
    // the other text). Its write refused by a save right then (an undo of a carried line), the
    // undo's import was merged with that reordering, and the undone line came back.
    if (a->Kind != tcf::kKindTool && KeepsAddedLines(base_text, other, now) &&
        KeepsRemovedLines(base_text, other, now)) {
      continue;
    }
    // Committed on the newest event whose text was merged: a fan-out's merge committed on top of
    // the import's event meanwhile is merged in as well, not taken back.
    bool committed = false;
    std::string merged_text;
    for (int attempt = 0; attempt < 4 && !committed; ++attempt) {
      auto head = cfg_.Store->LastEvent(a->Kind, id);
      if (!head || !head->Found) break;
      auto head_fc = FormatAndContent(a->Kind, head->Header);
      if (!head_fc) break;
      auto merged = MergeEdits(a->Kind, base_text, other, head_fc->second);
      if (!merged || *merged == head_fc->second) break;  // an overlap is found by the fan-out's
      committed = !CommitMerged(a->Kind, id, head->Header, *merged);
      if (committed) merged_text = std::move(*merged);
    }
    if (!committed) continue;
    if (done == MergeBack::kNone) done = MergeBack::kCommitted;
    const uint64_t mark = guard_->Mark(path);
    if (imp.Ad->Export(WithSeenDest(base::Background(), path, true), *cfg_.Store, id, path)) {
      guard_->Unmark(path, mark);
      continue;
    }
    if (!fingerprints_.RecordDestHashIfWritten(path, base::Sha256Hex(merged_text))) {
      // Saved right after the write (before it was looked at again): the file holds that save,
      // maybe made from its older text, and no merge. Taken for the merge, the save would count
      // as an edit of it that took out the other file's lines. It is imported as a change of its
      // own, and merged then.
      guard_->Unmark(path, mark);
      continue;
    }
    done = MergeBack::kWritten;
    // The file holds the other text with its own edits: the other file's next save, an edit of
    // that text, takes them (its undo among them) by the same steps, not by a merge against
    // the lines the two share, where a line this file took out counts as one the other added.
    NoteMergedOn(merged_text, other, {});
    NoteMergeSeen(merged_text);
  }
  return done;
}

base::Context Importer::WithSeenDest(const base::Context& ctx, const std::string& dest,
                                     bool recorded) {
  adapter::SeenDestination seen{dest, false, 0, 0, ""};
  const std::optional<DestFingerprint> fp = fingerprints_.Recorded(dest);
  struct stat st{};
  if (recorded && fp) {
    seen.Exists = true;
    seen.Size = fp->Size;
    seen.MtimeNsec = fp->MtimeNano;
  } else if (::stat(dest.c_str(), &st) == 0) {
    seen.Exists = true;
    seen.Size = st.st_size;
    seen.MtimeNsec = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  // Still as the engine's own last write left it: the writer knows its content by that write's
  // digest (the trust FingerprintUnlessWritten puts in size and time).
  if (seen.Exists && fp && fp->Written && fp->Size == seen.Size &&
      fp->MtimeNano == seen.MtimeNsec) {
    seen.Hash = fp->Hash;
  }
  return adapter::WithSeenDestination(ctx, std::move(seen));
}

bool Importer::RecentlyModified(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  const base::Time mtime = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return base::RealClock().Now().Sub(mtime) < debouncer_->QuietPeriod();
}

void Importer::RecordInStep(const std::string& path, const std::string& content,
                            const std::string& hash) {
  {
    std::lock_guard lock(mu_);
    last_seen_[path] = {content, hash, "", "", false};
    own_save_.erase(path);
  }
  SyncBases::Entry e{content, hash, "", "", false};
  // A copy the engine made stays one while the file holds the same bytes.
  if (auto old = bases_->Base(path);
      old && old->Copy && old->Content == content && !hash.empty() && old->Hash == hash) {
    e.Copy = true;
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = last_seen_artifact_.find(path); it != last_seen_artifact_.end()) {
      e.Kind = it->second.first;
      e.Artifact = it->second.second;
    }
  }
  if (base::Error err = bases_->SetBase(path, e); err && cfg_.Logger != nullptr) {
    cfg_.Logger->Warn("sync base not recorded", {{"path", path}, {"err", err}});
  }
}

std::optional<std::pair<adapter::Adapter*, std::string>> Importer::AbsorbOwnWrite(
    const std::string& dest, const tcf::Artifact& art, const std::string& content,
    const std::string& source_path, const std::optional<std::string>& earlier,
    std::string* read_back) {
  {
    std::lock_guard lock(mu_);
    own_save_.erase(dest);  // the file holds the engine's write now
    overwritten_.erase(dest);
  }
  struct stat st{};
  const bool emptied = !content.empty() && ::stat(dest.c_str(), &st) == 0 && st.st_size == 0;
  auto saving = [&]() -> std::optional<std::pair<adapter::Adapter*, std::string>> {
    // A save began since the write (read now, it may be half of it: a file truncated and not yet
    // written holds no text, also when that was so as the write's fingerprint was taken). The
    // write is what dest last held in step with the other files; the save's own settled import
    // carries it as an edit on top of that. Until then dest's artifact still holds the text from
    // before the write, which is no edit from elsewhere.
    std::pair<std::string, std::string> fed;
    {
      std::lock_guard lock(mu_);
      if (auto it = last_seen_artifact_.find(dest); it != last_seen_artifact_.end())
        fed = it->second;
    }
    if (fed.second.empty()) {
      if (auto b = bases_->Base(dest)) fed = {b->Kind, b->Artifact};
    }
    std::string head;
    if (!fed.second.empty()) {
      if (auto last = cfg_.Store->LastEvent(fed.first, fed.second); last && last->Found) {
        head = last->Header.Hash;
      }
    }
    {
      std::lock_guard lock(mu_);
      absorb_skipped_[dest] = head;
    }
    const std::optional<DestFingerprint> written = fingerprints_.Recorded(dest);
    RecordInStep(dest, content, written && !emptied ? written->Hash : std::string());
    if (source_path != dest) RecordSourceInStep(source_path, content);
    return std::nullopt;
  };
  if (emptied || fingerprints_.DestChangedUnderUs(dest)) return saving();
  auto [imp, fresh] = ImportOnly(dest, {art.Kind, art.ArtifactID}, content);
  if (read_back != nullptr) *read_back = imp.ReadDigest;
  // A save began between the look above and the read: as above.
  if (!imp.Handled && imp.Unsettled) return saving();
  // The hash of the file is known to be that of the write only when the import read back what
  // was written (the import takes it before reading). A save that landed right after the write
  // was imported just now, and its own settled event finds it imported: it goes out from here,
  // like any edit, and the hash stays unknown. (Read in the middle of a save, the rest of the
  // save changes the file again after the hash taken here, and its own import carries it.)
  std::string hash;
  std::optional<std::pair<adapter::Adapter*, std::string>> saved_after;
  std::string saved_kind;
  SyncBases::Entry read;
  std::string in_step = content;  // the text of the artifact's the file holds
  {
    std::lock_guard lock(mu_);
    auto it = last_seen_.find(dest);
    auto art = last_seen_artifact_.find(dest);
    if (it != last_seen_.end() && it->second.Content == content) {
      hash = it->second.Hash;
    } else if (it != last_seen_.end() && earlier && it->second.Content == *earlier) {
      // The write took the text from before an import committed a newer one: no save of the
      // user's, and the file holds that text in step.
      hash = it->second.Hash;
      in_step = *earlier;
    } else if (imp.Ad != nullptr && it != last_seen_.end() && art != last_seen_artifact_.end()) {
      saved_after.emplace(imp.Ad, art->second.second);
      saved_kind = art->second.first;
      read = it->second;
    }
  }
  RecordInStep(dest, in_step, hash);
  // Read back holding the write, and changed right after that read: the save that changed it is
  // read by its own settled import, which merges it (see MergeIntoSharedArtifact).
  if (saved_after && imp.Unsettled && saved_kind != tcf::kKindTool && !read.Content.empty() &&
      read.Content != in_step) {
    std::lock_guard lock(mu_);
    overwritten_[dest] = {in_step, read.Content};
  }
  if (saved_after) {
    // The write is still the text dest last held in step, but the file was last seen holding
    // what the import read of the save (its artifact's text now, also when the save was read in
    // the middle): once that is carried into the other files, dest holds it in step with them.
    // Else a later undo there would be merged against the write, and the save written back.
    if (auto now = ContentOf(saved_kind, saved_after->second)) {
      std::lock_guard lock(mu_);
      last_seen_[dest] = {*now, read.Content == *now ? read.Hash : std::string(), "", "", false};
    }
  }
  if (source_path != dest) RecordSourceInStep(source_path, in_step);
  if (!hash.empty()) {
    std::string own;
    {
      std::lock_guard lock(mu_);
      if (auto it = last_seen_artifact_.find(dest); it != last_seen_artifact_.end()) {
        own = it->second.second;
      }
    }
    ClearPairConflictInStep(art.ArtifactID, own);
  }
  return saved_after;
}

void Importer::RecordSourceInStep(const std::string& source_path, const std::string& content) {
  // The file the content came from holds it as well when that is what was read there last.
  if (source_path.empty()) return;
  SyncBases::Entry seen;
  {
    std::lock_guard lock(mu_);
    auto it = last_seen_.find(source_path);
    if (it == last_seen_.end() || it->second.Content != content) return;
    seen = it->second;
  }
  RecordInStep(source_path, seen.Content, seen.Hash);
}

std::unique_lock<std::recursive_mutex> Importer::Reconciling(const std::string& kind) {
  if (!Reconciled(kind)) return {};
  return std::unique_lock<std::recursive_mutex>(reconcile_mu_);
}

void Importer::ClearPairConflictInStep(const std::string& a, const std::string& b) {
  if (a == b) return;
  auto record = bases_->PairConflict(a);
  if (!record || bases_->PairConflict(b) != record) return;
  // Of three or more files, two in step leave the others' texts to be settled: the conflict
  // ends once every one holds the same text.
  const std::vector<std::string> members = bases_->PairMembers(*record);
  if (members.size() > 2) {
    auto art = core_.FindArtifact(a);
    if (!art) return;
    const std::optional<std::string> text = ContentOf(art->Kind, a);
    for (const auto& m : members) {
      if (!text || ContentOf(art->Kind, m) != text) return;
    }
  }
  if (cfg_.Conflicts != nullptr) (void)cfg_.Conflicts->Clear(*record);
  (void)bases_->ClearPairConflict(*record);
}

base::Error Importer::CommitMerged(const std::string& kind, const std::string& artifact_id,
                                   const tcf::Event& parent, const std::string& content) {
  auto fc = FormatAndContent(kind, parent);
  if (!fc) return base::Errorf("syncd: artifact {}: payload does not decode", artifact_id);
  auto payload = Payload(kind, fc->first, content);
  if (!payload) return payload.error();
  auto head = cfg_.Store->LastEvent(kind, artifact_id);
  if (!head) return head.error();
  // The merge holds parent's text. An import of the artifact's own file may have committed a
  // newer text meanwhile (the watcher's import takes no lock of the fan-out): put on top of it,
  // the merge would undo that save, and be written over it into the file. It is not committed;
  // that import's own fan-out merges again from its text. The append checks the parent too.
  if (head->Found && head->Header.Hash != parent.Hash) {
    return base::Errorf("syncd: artifact {} changed while its edits were merged; not committed",
                        artifact_id);
  }
  tcf::Event ev;
  ev.EventID = tcf::NewID();
  ev.ArtifactID = artifact_id;
  ev.Type = tcf::kEventTypeUpdate;
  ev.Timestamp = clock_->Now().UTC();
  // The agent of the newest edit: the merge is no other agent's edit of the artifact.
  ev.Provenance.SourceAgent = parent.Provenance.SourceAgent;
  ev.Provenance.DeviceID = parent.Provenance.DeviceID;
  ev.Payload = std::move(*payload);
  ev.EventTags = {kMergedEditsTag};
  // After a baseline the branch's head is the event it aligned with, not the baseline itself.
  ev.ParentHash = tcf::HeadLeftBy(parent);
  if (base::Error err = cfg_.Store->AppendEventWithRefreshedParent(kind, std::move(ev))) return err;
  // The head its source file's next import compares with: an unchanged file is no edit.
  RefreshSourcePathHeads(ReadRecords({artifact_id}));
  if (cfg_.Logger != nullptr) {
    cfg_.Logger->Info("merged edits made in two places",
                      {{"artifact", artifact_id}, {"merged", ContentDigest(content)}});
  }
  return {};
}

std::optional<std::string> MergeEdits(const std::string& kind, const std::string& base_text,
                                      const std::string& incoming, const std::string& current) {
  if (kind == tcf::kKindTool) return MergeServerSets(base_text, incoming, current);
  auto merged = MergeText(base_text, incoming, current);
  // Taking incoming whole loses nothing of current's only when it keeps current's removals too:
  // a removal there (an undo) is an edit, and incoming must not bring the lines back.
  if (!merged && KeepsAddedLines(base_text, current, incoming) &&
      KeepsRemovedLines(base_text, current, incoming)) {
    merged = incoming;
  }
  return merged;
}

void Importer::HoldFanOut() {
  std::lock_guard lock(held_mu_);
  holding_ = true;
}

void Importer::ReleaseFanOut(const base::Context& ctx) {
  std::vector<HeldCommit> held;
  {
    std::lock_guard lock(held_mu_);
    holding_ = false;
    held.swap(held_);
  }
  for (const auto& h : held) {
    if (ctx.Done()) return;
    auto art = core_.FindArtifact(h.ArtifactID);
    if (!art) continue;
    // As the import would have fanned it out: from the file that was read. The artifact's own
    // file, when another file fed the change, is a destination like any other.
    FanOutOptions o;
    o.SourcePath = h.Path;
    o.ContextDir = base::filepath::Dir(h.Path);
    if (art->Scope == tcf::kScopeProject && art->Project) o.ContextDir = art->Project->Path;
    (void)fan_out_->FanOutWithOptions(ctx, h.Ad, {h.ArtifactID}, o);
  }
}

}  // namespace torvelin::syncd
