#pragma once
// The daemon's metrics: counters (unsigned, only growing), gauges (signed, set) and histograms,
// each family keyed by name and, within it, by label set, plus one state text per adapter. They
// live in memory only and start at zero with the daemon; Render writes them in the Prometheus
// text exposition format, version 0.0.4.
//
// A family or series, once made, is never removed or replaced: references to cells stay valid
// for the registry's life. Counter and gauge cells are found under the write lock and then
// updated atomically outside it; histogram updates and adapter states change under the write
// lock; Render holds the read lock throughout, so every histogram series it writes is
// consistent, while a counter increment beside it shows before or after.

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/time.h"
#include "internal/httpserver/request.h"

namespace torvelin::metrics {

// Label names and values of one series. Names are taken as they are, without checks.
using Labels = std::map<std::string, std::string>;

// The upper bounds every histogram series gets, in seconds.
inline const std::vector<double> kDefaultBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                   0.5,   1,    2.5,   5,    10};

// The help text written on a family's "# HELP" line, whatever its type ("Torvelin metric." for a
// name of no known family).
std::string_view HelpFor(std::string_view name);
// A backslash becomes "\\", a double quote "\"", a line feed "\n"; nothing else changes.
std::string EscapeLabelValue(std::string_view value);
// The shortest decimal text that reads back as v: plain while the decimal exponent is within
// [-4, 5] ("0.005", "2.5"), else with a signed exponent of at least two digits ("1e-05",
// "1e+06"); "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);

// Safe from any number of threads.
class Registry {
 public:
  // A registry started at started_at (the daemon's start).
  explicit Registry(base::Time started_at = base::RealClock().Now());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Creates the family with no series; an existing family stays as it is.
  void RegisterCounter(const std::string& name);
  void RegisterGauge(const std::string& name);
  void RegisterHistogram(const std::string& name);

  // Family and cell are created when missing.
  void IncCounter(const std::string& name, const Labels& labels = {});
  void AddCounter(const std::string& name, uint64_t delta, const Labels& labels = {});
  void SetGauge(const std::string& name, int64_t value, const Labels& labels = {});
  // One observation into the first bucket whose bound is at least value; a value above the last
  // bound touches no bucket, only the sum and the count.
  void ObserveHistogram(const std::string& name, double value, const Labels& labels = {});
  void SetAdapterState(const std::string& adapter, const std::string& state);

  // The whole exposition as of now: the two uptime families (whole seconds since the start),
  // then counters, gauges and histograms, each sorted by name and series by encoded labels, then
  // the adapter states when any is set.
  std::string Render(base::Time now) const;

  // Answers any request 200 with Render of clock's now, as "text/plain; version=0.0.4;
  // charset=utf-8". The registry and clock must outlive the handler.
  httpserver::Handler Handler(base::Clock& clock = base::RealClock()) const;

 private:
  struct Histogram {
    std::vector<double> Bounds;
    std::vector<uint64_t> Counts;  // one per bound, that bucket alone (not cumulative)
    double Sum = 0;
    uint64_t Count = 0;  // every observation, those above the last bound included
  };
  // Encoded label set -> cell. std::map keeps nodes in place, so a cell's address is stable.
  template <typename Cell>
  using Series = std::map<std::string, Cell, std::less<>>;

  std::atomic<uint64_t>& CounterCell(const std::string& name, const Labels& labels);
  std::atomic<int64_t>& GaugeCell(const std::string& name, const Labels& labels);

  const base::Time started_at_;
  mutable std::shared_mutex mu_;  // guards the tables, not the atomic cells' values
  std::map<std::string, Series<std::atomic<uint64_t>>, std::less<>> counters_;
  std::map<std::string, Series<std::atomic<int64_t>>, std::less<>> gauges_;
  std::map<std::string, Series<Histogram>, std::less<>> histograms_;
  std::map<std::string, std::string, std::less<>> adapter_states_;
};

}  // namespace torvelin::metrics
