/*
 * Exercises the dashboard handler in memory and compares the status, body and headers that a
 * recorder captured. Nearly all the tests build a handler with HandlerFor over a small fixed
 * table, send requests through Do and check the recorder afterwards. The fixture's bodies and tags
 * are a few characters long, so byte offsets and tag matches in the expectations can be worked out
 * by hand. One test instead reads the table generated for this build and skips itself when that
 * table is empty.
 */
#include "internal/web/embed/embed.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"

namespace torvelin::web::embed {
namespace {

// The same constant feeds the table, the body checks and IndexTag, so the three cannot drift
// apart.
constexpr std::string_view kIndex = "<!doctype html><title>t</title>";
// Sorted by Path, as BuiltFiles promises, and static, so it outlives the handlers that view it.
// The last entry lies outside "dist-local/": if its name or the body "outside" turns up in an
// answer, the handler has left its tree.
constexpr EmbeddedFile kFiles[] = {
    {"dist-local/assets/ConflictDetailPage-ABCD1234.js", "text/javascript; charset=utf-8",
     "conflict()", "\"c1\""},
    {"dist-local/assets/main-ABCD1234.js", "text/javascript; charset=utf-8", "0123456789",
     "\"m1\""},
    {"dist-local/favicon.svg", "image/svg+xml", "<svg/>", "\"f1\""},
    // The handler computes the index page's tag itself.
    {"dist-local/index-local.html", "text/html; charset=utf-8", kIndex, "\"i1\""},
    {"dist-local/legal/manifest.json", "application/json", "{}", "\"l1\""},
    {"elsewhere/secret.txt", "text/plain; charset=utf-8", "outside", "\"s1\""},
};

// Builds the expected tag from the bytes, quotes included. It differs from the table's "i1" on
// purpose: a handler that merely echoed the table's tag for the index would fail.
std::string IndexTag() {
  const base::Sha256Digest d = base::Sha256Sum(kIndex);
  return "\"sha256-" + base::HexEncode(std::span<const uint8_t>(d)) + "\"";
}

// Runs one request through the handler without a socket. Path and RawPath get the same text, so
// nothing here covers percent-decoding; path is copied into Path before it is moved into RawPath,
// and swapping those two lines would leave Path empty.
httpserver::Recorder Do(const httpserver::Handler& h, std::string method, std::string path,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpserver::Request r;
  r.Method = std::move(method);
  r.Path = path;
  r.RawPath = std::move(path);
  // Add keeps repeated names apart; the case with two Range headers depends on both reaching the
  // handler.
  for (auto& [k, v] : headers) r.Headers.Add(k, v);
  httpserver::Recorder w;
  h(w, r);
  return w;
}

// Request paths are resolved below "dist-local/", so "/dist-local/favicon.svg" names nothing in
// the table and falls through to the index. The path with a NUL is built with its length, 12
// characters plus the NUL making 13, because construction from a plain C string would stop at the
// NUL and ask for the real icon.
TEST(Dashboard, EveryPathOutsideTheFilesGetsTheIndexWithItsTag) {
  const httpserver::Handler h = HandlerFor(kFiles);
  // Client routes, missing assets, the index's own name, and paths that try to leave the tree or
  // reach a file beside it: all of them the index page from memory.
  const std::vector<std::string> paths = {"/",
                                          "/conflicts/abc",
                                          "/index-local.html",
                                          "/assets/missing-XX.js",
                                          "/../../elsewhere/secret.txt",
                                          "/dist-local/favicon.svg",
                                          "/assets/../../elsewhere/secret.txt",
                                          std::string("/favicon.svg\0", 13),
                                          "/..",
                                          "//",
                                          "/conflicts/x/"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // The recorder is expected to hold the full page for HEAD as well, so the handler itself
    // writes the body whatever the method.
    for (const char* method : {"GET", "HEAD", "POST"}) {
      httpserver::Recorder w = Do(h, method, path);
      EXPECT_EQ(w.Status(), 200);
      EXPECT_EQ(w.Body(), kIndex);
      EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(w.SentHeaders().Get("Cache-Control"), "no-cache, must-revalidate");
      EXPECT_EQ(w.SentHeaders().Get("ETag"), IndexTag());
    }
  }
  // Only the exact tag revalidates.
  httpserver::Recorder w = Do(h, "GET", "/conflicts/abc", {{"If-None-Match", IndexTag()}});
  EXPECT_EQ(w.Status(), 304);
  EXPECT_EQ(w.Body(), "");
  // The index compares the header as one whole string, so a weak tag, a list and "*" all get the
  // full page. Embedded files are more lenient: there the same three forms give 304.
  for (const std::string& other : {"W/" + IndexTag(), IndexTag() + ", \"x\"", std::string("*")}) {
    EXPECT_EQ(Do(h, "GET", "/", {{"If-None-Match", other}}).Status(), 200) << other;
  }
}

TEST(Dashboard, ApiPathsAreNotTheDashboards) {
  // The empty table matters: its handler answers other paths with the 503 placeholder, so a 404
  // here shows that the /api/ check comes before that choice.
  for (const httpserver::Handler& h : {HandlerFor(kFiles), HandlerFor({})}) {
    httpserver::Recorder w = Do(h, "GET", "/api/anything");
    EXPECT_EQ(w.Status(), 404);
    EXPECT_EQ(w.Body(), "404 page not found\n");
  }
}

// Dot segments and doubled slashes are resolved before the lookup:
// "/legal/../assets/./main-ABCD1234.js" becomes "/assets/main-ABCD1234.js", and the cache policy
// follows the resolved path too.
TEST(Dashboard, FilesAreServedWithTheirTypeTagAndCachePolicy) {
  const httpserver::Handler h = HandlerFor(kFiles);
  struct Case {
    const char* Path;
    const char* Body;
    const char* Type;
    const char* Cache;
  } cases[] = {
      {"/assets/main-ABCD1234.js", "0123456789", "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"/assets/ConflictDetailPage-ABCD1234.js", "conflict()", "text/javascript; charset=utf-8",
       "no-cache, must-revalidate"},
      {"/favicon.svg", "<svg/>", "image/svg+xml", "no-cache, must-revalidate"},
      {"/legal/../assets/./main-ABCD1234.js", "0123456789", "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"//legal//manifest.json", "{}", "application/json", "no-cache, must-revalidate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    httpserver::Recorder w = Do(h, "GET", c.Path);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), c.Body);
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), c.Type);
    EXPECT_EQ(w.SentHeaders().Get("Cache-Control"), c.Cache);
    EXPECT_EQ(w.SentHeaders().Get("Accept-Ranges"), "bytes");
  }
  // For a file other than the index, the tag is the table's own, passed through unchanged.
  EXPECT_EQ(Do(h, "GET", "/favicon.svg").SentHeaders().Get("ETag"), "\"f1\"");
}

// "/assets" is no entry of its own, only a prefix of entries, yet it counts as a directory and is
// redirected to the form with a slash. A file asked for with a trailing slash is redirected the
// other way.
TEST(Dashboard, DirectoriesAndTrailingSlashes) {
  const httpserver::Handler h = HandlerFor(kFiles);
  httpserver::Recorder w = Do(h, "GET", "/assets");
  EXPECT_EQ(w.Status(), 301);
  EXPECT_EQ(w.SentHeaders().Get("Location"), "/assets/");
  w = Do(h, "GET", "/assets/main-ABCD1234.js/");
  EXPECT_EQ(w.Status(), 301);
  EXPECT_EQ(w.SentHeaders().Get("Location"), "/assets/main-ABCD1234.js");
  w = Do(h, "GET", "/assets/");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/html; charset=utf-8");
  // The listing's links are relative, which is why the slash matters: from "/assets/" this one
  // leads to "/assets/main-ABCD1234.js", from "/assets" it would lead to "/main-ABCD1234.js".
  EXPECT_NE(w.Body().find("<a href=\"main-ABCD1234.js\">main-ABCD1234.js</a>"), std::string::npos);
  EXPECT_EQ(w.Body().find("secret"), std::string::npos);
}

// If-None-Match compares weakly, so W/"m1" matches "m1"; a match gives 304 for GET and HEAD but
// 412 for other methods. If-Match compares strongly, so the same weak tag fails there with 412.
TEST(Dashboard, ConditionalRequestsOverFiles) {
  const httpserver::Handler h = HandlerFor(kFiles);
  const char* path = "/assets/main-ABCD1234.js";
  struct Case {
    const char* Header;
    const char* Value;
    const char* Method;
    int Status;
  } cases[] = {
      {"If-None-Match", "\"m1\"", "GET", 304},
      {"If-None-Match", "W/\"m1\"", "HEAD", 304},
      {"If-None-Match", "\"x\", \"m1\"", "GET", 304},
      {"If-None-Match", "*", "GET", 304},
      {"If-None-Match", "\"x\"", "GET", 200},
      {"If-None-Match", "\"m1\"", "POST", 412},
      {"If-Match", "\"m1\"", "GET", 200},
      {"If-Match", "W/\"m1\"", "GET", 412},
      {"If-Match", "\"x\"", "GET", 412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Header) + ": " + c.Value + " " + c.Method);
    httpserver::Recorder w = Do(h, c.Method, path, {{c.Header, c.Value}});
    EXPECT_EQ(w.Status(), c.Status);
    if (c.Status == 304) {
      // A 304 has no body but still names the tag, so the client knows which stored copy it
      // confirms.
      EXPECT_EQ(w.Body(), "");
      EXPECT_EQ(w.SentHeaders().Get("ETag"), "\"m1\"");
    }
  }
}

