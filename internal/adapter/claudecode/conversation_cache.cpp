#include "internal/adapter/claudecode/conversation_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/agentfile/agentfile.h"
#include "internal/base/hash.h"
#include "internal/base/text.h"

namespace torvelin::adapter::claudecode {
namespace {

constexpr int64_t kHeadSample = 4096;
constexpr int64_t kTailSample = 256;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

base::Result<uint64_t> headHashAt(int fd, int64_t prefix) {
  auto s = readConvSampleAt(fd, 0, std::min(prefix, kHeadSample));
  if (!s) return std::unexpected(s.error());
  return base::Fnv1a64(std::string_view(*s));
}

base::Result<uint64_t> tailHashAt(int fd, int64_t prefix) {
  int64_t from = std::max<int64_t>(prefix - kTailSample, 0);
  auto s = readConvSampleAt(fd, from, prefix - from);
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
  closer.fd = -1;
  return fd;
}

// Whether the file still starts with the prefix an entry has read (its head and tail samples
// hash as they did), so the entry can go on from there.
template <typename Entry>
bool PrefixUnchanged(int fd, int64_t size, const Entry& entry) {
  if (entry.prefixLen <= 0 || size < entry.prefixLen) return false;
  auto head = headHashAt(fd, entry.prefixLen);
  auto tail = tailHashAt(fd, entry.prefixLen);
  return head && tail && *head == entry.headHash && *tail == entry.tailHash;
}

}  // namespace

base::Result<std::string> readConvSampleAt(int fd, int64_t offset, int64_t length) {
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

base::Result<InspectedTranscript> convEncodeCache::inspectFile(
    const std::string& path,
    const std::function<void(const std::vector<tcf::ConversationEvent>&)>& visit) {
  std::shared_ptr<convEncodeEntry> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = m_[path];
    if (!slot) slot = std::make_shared<convEncodeEntry>();
    entry = slot;
    entry->tick = ++clock_;
  }
  std::lock_guard entry_lock(entry->mu);

  int64_t size = 0;
  auto opened = OpenRegularConversation(path, /*missing_is_not_regular=*/false, &size);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  FdCloser closer{fd};
  const bool reuse = PrefixUnchanged(fd, size, *entry);

  // The row graph of the file goes on from the bytes this parse reads, when it stands where the
  // parse starts: InspectGraph then reads only what this parse did not.
  std::shared_ptr<GraphScanEntry> graph = GraphEntry(path);
  std::unique_lock graph_lock(graph->mu);
  const int64_t parse_from = reuse ? entry->prefixLen : 0;
  bool feed =
      parse_from == 0 || (graph->prefixLen == parse_from && PrefixUnchanged(fd, size, *graph));
  if (parse_from == 0) {
    graph->scan = ClaudeGraphScan{};
    graph->prefixLen = 0;
  } else if (!feed) {
    graph_lock.unlock();  // left to InspectGraph
    graph.reset();
  }
  int64_t fed_end = parse_from;
  auto rows = [&](std::string_view bytes) {
    if (!feed) return;
    // Whole lines only, as InspectGraph scans them: a last row without its line feed ends the
    // feed (it can only be the file's end).
    const size_t lf = bytes.rfind('\n');
    const std::string_view whole = lf == std::string_view::npos ? "" : bytes.substr(0, lf + 1);
    if (!whole.empty() && ScanClaudeGraphRows(whole, graph->scan)) {
      feed = false;
      graph->scan = ClaudeGraphScan{};
      graph->prefixLen = 0;
      fed_end = 0;
      return;
    }
    fed_end += static_cast<int64_t>(whole.size());
    if (whole.size() != bytes.size()) feed = false;
  };
  auto graph_failed = [&] {
    if (!graph) return;
    graph->scan = ClaudeGraphScan{};
    graph->prefixLen = 0;
  };

  StreamParse parsed;
  if (reuse) {
    // Continue the entry's state in place; on a read failure roll it back to what it was.
    claudeCanonicalState& s = entry->state;
    const size_t n_events = s.events.size();
    const std::string session = s.sessionID, cwd = s.lastCWD;
    const bool stamp = s.hasExplicitThreadStamp;
    auto res = parseClaudeFile(fd, entry->prefixLen, size, s, nullptr, rows);
    if (!res && base::Is(res.error(), ErrRowsNotText)) {
      res = std::unexpected(agentfile::Refused(path, "is not valid UTF-8 text"));
    }
    if (!res) {
      graph_failed();
      s.events.resize(n_events);
      s.sessionID = session;
      s.lastCWD = cwd;
      s.hasExplicitThreadStamp = stamp;
      return std::unexpected(
          base::Errorf("claude-code: read conversation tail: {}", base::W(res.error())));
    }
    parsed = *res;
  } else {
    claudeCanonicalState fresh;
    auto res = parseClaudeFile(fd, 0, size, fresh, nullptr, rows);
    if (!res && base::Is(res.error(), ErrRowsNotText)) {
      res = std::unexpected(agentfile::Refused(path, "is not valid UTF-8 text"));
    }
    if (!res) {
      graph_failed();
      return std::unexpected(
          base::Errorf("claude-code: read conversation: {}", base::W(res.error())));
    }
    entry->state = std::move(fresh);
    parsed = *res;
  }
  entry->prefixLen = parsed.end;

  auto head = headHashAt(fd, entry->prefixLen);
  if (!head) {
    return std::unexpected(
        base::Errorf("claude-code: verify conversation head: {}", base::W(head.error())));
  }
  auto tail = tailHashAt(fd, entry->prefixLen);
  if (!tail) {
    return std::unexpected(
        base::Errorf("claude-code: verify conversation tail: {}", base::W(tail.error())));
  }
  entry->headHash = *head;
  entry->tailHash = *tail;
  if (graph) {
    auto graph_head = headHashAt(fd, fed_end);
    auto graph_tail = tailHashAt(fd, fed_end);
    if (graph_head && graph_tail) {
      graph->prefixLen = fed_end;
      graph->headHash = *graph_head;
      graph->tailHash = *graph_tail;
    } else {
      graph_failed();
    }
    std::lock_guard lock(mu_);
    AccountGraphLocked(path, graph);
  }

  InspectedTranscript out;
  if (visit) {
    visit(entry->state.events);
  } else {
    out.events = entry->state.events;
  }
  out.sessionID = entry->state.sessionID;
  out.lastCWD = entry->state.lastCWD;
  out.hasExplicitThreadStamp = entry->state.hasExplicitThreadStamp;
  out.complete = parsed.complete;

  {
    std::lock_guard lock(mu_);
    auto it = m_.find(path);
    if (it != m_.end() && it->second == entry) {
      totalBytes_ += entry->prefixLen - entry->bytes;
      entry->bytes = entry->prefixLen;
    }
    while (m_.size() > maxEntries || (maxBytes >= 1 && totalBytes_ > maxBytes && m_.size() >= 2)) {
      auto oldest = m_.begin();
      for (auto e = m_.begin(); e != m_.end(); ++e) {
        if (e->second->tick < oldest->second->tick) oldest = e;
      }
      totalBytes_ -= oldest->second->bytes;
      m_.erase(oldest);
    }
  }
  return out;
}

base::Result<std::vector<tcf::ConversationEvent>> convEncodeCache::encodeFile(
    const std::string& path) {
  auto r = inspectFile(path);
  if (!r) return std::unexpected(r.error());
  return std::move(r->events);
}

std::shared_ptr<GraphScanEntry> convEncodeCache::GraphEntry(const std::string& path) {
  std::lock_guard lock(mu_);
  auto& slot = graphs_[path];
  if (!slot) slot = std::make_shared<GraphScanEntry>();
  slot->tick = ++clock_;
  return slot;
}

void convEncodeCache::AccountGraphLocked(const std::string& path,
                                         const std::shared_ptr<GraphScanEntry>& entry) {
  auto it = graphs_.find(path);
  if (it != graphs_.end() && it->second == entry) {
    graphBytes_ += entry->prefixLen - entry->bytes;
    entry->bytes = entry->prefixLen;
  }
  while (graphs_.size() > kGraphCacheEntries ||
         (graphBytes_ > kGraphCacheBytes && graphs_.size() >= 2)) {
    auto oldest = graphs_.begin();
    for (auto e = graphs_.begin(); e != graphs_.end(); ++e) {
      if (e->second->tick < oldest->second->tick) oldest = e;
    }
    graphBytes_ -= oldest->second->bytes;
    graphs_.erase(oldest);
  }
  // A graph larger than the whole budget is not kept.
  if (graphBytes_ > kGraphCacheBytes) {
    if (auto it = graphs_.find(path); it != graphs_.end() && it->second == entry) {
      graphBytes_ -= entry->bytes;
      graphs_.erase(it);
    }
  }
}

base::Result<InspectedGraph> convEncodeCache::InspectGraph(const std::string& path) {
  std::shared_ptr<GraphScanEntry> entry = GraphEntry(path);
  std::lock_guard entry_lock(entry->mu);

  int64_t size = 0;
  auto opened = OpenRegularConversation(path, /*missing_is_not_regular=*/true, &size);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  FdCloser closer{fd};
  const bool reuse = PrefixUnchanged(fd, size, *entry);
  if (!reuse) {
    entry->scan = ClaudeGraphScan{};
    entry->prefixLen = 0;
  }
  auto rest = readConvSampleAt(fd, entry->prefixLen, size - entry->prefixLen);
  if (!rest) {
    return std::unexpected(
        base::Errorf("claude-code: read conversation: {}", base::W(rest.error())));
  }
  // Only whole lines are scanned; what follows the last line feed is a row still being written.
  const size_t lf = rest->rfind('\n');
  const size_t whole = lf == std::string::npos ? 0 : lf + 1;
  if (base::Error err =
          ScanClaudeGraphRows(std::string_view(*rest).substr(0, whole), entry->scan)) {
    entry->scan = ClaudeGraphScan{};
    entry->prefixLen = 0;
    return std::unexpected(err);
  }
  entry->prefixLen += static_cast<int64_t>(whole);
  InspectedGraph out;
  out.empty = size == 0;
  out.complete = base::TrimSpace(std::string_view(*rest).substr(whole)).empty();
  rest->clear();
  rest->shrink_to_fit();

  auto head = headHashAt(fd, entry->prefixLen);
  auto tail = tailHashAt(fd, entry->prefixLen);
  if (!head || !tail) {
    entry->scan = ClaudeGraphScan{};
    entry->prefixLen = 0;
    return std::unexpected(base::Errorf("claude-code: verify conversation: {}",
                                        base::W(!head ? head.error() : tail.error())));
  }
  entry->headHash = *head;
  entry->tailHash = *tail;
  auto leaf = ClaudeVisibleLeafOf(entry->scan);
  if (!leaf) return std::unexpected(leaf.error());
  out.leaf = std::move(*leaf);

  {
    // Under the entry's lock, as inspectFile charges it.
    std::lock_guard lock(mu_);
    AccountGraphLocked(path, entry);
  }
  return out;
}

bool convEncodeCache::hasEntry(const std::string& path) {
  std::lock_guard lock(mu_);
  return m_.contains(path);
}

size_t convEncodeCache::entryCount() {
  std::lock_guard lock(mu_);
  return m_.size();
}

}  // namespace torvelin::adapter::claudecode
