#pragma once
// One request as a handler sees it, the writer of its answer, and handlers themselves.
//
// A handler runs on the task of its connection. Its request's context ends when the client goes
// away (the socket is watched while the handler runs) or when the server gives up waiting for it
// at shutdown; a handler that streams or waits watches that context.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/httpserver/header.h"

namespace torvelin::httpserver {

// ReadBody past its limit: "http: request body too large".
extern const base::Error ErrBodyTooLarge;

class Conn;  // listener.h

class Request {
 public:
  std::string Method;    // as sent: "GET", "POST", or any other token
  std::string Target;    // the request target as sent
  std::string RawPath;   // the path of the target, still percent-encoded
  std::string Path;      // RawPath decoded
  std::string RawQuery;  // after "?", not decoded
  std::string Host;      // the Host field, or the authority of an absolute-form target
  int ProtoMinor = 1;    // HTTP/1.x
  std::string RemoteAddr;
  Header Headers;
  // Ends when the client closes the connection or the server stops waiting for this request.
  base::Context Ctx;
  // The connection the request came on, valid while its handler runs; null outside a server.
  Conn* Connection = nullptr;

  // The segment a {name} wildcard of the matched route took (percent-decoded), or "".
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The value of the first cookie called name.
  std::optional<std::string> CookieValue(std::string_view name) const;

  // The whole body, read now. More than limit bytes (or the server's own cap, when smaller) is
  // ErrBodyTooLarge; a body cut short or not delivered in time fails with the reader's error.
  // Reads once: a second call returns what the first returned.
  base::Result<std::string> ReadBody(size_t limit);

  // The URL's query values followed by those of an application/x-www-form-urlencoded body read
  // as ReadBody(limit) (another media type adds nothing). The first problem is returned after
  // everything readable was added.
  [[nodiscard]] base::Error ParseForm(size_t limit, Values& out);

  // Where ReadBody takes the bytes from: set by the server, or by a test with a fixed body.
  using BodyReader = std::function<base::Result<std::string>(size_t limit)>;
  void SetBodyReader(BodyReader reader) { body_reader_ = std::move(reader); }
  void SetBody(std::string body);

 private:
  std::map<std::string, std::string, std::less<>> path_values_;
  BodyReader body_reader_;
  std::optional<base::Result<std::string>> body_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header fields; changes after the first Write or Flush are not sent.
  virtual Header& Headers() = 0;
  // Sets the status; only the first call counts. Write without it answers 200.
  virtual void WriteHeader(int status) = 0;
  // Adds to the body. Fails once the client is gone.
  [[nodiscard]] virtual base::Error Write(std::string_view data) = 0;
  // Sends what was written so far (the answer then continues in chunks).
  [[nodiscard]] virtual base::Error Flush() = 0;
  // From now on, a Write or Flush that cannot hand its bytes to the client within `within`
  // fails (and so does every later one: the answer is then broken and the connection closes).
  // within <= 0 clears it. The deadline ends with the request. Writers without a connection
  // ignore it.
  [[nodiscard]] virtual base::Error SetWriteDeadline(base::Duration within) {
    (void)within;
    return {};
  }
};

using Handler = std::function<void(ResponseWriter& w, Request& r)>;
using Middleware = std::function<Handler(Handler next)>;

// A plain-text answer: the text and a line feed, Content-Type "text/plain; charset=utf-8" and
// X-Content-Type-Options "nosniff".
void PlainError(ResponseWriter& w, std::string_view text, int status);

// The reason phrase of a status ("Not Found"), "" for an unknown code.
std::string_view StatusText(int status);

// A ResponseWriter that keeps the answer in memory: for tests and for handlers that compose.
class Recorder : public ResponseWriter {
 public:
  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Error Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return {};
  }
  base::Error Flush() override {
    if (status_ == 0) status_ = 200;
    ++flushes_;
    return {};
  }
  int Status() const { return status_ == 0 ? 200 : status_; }
  const std::string& Body() const { return body_; }
  const Header& SentHeaders() const { return headers_; }
  int Flushes() const { return flushes_; }

 private:
  Header headers_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

}  // namespace torvelin::httpserver
