/*
 * Carries the daemon's control protocol over a Unix-domain socket: one JSON request line in, one
 * JSON response line back, then the connection closes. On the server, one thread accepts and each
 * connection runs as a task through Serve, Handle and Dispatch, which call the activity or a hook
 * set from outside. The server's mu_ guards the hooks, the connection set, the slot count and the
 * count of buffered request bytes, while each connection's own Mu guards its descriptor. Stop only
 * signals, and the destructor does the waiting. The client functions at the end share Exchange,
 * and LineFrame cuts lines for both sides.
 */
#include "internal/daemon/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/privatefs/harden.h"
#include "internal/privatefs/root.h"

namespace torvelin::daemon {

namespace {

constexpr std::string_view kSizeLimitText = "control request exceeds size limit";
constexpr std::string_view kBusyText =
    "control server busy: requests in flight hold too much memory; try again";
constexpr std::string_view kNoActivityText =
    "no activity provider wired (daemon may be in a degraded state)";
constexpr std::string_view kWebNotRunningText = "web UI not running";
constexpr std::string_view kSyncDisabledReason =
    "no sync rules are configured, so nothing is copied between agents on this device";
// Bounds the evidence part of a status request, so that a slow provider delays the whole status by
// a limited time.
constexpr base::Duration kSyncEvidenceTimeout = std::chrono::seconds(4);
constexpr base::Duration kDeviceTransitionTimeout = std::chrono::seconds(60);
constexpr base::Duration kRelayTrustAnchorTimeout = std::chrono::seconds(20);
// Kept in std::chrono::seconds rather than base::Duration because its count goes directly into the
// tv_sec of a timeval.
constexpr auto kClientConnectTimeout = std::chrono::seconds(2);

Response Fail(std::string text) {
  return Response{.OK = false, .Data = {}, .Error = std::move(text)};
}

Response Ok(base::RawJSON data) {
  return Response{.OK = true, .Data = std::move(data), .Error = {}};
}

// Encodes the text as a JSON string, quotes included, because a response's data must itself be
// valid JSON.
base::RawJSON JsonText(std::string_view s) {
  base::JsonWriter w;
  w.String(s);
  return base::RawJSON{w.Take()};
}

// {"<key>": <value>} for one member.
template <class Fn>
base::RawJSON OneMember(std::string_view key, Fn&& write_value) {
  // write_value has to write exactly one value: the key is already out and the object is closed
  // right after it.
  base::JsonWriter w;
  w.BeginObject();
  w.Key(key);
  write_value(w);
  w.EndObject();
  return base::RawJSON{w.Take()};
}

Response OkOrFail(const base::Result<base::RawJSON>& r) {
  if (!r) return Fail(r.error().Message());
  // A hook that returns nothing answers null.
  return Ok(r->empty() ? base::RawJSON{"null"} : *r);
}

// "listen unix <path>: <op>: <errno text>", wrapping SysError(errnum).
base::Error ListenError(const std::string& path, std::string_view op, int errnum) {
  return base::Errorf("listen unix {}: {}: {}", path, op, base::W(base::SysError(errnum)));
}

// Sets up sun for path; false when the path does not fit.
bool FillAddress(const std::string& path, sockaddr_un& sun) {
  std::memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL that the memset provides. With the 108-byte
  // sun_path of Linux, a path of 107 bytes fits and one of 108 is refused.
  if (path.empty() || path.size() >= sizeof sun.sun_path) return false;
  std::memcpy(sun.sun_path, path.data(), path.size());
  return true;
}

// Waits until fd is ready for events or deadline passes; false on timeout.
base::Result<bool> PollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline,
                             const base::Context* ctx = nullptr) {
  for (;;) {
    // Looked at before the deadline, so a caller whose context has ended gets the context's own
    // error and not a plain timeout.
    if (ctx != nullptr && ctx->Done()) return std::unexpected(ctx->Err());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast to milliseconds drops the fraction, so less than one millisecond left already
    // counts as a timeout; polling with 0 would spin instead.
    if (left.count() <= 0) return false;
    // A waiter that a context may stop looks at it every 100 ms.
    int64_t slice = ctx != nullptr ? std::min<int64_t>(left.count(), 100) : left.count();
    pollfd p{fd, events, 0};
    // poll takes an int of milliseconds, so a far deadline is cut to 2^30 ms, about 12 days. When
    // a slice runs out, the loop works out the remaining time and waits again.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(slice, 1 << 30)));
    // This also covers a hang-up or an error on the descriptor; the caller's next send or recv
    // then reports what happened.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return std::unexpected(base::SysError(errno));
  }
}

const base::Error ErrIOTimeout = base::NewError("i/o timeout");

}  // namespace

