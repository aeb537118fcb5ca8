#include "internal/adapter/claudecode/conversation_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "internal/agentfile/agentfile.h"
#include "internal/base/hash.h"
#include "internal/base/text.h"

namespace torvelin::adapter::claudecode {
namespace {

constexpr int64_t kHeadSample = 4096;
constexpr int64_t kTailSample = 256;

struct FdCloser {
  int Fd;
  ~FdCloser() {
    if (Fd >= 0) ::close(Fd);
  }
};

base::Result<uint64_t> HeadHashAt(int fd, int64_t prefix) {
  auto s = ReadConvSampleAt(fd, 0, std::min(prefix, kHeadSample));
  if (!s) return std::unexpected(s.error());
  return base::Fnv1a64(std::string_view(*s));
}

base::Result<uint64_t> TailHashAt(int fd, int64_t prefix) {
  int64_t from = std::max<int64_t>(prefix - kTailSample, 0);
  auto s = ReadConvSampleAt(fd, from, prefix - from);
  if (!s) return std::unexpected(s.error());
  return base::Fnv1a64(std::string_view(*s));
}

// Opens a transcript for reading without following a final link and checks that it is a regular
// file: a link, or anything else, is ErrConversationNotRegular (so is a missing file when
// missing_is_not_regular). On success the caller owns the descriptor; size is the file's length.
base::Result<int> OpenRegularConversation(const std::string& path, bool missing_is_not_regular,
                                          int64_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // O_NOFOLLOW turns a final link into ELOOP: a link is not a regular file.
    if (errno == ELOOP || (missing_is_not_regular && errno == ENOENT)) {
      return std::unexpected(ErrConversationNotRegular);
    }
    return std::unexpected(base::Errorf("claude-code: open conversation: {}",
                                        base::W(base::PathError("open", path, errno))));
  }
  FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(base::Errorf("claude-code: stat conversation: {}",
                                        base::W(base::PathError("stat", path, errno))));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(ErrConversationNotRegular);
  *size = st.st_size;
  closer.Fd = -1;
  return fd;
}

// Whether the file still starts with the prefix an entry has read (its head and tail samples
// hash as they did), so the entry can go on from there.
template <typename Entry>
bool PrefixUnchanged(int fd, int64_t size, const Entry& entry) {
  if (entry.PrefixLen <= 0 || size < entry.PrefixLen) return false;
  auto head = HeadHashAt(fd, entry.PrefixLen);
  auto tail = TailHashAt(fd, entry.PrefixLen);
  return head && tail && *head == entry.HeadHash && *tail == entry.TailHash;
}

// Sets an entry's samples to those of the file's first prefix bytes. verified is the length of
// the prefix whose samples were just found unchanged through fd (0: none): the head sample of a
// verified prefix of kHeadSample bytes or more is that of any longer prefix, and the tail sample
// of the verified prefix itself is known, so neither is read again.
template <typename Entry>
base::Error ResampleEntry(int fd, int64_t verified, int64_t prefix, Entry& entry) {
  if (verified < kHeadSample || prefix < verified) {
    auto head = HeadHashAt(fd, prefix);
    if (!head) return head.error();
    entry.HeadHash = *head;
  }
  if (verified != prefix) {
    auto tail = TailHashAt(fd, prefix);
    if (!tail) return tail.error();
    entry.TailHash = *tail;
  }
  return {};
}

// Feeds a parse's row bytes (ParseClaudeFile's rows, in file order) to a graph entry, whole lines
// only. A chunk ends at a row's closing brace and the row's line feed comes with the next chunk,
// so the bytes after a chunk's last line feed wait in Partial for the rest of their line. Unless
// Across, the feed stops at the first row a chunk cuts (most transcripts fit in one chunk).
struct GraphFeed {
  GraphScanEntry* Graph = nullptr;
  bool Feed = false;
  bool Across = false;
  bool AtLineFeed = false;  // Skip's byte is a line feed the graph already counted
  int64_t Skip = 0;         // bytes at the parse's start the graph already holds
  int64_t FedEnd = 0;       // where the graph's lines end
  std::string Partial;

  // Forgets the graph: it is scanned afresh by its next reader.
  void Stop() {
    Feed = false;
    Graph->Forget();
    FedEnd = 0;
    Partial.clear();
  }
  bool Scan(std::string_view whole) {
    if (ScanClaudeGraphRows(whole, Graph->Scan)) {
      Stop();
      return false;
    }
    FedEnd += static_cast<int64_t>(whole.size());
    return true;
  }
  void Rows(std::string_view bytes) {
    if (!Feed) return;
    if (Skip > 0) {
      const size_t n = std::min(static_cast<size_t>(Skip), bytes.size());
      if (AtLineFeed && bytes.substr(0, n) != "\n") {
        Stop();  // the line feed the graph counted is gone: it is scanned afresh
        return;
      }
      bytes.remove_prefix(n);
      Skip -= static_cast<int64_t>(n);
    }
    const size_t last_lf = bytes.rfind('\n');
    if (!Across && (last_lf == std::string_view::npos || !Partial.empty())) {
      Feed = false;  // a row cut by the chunk's end: left to InspectGraph
      Partial.clear();
      return;
    }
    if (last_lf == std::string_view::npos) {
      Partial.append(bytes);
      return;
    }
    std::string_view whole = bytes.substr(0, last_lf + 1);
    if (!Partial.empty()) {
      const size_t first_lf = whole.find('\n');
      Partial.append(whole.substr(0, first_lf + 1));
      if (!Scan(Partial)) return;
      Partial.clear();
      whole.remove_prefix(first_lf + 1);
    }
    if (!whole.empty() && !Scan(whole)) return;
    Partial.assign(bytes.substr(last_lf + 1));
    if (!Across && !Partial.empty()) {
      Feed = false;
      Partial.clear();
    }
  }
};

// Leaves the graph a feed built standing where its lines ended (with the entry's samples when
// that is where the parse ended), or forgets it. verified: the prefix of the graph the parse had
// verified (ResampleEntry's).
void SettleGraph(int fd, int64_t verified, const GraphFeed& feeder, const ConvEncodeEntry& e,
                 GraphScanEntry& graph) {
  if (feeder.FedEnd == e.PrefixLen) {
    graph.HeadHash = e.HeadHash;
    graph.TailHash = e.TailHash;
    graph.PrefixLen = feeder.FedEnd;
  } else if (!ResampleEntry(fd, verified, feeder.FedEnd, graph)) {
    graph.PrefixLen = feeder.FedEnd;
  } else {
    graph.Forget();
  }
}

// Hashes turns onto h in order, each field length first: two lists hash alike only when they are
// the same turns.
void HashTurns(base::Sha256& h, const TextTurnList& turns) {
  auto field = [&](std::string_view text) {
    const uint64_t n = text.size();
    h.Update(std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
    h.Update(text);
  };
  for (const auto& t : turns) {
    field(t.Role);
    field(t.Text);
  }
}

}  // namespace

base::Result<std::string> ReadConvSampleAt(int fd, int64_t offset, int64_t length) {
  std::string out(static_cast<size_t>(std::max<int64_t>(length, 0)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::SysError(errno));
    }
    if (n == 0) break;  // past the end: the rest stays zero
    got += static_cast<size_t>(n);
  }
  return out;
}

