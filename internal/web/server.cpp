/*
 * Runs a loopback HTTP server from construction to joined shutdown and hands out one-time logins
 * for it. NewServer picks a random host name, builds the session and token stores and registers
 * the open routes; Start then freezes the added families, binds, publishes the port, writes
 * portinfo and serves. The atomic port_ is what Start and the issuing calls share: while it is
 * zero they refuse. mu_ covers the registration list and the started flag. Bootstrap pages are
 * files tied to a token, removed by its cleanup or by a later sweep of old pages.
 */
#include "internal/web/server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal/atomicfile/write_file.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/httpserver/server.h"
#include "internal/privatefs/root.h"
#include "internal/web/embed/embed.h"

namespace torvelin::web {
namespace {

using namespace std::chrono_literals;

constexpr int kPortZeroTries = 8;
constexpr base::Duration kShutdownGrace = 5s;
constexpr base::Duration kBootstrapStaleAge = 60s;
// The page's policy admits this script by the hash of its exact bytes, so a single changed space
// between hash and page would block it. The element id must match the form's id in BootstrapPage.
constexpr std::string_view kBootstrapScript = "document.getElementById('bootstrap').submit()";

std::string HostPort(std::string_view ip, int64_t port) {
  return ip.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", ip, port)
                                                : fmt::format("{}:{}", ip, port);
}

// Gives 0 when the error carries no Errno; NewListener then treats the failure as a real one,
// since 0 matches neither code it tolerates.
int ErrnoOf(const base::Error& err) {
  const base::Errno* e = base::As<base::Errno>(err);
  return e == nullptr ? 0 : e->Value;
}

// Builds a page whose form submits itself, keeping the token in the POST body and out of the URL.
// The policy starts from 'none' and admits the one script and a form post to this origin. If the
// script does not run, the button still sends the form.
std::string BootstrapPage(const std::string& origin, const std::string& token) {
  const std::string hash = base::Base64StdEncode(base::Sha256Sum(kBootstrapScript));
  const std::string o = httpserver::EscapeHTML(origin);
  return fmt::format(
      "<!doctype html><meta name=\"referrer\" content=\"no-referrer\"><meta "
      "http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; base-uri 'none'; "
      "frame-ancestors 'none'; script-src 'sha256-{}'; form-action {}\"><form id=\"bootstrap\" "
      "method=\"post\" action=\"{}/api/auth/bootstrap-form\"><input type=\"hidden\" "
      "name=\"token\" value=\"{}\"><button type=\"submit\">Open Torvelin</button></form><script>{}"
      "</script>",
      hash, o, o, httpserver::EscapeHTML(token), kBootstrapScript);
}

}  // namespace

base::Result<Instance> NewInstance() {
  // Sixteen bytes are 128 bits; at 5 bits a character that is 25.6, so 26 characters without
  // padding. Lower case matters because the host check compares with a lower-cased Host.
  std::array<uint8_t, 16> raw{};
  if (base::Error err = base::RandomFill(raw)) return std::unexpected(err);
  Instance in;
  in.ID = base::Base32Encode(raw, base::Base32Padding::kNone, base::Base32Case::kLower);
  in.Hostname = "torvelin-" + in.ID + ".localhost";
  return in;
}

base::Result<Listeners> NewListener(std::string_view bind, int64_t port) {
  if (port < 0 || port > 65535) {
    return std::unexpected(base::Errorf("web: port {} out of range [{}, {}]", port, 0, 65535));
  }
  if (bind != "127.0.0.1" && bind != "::1") {
    return std::unexpected(base::Errorf(
        "web: bind {}: only loopback (127.0.0.1 or ::1) is supported in V1; LAN access deferred "
        "to V2 with mDNS + passkey + cert provisioning",
        base::Quote(bind)));
  }
  const bool v6_first = bind == "::1";
  const std::string first_ip(bind);
  const std::string second_ip = v6_first ? "127.0.0.1" : "::1";
  // With port 0 the system picks a port for the first family, say 40001, and [::1]:40001 may
  // already be taken; another round then asks for a new port. A fixed port such as 8080 cannot be
  // swapped, so it gets one round.
  const int tries = port == 0 ? kPortZeroTries : 1;
  base::Error last;
  for (int i = 0; i < tries; ++i) {
    auto first = httpserver::TCPListener::Listen(first_ip, static_cast<int>(port));
    if (!first) {
      return std::unexpected(
          base::Errorf("web: bind {}: {}", HostPort(first_ip, port), base::W(first.error())));
    }
    const int bound = (*first)->Port();
    auto second = httpserver::TCPListener::Listen(second_ip, bound);
    // Lives for one round: when the second bind fails, the first listener goes away with it, so
    // the port is not kept into the next round or after a failed return.
    Listeners out;
    (v6_first ? out.V6 : out.V4) = std::move(*first);
    if (second) {
      (v6_first ? out.V4 : out.V6) = std::move(*second);
      return out;
    }
    const int e = ErrnoOf(second.error());
    if (e == EADDRNOTAVAIL || e == EAFNOSUPPORT) return out;  // that family is not there at all
    last = base::Errorf("web: bind {}: {}", HostPort(second_ip, bound), base::W(second.error()));
    // The port is held on the other family by someone else: a chosen port is given up and a new
    // one tried; a configured port fails.
  }
  return std::unexpected(last);
}

base::Error WritePortInfo(const std::string& path, PortInfo info) {
  if (info.StartedAt.IsZero()) info.StartedAt = base::RealClock().Now();
  info.StartedAt = info.StartedAt.UTC();
  base::JsonWriteOptions o;
  o.Indent = true;
  auto data = base::EncodeJson(info, o);
  if (!data) return base::Errorf("web: marshal portinfo: {}", base::W(data.error()));
  if (base::Error err = atomicfile::WriteFile(path, *data, 0600)) {
    return base::Errorf("web: write portinfo to {}: {}", path, base::W(err));
  }
  return {};
}

base::Result<std::unique_ptr<Server>> NewServer(Options options) {
  if (options.PortInfoDir.empty()) {
    return std::unexpected(base::NewError("web: NewServer requires Options.PortInfoDir"));
  }
  auto inst = NewInstance();
  if (!inst) {
    return std::unexpected(base::Errorf("web: generate runtime origin: {}", base::W(inst.error())));
  }
  std::unique_ptr<Server> s(new Server());
  s->instance_ = *inst;
  if (options.SessionTTL <= base::Duration::zero()) options.SessionTTL = std::chrono::hours(24);
  if (options.Bind.empty()) options.Bind = "127.0.0.1";
  s->opts_ = options;
  s->sessions_ = NewSessionStoreForInstance(s->instance_.ID, options.SessionTTL,
                                            options.SessionStorePath, *options.Clock);
  s->tokens_ = std::make_unique<TokenStore>(*options.Clock);
  // The origin is read through a callback when needed, since no port exists yet here. The raw
  // pointer stays good because Server can be neither copied nor moved and owns login_.
  s->login_ = LoginHandler{s->tokens_.get(), s->sessions_.get(), options.Version,
                           [raw = s.get()] { return raw->Origin(); }};
  s->mux_.Handle("/healthz", [](httpserver::ResponseWriter& w, httpserver::Request&) {
    w.Headers().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write("{\"status\":\"ok\"}\n");
  });
  s->login_.Register(s->mux_);
  s->mux_.Handle("/", embed::Handler());
  return s;
}

// Retry tasks may still be sleeping; joining them can hold the destructor for about a second, four
// waits of 250 ms.
Server::~Server() {
  cleanup_tasks_.Close();
  cleanup_tasks_.Wait();
}

void Server::UseProtected(std::shared_ptr<HandlerRegistrar> registrar) {
  base::MutexLock l(mu_);
  if (start_called_) {
    std::fprintf(stderr, "web: Server.UseProtected called after Start\n");
    std::abort();
  }
  protected_regs_.push_back(std::move(registrar));
}

std::string Server::Origin() const {
  const int port = port_.load();
  if (port == 0) return "";
  return fmt::format("http://{}:{}", instance_.Hostname, port);
}

base::Error Server::Start(const base::Context& ctx) {
  std::vector<std::shared_ptr<HandlerRegistrar>> regs;
  {
    base::MutexLock l(mu_);
    if (start_called_) return base::NewError("web: Server.Start called more than once");
    // Set before anything can fail, so a Start that could not bind cannot be repeated either; a
    // new Server is needed.
    start_called_ = true;
    regs = protected_regs_;
  }
  // 1. The protected families.
  for (const auto& r : regs) r->Register(protected_mux_);
  // 2-3. The listeners and the port.
  TV_ASSIGN_OR_RETURN_ERR(Listeners ls, NewListener(opts_.Bind, opts_.Port));
  int port = 0;
  if (ls.V4 && ls.V4->Port() > 0) {
    port = ls.V4->Port();
  } else if (ls.V6) {
    port = ls.V6->Port();
  }
  if (port <= 0) return base::NewError("web: neither v4 nor v6 listener reported a port");
  // 4. From here on the origin and the issue hooks work.
  port_.store(port);
  // 5.
  PortInfo info{instance_.ID, Origin(), port, opts_.Bind, opts_.Clock->Now(), opts_.Version};
  if (base::Error err = WritePortInfo(
          base::filepath::Join({opts_.PortInfoDir, std::string(kPortInfoFileName)}), info)) {
    return base::Errorf("web: write portinfo: {}", base::W(err));
  }
  // 6-7. The handler chain.
  httpserver::Handler protected_chain =
      RequireSession(*sessions_)(RequireCSRF(Origin())(protected_mux_.AsHandler()));
  // A request meets the session check, then CSRF, then the protected router. The chain can be
  // built only after port_ is stored, because Origin() is empty until then.
  mux_.Handle("/api/", protected_chain);
  httpserver::Handler handler = InstanceHostAllowlist(instance_.Hostname, port)(
      LimitUnauthenticated(CSP(mux_.AsHandler()), *sessions_, unauth_slots_));
  // 8.
  httpserver::ServerOptions so;
  so.ReadHeaderTimeout = 5s;
  so.ReadTimeout = 10s;
  so.IdleTimeout = 60s;
  so.MaxHeaderBytes = 16384;
  so.MaxBodyBytes = kAPIBodyLimit;
  so.Clock = opts_.Clock;
  so.Logger = opts_.Logger;
  httpserver::Server http(handler, so);
  // 9. The sweeper and one serving task per listener.
  auto [run_ctx, stop_run] = base::WithCancel(ctx);
  // Room for one result from each of the two listeners, so the second TrySend finds a place though
  // only one result is received.
  base::Chan<base::Error> results(2);
  base::TaskGroup tasks;
  (void)tasks.Spawn([this, run_ctx] {
    base::Ticker ticker(*opts_.Clock, sweep_interval_);
    for (;;) {
      auto tick = ticker.Wait(run_ctx);
      if (!tick) break;
      tokens_->SweepExpired(*tick);
    }
    ticker.Stop();
  });
  // The serving tasks hold raw pointers to these; the pointees stay put when the vector grows, and
  // tasks.Wait below ends their use before they are destroyed.
  std::vector<std::unique_ptr<LimitedListener>> limited;
  for (httpserver::TCPListener* l : {ls.V4.get(), ls.V6.get()}) {
    if (l == nullptr) continue;
    limited.push_back(std::make_unique<LimitedListener>(*l));
    LimitedListener* ll = limited.back().get();
    (void)tasks.Spawn([&http, ll, results]() mutable { (void)results.TrySend(http.Serve(*ll)); });
  }
  // 10.
  auto first = results.Recv(run_ctx);
  // Reached when the context ends or when either listener stops serving, so one failed family
  // takes the other down too.
  http.Shutdown(kShutdownGrace);
  // Needed when a listener failed while ctx is still live: without it the sweeper would keep
  // ticking and tasks.Wait would not return.
  stop_run();
  tasks.Close();
  tasks.Wait();
  if (!first) return {};  // the context ended
  if (*first && *first != httpserver::ErrServerClosed) return *first;
  return {};
}

base::Result<std::string> Server::IssueTokenURL() {
  const int port = port_.load();
  if (port == 0)
    return std::unexpected(base::NewError("web: cannot issue token before listener binds"));
  TV_ASSIGN_OR_RETURN(TokenStore::Issued issued,
                      tokens_->Issue(fmt::format("http://{}:{}", instance_.Hostname, port)));
  return issued.URL;
}

// Tries at once on the caller's thread, then up to four times in the background. A file already
// gone counts as removed, because the sweep of old pages may have taken it first.
void Server::RemoveBootstrapFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  (void)cleanup_tasks_.Spawn([path] {
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(250ms);
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    }
  });
}