// One accepted connection. The deadline timer may fire while the connection task reads or writes;
// it shuts the socket down (which wakes the blocked call) but never touches a closed fd.
struct ControlServer::Conn {
  // Guards Fd and the two flags. The accept loop and the destructor take it while holding the
  // server's mu_, so the order is mu_ first, then Mu; code that holds Mu must not take mu_.
  std::mutex Mu;
  int Fd = -1;
  bool DidTimeOut = false;
  bool WasDropped = false;
  // Guarded by the server's mu_: whether the request line is still arriving, how many of its
  // bytes came, and the order of acceptance (what picks the connection to drop when slots run out).
  bool Reading = true;
  size_t Received = 0;
  uint64_t Seq = 0;

  // Shuts the socket down but leaves closing to Serve. The descriptor number therefore stays taken
  // while Serve may still use it and cannot pass to another file in between. The destructor cuts
  // connections too, so DidTimeOut is also set at shutdown.
  void Cut() {
    std::lock_guard lock(Mu);
    if (Fd >= 0) {
      DidTimeOut = true;
      ::shutdown(Fd, SHUT_RDWR);
    }
  }
  // Ends a connection whose request is still arriving, to give its slot to a waiting client.
  void Drop() {
    std::lock_guard lock(Mu);
    if (Fd >= 0) {
      WasDropped = true;
      ::shutdown(Fd, SHUT_RDWR);
    }
  }
  bool Dropped() {
    std::lock_guard lock(Mu);
    return WasDropped;
  }
  void Close() {
    std::lock_guard lock(Mu);
    if (Fd >= 0) ::close(Fd);
    // From here on a late Cut or Drop finds no descriptor and does nothing, and a second Close is
    // harmless.
    Fd = -1;
  }
  bool TimedOut() {
    std::lock_guard lock(Mu);
    return DidTimeOut;
  }
};

ControlServer::ControlServer(std::string sock_path, StatusInfo info, Activity* activity,
                             ControlServerOptions options)
    : sock_path_(std::move(sock_path)),
      info_(std::move(info)),
      activity_(activity),
      options_(options) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  done_ = ctx;
  cancel_done_ = cancel;
}

// The order matters. Stop wakes the accept loop, the cuts end blocked reads and writes, and the
// accept thread is joined before tasks_ closes because it is the one that spawns connection tasks.
// The wake pipe goes last, since the loop polls it and a Stop that runs as a task may still write
// to it.
ControlServer::~ControlServer() {
  Stop();
  {
    std::lock_guard lock(mu_);
    for (const auto& conn : conns_) conn->Cut();
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  tasks_.Close();
  tasks_.Wait();
  for (int& fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

base::Error ControlServer::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return base::NewError("daemon: control server already started");
    // Set before anything that can fail, so a server whose start failed cannot be started again;
    // the caller needs a new object.
    started_ = true;
  }
  // Finds the directory to create: "x.sock" gives ".", "/x.sock" gives an empty prefix that
  // becomes "/", and "/run/t/x.sock" gives "/run/t".
  size_t slash = sock_path_.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? "." : sock_path_.substr(0, slash);
  if (dir.empty()) dir = "/";
  base::Result<std::string> abs_dir = base::filepath::Abs(dir);
  base::Error dir_err =
      abs_dir
          ? privatefs::EnsureDir(*abs_dir, privatefs::DirPolicy{.Access = privatefs::kDirPrivate,
                                                                .RepairOwned = true,
                                                                .AllowExisting = true})
          : abs_dir.error();
  if (dir_err) return base::Errorf("daemon: mkdir control dir: {}", base::W(dir_err));

  ::unlink(sock_path_.c_str());  // a stale socket of a crashed daemon

  sockaddr_un sun;
  if (!FillAddress(sock_path_, sun)) {
    return base::Errorf("daemon: bind control socket: {}",
                        base::W(ListenError(sock_path_, "bind", EINVAL)));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return base::Errorf("daemon: bind control socket: {}",
                        base::W(ListenError(sock_path_, "socket", errno)));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 || ::listen(fd, 128) != 0) {
    // Saved first because close may overwrite errno. A failure of listen is reported under "bind"
    // as well.
    int e = errno;
    ::close(fd);
    return base::Errorf("daemon: bind control socket: {}",
                        base::W(ListenError(sock_path_, "bind", e)));
  }
  // The socket already listens at this point, but nobody accepts until the thread starts below, so
  // clients that connect early wait in the queue until the permissions are settled.
  if (base::Error err = privatefs::HardenOwnedPrivateSocket(sock_path_)) {
    ::close(fd);
    ::unlink(sock_path_.c_str());
    return base::Errorf("daemon: protect control socket: {}", base::W(err));
  }
  // The pipe must exist before the accept thread does, since its read end is one of the two
  // descriptors the loop polls.
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(sock_path_.c_str());
    return base::Errorf("daemon: bind control socket: {}", base::W(base::SysError(e)));
  }
  // The listening descriptor now belongs to the loop, which closes it on its way out.
  accept_thread_ = std::thread([this, fd] { AcceptLoop(fd); });
  return {};
}

