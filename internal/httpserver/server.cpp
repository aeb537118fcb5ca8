// The only translation unit that includes Boost.Beast: the connection loop, request parsing and
// response writing.
#include "internal/httpserver/server.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/text.h"

namespace torvelin::httpserver {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// Output is sent in chunks once this much is buffered.
constexpr size_t kFlushThreshold = 64 * 1024;
// After an answer that leaves unread input (a refused request), the connection reads and drops
// this much for this long before it closes, so that the client is not reset before it has read
// the answer.
constexpr size_t kLingerBytes = 256 * 1024;
// This bounds the whole linger, not a single read; whichever of the two limits is reached first
// ends it.
constexpr int kLingerMillis = 500;

// A read deadline on the connection's clock: while it has passed, the eventfd is readable and
// every read fails with beast's timeout error. Timers hold it weakly, so a connection that ends
// with a timer armed leaves nothing behind.
class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  // The descriptor is non-blocking so that the draining loops below end once the counter is empty.
  // Creating it can fail, so Valid must be checked before use.
  explicit Deadline(base::Clock& clock)
      : clock_(clock), efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int Fd() const { return efd_.get(); }
  bool Valid() const { return efd_.Valid(); }

  // Expires d from now.
  void Arm(base::Duration d) {
    // Each Arm and Disarm takes a new generation, and a timer carries the one it was armed with.
    // That is how a callback already under way for an earlier deadline is told apart from the
    // current one.
    uint64_t gen = 0;
    {
      std::lock_guard l(mu_);
      gen = ++gen_;
      timer_.reset();
      uint64_t v = 0;
      // Draining under the same lock as the new generation means an old expiry is either wiped
      // here or finds its generation outdated in Expire.
      while (::read(efd_.get(), &v, sizeof v) > 0) {
      }
    }
    std::weak_ptr<Deadline> weak = weak_from_this();
    // The lock is not held during this call, because the callback takes it in Expire; a timer that
    // fires at once would otherwise block on it.
    std::unique_ptr<base::Timer> t = clock_.AfterFunc(d, [weak, gen] {
      if (auto self = weak.lock()) self->Expire(gen);
    });
    std::lock_guard l(mu_);
    // Another Arm or Disarm may have run between the two locked parts. Its generation is then
    // newer, and storing this timer would replace the one that now counts.
    if (gen_ == gen) timer_ = std::move(t);
  }
  // No deadline until the next Arm.
  void Disarm() {
    std::lock_guard l(mu_);
    // The new generation turns a callback that is still on its way into a no-op.
    ++gen_;
    timer_.reset();
    uint64_t v = 0;
    while (::read(efd_.get(), &v, sizeof v) > 0) {
    }
  }

 private:
  void Expire(uint64_t gen) {
    std::lock_guard l(mu_);
    // After two calls of Arm, for example, gen_ is 2 and a late Expire(1) leaves the eventfd
    // alone.
    if (gen != gen_) return;
    uint64_t one = 1;
    (void)!::write(efd_.get(), &one, sizeof one);
  }

  base::Clock& clock_;
  platform::UniqueFd efd_;
  std::mutex mu_;
  uint64_t gen_ = 0;
  std::unique_ptr<base::Timer> timer_;
};

