/*
 * Answers conversation searches by walking the store's records newest first and matching a
 * lower-case needle against cached text. SearchConversations holds index_mu_ for the whole query,
 * has ListRecords bring listed_ and order_ up to date, then calls Lookup for each record walked,
 * which runs Summarize when the index has no current entry. Summarize decodes the first event, and
 * the last one when the first gives no text turns, and TitleOfTurns makes title, description and
 * search text of them. order_ points into listed_, and Lookup's answers point into index_ or the
 * caller's scratch, so both are used only under that lock. Summarize itself touches neither cache.
 */
#include "internal/daemon/conversations_web.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/daemon/event_records.h"
#include "internal/tcf/core/changes.h"
#include "internal/tcf/core/source_path_index.h"

namespace torvelin::daemon {
namespace {

constexpr char kFallbackTitle[] = "Conversation";
constexpr size_t kSearchTurns = 6;

// (?s) lets a block span lines, and the lazy .*? ends it at the nearest closing tag. The \b keeps
// words such as "<imagery>" out, and a block that is never closed stays in the text.
const re2::RE2& MediaBlock() {
  static const re2::RE2 kRe("(?s)<image\\b.*?</image>|<video\\b.*?</video>");
  return kRe;
}

// The space depends on what is already in out, not on the part: leading empty parts add nothing,
// but {"a", "", "b"} gives two spaces between a and b.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// An event with MaterializedConversation set has a payload whatever its bytes say; otherwise blank
// bytes and a literal JSON null both count as none.
bool PayloadAbsent(const tcf::Event& ev) {
  if (ev.MaterializedConversation) return false;
  std::string_view p = base::TrimSpace(ev.Payload.Bytes);
  return p.empty() || p == "null";
}

// Fills title, description, turn count and search text from the event's text turns; false (and
// nothing changed) when the payload holds none.
bool ApplyPayload(web::api::ConversationSummary& s, const tcf::Event& ev,
                  std::string_view fallback_name) {
  if (PayloadAbsent(ev)) return false;
  auto payload = tcf::DecodeConversationPayload(ev);
  // A payload that fails to decode is treated like one without turns, so Summarize can still try
  // the last event or keep its base title.
  if (!payload) return false;
  std::optional<std::vector<tcf::TextTurn>> turns = tcf::ConversationTextTurns(*payload);
  if (!turns || turns->empty()) return false;
  ConversationTitle t = TitleOfTurns(*turns, fallback_name);
  s.Title = std::move(t.Title);
  s.Description = std::move(t.Description);
  s.SearchText = std::move(t.SearchText);
  // Counts every text turn, also those that compact to nothing: a user image and an assistant
  // video make 2.
  s.TurnCount = static_cast<int64_t>(turns->size());
  if (s.SourceAgent.empty()) s.SourceAgent = ev.Provenance.SourceAgent;
  return true;
}

// Whether two reads of a log gave different events.
bool DifferentEvents(const tcf::FoundEvent& first, const tcf::Event& last) {
  // Keeps Summarize from decoding the same event twice in a log of one event. Hashes decide when
  // both events have one, else the IDs; a missing first event or an empty ID counts as different,
  // so in doubt the last event is tried.
  if (!first.Found) return true;
  const tcf::Event& f = first.Header;
  if (!f.Hash.empty() && !last.Hash.empty()) return f.Hash != last.Hash;
  return f.EventID.empty() || f.EventID != last.EventID;
}

std::string Haystack(const web::api::ConversationSummary& s) {
  // The fields run together with spaces, so a needle holding a space can match across two of them.
  // Description is needed besides SearchText because the last user text may lie beyond the first
  // six texts.
  return base::ToLower(Join({s.ArtifactID, s.Title, s.Description, s.SearchText, s.SourceAgent,
                             s.SourcePath, Join(s.MaterializedIn)}));
}

// What a summary is built from besides the record's first and last events, which change only
// with its head or event count: two records of one identity summarise alike.
std::string IdentityOf(const tcf::Artifact& r) {
  std::string out =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", r.ArtifactID, r.Name, r.SourcePath, r.HeadEventHash,
                  r.EventCount, r.CreatedAt.UnixNanos(), r.UpdatedAt.UnixNanos());
  for (const auto& [branch, head] : r.BranchHeads) out += fmt::format("\nb{}\0{}", branch, head);
  for (const auto& [agent, branch] : r.MaterializedBranchByAgent) {
    out += fmt::format("\nm{}\0{}", agent, branch);
  }
  return out;
}

}  // namespace