// Can be called repeatedly and from a connection's task, because it waits for nothing: it marks
// the server stopped, removes the socket and wakes whoever waits.
void ControlServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // A server that was never started leaves the path alone, as the socket there may belong to
    // another daemon.
    if (started_) ::unlink(sock_path_.c_str());
  }
  // The accept loop can be waiting in two places, so both are woken: the condition variable for a
  // wait on a free slot, the pipe for a wait in poll. The byte is never read, so the pipe stays
  // readable and a later poll returns at once.
  slot_cv_.notify_all();
  if (wake_fds_[1] >= 0) (void)!::write(wake_fds_[1], "x", 1);
  cancel_done_();
}

std::shared_ptr<ControlServer::Conn> ControlServer::PickConnectionToDrop() {
  // Among connections whose request is still arriving: the one with the fewest bytes so far
  // (a client that has sent nothing first), the longest-held among equals. A connection whose
  // request is being served is never dropped.
  std::shared_ptr<Conn> pick;
  // The caller holds mu_, which guards the set and the Reading, Received and Seq of each
  // connection.
  for (const auto& conn : conns_) {
    if (!conn->Reading) continue;
    // With 10 bytes at Seq 1, none at Seq 3 and none at Seq 5, the pick is Seq 3: the fewest bytes
    // decide first, then the earlier acceptance.
    if (!pick || conn->Received < pick->Received ||
        (conn->Received == pick->Received && conn->Seq < pick->Seq)) {
      pick = conn;
    }
  }
  return pick;
}

void ControlServer::AcceptLoop(int listen_fd) {
  uint64_t seq = 0;
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) continue;  // EINTR
    if (fds[1].revents != 0) break;
    {
      // A client waits and every slot is taken: clients that hold a slot without having
      // delivered their request give way, so that idle or slow clients cannot keep the
      // commands of the user (status above all) out.
      std::unique_lock lock(mu_);
      // Stop may have run between the return of poll and this lock.
      if (stopped_) break;
      if (active_ >= options_.MaxConnections) {
        // When each connection is already being served there is no victim, and the new client
        // waits until one of them finishes.
        if (std::shared_ptr<Conn> victim = PickConnectionToDrop()) {
          victim->Reading = false;  // picked once
          options_.Logger->Warn("control: unfinished request dropped, another client is waiting",
                                {{"bytes", static_cast<int64_t>(victim->Received)},
                                 {"max_connections", options_.MaxConnections}});
          victim->Drop();
        }
        // The wait gives mu_ up, which the ending task needs in order to return its slot. This
        // thread is the only one that raises active_, so a slot seen free here is still free when
        // the client is accepted below.
        slot_cv_.wait(lock, [&] { return stopped_ || active_ < options_.MaxConnections; });
        if (stopped_) break;
      }
    }
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the client gave up, or a transient shortage; poll again
    auto conn = std::make_shared<Conn>();
    conn->Fd = fd;
    conn->Seq = seq++;
    {
      // Registered before the task starts, so that the destructor can cut the connection and its
      // slot counts from the beginning.
      std::lock_guard lock(mu_);
      ++active_;
      conns_.insert(conn);
    }
    base::Error err = tasks_.Spawn([this, conn] {
      Serve(conn);
      {
        std::lock_guard lock(mu_);
        --active_;
        conns_.erase(conn);
      }
      slot_cv_.notify_all();
    });
    // No task will run for this connection, so the socket, the slot and the entry in the set are
    // given back here.
    if (err) {
      conn->Close();
      std::lock_guard lock(mu_);
      --active_;
      conns_.erase(conn);
    }
  }
  ::close(listen_fd);
}

