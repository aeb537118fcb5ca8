/*
 * Serves the embedded dashboard: a file or directory listing where the path names one, the index
 * page for other paths, and a 503 placeholder when no index is embedded. HandlerFor builds a Tree
 * over the files, picks the index and moves the tree into one immutable SpaHandler, which the
 * returned handler shares and keeps alive. Each request is cleaned to a name inside the tree,
 * which decides between redirect, file, listing and index; API paths always get 404. Tree and
 * handler hold only pointers and views into the embedded files, so those must outlive the handler.
 */
#include "internal/web/embed/embed.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/text.h"
#include "internal/httpserver/header.h"

namespace torvelin::web::embed {

namespace {

constexpr std::string_view kTreeTop = "dist-local/";
// The browser may store the answer but must ask again before each use; the ETag then lets it get a
// short 304.
constexpr std::string_view kNoCache = "no-cache, must-revalidate";
// A browser may keep such a file for a year without asking, so this suits only files whose name
// changes with their content.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kHTML = "text/html; charset=utf-8";

// An unknown API address must fail as 404; falling through to the index would give the caller HTML
// with status 200. "/api" without the final slash does not count.
bool IsAPIPath(std::string_view path) { return path.starts_with("/api/"); }

void NotFound(httpserver::ResponseWriter& w) {
  httpserver::PlainError(w, "404 page not found", 404);
}

// The files below dist-local/, by their name inside it; directories are the names' prefixes.
class Tree {
 public:
  // "dist-local/assets/a.js" is stored as "assets/a.js"; files outside the top directory are left
  // out. If a path occurs twice, emplace keeps the first.
  explicit Tree(std::span<const EmbeddedFile> files) {
    for (const EmbeddedFile& f : files) {
      if (f.Path.starts_with(kTreeTop) && f.Path.size() > kTreeTop.size()) {
        files_.emplace(f.Path.substr(kTreeTop.size()), &f);
      }
    }
  }
  const EmbeddedFile* File(std::string_view name) const {
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : it->second;
  }
  // The entries right below the directory name ("" for the top), directories with a trailing
  // "/"; nullopt when name is no directory of the tree.
  std::optional<std::vector<std::string>> List(std::string_view name) const {
    // The added "/" keeps "assets" from also matching "assets2/x.js".
    const std::string prefix = name.empty() ? std::string() : std::string(name) + "/";
    std::vector<std::string> out;
    // The map is sorted, so the names with this prefix stand together: start at the first and stop
    // at the first that differs.
    for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
      std::string_view rest(it->first);
      if (!rest.starts_with(prefix)) break;
      rest.remove_prefix(prefix.size());
      const size_t slash = rest.find('/');
      std::string entry(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
      // "assets/a.js" and "assets/b.js" both give "assets/" in the top listing. Names under one
      // directory are neighbours in the map, so comparing with the last entry is enough to drop
      // repeats.
      if (out.empty() || out.back() != entry) out.push_back(std::move(entry));
    }
    // Directories exist only as prefixes of file names, so no entries means no such directory. An
    // empty tree has no top either.
    if (out.empty()) return std::nullopt;
    return out;
  }
  bool Opens(std::string_view name) const { return File(name) != nullptr || List(name); }

