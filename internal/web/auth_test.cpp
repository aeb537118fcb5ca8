/*
 * Exercises the login tokens, the session store and the HTTP guards in memory, with a fake clock
 * in place of waiting and a cheap hash in place of Argon2id. The token and session tests call the
 * stores directly; the fixture tests register the login routes on a router and read the recorded
 * answers. In those, a fresh token is posted to a login route, the cookies of the answer feed the
 * later requests, and one session store backs both routes and guards. Issuing replaces the
 * outstanding token, so a login that is to succeed needs a token issued after every other.
 */
#include "internal/web/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/hash.h"

namespace torvelin::web {
namespace {

using namespace std::chrono_literals;

// A cheap derivation that counts its calls (the real one costs 32 MiB and ~100 ms).
struct CountingHash {
  // Shared, because the store keeps its own copy of the function: the copies and the test must all
  // see one count.
  std::shared_ptr<std::atomic<int>> Calls = std::make_shared<std::atomic<int>>(0);
  // The lambda holds its own reference to the counter, so it stays valid even after this object is
  // gone.
  TokenHashFn Fn() const {
    auto c = Calls;
    return [c](std::string_view secret, std::span<const uint8_t> salt) -> base::Result<TokenHash> {
      ++*c;
      // The digest covers the secret followed by the salt, so it is repeatable for the same pair
      // and changes with either, which is all the store's comparison needs.
      std::string all(secret);
      all.append(reinterpret_cast<const char*>(salt.data()), salt.size());
      return base::Sha256Sum(all);
    };
  }
};

TEST(TokenStoreTest, OneTimeUseExpiryAttemptsAndReplacement) {
  base::FakeClock clock;
  CountingHash hash;
  TokenStore store(clock, 60s, hash.Fn());
  int cleaned = 0;

  auto a = store.Issue("http://h:1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->URL, "http://h:1/?bootstrap=" + a->Token);
  // 16 bytes are 128 bits, 21.3 characters of 6 bits, so 22; 32 bytes are 256 bits, 42.7
  // characters, so 43. The separator therefore sits at index 22.
  ASSERT_EQ(a->Token.size(), 22u + 1 + 43);
  EXPECT_EQ(a->Token[22], '.');
  // cleaned runs through the whole test: 1 after this use, 2 after the expiry, 3 after the
  // replacement. A clean-up that ran twice would upset every later count.
  EXPECT_TRUE(store.SetCleanup(a->Token, [&] { ++cleaned; }).Ok());
  EXPECT_TRUE(store.Consume(a->Token).Ok());
  EXPECT_EQ(cleaned, 1);
  EXPECT_EQ(store.Consume(a->Token), ErrTokenUnknown);  // used once only

  // 61 s later the token is gone whatever its secret.
  auto b = store.Issue("http://h:1");
  ASSERT_TRUE(b);
  ASSERT_TRUE(store.SetCleanup(b->Token, [&] { ++cleaned; }).Ok());
  clock.Advance(61s);
  // Only the last character of the secret changes, so the id still names the stored token.
  std::string wrong = b->Token;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  // The secret is wrong and the answer is still "expired", so expiry is decided ahead of the
  // secret. This call also takes the token out of the table, which is why the right token is
  // unknown afterwards, not expired.
  EXPECT_EQ(store.Consume(wrong), ErrTokenExpired);
  EXPECT_EQ(cleaned, 2);
  EXPECT_EQ(store.Consume(b->Token), ErrTokenUnknown);

  // Three wrong secrets remove it; the right one afterwards is unknown.
  auto c = store.Issue("http://h:1");
  ASSERT_TRUE(c);
  std::string bad = c->Token;
  bad.back() = bad.back() == 'A' ? 'B' : 'A';
  // The three answers look the same as for an id that never existed; the removal shows only in the
  // next check. The clock does not move here, so expiry cannot be the cause.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(store.Consume(bad), ErrTokenUnknown);
  EXPECT_EQ(store.Consume(c->Token), ErrTokenUnknown);

  // Issuing replaces the outstanding token and runs its clean-up at once.
  auto d = store.Issue("http://h:1");
  ASSERT_TRUE(d);
  ASSERT_TRUE(store.SetCleanup(d->Token, [&] { ++cleaned; }).Ok());
  auto e = store.Issue("http://h:1");
  ASSERT_TRUE(e);
  // c never had a clean-up, so the step from 2 to 3 comes from d alone, during the second Issue.
  EXPECT_EQ(cleaned, 3);
  EXPECT_EQ(store.Consume(d->Token), ErrTokenUnknown);
  EXPECT_EQ(store.SetCleanup(d->Token, [] {}), ErrTokenUnknown);
  // e is outstanding, so this refusal is due to the empty action alone.
  EXPECT_EQ(store.SetCleanup(e->Token, nullptr), ErrTokenUnknown);

  // The sweeper removes expired tokens only.
  EXPECT_EQ(store.SweepExpired(clock.Now()), 0);
  // e is the one token left. It was issued at the present clock time, so the first sweep spares
  // it; 61 s later it is past its 60 s and the second sweep counts it.
  clock.Advance(61s);
  EXPECT_EQ(store.SweepExpired(clock.Now()), 1);
}

TEST(TokenStoreTest, MalformedTokensAreUnknownWithoutADerivation) {
  base::FakeClock clock;
  CountingHash hash;
  TokenStore store(clock, 60s, hash.Fn());
  auto t = store.Issue("http://h:1");
  ASSERT_TRUE(t);
  // Read after the issue, so that a derivation made while issuing does not count against the
  // malformed tokens.
  const int after_issue = hash.Calls->load();
  const std::string id = t->Token.substr(0, 22);
  const std::string secret = t->Token.substr(23);
  // In order: nothing at all, no separator, a third part, an id one character short, a secret one
  // short, a secret two too long, and a character outside the URL-safe alphabet. The last one is
  // well formed, but its id names no stored token.
  for (const std::string& bad :
       {std::string(), id + secret, id + "." + secret + ".x", id.substr(1) + "." + secret,
        id + "." + secret.substr(1), id + "." + secret + "AA", "!" + id.substr(1) + "." + secret,
        std::string("AAAAAAAAAAAAAAAAAAAAAA.") + secret}) {
    EXPECT_EQ(store.Consume(bad), ErrTokenUnknown) << bad;
  }
  EXPECT_EQ(hash.Calls->load(), after_issue);
  // Three wrong secrets would have removed the token, and several of the eight strings above carry
  // its true id. That it still works shows that malformed input uses up no attempt.
  EXPECT_TRUE(store.Consume(t->Token).Ok());
}

TEST(TokenStoreTest, ASecondVerificationWhileOneRunsIsBusy) {
  base::FakeClock clock;
  // entered tells the test that the first verification is inside the hash; release lets it go on.
  // Together they hold the overlap open without any sleeping.
  std::promise<void> entered, release;
  std::shared_future<void> release_f = release.get_future().share();
  std::atomic<bool> block{false};
  TokenStore store(
      clock, 60s,
      [&](std::string_view s, std::span<const uint8_t> salt) -> base::Result<TokenHash> {
        // exchange makes only one derivation stop here. block is still false during Issue, whose
        // own derivation would otherwise wait for a release that comes much later.
        if (block.exchange(false)) {
          entered.set_value();
          release_f.wait();
        }
        std::string all(s);
        all.append(reinterpret_cast<const char*>(salt.data()), salt.size());
        return base::Sha256Sum(all);
      });
  auto t = store.Issue("http://h:1");
  ASSERT_TRUE(t);
  block = true;
  std::thread first([&] { EXPECT_TRUE(store.Consume(t->Token).Ok()); });
  // Without this wait the second Consume could run before the first and use the token up itself.
  entered.get_future().wait();
  // This call has to return at once: a Consume that queued behind the first would hang the test,
  // since the release comes only after it. The busy answer leaves the token untouched, so the
  // first verification still succeeds.
  EXPECT_EQ(store.Consume(t->Token), ErrTokenVerifierBusy);
  release.set_value();
  // The thread uses the test's locals by reference, so it must end before they do.
  first.join();
}

TEST(SessionStoreTest, LifetimeInstanceAndRevocation) {
  base::FakeClock clock;
  // A ttl of 0 selects the 24 hour default, and the empty path means there is no old session file
  // to delete.
  auto store = NewSessionStoreForInstance("inst", 0s, "", clock);
  EXPECT_EQ(store->TTL(), 24h);
  auto s = store->Create("local");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID.size(), 43u);
  EXPECT_EQ(s->CSRF.size(), 22u);
  auto got = store->Get(s->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CSRF, s->CSRF);
  EXPECT_NE(got->ID, s->ID);  // only the hash is kept
  EXPECT_EQ(got->ID.size(), 43u);
  clock.Advance(24h);
  EXPECT_TRUE(store->Get(s->ID));  // use does not extend; expiry is after ExpiresAt
  clock.Advance(1s);
  EXPECT_FALSE(store->Get(s->ID));
  EXPECT_EQ(store->RevokeAll(), 0);  // the expired one was revoked when presented

  auto a = store->Create("local");
  auto b = store->Create("local");
  ASSERT_TRUE(a && b);
  store->Revoke(a->ID);
  // Revoking an id that names nothing must change nothing: the count of 1 below is b alone.
  store->Revoke("unknown");
  EXPECT_FALSE(store->Get(a->ID));
  EXPECT_EQ(store->RevokeAll(), 1);
  EXPECT_FALSE(store->Get(b->ID));

  // Another run's store knows none of these.
  auto other = NewSessionStoreForInstance("other", 1h, "", clock);
  // c is live in its own store and both stores share the clock, so expiry plays no part in the
  // refusal.
  auto c = store->Create("local");
  ASSERT_TRUE(c);
  EXPECT_FALSE(other->Get(c->ID));
}

// The login and guard handlers on a router, driven in memory.
class LoginTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so clock_ and hash_ must stay declared ahead of the
  // two stores that use them.
  LoginTest() : tokens_(clock_, 60s, hash_.Fn()), sessions_("inst", 24h, clock_) {
    // Origin is left empty here; the cross-site test sets it.
    login_ = LoginHandler{&tokens_, &sessions_, "1.2.3"};
    login_.Register(router_);
  }
  // Sends neither Origin nor Sec-Fetch-Site, so the login routes see a client that is no browser.
  // An empty content_type or cookie leaves the header out instead of sending it empty.
  httpserver::Recorder Do(std::string method, std::string path, std::string content_type,
                          std::string body, std::string query = "", std::string cookie = "") {
    httpserver::Request r;
    r.Method = std::move(method);
    r.RawPath = std::move(path);
    r.Path = r.RawPath;
    r.RawQuery = std::move(query);
    if (!content_type.empty()) r.Headers.Set("Content-Type", content_type);
    if (!cookie.empty()) r.Headers.Set("Cookie", cookie);
    r.SetBody(std::move(body));
    httpserver::Recorder w;
    router_.ServeHTTP(w, r);
    return w;
  }
  // Each call revokes the token of the call before it.
  std::string Token() {
    auto t = tokens_.Issue("http://h:1");
    EXPECT_TRUE(t);
    return t ? t->Token : "";
  }