void ControlServer::Serve(std::shared_ptr<Conn> conn) {
  base::Logger& log = *options_.Logger;
  const int fd = conn->Fd;

  // Zeroed so that the log line below has defined values even when getsockopt fails.
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies the peer's user id, so the client cannot choose it. Another user is turned
  // away before a byte is read and without an answer; that includes root, unless the daemon itself
  // runs as root.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    log.Warn("control: refused connection from another user",
             {{"peer_uid", static_cast<int64_t>(cred.uid)},
              {"peer_pid", static_cast<int64_t>(cred.pid)}});
    conn->Close();
    return;
  }

  // Reads up to and including the first line feed, at most the limit plus one byte. The bytes
  // held count against the budget all connections share until the request is answered.
  LineFrame frame(kMaxControlRequestBytes);
  // This connection's share of buffered_. The two rise together under mu_, and release gives back
  // exactly this amount.
  size_t held = 0;
  bool busy = false;
  // Sets held back to zero, so the explicit calls below and the one at exit do not subtract the
  // same bytes twice.
  auto release = [&] {
    if (held == 0) return;
    std::lock_guard lock(mu_);
    buffered_ -= held;
    held = 0;
  };
  // Covers the return for an incomplete request, which does not call release itself; without it
  // those bytes would stay in the shared budget for good.
  struct ReleaseAtExit {
    decltype(release)& Fn;
    ~ReleaseAtExit() { Fn(); }
  } release_at_exit{release};
  {
    // One timer for the whole request, not one for each read, so a client that sends a byte at a
    // time gains no extra time.
    std::unique_ptr<base::Timer> deadline =
        options_.Clock->AfterFunc(options_.ReadTimeout, [conn] { conn->Cut(); });
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), frame.Want(buf.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that the client closed its side or that Cut or Drop shut the socket down; the
      // flags tell these apart later.
      if (n <= 0) break;
      bool done = false;
      {
        std::lock_guard lock(mu_);
        // Alone, a connection may always hold a whole request.
        const size_t cap = std::max(options_.MaxBufferedBytes, kMaxControlRequestBytes + 1);
        // The bytes are checked before they are added. The cap is at least one full request plus
        // one byte, so a connection that is the only one holding bytes cannot be refused here,
        // however small the configured budget is.
        if (buffered_ + static_cast<size_t>(n) > cap) {
          busy = true;
        } else {
          buffered_ += static_cast<size_t>(n);
          held += static_cast<size_t>(n);
          conn->Received += static_cast<size_t>(n);
          // Taken under the lock, so that a request once complete is no longer one to drop.
          done = frame.Add(std::string_view(buf.data(), static_cast<size_t>(n)));
        }
        if (busy || done) conn->Reading = false;
      }
      if (busy || done) break;
    }
    {
      std::lock_guard lock(mu_);
      // Repeated for reads that ended by hang-up, timeout or error, which leave the loop without
      // passing the assignment above.
      conn->Reading = false;
    }
    // Without this the read timer could fire while the command runs and shut down the socket
    // before the answer is written.
    deadline->Stop();
  }

  Response resp;
  bool stop = false;
  // Tested first because the frame is then partial and would otherwise count as incomplete, which
  // closes the connection without a word; a busy client is told to try again. The frame is emptied
  // before release, so the memory is gone before the budget says so.
  if (busy) {
    frame = LineFrame();
    release();
    log.Warn("control: request refused, requests in flight hold too much memory",
             {{"budget_bytes", static_cast<int64_t>(options_.MaxBufferedBytes)}});
    resp = Fail(std::string(kBusyText));
  } else if (frame.Over()) {
    resp = Fail(std::string(kSizeLimitText));
  } else if (!frame.Complete()) {
    // A dropped connection was logged by the accept loop already, and a client that simply hung up
    // is not worth a warning, so a real timeout is the one case logged here.
    if (conn->TimedOut() && !conn->Dropped()) {
      log.Warn("control: request not received in time", {{"bytes", frame.Line().size()}});
    }
    conn->Close();
    return;
  } else {
    resp = Handle(frame.Line(), stop);
  }
  frame = LineFrame();  // the request's bytes go back before the answer is written
  release();

  base::Result<std::string> text = base::EncodeJson(resp);
  // If the response cannot be encoded, the client still gets a well-formed refusal that carries
  // the reason.
  if (!text) text = base::EncodeJson(Fail(text.error().Message()));
  if (text) {
    text->push_back('\n');
    std::unique_ptr<base::Timer> deadline =
        options_.Clock->AfterFunc(options_.WriteTimeout, [conn] { conn->Cut(); });
    std::string_view rest = *text;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a vanished client into an EPIPE error; the default SIGPIPE could end
      // the daemon.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a write failure is ignored
      rest.remove_prefix(static_cast<size_t>(n));
    }
    deadline->Stop();
  }
  conn->Close();
  // Runs after the answer is written and the connection closed, so the client that asked for the
  // stop hears back. Spawn returns an error when it takes no task, and Stop is then called
  // directly.
  if (stop && tasks_.Spawn([this] { Stop(); })) Stop();
}

Response ControlServer::Handle(std::string_view line, bool& stop) {
  Request req;
  if (base::Error err = base::DecodeJson(line, &req)) {
    return Fail("parse request: " + err.Message());
  }
  return Dispatch(req, stop);
}