 private:
  // std::less<> allows lookups by string_view without building a string; List depends on the
  // sorted order.
  std::map<std::string, const EmbeddedFile*, std::less<>> files_;
};

// The entity tags of an If-Match or If-None-Match value: "*" or a comma-separated list.
bool AnyTagMatches(std::string_view list, std::string_view etag, bool weak) {
  list = base::TrimSpace(list);
  if (list == "*") return true;
  // Strips the weakness mark, so that W/"a" and "a" compare equal in a weak comparison.
  auto opaque = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  for (std::string_view part : base::Split(list, ',')) {
    part = base::TrimSpace(part);
    if (part.empty()) continue;
    // The strong comparison never accepts a tag marked W/: W/"a" against "a" matches for
    // If-None-Match but not for If-Match.
    if (weak ? opaque(part) == opaque(etag) : (!part.starts_with("W/") && part == etag)) {
      return true;
    }
  }
  return false;
}

// Accepts digits only, and all of the text: "", "+5", "12x" and a number beyond 64 bits all give
// nullopt.
std::optional<uint64_t> ParseCount(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ByteRange {
  uint64_t First = 0;
  uint64_t Last = 0;  // inclusive
};
enum class RangeVerdict : uint8_t { kWhole, kPart, kUnsatisfiable };

// One "bytes=" range over size bytes. Anything else (another unit, bad syntax, several ranges)
// is answered with the whole file: a server may ignore Range, and a whole answer is never wrong.
RangeVerdict ParseRange(std::string_view value, uint64_t size, ByteRange& out) {
  value = base::TrimSpace(value);
  if (!value.starts_with("bytes=")) return RangeVerdict::kWhole;
  value.remove_prefix(6);
  std::vector<std::string_view> specs;
  // Empty items are dropped, so "bytes=0-9," still counts as one range.
  for (std::string_view s : base::Split(value, ',')) {
    s = base::TrimSpace(s);
    if (!s.empty()) specs.push_back(s);
  }
  if (specs.size() != 1) return RangeVerdict::kWhole;
  const std::string_view spec = specs[0];
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeVerdict::kWhole;
  const std::string_view a = base::TrimSpace(spec.substr(0, dash));
  const std::string_view b = base::TrimSpace(spec.substr(dash + 1));
  if (a.empty()) {  // the last b bytes
    const std::optional<uint64_t> n = ParseCount(b);
    if (!n) return RangeVerdict::kWhole;
    // Nothing can be sent for a length of zero or from an empty file; the test also keeps size - 1
    // below from wrapping around.
    if (*n == 0 || size == 0) return RangeVerdict::kUnsatisfiable;
    // With 1000 bytes, "-200" gives 800 to 999, and "-5000" is cut to the whole file, 0 to 999.
    out.First = *n >= size ? 0 : size - *n;
    out.Last = size - 1;
    return RangeVerdict::kPart;
  }
  const std::optional<uint64_t> first = ParseCount(a);
  if (!first) return RangeVerdict::kWhole;
  // Stands for an open end: "500-" over 1000 bytes is clamped below to 500 to 999.
  uint64_t last = UINT64_MAX;
  if (!b.empty()) {
    const std::optional<uint64_t> l = ParseCount(b);
    if (!l || *l < *first) return RangeVerdict::kWhole;
    last = *l;
  }
  // An empty file always ends here, since any first is >= 0, so size - 1 cannot wrap below. Over
  // 1000 bytes, a first of 1000 is already past the end.
  if (*first >= size) return RangeVerdict::kUnsatisfiable;
  out.First = *first;
  out.Last = std::min(last, size - 1);
  return RangeVerdict::kPart;
}

void Redirect(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string location) {
  // The query goes along, so the redirect loses no parameters.
  if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
  w.Headers().Set("Location", location);
  w.WriteHeader(301);
}

// One embedded file, with the conditional and range handling of a static file server.
void ServeFile(httpserver::ResponseWriter& w, const httpserver::Request& r, const EmbeddedFile& f) {
  httpserver::Header& h = w.Headers();
  // Set ahead of the checks, so that the 304 and 206 answers carry the tag as well.
  h.Set("ETag", f.ETag);
  h.Set("Accept-Ranges", "bytes");
  const bool read = r.Method == "GET" || r.Method == "HEAD";
  h.Set("Content-Type", f.ContentType);
  // If-Match is judged before If-None-Match, and strongly.
  if (r.Headers.Has("If-Match") && !AnyTagMatches(r.Headers.Get("If-Match"), f.ETag, false)) {
    httpserver::PlainError(w, "412 precondition failed", 412);
    return;
  }
  if (r.Headers.Has("If-None-Match") &&
      AnyTagMatches(r.Headers.Get("If-None-Match"), f.ETag, true)) {
    // For a read, a match means the client's copy is current. For any other method it means the
    // precondition failed.
    if (read) {
      h.Del("Content-Type");
      w.WriteHeader(304);
    } else {
      httpserver::PlainError(w, "412 precondition failed", 412);
    }
    return;
  }
  std::string_view body = f.Data;
  int status = 200;
  const std::vector<std::string> ranges = r.Headers.Values("Range");
  // A Range whose If-Range names another version is ignored; so is a second Range field.
  const bool ranged =
      read && ranges.size() == 1 &&
      (!r.Headers.Has("If-Range") || base::TrimSpace(r.Headers.Get("If-Range")) == f.ETag);
  // If-Range must equal the tag exactly; a date or a weak tag there also leads to the whole file
  // with 200.
  if (ranged) {
    ByteRange br;
    switch (ParseRange(ranges[0], f.Data.size(), br)) {
      case RangeVerdict::kWhole:
        break;
      case RangeVerdict::kUnsatisfiable:
        h.Set("Content-Range", "bytes */" + std::to_string(f.Data.size()));
        httpserver::PlainError(w, "416 requested range not satisfiable", 416);
        return;
      case RangeVerdict::kPart:
        h.Set("Content-Range", "bytes " + std::to_string(br.First) + "-" + std::to_string(br.Last) +
                                   "/" + std::to_string(f.Data.size()));
        // Last is inclusive, hence the + 1: 800 to 999 is 200 bytes.
        body = body.substr(br.First, br.Last - br.First + 1);
        status = 206;
        break;
    }
  }
  w.WriteHeader(status);
  (void)w.Write(body);
}

// A listing entry as an address: bytes outside the unreserved set as %XX ("/" kept).
std::string EscapeHref(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps c >> 4 within 0 to 15 for bytes above 127, and std::isalnum needs such a
  // value. A space becomes %20, and ":" becomes %3A, so a name cannot read as a URL scheme.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void ServeListing(httpserver::ResponseWriter& w, const std::vector<std::string>& entries) {
  std::string page =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& e : entries) {
    // The name is escaped twice, by the rules of its two places: percent codes in the address,
    // HTML in the text. The link is relative, so it is right only on a page whose path ends in
    // "/"; ServeFromTree redirects to ensure that.
    page += "<a href=\"" + EscapeHref(e) + "\">" + httpserver::EscapeHTML(e) + "</a>\n";
  }
  page += "</pre>\n";
  w.Headers().Set("Content-Type", kHTML);
  w.WriteHeader(200);
  (void)w.Write(page);
}

class SpaHandler {
 public:
  SpaHandler(Tree root, std::string index_name, std::string_view index_bytes)
      : root_(std::move(root)), index_name_(std::move(index_name)), index_bytes_(index_bytes) {
    // Computed once from the very bytes ServeIndex writes, so the tag and the page cannot drift
    // apart.
    const base::Sha256Digest d = base::Sha256Sum(index_bytes_);
    index_etag_ = "\"sha256-" + base::HexEncode(std::span<const uint8_t>(d)) + "\"";
  }

