// The embedded dashboard's answer to any request: the method on the first line, the decoded path
// on the second, header fields ("Name: value") on the rest. Whatever comes in, the answer stays
// inside the tree: the index page, a whole file, a slice of one that matches its Content-Range,
// a listing, a redirect to a clean local path, or one of the refusals.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/text.h"
#include "internal/httpserver/request.h"
#include "internal/web/embed/embed.h"

using namespace torvelin;

namespace {

constexpr std::string_view kIndex = "<!doctype html><title>index</title>";
// Each body and tag is distinct, so a tag picks out one entry. The last entry lies outside
// dist-local/, and no other body holds its text, so that text in an answer proves an escape.
constexpr web::embed::EmbeddedFile kFiles[] = {
    {"dist-local/assets/ConflictDetailPage-ABCD1234.js", "text/javascript; charset=utf-8",
     "conflict()", "\"c1\""},
    {"dist-local/assets/main-ABCD1234.js", "text/javascript; charset=utf-8", "0123456789",
     "\"m1\""},
    {"dist-local/empty.txt", "text/plain; charset=utf-8", "", "\"e1\""},
    {"dist-local/index-local.html", "text/html; charset=utf-8", kIndex, "\"i1\""},
    {"dist-local/legal/manifest.json", "application/json", "{}", "\"l1\""},
    {"outside/secret.txt", "text/plain; charset=utf-8", "SECRET", "\"s1\""},
};

// Gives null for a tag no entry carries; callers must test before using Data.
const web::embed::EmbeddedFile* ByTag(std::string_view etag) {
  for (const auto& f : kFiles) {
    if (f.ETag == etag) return &f;
  }
  return nullptr;
}

}  // namespace

// Builds a request from the input, runs the handler into a recorder, then judges the answer by its
// status, using the ETag sent to find which file it claims to be.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const httpserver::Handler handler = web::embed::HandlerFor(kFiles);
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines = base::Split(in, '\n');
  if (lines.size() < 2) return 0;
  httpserver::Request r;
  r.Method = std::string(lines[0]);
  r.Path = std::string(lines[1]);
  r.RawPath = r.Path;
  for (size_t i = 2; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    // Lines with no colon or an empty name are skipped; they don't end the headers.
    if (colon == std::string_view::npos || colon == 0) continue;
    // Splits at the first colon, so "Range: bytes=2-5" gives the value "bytes=2-5" and a value may
    // hold further colons.
    r.Headers.Add(lines[i].substr(0, colon), base::TrimSpace(lines[i].substr(colon + 1)));
  }
  httpserver::Recorder w;
  handler(w, r);
  const int status = w.Status();
  const std::string& body = w.Body();
  const httpserver::Header& h = w.SentHeaders();
  FUZZ_CHECK(body.find("SECRET") == std::string::npos, "a file outside the tree was served");
  const web::embed::EmbeddedFile* f = ByTag(h.Get("ETag"));
  switch (status) {
    case 200:
      // The index and a listing pass without a known tag; any other body must equal the tagged
      // file in full.
      FUZZ_CHECK(body == kIndex || (f != nullptr && body == f->Data) ||
                     body.starts_with("<!doctype html>\n<meta name=\"viewport\""),
                 "200 with a body that is no file, index or listing");
      break;
    case 206: {
      FUZZ_CHECK(f != nullptr, "206 without the file's tag");
      const std::string cr = h.Get("Content-Range");
      size_t first = 0, last = 0, total = 0;
      FUZZ_CHECK(std::sscanf(cr.c_str(), "bytes %zu-%zu/%zu", &first, &last, &total) == 3,
                 "206 with Content-Range " + cr);
      // These bounds keep the substr below valid. An empty file can't pass, as last < 0 is false
      // for a size_t.
      FUZZ_CHECK(total == f->Data.size() && first <= last && last < total,
                 "206 with a range outside the file: " + cr);
      // Both ends are inclusive: "bytes 2-5/10" of 0123456789 is substr(2, 4), "2345".
      FUZZ_CHECK(body == f->Data.substr(first, last - first + 1), "206 body is not its range");
      break;
    }
    case 301: {
      const std::string loc = h.Get("Location");
      // A browser takes a location starting with "//" as another host, so one leading slash is
      // required.
      FUZZ_CHECK(
          loc.starts_with("/") && !loc.starts_with("//") && loc.find("..") == std::string::npos,
          "redirect to " + loc);
      break;
    }
    case 304:
    case 412:
      // Only 304 must have no body; 412 may carry one.
      FUZZ_CHECK(body.empty() || status == 412, "304 with a body");
      break;
    case 404:
      FUZZ_CHECK(r.Path.starts_with("/api/"), "404 outside /api/");
      break;
    case 416:
      FUZZ_CHECK(
          f != nullptr && h.Get("Content-Range") == "bytes */" + std::to_string(f->Data.size()),
          "416 without the file's size");
      break;
    default:
      FUZZ_CHECK(false, "unexpected status " + std::to_string(status));
  }
  return 0;
}