// A blocking socket as Beast's SyncReadStream and SyncWriteStream. Reads wait for data or the
// read deadline, writes for room or the write deadline (unarmed unless a handler sets one); a
// shutdown of the socket ends both.
class FdStream {
 public:
  FdStream(int fd, Deadline& deadline, Deadline& write_deadline)
      : fd_(fd), deadline_(deadline), write_deadline_(write_deadline) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    // One call fills at most the first non-empty buffer, which the stream concept allows: callers
    // that need more call again.
    net::mutable_buffer b;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      b = *it;
      if (b.size() > 0) break;
    }
    // With no room to read into, the call returns at once; recv with size 0 would return 0 and
    // look like the end of the stream.
    if (b.size() == 0) {
      ec = {};
      return 0;
    }
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {deadline_.Fd(), POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        ec.assign(errno, boost::system::generic_category());
        return 0;
      }
      // The deadline is looked at before the socket, so once it has passed the read fails even
      // when data is waiting. A client that keeps sending slowly can't outlast it.
      if ((fds[1].revents & POLLIN) != 0) {
        ec = beast::error::timeout;
        return 0;
      }
      // Reached for errors and hangups as well as for data; recv then reports which of them it
      // was.
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        ec.assign(errno, boost::system::generic_category());
        return 0;
      }
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      ec = {};
      return static_cast<size_t>(n);
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        // MSG_DONTWAIT makes a full socket buffer return EAGAIN although the socket is blocking,
        // so the waiting happens in the poll below, where the deadline can end it. MSG_NOSIGNAL
        // turns a write to a closed peer into an error instead of SIGPIPE.
        ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          // The write deadline is consulted only when the socket has no room. Its eventfd is
          // watched for POLLIN, as it becomes readable on expiry.
          pollfd fds[2] = {{fd_, POLLOUT, 0}, {write_deadline_.Fd(), POLLIN, 0}};
          int rc = ::poll(fds, 2, -1);
          if (rc < 0 && errno != EINTR) {
            ec.assign(errno, boost::system::generic_category());
            return 0;
          }
          if (rc > 0 && (fds[1].revents & POLLIN) != 0) {
            ec = beast::error::timeout;
            return 0;
          }
          // Room, an interrupted poll and a socket error all lead back to send, which tells them
          // apart.
          continue;
        }
        if (n < 0) {
          ec.assign(errno, boost::system::generic_category());
          return 0;
        }
        ec = {};
        return static_cast<size_t>(n);
      }
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  Deadline& deadline_;
  Deadline& write_deadline_;
};

// Reads a request's header into parser: the request line and the fields together may take at
// most limit bytes (Beast's own limit counts the two apart). Fails with http::error::header_limit
// beyond that, or with the stream's error.
template <class Parser>
void ReadHeader(FdStream& stream, beast::flat_buffer& buffer, Parser& parser, size_t limit,
                error_code& ec) {
  size_t consumed = 0;  // the parser takes the request line before the fields
  for (;;) {
    if (buffer.size() > 0) {
      // The parser is never offered more than the rest of the limit. With a limit of 100 and 30
      // bytes already taken, a buffer of 90 is offered as 70. The subtraction can't wrap, because
      // consumed grows by at most what was offered.
      const size_t n = std::min(buffer.size(), limit - consumed);
      const size_t used = parser.put(net::buffer(buffer.data().data(), n), ec);
      // Only what the parser took is removed. Bytes after the header stay in the buffer for the
      // body or the next request.
      buffer.consume(used);
      consumed += used;
      if (!ec && parser.is_header_done()) return;
      if (ec && ec != http::error::need_more) return;
      // The sum is what was taken before plus what was offered now. If that fills the limit and
      // the header still isn't done, more input can't help.
      if (consumed + (n - used) >= limit) {
        ec = http::error::header_limit;
        return;
      }
    }
    const size_t got = stream.read_some(buffer.prepare(4096), ec);
    if (ec) {
      // An end in the middle of a header is a broken message; an end before any byte is a plain
      // close and keeps its eof code.
      if (ec == net::error::eof && (parser.got_some() || buffer.size() > 0)) {
        ec = http::error::partial_message;
      }
      return;
    }
    buffer.commit(got);
  }
}

base::Error WriteFailed(const error_code& ec) {
  return base::Errorf("http: write response: {}", ec.message());
}

