/*
 * Trades a one-time bootstrap token for a browser session and guards later requests with that
 * session. TokenStore issues a token and keeps only a salted hash of its secret; a login route
 * passes the token to Consume, and after success SessionStore::Create makes the session whose ID
 * and CSRF value go out as two cookies. RequireSession checks the first cookie, and RequireCSRF
 * compares the second with a request header. Each store protects its tables with its own mutex and
 * runs cleanup and ending callbacks after releasing it, so a callback may call back into the store
 * without deadlock.
 */
#include "internal/web/auth.h"

#include <unistd.h>

#include <tuple>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/crypto/kdf.h"

namespace torvelin::web {

const base::Error ErrTokenUnknown = base::NewError("auth: token unknown");
const base::Error ErrTokenExpired = base::NewError("auth: token expired");
// Means that the token was not judged at all, so LogIn answers 429 instead of 401 and the same
// token can be tried again.
const base::Error ErrTokenVerifierBusy = base::NewError("auth: token verifier busy");

namespace {

// In unpadded base64url, 16 bytes become 22 characters and 32 bytes become 43, so a token is 66
// characters long with its dot.
constexpr size_t kTokenIDBytes = 16;
constexpr size_t kTokenSecretBytes = 32;
constexpr uint8_t kMaxAttempts = 3;

// Both parts stay in their encoded form, because the table is keyed by the id text and Issue
// hashes the secret text, not the raw bytes.
struct TokenParts {
  std::string ID;
  std::string Secret;
};

// The id and secret texts of a well-formed token.
std::optional<TokenParts> SplitToken(std::string_view token) {
  // The dot is not in the base64url alphabet, so it can only be the separator.
  std::vector<std::string_view> parts = base::Split(token, '.');
  if (parts.size() != 2) return std::nullopt;
  auto id = base::Base64Decode(parts[0], base::Base64Kind::kRawURL);
  auto secret = base::Base64Decode(parts[1], base::Base64Kind::kRawURL);
  // Checking the exact lengths here turns malformed input away before it reaches the lock or the
  // costly derivation.
  if (!id || !secret || id->size() != kTokenIDBytes || secret->size() != kTokenSecretBytes) {
    return std::nullopt;
  }
  return TokenParts{std::string(parts[0]), std::string(parts[1])};
}

// Tokens that never got an action leave an empty function in the list, and calling one of those
// would throw.
void RunAll(std::vector<std::function<void()>>& actions) {
  for (auto& a : actions) {
    if (a) a();
  }
}

// Sessions are stored under this digest, so the table never holds the cookie value itself. It is
// unsalted because a lookup has to arrive at the same key each time.
std::string HashSessionID(std::string_view id) {
  return base::Base64RawURLEncode(base::Sha256Sum(id));
}

struct WhoamiDaemon {
  std::string Version;
  static constexpr auto Fields() {
    return std::tuple{base::Field("version", &WhoamiDaemon::Version)};
  }
};
struct Whoami {
  std::string User;
  WhoamiDaemon Daemon;
  std::string Mode = "local";
  static constexpr auto Fields() {
    return std::tuple{base::Field("user", &Whoami::User), base::Field("daemon", &Whoami::Daemon),
                      base::Field("mode", &Whoami::Mode)};
  }
};
struct BootstrapReq {
  std::string Token;
  static constexpr auto Fields() { return std::tuple{base::Field("token", &BootstrapReq::Token)}; }
};

void WriteWhoami(httpserver::ResponseWriter& w, const std::string& user,
                 const std::string& version) {
  // The inner braces fill Daemon, and Mode keeps its default "local".
  Whoami who{user, {version}};
  // Encoding comes before the status and headers, so a failure can still be answered with a 500.
  auto body = base::EncodeJson(who);
  if (!body) {
    httpserver::PlainError(w, "internal error", 500);
    return;
  }
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(*body + "\n");
}

void SetSessionCookies(httpserver::ResponseWriter& w, const SessionStore::Created& s,
                       base::Duration ttl) {
  // Rounds down to whole seconds, so a lifetime of 24 hours gives 86400.
  const int64_t max_age = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  auto cookie = [&](std::string_view name, const std::string& value, bool http_only) {
    httpserver::Cookie c;
    c.Name = std::string(name);
    c.Value = value;
    c.Path = "/";
    c.MaxAge = max_age;
    c.Secure = true;
    c.HttpOnly = http_only;
    c.SameSite = httpserver::SameSite::kStrict;
    return c;
  };
  httpserver::Cookie session = cookie(kSessionCookie, s.ID, true);
  // Page scripts must be able to read this cookie to repeat its value in the CSRF header, hence no
  // HttpOnly. The session cookie is never needed by a script and has it.
  httpserver::Cookie csrf = cookie(kCSRFCookie, s.CSRF, false);
  w.Headers().Add("Set-Cookie", session.String());
  // Add rather than Set, since Set would replace the session cookie's header with this one.
  w.Headers().Add("Set-Cookie", csrf.String());
}

// Consume and Create, answering the failures; the new session, or nullopt when answered.
std::optional<SessionStore::Created> LogIn(httpserver::ResponseWriter& w, const LoginHandler& h,
                                           std::string_view token) {
  if (base::Error err = h.Tokens->Consume(token)) {
    if (err == ErrTokenVerifierBusy) {
      w.Headers().Set("Retry-After", "1");
      httpserver::PlainError(w, "too many requests", 429);
    } else {
      // Unknown and expired tokens get the same answer, so the client doesn't learn which it was.
      httpserver::PlainError(w, "unauthorized", 401);
    }
    return std::nullopt;
  }
  // The token is already spent at this point, so after a failure here the user needs a newly
  // issued one.
  auto created = h.Sessions->Create("local");
  if (!created) {
    httpserver::PlainError(w, "internal error", 500);
    return std::nullopt;
  }
  return *created;
}

// Steps 1 and 2 of the CSRF guard, shared with the login routes: false when r was answered
// 403. origin "" skips the Origin check; file_page admits the Origin "null" of a local page.
bool FromOrigin(httpserver::ResponseWriter& w, const httpserver::Request& r,
                const std::string& origin, bool origin_required, bool file_page) {
  // Asked separately from the value because a header that is present but empty counts as a
  // mismatch, while a missing one is judged by origin_required.
  const bool has_origin = r.Headers.Has("Origin");
  const std::string sent = r.Headers.Get("Origin");
  const bool from_file = file_page && has_origin && sent == "null";
  // With an origin configured, a different Origin is refused whether or not one is required; a
  // missing one is refused only when origin_required is true.
  if (!origin.empty() && !from_file && (has_origin ? sent != origin : origin_required)) {
    httpserver::PlainError(w, "origin mismatch", 403);
    return false;
  }
  // A client that doesn't send this header passes. When it is present only "same-origin" will do,
  // so "same-site" and "none" are refused as well; a local file page is exempt because its post
  // counts as cross-site.
  const std::string site = base::ToLower(base::TrimSpace(r.Headers.Get("Sec-Fetch-Site")));
  if (!site.empty() && site != "same-origin" && !from_file) {
    httpserver::PlainError(w, "cross-site request rejected", 403);
    return false;
  }
  return true;
}

// Called for each request, not at registration, so the origin may become known later. Without a
// callback it is empty, which turns the Origin check off.
std::string OriginOf(const LoginHandler& h) { return h.Origin ? h.Origin() : std::string(); }

}  // namespace

// The salt makes equal secrets hash differently. The bytes of the secret are viewed in place, and
// the output must be at least as long as TokenHash, as the copy below takes that many bytes from
// it.
base::Result<TokenHash> DeriveTokenHash(std::string_view secret, std::span<const uint8_t> salt) {
  auto out = crypto::Argon2idLanes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()),
      salt, 1, 32768, 4);
  if (!out) return std::unexpected(out.error());
  TokenHash h{};
  std::copy(out->data(), out->data() + h.size(), h.begin());
  return h;
}

