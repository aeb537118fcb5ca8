#pragma once
// The web login: one-time login tokens traded for cookie sessions, and the session and CSRF
// guards in front of the API.
//
// A login token is "<id>.<secret>": 16 and 32 random bytes in URL-safe Base64 without padding
// (22 + 1 + 43 characters). The store keeps only the Argon2id hash of the secret's text; at most
// one token is outstanding (issuing replaces the earlier one) and it lives 60 s. A session id is
// 32 random bytes (43 characters), kept only as its SHA-256; sessions live in memory and carry the
// instance id of the server run, so a restart ends them all.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/httpserver/request.h"
#include "internal/httpserver/router.h"

namespace torvelin::web {

extern const base::Error ErrTokenUnknown;       // "auth: token unknown"
extern const base::Error ErrTokenExpired;       // "auth: token expired"
extern const base::Error ErrTokenVerifierBusy;  // "auth: token verifier busy"

inline constexpr std::string_view kSessionCookie = "__Host-torvelin_session";
inline constexpr std::string_view kCSRFCookie = "__Host-torvelin_csrf";
inline constexpr std::string_view kCSRFHeader = "X-CSRF-Token";
// The body cap of the login routes.
inline constexpr size_t kLoginBodyLimit = 4096;

using TokenHash = std::array<uint8_t, 32>;
// Argon2id of a secret's text with a 16-byte salt: t = 1, 32768 KiB, 4 lanes, 32 bytes.
using TokenHashFn =
    std::function<base::Result<TokenHash>(std::string_view secret, std::span<const uint8_t> salt)>;
base::Result<TokenHash> DeriveTokenHash(std::string_view secret, std::span<const uint8_t> salt);

class TokenStore {
 public:
  // derive is the hash (tests count or hold derivations through it).
  explicit TokenStore(base::Clock& clock, base::Duration ttl = std::chrono::seconds(60),
                      TokenHashFn derive = DeriveTokenHash);

  struct Issued {
    std::string URL;  // "<base>/?bootstrap=<token>"
    std::string Token;
  };
  // A new token; every earlier one is revoked (their clean-ups run after the lock is released).
  // "token: read entropy: ..." / "token: read salt: ..." when the random source fails.
  base::Result<Issued> Issue(std::string_view base_url);
  // Success, ErrTokenUnknown, ErrTokenExpired or ErrTokenVerifierBusy (another verification is
  // running; nothing was checked). A malformed token is unknown without any derivation.
  [[nodiscard]] base::Error Consume(std::string_view token);
  // Attaches the action run once when the token leaves the table; ErrTokenUnknown when it is not
  // outstanding or action is empty.
  [[nodiscard]] base::Error SetCleanup(std::string_view token, std::function<void()> action);
  // Removes the tokens that expired before now; the count.
  int SweepExpired(base::Time now);

 private:
  struct Stored {
    TokenHash Hash{};
    std::array<uint8_t, 16> Salt{};
    base::Time ExpiresAt;
    uint8_t Attempts = 0;
    std::function<void()> Cleanup;
  };

  base::Clock& clock_;
  const base::Duration ttl_;
  const TokenHashFn derive_;
  base::Mutex mu_;
  std::map<std::string, Stored, std::less<>> tbl_ TV_GUARDED_BY(mu_);
  std::atomic<bool> kdf_busy_{false};  // the one derivation slot of Consume
};

struct Session {
  std::string ID;    // SHA-256 of the session id's text, URL-safe Base64 without padding
  std::string CSRF;  // the CSRF cookie's value
  std::string User;
  std::string InstanceID;
  base::Time CreatedAt;
  base::Time ExpiresAt;
};

class SessionStore {
 public:
  SessionStore(std::string instance_id, base::Duration ttl, base::Clock& clock);

  struct Created {
    std::string ID;  // the session cookie's value
    std::string CSRF;
  };
  // "auth: read entropy" when the random source fails.
  base::Result<Created> Create(std::string_view user);
  // The session, when it is known, of this instance and not expired (an expired one is revoked).
  std::optional<Session> Get(std::string_view id);
  void Revoke(std::string_view id);
  // Removes every session; how many there were.
  int64_t RevokeAll();
  base::Duration TTL() const { return ttl_; }
  // A context that ends when the session id names leaves the store (a logout, RevokeAll, or its
  // expiry noticed by Get); one that has already ended when id names no valid session now. It
  // does not end at ExpiresAt by itself: a holder that outlives requests adds that deadline.
  base::Context Lifetime(std::string_view id);

 private:
  struct Ending {
    base::Context Ctx;
    std::function<void()> End;
  };
  // Takes key's entry and its lifetime out of the tables; the lifetime's end, to be run after
  // the lock is released (or empty).
  std::function<void()> Remove(const std::string& key) TV_REQUIRES(mu_);

  const std::string instance_id_;
  const base::Duration ttl_;
  base::Clock& clock_;
  base::Mutex mu_;
  std::map<std::string, Session, std::less<>> tbl_ TV_GUARDED_BY(mu_);
  std::map<std::string, Ending, std::less<>> lifetimes_ TV_GUARDED_BY(mu_);
};

// The store for one server run; a session file left at stale_path (when not empty) is deleted,
// whatever happens: sessions are never written to disk. ttl <= 0 means 24 hours.
std::unique_ptr<SessionStore> NewSessionStoreForInstance(std::string instance_id,
                                                         base::Duration ttl,
                                                         const std::string& stale_path,
                                                         base::Clock& clock);

// The session named by the request's first session cookie.
std::optional<Session> SessionFromCookie(const httpserver::Request& r, SessionStore& sessions);

// The four login routes of the public router.
struct LoginHandler {
  TokenStore* Tokens = nullptr;
  SessionStore* Sessions = nullptr;
  std::string Version;
  // The server's origin, "" until its port is bound (or when absent). The two login routes
  // refuse a browser's cross-site request: an Origin other than this one, or a Sec-Fetch-Site
  // other than "same-origin", is answered 403 as by RequireCSRF. The login-by-form route also
  // takes the Origin "null" with any Sec-Fetch-Site: the one-time login page is a local file,
  // and browsers send its form so. A request without either header (no browser) passes.
  std::function<std::string()> Origin;

  // POST /api/auth/bootstrap, POST /api/auth/bootstrap-form, GET /api/auth/session and POST
  // /api/auth/logout. The handler must outlive the router's use.
  void Register(httpserver::Router& router) const;
};

// 401 "unauthorized" without a valid session.
httpserver::Middleware RequireSession(SessionStore& sessions);
// Unsafe methods need the server's Origin, a same-origin Sec-Fetch-Site (when sent) and an
// X-CSRF-Token equal to the CSRF cookie; 403 with the reason otherwise.
httpserver::Middleware RequireCSRF(std::string origin);

}  // namespace torvelin::web