  void Serve(httpserver::ResponseWriter& w, httpserver::Request& r) const {
    if (IsAPIPath(r.Path)) return NotFound(w);
    std::string clean = httpserver::CleanPath(r.Path);
    while (!clean.empty() && clean.back() == '/') clean.pop_back();
    // "/assets/a.js" becomes "assets/a.js". For "/" the trimming above has left nothing, and the
    // empty name leads to the index.
    const std::string_view name = std::string_view(clean).substr(clean.empty() ? 0 : 1);
    // A NUL or any other name outside the tree simply does not open: the index answers it.
    if (!name.empty() && name != index_name_ && root_.Opens(name)) {
      w.Headers().Set("Cache-Control", CacheControlForAsset(name));
      ServeFromTree(w, r, name);
      return;
    }
    // Also answers the index's own name, so that it always has the same headers, and paths that
    // exist only in the page's own routing.
    ServeIndex(w, r);
  }

 private:
  void ServeFromTree(httpserver::ResponseWriter& w, const httpserver::Request& r,
                     std::string_view name) const {
    // Taken from the request's path, because the cleaned name has lost its final slash.
    const bool slash = r.Path.ends_with('/');
    if (const EmbeddedFile* f = root_.File(name)) {
      if (slash) return Redirect(w, r, "/" + std::string(name));
      return ServeFile(w, r, *f);
    }
    if (!slash) return Redirect(w, r, "/" + std::string(name) + "/");
    // Serve comes here only when Opens(name) holds, and File found nothing, so List has a value.
    ServeListing(w, *root_.List(name));
  }

