/*
 * Performs one bounded HTTPS GET with libcurl, whose functions are called through a table obtained
 * at run time. Get sets up one transfer and drives it in a loop until it ends, the time limit
 * passes or the caller's context is done. Meanwhile OnHeader and OnBody fill a Transfer on Get's
 * stack, and afterwards Get turns it into a response or an error of the form "Get <quoted url>:
 * <reason>". Statuses such as 404 are responses, not errors; a redirect that names a Location is
 * an error.
 */
#include "internal/update/https_client.h"

#include <memory>

#include "internal/base/text.h"
#include "internal/update/curl_library.h"
#include "internal/update/settings.h"

namespace torvelin::update {
namespace {

// What one transfer collects from libcurl's callbacks.
struct Transfer {
  const std::function<std::int64_t(int)>* BodyLimit = nullptr;
  std::string Status;  // of the newest header block
  int Code = 0;
  std::string Location;
  std::int64_t Limit = -1;  // chosen at the first body byte
  bool Bounded = false;     // the transfer was stopped at the bound
  std::string Body;
};

// Called by libcurl for each header line. The data has no terminating zero, so its length comes
// from size * n, and returning any other count would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line = base::TrimSpace(std::string_view(data, size * n));
  if (line.starts_with("HTTP/")) {
    // A new header block (after an interim 1xx answer, the final one).
    size_t sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives the status "404 Not Found", from which atoi reads 404.
    t->Status = sp == std::string_view::npos ? "" : std::string(base::TrimSpace(line.substr(sp)));
    t->Code = std::atoi(t->Status.c_str());
    t->Location.clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos &&
                                            base::EqualFoldASCII(line.substr(0, colon), "location")) {
    t->Location = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The status line has arrived by now, so the caller can choose a different bound for error
  // answers.
  if (t->Limit < 0) t->Limit = (*t->BodyLimit)(t->Code);
  size_t len = size * n;
  // Body never grows past Limit, so this cannot wrap. With a limit of 1048576 and 1048000 bytes
  // held, room is 576: a piece of 576 bytes fits, while a piece of 1000 is cut to 576 and stops
  // the transfer.
  size_t room = static_cast<size_t>(t->Limit) - t->Body.size();
  if (len > room) {
    t->Body.append(data, room);
    t->Bounded = true;
    return 0;  // stops the transfer (CURLE_WRITE_ERROR, recognised by `bounded`)
  }
  t->Body.append(data, len);
  return len;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The deleters carry the library table because the cleanup functions are reached only through it.
struct EasyDeleter {
  const CurlLibrary* Lib;
  void operator()(CURL* c) const { Lib->EasyCleanup(c); }
};
struct MultiDeleter {
  const CurlLibrary* Lib;
  void operator()(CURLM* m) const { (void)Lib->MultiCleanup(m); }
};
struct ListDeleter {
  const CurlLibrary* Lib;
  void operator()(curl_slist* l) const { Lib->SlistFreeAll(l); }
};

}  // namespace

HTTPSClient DefaultHTTPSClient() {
  HTTPSClient c;
  c.CABundle = std::string(CABundle());
  return c;
}

base::Result<HTTPResponse> HTTPSClient::Get(
    const base::Context& ctx, const std::string& url, const std::vector<std::string>& headers,
    const std::function<std::int64_t(int)>& body_limit) const {
  // When a cause is given it replaces the reason and stays in the error chain.
  auto fail = [&url](const std::string& reason, base::Error cause = {}) {
    if (cause) return base::Errorf("Get {}: {}", base::Quote(url), base::W(cause));
    return base::Errorf("Get {}: {}", base::Quote(url), reason);
  };

  base::Result<const CurlLibrary*> loaded = Curl();
  if (!loaded) return std::unexpected(fail("cannot start an HTTPS client", loaded.error()));
  const CurlLibrary& curl = **loaded;
  std::unique_ptr<CURL, EasyDeleter> easy(curl.EasyInit(), EasyDeleter{&curl});
  std::unique_ptr<CURLM, MultiDeleter> multi(curl.MultiInit(), MultiDeleter{&curl});
  if (!easy || !multi) return std::unexpected(fail("cannot start an HTTPS client"));
  std::unique_ptr<curl_slist, ListDeleter> list(nullptr, ListDeleter{&curl});
  for (const std::string& h : headers) {
    // The append returns the head of the list, which is the same pointer once the list has an
    // entry. The old pointer is therefore released before the reset, which would otherwise free
    // the list it is about to keep. On failure the old list is still owned and is freed on return.
    curl_slist* next = curl.SlistAppend(list.get(), h.c_str());
    if (next == nullptr) return std::unexpected(fail("out of memory"));
    (void)list.release();
    list.reset(next);
  }
  Transfer t;
  t.BodyLimit = &body_limit;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = easy.get();
  curl.EasySetopt(c, CURLOPT_URL, url.c_str());
  curl.EasySetopt(c, CURLOPT_HTTPGET, 1L);
  curl.EasySetopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl.EasySetopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl.EasySetopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl.EasySetopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.EasySetopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!CABundle.empty()) curl.EasySetopt(c, CURLOPT_CAINFO, CABundle.c_str());
  curl.EasySetopt(c, CURLOPT_HTTPHEADER, list.get());
  curl.EasySetopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl.EasySetopt(c, CURLOPT_HEADERDATA, &t);
  curl.EasySetopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl.EasySetopt(c, CURLOPT_WRITEDATA, &t);
  curl.EasySetopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals, which would affect the whole process, since Get may run on
  // any thread.
  curl.EasySetopt(c, CURLOPT_NOSIGNAL, 1L);
  // Credentials from netrc files play no part in the release check.
  curl.EasySetopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  if (curl.MultiAddHandle(multi.get(), c) != CURLM_OK) {
    return std::unexpected(fail("cannot start an HTTPS client"));
  }