// Fetches the hook a command needs and tests it before the call, so a daemon that runs without
// some service answers with a reason. A refusal by a hook becomes a response with ok false, not a
// broken connection.
Response ControlServer::Dispatch(const Request& req, bool& stop) {
  const std::string& cmd = req.Command;
  if (cmd == "stop") {
    // Only marks the request; Serve acts on the flag once this answer has gone out.
    stop = true;
    return Ok(JsonText("shutting down"));
  }
  if (cmd == "reload") {
    Reloader fn = HookOf(&Hooks::Reload);
    if (!fn) return Fail("no reloader wired");
    return OkOrFail(fn());
  }
  if (cmd == "status") return BuildStatus(req);
  if (cmd == "backfill") {
    BackfillRunner fn = HookOf(&Hooks::RunBackfill);
    if (!fn) return Fail("backfill is not wired (daemon may be in a degraded state)");
    return OkOrFail(fn(req.Agents, req.Depth, req.Scope, req.DryRun));
  }
  if (cmd == "conflict-resolve") {
    ConflictResolver fn = HookOf(&Hooks::ResolveConflict);
    if (!fn) return Fail("conflict resolution is not wired (daemon may be in a degraded state)");
    if (req.ArtifactID.empty()) return Fail("artifact id is required");
    return OkOrFail(fn(req.ArtifactID, req.Pick));
  }
  // These four commands work on the activity instead of a hook, so they share one check for null.
  if (cmd == "refanout" || cmd == "refanout-tools" || cmd == "materialize" ||
      cmd == "deferred-drop") {
    if (activity_ == nullptr) return Fail(std::string(kNoActivityText));
    if (cmd == "refanout" || cmd == "refanout-tools") {
      base::Result<int64_t> n = cmd == "refanout" ? activity_->RefanOutByProject(req.ProjectID)
                                                  : activity_->RefanOutTools();
      if (!n) return Fail(n.error().Message());
      return Ok(OneMember("refanouted", [&](base::JsonWriter& w) { w.Int(*n); }));
    }
    if (cmd == "materialize") {
      base::Result<Activity::Materialized> m =
          activity_->MaterializeConversationBranch(req.ArtifactID, req.Agent, req.Branch);
      if (!m) return Fail(m.error().Message());
      base::JsonWriter w;
      w.BeginObject();
      w.Key("path");
      w.String(m->Path);
      w.Key("materialized");
      w.Bool(m->Written);
      w.EndObject();
      return Ok(base::RawJSON{w.Take()});
    }
    // The commands handled above have returned, so this is "deferred-drop".
    base::Result<int64_t> n = activity_->DropDeferredMaterializations(req.Agent, req.ArtifactID);
    if (!n) return Fail(n.error().Message());
    return Ok(OneMember("dropped", [&](base::JsonWriter& w) { w.Int(*n); }));
  }
  if (cmd == "native-restore") {
    NativeRestorer fn = HookOf(&Hooks::RestoreNative);
    if (!fn) return Fail("native restore controller unavailable");
    // Runs with the background context: no time limit is set here, unlike for the device
    // transition and the remote commands below.
    return OkOrFail(fn(base::Background(), req.BackupID, req.Agent));
  }
  if (cmd == "project-remove") {
    ProjectRemover fn = HookOf(&Hooks::RemoveProject);
    if (!fn) return Fail("project controller unavailable");
    if (req.ProjectID.empty()) return Fail("project id is required");
    if (base::Error err = fn(req.ProjectID)) return Fail(err.Message());
    return Ok(OneMember("removed", [&](base::JsonWriter& w) { w.String(req.ProjectID); }));
  }
  if (cmd == "web-issue-token") {
    WebTokenIssuer fn = HookOf(&Hooks::IssueWebToken);
    if (!fn) return Fail(WebNotRunning());
    base::Result<std::string> url = fn();
    if (!url) return Fail(url.error().Message());
    return Ok(OneMember("url", [&](base::JsonWriter& w) { w.String(*url); }));
  }
  if (cmd == "web-issue-bootstrap-file") {
    WebBootstrapFileIssuer fn = HookOf(&Hooks::IssueWebBootstrapFile);
    if (!fn) return Fail(WebNotRunning());
    base::Result<std::string> path = fn();
    if (!path) return Fail(path.error().Message());
    return Ok(OneMember("path", [&](base::JsonWriter& w) { w.String(*path); }));
  }
  if (cmd == "web-revoke-sessions") {
    WebSessionRevoker fn = HookOf(&Hooks::RevokeWebSession);
    if (!fn) return Fail(WebNotRunning());
    int64_t n = fn();
    return Ok(OneMember("revoked", [&](base::JsonWriter& w) { w.Int(n); }));
  }
  if (cmd == "device-transition-submit") {
    DeviceTransitionSubmitter fn = HookOf(&Hooks::SubmitDeviceTransition);
    if (!fn) return Fail("device transition service unavailable");
    if (req.PlanBlob.empty()) return Fail("signed transition plan is required");
    auto [ctx, cancel] =
        base::WithTimeout(base::Background(), *options_.Clock, kDeviceTransitionTimeout);
    // The error is kept until cancel has run, so the timeout is released on success and on failure
    // alike.
    base::Error err = fn(ctx, req.PlanBlob);
    cancel();
    if (err) return Fail(err.Message());
    return Ok(JsonText("device transition accepted"));
  }
  if (cmd == "generation-activation-request") {
    GenerationActivationRequester fn = HookOf(&Hooks::RequestGenerationActivation);
    if (!fn) return Fail("generation activation driver unavailable");
    // The hook returns nothing, so the answer confirms the request and says nothing about its
    // outcome.
    fn();
    return Ok(JsonText("generation activation requested"));
  }
  if (cmd == "remote-trust-anchor") {
    RelayTrustAnchorReader fn = HookOf(&Hooks::ReadRelayTrustAnchor);
    if (!fn) return Fail("remote plugin not configured");
    auto [ctx, cancel] =
        base::WithTimeout(base::Background(), *options_.Clock, kRelayTrustAnchorTimeout);
    base::Result<base::RawJSON> anchor = fn(ctx);
    cancel();
    return OkOrFail(anchor);
  }
  // Five commands share one hook, which receives the whole request and can tell them apart by its
  // command. Three of them need an argument, and it is checked here before any remote work starts.
  if (cmd == "remote-join-request" || cmd == "remote-join-list" || cmd == "remote-join-approve" ||
      cmd == "remote-account-chain" || cmd == "remote-recovery-publish") {
    AccountJoiner fn = HookOf(&Hooks::JoinAccount);
    if (!fn) return Fail("remote plugin not configured");
    if (cmd == "remote-join-request" && req.PlanBlob.empty()) {
      return Fail("join request is required");
    }
    if (cmd == "remote-recovery-publish" && req.PlanBlob.empty()) {
      return Fail("recovery publication is required");
    }
    if (cmd == "remote-join-approve" && req.JoinRequestID.empty()) {
      return Fail("join request id is required");
    }
    auto [ctx, cancel] =
        base::WithTimeout(base::Background(), *options_.Clock, kRelayTrustAnchorTimeout);
    base::Result<base::RawJSON> answer = fn(ctx, req);
    cancel();
    return OkOrFail(answer);
  }
  return Fail("unknown command: " + cmd);
}