TokenStore::TokenStore(base::Clock& clock, base::Duration ttl, TokenHashFn derive)
    : clock_(clock), ttl_(ttl), derive_(std::move(derive)) {}

base::Result<TokenStore::Issued> TokenStore::Issue(std::string_view base_url) {
  std::array<uint8_t, kTokenIDBytes> id{};
  std::array<uint8_t, kTokenSecretBytes> secret{};
  if (base::Error err = base::RandomFill(id)) {
    return std::unexpected(base::Errorf("token: read entropy: {}", base::W(err)));
  }
  if (base::Error err = base::RandomFill(secret)) {
    return std::unexpected(base::Errorf("token: read entropy: {}", base::W(err)));
  }
  const std::string id_text = base::Base64RawURLEncode(id);
  const std::string secret_text = base::Base64RawURLEncode(secret);
  Stored st;
  if (base::Error err = base::RandomFill(st.Salt)) {
    return std::unexpected(base::Errorf("token: read salt: {}", base::W(err)));
  }
  // Derived before the lock is taken, so other calls don't wait for the slow hash. Any failure up
  // to here leaves the previous token valid.
  TV_ASSIGN_OR_RETURN(st.Hash, derive_(secret_text, st.Salt));
  std::vector<std::function<void()>> cleanups;
  {
    base::MutexLock l(mu_);
    for (auto& [_, old] : tbl_) cleanups.push_back(std::move(old.Cleanup));
    // At most one token is outstanding: issuing a new one voids the earlier one and runs its
    // cleanup, just as using it up would.
    tbl_.clear();
    st.ExpiresAt = clock_.Now().Add(ttl_);
    tbl_.emplace(id_text, std::move(st));
  }
  RunAll(cleanups);
  std::string token = id_text + "." + secret_text;
  // The one place where the secret leaves the store in readable form. base_url is used as it
  // stands, so it should come without a trailing slash.
  return Issued{std::string(base_url) + "/?bootstrap=" + token, token};
}