base::Result<InspectedTranscript> ConvEncodeCache::InspectFile(
    const std::string& path,
    const std::function<void(const std::vector<tcf::ConversationEvent>&)>& visit) {
  std::vector<tcf::ConversationEvent> events;
  auto out = InspectEntry(path, [&](ConvEncodeEntry& e) {
    if (visit) {
      visit(e.State.Events);
    } else {
      events = e.State.Events;
    }
  });
  if (out) out->Events = std::move(events);
  return out;
}

namespace {

// Brings the entry's text turns up to its events.
void ExtendTurns(ConvEncodeEntry& e) {
  const auto& events = e.State.Events;
  if (e.TurnsOf > events.size()) {
    e.Turns.clear();
    e.TurnsOf = 0;
    e.AgreedTurns = 0;
  }
  TextTurnList more = tcf::ExtractTextTurns(std::span(events).subspan(e.TurnsOf));
  e.Turns.insert(e.Turns.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  e.TurnsOf = events.size();
}

}  // namespace

base::Result<InspectedTranscript> ConvEncodeCache::InspectFileTurns(
    const std::string& path, const std::function<void(const TextTurnList&)>& visit) {
  return InspectEntry(path, [&](ConvEncodeEntry& e) {
    ExtendTurns(e);
    visit(e.Turns);
  });
}

base::Result<InspectedTranscript> ConvEncodeCache::CompareFileTurns(
    const std::string& path, const std::shared_ptr<const TextTurnList>& thread,
    const std::function<size_t(const TextTurnList& origin, size_t agreed)>& compare,
    const std::string& thread_head) {
  if (!thread_head.empty()) {
    bool compared = false;
    auto out = InspectEntry(
        path,
        [&](ConvEncodeEntry& e) {
          // Only an entry that cannot compare otherwise: one made from a kept position.
          if (e.EventsBase == 0 || e.StoreHead != thread_head ||
              e.MatchedEvents != e.EventsBase + e.State.Events.size()) {
            return;
          }
          // The file's events fold to the thread's head exactly: its turns are the thread's.
          compare(*thread, thread->size());
          compared = true;
        },
        /*whole=*/false);
    if (!out || compared) return out;
  }
  return InspectEntry(path, [&](ConvEncodeEntry& e) {
    ExtendTurns(e);
    size_t agreed = 0;
    if (auto last = e.ComparedThread.lock(); last && last == thread) {
      agreed = std::min({e.AgreedTurns, e.Turns.size(), thread->size()});
    }
    e.AgreedTurns = compare(e.Turns, agreed);
    e.ComparedThread = thread;
  });
}

std::shared_ptr<ConvEncodeEntry> ConvEncodeCache::EntryFor(const std::string& path) {
  std::lock_guard lock(mu_);
  auto& slot = m_[path];
  if (!slot) {
    slot = std::make_shared<ConvEncodeEntry>();
    // A transcript whose entry was let go (or that a restart saved) goes on from its position.
    if (auto kept = positions_.find(path); kept != positions_.end()) {
      EntryAtPosition(kept->second.Position, kept->second.Generation, *slot);
      positions_.erase(kept);
    }
  }
  slot->Tick = ++clock_;
  return slot;
}

ConvEncodeCache::OpenedEntry::~OpenedEntry() {
  if (Fd >= 0) ::close(Fd);
}

base::Result<ConvEncodeCache::OpenedEntry> ConvEncodeCache::OpenEntry(const std::string& path) {
  OpenedEntry out;
  out.Entry = EntryFor(path);
  out.Lock = std::unique_lock(out.Entry->Mu);
  auto fd = OpenRegularConversation(path, /*missing_is_not_regular=*/false, &out.Size);
  if (!fd) return std::unexpected(fd.error());
  out.Fd = *fd;
  return out;
}

base::Result<InspectedTranscript> ConvEncodeCache::StreamFile(
    const std::string& path,
    const std::function<base::Error(std::vector<tcf::ConversationEvent>)>& sink, bool whole_graph) {
  auto opened = OpenEntry(path);
  if (!opened) return std::unexpected(opened.error());
  const std::shared_ptr<ConvEncodeEntry>& entry = opened->Entry;
  const int fd = opened->Fd;
  const int64_t size = opened->Size;
  // The row graph is built from the same bytes (as a whole parse's is), across every chunk when
  // it is wanted: the transcript is then not read again for it.
  bool wanted = false;
  std::shared_ptr<GraphScanEntry> graph = ParseGraphEntry(path, &wanted);
  std::unique_lock graph_lock(graph->Mu);
  graph->Forget();
  GraphFeed feeder;
  feeder.Graph = graph.get();
  feeder.Feed = true;
  feeder.Across = wanted || whole_graph;
  // Any failure below leaves no graph: the next reader of it scans the file afresh.
  struct GraphReset {
    GraphScanEntry* Graph;
    ~GraphReset() {
      if (Graph == nullptr) return;
      Graph->Forget();
    }
  } reset_graph{graph.get()};

  struct stat opened_st;
  if (::fstat(fd, &opened_st) != 0) {
    return std::unexpected(base::Errorf("claude-code: stat conversation: {}",
                                        base::W(base::PathError("stat", path, errno))));
  }

  // Each read chunk's events go to sink and are let go: the parse holds one chunk's at a time.
  ClaudeCanonicalState st;
  size_t events = 0;
  base::Error sunk;
  // The text turns of the events streamed, to be compared with the graph's visible chain.
  base::Sha256 event_turns;
  auto drain = [&](ClaudeCanonicalState& s) {
    if (s.Events.empty()) return;
    events += s.Events.size();
    std::vector<tcf::ConversationEvent> batch;
    batch.swap(s.Events);
    if (feeder.Feed) HashTurns(event_turns, tcf::ExtractTextTurns(batch));
    if (!sunk) sunk = sink(std::move(batch));
  };
  // The samples of the bytes the parse itself read (the file's first bytes, and the last ones
  // before the parse's end): they must be the file's once the parse is done, or the rows streamed
  // were read from a file being rewritten meanwhile.
  std::string head_read, tail_read;
  int64_t tail_read_end = 0;
  constexpr size_t kTailWindow = 65536;
  auto rows = [&](std::string_view bytes) {
    if (head_read.size() < static_cast<size_t>(kHeadSample)) {
      head_read.append(bytes.substr(0, kHeadSample - head_read.size()));
    }
    tail_read_end += static_cast<int64_t>(bytes.size());
    if (bytes.size() >= kTailWindow) {
      tail_read.assign(bytes.substr(bytes.size() - kTailWindow));
    } else {
      tail_read.append(bytes);
      if (tail_read.size() > 2 * kTailWindow) tail_read.erase(0, tail_read.size() - kTailWindow);
    }
    feeder.Rows(bytes);
  };
  auto res = ParseClaudeFile(fd, 0, size, st, drain, rows);
  if (!res && base::Is(res.error(), ErrRowsNotText)) {
    res = std::unexpected(agentfile::Refused(path, "is not valid UTF-8 text"));
  }
  if (!res) {
    return std::unexpected(
        base::Errorf("claude-code: read conversation: {}", base::W(res.error())));
  }
  if (sunk) return std::unexpected(sunk);

  // Rows appended meanwhile leave the bytes read as they were (they are the next import's);
  // anything else that changed the file under the parse fails the stream.
  auto changed_under_stream = [&] {
    struct stat now;
    if (::fstat(fd, &now) != 0) return true;
    const bool touched = now.st_size != opened_st.st_size ||
                         now.st_mtim.tv_sec != opened_st.st_mtim.tv_sec ||
                         now.st_mtim.tv_nsec != opened_st.st_mtim.tv_nsec;
    if (touched && now.st_size <= opened_st.st_size) return true;
    const int64_t tail_from = std::max<int64_t>(res->End - kTailSample, 0);
    const int64_t window_from = tail_read_end - static_cast<int64_t>(tail_read.size());
    if (tail_from < window_from || res->End > tail_read_end) return true;
    const std::string_view tail_seen = std::string_view(tail_read).substr(
        static_cast<size_t>(tail_from - window_from), static_cast<size_t>(res->End - tail_from));
    auto head = HeadHashAt(fd, res->End);
    auto tail = TailHashAt(fd, res->End);
    return !head || !tail ||
           *head != base::Fnv1a64(std::string_view(head_read).substr(
                        0, static_cast<size_t>(std::min(res->End, kHeadSample)))) ||
           *tail != base::Fnv1a64(tail_seen);
  };
  if (changed_under_stream()) return std::unexpected(ErrChangedUnderStream);

  // The entry is left as one made from a saved position at the parse's end: it holds none of the
  // events, and a later parse goes on from there (or, for a whole reader, reads the file again).
  ConvParsePosition pos;
  pos.PrefixLen = res->End;
  pos.Events = static_cast<int64_t>(events);
  pos.SessionID = std::move(st.SessionID);
  pos.LastCWD = std::move(st.LastCWD);
  pos.HasExplicitThreadStamp = st.HasExplicitThreadStamp;
  ConvEncodeEntry& e = *entry;
  e.State = ClaudeCanonicalState{};
  e.Turns.clear();
  e.TurnsOf = 0;
  e.ComparedThread.reset();
  e.AgreedTurns = 0;
  EntryAtPosition(pos, e.Generation + 1, e);
  e.LinearGraphEnd = 0;
  e.LinearEvents = 0;
  e.LinearChainEnd.clear();
  // Read once: the cold budget treats it as any transcript read whole (it holds no bytes).
  e.Grew = false;
  if (base::Error err = ResampleEntry(fd, 0, e.PrefixLen, e)) {
    e.PrefixLen = 0;  // its samples are unknown: parsed afresh next time
    return std::unexpected(base::Errorf("claude-code: verify conversation: {}", base::W(err)));
  }
  SettleGraph(fd, 0, feeder, e, *graph);
  reset_graph.Graph = nullptr;
  // A whole graph whose visible chain is exactly the events' text turns, unforked, with no marker
  // moving the leaf: the file's linear chain, as the origin check would find it.
  if (feeder.Feed && graph->PrefixLen == e.PrefixLen + 1 && graph->Scan.MarkerLeaf.empty()) {
    auto leaf = RefreshClaudeVisibleLeaf(graph->Scan);
    if (leaf && (*leaf)->Spans() && !(*leaf)->Forked && !(*leaf)->Chain.empty()) {
      base::Sha256 chain_turns;
      HashTurns(chain_turns, (*leaf)->Turns);
      if (chain_turns.Finish() == event_turns.Finish()) {
        e.LinearGraphEnd = graph->PrefixLen;
        e.LinearEvents = events;
        e.LinearChainEnd = (*leaf)->Chain.back();
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    AccountGraphLocked(path, graph);
  }
  graph_lock.unlock();

  InspectedTranscript out;
  out.Generation = e.Generation;
  out.End = e.PrefixLen;
  out.TotalEvents = events;
  out.SessionID = e.State.SessionID;
  out.LastCWD = e.State.LastCWD;
  out.HasExplicitThreadStamp = e.State.HasExplicitThreadStamp;
  out.Complete = res->Complete;
  {
    std::lock_guard lock(mu_);
    AccountEntryLocked(path, entry);
  }
  return out;
}

base::Result<InspectedTranscript> ConvEncodeCache::InspectEntry(
    const std::string& path, const std::function<void(ConvEncodeEntry&)>& use, bool whole) {
  auto opened = OpenEntry(path);
  if (!opened) return std::unexpected(opened.error());
  const std::shared_ptr<ConvEncodeEntry>& entry = opened->Entry;
  const int fd = opened->Fd;
  const int64_t size = opened->Size;
  // An entry holding only the events behind a restored position serves a whole reader only once
  // it is parsed from the start.
  const bool unchanged = PrefixUnchanged(fd, size, *entry);
  const bool reuse = unchanged && (!whole || entry->EventsBase == 0);

  // The row graph of the file goes on from the bytes this parse reads, when it stands where the
  // parse starts or just past the line feed the parse starts at (the parse ends a row at its
  // closing brace, the graph at its line feed): InspectGraph then reads only what this parse did
  // not. The graph of a transcript whose graph was asked for is fed across the parse's read
  // chunks; any other only from the parse's first chunk (most transcripts fit in it): building
  // whole graphs of long transcripts nobody asks for costs more than it saves.
  bool wanted = false;
  std::shared_ptr<GraphScanEntry> graph = ParseGraphEntry(path, &wanted);
  std::unique_lock graph_lock(graph->Mu);
  const int64_t parse_from = reuse ? entry->PrefixLen : 0;
  // The graph one line feed ahead: the parse's prefix was just verified, the head samples agree
  // and the bytes past it hold the graph's tail but for that line feed, which the parse's first
  // byte must be (checked as it arrives).
  const bool graph_at_lf = parse_from >= kHeadSample && graph->PrefixLen == parse_from + 1 &&
                           graph->HeadHash == entry->HeadHash;
  // A graph of the prefix just verified, with the same samples, is verified with it.
  const bool graph_verified =
      parse_from > 0 && graph->PrefixLen >= parse_from &&
      ((graph->PrefixLen == parse_from && graph->HeadHash == entry->HeadHash &&
        graph->TailHash == entry->TailHash) ||
       graph_at_lf || PrefixUnchanged(fd, size, *graph));
  bool feed = parse_from == 0 || graph_verified;
  const int64_t graph_end_before = graph->PrefixLen;
  if (parse_from == 0) {
    graph->Forget();
  } else if (!feed) {
    graph_lock.unlock();  // left to InspectGraph
    graph.reset();
  }
  GraphFeed feeder;
  if (graph) {
    feeder.Graph = graph.get();
    feeder.Feed = feed;
    feeder.Across = wanted;
    feeder.AtLineFeed = graph_at_lf;
    feeder.Skip = feed ? graph->PrefixLen - parse_from : 0;
    feeder.FedEnd = feed ? graph->PrefixLen : 0;
  }
  auto rows = [&](std::string_view bytes) { feeder.Rows(bytes); };
  auto graph_failed = [&] {
    if (!graph) return;
    graph->Forget();
  };

  StreamParse parsed;
  if (reuse) {
    // Continue the entry's state in place; on a read failure roll it back to what it was.
    ClaudeCanonicalState& s = entry->State;
    const size_t n_events = s.Events.size();
    const std::string session = s.SessionID, cwd = s.LastCWD;
    const bool stamp = s.HasExplicitThreadStamp;
    auto res = ParseClaudeFile(fd, entry->PrefixLen, size, s, nullptr, rows);
    if (!res && base::Is(res.error(), ErrRowsNotText)) {
      res = std::unexpected(agentfile::Refused(path, "is not valid UTF-8 text"));
    }
    if (!res) {
      graph_failed();
      s.Events.resize(n_events);
      s.SessionID = session;
      s.LastCWD = cwd;
      s.HasExplicitThreadStamp = stamp;
      return std::unexpected(
          base::Errorf("claude-code: read conversation tail: {}", base::W(res.error())));
    }
    parsed = *res;
  } else {
    ClaudeCanonicalState fresh;
    auto res = ParseClaudeFile(fd, 0, size, fresh, nullptr, rows);
    if (!res && base::Is(res.error(), ErrRowsNotText)) {
      res = std::unexpected(agentfile::Refused(path, "is not valid UTF-8 text"));
    }
    if (!res) {
      graph_failed();
      return std::unexpected(
          base::Errorf("claude-code: read conversation: {}", base::W(res.error())));
    }
    entry->State = std::move(fresh);
    entry->Turns.clear();
    entry->TurnsOf = 0;
    entry->AgreedTurns = 0;
    entry->EventsBase = 0;
    entry->HeldFrom = 0;
    if (!unchanged) {
      // Other bytes, other events: the store match and the chain were of the file as it was.
      ++entry->Generation;
      entry->StoreHead.clear();
      entry->MatchedEvents = 0;
      entry->LinearGraphEnd = 0;
      entry->LinearEvents = 0;
      entry->LinearChainEnd.clear();
    }
    parsed = *res;
  }
  const bool grew = reuse && parsed.End > entry->PrefixLen;
  entry->PrefixLen = parsed.End;

  if (base::Error err = ResampleEntry(fd, parse_from, entry->PrefixLen, *entry)) {
    entry->PrefixLen = 0;  // its samples are unknown: parsed afresh next time
    return std::unexpected(base::Errorf("claude-code: verify conversation: {}", base::W(err)));
  }
  if (graph && feeder.Feed && feeder.Skip > 0) {
    // The parse read nothing past the graph's line feed: the graph is left as it was.
    graph_lock.unlock();
    graph.reset();
  }
  if (graph) {
    SettleGraph(fd, graph_verified ? graph->PrefixLen : 0, feeder, *entry, *graph);
    if (graph_verified && graph->PrefixLen > graph_end_before) graph->Grew = true;
    std::lock_guard lock(mu_);
    AccountGraphLocked(path, graph);
  }

  InspectedTranscript out;
  use(*entry);
  out.Generation = entry->Generation;
  out.End = entry->PrefixLen;
  out.TotalEvents = entry->EventsBase + entry->State.Events.size();
  out.SessionID = entry->State.SessionID;
  out.LastCWD = entry->State.LastCWD;
  out.HasExplicitThreadStamp = entry->State.HasExplicitThreadStamp;
  out.Complete = parsed.Complete;

  {
    std::lock_guard lock(mu_);
    if (auto it = m_.find(path); it != m_.end() && it->second == entry) {
      entry->Grew = reuse ? entry->Grew || grew : false;
    }
    AccountEntryLocked(path, entry);
  }
  return out;
}

void ConvEncodeCache::AccountEntryLocked(const std::string& path,
                                         const std::shared_ptr<ConvEncodeEntry>& entry) {
  auto it = m_.find(path);
  if (it != m_.end() && it->second == entry) {
    // The bytes whose events the entry holds.
    const int64_t held = entry->PrefixLen - entry->HeldFrom;
    total_bytes_ += held - entry->Bytes;
    entry->Bytes = held;
  }
  // The least recently used entry but this one, among the cold ones only when cold_only.
  auto oldest_of = [&](bool cold_only) {
    auto oldest = m_.end();
    for (auto e = m_.begin(); e != m_.end(); ++e) {
      if (e->second == entry) continue;
      // A first start inspects a transcript several times in a row (import, origin checks):
      // the cold budget leaves the entries of the last few inspections alone.
      if (cold_only && (e->second->Grew || e->second->Tick + kColdKeptUses > clock_)) continue;
      if (oldest == m_.end() || e->second->Tick < oldest->second->Tick) oldest = e;
    }
    return oldest;
  };
  auto cold_bytes = [&] {
    int64_t n = 0;
    for (const auto& [p, e] : m_) n += e->Grew ? 0 : e->Bytes;
    return n;
  };
  for (;;) {
    auto oldest = m_.end();
    if (m_.size() > max_entries_ || (max_bytes_ >= 1 && total_bytes_ > max_bytes_)) {
      oldest = oldest_of(false);
    } else if (max_cold_bytes_ >= 1 && cold_bytes() > max_cold_bytes_) {
      oldest = oldest_of(true);
    }
    if (oldest == m_.end()) break;
    total_bytes_ -= oldest->second->Bytes;
    KeepPositionLocked(oldest->first, *oldest->second);
    m_.erase(oldest);
  }
}

base::Result<InspectedTranscript> ConvEncodeCache::InspectTail(
    const std::string& path, const std::function<void(const ConvTail&)>& visit) {
  // A transcript without a match is not parsed for the question: its importer reads it whole
  // (or streams it) next, and a parse here would read a new transcript twice.
  if (!Remembers(path, /*chain=*/false)) return InspectedTranscript{};
  return InspectEntry(
      path,
      [&](ConvEncodeEntry& e) {
        if (e.StoreHead.empty() || e.MatchedEvents < e.EventsBase) return;
        const size_t total = e.EventsBase + e.State.Events.size();
        if (e.MatchedEvents > total) return;
        ConvTail tail;
        tail.Match = ConvStoreMatch{e.StoreHead, e.LogSize, e.LogModNano};
        tail.Events = std::span<const tcf::ConversationEvent>(e.State.Events)
                          .subspan(e.MatchedEvents - e.EventsBase);
        tail.Total = total;
        tail.Generation = e.Generation;
        visit(tail);
      },
      /*whole=*/false);
}

template <typename R, typename AtEntry, typename AtKept>
R ConvEncodeCache::WithEntryOrKept(const std::string& path, AtEntry at_entry, AtKept at_kept) {
  std::shared_ptr<ConvEncodeEntry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(path);
    if (it == m_.end()) {
      auto kept = positions_.find(path);
      if (kept == positions_.end()) return R();
      return at_kept(kept->second);
    }
    entry = it->second;
  }
  std::lock_guard entry_lock(entry->Mu);
  return at_entry(*entry);
}

void ConvEncodeCache::RecordStoreMatch(const std::string& path, uint64_t generation, size_t events,
                                       ConvStoreMatch match) {
  WithEntryOrKept<void>(
      path,
      [&](ConvEncodeEntry& e) {
        if (e.Generation != generation || events < e.EventsBase ||
            events > e.EventsBase + e.State.Events.size()) {
          return;
        }
        e.StoreHead = std::move(match.StoreHead);
        e.MatchedEvents = events;
        e.LogSize = match.LogSize;
        e.LogModNano = match.LogModNano;
      },
      // Let go meanwhile (a first start's long transcripts are, by the next inspection of
      // another): the position kept for it takes the match.
      [&](KeptPosition& kept) {
        if (kept.Generation != generation || kept.Position.Events != static_cast<int64_t>(events)) {
          return;
        }
        kept.Position.StoreHead = std::move(match.StoreHead);
        kept.Position.LogSize = match.LogSize;
        kept.Position.LogModNano = match.LogModNano;
      });
}

bool ConvEncodeCache::Remembers(const std::string& path, bool chain) {
  return WithEntryOrKept<bool>(
      path,
      [&](const ConvEncodeEntry& e) { return chain ? e.LinearGraphEnd > 0 : !e.StoreHead.empty(); },
      [&](const KeptPosition& kept) {
        return chain ? kept.Position.LinearGraphEnd > 0 : !kept.Position.StoreHead.empty();
      });
}

void ConvEncodeCache::RecordLinearGraph(const std::string& path, uint64_t generation,
                                        int64_t parse_end, size_t events, int64_t graph_end,
                                        const std::string& chain_end) {
  if (chain_end.empty() || graph_end != parse_end + 1) return;
  const bool recorded = WithEntryOrKept<bool>(
      path,
      [&](ConvEncodeEntry& e) {
        if (e.Generation != generation || e.PrefixLen != parse_end ||
            e.EventsBase + e.State.Events.size() != events) {
          return false;
        }
        e.LinearGraphEnd = graph_end;
        e.LinearEvents = events;
        e.LinearChainEnd = chain_end;
        return true;
      },
      // Let go meanwhile: the position kept for the same parse takes the chain.
      [&](KeptPosition& kept) {
        if (kept.Generation != generation || kept.Position.PrefixLen != parse_end ||
            kept.Position.Events != static_cast<int64_t>(events)) {
          return false;
        }
        kept.Position.LinearGraphEnd = graph_end;
        kept.Position.LinearChainEnd = chain_end;
        return true;
      });
  if (!recorded) return;
  // The rows appended from here on are judged against the chain's end alone (ExtendLinearGraph),
  // so the graph, which holds every turn's text, is let go: a chain broken later is read whole
  // again by the next inspection.
  std::lock_guard lock(mu_);
  wanted_.erase(path);
  if (auto it = graphs_.find(path); it != graphs_.end()) {
    graph_bytes_ -= it->second->Bytes;
    graphs_.erase(it);
  }
}

base::Result<bool> ConvEncodeCache::ExtendLinearGraph(const std::string& path, int64_t log_size,
                                                      int64_t log_mod_nano) {
  // Most transcripts have no chain known: they are not opened for the question.
  if (!Remembers(path, /*chain=*/true)) return false;
  bool linear = false;
  base::Error failed;
  // Sets linear when the chain goes on over the rows since. Otherwise the chain is forgotten
  // (below): its rows are not read again for it, nor any after them, as the rows since would be
  // at every later question, until a whole inspection finds it once more.
  auto extend = [&](ConvEncodeEntry& e) {
    const size_t total = e.EventsBase + e.State.Events.size();
    if (e.LinearGraphEnd <= 0 || e.LinearChainEnd.empty() || e.StoreHead.empty() ||
        e.MatchedEvents != total || e.LogSize != log_size || e.LogModNano != log_mod_nano ||
        e.LinearEvents < e.EventsBase || e.LinearEvents > total ||
        e.LinearGraphEnd > e.PrefixLen + 1) {
      return;
    }
    int64_t size = 0;
    auto opened = OpenRegularConversation(path, /*missing_is_not_regular=*/true, &size);
    if (!opened) return;
    FdCloser closer{*opened};
    // From the line feed the chain's graph ended at to the one after the parse's last row.
    const int64_t from = e.LinearGraphEnd - 1;
    auto bytes = ReadConvSampleAt(*opened, from, e.PrefixLen + 1 - from);
    if (!bytes) {
      failed = bytes.error();
      return;
    }
    if (bytes->empty() || bytes->front() != '\n' || bytes->back() != '\n') return;
    // The rows since, scanned below a stand-in for the chain's end: each must hang below it
    // or below another of them (a row naming an earlier one is a rewind, which the whole
    // graph tells), with no marker moving the leaf.
    ClaudeGraphScan scan;
    scan.Nodes[e.LinearChainEnd] = ClaudeGraphNode{};
    scan.Links[e.LinearChainEnd].Marked = true;
    scan.LastConversational = e.LinearChainEnd;
    if (ScanClaudeGraphRows(std::string_view(*bytes).substr(1), scan)) return;
    if (!scan.MarkerLeaf.empty() || scan.Forked) return;
    for (const auto& [id, node] : scan.Nodes) {
      if (id != e.LinearChainEnd &&
          (node.ParentUUID.empty() || !scan.Nodes.contains(node.ParentUUID))) {
        return;
      }
    }
    auto leaf = ClaudeVisibleLeafOf(scan);
    if (!leaf || !leaf->Spans() || leaf->Chain.empty() || leaf->Chain.front() != e.LinearChainEnd) {
      return;
    }
    const TextTurnList turns =
        tcf::ExtractTextTurns(std::span(e.State.Events).subspan(e.LinearEvents - e.EventsBase));
    if (leaf->Turns != turns) return;
    e.LinearGraphEnd = e.PrefixLen + 1;
    e.LinearEvents = total;
    e.LinearChainEnd = leaf->Chain.back();
    linear = true;
  };
  auto inspected = InspectEntry(
      path,
      [&](ConvEncodeEntry& e) {
        extend(e);
        if (!linear) {
          e.LinearGraphEnd = 0;
          e.LinearEvents = 0;
          e.LinearChainEnd.clear();
        }
      },
      /*whole=*/false);
  if (!inspected) return std::unexpected(inspected.error());
  if (failed) return std::unexpected(failed);
  return linear && inspected->Complete;
}

base::Result<bool> ConvEncodeCache::MatchesLog(const std::string& path, int64_t log_size,
                                               int64_t log_mod_nano) {
  // A transcript without a match is not opened for the question.
  if (!Remembers(path, /*chain=*/false)) return false;
  bool matches = false;
  auto inspected = InspectEntry(
      path,
      [&](ConvEncodeEntry& e) {
        matches = !e.StoreHead.empty() && e.MatchedEvents == e.EventsBase + e.State.Events.size() &&
                  e.LogSize == log_size && e.LogModNano == log_mod_nano;
      },
      /*whole=*/false);
  if (!inspected) return std::unexpected(inspected.error());
  return matches && inspected->Complete;
}

namespace {

// The entry's position; its store match only when that covers every event parsed (the events
// behind a match would be lost to an entry made from the position, which holds none of them).
// Called with the entry's lock held.
std::optional<ConvParsePosition> PositionOf(const std::string& path, const ConvEncodeEntry& e) {
  const size_t total = e.EventsBase + e.State.Events.size();
  if (e.PrefixLen <= 0) return std::nullopt;
  ConvParsePosition pos;
  pos.Path = path;
  pos.PrefixLen = e.PrefixLen;
  pos.HeadHash = e.HeadHash;
  pos.TailHash = e.TailHash;
  pos.Events = static_cast<int64_t>(total);
  pos.SessionID = e.State.SessionID;
  pos.LastCWD = e.State.LastCWD;
  pos.HasExplicitThreadStamp = e.State.HasExplicitThreadStamp;
  if (!e.StoreHead.empty() && e.MatchedEvents == total) {
    pos.StoreHead = e.StoreHead;
    pos.LogSize = e.LogSize;
    pos.LogModNano = e.LogModNano;
  }
  if (e.LinearGraphEnd > 0 && e.LinearEvents == total) {
    pos.LinearGraphEnd = e.LinearGraphEnd;
    pos.LinearChainEnd = e.LinearChainEnd;
  }
  return pos;
}

}  // namespace

void ConvEncodeCache::EntryAtPosition(const ConvParsePosition& pos, uint64_t generation,
                                      ConvEncodeEntry& e) {
  e.PrefixLen = pos.PrefixLen;
  e.HeadHash = pos.HeadHash;
  e.TailHash = pos.TailHash;
  e.State.SessionID = pos.SessionID;
  e.State.LastCWD = pos.LastCWD;
  e.State.HasExplicitThreadStamp = pos.HasExplicitThreadStamp;
  e.EventsBase = static_cast<size_t>(pos.Events);
  e.HeldFrom = pos.PrefixLen;
  e.Generation = generation;
  e.StoreHead = pos.StoreHead;
  e.MatchedEvents = pos.StoreHead.empty() ? 0 : e.EventsBase;
  e.LogSize = pos.LogSize;
  e.LogModNano = pos.LogModNano;
  if (pos.LinearGraphEnd > 0 && !pos.LinearChainEnd.empty()) {
    e.LinearGraphEnd = pos.LinearGraphEnd;
    e.LinearEvents = e.EventsBase;
    e.LinearChainEnd = pos.LinearChainEnd;
  }
  // A transcript that had a position is one being appended to: the cold budget leaves it alone.
  e.Grew = true;
}

void ConvEncodeCache::ReleaseQuiet() {
  std::lock_guard lock(mu_);
  for (auto it = m_.begin(); it != m_.end();) {
    ConvEncodeEntry& e = *it->second;
    if (e.Grew || e.Tick > quiet_since_) {
      ++it;
      continue;
    }
    // The entry's own lock comes before the cache's: one held elsewhere is in use.
    std::unique_lock entry_lock(e.Mu, std::try_to_lock);
    if (!entry_lock.owns_lock()) {
      ++it;
      continue;
    }
    if (auto pos = PositionOf(it->first, e)) PutPositionLocked(std::move(*pos), e.Generation);
    total_bytes_ -= e.Bytes;
    entry_lock.unlock();
    it = m_.erase(it);
  }
  for (auto it = graphs_.begin(); it != graphs_.end();) {
    GraphScanEntry& g = *it->second;
    if (g.Grew || g.Tick > quiet_since_) {
      ++it;
      continue;
    }
    std::unique_lock graph_lock(g.Mu, std::try_to_lock);
    if (!graph_lock.owns_lock()) {
      ++it;
      continue;
    }
    if (g.Wanted) wanted_.insert(it->first);
    graph_bytes_ -= g.Bytes;
    graph_lock.unlock();
    it = graphs_.erase(it);
  }
  quiet_since_ = clock_;
}

void ConvEncodeCache::KeepPositionLocked(const std::string& path, ConvEncodeEntry& e) {
  // The entry's own lock comes before the cache's: one held elsewhere is let go without keeping
  // its position (the next parse then reads the file whole).
  std::unique_lock entry_lock(e.Mu, std::try_to_lock);
  if (!entry_lock.owns_lock()) return;
  if (auto pos = PositionOf(path, e)) PutPositionLocked(std::move(*pos), e.Generation);
}

namespace {

// Which of two positions of one kind goes first: of the short ones the least recently used, of
// the long ones the one that spares the fewest bytes.
bool GoesBefore(bool long_ones, const ConvParsePosition& a, uint64_t a_tick,
                const ConvParsePosition& b, uint64_t b_tick) {
  if (long_ones && a.PrefixLen != b.PrefixLen) return a.PrefixLen < b.PrefixLen;
  return a_tick < b_tick;
}

}  // namespace

void ConvEncodeCache::PutPositionLocked(ConvParsePosition pos, uint64_t generation) {
  const bool long_one = pos.PrefixLen >= kept_.LongBytes;
  std::string path = pos.Path;
  positions_.insert_or_assign(std::move(path), KeptPosition{std::move(pos), ++clock_, generation});
  // Only the new position's kind can be over its count.
  for (;;) {
    size_t count = 0;
    auto first = positions_.end();
    for (auto it = positions_.begin(); it != positions_.end(); ++it) {
      const KeptPosition& kept = it->second;
      if ((kept.Position.PrefixLen >= kept_.LongBytes) != long_one) continue;
      ++count;
      if (first == positions_.end() || GoesBefore(long_one, kept.Position, kept.Tick,
                                                  first->second.Position, first->second.Tick)) {
        first = it;
      }
    }
    if (count <= (long_one ? kept_.Long : kept_.Short)) return;
    positions_.erase(first);
  }
}

std::vector<ConvParsePosition> ConvEncodeCache::ParsePositions() {
  std::vector<std::pair<uint64_t, ConvParsePosition>> found;
  std::vector<std::pair<std::string, std::shared_ptr<ConvEncodeEntry>>> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [p, e] : m_) entries.emplace_back(p, e);
    for (const auto& [p, kept] : positions_) {
      if (!kept.Position.StoreHead.empty()) found.emplace_back(kept.Tick, kept.Position);
    }
  }
  for (const auto& [p, e] : entries) {
    std::lock_guard entry_lock(e->Mu);
    auto pos = PositionOf(p, *e);
    if (pos && !pos->StoreHead.empty()) found.emplace_back(e->Tick, std::move(*pos));
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::set<std::string> seen;
  std::erase_if(found, [&](const auto& f) { return !seen.insert(f.second.Path).second; });
  // What each kind keeps, as PutPositionLocked would: the entries' positions count too.
  for (const bool long_ones : {false, true}) {
    std::vector<size_t> of_kind;
    for (size_t i = 0; i < found.size(); ++i) {
      if ((found[i].second.PrefixLen >= kept_.LongBytes) == long_ones) of_kind.push_back(i);
    }
    const size_t keep = long_ones ? kept_.Long : kept_.Short;
    if (of_kind.size() <= keep) continue;
    std::sort(of_kind.begin(), of_kind.end(), [&](size_t a, size_t b) {
      return GoesBefore(long_ones, found[b].second, found[b].first, found[a].second,
                        found[a].first);
    });
    for (size_t i = keep; i < of_kind.size(); ++i) found[of_kind[i]].second.Path.clear();
  }
  std::vector<ConvParsePosition> out;
  for (auto& [tick, pos] : found) {
    if (!pos.Path.empty()) out.push_back(std::move(pos));
  }
  return out;
}

void ConvEncodeCache::RestoreParsePositions(const std::vector<ConvParsePosition>& positions) {
  std::lock_guard lock(mu_);
  // The most recently used first: the last ones get the oldest ticks (and go first where a kind
  // holds more than it keeps). A saved list holds at most both kinds' counts.
  for (size_t i = std::min(positions.size(), kept_.Short + kept_.Long); i-- > 0;) {
    const ConvParsePosition& pos = positions[i];
    if (pos.Path.empty() || pos.PrefixLen <= 0 || pos.Events < 0 || pos.StoreHead.empty() ||
        m_.contains(pos.Path)) {
      continue;
    }
    PutPositionLocked(pos, 1);
  }
}

base::Result<std::vector<tcf::ConversationEvent>> ConvEncodeCache::EncodeFile(
    const std::string& path) {
  auto r = InspectFile(path);
  if (!r) return std::unexpected(r.error());
  return std::move(r->Events);
}

std::shared_ptr<GraphScanEntry> ConvEncodeCache::GraphEntry(const std::string& path) {
  std::lock_guard lock(mu_);
  wanted_.erase(path);
  auto& slot = graphs_[path];
  if (!slot) slot = std::make_shared<GraphScanEntry>();
  slot->Tick = ++clock_;
  slot->Wanted = true;
  return slot;
}

std::shared_ptr<GraphScanEntry> ConvEncodeCache::ParseGraphEntry(const std::string& path,
                                                                 bool* wanted) {
  std::lock_guard lock(mu_);
  auto& slot = graphs_[path];
  if (!slot) slot = std::make_shared<GraphScanEntry>();
  slot->Tick = ++clock_;
  if (wanted_.erase(path) > 0) slot->Wanted = true;
  *wanted = slot->Wanted;
  return slot;
}

void ConvEncodeCache::WantGraphs(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const auto& p : paths) {
    if (wanted_.size() >= kGraphCacheEntries) break;
    if (!graphs_.contains(p)) wanted_.insert(p);
  }
}

