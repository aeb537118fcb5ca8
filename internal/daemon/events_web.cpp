/*
 * Serves pages of past events, newest first, across the artifacts of the store. Backfill lists the
 * artifacts through EventRefs, which gives each an upper bound on its event times and folds their
 * state into a fingerprint. The fingerprint, cursor and limit form the key of a one-page cache
 * guarded by mu_. On a miss MaterializePage reads event headers in descending order of bound and
 * stops once older artifacts cannot add to the page.
 */
#include "internal/daemon/events_web.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/hash.h"
#include "internal/daemon/event_records.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/branch_name.h"

namespace torvelin::daemon {
namespace {

// The log of an artifact that has none, in the fingerprint.
constexpr std::string_view kNoLog = "-";

struct SeqRec {
  web::api::EventRecord Rec;
  std::string ID;  // the tie-break
};

// Newest first; the event identifier makes the order of records with equal seq repeatable.
void SortSeqRecs(std::vector<SeqRec>& recs) {
  std::sort(recs.begin(), recs.end(), [](const SeqRec& a, const SeqRec& b) {
    if (a.Rec.Seq != b.Rec.Seq) return a.Rec.Seq > b.Rec.Seq;
    return a.ID > b.ID;
  });
}

// The first limit records and every record after them tied with the last; nextBefore is the
// last one's seq, or before when there are none.
web::api::EventPage PageFromRecs(std::vector<SeqRec>& sorted, int64_t before, int64_t limit) {
  // A negative limit counts as 0, which keeps the cast to size_t from producing a huge number.
  size_t n = std::min(sorted.size(), static_cast<size_t>(std::max<int64_t>(limit, 0)));
  if (n > 0) {
    while (n < sorted.size() && sorted[n].Rec.Seq == sorted[n - 1].Rec.Seq) ++n;
  }
  web::api::EventPage page;
  page.Events.reserve(n);
  for (size_t i = 0; i < n; ++i) page.Events.push_back(std::move(sorted[i].Rec));
  // Read from the page because the records were moved out of sorted. With seqs 9, 7, 7, 5 and
  // limit 2, the page takes three records and the cursor is 7. The next page asks for seqs below
  // 7, so cutting between the ties would lose one.
  page.NextBefore = n > 0 ? page.Events.back().Seq : before;
  return page;
}

bool HasOtherBranch(const tcf::Artifact& a) {
  for (const auto& [name, head] : a.BranchHeads) {
    if (!name.empty() && name != tcf::kMainBranch) return true;
  }
  return false;
}

}  // namespace

// A zero time maps to 0, which EventRefs takes as no known update time.
int64_t EventSeqMillis(base::Time t) {
  if (t.IsZero()) return 0;
  return t.UnixNanos() / 1000000;
}

base::Result<std::vector<tcf::PagedEventHeader>> EventsWebAccessor::ReadHeaders(
    std::string_view kind, std::string_view id, int64_t before, int n) {
  // A reader set in read_event_headers_ takes the place of the store.
  if (read_event_headers_) return read_event_headers_(kind, id, before, n);
  return d_.Store->ReadRecentEventHeaders(kind, id, before, n);
}

base::Result<EventsWebAccessor::Refs> EventsWebAccessor::EventRefs() {
  Refs out;
  uint64_t hash = base::kFnv1a64Offset;
  // The length is given explicitly, since a view built from the literal alone would end at the
  // zero byte and be empty. The separator keeps neighbouring fields apart, so "ab", "c" and "a",
  // "bc" feed different bytes.
  const std::string_view zero("\0", 1);
  for (std::string_view kind : tcf::kAllKinds) {
    auto listed = d_.Store->ListArtifacts(kind);
    if (!listed) {
      return std::unexpected(base::Errorf("events: list {}: {}", kind, base::W(listed.error())));
    }
    for (tcf::Artifact& a : *listed) {
      auto mod = d_.Store->EventLogModTime(kind, a.ArtifactID);
      if (!mod) {
        return std::unexpected(
            base::Errorf("events: stat {}/{}: {}", kind, a.ArtifactID, base::W(mod.error())));
      }
      int64_t upper = EventSeqMillis(a.UpdatedAt);
      // The bound must not lie below the artifact's newest event, or MaterializePage could stop
      // too early. Without an update time, or with a branch besides main, the log's modification
      // time may raise it.
      if (upper == 0 || HasOtherBranch(a)) upper = std::max(upper, EventSeqMillis(*mod));
      hash = base::Fnv1a64(kind, hash);
      hash = base::Fnv1a64(zero, hash);
      hash = base::Fnv1a64(a.ArtifactID, hash);
      hash = base::Fnv1a64(zero, hash);
      hash = base::Fnv1a64(a.HeadEventHash, hash);
      hash = base::Fnv1a64(zero, hash);
      hash = base::Fnv1a64(mod->IsZero() ? std::string(kNoLog) : std::to_string(mod->UnixNanos()),
                           hash);
      hash = base::Fnv1a64(zero, hash);
      for (const auto& [name, head] : a.BranchHeads) {  // a std::map: ascending byte order
        hash = base::Fnv1a64(name, hash);
        hash = base::Fnv1a64(head, hash);
      }
      out.List.push_back(ArtRef{std::string(kind), std::move(a), upper});
    }
  }
  // The early stop in MaterializePage relies on this descending order of bounds; kind and
  // identifier settle ties.
  std::sort(out.List.begin(), out.List.end(), [](const ArtRef& a, const ArtRef& b) {
    if (a.UpperSeq != b.UpperSeq) return a.UpperSeq > b.UpperSeq;
    if (a.Kind != b.Kind) return a.Kind > b.Kind;
    return a.Art.ArtifactID > b.Art.ArtifactID;
  });
  out.Fingerprint = fmt::format("{}:{:016x}", out.List.size(), hash);
  return out;
}

// Needs refs in descending order of UpperSeq and a limit above 0, since it indexes record k - 1;
// Backfill returns early for other limits.
web::api::EventPage EventsWebAccessor::MaterializePage(const std::vector<ArtRef>& refs,
                                                       const web::api::EventQuery& query) {
  // With no orchestrator the identifier is empty, so no event is labelled as synced from another
  // device.
  const std::string device = d_.Orch != nullptr ? d_.Orch->LocalDeviceID() : "";
  int64_t k = query.Limit;
  std::vector<SeqRec> recs;
  for (const ArtRef& ref : refs) {
    if (static_cast<int64_t>(recs.size()) >= k) {
      SortSeqRecs(recs);
      // b is the seq of the k-th newest record so far, and k grows over its ties. With limit 2 and
      // seqs 9, 7, 7, b is 7 and k becomes 3. An artifact bounded by 7 is still read because it
      // may hold another tie; one bounded by 6 ends the loop.
      const int64_t b = recs[static_cast<size_t>(k - 1)].Rec.Seq;
      while (k < static_cast<int64_t>(recs.size()) && recs[static_cast<size_t>(k)].Rec.Seq == b) {
        ++k;
      }
      // Every later artifact's events are at most as new as this one's bound.
      if (ref.UpperSeq < b) break;
    }
    // The cap of 2^30 keeps a large limit within the range of int.
    auto headers = ReadHeaders(ref.Kind, ref.Art.ArtifactID, query.Before,
                               static_cast<int>(std::min<int64_t>(k, 1 << 30)));
    if (!headers) continue;  // an unreadable log leaves its artifact out
    for (tcf::PagedEventHeader& h : *headers) {
      web::api::EventRecord rec = EventRecordFor(ref.Kind, device, ref.Art, h.Header);
      rec.Seq = h.Key;
      // The cursor is exclusive, so the seq that ended the previous page is not repeated; 0 or
      // less means no cursor.
      if (query.Before <= 0 || rec.Seq < query.Before) {
        recs.push_back(SeqRec{std::move(rec), h.Header.EventID});
      }
    }
  }
  // The last reads were appended after the sort in the loop, so the records need sorting again.
  SortSeqRecs(recs);
  return PageFromRecs(recs, query.Before, k);
}

base::Result<web::api::EventPage> EventsWebAccessor::Backfill(const web::api::EventQuery& query) {
  if (d_.Store == nullptr) return web::api::EventPage{};
  if (query.Limit <= 0) return web::api::EventPage{{}, query.Before};
  TV_ASSIGN_OR_RETURN(Refs refs, EventRefs());
  // The artifacts are listed even on a hit, since a changed head, branch or log time must give a
  // new key. What the cache saves is reading the headers.
  const std::string key = fmt::format("{}:{}:{}", refs.Fingerprint, query.Before, query.Limit);
  {
    base::MutexLock lock(mu_);
    if (key == cache_key_) return cache_page_;  // a copy: the caller never shares the cache
  }
  web::api::EventPage page = MaterializePage(refs.List, query);
  // The lock is not held while the page is built, so slow reads do not block other callers. Two of
  // them may build pages at once, and the later one to finish replaces the cached page.
  base::MutexLock lock(mu_);
  cache_key_ = key;
  cache_page_ = page;
  return page;
}

}  // namespace torvelin::daemon