// Works in three steps: copy the hash under the lock, derive without it, then lock again to look
// the entry up afresh and settle the outcome. A token that succeeds is removed, so it works once.
base::Error TokenStore::Consume(std::string_view token) {
  std::optional<TokenParts> parts = SplitToken(token);
  if (!parts) return ErrTokenUnknown;
  Stored copy;
  {
    base::MutexLock l(mu_);
    auto it = tbl_.find(parts->ID);
    if (it == tbl_.end()) return ErrTokenUnknown;
    copy.Hash = it->second.Hash;
    copy.Salt = it->second.Salt;
  }
  // exchange returns the old value, so one caller gets in and any other is refused at once instead
  // of queueing. Being refused costs the token no attempt, and an unknown id has returned earlier
  // without taking the slot.
  if (kdf_busy_.exchange(true)) return ErrTokenVerifierBusy;
  // Clears the flag on every way out, exceptions included. If it stayed set, each later login with
  // a known id would be refused as busy.
  struct Release {
    std::atomic<bool>& Busy;
    ~Release() { Busy.store(false); }
  } release{kdf_busy_};
  // Taken before the derivation, so a token presented in time doesn't expire while its hash is
  // being computed.
  const base::Time now = clock_.Now();
  auto got = derive_(parts->Secret, copy.Salt);
  // A derivation that failed counts as a wrong secret. The comparison takes constant time so that
  // its duration doesn't show how much of the hash agreed.
  const bool match = got && base::ConstantTimeEqual(*got, copy.Hash);
  std::function<void()> cleanup;
  base::Error result;
  {
    base::MutexLock l(mu_);
    auto it = tbl_.find(parts->ID);
    // While the lock was released the token may have been swept or replaced by Issue, so the old
    // iterator can't be reused and the entry must still hold the hash that was checked.
    if (it == tbl_.end() || it->second.Hash != copy.Hash) return ErrTokenUnknown;
    // Comes before the match, so even the right secret fails once the time is past. A moment equal
    // to ExpiresAt still counts as valid.
    if (now.After(it->second.ExpiresAt)) {
      result = ErrTokenExpired;
    } else if (match) {
      result = base::Error();
    } else if (++it->second.Attempts < kMaxAttempts) {
      return ErrTokenUnknown;
    } else {
      result = ErrTokenUnknown;
    }
    // Reached on success, on expiry and on the last failed attempt, so the action runs in all
    // three cases, and once only because the entry goes with it.
    cleanup = std::move(it->second.Cleanup);
    tbl_.erase(it);
  }
  // The mutex is free here but the busy flag is still set until the function returns, so a Consume
  // of a known token from within the action would be refused as busy.
  if (cleanup) cleanup();
  return result;
}