std::vector<std::string> ConvEncodeCache::GraphPaths() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, g] : graphs_) {
    if (g->Wanted) out.push_back(p);
  }
  for (const auto& p : wanted_) out.push_back(p);
  std::sort(out.begin(), out.end());
  return out;
}

void ConvEncodeCache::AccountGraphLocked(const std::string& path,
                                         const std::shared_ptr<GraphScanEntry>& entry) {
  auto it = graphs_.find(path);
  if (it != graphs_.end() && it->second == entry) {
    graph_bytes_ += entry->PrefixLen - entry->Bytes;
    entry->Bytes = entry->PrefixLen;
  }
  while (graphs_.size() > kGraphCacheEntries ||
         (graph_bytes_ > kGraphCacheBytes && graphs_.size() >= 2)) {
    auto oldest = graphs_.begin();
    for (auto e = graphs_.begin(); e != graphs_.end(); ++e) {
      if (e->second->Tick < oldest->second->Tick) oldest = e;
    }
    graph_bytes_ -= oldest->second->Bytes;
    graphs_.erase(oldest);
  }
  // A graph larger than the whole budget is not kept.
  if (graph_bytes_ > kGraphCacheBytes) {
    if (auto it = graphs_.find(path); it != graphs_.end() && it->second == entry) {
      graph_bytes_ -= entry->Bytes;
      graphs_.erase(it);
    }
  }
}