Response ControlServer::BuildStatus(const Request& req) {
  // Works on a copy of the fixed information given at construction, so values filled in for one
  // request do not leak into the next.
  StatusInfo status = info_;
  {
    // Held for these two strings alone. The activity and the providers are called after it is
    // released, so a slow one does not block other connections. An empty local_device_id_ keeps
    // the id that came with info_.
    std::lock_guard lock(mu_);
    if (!local_device_id_.empty()) status.LocalDeviceID = local_device_id_;
    status.WebError = web_error_;
  }
  if (activity_ != nullptr) {
    status.LastActivity = activity_->LastActivity();
    status.PendingImports = activity_->PendingImports();
    status.InitialImport = activity_->InitialImport();
    status.AdapterStates = activity_->AdapterStates();
    status.AdapterLastErrors = activity_->AdapterLastErrors();
    status.PendingProjects = activity_->PendingProjects();
    status.DeferredMaterializations = activity_->DeferredMaterializations();
    status.SyncSuppressions = activity_->SyncSuppressions();
    if (activity_->SyncStructurallyDisabled()) status.SyncDisabledReason = kSyncDisabledReason;
  }
  if (PressureProvider pressure = HookOf(&Hooks::ProvidePressure)) {
    StorePressure p = pressure();
    status.StoreBytes = p.StoreBytes;
    status.StoreMaxBytes = p.StoreMaxBytes;
    status.StoreHighWatermarkBytes = p.StoreHighWatermarkBytes;
    status.StoreReclaimableBytes = p.StoreReclaimableBytes;
    status.StorePinnedBytes = p.StorePinnedBytes;
    status.StoreEventLogBytes = p.StoreEventLogBytes;
    status.OverHighWatermark = p.OverHighWatermark;
    status.OverEmergency = p.OverEmergency;
    status.StoreWatermarkUnreachable = p.WatermarkUnreachable;
  }
  if (AdapterPluginsProvider plugins = HookOf(&Hooks::ProvideAdapterPlugins)) {
    status.AdapterPlugins = plugins();
  }
  if (RemoteLinkProvider link = HookOf(&Hooks::ProvideRemoteLink)) {
    status.Remote = link(options_.Clock->Now());
  }
  // Collected when the request asks for it, because it may take up to the evidence timeout; a
  // plain status skips it.
  if (req.IncludeSyncEvidence) {
    if (SyncEvidenceProvider evidence = HookOf(&Hooks::ProvideSyncEvidence)) {
      auto [ctx, cancel] =
          base::WithTimeout(base::Background(), *options_.Clock, kSyncEvidenceTimeout);
      status.SyncEvidence = evidence(ctx);
      cancel();
    }
  }
  base::Result<std::string> text = base::EncodeJson(status);
  if (!text) return Fail(text.error().Message());
  return Ok(base::RawJSON{std::move(*text)});
}

// Defines one setter that replaces a hook under mu_, so hooks can be wired or exchanged while
// requests are served. Setting an empty function takes the service away again, and Dispatch then
// answers that it is not available.
#define TV_CONTROL_SETTER(Name, Type, member) \
  void ControlServer::Name(Type fn) {         \
    std::lock_guard lock(mu_);                \
    hooks_.member = std::move(fn);            \
  }