  base::FakeClock clock_;
  CountingHash hash_;
  TokenStore tokens_;
  SessionStore sessions_;
  LoginHandler login_;
  httpserver::Router router_;
};

TEST_F(LoginTest, BodyAndFormRules) {
  // The token is known only at run time, so the body is built as BodyBefore + token + BodyAfter.
  // The "over 4096" rows pass the cap by their filler alone; they also hold an extra member or
  // field, so 413 instead of 400 shows that the size is judged first.
  struct Case {
    std::string Name, Path, ContentType, BodyBefore, BodyAfter, Query;
    int Status;
  } cases[] = {
      {"json ok", "/api/auth/bootstrap", "application/json; charset=utf-8", "{\"token\":\"", "\"}",
       "", 200},
      {"json wrong type", "/api/auth/bootstrap", "text/plain", "{\"token\":\"", "\"}", "", 415},
      {"json extra member", "/api/auth/bootstrap", "application/json", "{\"token\":\"",
       "\",\"x\":1}", "", 400},
      {"json second value", "/api/auth/bootstrap", "application/json", "{\"token\":\"", "\"} {}",
       "", 400},
      {"json trailing space", "/api/auth/bootstrap", "application/json", "{\"token\":\"", "\"} \n",
       "", 200},
      {"json not object", "/api/auth/bootstrap", "application/json", "[\"", "\"]", "", 400},
      {"json over 4096", "/api/auth/bootstrap", "application/json", "{\"token\":\"",
       "\",\"p\":\"" + std::string(4096, 'x') + "\"}", "", 413},
      {"form ok", "/api/auth/bootstrap-form", "application/x-www-form-urlencoded", "token=", "", "",
       200},
      {"form second field", "/api/auth/bootstrap-form", "application/x-www-form-urlencoded",
       "token=", "&x=1", "", 400},
      {"form second value", "/api/auth/bootstrap-form", "application/x-www-form-urlencoded",
       "token=", "&token=y", "", 400},
      {"form field in query", "/api/auth/bootstrap-form", "application/x-www-form-urlencoded",
       "token=", "", "x=1", 400},
      {"form over 4096", "/api/auth/bootstrap-form", "application/x-www-form-urlencoded",
       "token=", "&p=" + std::string(4096, 'x'), "", 413},
      {"form wrong type", "/api/auth/bootstrap-form", "application/json", "token=", "", "", 415},
  };
  for (const Case& c : cases) {
    const std::string token = Token();
    httpserver::Recorder w =
        Do("POST", c.Path, c.ContentType, c.BodyBefore + token + c.BodyAfter, c.Query);
    EXPECT_EQ(w.Status(), c.Status) << c.Name << ": " << w.Body();
    if (c.Status == 200) {
      // The session cookie comes first and is HttpOnly. The CSRF cookie is not, because the page's
      // script has to read it to repeat it in X-CSRF-Token. Max-Age 86400 is the fixture's 24 h
      // session ttl in seconds.
      std::vector<std::string> set = w.SentHeaders().Values("Set-Cookie");
      ASSERT_EQ(set.size(), 2u) << c.Name;
      EXPECT_TRUE(set[0].starts_with("__Host-torvelin_session=")) << set[0];
      EXPECT_TRUE(set[0].ends_with("; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Strict"));
      EXPECT_TRUE(set[1].starts_with("__Host-torvelin_csrf=")) << set[1];
      EXPECT_TRUE(set[1].ends_with("; Path=/; Max-Age=86400; Secure; SameSite=Strict"));
    } else {
      EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8") << c.Name;
      EXPECT_TRUE(w.SentHeaders().Values("Set-Cookie").empty()) << c.Name;
    }
  }
  httpserver::Recorder json =
      Do("POST", "/api/auth/bootstrap", "application/json", "{\"token\":\"" + Token() + "\"}");
  EXPECT_EQ(json.Body(),
            "{\"user\":\"local\",\"daemon\":{\"version\":\"1.2.3\"},\"mode\":\"local\"}\n");
  httpserver::Recorder form = Do("POST", "/api/auth/bootstrap-form",
                                 "application/x-www-form-urlencoded", "token=" + Token());
  // The form is answered with a page, not JSON; its refresh value "1;url=/" moves the browser to
  // the dashboard after one second.
  EXPECT_EQ(form.SentHeaders().Get("Content-Security-Policy"),
            "default-src 'none'; frame-ancestors 'none'; base-uri 'none'");
  EXPECT_NE(form.Body().find("content=\"1;url=/\""), std::string::npos);
  EXPECT_NE(form.Body().find("Authenticated."), std::string::npos);
  // A used, wrong or missing token.
  EXPECT_EQ(Do("POST", "/api/auth/bootstrap", "application/json", "{\"token\":\"x.y\"}").Status(),
            401);
  // An empty token is a bad request (400), unlike one that is present but does not verify (401).
  EXPECT_EQ(Do("POST", "/api/auth/bootstrap", "application/json", "{\"token\":\"\"}").Status(),
            400);
}

// A page of another site must not log the browser in (login CSRF); the one-time login page, a
// local file, posts its form with the Origin "null".
TEST_F(LoginTest, LoginRoutesRefuseCrossSiteRequests) {
  const std::string origin = "http://torvelin-x.localhost:8080";
  // Set after Register, and still effective: the routes read login_ when a request arrives, so it
  // must stay in place while the router is used.
  login_.Origin = [origin] { return origin; };
  // Body tells which check refused. "json from evil" breaks both rules and reports the origin, so
  // Origin is checked first. The two rows with Origin "null" send the same headers and differ only
  // by route: 403 for JSON, 200 for the form.
  struct Case {
    std::string Name, Path, Origin, Site;
    int Status;
    std::string Body;
  } cases[] = {
      {"json from evil", "/api/auth/bootstrap", "http://evil.example", "cross-site", 403,
       "origin mismatch\n"},
      {"json cross-site only", "/api/auth/bootstrap", "", "cross-site", 403,
       "cross-site request rejected\n"},
      {"json from a file", "/api/auth/bootstrap", "null", "cross-site", 403, "origin mismatch\n"},
      {"json from the dashboard", "/api/auth/bootstrap", origin, "same-origin", 200, ""},
      {"json without a browser", "/api/auth/bootstrap", "", "", 200, ""},
      {"form from evil", "/api/auth/bootstrap-form", "http://evil.example", "cross-site", 403,
       "origin mismatch\n"},
      {"form same-site", "/api/auth/bootstrap-form", "", "same-site", 403,
       "cross-site request rejected\n"},
      {"form from the login page", "/api/auth/bootstrap-form", "null", "cross-site", 200, ""},
      {"form from the dashboard", "/api/auth/bootstrap-form", origin, "same-origin", 200, ""},
  };
  for (const Case& c : cases) {
    const bool json = c.Path == "/api/auth/bootstrap";
    httpserver::Request r;
    r.Method = "POST";
    r.RawPath = r.Path = c.Path;
    r.Headers.Set("Content-Type", json ? "application/json" : "application/x-www-form-urlencoded");
    // An empty column means the header is absent, which is what marks a client without a browser.
    if (!c.Origin.empty()) r.Headers.Set("Origin", c.Origin);
    if (!c.Site.empty()) r.Headers.Set("Sec-Fetch-Site", c.Site);
    const std::string token = Token();
    r.SetBody(json ? "{\"token\":\"" + token + "\"}" : "token=" + token);
    httpserver::Recorder w;
    router_.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), c.Status) << c.Name << ": " << w.Body();
    if (c.Status == 403) {
      EXPECT_EQ(w.Body(), c.Body) << c.Name;
      EXPECT_TRUE(w.SentHeaders().Values("Set-Cookie").empty()) << c.Name;
    }
  }
}