base::Result<InspectedGraph> ConvEncodeCache::InspectGraph(
    const std::string& path, const std::function<void(const ClaudeVisibleLeaf&)>& visit) {
  std::shared_ptr<GraphScanEntry> entry = GraphEntry(path);
  std::lock_guard entry_lock(entry->Mu);

  int64_t size = 0;
  auto opened = OpenRegularConversation(path, /*missing_is_not_regular=*/true, &size);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  FdCloser closer{fd};
  const bool reuse = PrefixUnchanged(fd, size, *entry);
  if (!reuse) {
    entry->Forget();
  }
  const int64_t verified = entry->PrefixLen;
  auto rest = ReadConvSampleAt(fd, entry->PrefixLen, size - entry->PrefixLen);
  if (!rest) {
    return std::unexpected(
        base::Errorf("claude-code: read conversation: {}", base::W(rest.error())));
  }
  // Only whole lines are scanned; what follows the last line feed is a row still being written.
  const size_t lf = rest->rfind('\n');
  const size_t whole = lf == std::string::npos ? 0 : lf + 1;
  if (base::Error err =
          ScanClaudeGraphRows(std::string_view(*rest).substr(0, whole), entry->Scan)) {
    entry->Forget();
    return std::unexpected(err);
  }
  entry->PrefixLen += static_cast<int64_t>(whole);
  entry->Grew = verified > 0 && (entry->Grew || whole > 0);
  InspectedGraph out;
  out.Empty = size == 0;
  out.End = entry->PrefixLen;
  out.Marked = !entry->Scan.MarkerLeaf.empty();
  out.Complete = base::TrimSpace(std::string_view(*rest).substr(whole)).empty();
  rest->clear();
  rest->shrink_to_fit();

  if (base::Error err = ResampleEntry(fd, verified, entry->PrefixLen, *entry)) {
    entry->Forget();
    return std::unexpected(base::Errorf("claude-code: verify conversation: {}", base::W(err)));
  }
  auto leaf = RefreshClaudeVisibleLeaf(entry->Scan);
  if (!leaf) return std::unexpected(leaf.error());
  if (visit) {
    visit(**leaf);
  } else {
    out.Leaf = **leaf;
  }

  {
    // Under the entry's lock, as InspectFile charges it.
    std::lock_guard lock(mu_);
    AccountGraphLocked(path, entry);
  }
  return out;
}

bool ConvEncodeCache::HasEntry(const std::string& path) {
  std::lock_guard lock(mu_);
  return m_.contains(path);
}

size_t ConvEncodeCache::EntryCount() {
  std::lock_guard lock(mu_);
  return m_.size();
}

int64_t ConvEncodeCache::HeldBytes() {
  std::lock_guard lock(mu_);
  return total_bytes_;
}

int64_t ConvEncodeCache::HeldGraphBytes() {
  std::lock_guard lock(mu_);
  return graph_bytes_;
}

}  // namespace torvelin::adapter::claudecode