// A line break in a value would let it start a header field of its own, so ResponseHead leaves
// such a field out and sends the rest.
bool HeaderSafe(std::string_view name, std::string_view value) {
  if (!IsToken(name)) return false;
  // The explicit length of 3 is needed: without it the view would stop at the NUL and search for
  // CR and LF only.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Builds the status line and header of an answer.
http::response<http::empty_body> ResponseHead(int status, int proto_minor, const Header& headers) {
  http::response<http::empty_body> res;
  // Beast writes versions as two digits, so a minor version of 1 gives 11 for HTTP/1.1.
  res.version(10 + proto_minor);
  res.result(static_cast<unsigned>(status));
  std::string_view reason = StatusText(status);
  // Declared outside the branch because reason is only a view and must still point at live text
  // when it is used below.
  std::string fallback;
  if (reason.empty()) {
    fallback = fmt::format("status code {}", status);
    reason = fallback;
  }
  res.reason(beast::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : headers.Fields()) {
    if (!HeaderSafe(name, value)) continue;
    // insert, unlike set, keeps fields of the same name side by side, which repeated Set-Cookie
    // fields need.
    res.insert(beast::string_view(name.data(), name.size()),
               beast::string_view(value.data(), value.size()));
  }
  return res;
}

// Informational answers, 204 and 304 never carry a body in HTTP; sending one would be taken for
// the start of the next answer.
bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// A refusal the server makes on its own, before or instead of a handler; the connection closes.
void WriteRefusal(FdStream& stream, int proto_minor, int status, std::string_view detail) {
  // Bypasses ConnWriter, since most callers have no complete request yet. With a detail the body
  // reads like "400 Bad Request: missing required Host header".
  Header h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Connection", "close");
  std::string body = fmt::format("{} {}", status, StatusText(status));
  if (!detail.empty()) body += fmt::format(": {}", detail);
  body += '\n';
  h.Set("Content-Length", std::to_string(body.size()));
  http::response<http::empty_body> res = ResponseHead(status, proto_minor, h);
  http::response_serializer<http::empty_body> sr{res};
  // A failed write is not reported, because the callers end the connection either way.
  error_code ec;
  http::write_header(stream, sr, ec);
  if (!ec) net::write(stream, net::buffer(body), ec);
}

// The bytes a Host header may hold: letters, digits, bytes of 0x80 and above, and the
// punctuation !$%&'()*+,-.:;<=>[]^_`{|}~ (what names, IP literals, ports and their escapes use).
bool ValidHost(std::string_view h) {
  for (char c : h) {
    // char may be signed, and then bytes of 0x80 and above would be negative and fail the range
    // test below.
    unsigned char u = static_cast<unsigned char>(c);
    bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
              std::string_view("!$%&'()*+,-.:;<=>[]^_`{|}~").find(c) != std::string_view::npos ||
              u >= 0x80;
    if (!ok) return false;
  }
  // An empty value passes, so callers that need a name check for that themselves.
  return true;
}

// The answer of one request, kept until the handler returns or flushes.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(FdStream& stream, Deadline& write_deadline, int proto_minor, bool head,
             bool keep_alive)
      : stream_(stream),
        write_deadline_(write_deadline),
        proto_minor_(proto_minor),
        head_(head),
        keep_alive_(keep_alive) {}

  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override {
    // The first valid status stays; later calls and numbers outside 100 to 999 are ignored.
    if (status_ != 0 || status < 100 || status > 999) return;
    if (status < 200) return;  // informational answers are the server's business
    status_ = status;
  }
  base::Error Write(std::string_view data) override {
    // The first failure is kept and returned from then on, so a handler that ignores one error
    // can't go on writing into a broken stream.
    if (err_) return err_;
    if (status_ == 0) status_ = 200;
    if (data.empty()) return {};
    if (!BodyAllowed(status_)) {
      return base::NewError("http: request method or response status code does not allow body");
    }
    if (head_) {
      // For HEAD the bytes are counted but not kept, so that Finish can announce the length a GET
      // would have had.
      head_length_ += data.size();
      return {};
    }
    buf_.append(data);
    // Answers that stay below the threshold are sent by Finish in one piece with a Content-Length.
    // Reaching it sends the head now, when the total is still unknown, and so switches to chunks.
    if (buf_.size() >= kFlushThreshold) return Flush();
    return {};
  }
  base::Error SetWriteDeadline(base::Duration within) override {
    if (within > base::Duration::zero()) {
      write_deadline_.Arm(within);
    } else {
      // Zero or a negative duration removes the deadline rather than expiring it at once.
      write_deadline_.Disarm();
    }
    return {};
  }
  base::Error Flush() override {
    if (err_) return err_;
    if (status_ == 0) status_ = 200;
    if (!started_) {
      // Framing is decided here, so whatever length or encoding the handler set is dropped; a
      // value that disagreed with the bytes sent would garble the connection.
      headers_.Del("Content-Length");
      headers_.Del("Transfer-Encoding");
      if (BodyAllowed(status_)) {
        if (proto_minor_ >= 1) {
          headers_.Set("Transfer-Encoding", "chunked");
          chunked_ = true;
        } else {
          // Must be set before SendHead, which reads it to announce the close.
          close_ = true;  // HTTP/1.0: the body ends with the connection
        }
      }
      if (!SendHead()) return err_;
      started_ = true;
    }
    // An empty buffer is skipped because a chunk of size zero would mark the end of the body.
    if (!buf_.empty() && !head_) {
      error_code ec;
      if (chunked_) {
        net::write(stream_, http::make_chunk(net::buffer(buf_)), ec);
      } else {
        net::write(stream_, net::buffer(buf_), ec);
      }
      buf_.clear();
      if (ec) err_ = WriteFailed(ec);
    }
    return err_;
  }

  // Ends the answer; false when it could not be sent whole.
  bool Finish(bool keep_alive) {
    if (err_) return false;
    // Keeping the connection needs the client's wish, the caller's consent and a body whose end
    // the client can see.
    keep_alive_ = keep_alive_ && keep_alive && !close_;
    if (status_ == 0) status_ = 200;
    if (started_) {
      if (chunked_ && !head_) {
        error_code ec;
        // The client waits for this last chunk to know that the body is complete.
        net::write(stream_, http::make_chunk_last(), ec);
        if (ec) err_ = WriteFailed(ec);
      }
      return !err_ && !close_;
    }
    headers_.Del("Transfer-Encoding");
    if (BodyAllowed(status_)) {
      // Nothing was flushed, so the buffer is the whole body and its size is exact, including 0
      // for an empty answer.
      headers_.Set("Content-Length", std::to_string(head_ ? head_length_ : buf_.size()));
    } else {
      headers_.Del("Content-Length");
    }
    if (!SendHead()) return false;
    if (!head_ && !buf_.empty()) {
      error_code ec;
      net::write(stream_, net::buffer(buf_), ec);
      if (ec) err_ = WriteFailed(ec);
    }
    return !err_;
  }

  bool Started() const { return started_; }
  // Meant for an answer whose head is not sent yet. It leaves close_ and err_ alone, so a
  // ForceClose made before it still holds.
  void Reset() {
    headers_ = Header();
    status_ = 0;
    buf_.clear();
    head_length_ = 0;
  }
  // The handler asked for the connection to end after this answer.
  bool WantsClose() const {
    return base::EqualFoldASCII(base::TrimSpace(headers_.Get("Connection")), "close");
  }
  void ForceClose() { close_ = true; }

 private:
  bool SendHead() {
    http::response<http::empty_body> res = ResponseHead(status_, proto_minor_, headers_);
    // Comes after the handler's fields are copied, so that the Connection field matches the
    // decision made here.
    res.keep_alive(keep_alive_ && !close_);
    http::response_serializer<http::empty_body> sr{res};
    error_code ec;
    http::write_header(stream_, sr, ec);
    if (ec) err_ = WriteFailed(ec);
    return !ec;
  }

  FdStream& stream_;
  Deadline& write_deadline_;
  const int proto_minor_;
  const bool head_;
  Header headers_;
  int status_ = 0;
  std::string buf_;
  size_t head_length_ = 0;
  bool started_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool keep_alive_;
  base::Error err_;
};

}  // namespace

