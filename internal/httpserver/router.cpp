/*
 * Picks the handler for a request by method and path. TryHandle parses a pattern such as "GET
 * /items/{id}" into decoded segments and appends it to routes_. ServeHTTP redirects a path that is
 * not canonical, splits any other, tests the routes with MatchPath and lets ComparePaths choose
 * the most specific. Patterns and requests are both decoded segment by segment, so they compare as
 * plain text. routes_ is used without a lock and a running ServeHTTP points into it, so
 * registration must be finished before requests are served.
 */
#include "internal/httpserver/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "internal/base/text.h"

namespace torvelin::httpserver {
namespace {

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The request path split at "/": each segment decoded on its own. Whether the path ends in "/"
// is told apart (the last segment is then empty and dropped). nullopt for a bad escape.
std::optional<std::vector<std::string>> SplitRequestPath(std::string_view raw, bool& trailing) {
  std::vector<std::string> out;
  trailing = raw.size() > 1 && raw.back() == '/';
  // raw must not be empty, as substr(1) would throw; ServeHTTP has checked its first character.
  // Splitting comes before decoding, so "/a%2Fb/c/" yields "a/b" and "c" with trailing set.
  std::string_view rest = raw.substr(1);
  if (trailing) rest.remove_suffix(1);
  if (raw.size() <= 1) return out;
  while (true) {
    size_t slash = rest.find('/');
    auto seg = PathUnescape(rest.substr(0, slash));
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

base::Error Router::TryHandle(std::string_view pattern, Handler handler) {
  Route route;
  route.Pattern = std::string(pattern);
  std::string_view path = pattern;
  if (size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    route.Method = std::string(pattern.substr(0, sp));
    path = base::TrimSpace(pattern.substr(sp + 1));
    if (!IsToken(route.Method)) {
      return base::Errorf("httpserver: invalid method in pattern {}", base::Quote(pattern));
    }
  }
  if (path.empty() || path.front() != '/') {
    return base::Errorf("httpserver: pattern {} has no path starting with \"/\"",
                        base::Quote(pattern));
  }
  if (!handler) return base::Errorf("httpserver: pattern {} has no handler", base::Quote(pattern));
  route.Subtree = path.back() == '/';
  std::string_view rest = path.substr(1);
  // For "/" there is nothing to cut; that route keeps no segments and, being a subtree, matches
  // whatever path reaches MatchPath.
  if (route.Subtree && !rest.empty()) rest.remove_suffix(1);
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // The second test catches a slash left at the end: "/a//" has been cut to "a/", and the loop
    // would otherwise stop after "a" and accept it.
    if (seg.empty() || (slash != std::string_view::npos && rest.empty())) {
      return base::Errorf("httpserver: pattern {} has an empty segment", base::Quote(pattern));
    }
    Segment s;
    if (seg.front() == '{') {
      // A lone "{" fails the first test, so size() - 2 cannot wrap; "{}" fails as an empty
      // identifier.
      if (seg.back() != '}' || !IsIdentifier(seg.substr(1, seg.size() - 2))) {
        return base::Errorf("httpserver: pattern {} has a bad wildcard", base::Quote(pattern));
      }
      s.Wildcard = true;
      s.Text = std::string(seg.substr(1, seg.size() - 2));
      if (!names.insert(s.Text).second) {
        return base::Errorf("httpserver: pattern {} repeats a wildcard", base::Quote(pattern));
      }
    } else {
      // Looked for before decoding, so a literal brace can still be written as %7B or %7D.
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return base::Errorf("httpserver: pattern {} has a bad wildcard", base::Quote(pattern));
      }
      auto lit = PathUnescape(seg);
      if (!lit)
        return base::Errorf("httpserver: pattern {}: {}", base::Quote(pattern),
                            base::W(lit.error()));
      s.Text = std::move(*lit);
    }
    route.Segments.push_back(std::move(s));
  }
  // Wildcard names do not count: "/a/{x}" conflicts with "/a/{y}" under the same method, while GET
  // and POST may share a path.
  for (const Route& r : routes_) {
    if (r.Method == route.Method && ComparePaths(r, route) == 0) {
      return base::Errorf("httpserver: pattern {} conflicts with {}", base::Quote(pattern),
                          base::Quote(r.Pattern));
    }
  }
  route.Serve = std::move(handler);
  routes_.push_back(std::move(route));
  return {};
}

void Router::Handle(std::string_view pattern, Handler handler) {
  if (base::Error err = TryHandle(pattern, std::move(handler))) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::abort();
  }
}

// Negative when a is preferred. The leftmost difference decides: for the request "/a/b", "/a/{x}"
// beats "/{y}/b" because its first segment is literal.
int Router::ComparePaths(const Route& a, const Route& b) {
  const size_t n = std::min(a.Segments.size(), b.Segments.size());
  for (size_t i = 0; i < n; ++i) {
    const Segment& x = a.Segments[i];
    const Segment& y = b.Segments[i];
    if (x.Wildcard != y.Wildcard) return x.Wildcard ? 1 : -1;
    if (!x.Wildcard && x.Text != y.Text) return x.Text < y.Text ? -1 : 1;  // disjoint paths
  }
  if (a.Segments.size() != b.Segments.size()) {
    // The longer one goes on where the shorter ends: it is more specific when the shorter is a
    // subtree that covers it, and disjoint otherwise (ordered for a total order).
    return a.Segments.size() > b.Segments.size() ? -1 : 1;
  }
  // No request matches both routes here: with equal segment counts the exact one refuses a
  // trailing slash, while the subtree needs that slash or a further segment. The nonzero result
  // lets TryHandle keep "/a" and "/a/" side by side.
  if (a.Subtree != b.Subtree) return a.Subtree ? 1 : -1;
  return 0;
}

bool Router::MatchPath(const Route& route, const std::vector<std::string>& segments,
                       bool trailing_slash) {
  const size_t n = route.Segments.size();
  // The n > 0 condition lets the pattern "/" match the request path "/", for which
  // SplitRequestPath reports no trailing slash.
  if (route.Subtree) {
    // "/a/" covers "/a/" and everything below it, not "/a" itself.
    if (segments.size() < n || (segments.size() == n && !trailing_slash && n > 0)) return false;
  } else if (segments.size() != n || trailing_slash) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    const Segment& s = route.Segments[i];
    if (s.Wildcard) {
      if (segments[i].empty()) return false;
    } else if (s.Text != segments[i]) {
      return false;
    }
  }
  return true;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.RawPath.empty() || r.RawPath.front() != '/') {
    PlainError(w, "404 page not found", 404);
    return;
  }
  if (std::string clean = CleanPath(r.RawPath); clean != r.RawPath) {
    std::string location = clean;
    if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
    w.Headers().Set("Location", location);
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    return;
  }
  bool trailing = false;
  auto segments = SplitRequestPath(r.RawPath, trailing);
  if (!segments) {
    PlainError(w, "400 Bad Request", 400);
    return;
  }
  const Route* best = nullptr;
  int best_method_rank = -1;
  std::set<std::string> allowed;
  for (const Route& route : routes_) {
    if (!MatchPath(route, *segments, trailing)) continue;
    // 2 is the exact method, 1 a HEAD answered by a GET route, 0 a route without a method, -1 a
    // route that does not take this method.
    int rank = -1;
    if (route.Method.empty()) {
      rank = 0;
    } else if (route.Method == r.Method) {
      rank = 2;
    } else if (route.Method == "GET" && r.Method == "HEAD") {
      rank = 1;
    }
    if (rank < 0) {
      allowed.insert(route.Method);
      if (route.Method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (best != nullptr) {
      // The path counts before the method: for GET /a/b, the pattern "/a/b" without a method beats
      // "GET /a/{x}". Rank only settles equal paths.
      int cmp = ComparePaths(route, *best);
      if (cmp > 0 || (cmp == 0 && rank <= best_method_rank)) continue;
    }
    best = &route;
    best_method_rank = rank;
  }
  if (best == nullptr) {
    // Some route knew the path but not the method. GET and POST routes give "GET, HEAD, POST",
    // sorted and without repeats by the set.
    if (!allowed.empty()) {
      std::string allow;
      for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      w.Headers().Set("Allow", allow);
      PlainError(w, "Method Not Allowed", 405);
      return;
    }
    PlainError(w, "404 page not found", 404);
    return;
  }
  // Done only for the winner, so the wildcards of other matching routes leave no values in the
  // request.
  for (size_t i = 0; i < best->Segments.size(); ++i) {
    if (best->Segments[i].Wildcard) r.SetPathValue(best->Segments[i].Text, (*segments)[i]);
  }
  best->Serve(w, r);
}

Handler Router::AsHandler() const {
  // Captures this, so the Router must outlive the Handler and stay at its address.
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace torvelin::httpserver
