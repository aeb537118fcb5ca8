/*
 * Feeds hand-built requests to a router and checks the status, body and headers that a Recorder
 * took down. The routes of the first test echo their own pattern and wildcard values, so the body
 * shows which route won. The later tests cover the router's own answers (404, 405, 301) and the
 * patterns that registration refuses. The last two check form parsing and cookies, which need no
 * router.
 */
#include "internal/httpserver/router.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/httpserver/header.h"

namespace torvelin::httpserver {
namespace {

// Each route answers its own pattern and the wildcards it took.
Router Routes() {
  Router r;
  for (const char* p :
       {"/", "/api/", "GET /api/agents", "GET /api/agents/{name}", "POST /api/agents/{name}/sync",
        "GET /api/agents/special", "/healthz", "PATCH /api/rules/{id}", "DELETE /api/rules/{id}",
        "GET /api/rules/{id}", "GET /files/{a}/{b}"}) {
    std::string pattern = p;
    r.Handle(pattern, [pattern](ResponseWriter& w, Request& req) {
      std::string body = pattern;
      // A name the matched pattern lacks gives an empty PathValue and is skipped, so one handler
      // serves all the patterns. The order of this list fixes the order in the text: "/files/1/2"
      // ends in " a=1 b=2".
      for (const char* n : {"name", "id", "a", "b"}) {
        if (!req.PathValue(n).empty()) body += std::string(" ") + n + "=" + req.PathValue(n);
      }
      (void)w.Write(body);
    });
  }
  return r;
}

TEST(RouterTest, MostSpecificPatternWinsAndMismatchesAnswerTheirStatus) {
  struct Case {
    std::string Method, RawPath;
    int Code;
    std::string Text, Allow;
  } cases[] = {
      {"GET", "/", 200, "/", ""},
      {"GET", "/anything/below", 200, "/", ""},
      {"GET", "/api/agents", 200, "GET /api/agents", ""},
      {"HEAD", "/api/agents", 200, "GET /api/agents", ""},
      {"GET", "/api/agents/special", 200, "GET /api/agents/special", ""},
      {"GET", "/api/agents/codex", 200, "GET /api/agents/{name} name=codex", ""},
      // one decoded segment, never split at the encoded slash
      {"GET", "/api/agents/a%2Fb", 200, "GET /api/agents/{name} name=a/b", ""},
      {"POST", "/api/agents/x/sync", 200, "POST /api/agents/{name}/sync name=x", ""},
      {"GET", "/api/agents/x/sync", 200, "/api/", ""},  // the subtree covers other methods
      {"BREW", "/healthz", 200, "/healthz", ""},        // unknown methods reach the router
      {"GET", "/files/1/2", 200, "GET /files/{a}/{b} a=1 b=2", ""},
      {"POST", "/files/1/2", 200, "/", ""},  // "/" covers what no method matches
      {"PUT", "/api/rules/7", 200, "/api/", ""},
      {"GET", "/api/rules/7", 200, "GET /api/rules/{id} id=7", ""},
      {"GET", "/api/agents/%zz", 400, "400 Bad Request\n", ""},
  };
  Router r = Routes();
  for (const Case& c : cases) {
    // Only Method and RawPath are set, not the decoded Path, so the router must do the decoding
    // itself. That is what makes the "%zz" row answer 400.
    Request req;
    req.Method = c.Method;
    req.RawPath = c.RawPath;
    Recorder w;
    r.ServeHTTP(w, req);
    EXPECT_EQ(w.Status(), c.Code) << c.Method << " " << c.RawPath;
    EXPECT_EQ(w.Body(), c.Text) << c.Method << " " << c.RawPath;
    EXPECT_EQ(w.SentHeaders().Get("Allow"), c.Allow) << c.Method << " " << c.RawPath;
  }
}

TEST(RouterTest, UnmatchedPathIs404AndUncleanPathRedirects) {
  Router r;
  r.Handle("GET /only", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  Request req;
  req.Method = "GET";
  req.RawPath = "/nothing";
  Recorder w;
  r.ServeHTTP(w, req);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");

  // The request is reused with a new method and path, but each answer needs its own Recorder.
  req.Method = "DELETE";
  req.RawPath = "/only";
  Recorder w405;
  r.ServeHTTP(w405, req);
  EXPECT_EQ(w405.Status(), 405);
  // HEAD is listed although only a GET pattern was registered, because GET patterns answer HEAD
  // too.
  EXPECT_EQ(w405.SentHeaders().Get("Allow"), "GET, HEAD");

  req.Method = "GET";
  req.RawPath = "/a/../only";
  // The query must survive the redirect, while ".." removes the segment before it: "/a/../only"
  // becomes "/only".
  req.RawQuery = "q=1";
  Recorder w2;
  r.ServeHTTP(w2, req);
  EXPECT_EQ(w2.Status(), 301);
  EXPECT_EQ(w2.SentHeaders().Get("Location"), "/only?q=1");
}

TEST(RouterTest, BadPatternsAreRefused) {
  Router r;
  // This route has to be registered first: it makes "GET /a/{y}" below a duplicate, since wildcard
  // names do not tell two paths apart.
  EXPECT_TRUE(r.TryHandle("GET /a/{x}", [](ResponseWriter&, Request&) {}).Ok());
  // In order: no path, an empty segment, a wildcard name used twice, an unclosed brace, a wildcard
  // that is only part of a segment, and the duplicate.
  for (const char* p : {"GET", "/a//b", "/a/{x}/{x}", "/a/{b", "/a/x{y}", "GET /a/{y}"}) {
    EXPECT_FALSE(r.TryHandle(p, [](ResponseWriter&, Request&) {}).Ok()) << p;
  }
}

TEST(FormTest, RepeatedFieldsAreKeptInOrderAndBadPairsReported) {
  Values v;
  EXPECT_TRUE(ParseQuery("token=a&token=b&x=%41+b", v).Ok());
  EXPECT_EQ(v["token"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v["x"], (std::vector<std::string>{"A b"}));
  Values bad;
  // Both the pair holding ";" and the one with the bad escape are malformed, yet parsing goes on
  // and "d" is still stored.
  EXPECT_FALSE(ParseQuery("a=1;b=2&c=%zz&d=4", bad).Ok());
  EXPECT_EQ(bad["d"], (std::vector<std::string>{"4"}));

  Request req;
  req.RawQuery = "token=q";
  req.Headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req.SetBody("token=b");
  Values form;
  EXPECT_TRUE(req.ParseForm(4096, form).Ok());
  // Values from the query come before those of the body.
  EXPECT_EQ(form["token"], (std::vector<std::string>{"q", "b"}));
}

TEST(CookieTest, FirstCookieOfANameAndSetCookieText) {
  Header h;
  h.Add("Cookie", "a=1; __Host-s=first");
  h.Add("Cookie", "__Host-s=\"second\"");
  // Values are collected across both Cookie headers in order, and the quotes around the second are
  // dropped.
  EXPECT_EQ(CookieValues(h, "__Host-s"), (std::vector<std::string>{"first", "second"}));
  Cookie c{.Name = "__Host-s",
           .Value = "v",
           .Path = "/",
           .MaxAge = 86400,
           .Secure = true,
           .HttpOnly = true,
           .SameSite = SameSite::kStrict};
  EXPECT_EQ(c.String(), "__Host-s=v; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Strict");
  // A negative MaxAge deletes the cookie and is written as Max-Age=0.
  Cookie gone{.Name = "x", .Path = "/", .MaxAge = -1, .Secure = true};
  EXPECT_EQ(gone.String(), "x=; Path=/; Max-Age=0; Secure");
}

}  // namespace
}  // namespace torvelin::httpserver