const base::Error ErrServerClosed = base::NewError("http: Server closed");

// Watches the sockets of running handlers for the client's close (EPOLLRDHUP) on one thread.
class Server::Watcher {
 public:
  Watcher() : ep_(::epoll_create1(EPOLL_CLOEXEC)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Id 0 stands for the stop eventfd. Watch counts from 1, which also leaves 0 free as its "not
    // watched" result.
    ev.data.u64 = 0;
    ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, stop_.get(), &ev);
    // Started last, since Loop uses the epoll descriptor and the map from its first round.
    thread_ = std::thread([this] { Loop(); });
  }
  ~Watcher() {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    // The thread must be gone before the members are destroyed, because Loop still reads the
    // descriptors and the map.
    thread_.join();
  }

  // Calls gone (once) when the peer of fd closes or the socket fails; 0 when fd cannot be
  // watched (the request then only ends with the server).
  uint64_t Watch(int fd, std::function<void()> gone) {
    // Held until the entry is stored: the event may fire right after epoll_ctl, and Loop must then
    // find the id.
    std::lock_guard l(mu_);
    uint64_t id = ++next_;
    epoll_event ev{};
    // Without EPOLLONESHOT the closed state would be reported on every epoll_wait and keep the
    // thread spinning until Unwatch. Socket errors and hangups are reported without being asked
    // for.
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watched_[id] = {fd, std::move(gone)};
    return id;
  }
  void Unwatch(uint64_t id) {
    if (id == 0) return;
    // Loop runs callbacks under this lock, so once Unwatch returns the callback is neither running
    // nor able to start. For the same reason a callback must not call Watch or Unwatch.
    std::lock_guard l(mu_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return;
    ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, it->second.Socket, nullptr);
    watched_.erase(it);
  }

 private:
  struct Entry {
    int Socket = -1;
    std::function<void()> Gone;
  };
  void Loop() {
    epoll_event events[32];
    for (;;) {
      int n = ::epoll_wait(ep_.get(), events, 32, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) return;
        std::lock_guard l(mu_);
        // Unwatch may have removed the entry after epoll_wait returned. Looking up by id instead
        // of descriptor keeps a late event from reaching a newer request on the same socket.
        auto it = watched_.find(events[i].data.u64);
        if (it != watched_.end() && it->second.Gone) {
          it->second.Gone();
          it->second.Gone = nullptr;
        }
      }
    }
  }

  platform::UniqueFd ep_;
  platform::UniqueFd stop_;
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, Entry> watched_;
  std::thread thread_;
};

