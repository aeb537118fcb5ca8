#pragma once
// The router: patterns of an optional method and a path, the most specific match wins.
//
// A pattern is "[METHOD ]PATH". PATH starts with "/" and is split at "/" into segments; a segment
// "{name}" matches any one non-empty segment of the request path (percent-decoded, so "a%2Fb" is
// the one segment "a/b") and names it for PathValue; any other segment matches itself. A PATH
// ending in "/" covers its whole subtree ("/" covers every path). A pattern with a method
// matches only that method, except that GET also matches HEAD.
//
// Of the patterns that match a request, the most specific wins: compared segment by segment, a
// literal beats a wildcard and either beats the end of a subtree; a pattern that ends where the
// path ends beats a subtree that covers it; at equal paths a pattern for the method beats GET
// answering HEAD, which beats a pattern without a method. When only patterns for other methods
// match the path the answer is 405 with Allow listing them; when none matches, 404 "404 page not
// found". A request path that is not in canonical form (".", "..", "//") is redirected (301) to
// the canonical one first.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpserver/request.h"

namespace torvelin::httpserver {

class Router {
 public:
  // Adds a route. An invalid pattern or one registered before is a programming error and
  // aborts with "httpserver: <reason>".
  void Handle(std::string_view pattern, Handler handler);
  // The same with an error instead of the abort.
  [[nodiscard]] base::Error TryHandle(std::string_view pattern, Handler handler);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that serves through this router, which must outlive it.
  Handler AsHandler() const;

 private:
  struct Segment {
    std::string Text;  // the literal, or the wildcard's name
    bool Wildcard = false;
  };
  struct Route {
    std::string Pattern;
    std::string Method;  // "" for any
    std::vector<Segment> Segments;
    bool Subtree = false;
    Handler Serve;
  };
  // <0 when a is more specific than b, >0 when b is, 0 when their paths are alike.
  static int ComparePaths(const Route& a, const Route& b);
  static bool MatchPath(const Route& route, const std::vector<std::string>& segments,
                        bool trailing_slash);

  std::vector<Route> routes_;
};

}  // namespace torvelin::httpserver