// Finds the entry by the id part alone and doesn't compare the secret. A second call replaces the
// earlier action without running it, and an empty action is refused.
base::Error TokenStore::SetCleanup(std::string_view token, std::function<void()> action) {
  std::vector<std::string_view> parts = base::Split(token, '.');
  if (parts.size() != 2 || !action) return ErrTokenUnknown;
  base::MutexLock l(mu_);
  auto it = tbl_.find(parts[0]);
  if (it == tbl_.end()) return ErrTokenUnknown;
  it->second.Cleanup = std::move(action);
  return {};
}

int TokenStore::SweepExpired(base::Time now) {
  std::vector<std::function<void()>> cleanups;
  {
    base::MutexLock l(mu_);
    for (auto it = tbl_.begin(); it != tbl_.end();) {
      // Strict like the test in Consume: a token whose ExpiresAt equals now stays.
      if (it->second.ExpiresAt.Before(now)) {
        cleanups.push_back(std::move(it->second.Cleanup));
        it = tbl_.erase(it);
      } else {
        ++it;
      }
    }
  }
  RunAll(cleanups);
  // One element was pushed per removed token, empty actions included, so the size is the number of
  // tokens swept.
  return static_cast<int>(cleanups.size());
}

SessionStore::SessionStore(std::string instance_id, base::Duration ttl, base::Clock& clock)
    : instance_id_(std::move(instance_id)), ttl_(ttl), clock_(clock) {}

base::Result<SessionStore::Created> SessionStore::Create(std::string_view user) {
  std::array<uint8_t, 32> id{};
  std::array<uint8_t, 16> csrf{};
  if (base::RandomFill(id) || base::RandomFill(csrf)) {
    return std::unexpected(base::NewError("auth: read entropy"));
  }
  // The caller gets the only copy of the raw ID; what goes into the table below is its digest.
  Created out{base::Base64RawURLEncode(id), base::Base64RawURLEncode(csrf)};
  Session s;
  s.ID = HashSessionID(out.ID);
  s.CSRF = out.CSRF;
  s.User = std::string(user);
  s.InstanceID = instance_id_;
  s.CreatedAt = clock_.Now();
  s.ExpiresAt = s.CreatedAt.Add(ttl_);
  base::MutexLock l(mu_);
  // std::move is only a cast, so s.ID is still intact when the map copies it as the key; s is
  // emptied by the assignment after that.
  tbl_[s.ID] = std::move(s);
  return out;
}

// Expects a hashed key and mu_ held by the caller, who must run the returned function after
// unlocking. It is null when Lifetime was never asked for this session.
std::function<void()> SessionStore::Remove(const std::string& key) {
  tbl_.erase(key);
  auto it = lifetimes_.find(key);
  if (it == lifetimes_.end()) return nullptr;
  std::function<void()> end = std::move(it->second.End);
  lifetimes_.erase(it);
  return end;
}

std::optional<Session> SessionStore::Get(std::string_view id) {
  const std::string key = HashSessionID(id);
  std::function<void()> end;
  {
    base::MutexLock l(mu_);
    auto it = tbl_.find(key);
    // A session that belongs to another instance is reported as absent.
    if (it == tbl_.end() || it->second.InstanceID != instance_id_) return std::nullopt;
    // Returns a copy, so the caller never reads the table outside the lock.
    if (!clock_.Now().After(it->second.ExpiresAt)) return it->second;
    // An expired session is removed by the lookup that finds it, and its lifetime context ends
    // with it.
    end = Remove(key);
  }
  if (end) end();
  return std::nullopt;
}

// An unknown or already revoked id has no effect.
void SessionStore::Revoke(std::string_view id) {
  const std::string key = HashSessionID(id);
  std::function<void()> end;
  {
    base::MutexLock l(mu_);
    end = Remove(key);
  }
  if (end) end();
}

int64_t SessionStore::RevokeAll() {
  std::map<std::string, Ending, std::less<>> ended;
  int64_t n = 0;
  {
    base::MutexLock l(mu_);
    n = static_cast<int64_t>(tbl_.size());
    tbl_.clear();
    // Takes all the endings out under the lock so that they can run without it.
    ended.swap(lifetimes_);
  }
  for (auto& [key, e] : ended) e.End();
  // Counts sessions, not contexts, and includes expired ones that no lookup had removed yet.
  return n;
}