// Shared by the server's set and the function that runs the connection; Untrack takes it out of
// the set and closes it.
struct Server::ConnState {
  std::unique_ptr<Conn> Connection;
  int Socket = -1;
  bool Idle = false;  // guarded by the server's mu_
};

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(options), watcher_(std::make_unique<Watcher>()) {
  // The parent of every request context made in Run, so that one cancel reaches all running
  // handlers.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base_ctx_ = ctx;
  cut_requests_ = cancel;
}

Server::~Server() {
  // Has to come before the watcher goes, because Run uses it and Shutdown waits for the tasks that
  // call Run.
  Shutdown(base::Duration::zero());
  watcher_.reset();
}

bool Server::Track(const std::shared_ptr<ConnState>& c) {
  base::MutexLock l(mu_);
  // Tested under the lock that Shutdown takes, so no connection can join the set after Shutdown
  // has walked it. On false the caller still owns the connection and closes it.
  if (shutting_down_) return false;
  conns_.insert(c);
  return true;
}

void Server::Untrack(const std::shared_ptr<ConnState>& c) {
  base::MutexLock l(mu_);
  conns_.erase(c);
  c->Connection->Close();  // under the lock: Shutdown never shuts down a descriptor that was reused
  // Shutdown may be waiting for the set to become empty.
  cv_.NotifyAll();
}

bool Server::SetIdle(ConnState& c, bool idle) {
  base::MutexLock l(mu_);
  // Shutdown reads Idle under the same lock. A connection is thus either seen as idle and shut
  // down there, or learns of the shutdown here and ends itself.
  if (shutting_down_) return false;
  c.Idle = idle;
  return true;
}

base::Error Server::Serve(Listener& listener) {
  {
    base::MutexLock l(mu_);
    if (shutting_down_) return ErrServerClosed;
    listeners_.insert(&listener);
  }
  // Takes the listener out of the set before Serve returns, since the set holds plain pointers to
  // objects the caller owns.
  auto leave = [&](base::Error err) {
    base::MutexLock l(mu_);
    listeners_.erase(&listener);
    return shutting_down_ ? ErrServerClosed : err;
  };
  base::Duration backoff = 5ms;
  for (;;) {
    auto accepted = listener.Accept();
    if (!accepted) {
      base::Error err = accepted.error();
      {
        base::MutexLock l(mu_);
        // Shutdown closes the listeners to wake Accept, so an error at this point is the expected
        // end and not a failure.
        if (shutting_down_) {
          listeners_.erase(&listener);
          return ErrServerClosed;
        }
      }
      if (!TemporaryAcceptError(err)) return leave(err);
      options_.Logger->Warn("http: accept failed; retrying", {{"err", err}, {"delay", backoff}});
      (void)options_.Clock->Sleep(base::Background(), backoff);
      // Repeated failures wait 5, 10, 20 and so on up to 640 ms, then 1 s each time. The wait
      // keeps a lasting shortage, such as too few descriptors, from becoming a busy loop; a
      // successful accept resets it.
      backoff = std::min<base::Duration>(backoff * 2, std::chrono::seconds(1));
      continue;
    }
    backoff = 5ms;
    auto c = std::make_shared<ConnState>();
    c->Connection = std::move(*accepted);
    c->Socket = c->Connection->Fd();
    if (!Track(c)) {
      c->Connection->Close();
      continue;
    }
    // The task holds its own reference to the connection, so the state lives until Untrack has
    // run.
    if (base::Error err = tasks_.Spawn([this, c] {
          Run(c);
          Untrack(c);
        })) {
      // The task that would have called Untrack was not started, so the connection is closed and
      // removed here.
      Untrack(c);
    }
  }
}