base::Result<std::string> Server::IssueBootstrapFile() {
  if (port_.load() == 0) {
    return std::unexpected(base::NewError("web: cannot issue bootstrap before listener binds"));
  }
  const std::string origin = Origin();
  TV_ASSIGN_OR_RETURN(TokenStore::Issued issued, tokens_->Issue(origin));
  const std::string dir = base::filepath::Join({opts_.PortInfoDir, std::string(kBootstrapDirName)});
  TV_ASSIGN_OR_RETURN(
      privatefs::Root root,
      privatefs::OpenRoot(dir, privatefs::DirPolicy{privatefs::kDirPrivate, true, true}));
  // Declared after root, so it runs before root is destroyed, on every return below, those inside
  // the macros included.
  struct CloseRoot {
    privatefs::Root& R;
    ~CloseRoot() { (void)R.Close(); }
  } close_root{root};
  // Pages that outlived their tokens (a daemon restart, say).
  const base::Time now = opts_.Clock->Now();
  platform::DirListing listing = root.ReadDir(".");
  if (!listing.Err) {
    for (const platform::DirEntry& e : listing.Entries) {
      // Skips temporary names still without .html, which may belong to a page being written.
      if (!e.Name.starts_with("bootstrap-") || !e.Name.ends_with(".html")) continue;
      auto st = root.Lstat(e.Name);
      if (!st || st->IsDir()) continue;
      if (now.Sub(st->ModTime()) >= kBootstrapStaleAge) (void)root.RemoveRegular(e.Name);
    }
  }
  TV_ASSIGN_OR_RETURN(privatefs::TempFile tmp, root.CreateTemp(".", "bootstrap-"));
  const std::string final_rel = tmp.Rel + ".html";
  // The first failure wins: Sync is skipped after a failed write, while Close runs regardless and
  // its error counts only if nothing went wrong before.
  base::Error werr = tmp.File.Write(BootstrapPage(origin, issued.Token));
  if (!werr) werr = tmp.File.Sync();
  base::Error cerr = tmp.File.Close();
  if (!werr) werr = cerr;
  if (werr) {
    (void)root.RemoveRegular(tmp.Rel);
    return std::unexpected(werr);
  }
  // The page gets its .html name only once written, synced and closed, so whoever opens that name
  // finds it whole.
  if (base::Error err = root.InstallNoReplace(tmp.Rel, final_rel)) {
    (void)root.RemoveRegular(tmp.Rel);
    return std::unexpected(err);
  }
  const std::string path = base::filepath::Join({dir, final_rel});
  // Tied last, when the file exists. If the token store refuses the callback, no cleanup would
  // remove the page, so it is removed here and no path is returned.
  if (base::Error err =
          tokens_->SetCleanup(issued.Token, [this, path] { RemoveBootstrapFile(path); })) {
    RemoveBootstrapFile(path);
    return std::unexpected(err);
  }
  return path;
}

}  // namespace torvelin::web