std::string CompactTurnText(std::string_view text) {
  std::string out(text);
  static const std::string kHeading = "## " + std::string(tcf::kCodexRequestHeading);
  // The heading form must be tried first, as it contains the plain one. In "My request for Codex:
  // a\n## My request for Codex: b" it leaves "b", where the plain marker would cut at the start
  // and leave "a" and the second heading.
  for (std::string_view marker : {std::string_view(kHeading), tcf::kCodexRequestHeading}) {
    if (size_t at = out.find(marker); at != std::string::npos) {
      out.erase(0, at + marker.size());
      break;
    }
  }
  // The space keeps the words around a block apart: "look<image>x</image>here" becomes "look
  // here".
  re2::RE2::GlobalReplace(&out, MediaBlock(), " ");
  return Join(base::Fields(out));
}

ConversationTitle TitleOfTurns(const std::vector<tcf::TextTurn>& turns,
                               std::string_view fallback_name) {
  // Turns are compacted only as far as needed: forwards until the first user and assistant texts
  // and six search texts are known, backwards until the last user text is (a long conversation's
  // middle is never looked at).
  std::string first_user, first_assistant, last_user;
  std::vector<std::string> texts;
  bool have_user = false, have_assistant = false;
  for (const tcf::TextTurn& t : turns) {
    // All three conditions must hold, so a conversation without an assistant text, or with fewer
    // than six non-empty texts, is compacted to its end.
    if (have_user && have_assistant && texts.size() == kSearchTurns) break;
    std::string text = CompactTurnText(t.Text);
    if (text.empty()) continue;
    // Turns of every role fill the six places, and turns that compact to nothing use none. The
    // text is copied here because it may be moved from below.
    if (texts.size() < kSearchTurns) texts.push_back(text);
    if (t.Role == "user" && !have_user) {
      first_user = std::move(text);
      have_user = true;
    } else if (t.Role == "assistant" && !have_assistant) {
      first_assistant = std::move(text);
      have_assistant = true;
    }
  }
  // have_user guarantees that some user turn compacts to a non-empty text, so the backward walk
  // stops at the first user turn at the latest.
  for (auto it = turns.rbegin(); have_user && it != turns.rend(); ++it) {
    if (it->Role != "user") continue;
    last_user = CompactTurnText(it->Text);
    if (!last_user.empty()) break;
  }
  ConversationTitle out;
  if (have_user) {
    out.Title = first_user;
  } else if (have_assistant) {
    out.Title = first_assistant;
  } else if (std::string_view name = base::TrimSpace(fallback_name); !name.empty()) {
    out.Title = std::string(name);
  } else {
    out.Title = kFallbackTitle;
  }
  out.Description = last_user;
  // With user "again", assistant "ok", user "again", the last question equals the title and "ok"
  // takes its place. Had the answer been "again" too, the next line would leave the description
  // empty.
  if (out.Description == out.Title) out.Description = first_assistant;
  if (out.Description == out.Title) out.Description.clear();
  out.SearchText = Join(texts);
  return out;
}

base::Result<web::api::ConversationSummary> ConversationsWebAccessor::Summarize(
    const tcf::Artifact& record) {
  auto first = read_first_event_
                   ? read_first_event_(tcf::kKindConversation, record.ArtifactID)
                   : d_.Store->ReadFirstEvent(tcf::kKindConversation, record.ArtifactID);
  // An unreadable first event fails the whole summary, whereas an error from LastEvent further
  // down only leaves the base title in place.
  if (!first) return std::unexpected(first.error());
  web::api::ConversationSummary s;
  s.ArtifactID = record.ArtifactID;
  std::string_view name = base::TrimSpace(record.Name);
  // This title stands when neither event yields text turns; ApplyPayload overwrites it otherwise.
  s.Title = name.empty() ? record.ArtifactID : std::string(name);
  if (first->Found) s.SourceAgent = first->Header.Provenance.SourceAgent;
  s.SourcePath = RedactedDisplayPath(record.SourcePath);
  s.CreatedAt = record.CreatedAt;
  s.UpdatedAt = record.UpdatedAt;
  // main counts even without a recorded head, and an empty branch name is main as well: heads for
  // try-a and try-b give 3.
  std::set<std::string> branches{"main"};
  for (const auto& [branch, head] : record.BranchHeads)
    branches.insert(branch.empty() ? "main" : branch);
  s.BranchCount = static_cast<int64_t>(branches.size());
  for (const auto& [agent, branch] : record.MaterializedBranchByAgent) {
    if (!agent.empty()) s.MaterializedIn.push_back(agent);
  }
  std::sort(s.MaterializedIn.begin(), s.MaterializedIn.end());
  if (first->Found && ApplyPayload(s, first->Header, record.Name)) return s;
  auto last = d_.Store->LastEvent(tcf::kKindConversation, record.ArtifactID);
  if (last && last->Found && DifferentEvents(*first, last->Header)) {
    (void)ApplyPayload(s, last->Header, record.Name);
  }
  return s;
}