void Server::ServeConn(std::unique_ptr<Conn> conn) {
  auto c = std::make_shared<ConnState>();
  c->Connection = std::move(conn);
  c->Socket = c->Connection->Fd();
  if (!Track(c)) {
    c->Connection->Close();
    return;
  }
  // Runs on the caller's thread and returns when the connection has ended.
  Run(c);
  Untrack(c);
}

void Server::Shutdown(base::Duration grace) {
  {
    base::MutexLock l(mu_);
    // A second caller, such as the destructor after an explicit Shutdown, waits for the first to
    // finish instead of returning early.
    if (shutting_down_) {
      while (!shut_down_) cv_.Wait(l);
      return;
    }
    shutting_down_ = true;
    grace_over_ = false;
    for (Listener* listener : listeners_) listener->Close();
    for (const auto& c : conns_) {
      // Idle connections have no request to finish, so they are woken from their read at once; the
      // others get the grace period.
      if (c->Idle) ::shutdown(c->Socket, SHUT_RDWR);
    }
  }
  // Sets the flag under the lock, so the waiting loop below can't miss the change between its test
  // and its wait.
  std::unique_ptr<base::Timer> timer = options_.Clock->AfterFunc(grace, [this] {
    base::MutexLock l(mu_);
    grace_over_ = true;
    cv_.NotifyAll();
  });
  {
    base::MutexLock l(mu_);
    while (!conns_.empty() && !grace_over_) cv_.Wait(l);
  }
  timer->Stop();
  {
    base::MutexLock l(mu_);
    cut_ = true;
    // Those still left after the grace period are cut: their blocked reads and writes return and
    // Run can end. The descriptors themselves are closed by Untrack.
    for (const auto& c : conns_) ::shutdown(c->Socket, SHUT_RDWR);
  }
  // Handlers that wait on their context rather than on the socket need this to stop, and Wait
  // below depends on their return.
  cut_requests_();
  tasks_.Close();
  tasks_.Wait();
  base::MutexLock l(mu_);
  // Set only after the tasks are done, since it releases other callers of Shutdown. The flags are
  // not cleared here, so a server that was shut down refuses further connections.
  shut_down_ = true;
  cv_.NotifyAll();
}