base::Context SessionStore::Lifetime(std::string_view id) {
  const std::string key = HashSessionID(id);
  // Get locks mu_ itself, so it has to run before the lock below. It also rules out expired
  // sessions.
  if (Get(id)) {
    base::MutexLock l(mu_);
    if (tbl_.contains(key)) {  // not revoked since Get
      auto it = lifetimes_.find(key);
      // Created on the first request and then shared, so everything tied to one session is
      // cancelled together. It ends through Revoke, RevokeAll or a Get that finds the session
      // expired.
      if (it == lifetimes_.end()) {
        auto [ctx, end] = base::WithCancel(base::Background());
        it = lifetimes_.emplace(key, Ending{ctx, end}).first;
      }
      return it->second.Ctx;
    }
  }
  // Without a live session the caller gets a context that is already cancelled, so its work stops
  // at once with no special case.
  auto [ctx, end] = base::WithCancel(base::Background());
  end();
  return ctx;
}

std::unique_ptr<SessionStore> NewSessionStoreForInstance(std::string instance_id,
                                                         base::Duration ttl,
                                                         const std::string& stale_path,
                                                         base::Clock& clock) {
  // A zero or negative lifetime would make sessions expire at once, so it is replaced by 24 hours.
  if (ttl <= base::Duration::zero()) ttl = std::chrono::hours(24);
  // The result is ignored, as the file often won't exist.
  if (!stale_path.empty()) (void)::unlink(stale_path.c_str());
  return std::make_unique<SessionStore>(std::move(instance_id), ttl, clock);
}

std::optional<Session> SessionFromCookie(const httpserver::Request& r, SessionStore& sessions) {
  std::optional<std::string> id = r.CookieValue(kSessionCookie);
  if (!id) return std::nullopt;
  return sessions.Get(*id);
}