base::Error ConversationsWebAccessor::ListAllRecords() {
  TV_ASSIGN_OR_RETURN_ERR(std::vector<tcf::Store::RecordStamps> stamps,
                          d_.Store->ListRecordStamps(tcf::kKindConversation));
  // The views point at the keys inside listed_, not at the stamps, which are moved away below. Map
  // nodes stay put when the table grows, so the views outlast later insertions.
  std::unordered_set<std::string_view> live;
  for (tcf::Store::RecordStamps& s : stamps) {
    auto it = listed_.find(s.ID);
    if (it == listed_.end() || !(it->second.Stamps == s)) {
      auto record = d_.Store->ReadArtifact(tcf::kKindConversation, s.ID);
      if (!record) {
        return base::Errorf("tcf: list {} artifacts: read {}: {}", tcf::kKindConversation, s.ID,
                            base::W(record.error()));
      }
      std::string id = s.ID;
      // The stamps were taken before the record was read. A write in between leaves them older
      // than the files, so the next look finds a difference and reads again.
      it = listed_.insert_or_assign(std::move(id), Listed{std::move(s), std::move(*record)}).first;
      reorder_ = true;
    }
    live.insert(it->first);
  }
  // live holds only keys of listed_, so the sizes differ exactly when some listed record is gone
  // from the store.
  if (live.size() != listed_.size()) {
    std::erase_if(listed_, [&](const auto& entry) { return !live.contains(entry.first); });
    reorder_ = true;
  }
  return {};
}

base::Error ConversationsWebAccessor::RelistChanged(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    TV_ASSIGN_OR_RETURN_ERR(std::optional<tcf::Store::RecordStamps> stamps,
                            tcf::RecordStampsOf(*d_.Store, tcf::kKindConversation, id));
    auto it = listed_.find(id);
    if (!stamps) {
      if (it != listed_.end()) {
        // order_ still points at the erased record; reorder_ makes ListRecords rebuild it before
        // it is handed out.
        listed_.erase(it);
        reorder_ = true;
      }
      continue;
    }
    if (it != listed_.end() && it->second.Stamps == *stamps) continue;
    auto record = d_.Store->ReadArtifact(tcf::kKindConversation, id);
    if (!record) {
      if (base::Is(record.error(), base::ErrNotExist)) continue;  // gone since the look
      return base::Errorf("tcf: list {} artifacts: read {}: {}", tcf::kKindConversation, id,
                          base::W(record.error()));
    }
    listed_.insert_or_assign(id, Listed{std::move(*stamps), std::move(*record)});
    reorder_ = true;
  }
  return {};
}

base::Result<const std::vector<const tcf::Artifact*>*> ConversationsWebAccessor::ListRecords() {
  // Asked before anything is looked at: a change counted after this is told next time.
  tcf::ChangeLog::Changes changes =
      d_.Store->Attached<tcf::ChangeLog>().Since(tcf::kKindConversation, changes_serial_);
  TV_ASSIGN_OR_RETURN(tcf::FolderStamps folders,
                      tcf::KindFolderStamps(*d_.Store, tcf::kKindConversation));
  const base::Time now = base::RealClock().Now();
  auto young = [&](std::int64_t mtime_ns) {
    return now.Sub(base::Time::UnixNano(mtime_ns)) < tcf::SourcePathIndex::kRacyStamp;
  };
  // Everything is looked at after an incomplete pass, when the change log cannot name the changes,
  // when a folder stamp moved, or once when stamps that were young at the last full pass have
  // aged.
  const bool all =
      !listed_all_ || changes.All || !(folders == folders_) ||
      (folders_young_ && !young(folders.RecordsMtimeNs) && !young(folders.LogsMtimeNs));
  if (all) {
    // Cleared first, so that a pass that fails halfway is followed by another full one.
    listed_all_ = false;
    TV_TRY(ListAllRecords());
    listed_all_ = true;
    folders_young_ = young(folders.RecordsMtimeNs) || young(folders.LogsMtimeNs);
  } else {
    TV_TRY(RelistChanged(changes.IDs));
  }
  // Stored only after the listing succeeded: after an error the next request asks for the same
  // changes again.
  changes_serial_ = changes.Serial;
  folders_ = folders;
  if (reorder_) {
    order_.clear();
    order_.reserve(listed_.size());
    for (const auto& [id, listed] : listed_) order_.push_back(&listed.Record);
    std::sort(order_.begin(), order_.end(), [](const tcf::Artifact* a, const tcf::Artifact* b) {
      if (!a->UpdatedAt.Equal(b->UpdatedAt)) return a->UpdatedAt.After(b->UpdatedAt);
      return a->ArtifactID > b->ArtifactID;
    });
    // Only the newest record of one native file is shown.
    std::unordered_set<std::string_view> seen_paths;
    // Relies on the sort above, which puts the newest record of a path first. Records with a blank
    // path are all kept.
    std::erase_if(order_, [&](const tcf::Artifact* r) {
      std::string_view path = base::TrimSpace(r->SourcePath);
      return !path.empty() && !seen_paths.insert(path).second;
    });
    reorder_ = false;
  }
  return &order_;
}