void Server::Run(const std::shared_ptr<ConnState>& c) {
  // Must be a shared_ptr: Arm hands weak references to its timers through weak_from_this.
  auto deadline = std::make_shared<Deadline>(*options_.Clock);
  auto write_deadline = std::make_shared<Deadline>(*options_.Clock);
  if (!deadline->Valid() || !write_deadline->Valid()) return;
  base::Clock& clock = *options_.Clock;
  FdStream stream(c->Socket, *deadline, *write_deadline);
  beast::flat_buffer buffer;
  base::Time start = clock.Now();
  // A new connection gets no idle period: its first header is due within ReadHeaderTimeout of the
  // start.
  deadline->Arm(options_.ReadHeaderTimeout);
  bool first = true;
  bool linger = false;  // the connection ends with input unread
  for (;;) {
    if (!first) {
      c->Connection->SetPhase(Conn::Phase::kWaiting);
      if (!SetIdle(*c, true)) break;
      // A client may send its next request without waiting for the answer. Bytes of it are then
      // already in the buffer, and waiting on the socket could stall a request that has fully
      // arrived.
      if (buffer.size() == 0) {
        deadline->Arm(options_.IdleTimeout);
        error_code ec;
        size_t n = stream.read_some(buffer.prepare(4096), ec);
        if (ec) break;
        buffer.commit(n);
      }
      if (!SetIdle(*c, false)) break;
      // The clock for the request starts with its first bytes, so idle time doesn't count against
      // ReadTimeout.
      start = clock.Now();
      deadline->Arm(options_.ReadHeaderTimeout);
    }
    first = false;

    auto header = std::make_unique<http::request_parser<http::empty_body>>();
    // Beast applies this to the parts of the header separately; ReadHeader enforces the same
    // number for their sum.
    header->header_limit(static_cast<std::uint32_t>(options_.MaxHeaderBytes));
    // The body's size is the handler's business (ReadBody's limit): a header announcing a large
    // body is still a request its handler answers, not a framing error.
    header->body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    ReadHeader(stream, buffer, *header, options_.MaxHeaderBytes, ec);
    if (ec) {
      const bool got = header->got_some() || buffer.size() > 0;
      if (ec == http::error::header_limit) {
        WriteRefusal(stream, 1, 431, "");
        linger = true;
      } else if (ec == beast::error::timeout) {
        // A client that sent part of a header is told; one that sent nothing is simply
        // disconnected.
        if (got) WriteRefusal(stream, 1, 408, "");
      } else if (ec == net::error::eof || ec == http::error::end_of_stream ||
                 ec == http::error::partial_message ||
                 ec.category() == boost::system::generic_category()) {
        // the client went away
      } else {
        WriteRefusal(stream, 1, 400, "");
        linger = true;
      }
      break;
    }
    c->Connection->SetPhase(Conn::Phase::kServing);
    // ReadTimeout covers header and body together. If it is 30 s and the header took 4 s, the body
    // has 26 s left. When nothing is left, the smallest duration makes the deadline pass almost at
    // once.
    base::Duration left = options_.ReadTimeout - clock.Since(start);
    deadline->Arm(left > base::Duration::zero() ? left : base::Duration(1));

    auto& msg = header->get();
    Request req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    req.RemoteAddr = c->Connection->RemoteAddr();
    req.Connection = c->Connection.get();
    const unsigned version = msg.version();
    if (version != 10 && version != 11) {
      WriteRefusal(stream, 1, 505, "");
      linger = true;
      break;
    }
    req.ProtoMinor = static_cast<int>(version - 10);
    for (const auto& field : msg) {
      req.Headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    // Refusals of the request's framing and addressing, before any handler sees it.
    std::string refusal;
    int refusal_status = 400;
    std::vector<std::string> hosts = req.Headers.Values("Host");
    std::vector<std::string> te = req.Headers.Values("Transfer-Encoding");
    if (hosts.size() > 1) {
      refusal = "too many Host headers";
    } else if (hosts.empty() && version == 11) {
      refusal = "missing required Host header";
    } else if (!hosts.empty() && !ValidHost(hosts[0])) {
      refusal = "malformed Host header";
    } else if (!te.empty() &&
               (te.size() > 1 || !base::EqualFoldASCII(base::TrimSpace(te[0]), "chunked"))) {
      refusal = "unsupported transfer encoding";
      refusal_status = 501;
    } else if (!te.empty() && req.Headers.Has("Content-Length")) {
      // The two fields can give different ends for the body, and a proxy in front might choose the
      // other one, so such a request is refused instead of picking one.
      refusal = "both Transfer-Encoding and Content-Length";
    }
    if (refusal.empty()) {
      req.Host = hosts.empty() ? "" : hosts[0];
      std::string_view target = req.Target;
      if (target == "*" && req.Method == "OPTIONS") {
        req.RawPath = "*";
      } else if (!target.empty() && target.front() == '/') {
        size_t q = target.find('?');
        // Without a "?" q is npos and substr takes the whole target. The split is at the first
        // one: "/a?b?c" gives the path "/a" and the query "b?c".
        req.RawPath = std::string(target.substr(0, q));
        if (q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));
      } else {
        size_t colon = target.find("://");
        std::string scheme =
            colon == std::string_view::npos ? "" : base::ToLower(target.substr(0, colon));
        if (scheme != "http" && scheme != "https") {
          refusal = "invalid request target";
        } else {
          std::string_view rest = target.substr(colon + 3);
          size_t end = rest.find_first_of("/?");
          std::string_view authority = rest.substr(0, end);
          // substr throws when it is given npos as the start, so a target that ends with the
          // authority is handled apart.
          rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
          if (authority.empty() || authority.find('@') != std::string_view::npos ||
              !ValidHost(authority)) {
            refusal = "invalid request target";
          } else {
            // The authority in the target takes precedence over the Host header, as HTTP requires.
            req.Host = std::string(authority);
            size_t q = rest.find('?');
            req.RawPath = q == 0 || rest.empty() ? "/" : std::string(rest.substr(0, q));
            if (q != std::string_view::npos) req.RawQuery = std::string(rest.substr(q + 1));
          }
        }
      }
    }
    if (refusal.empty()) {
      // RawPath is kept beside the decoded form, because the router needs it to tell "%2F" from a
      // real separator.
      if (auto path = PathUnescape(req.RawPath)) {
        req.Path = std::move(*path);
      } else {
        refusal = "invalid URL escape";
      }
    }
    bool expect_continue = false;
    if (refusal.empty() && req.Headers.Has("Expect")) {
      if (version == 11 &&
          base::EqualFoldASCII(base::TrimSpace(req.Headers.Get("Expect")), "100-continue")) {
        // Only noted here; the interim answer waits until the handler asks for the body, so a
        // client may be refused without sending it.
        expect_continue = true;
      } else {
        refusal = "unsupported Expect";
        refusal_status = 417;
      }
    }
    if (!refusal.empty()) {
      WriteRefusal(stream, req.ProtoMinor, refusal_status, refusal);
      linger = true;
      break;
    }

    // The body is read only when the handler asks for it, within the request's deadline.
    std::unique_ptr<http::request_parser<http::string_body>> body;
    bool body_done = header->is_done();
    bool body_broken = false;
    // The lambda captures locals of this loop round by reference, so it may be called only while
    // the handler runs.
    req.SetBodyReader([&](size_t limit) -> base::Result<std::string> {
      if (body_done && !body) return std::string();
      // A handler can lower the server's limit but not raise it.
      limit = std::min(limit, options_.MaxBodyBytes);
      if (expect_continue) {
        expect_continue = false;
        error_code wec;
        net::write(stream, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), wec);
      }
      // A declared length over the limit is refused without reading the body. A chunked body
      // declares none and is stopped by the parser's limit during the read.
      if (auto length = header->content_length(); length && *length > limit) {
        body_broken = true;
        return std::unexpected(ErrBodyTooLarge);
      }
      // Carries on from the parsed header with a body type that stores data. The header parser is
      // moved from here, and msg refers into it.
      body = std::make_unique<http::request_parser<http::string_body>>(std::move(*header));
      body->body_limit(limit);
      error_code rec;
      http::read(stream, buffer, *body, rec);
      if (rec) {
        body_broken = true;
        if (rec == http::error::body_limit) return std::unexpected(ErrBodyTooLarge);
        if (rec == beast::error::timeout) {
          return std::unexpected(base::NewError("http: request body: i/o timeout"));
        }
        return std::unexpected(base::NewError("http: request body: unexpected EOF"));
      }
      body_done = true;
      return std::move(body->get().body());
    });

    const bool head = req.Method == "HEAD";
    // Has to be read before the handler runs, because reading the body moves the parser that msg
    // belongs to.
    const bool client_keep_alive = msg.keep_alive();
    write_deadline->Disarm();  // a deadline a handler set ends with its request
    ConnWriter w(stream, *write_deadline, req.ProtoMinor, head, client_keep_alive);
    // Cancelled by whichever comes first: the client's close through the watcher, the server's
    // shutdown through the parent context, or the end of the handler below.
    auto [rctx, rcancel] = base::WithCancel(base_ctx_);
    req.Ctx = rctx;
    uint64_t watch = watcher_->Watch(c->Socket, rcancel);
    bool failed = false;
    // An exception that left the connection's thread would end the whole process, so it is logged
    // and ends this connection instead.
    try {
      handler_(w, req);
    } catch (const std::exception& e) {
      options_.Logger->Error("http: handler failed", {{"err", std::string(e.what())}});
      failed = true;
    } catch (...) {
      options_.Logger->Error("http: handler failed");
      failed = true;
    }
    // Comes before the next request and before the socket is closed, so the watcher never holds a
    // descriptor that could be reused.
    watcher_->Unwatch(watch);
    rcancel();
    if (failed) {
      w.ForceClose();
      // Once the head is out the status can't be changed, so only an answer still held back is
      // replaced by the 500.
      if (!w.Started()) {
        w.Reset();
        PlainError(w, "500 Internal Server Error", 500);
      }
    }
    // A body that was not read to its end rules out reuse: its remaining bytes would be parsed as
    // the next request.
    const bool keep = !failed && !body_broken && body_done && client_keep_alive && !w.WantsClose();
    if (!body_done || body_broken) linger = true;
    // Finish comes first in the condition, so the answer is sent even when the connection then
    // ends.
    if (!w.Finish(keep) || !keep) break;
  }
  if (linger) {
    // Lets the client read the answer before the connection goes: no more writes, then what it
    // still sends is read and dropped for a moment.
    ::shutdown(c->Socket, SHUT_WR);
    char drop[4096];
    size_t dropped = 0;
    // Uses the real steady clock and not the server's Clock, since poll below waits in real time.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMillis);
    while (dropped < kLingerBytes) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{c->Socket, POLLIN, 0};
      // Waits only for what remains of the period, so a client sending one byte at a time can't
      // extend it.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(c->Socket, drop, sizeof drop, 0);
      // 0 means the client has closed its side, so it needs no more time.
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
  }
}

}  // namespace torvelin::httpserver