  void ServeIndex(httpserver::ResponseWriter& w, const httpserver::Request& r) const {
    httpserver::Header& h = w.Headers();
    h.Set("Content-Type", kHTML);
    h.Set("Cache-Control", kNoCache);
    h.Set("ETag", index_etag_);
    // Only the exact tag revalidates: a weak tag or a list gets the page again.
    if (r.Headers.Get("If-None-Match") == index_etag_) {
      w.WriteHeader(304);
      return;
    }
    w.WriteHeader(200);
    (void)w.Write(index_bytes_);
  }

  Tree root_;
  std::string index_name_;
  std::string_view index_bytes_;
  std::string index_etag_;
};

// API paths keep their 404 here too. The page is not to be reused unasked, so a later build with
// the dashboard shows up at once.
void ServePlaceholder(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (IsAPIPath(r.Path)) return NotFound(w);
  w.Headers().Set("Content-Type", kHTML);
  w.Headers().Set("Cache-Control", kNoCache);
  w.WriteHeader(503);
  (void)w.Write(kPlaceholderPage);
}

}  // namespace

const std::string_view kPlaceholderPage =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<title>Torvelin: the local UI is not part of this build</title>\n<style>\n"
    "body{font-family:system-ui,sans-serif;max-width:42em;margin:4em auto;padding:0 1em;"
    "color:#1d2430;line-height:1.5}\ncode{background:#eceff4;padding:0 .25em;border-radius:3px}\n"
    "</style>\n</head>\n<body>\n<h1>The local UI is not part of this build</h1>\n"
    "<p>The Torvelin daemon and its loopback listener are running, but the dashboard's built "
    "files were not present when this program was built, so there is no dashboard to show.</p>\n"
    "<p>The command line is unaffected: <code>torvelin status</code>, <code>torvelin web "
    "port</code> and the other commands work as usual.</p>\n"
    "<h2>Building the dashboard into the program</h2>\n<ol>\n"
    "<li>Install Node.js 20 or later.</li>\n"
    "<li>In the source tree, run <code>scripts/setup</code>; it installs the pinned packages of "
    "<code>web/</code> with <code>npm ci</code>.</li>\n"
    "<li>Rebuild with <code>scripts/build</code>: the build bundles <code>web/</code> and embeds "
    "it in the program.</li>\n<li>Restart the daemon.</li>\n</ol>\n</body>\n</html>\n";

httpserver::Handler HandlerFor(std::span<const EmbeddedFile> files) {
  Tree root(files);
  // index-local.html wins when both exist; index.html is then an ordinary file of the tree.
  for (std::string_view index : {"index-local.html", "index.html"}) {
    if (const EmbeddedFile* f = root.File(index)) {
      // f points to the caller's element, not into the tree, so it stays valid after root has been
      // moved from.
      auto spa = std::make_shared<const SpaHandler>(std::move(root), std::string(index), f->Data);
      return [spa](httpserver::ResponseWriter& w, httpserver::Request& r) { spa->Serve(w, r); };
    }
  }
  return ServePlaceholder;
}

httpserver::Handler Handler() { return HandlerFor(BuiltFiles()); }

// Looks at the last path component only: "assets/ConflictDetailPage-x.js" matches,
// "ConflictDetailPage-x.js.map" does not.
bool IsConflictDetailChunk(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.starts_with("ConflictDetailPage-") && last.ends_with(".js");
}

std::string_view CacheControlForAsset(std::string_view path) {
  // Must come before the assets test, which would mark such a chunk under assets/ as immutable.
  if (IsConflictDetailChunk(path)) return kNoCache;
  // Takes both forms of a name: as kept in the tree and with the top directory in front.
  if (path.starts_with("assets/") || path.starts_with("dist-local/assets/")) return kImmutable;
  return kNoCache;
}

}  // namespace torvelin::web::embed