TV_CONTROL_SETTER(SetReloader, Reloader, Reload)
TV_CONTROL_SETTER(SetBackfillRunner, BackfillRunner, RunBackfill)
TV_CONTROL_SETTER(SetConflictResolver, ConflictResolver, ResolveConflict)
TV_CONTROL_SETTER(SetPressureProvider, PressureProvider, ProvidePressure)
TV_CONTROL_SETTER(SetAdapterPluginsProvider, AdapterPluginsProvider, ProvideAdapterPlugins)
TV_CONTROL_SETTER(SetSyncEvidenceProvider, SyncEvidenceProvider, ProvideSyncEvidence)
TV_CONTROL_SETTER(SetWebTokenIssuer, WebTokenIssuer, IssueWebToken)
TV_CONTROL_SETTER(SetWebBootstrapFileIssuer, WebBootstrapFileIssuer, IssueWebBootstrapFile)
TV_CONTROL_SETTER(SetWebSessionRevoker, WebSessionRevoker, RevokeWebSession)
TV_CONTROL_SETTER(SetProjectRemover, ProjectRemover, RemoveProject)
TV_CONTROL_SETTER(SetNativeRestorer, NativeRestorer, RestoreNative)
TV_CONTROL_SETTER(SetGenerationActivationRequester, GenerationActivationRequester,
                  RequestGenerationActivation)
TV_CONTROL_SETTER(SetDeviceTransitionSubmitter, DeviceTransitionSubmitter, SubmitDeviceTransition)
TV_CONTROL_SETTER(SetRelayTrustAnchorReader, RelayTrustAnchorReader, ReadRelayTrustAnchor)
TV_CONTROL_SETTER(SetAccountJoiner, AccountJoiner, JoinAccount)
TV_CONTROL_SETTER(SetRemoteLinkProvider, RemoteLinkProvider, ProvideRemoteLink)
#undef TV_CONTROL_SETTER

void ControlServer::SetWebError(const std::string& cause) {
  std::lock_guard lock(mu_);
  web_error_ = cause;
}

// Adds the cause when one is known: with the cause "port in use" the text is "web UI not running:
// port in use", and after SetWebError with an empty string it is the bare sentence again.
std::string ControlServer::WebNotRunning() {
  std::lock_guard lock(mu_);
  if (web_error_.empty()) return std::string(kWebNotRunningText);
  return std::string(kWebNotRunningText) + ": " + web_error_;
}

void ControlServer::SetLocalDeviceID(const std::string& id) {
  // An empty id is ignored, so a caller that does not know the id cannot wipe out one set earlier.
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  local_device_id_ = id;
}

size_t ControlServer::BufferedRequestBytes() {
  std::lock_guard lock(mu_);
  return buffered_;
}

namespace {

// One exchange until deadline; with ctx, also until ctx ends. connected is set once the
// connection stands (the daemon may have the request from then on).
base::Result<CommandResult> Exchange(const std::string& sock_path,
                                     std::chrono::steady_clock::time_point deadline,
                                     const base::Context* ctx, const Request& req,
                                     bool* connected) {
  // Wraps the cause so that the path and the step show, as in "connect to /run/t.sock: dial unix
  // /run/t.sock: connect: i/o timeout".
  auto connect_error = [&](base::Error cause) {
    return std::unexpected(base::Errorf(
        "connect to {}: {}", sock_path,
        base::W(base::Errorf("dial unix {}: connect: {}", sock_path, base::W(cause)))));
  };
  sockaddr_un sun;
  if (!FillAddress(sock_path, sun)) return connect_error(base::SysError(EINVAL));
  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (raw < 0) return connect_error(base::SysError(errno));
  // Closes the descriptor on each of the many returns below.
  struct Closer {
    int Fd;
    ~Closer() { ::close(Fd); }
  } closer{raw};
  const int fd = raw;

  // A Unix-domain connect waits (up to the send time-out) while the listen queue is full.
  timeval tv{.tv_sec = kClientConnectTimeout.count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun);
  } while (rc != 0 && errno == EINTR);
  // A connect that used up the send timeout reports EAGAIN or EINPROGRESS, which would puzzle a
  // user, so both are shown as a timeout.
  if (rc != 0) {
    return connect_error(errno == EAGAIN || errno == EINPROGRESS ? ErrIOTimeout
                                                                 : base::SysError(errno));
  }
  // Switched to non-blocking only after the connect. From here on waits go through PollUntil,
  // which obeys the caller's deadline and context instead of the socket's fixed timeout.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return connect_error(base::SysError(errno));
  }

  *connected = true;
  TV_ASSIGN_OR_RETURN(std::string text, base::EncodeJson(req));
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket buffer is full. An error from PollUntil means that the context ended or poll
    // failed, while a false value means that the deadline passed; both give up with part of the
    // request possibly sent.
    if (n < 0 && errno == EAGAIN) {
      base::Result<bool> ready = PollUntil(fd, POLLOUT, deadline, ctx);
      if (!ready) return std::unexpected(base::Errorf("write request: {}", base::W(ready.error())));
      if (!*ready) return std::unexpected(base::Errorf("write request: {}", base::W(ErrIOTimeout)));
      continue;
    }
    return std::unexpected(base::Errorf("write request: {}", base::W(base::SysError(errno))));
  }

  LineFrame frame;
  for (;;) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (frame.Add(std::string_view(buf, static_cast<size_t>(n)))) break;
      continue;
    }
    // The daemon closed before a full line arrived. This is an error even when some bytes came,
    // because a cut response must not be parsed.
    if (n == 0)
      return std::unexpected(base::Errorf("read response: {}", base::W(base::NewError("EOF"))));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      base::Result<bool> ready = PollUntil(fd, POLLIN, deadline, ctx);
      if (!ready) return std::unexpected(base::Errorf("read response: {}", base::W(ready.error())));
      if (!*ready) return std::unexpected(base::Errorf("read response: {}", base::W(ErrIOTimeout)));
      continue;
    }
    return std::unexpected(base::Errorf("read response: {}", base::W(base::SysError(errno))));
  }
  // A response with ok false is still a successful exchange: the refusal travels inside the
  // CommandResult, and the error side is kept for transport and parse failures.
  return DecodeResponseLine(frame.Line());
}

}  // namespace