TEST_F(LoginTest, SessionLogoutAndGuards) {
  httpserver::Recorder login =
      Do("POST", "/api/auth/bootstrap", "application/json", "{\"token\":\"" + Token() + "\"}");
  ASSERT_EQ(login.Status(), 200);
  std::string sid, csrf;
  // "name=value; Path=/; ..." is cut at the first ';' and then split at the first '='. Whatever is
  // not the session cookie is taken as the CSRF one.
  for (const std::string& c : login.SentHeaders().Values("Set-Cookie")) {
    std::string pair = c.substr(0, c.find(';'));
    std::string value = pair.substr(pair.find('=') + 1);
    (pair.starts_with("__Host-torvelin_session=") ? sid : csrf) = value;
  }
  const std::string cookies = "__Host-torvelin_session=" + sid + "; __Host-torvelin_csrf=" + csrf;
  EXPECT_EQ(Do("GET", "/api/auth/session", "", "", "", cookies).Status(), 200);
  EXPECT_EQ(Do("GET", "/api/auth/session", "", "", "", "__Host-torvelin_session=nope").Status(),
            401);

  // The guards in front of a protected handler.
  const std::string origin = "http://torvelin-x.localhost:8080";
  httpserver::Handler ok = [](httpserver::ResponseWriter& w, httpserver::Request&) {
    (void)w.Write("ok");
  };
  // The session guard is outermost, so it answers first: the "unknown session" row also lacks a
  // CSRF cookie, yet gets 401 and not 403.
  httpserver::Handler chain = RequireSession(sessions_)(RequireCSRF(origin)(ok));
  // Each 403 row breaks one condition and leaves the others right. Unlike on the login routes, a
  // missing Origin is refused here. " Cross-Site " shows that odd case and padding do not get the
  // value past the check, and "other port" that the port is part of the origin.
  struct Case {
    std::string Name, Method, Cookie, Origin, Site, Header;
    int Status;
    std::string Body;
  } cases[] = {
      {"get needs no csrf", "GET", cookies, "", "", "", 200, "ok"},
      {"no session", "GET", "", "", "", "", 401, "unauthorized\n"},
      {"unknown session", "POST", "__Host-torvelin_session=x", origin, "", csrf, 401,
       "unauthorized\n"},
      {"all right", "POST", cookies, origin, "same-origin", csrf, 200, "ok"},
      {"no origin", "POST", cookies, "", "", csrf, 403, "origin mismatch\n"},
      {"other port", "POST", cookies, "http://torvelin-x.localhost:8081", "", csrf, 403,
       "origin mismatch\n"},
      {"cross-site", "DELETE", cookies, origin, " Cross-Site ", csrf, 403,
       "cross-site request rejected\n"},
      {"no csrf cookie", "PATCH", "__Host-torvelin_session=" + sid, origin, "", csrf, 403,
       "csrf cookie missing\n"},
      {"no header", "PUT", cookies, origin, "", "", 403, "csrf header missing\n"},
      {"header differs", "POST", cookies, origin, "", csrf + "x", 403, "csrf mismatch\n"},
  };
  for (const Case& c : cases) {
    httpserver::Request r;
    r.Method = c.Method;
    r.RawPath = r.Path = "/api/x";
    if (!c.Cookie.empty()) r.Headers.Set("Cookie", c.Cookie);
    if (!c.Origin.empty()) r.Headers.Set("Origin", c.Origin);
    if (!c.Site.empty()) r.Headers.Set("Sec-Fetch-Site", c.Site);
    if (!c.Header.empty()) r.Headers.Set("X-CSRF-Token", c.Header);
    httpserver::Recorder w;
    chain(w, r);
    EXPECT_EQ(w.Status(), c.Status) << c.Name;
    EXPECT_EQ(w.Body(), c.Body) << c.Name;
  }

  // Logout ends the session and clears both cookies, with or without one.
  httpserver::Recorder out = Do("POST", "/api/auth/logout", "", "", "", cookies);
  EXPECT_EQ(out.Status(), 204);
  // The same cookies are sent again, so the 401 shows that the session has left the store, not
  // merely that a browser was told to forget it.
  EXPECT_EQ(Do("GET", "/api/auth/session", "", "", "", cookies).Status(), 401);
  httpserver::Recorder bare = Do("POST", "/api/auth/logout", "", "");
  EXPECT_EQ(bare.Status(), 204);
  // Max-Age=0 makes the browser drop a cookie. Secure and Path=/ are repeated because browsers
  // ignore a Set-Cookie with the __Host- prefix that lacks them.
  EXPECT_EQ(bare.SentHeaders().Values("Set-Cookie"),
            (std::vector<std::string>{"__Host-torvelin_session=; Path=/; Max-Age=0; Secure",
                                      "__Host-torvelin_csrf=; Path=/; Max-Age=0; Secure"}));
}

}  // namespace
}  // namespace torvelin::web