// The route lambdas keep a bare pointer to this handler, so it must outlive the router's use of
// them.
void LoginHandler::Register(httpserver::Router& router) const {
  const LoginHandler* h = this;
  router.Handle(
      "POST /api/auth/bootstrap", [h](httpserver::ResponseWriter& w, httpserver::Request& r) {
        if (!FromOrigin(w, r, OriginOf(*h), false, false)) return;
        // An HTML form can't send this media type, and a script on another origin needs a CORS
        // preflight for it.
        if (httpserver::MediaType(r.Headers.Get("Content-Type")) != "application/json") {
          httpserver::PlainError(w, "unsupported media type", 415);
          return;
        }
        auto body = r.ReadBody(kLoginBodyLimit);
        if (!body) {
          if (body.error() == httpserver::ErrBodyTooLarge) {
            httpserver::PlainError(w, "request too large", 413);
          } else {
            httpserver::PlainError(w, "bad request", 400);
          }
          return;
        }
        BootstrapReq req;
        base::JsonReadOptions opts;
        opts.RejectUnknownFields = true;
        // A body without "token" decodes without error and leaves the field empty, so the second
        // test catches it.
        if (base::Error err = base::DecodeJson(*body, &req, opts); err || req.Token.empty()) {
          httpserver::PlainError(w, "bad request", 400);
          return;
        }
        auto session = LogIn(w, *h, req.Token);
        if (!session) return;
        // The cookies have to be added before WriteWhoami, which sends the headers.
        SetSessionCookies(w, *session, h->Sessions->TTL());
        WriteWhoami(w, "local", h->Version);
      });
  router.Handle("POST /api/auth/bootstrap-form", [h](httpserver::ResponseWriter& w,
                                                     httpserver::Request& r) {
    // The last argument admits the Origin "null", which a browser sends for a form posted from a
    // local file.
    if (!FromOrigin(w, r, OriginOf(*h), false, true)) return;
    if (httpserver::MediaType(r.Headers.Get("Content-Type")) !=
        "application/x-www-form-urlencoded") {
      httpserver::PlainError(w, "unsupported media type", 415);
      return;
    }
    httpserver::Values form;
    if (base::Error err = r.ParseForm(kLoginBodyLimit, form)) {
      if (err == httpserver::ErrBodyTooLarge) {
        httpserver::PlainError(w, "request too large", 413);
      } else {
        httpserver::PlainError(w, "bad request", 400);
      }
      return;
    }
    auto it = form.find("token");
    // Exactly one field with one non-empty value is accepted, so "token=a&token=b" or any extra
    // field gives a 400.
    if (form.size() != 1 || it == form.end() || it->second.size() != 1 || it->second[0].empty()) {
      httpserver::PlainError(w, "bad request", 400);
      return;
    }
    auto session = LogIn(w, *h, it->second[0]);
    if (!session) return;
    SetSessionCookies(w, *session, h->Sessions->TTL());
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    // The refresh and the link still work under this policy, since both are navigations and load
    // no resource into the page. The next request then starts from this origin, so the strict
    // same-site cookies go with it.
    w.Headers().Set("Content-Security-Policy",
                    "default-src 'none'; frame-ancestors 'none'; base-uri 'none'");
    w.WriteHeader(200);
    (void)w.Write(
        "<!doctype html><meta http-equiv=\"refresh\" content=\"1;url=/\"><title>Torvelin</title>"
        "<p>Authenticated. <a href=\"/\">Continue to Torvelin</a></p>\n");
  });
  router.Handle("GET /api/auth/session",
                [h](httpserver::ResponseWriter& w, httpserver::Request& r) {
                  std::optional<Session> s = SessionFromCookie(r, *h->Sessions);
                  if (!s) {
                    httpserver::PlainError(w, "unauthorized", 401);
                    return;
                  }
                  WriteWhoami(w, s->User, h->Version);
                });
  router.Handle("POST /api/auth/logout",
                [h](httpserver::ResponseWriter& w, httpserver::Request& r) {
                  // A request without the cookie still gets both cookies cleared and a 204, so
                  // logging out twice is no error.
                  if (std::optional<std::string> id = r.CookieValue(kSessionCookie))
                    h->Sessions->Revoke(*id);
                  for (std::string_view name : {kSessionCookie, kCSRFCookie}) {
                    httpserver::Cookie gone;
                    gone.Name = std::string(name);
                    // A browser replaces a cookie only when name, domain and path agree, so this
                    // must stay the path used in SetSessionCookies.
                    gone.Path = "/";
                    gone.MaxAge = -1;  // expire now
                    gone.Secure = true;
                    w.Headers().Add("Set-Cookie", gone.String());
                  }
                  w.WriteHeader(204);
                });
}

// Holds the store by reference, so the store must outlive the middleware. The session found is not
// passed on; a handler that needs the user looks it up again.
httpserver::Middleware RequireSession(SessionStore& sessions) {
  return [&sessions](httpserver::Handler next) -> httpserver::Handler {
    return
        [&sessions, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
          if (!SessionFromCookie(r, sessions)) {
            httpserver::PlainError(w, "unauthorized", 401);
            return;
          }
          next(w, r);
        };
  };
}

httpserver::Middleware RequireCSRF(std::string origin) {
  return [origin = std::move(origin)](httpserver::Handler next) -> httpserver::Handler {
    return [origin, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
      // These methods skip every check below, so a handler behind them must not change state.
      if (r.Method == "GET" || r.Method == "HEAD" || r.Method == "OPTIONS") {
        next(w, r);
        return;
      }
      // Stricter than the login routes: with an origin configured, a missing Origin header is
      // refused too.
      if (!FromOrigin(w, r, origin, true, false)) return;
      std::optional<std::string> cookie = r.CookieValue(kCSRFCookie);
      // Empty values are refused on both sides, because two empty strings would compare as equal
      // below.
      if (!cookie || cookie->empty()) {
        httpserver::PlainError(w, "csrf cookie missing", 403);
        return;
      }
      const std::string header = r.Headers.Get(kCSRFHeader);
      if (header.empty()) {
        httpserver::PlainError(w, "csrf header missing", 403);
        return;
      }
      // Another site can make the browser send the cookie but can't read its value to copy it into
      // the header, so agreement shows that the request came from our own page.
      if (!base::ConstantTimeEqual(header, *cookie)) {
        httpserver::PlainError(w, "csrf mismatch", 403);
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace torvelin::web
