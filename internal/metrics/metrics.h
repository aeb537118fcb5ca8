#pragma once
// The daemon's metrics: counter, gauge and histogram families with labelled series, rendered in
// the Prometheus text exposition format, and a small HTTP endpoint that serves them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace torvelin::metrics {

// Label names and values of one series, kept sorted by name.
using Labels = std::map<std::string, std::string>;

// The upper bounds of histogram buckets, in seconds (the usual latency buckets).
inline const std::vector<double> kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                    0.5,   1,    2.5,   5,    10};

// Safe from any number of threads.
class Registry {
 public:
  // Makes a family known, so that it is exposed (with its HELP and TYPE lines) before its first
  // sample; exposition checkers require the help text.
  // Registering a name again with the same kind does nothing.
  void RegisterCounter(const std::string& name, const std::string& help);
  void RegisterGauge(const std::string& name, const std::string& help);
  void RegisterHistogram(const std::string& name, const std::string& help,
                         std::vector<double> buckets = kDefaultBuckets);

  // Samples of families not registered as that kind are dropped.
  void AddCounter(const std::string& name, const Labels& labels, double delta = 1);
  void SetGauge(const std::string& name, double value, const Labels& labels = {});
  void ObserveHistogram(const std::string& name, const Labels& labels, double value);

  // The text exposition (version 0.0.4), families sorted by name, series by labels.
  std::string Render() const;

 private:
  enum class Kind { kCounter, kGauge, kHistogram };
  struct Histogram {
    std::vector<uint64_t> Counts;  // per bucket, not cumulative; last: above every bound
    double Sum = 0;
    uint64_t Count = 0;
  };
  struct Family {
    Kind Type;  // written on the "# TYPE" line
    std::string Help;
    std::vector<double> Buckets;
    std::map<Labels, double> Values;
    std::map<Labels, Histogram> Histograms;
  };
  void RegisterFamily(const std::string& name, Kind kind, const std::string& help,
                      std::vector<double> buckets);

  mutable std::mutex mu_;
  std::map<std::string, Family> families_;
};

// A plain HTTP/1.1 endpoint with one route, GET /metrics, answered by render(). Each connection
// has 5 s to deliver its request header and gets one answer, then is closed.
class Endpoint {
 public:
  Endpoint(std::string addr, std::function<std::string()> render);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Binds addr ("host:port", "[v6]:port"; port 0 picks a free one) and starts serving on a
  // thread of its own. "metrics: listen <addr>: <cause>".
  [[nodiscard]] base::Error Start();
  // The address actually bound ("127.0.0.1:9090"), after Start.
  std::string Addr() const { return bound_; }
  // Stops accepting and waits up to deadline for the request in progress.
  void Shutdown(base::Duration deadline);

 private:
  void Serve();
  void Handle(int fd);

  std::string addr_;
  std::string bound_;
  std::function<std::string()> render_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> served_out_{false};  // the serving thread has left its loop
  std::atomic<int> current_{-1};         // the connection being answered
  std::thread thread_;
};

}  // namespace torvelin::metrics