base::Result<CommandResult> SendCommandWithTimeout(const std::string& sock_path,
                                                   base::Duration timeout, const Request& req) {
  // Refused before connecting, so a zero or negative timeout cannot leave a request half
  // delivered.
  if (timeout <= base::Duration::zero()) {
    return std::unexpected(base::NewError("control command timeout must be positive"));
  }
  bool connected = false;
  return Exchange(sock_path,
                  std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::nanoseconds>(timeout),
                  nullptr, req, &connected);
}

CommandExchange SendCommandContext(const base::Context& ctx, const std::string& sock_path,
                                   const Request& req) {
  CommandExchange out;
  // No deadline applies to the exchange, so after the connect, which has its own limit of 2
  // seconds, only the context ends the waiting. Connected tells the caller whether a failed
  // command may still have reached the daemon.
  out.Result =
      Exchange(sock_path, std::chrono::steady_clock::time_point::max(), &ctx, req, &out.Connected);
  return out;
}

size_t LineFrame::Want(size_t buffer) const {
  // Without a limit, limit_ + 1 would wrap around to 0 and nothing would be read.
  if (limit_ == SIZE_MAX) return buffer;
  // Allows one byte past the limit, which is what shows that a line is too long. With a limit of
  // 10, 8 bytes held and a buffer of 64, it asks for 11 - 8 = 3 bytes. The inner min keeps the
  // subtraction from wrapping below zero.
  return std::min(buffer, limit_ + 1 - std::min(line_.size(), limit_ + 1));
}

// Returns true when reading should end, either because the line is complete or because it is over
// the limit; the caller has to ask which.
bool LineFrame::Add(std::string_view chunk) {
  const size_t lf = chunk.find('\n');
  if (lf != std::string_view::npos) {
    // Keeps the line feed and discards what follows it, so "ab\ncd" leaves "ab\n". A connection
    // carries one line each way, so nothing after it is needed.
    line_.append(chunk.substr(0, lf + 1));
    complete_ = true;
    return true;
  }
  line_.append(chunk);
  return Over();
}

base::Result<CommandResult> DecodeResponseLine(std::string_view line) {
  struct Wire {
    bool OK = false;
    base::JsonValue Data;
    std::string Error;
    static constexpr auto Fields() {
      return std::tuple{base::Field("ok", &Wire::OK), base::Field("data", &Wire::Data),
                        base::Field("error", &Wire::Error)};
    }
  } wire;
  // Members absent from the line keep the defaults above, so a response without "ok" would read as
  // a refusal.
  if (base::Error err = base::DecodeJson(line, &wire)) {
    return std::unexpected(base::Errorf("parse response: {}", base::W(err)));
  }
  return CommandResult{wire.OK, std::move(wire.Data), std::move(wire.Error)};
}

// An empty scope means local. Cloud is refused whether or not the setting is on; the setting only
// selects which explanation the user gets.
base::Error ValidateBackfillScope(const std::string& scope, bool cloud_backfill) {
  if (scope.empty() || scope == "local") return {};
  if (scope == "cloud") {
    if (cloud_backfill) {
      return base::NewError(
          "sync.cloudBackfill is enabled, but cloud backfill is not implemented in this daemon "
          "version; only --scope local is available");
    }
    return base::NewError(
        "cloud backfill is disabled (sync.cloudBackfill=false) and is reserved for a future "
        "release; only --scope local is available");
  }
  return base::Errorf("unknown backfill scope {} (expected local or cloud)", base::Quote(scope));
}

}  // namespace torvelin::daemon