// With 10 bytes the last offset is 9. Ends are inclusive, so 2-4 is three bytes; 8-100 is cut to
// 8-9; -3 starts at 10 - 3 = 7, and -30 is cut to the whole file but stays a 206. A well-formed
// range that selects nothing (10-, -0) gives 416. Whatever does not parse as one range, including
// a number too large for 64 bits, is ignored and the whole file is sent with 200.
TEST(Dashboard, SingleRangesAndEverythingElseWhole) {
  const httpserver::Handler h = HandlerFor(kFiles);  // the file is "0123456789"
  struct Case {
    std::vector<std::pair<std::string, std::string>> Headers;
    int Status;
    // Null where the body is not compared, as for the 416 cases.
    const char* Body;
    const char* ContentRange;
  } cases[] = {
      {{{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {{{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-30"}}, 206, "0123456789", "bytes 0-9/10"},
      {{{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {{{"Range", " bytes=1-1 "}}, 206, "1", "bytes 1-1/10"},
      {{{"Range", "bytes=10-"}}, 416, nullptr, "bytes */10"},
      {{{"Range", "bytes=-0"}}, 416, nullptr, "bytes */10"},
      {{{"Range", "bytes=4-2"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=abc"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=1-2-3"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=99999999999999999999999-"}}, 200, "0123456789", ""},
      {{{"Range", "items=0-1"}}, 200, "0123456789", ""},
      {{{"Range", "bytes="}}, 200, "0123456789", ""},
      {{{"Range", "bytes=0-1"}, {"Range", "bytes=2-3"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"m1\""}}, 206, "01", "bytes 0-1/10"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.Headers) label += k + ": " + v + "; ";
    SCOPED_TRACE(label);
    httpserver::Recorder w = Do(h, "GET", "/assets/main-ABCD1234.js", c.Headers);
    EXPECT_EQ(w.Status(), c.Status);
    if (c.Body != nullptr) {
      EXPECT_EQ(w.Body(), c.Body);
    }
    EXPECT_EQ(w.SentHeaders().Get("Content-Range"), c.ContentRange);
  }
  // A range on HEAD is answered as on GET; a range on another method is not a range.
  EXPECT_EQ(Do(h, "HEAD", "/assets/main-ABCD1234.js", {{"Range", "bytes=0-1"}}).Status(), 206);
  EXPECT_EQ(Do(h, "POST", "/assets/main-ABCD1234.js", {{"Range", "bytes=0-1"}}).Status(), 200);
}

TEST(Dashboard, ABuildWithoutTheIndexAnswersWithThePlaceholder) {
  // One asset but no index page: the index alone decides, so even the asset's own path must get
  // the placeholder. The array is local, which is enough because the handlers over it do not leave
  // this function.
  constexpr EmbeddedFile kNoIndex[] = {
      {"dist-local/assets/main-ABCD1234.js", "text/javascript; charset=utf-8", "x", "\"m\""}};
  for (const httpserver::Handler& h : {HandlerFor({}), HandlerFor(kNoIndex)}) {
    for (const char* path : {"/", "/assets/main-ABCD1234.js", "/conflicts/x"}) {
      httpserver::Recorder w = Do(h, "GET", path);
      EXPECT_EQ(w.Status(), 503) << path;
      EXPECT_EQ(w.Body(), kPlaceholderPage);
      EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(w.SentHeaders().Get("Cache-Control"), "no-cache, must-revalidate");
    }
  }
  // The page has to say what is missing and point to the setup script, so these two phrases must
  // survive a rewording.
  EXPECT_NE(kPlaceholderPage.find("not part of this build"), std::string_view::npos);
  EXPECT_NE(kPlaceholderPage.find("scripts/setup"), std::string_view::npos);
}

// The policy is the same with or without the "dist-local/" prefix. A chunk's ".js.map" does not
// end with ".js", so it keeps the long lifetime, while "xassets/" shows that the directory must
// match as a whole name.
TEST(Dashboard, CachePolicyByPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"assets/main-ABCD1234.js", "public, max-age=31536000, immutable"},
      {"dist-local/assets/main-ABCD1234.css", "public, max-age=31536000, immutable"},
      {"assets/ConflictDetailPage-ABCD1234.js", "no-cache, must-revalidate"},
      {"dist-local/assets/ConflictDetailPage-ABCD1234.js", "no-cache, must-revalidate"},
      {"assets/ConflictDetailPage-ABCD1234.js.map", "public, max-age=31536000, immutable"},
      {"favicon.svg", "no-cache, must-revalidate"},
      {"legal/manifest.json", "no-cache, must-revalidate"},
      {"xassets/main.js", "no-cache, must-revalidate"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(CacheControlForAsset(path), want) << path;
  EXPECT_TRUE(IsConflictDetailChunk("ConflictDetailPage-X.js"));
  EXPECT_FALSE(IsConflictDetailChunk("assets/ConflictDetailPage-X.css"));
  EXPECT_FALSE(IsConflictDetailChunk("assets/xConflictDetailPage-X.js"));
}

// The files this build carries, when it carries the dashboard: an index page that loads its
// module and stylesheet from assets/, hashed page chunks, and every entity tag true to its bytes.
TEST(Dashboard, TheBuiltTreeHasTheShapeTheServerExpects) {
  const std::span<const EmbeddedFile> files = BuiltFiles();
  if (files.empty()) GTEST_SKIP() << "this build has no dashboard (no node or web/node_modules)";
  bool index = false, conflict_chunk = false, css = false;
  for (const EmbeddedFile& f : files) {
    // Hashes the carried bytes again, so a table whose tags no longer fit its data fails here,
    // naming the file.
    const base::Sha256Digest d = base::Sha256Sum(f.Data);
    EXPECT_EQ(f.ETag, "\"sha256-" + base::HexEncode(std::span<const uint8_t>(d)) + "\"") << f.Path;
    index = index || f.Path == "dist-local/index-local.html";
    css = css || (f.Path.starts_with("dist-local/assets/") && f.Path.ends_with(".css"));
    // The prefix has 37 characters, the hash 8 and ".js" 3, so the path must be exactly 48 long.
    if (IsConflictDetailChunk(f.Path)) {
      conflict_chunk = true;
      // "ConflictDetailPage-" and eight characters of hash.
      EXPECT_EQ(f.Path.size(),
                std::string_view("dist-local/assets/ConflictDetailPage-").size() + 8 + 3);
    }
  }
  EXPECT_TRUE(index);
  EXPECT_TRUE(conflict_chunk);
  EXPECT_TRUE(css);
  httpserver::Recorder w = Do(Handler(), "GET", "/");
  EXPECT_EQ(w.Status(), 200);
  // The script address starts with a slash because the same page also answers deep paths; a
  // relative one would be looked up under "/conflicts/" when the page was opened at
  // "/conflicts/abc".
  EXPECT_NE(w.Body().find("<script type=\"module\" src=\"/assets/main-"), std::string::npos);
}

}  // namespace
}  // namespace torvelin::web::embed