  // The time limit runs on the client's clock; its end, like the caller's, wakes the wait below.
  base::Clock& clock = Clock != nullptr ? *Clock : base::RealClock();
  auto [limited, cancel] = base::WithTimeout(ctx, clock, Timeout);
  CURLM* m = multi.get();
  // The context may end on another thread; MultiWakeup is the call libcurl allows from there, and
  // it ends a MultiPoll in progress.
  base::DoneCallback wake = limited.OnDone([m, lib = &curl] { (void)lib->MultiWakeup(m); });
  int running = 1;
  base::Error interrupted;
  while (running > 0) {
    if (curl.MultiPerform(m, &running) != CURLM_OK) break;
    // Tested before the deadline, so a transfer that has just finished counts even if the time is
    // up as well.
    if (running == 0) break;
    if (limited.Done()) {
      interrupted = limited.Err();
      break;
    }
    curl.MultiPoll(m, nullptr, 0, 1000, nullptr);
  }
  // The callback holds the multi handle, so it is dropped before cancel() ends the context and
  // before that handle is freed.
  wake.Reset();
  cancel();
  CURLcode rc = CURLE_OK;
  int left = 0;
  bool finished = false;
  // The result is read before the handle is removed, because removal discards its pending
  // messages.
  while (CURLMsg* msg = curl.MultiInfoRead(m, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      rc = msg->data.result;
      finished = true;
    }
  }
  curl.MultiRemoveHandle(m, c);
  if (!finished) {
    if (!interrupted) interrupted = limited.Err();
    return std::unexpected(fail("", interrupted ? interrupted : base::NewError("transfer stopped")));
  }
  // A write error caused by the bound still counts as an answer, with the body held up to the
  // limit.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.Bounded)) {
    // errbuf starts empty, so any text in it is libcurl's detailed reason; otherwise the general
    // text for the code is used.
    std::string reason = errbuf[0] != '\0' ? errbuf : curl.EasyStrerror(rc);
    return std::unexpected(fail(reason));
  }
  if (IsRedirect(t.Code) && !t.Location.empty()) {
    return std::unexpected(fail("release discovery does not follow redirects"));
  }
  HTTPResponse r;
  r.StatusCode = t.Code;
  r.Status = t.Status;
  r.Body = std::move(t.Body);
  return r;
}

}  // namespace torvelin::update
