/*
 * Gives handlers access to what a request carries and a common way to answer with plain text. Path
 * values are stored by Router and read back through PathValue. The body comes from a reader
 * function that ReadBody calls at most once, and ParseForm adds the body's values to those of the
 * query from that same cached result. SetBody therefore has to come before the first read to have
 * an effect.
 */
#include "internal/httpserver/request.h"

namespace torvelin::httpserver {

const base::Error ErrBodyTooLarge = base::NewError("http: request body too large");

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values_.find(name);
  return it == path_values_.end() ? std::string() : it->second;
}

void Request::SetPathValue(std::string name, std::string value) {
  path_values_[std::move(name)] = std::move(value);
}

std::optional<std::string> Request::CookieValue(std::string_view name) const {
  std::vector<std::string> values = CookieValues(Headers, name);
  // CookieValues has already dropped malformed pairs, so a bad one does not hide a later good one.
  // A cookie with an empty value yields "", not nullopt.
  if (values.empty()) return std::nullopt;
  return values.front();
}

// The reader owns the text and treats the limit as inclusive: 10 bytes pass a limit of 10, 11 fail
// with ErrBodyTooLarge.
void Request::SetBody(std::string body) {
  body_reader_ = [body = std::move(body)](size_t limit) -> base::Result<std::string> {
    if (body.size() > limit) return std::unexpected(ErrBodyTooLarge);
    return body;
  };
}

base::Result<std::string> Request::ReadBody(size_t limit) {
  // Failures are cached too, and the first call's limit decides: if ReadBody(10) failed as too
  // large, a later ReadBody(1000) returns the same error.
  if (!body_) {
    if (body_reader_) {
      body_ = body_reader_(limit);
    } else {
      body_ = std::string();
    }
  }
  return *body_;
}

base::Error Request::ParseForm(size_t limit, Values& out) {
  base::Error first = ParseQuery(RawQuery, out);
  if (MediaType(Headers.Get("Content-Type")) != "application/x-www-form-urlencoded") {
    return first;
  }
  auto body = ReadBody(limit);
  // This error takes the place of a query problem found earlier; the query's values are already in
  // out.
  if (!body) return body.error();
  base::Error err = ParseQuery(*body, out);
  return first ? first : err;
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier for another body would not fit this one.
  w.Headers().Del("Content-Length");
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

// The views refer to string literals and stay valid for the whole program.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace torvelin::httpserver
