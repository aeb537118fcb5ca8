#include "internal/metrics/metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/base/float_format.h"

namespace torvelin::metrics {
namespace {

// Label values escape backslash, double quote and line feed; HELP texts backslash and line feed.
std::string Escape(const std::string& s, bool quote) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string LabelText(const Labels& labels,
                      const std::pair<std::string, std::string>* extra = nullptr) {
  if (labels.empty() && extra == nullptr) return "";
  std::string out = "{";
  bool first = true;
  auto add = [&](const std::string& k, const std::string& v) {
    if (!first) out += ",";
    first = false;
    out += k + "=\"" + Escape(v, true) + "\"";
  };
  for (const auto& [k, v] : labels) add(k, v);
  if (extra != nullptr) add(extra->first, extra->second);
  return out + "}";
}

std::string Num(double v) { return base::FormatFloat(v, 'g'); }

}  // namespace

void Registry::RegisterFamily(const std::string& name, Kind kind, const std::string& help,
                              std::vector<double> buckets) {
  std::lock_guard lock(mu_);
  auto it = families_.find(name);
  if (it != families_.end()) return;
  Family f{kind, help, std::move(buckets), {}, {}};
  families_.emplace(name, std::move(f));
}

void Registry::RegisterCounter(const std::string& name, const std::string& help) {
  RegisterFamily(name, Kind::kCounter, help, {});
}
void Registry::RegisterGauge(const std::string& name, const std::string& help) {
  RegisterFamily(name, Kind::kGauge, help, {});
}
void Registry::RegisterHistogram(const std::string& name, const std::string& help,
                                 std::vector<double> buckets) {
  RegisterFamily(name, Kind::kHistogram, help, std::move(buckets));
}

void Registry::AddCounter(const std::string& name, const Labels& labels, double delta) {
  if (!(delta >= 0)) return;  // a counter never goes down (NaN refused too)
  std::lock_guard lock(mu_);
  auto it = families_.find(name);
  if (it == families_.end() || it->second.Type != Kind::kCounter) return;
  it->second.Values[labels] += delta;
}

void Registry::SetGauge(const std::string& name, double value, const Labels& labels) {
  std::lock_guard lock(mu_);
  auto it = families_.find(name);
  if (it == families_.end() || it->second.Type != Kind::kGauge) return;
  it->second.Values[labels] = value;
}

void Registry::ObserveHistogram(const std::string& name, const Labels& labels, double value) {
  std::lock_guard lock(mu_);
  auto it = families_.find(name);
  if (it == families_.end() || it->second.Type != Kind::kHistogram) return;
  Family& f = it->second;
  Histogram& h = f.Histograms[labels];
  if (h.Counts.empty()) h.Counts.assign(f.Buckets.size() + 1, 0);
  size_t i = 0;
  while (i < f.Buckets.size() && value > f.Buckets[i]) ++i;
  ++h.Counts[i];
  h.Sum += value;
  ++h.Count;
}

std::string Registry::Render() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, f] : families_) {
    if (!f.Help.empty()) out += "# HELP " + name + " " + Escape(f.Help, false) + "\n";
    switch (f.Type) {
      case Kind::kCounter:
      case Kind::kGauge:
        out += "# TYPE " + name + (f.Type == Kind::kCounter ? " counter\n" : " gauge\n");
        for (const auto& [labels, v] : f.Values) {
          out += name + LabelText(labels) + " " + Num(v) + "\n";
        }
        break;
      case Kind::kHistogram:
        out += "# TYPE " + name + " histogram\n";
        for (const auto& [labels, h] : f.Histograms) {
          uint64_t cumulative = 0;
          for (size_t i = 0; i <= f.Buckets.size(); ++i) {
            cumulative += h.Counts[i];
            std::pair<std::string, std::string> le{
                "le", i < f.Buckets.size() ? Num(f.Buckets[i]) : "+Inf"};
            out +=
                name + "_bucket" + LabelText(labels, &le) + " " + std::to_string(cumulative) + "\n";
          }
          out += name + "_sum" + LabelText(labels) + " " + Num(h.Sum) + "\n";
          out += name + "_count" + LabelText(labels) + " " + std::to_string(h.Count) + "\n";
        }
        break;
    }
  }
  return out;
}

Endpoint::Endpoint(std::string addr, std::function<std::string()> render)
    : addr_(std::move(addr)), render_(std::move(render)) {}

Endpoint::~Endpoint() { Shutdown(std::chrono::seconds(2)); }

base::Error Endpoint::Start() {
  auto fail = [this](const std::string& why) {
    return base::Errorf("metrics: listen {}: {}", addr_, why);
  };
  size_t colon = addr_.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = addr_.substr(0, colon);
  std::string port_text = addr_.substr(colon + 1);
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) return fail("invalid port");
  bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (v6) host = host.substr(1, host.size() - 2);
  if (host.empty()) host = v6 ? "::" : "0.0.0.0";
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return fail("invalid address");
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (host == "localhost") host = "127.0.0.1";
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return fail("invalid address");
    len = sizeof *a;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::SysError(errno).Message());
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return fail(base::SysError(e).Message());
  }
  sockaddr_storage got{};
  socklen_t got_len = sizeof got;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len);
  char text[INET6_ADDRSTRLEN] = {};
  int bound_port = 0;
  if (got.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&got);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    bound_port = ntohs(a->sin6_port);
    bound_ = "[" + std::string(text) + "]:" + std::to_string(bound_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&got);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    bound_port = ntohs(a->sin_port);
    bound_ = std::string(text) + ":" + std::to_string(bound_port);
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    return fail(base::SysError(e).Message());
  }
  listen_fd_ = fd;
  thread_ = std::thread([this] { Serve(); });
  return {};
}

void Endpoint::Shutdown(base::Duration deadline) {
  if (!thread_.joinable()) return;
  stopping_ = true;
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  // The request in progress has at most its own 5 s read limit; the deadline bounds the wait
  // for it, after which its socket is shut down under it.
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until && !served_out_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (int c = current_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listen_fd_ = wake_[0] = wake_[1] = -1;
}

void Endpoint::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 || stopping_) break;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    current_ = c;
    Handle(c);
    current_ = -1;
    ::close(c);
  }
  served_out_ = true;
}

void Endpoint::Handle(int fd) {
  std::string req;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    char buf[4096];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) return;
    req.append(buf, static_cast<size_t>(r));
  }
  std::string line = req.substr(0, req.find("\r\n"));
  std::string status = "200 OK", body, type = "text/plain; version=0.0.4; charset=utf-8";
  bool head = line.rfind("HEAD ", 0) == 0;
  std::string path;
  if (size_t sp = line.find(' '); sp != std::string::npos) {
    size_t sp2 = line.find(' ', sp + 1);
    path = line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
  }
  if (size_t q = path.find('?'); q != std::string::npos) path.resize(q);
  if (!head && line.rfind("GET ", 0) != 0) {
    status = "405 Method Not Allowed";
    body = "method not allowed\n";
    type = "text/plain; charset=utf-8";
  } else if (path != "/metrics") {
    status = "404 Not Found";
    body = "404 page not found\n";
    type = "text/plain; charset=utf-8";
  } else {
    body = render_();
  }
  std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  if (!head) resp += body;
  size_t off = 0;
  while (off < resp.size()) {
    ssize_t w = ::send(fd, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

}  // namespace torvelin::metrics
