// Destination reconcile: the write of an artifact into another agent's file, decided against
// what the file holds (see reconcile.cpp for the import side).

#include <algorithm>
#include <map>

#include "internal/base/text.h"
#include "internal/sync/importer.h"
#include "internal/sync/reconcile_texts.h"
#include "internal/sync/text_merge.h"

namespace torvelin::syncd {

std::optional<DestFingerprint> Importer::UntouchedSinceInStep(
    const std::string& dest, const std::optional<SyncBases::Entry>& base_entry) {
  if (!base_entry || base_entry->Hash.empty()) return std::nullopt;
  // As the engine last wrote it, it is not read again: its recorded hash holds. A file last read
  // holding other bytes was saved again: back to its text in step (an undo), it is read first
  // like any save.
  auto fp = fingerprints_.FingerprintUnlessWritten(dest);
  if (!fp || fp->Hash != base_entry->Hash) return std::nullopt;
  if (const std::string seen = LastSeenHash(dest); !seen.empty() && seen != fp->Hash) {
    return std::nullopt;
  }
  return fp;
}

bool Importer::UnchangedSinceRead(const tcf::Artifact& art, const std::string& dest) {
  // Each read of the artifact's own file is committed to the artifact, so a file still holding
  // what it was last read holding holds a text of the artifact's history, and the head moved on
  // from it (an edit from another device). It is written as it is; read again first, its older
  // text would be committed on top of the newer head as an edit nobody made.
  std::string seen;
  {
    std::lock_guard lock(mu_);
    auto owner = last_seen_artifact_.find(dest);
    if (owner == last_seen_artifact_.end() || owner->second.second != art.ArtifactID) return false;
    auto it = last_seen_.find(dest);
    if (it == last_seen_.end()) return false;
    seen = it->second.Hash;
  }
  if (seen.empty() || bases_->PairConflict(art.ArtifactID)) return false;
  auto fp = DestFingerprints::FingerprintDest(dest);
  if (!fp || fp->Hash != seen) return false;
  fingerprints_.RecordDestFingerprint(dest, *fp);
  return true;
}

bool Importer::OlderTextOfFile(const tcf::Artifact& art, const std::string& incoming,
                               const std::optional<SyncBases::Entry>& base_entry) {
  // Another device's artifact that no file here feeds, whose text is one the file's own artifact
  // held before the text the file holds in step, and whose history never held that newer text:
  // it is behind (that device missed the edit and sent its older head again), not an edit. It
  // is not written, and no conflict is made of it.
  if (!art.SourcePath.empty() || !base_entry || base_entry->Apart || base_entry->Hash.empty() ||
      base_entry->Kind != art.Kind || base_entry->Artifact.empty() ||
      base_entry->Artifact == art.ArtifactID || base_entry->Content == incoming) {
    return false;
  }
  return RecentlyHeld(art.Kind, base_entry->Artifact, incoming) &&
         !RecentlyHeld(art.Kind, art.ArtifactID, base_entry->Content);
}

bool Importer::AcrossConflict(const std::string& incoming_id, const std::string& dest_id) {
  if (dest_id.empty() || dest_id == incoming_id) return false;
  return bases_->PairConflict(incoming_id) != bases_->PairConflict(dest_id);
}

bool Importer::HoldsNewerText(const tcf::Artifact& art, const std::string& dest) {
  if (!Reconciled(art.Kind)) return false;
  const std::optional<SyncBases::Entry> base_entry = bases_->Base(dest);
  // Held apart in a conflict, each file keeps its own text: not one text in step.
  if (!base_entry || base_entry->Hash.empty() || base_entry->Apart ||
      base_entry->Kind != art.Kind || base_entry->Artifact.empty() ||
      base_entry->Artifact == art.ArtifactID) {
    return false;
  }
  // A file still as the engine last wrote it is not read again: its hash is the one recorded.
  auto fp = fingerprints_.FingerprintUnlessWritten(dest);
  if (!fp || fp->Hash != base_entry->Hash) return false;  // changed since: reconciled on writing
  auto mine = cfg_.Store->LastEvent(art.Kind, art.ArtifactID);
  auto held = cfg_.Store->LastEvent(art.Kind, base_entry->Artifact);
  if (!mine || !mine->Found || !held || !held->Found) return false;
  auto mine_fc = FormatAndContent(art.Kind, mine->Header);
  auto held_fc = FormatAndContent(art.Kind, held->Header);
  if (!mine_fc || !held_fc || mine_fc->second == base_entry->Content ||
      held_fc->second != base_entry->Content) {
    return false;
  }
  // Events of two artifacts (often of two devices) share no chain: their recorded times order
  // them. A tie is no newer text.
  return held->Header.Timestamp.After(mine->Header.Timestamp);
}

void Importer::RecordPairConflict(const std::string& kind, const std::string& record_id,
                                  const std::string& other_id, const tcf::Event& theirs,
                                  const tcf::Event& ours, const std::string& dest,
                                  const std::map<std::string, std::string>& agents) {
  if (cfg_.Conflicts == nullptr) return;
  // One conflict stands for every file whose text could not be merged with another's: a third
  // agent's file that overlaps one of the pair joins its conflict (two conflicts that meet become
  // one, under the older ID). It keeps its ID for its life, whatever file is edited meanwhile,
  // and its heads are the files' texts as they are now.
  const std::optional<std::string> in_a = bases_->PairConflict(record_id);
  const std::optional<std::string> in_b = bases_->PairConflict(other_id);
  std::string id = std::min(record_id, other_id);
  if (in_a && in_b) {
    id = std::min(*in_a, *in_b);
  } else if (in_a || in_b) {
    id = in_a ? *in_a : *in_b;
  }
  std::vector<std::string> members;
  for (const auto& group : {in_a, in_b}) {
    if (!group) continue;
    for (auto& m : bases_->PairMembers(*group)) members.push_back(std::move(m));
  }
  members.push_back(record_id);
  members.push_back(other_id);
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  // The record's own artifact's head first, then the others in ID order: a head keeps its place
  // while the conflict lasts.
  std::stable_partition(members.begin(), members.end(),
                        [&](const std::string& m) { return m == id; });
  auto stored = cfg_.Conflicts->Get(id);
  // Each head is named by the agent whose file holds it (the newest event may be a merge or a
  // carry the engine made there from another agent's edit): the agent this decision read it
  // through, else the one named when it was recorded, else the owner of its file.
  auto head_of = [&](const std::string& m, const tcf::Event& ev) {
    ConflictHead h = ConflictHeadFromEvent(ev);
    if (auto it = agents.find(m); it != agents.end() && !it->second.empty()) {
      h.SourceAgent = it->second;
      return h;
    }
    if (stored) {
      for (const auto& old : stored->Heads) {
        if (old.EventID == h.EventID) return old;
      }
    }
    if (auto art = core_.FindArtifact(m); art && !art->SourcePath.empty()) {
      if (std::string agent = core_.AgentForPath(art->SourcePath); !agent.empty()) {
        h.SourceAgent = std::move(agent);
      }
    }
    return h;
  };
  Conflict c{id, kind, {}};
  if (record_id == other_id) {
    // Two edits of one artifact's file: its two texts.
    c.Heads = {head_of(record_id, theirs), head_of(record_id, ours)};
  } else {
    for (const auto& m : members) {
      auto last = cfg_.Store->LastEvent(kind, m);
      if (last && last->Found) c.Heads.push_back(head_of(m, last->Header));
    }
  }
  const bool same =
      stored && stored->Heads.size() == c.Heads.size() &&
      std::equal(c.Heads.begin(), c.Heads.end(), stored->Heads.begin(),
                 [](const ConflictHead& x, const ConflictHead& y) { return x.SameHead(y); });
  if (!same) (void)cfg_.Conflicts->Record(c);
  for (const auto& group : {in_a, in_b}) {
    if (group && *group != id) (void)cfg_.Conflicts->Clear(*group);
  }
  for (const auto& m : members) {
    if (bases_->PairConflict(m) != id) (void)bases_->SetPairConflict(m, id, id);
  }
  if (!stored && cfg_.Logger != nullptr) {
    cfg_.Logger->Warn("edits in two agents overlap; conflict recorded",
                      {{"artifact", id}, {"path", dest}});
  }
}

std::optional<std::string> Importer::DivergedBase(const tcf::Artifact& art,
                                                  const std::string& incoming,
                                                  const std::optional<SyncBases::Entry>& base_entry,
                                                  const std::optional<SyncBases::Entry>& src_entry,
                                                  bool apart) {
  // A merge the engine made from dest's text (the source file's save merged with what its
  // artifact had taken from dest's) is an edit of that text, also where the source file holds it
  // now: merged against what both held, a line it removed (an undo) would count as one dest added.
  if (SavedOverCopy(art.Kind, src_entry, incoming)) return std::string();
  if (base_entry && src_entry && src_entry->Content != base_entry->Content && !apart &&
      !base_entry->Artifact.empty()) {
    // The user's resolution of a conflict that held dest out (dest kept the text it held in step
    // with the members before their edits, and may have been edited since): the chosen text
    // replaces the members' edits of that text. Merged against the lines the two share instead,
    // the line the user replaced in every member would count as one dest added, and come back.
    if (auto under = BaseUnderResolution(art.Kind, art.ArtifactID, base_entry->Artifact)) {
      return under;
    }
  }
  if (base_entry && src_entry && src_entry->Content != base_entry->Content &&
      !(!apart && art.Kind != tcf::kKindTool && src_entry->Content == incoming &&
        MergedFrom(art.Kind, art.ArtifactID, base_entry->Content))) {
    return apart                        ? std::string()
           : art.Kind == tcf::kKindTool ? CommonServers(src_entry->Content, base_entry->Content)
                                        : CommonLines(src_entry->Content, base_entry->Content);
  }
  if (!src_entry && art.SourcePath.empty() && base_entry && !base_entry->Apart &&
      base_entry->Content != incoming && base_entry->Kind == art.Kind &&
      !base_entry->Artifact.empty() && base_entry->Artifact != art.ArtifactID &&
      !RecentlyHeld(art.Kind, art.ArtifactID, base_entry->Content)) {
    // An artifact no file here feeds (another device's) whose history never held what dest last
    // held in step: its text is no edit of dest's (both devices edited meanwhile), and replacing
    // dest by it would take out dest's edits. The two are merged against the last text both held;
    // with none (each device read its own file before they met), against nothing: kept apart,
    // each file taking the lines the other adds, not replaced.
    return LastCommonContent(art.Kind, art.ArtifactID, base_entry->Artifact)
        .value_or(std::string());
  }
  return std::nullopt;
}

std::optional<std::string> Importer::HeldWhenMerged(
    const tcf::Artifact& art, const std::string& incoming, const std::string& current,
    const std::string& dest, const std::optional<SyncBases::Entry>& base_entry,
    const std::optional<SyncBases::Entry>& src_entry) {
  // One side's text is a merge the engine made from the other file's text, against what that
  // file held in step, and its write there was held or refused (the file was being saved) and
  // nothing was written there since: the file's text now is an edit of what it held when the
  // merge was made, not of the older text in step. Against the older text, a line that file's
  // user took out after the merge was made (an undo) would count as one the merge added, and
  // come back.
  if (art.Kind == tcf::kKindTool) return std::nullopt;
  // Nothing was written there since: the file still holds in step what it held then.
  auto still = [](const std::optional<HeldThen>& held,
                  const std::optional<SyncBases::Entry>& entry) {
    return held && entry && held->Text != entry->Content && held->InStep == entry->Content;
  };
  if (auto held = MergeHeldBy(incoming, dest); still(held, base_entry)) return held->Text;
  if (!art.SourcePath.empty()) {
    if (auto held = MergeHeldBy(current, art.SourcePath); still(held, src_entry)) {
      return held->Text;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Importer::MergeDestination(
    const tcf::Artifact& art, const MergeTexts& t, const std::optional<std::string>& diverged,
    bool apart, const std::optional<SyncBases::Entry>& base_entry,
    const std::optional<SyncBases::Entry>& src_entry, bool from_held,
    std::optional<std::string>& merged_on) {
  const std::string& merge_base = t.Base;
  const std::string& incoming = t.Incoming;
  const std::string& current = t.Current;
  std::optional<std::string> merged;
  if (diverged && !from_held && !apart && art.Kind != tcf::kKindTool && base_entry && src_entry &&
      !SavedOverCopy(art.Kind, src_entry, incoming) &&
      !SavedOverCopy(art.Kind, base_entry, current)) {
    auto catch_up = [](const std::vector<std::string>& chain, std::string text) {
      std::optional<std::string> out = std::move(text);
      for (size_t i = 1; out && i < chain.size(); ++i)
        out = MergeText(chain[i - 1], chain[i], *out);
      return out;
    };
    if (auto chain = MergesFrom(base_entry->Content, src_entry->Content); !chain.empty()) {
      // Dest missed the merge its source file holds.
      if (auto cur = catch_up(chain, current)) {
        merged = MergeEdits(art.Kind, src_entry->Content, incoming, *cur);
        merged_on = src_entry->Content;
      }
    } else if (auto back = MergesFrom(src_entry->Content, base_entry->Content); !back.empty()) {
      // The source file missed the merge dest holds.
      if (auto inc = catch_up(back, incoming)) {
        merged = MergeEdits(art.Kind, base_entry->Content, *inc, current);
        merged_on = base_entry->Content;
      }
    }
    if (!merged) merged_on.reset();
  }
  if (!merged) merged = MergeEdits(art.Kind, merge_base, incoming, current);
  if (!merged_on && !diverged && base_entry && merge_base == base_entry->Content) {
    merged_on = merge_base;
  }
  // A merge is committed to the incoming artifact and written from it: one holding a server of
  // the other side that refers to a secret cannot be (the secret is stored under the other
  // artifact), and counts as an overlap.
  if (merged && *merged != current && *merged != incoming &&
      !RefersToOwnSecrets(art.Kind, *merged, incoming)) {
    merged.reset();
  }
  return merged;
}

void Importer::KeepBothAroundOverlap(DestDecision& d, const tcf::Artifact& art,
                                     const std::string& own_id, const MergeTexts& t,
                                     const std::optional<SyncBases::Entry>& src_entry,
                                     const std::optional<SyncBases::Entry>& base_entry,
                                     const std::string& dest, adapter::Adapter* dest_ad,
                                     adapter::Adapter* source, bool dest_changed) {
  const std::string& merge_base = t.Base;
  const std::string& incoming = t.Incoming;
  const std::string& current = t.Current;
  if (art.Kind != tcf::kKindTool && merge_base.empty()) {
    // Nothing both texts held: each file keeps its own, and takes the lines the other adds.
    CarryApart(art, own_id, src_entry, base_entry, incoming, current, dest, dest_ad);
    if (dest_changed) {
      d.FollowUpID = own_id;  // dest's own change goes across as well
      d.FollowUpAd = dest_ad;
    }
  } else if (WriteAroundOverlap(art.Kind, own_id, merge_base, incoming, current, dest, dest_ad) &&
             WriteAroundOverlap(art.Kind, art.ArtifactID, merge_base, current, incoming,
                                art.SourcePath, source)) {
    // Both files now hold the two edits outside the overlap.
    if (art.Kind == tcf::kKindTool) {
      // That, with the overlap as it was, is what they hold in common, and the base their
      // next merge is made against (a server is one item: an edit of another server is no
      // overlap of the next merge).
      if (auto common = MergeServerSetsKeepingBase(merge_base, incoming, current)) {
        (void)bases_->SetBase(dest, {*common, "", art.Kind, own_id});
        (void)bases_->SetBase(art.SourcePath, {*common, "", art.Kind, art.ArtifactID});
      }
    } else {
      // Texts are held apart from here on, each file with its own text of the overlap: a line
      // added right beside the overlap would be part of it in any later merge against the
      // text both held, and in a short text every line is beside it. Held apart, each line
      // either file adds goes into the other, anchored on the lines both share, until the
      // user joins the two texts in one file.
      auto dest_now = MergeTextKeepingTheirs(merge_base, incoming, current);
      auto src_now = MergeTextKeepingTheirs(merge_base, current, incoming);
      if (dest_now && src_now) {
        (void)bases_->SetBase(dest, {*dest_now, "", art.Kind, own_id, true});
        (void)bases_->SetBase(art.SourcePath, {*src_now, "", art.Kind, art.ArtifactID, true});
      }
    }
  }
}

std::optional<tcf::FoundEvent> Importer::IncomingHead(DestDecision& d, const tcf::Artifact& art) {
  if (!Reconciled(art.Kind)) return std::nullopt;
  if (SupersededSkill(art)) {
    d.Action = DestAction::kSkip;
    return std::nullopt;
  }
  auto last = cfg_.Store->LastEvent(art.Kind, art.ArtifactID);
  if (!last || !last->Found) return std::nullopt;
  auto fc = FormatAndContent(art.Kind, last->Header);
  if (!fc) return std::nullopt;
  const std::string& incoming = fc->second;
  d.Reconciled = incoming;
  if (Debugging()) d.IncomingDigest = ContentDigest(incoming);
  if (art.Kind == tcf::kKindMemory && base::TrimSpace(incoming).empty()) {
    // An export never empties a memory file (an emptied file is a delete, and deletes are not
    // carried; or it was read in the middle of a save): nothing is written, and the file's
    // state in step stays as it was.
    d.Action = DestAction::kSkip;
    return std::nullopt;
  }
  return std::move(*last);
}

std::string Importer::LastSeenHash(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = last_seen_.find(path);
  return it != last_seen_.end() ? it->second.Hash : std::string();
}

bool Importer::ImportDestFirst(DestDecision& d, const std::string& dest, PrimaryImport& imp,
                               std::vector<std::string>& fresh) {
  auto held = [&](base::Error err) {
    d.Action = DestAction::kHeld;
    d.Err = std::move(err);
    return false;
  };
  // The file changed since it was last in step (or was never): the store must hold what it
  // holds now before anything replaces it. A file changed within the quiet period may be in the
  // middle of a save (read now, half of it would count as removed): the write is retried later.
  // (Not when it is as the engine itself last wrote or read it.)
  const bool as_seen = fingerprints_.DestHashKnown(dest) && !fingerprints_.DestChangedUnderUs(dest);
  if (RecentlyModified(dest) && !as_seen) {
    d.Retry = true;
    return held(base::Errorf("syncd: {} is being saved; written once it settles", dest));
  }
  std::tie(imp, fresh) = ImportOnly(dest);
  if (!imp.Handled && !imp.Unsettled) {
    return held(base::Errorf("syncd: {} could not be imported first; not overwritten", dest));
  }
  if (imp.Unsettled || (RecentlyModified(dest) && !as_seen)) {
    // Saved while it was read (or from right after the look above): decided again once it
    // settles; what was read goes out as well (a later settled import of the same text would
    // find nothing new).
    if (!fresh.empty()) {
      d.FollowUpID = fresh.front();
      d.FollowUpAd = imp.Ad;
    }
    d.Retry = true;
    return held(base::Errorf("syncd: {} is being saved; written once it settles", dest));
  }
  return true;
}

std::string Importer::OwnArtifactOf(const tcf::Artifact& art, const std::vector<std::string>& ids) {
  std::string own_id;
  for (const auto& id : ids) {
    if (id == art.ArtifactID) return id;
    if (own_id.empty() && cfg_.Store->ReadArtifact(art.Kind, id)) own_id = id;
  }
  return own_id;
}

Importer::DestDecision Importer::ReconcileDestination(
    adapter::Adapter* ad, const tcf::Artifact& art, const std::string& dest,
    adapter::Adapter* source, const std::optional<SyncBases::Entry>* src_before) {
  (void)ad;
  DestDecision d;
  std::optional<tcf::FoundEvent> last = IncomingHead(d, art);
  if (!last) return d;
  // A file not made yet, or one that holds nothing of this kind yet (a template without the
  // section the agent's sync writes), lies outside every conflict: it takes neither side of an
  // open one, and gets the resolved text.
  auto new_to_kind = [&] {
    if (Reconciled(art.Kind) && bases_->PairConflict(art.ArtifactID)) {
      d.Action = DestAction::kHeld;
      d.PairConflict = true;
      d.Err = base::Errorf(
          "syncd: {} is held apart by an open conflict; written once it is resolved", dest);
    }
    return d;
  };
  if (!Exists(dest)) return new_to_kind();
  const std::string incoming = *d.Reconciled;
  const bool debugging = Debugging();
  const std::optional<SyncBases::Entry> base_entry = bases_->Base(dest);
  // The text the incoming content was edited from is what its own file last held in step. When
  // that is not what dest last held in step (a write into one of them failed, or only part of a
  // merge went across), the incoming text is no edit of dest's: the two are merged against what
  // both texts held, and an untouched dest is not simply replaced.
  std::optional<SyncBases::Entry> src_entry;
  if (!art.SourcePath.empty() && art.SourcePath != dest) {
    src_entry = src_before != nullptr ? *src_before : bases_->Base(art.SourcePath);
  }
  if (src_entry && src_entry->Content != incoming) {
    std::lock_guard lock(mu_);
    if (absorb_skipped_.contains(art.SourcePath)) {
      // The engine's last write into the source file was not read back (a save began right
      // after it): the artifact still holds its text from before that write, older than what
      // the file held in step (a write of it held earlier and made now would take back what the
      // write brought, an undo too). The save's own import carries the file's text.
      d.Action = DestAction::kSkip;
      return d;
    }
  }
  // Kept apart since a conflict of two texts that had nothing in common to merge against: no
  // text is their base; only a text holding every line of the other (the user joined them)
  // merges, and lines added since go across beside the lines both share.
  const bool apart = art.Kind != tcf::kKindTool && base_entry && base_entry->Apart && src_entry &&
                     src_entry->Apart;
  if (OlderTextOfFile(art, incoming, base_entry)) {
    d.Action = DestAction::kSkip;
    return d;
  }
  const std::optional<std::string> diverged =
      DivergedBase(art, incoming, base_entry, src_entry, apart);
  auto held = [&](base::Error err) {
    d.Action = DestAction::kHeld;
    d.Err = std::move(err);
    return d;
  };
  // Across the bounds of an open conflict nothing is merged or written (see AcrossConflict); an
  // overlap found there still joins the conflict.
  auto held_apart = [&] {
    d.PairConflict = true;
    return held(base::Errorf(
        "syncd: {} is held apart by an open conflict; written once it is resolved", dest));
  };
  if (!diverged && dest == art.SourcePath && UnchangedSinceRead(art, dest)) return d;
  if (!diverged) {
    if (auto fp = UntouchedSinceInStep(dest, base_entry)) {
      // Untouched since it was last in step: written as it is now, and only so.
      if (AcrossConflict(art.ArtifactID, base_entry->Artifact)) return held_apart();
      fingerprints_.RecordDestFingerprint(dest, *fp);
      return d;
    }
  }
  const std::string base_text = base_entry ? base_entry->Content : std::string();

  PrimaryImport imp;
  std::vector<std::string> fresh;
  if (!ImportDestFirst(d, dest, imp, fresh)) return d;
  const std::string own_id = OwnArtifactOf(art, imp.Ids);
  if (own_id.empty()) return new_to_kind();  // nothing of this kind in the file yet
  auto now = cfg_.Store->LastEvent(art.Kind, own_id);
  if (!now || !now->Found) return d;
  auto now_fc = FormatAndContent(art.Kind, now->Header);
  if (!now_fc) return d;
  const std::string current = now_fc->second;
  if (debugging) d.ReadDigest = ContentDigest(current);
  const bool same_artifact = own_id == art.ArtifactID;
  const bool across = AcrossConflict(art.ArtifactID, own_id);
  if (current == incoming) {
    // The same text on both sides of a conflict's bounds is no text in step: a member file
    // recorded in step with it would no longer be held apart.
    if (across) return held_apart();
    d.Action = DestAction::kInStep;
    RecordInStep(dest, incoming, LastSeenHash(dest));
    if (art.SourcePath != dest) RecordSourceInStep(art.SourcePath, incoming);
    ClearPairConflictInStep(art.ArtifactID, own_id);
    return d;
  }
  std::string merge_base = diverged.value_or(base_text);
  if (SavedOverCopy(art.Kind, base_entry, current)) merge_base.clear();
  if (!base_entry && !same_artifact) {
    if (auto common = LastCommonContent(art.Kind, art.ArtifactID, own_id)) merge_base = *common;
  }
  // Blank lines alone are no text the two held: the texts are held apart as with no base.
  if (art.Kind != tcf::kKindTool && !HoldsText(merge_base)) merge_base.clear();
  if (!same_artifact && !fresh.empty()) {
    // A change of the user's that no watcher event has brought yet: it goes out as well.
    d.FollowUpID = own_id;
    d.FollowUpAd = imp.Ad;
  }
  const std::optional<std::string> held_then =
      same_artifact || apart ? std::nullopt
                             : HeldWhenMerged(art, incoming, current, dest, base_entry, src_entry);
  if (held_then) merge_base = *held_then;
  if (!same_artifact && (base_entry || merge_base != base_text) && current == merge_base &&
      !diverged && !held_then) {
    return across ? held_apart() : d;
  }

  // The one text in step is a merge this run's fan-out made against the other (written into one
  // file, its write into the other found that file saved again): the older text is what both
  // files held, and the side that missed the merge takes its edits first. Merged against the
  // lines the two share instead, a line the merge took out (an undo) counted as one the other
  // file added, and came back into both.
  std::optional<std::string> merged_on;  // the text a merge made here was made against
  std::optional<std::string> merged =
      MergeDestination(art, {merge_base, incoming, current}, diverged, apart, base_entry, src_entry,
                       held_then.has_value(), merged_on);
  if (held_then && merged && base_entry) merged_on = base_entry->Content;
  if (!merged) {
    // Edits of the same lines (or servers): both files keep their text there, and the conflict
    // says so. Nothing outside the overlap waits for the user: each file takes the other's edits
    // around it.
    d.FollowUpID.clear();
    if (!same_artifact) {
      KeepBothAroundOverlap(d, art, own_id, {merge_base, incoming, current}, src_entry, base_entry,
                            dest, imp.Ad, source, !fresh.empty());
    }
    // Recorded with the texts the files hold now (each took the other's edits around the
    // overlap).
    std::map<std::string, std::string> agents;
    if (source != nullptr) agents[art.ArtifactID] = source->Name();
    if (imp.Ad != nullptr) agents[own_id] = imp.Ad->Name();
    RecordPairConflict(art.Kind, art.ArtifactID, own_id, now->Header, last->Header, dest, agents);
    d.PairConflict = true;
    return held(base::Errorf("syncd: {} and {} were both edited; kept both and recorded a conflict",
                             art.SourcePath, dest));
  }
  // A merge across a conflict's bounds is made against a text the member file no longer holds
  // in step with the other side (it holds its own text apart): the line the user replaced there
  // would come back beside both new ones.
  if (across) return held_apart();
  if (*merged == current) {
    // The file already holds both edits: its content goes out from there.
    d.Action = same_artifact ? DestAction::kHeld : DestAction::kInStep;
    if (same_artifact) {
      d.Err = base::Errorf("syncd: {} changed since the last write; not overwritten", dest);
    }
    d.FollowUpID = own_id;
    d.FollowUpAd = imp.Ad;
    return d;
  }
  if (*merged == incoming && !same_artifact) return d;
  if (debugging) d.MergedDigest = ContentDigest(*merged);
  // The merge (or, for one artifact, the incoming text again) becomes the artifact's newest
  // content: written into dest by the caller, and into the artifact's other files.
  // For one artifact the merge was made with the text just imported from dest.
  if (base::Error err = CommitMerged(art.Kind, art.ArtifactID,
                                     same_artifact ? now->Header : last->Header, *merged)) {
    d.Retry = true;
    return held(err);
  }
  d.Reconciled = *merged;
  if (!same_artifact) {
    // Each file's text the merge took in: the one it was just read holding, and the source
    // file's when the incoming text is what it was last read holding; with what each held in
    // step then.
    std::map<std::string, HeldThen> held_by{
        {dest, {current, base_entry ? base_entry->Content : std::string()}}};
    if (!art.SourcePath.empty()) {
      std::lock_guard lock(mu_);
      if (auto it = last_seen_.find(art.SourcePath);
          it != last_seen_.end() && it->second.Content == incoming) {
        held_by.emplace(art.SourcePath,
                        HeldThen{incoming, src_entry ? src_entry->Content : std::string()});
      }
    }
    NoteMergedOn(*merged, merged_on, std::move(held_by));
  }
  if (same_artifact) {
    d.FollowUpID = own_id;
    d.FollowUpAd = imp.Ad;
    return d;
  }
  d.FollowUpID.clear();
  WriteMergeIntoSource(art, *merged, dest, source);
  return d;
}

void Importer::WriteMergeIntoSource(const tcf::Artifact& art, const std::string& merged,
                                    const std::string& dest, adapter::Adapter* source) {
  const std::string src = art.SourcePath;
  // src as it is now is taken before the check that it is as last seen: a save landing after
  // the check is then caught by the export's own check before its rename.
  const base::Context src_ctx =
      src.empty() ? base::Background() : WithSeenDest(base::Background(), src, false);
  // Not while another thread imports src: read in the middle of this write, its text from
  // before it would be committed on top of the merge (that import merges and fans out itself).
  PathHold src_hold;
  if (source != nullptr && !src.empty() && src != dest && src_hold.Take(source_path_locks_, src) &&
      !fingerprints_.DestChangedUnderUs(src)) {
    const uint64_t mark = guard_->Mark(src);
    if (base::Error err = source->Export(src_ctx, *cfg_.Store, art.ArtifactID, src)) {
      guard_->Unmark(src, mark);
    } else {
      fingerprints_.RecordDestHash(src);
      (void)AbsorbOwnWrite(src, art, merged, "");
    }
  }
}

bool Importer::WriteAroundOverlap(const std::string& kind, const std::string& artifact_id,
                                  const std::string& base_text, const std::string& from,
                                  const std::string& keep, const std::string& path,
                                  adapter::Adapter* ad) {
  // path holds keep, the text of artifact_id; it takes from's edits where they do not overlap
  // keep's (the overlap itself is decided against the text both last held).
  PathHold hold;  // as in WriteMergeIntoSource
  if (ad == nullptr || path.empty() || !Exists(path) || !hold.Take(source_path_locks_, path) ||
      fingerprints_.DestChangedUnderUs(path))
    return false;
  auto next = kind == tcf::kKindTool ? MergeServerSetsKeepingTheirs(base_text, from, keep)
                                     : MergeTextKeepingTheirs(base_text, from, keep);
  if (!next) return false;
  return WriteInsteadOfKept(kind, artifact_id, keep, *next, path, ad);
}

bool Importer::WriteInsteadOfKept(const std::string& kind, const std::string& artifact_id,
                                  const std::string& keep, const std::string& next,
                                  const std::string& path, adapter::Adapter* ad) {
  if (next == keep) return true;
  if (!RefersToOwnSecrets(kind, next, keep)) return false;
  auto head = cfg_.Store->LastEvent(kind, artifact_id);
  if (!head || !head->Found) return false;
  auto fc = FormatAndContent(kind, head->Header);
  if (!fc || fc->second != keep) return false;  // moved on meanwhile
  if (base::Error err = CommitMerged(kind, artifact_id, head->Header, next)) return false;
  const uint64_t mark = guard_->Mark(path);
  if (base::Error err = ad->Export(WithSeenDest(base::Background(), path, true), *cfg_.Store,
                                   artifact_id, path)) {
    guard_->Unmark(path, mark);
    return false;
  }
  if (!fingerprints_.RecordDestHashIfWritten(path, base::Sha256Hex(next))) {
    // Saved right after the write: that save is imported as a change of its own.
    guard_->Unmark(path, mark);
    return false;
  }
  auto fp = fingerprints_.Recorded(path);
  if (auto e = bases_->Base(path); e && !e->OwnSave.empty()) {
    e->OwnSave.clear();
    (void)bases_->SetBase(path, *e);
  }
  std::lock_guard lock(mu_);
  own_save_.erase(path);
  last_seen_[path] = {next, fp ? fp->Hash : std::string(), "", "", false};
  last_seen_artifact_[path] = {kind, artifact_id};
  return true;
}

void Importer::CarryApart(const tcf::Artifact& art, const std::string& own_id,
                          const std::optional<SyncBases::Entry>& src_entry,
                          const std::optional<SyncBases::Entry>& dest_entry,
                          const std::string& incoming, const std::string& current,
                          const std::string& dest, adapter::Adapter* ad) {
  // Recorded apart already: the lines incoming added to its file's recorded text are new since
  // the conflict. At the conflict itself nothing is new yet.
  const bool apart = src_entry && src_entry->Apart && dest_entry && dest_entry->Apart;
  const std::string& from = apart ? src_entry->Content : incoming;
  const std::string& dest_own = apart ? dest_entry->Content : current;
  auto carry = art.Kind == tcf::kKindSkill ? CarryAddedSkillLines : CarryAddedLines;
  std::optional<std::string> next = carry(from, incoming, current);
  if (!next) return;
  if (*next != current) {
    if (ad == nullptr || !Exists(dest) || fingerprints_.DestChangedUnderUs(dest) ||
        !WriteInsteadOfKept(art.Kind, own_id, current, *next, dest, ad)) {
      return;  // tried again with the next change of either file
    }
  }
  // dest's own text with what was carried into it: its edits made meanwhile are still new.
  std::optional<std::string> dest_now = carry(from, incoming, dest_own);
  (void)bases_->SetBase(dest, {dest_now.value_or(*next), "", art.Kind, own_id, true});
  if (!art.SourcePath.empty()) {
    (void)bases_->SetBase(art.SourcePath, {incoming, "", art.Kind, art.ArtifactID, true});
  }
}

}  // namespace torvelin::syncd