base::Result<const ConversationsWebAccessor::Indexed*> ConversationsWebAccessor::Lookup(
    const tcf::Artifact& record, Indexed& scratch) {
  std::string identity = IdentityOf(record);
  auto it = index_.find(record.ArtifactID);
  if (it != index_.end() && it->second.Identity == identity) return &it->second;
  // The stale entry and its bytes go before Summarize runs, so a failure there leaves neither an
  // old answer nor a wrong byte count.
  if (it != index_.end()) {
    index_bytes_ -= it->second.Haystack.size();
    index_.erase(it);
  }
  TV_ASSIGN_OR_RETURN(web::api::ConversationSummary summary, Summarize(record));
  Indexed built{std::move(identity), std::move(summary), {}};
  built.Haystack = Haystack(built.Summary);
  built.Summary.SearchText.clear();  // matched through Haystack, never written
  if (index_bytes_ + built.Haystack.size() > kIndexBudgetBytes) {
    // An answer in scratch lasts only until the next Lookup that writes to it, so the caller
    // copies what it needs first.
    scratch = std::move(built);
    return &scratch;
  }
  index_bytes_ += built.Haystack.size();
  return &index_.insert_or_assign(record.ArtifactID, std::move(built)).first->second;
}

base::Result<web::api::ConversationSearchResponse> ConversationsWebAccessor::SearchConversations(
    const web::api::ConversationSearchQuery& query) {
  web::api::ConversationSearchResponse out;
  out.Query = std::string(base::TrimSpace(query.Query));
  if (d_.Store == nullptr) return out;
  const std::string needle = base::ToLower(out.Query);
  std::lock_guard hold(index_mu_);
  TV_ASSIGN_OR_RETURN(const std::vector<const tcf::Artifact*>* records, ListRecords());
  int64_t limit = query.Limit;
  if (limit <= 0) limit = kDefaultLimit;
  limit = std::min(limit, kMaxLimit);
  // Without a needle every readable record matches, so the walk stops after limit records. An
  // unreadable one uses up a place, and the page comes out shorter.
  const int64_t budget = needle.empty() ? limit : kScanBudget;
  // Positions count the walk's conversations, one per native file; the walk ends at the answer's
  // end, the positions after it known from the listing.
  Indexed scratch;
  out.Total = static_cast<int64_t>(records->size());
  for (int64_t at = std::max<int64_t>(query.Offset, 0); at < out.Total; ++at) {
    if (out.Searched >= budget) {
      // The record at this position has not been looked at, so the next page begins with it; after
      // a full page below, the next begins one further on.
      out.NextOffset = at;
      out.Truncated = !needle.empty();
      break;
    }
    ++out.Searched;
    auto found = Lookup(*(*records)[static_cast<size_t>(at)], scratch);
    if (!found) continue;
    if (!needle.empty() && (*found)->Haystack.find(needle) == std::string::npos) continue;
    out.Conversations.push_back((*found)->Summary);
    if (static_cast<int64_t>(out.Conversations.size()) >= limit) {
      out.NextOffset = at + 1;
      break;
    }
  }
  // Records gone from the store leave the index (the listing dropped them already).
  for (auto it = index_.begin(); it != index_.end();) {
    if (listed_.contains(it->first)) {
      ++it;
      continue;
    }
    index_bytes_ -= it->second.Haystack.size();
    it = index_.erase(it);
  }
  // Zero means that nothing follows. A page of 2 from offset 500 of 502 ends with NextOffset 502,
  // which becomes 0 here.
  if (out.NextOffset >= out.Total) {
    out.NextOffset = 0;
    out.Truncated = false;
  }
  return out;
}

}  // namespace torvelin::daemon
