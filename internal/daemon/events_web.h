#pragma once
// The daemon's side of the event backfill: every artifact's newest events, newest first, one page
// at a time. Each request lists the records and looks at every log's modification time to
// fingerprint the store; the last page computed is kept for the same fingerprint and query. Logs
// are read from their end, headers only, and only as far as the page needs; an artifact whose
// newest event is older than the page's boundary is not read at all.
//
// Events are ordered and paged by the key of their log line (tcf::PagedEventHeader): within a
// log it never grows toward the log's start, so following nextBefore visits every event once
// even where a log's times go back. It is each record's seq.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/daemon/web_api.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"
#include "internal/web/api/events.h"

namespace torvelin::daemon {

// 0 for the zero time, else the milliseconds since the Unix epoch (truncated).
int64_t EventSeqMillis(base::Time t);

class EventsWebAccessor final : public web::api::EventsAccessor {
 public:
  using ReadEventHeadersFn = std::function<base::Result<std::vector<tcf::PagedEventHeader>>(
      std::string_view kind, std::string_view id, int64_t before, int n)>;
  // read_event_headers replaces the store's ReadRecentEventHeaders (tests); the daemon leaves it
  // empty.
  explicit EventsWebAccessor(const WebAPIDeps& deps, ReadEventHeadersFn read_event_headers = {})
      : d_(deps), read_event_headers_(std::move(read_event_headers)) {}
  base::Result<web::api::EventPage> Backfill(const web::api::EventQuery& query) override;

 private:
  struct ArtRef {
    std::string Kind;
    tcf::Artifact Art;
    int64_t UpperSeq = 0;  // no event of the artifact has a larger key
  };
  struct Refs {
    std::vector<ArtRef> List;  // largest upper bound first
    std::string Fingerprint;
  };
  base::Result<Refs> EventRefs();
  web::api::EventPage MaterializePage(const std::vector<ArtRef>& refs,
                                      const web::api::EventQuery& query);
  base::Result<std::vector<tcf::PagedEventHeader>> ReadHeaders(std::string_view kind,
                                                               std::string_view id, int64_t before,
                                                               int n);

  const WebAPIDeps& d_;
  ReadEventHeadersFn read_event_headers_;
  base::Mutex mu_;
  std::string cache_key_ TV_GUARDED_BY(mu_);
  web::api::EventPage cache_page_ TV_GUARDED_BY(mu_);
};

}  // namespace torvelin::daemon
