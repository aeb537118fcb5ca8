/*
 * Keeps named counters, gauges and histograms in memory and writes them out as Prometheus text. A
 * series is found by its metric name and then by its encoded label string, which doubles as the
 * text printed between the braces, so labels are escaped once on update and reused when rendering.
 * One shared mutex guards the maps: updates and registration take it exclusively, while a render
 * takes it shared. Counter and gauge values are atomics changed after that lock is released,
 * whereas histograms are changed entirely under it.
 */
#include "internal/metrics/metrics.h"

#include <mutex>
#include <utility>

#include "internal/base/float_format.h"
#include "internal/base/text.h"

namespace torvelin::metrics {
namespace {

// "k1=\"v1\",k2=\"v2\"" in key order; "" for no labels.
std::string EncodeLabels(const Labels& labels) {
  // Serves as the map key of a series, so equal label sets must encode to equal text. Values are
  // escaped here but keys are copied as they are, so a key must already be a legal label name.
  std::string out;
  for (const auto& [k, v] : labels) {
    if (!out.empty()) out += ',';
    out += k;
    out += "=\"";
    out += EscapeLabelValue(v);
    out += '"';
  }
  return out;
}

// The labels arrive already encoded and escaped. Empty labels leave out the braces altogether.
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::string& labels, std::string_view value) {
  out += name;
  out += suffix;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += HelpFor(name);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

std::string_view HelpFor(std::string_view name) {
  // Built on the first call. Keys and texts are views of string literals, so the returned view
  // stays valid for the life of the program. A new metric without an entry here still renders,
  // with the generic text.
  static const std::map<std::string_view, std::string_view> kHelp = {
      {"queue_depth", "Number of artifacts pending import."},
      {"conflict_count", "Currently unresolved conflict count."},
      {"torvelin_paused", "1 if sync is paused (global or per-adapter), 0 otherwise."},
      {"store_size_bytes", "Approximate on-disk size of the canonical store, in bytes."},
      {"store_events_total", "Total number of events held in the canonical store."},
      {"adapter_errors_total", "Total adapter operation errors since daemon start, by adapter."},
      {"sync_latency_seconds",
       "Import-to-fan-out materialization latency per synced artifact, in seconds."},
      {"torvelin_events_total", "Total TCF events processed by the daemon, by kind and direction."},
      {"daemon_uptime_seconds", "Time since the daemon started, in seconds."},
      {"torvelin_conflicts_total", "Total conflicts detected since daemon start."},
      {"torvelin_pending_projects",
       "Number of staged project-scope artifacts whose project ID isn't linked locally."},
      {"adapter_events_inbound_total",
       "Total TCF events imported from agents into the canonical store, by adapter."},
      {"adapter_events_outbound_total",
       "Total TCF events materialized out to agents (fan-out), by adapter."},
      {"torvelin_conflicts_unresolved", "Currently unresolved conflict count."},
  };
  auto it = kHelp.find(name);
  return it == kHelp.end() ? std::string_view("Torvelin metric.") : it->second;
}

// The backslash has to be escaped as well as the quote and the line feed: otherwise a value
// holding a backslash followed by the letter n would read back as a line feed.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string FormatFloat(double v) { return base::FormatFloat(v, 'g'); }

Registry::Registry(base::Time started_at) : started_at_(started_at) {}

// Creates the family with no series, so its HELP and TYPE lines appear before the first update.
// Registering again leaves existing series alone, and updates work without registration because
// they create the family themselves.
void Registry::RegisterCounter(const std::string& name) {
  std::unique_lock lock(mu_);
  counters_.try_emplace(name);
}

void Registry::RegisterGauge(const std::string& name) {
  std::unique_lock lock(mu_);
  gauges_.try_emplace(name);
}

void Registry::RegisterHistogram(const std::string& name) {
  std::unique_lock lock(mu_);
  histograms_.try_emplace(name);
}

// Finds or creates the cell, starting at zero. Callers use the reference after the lock is gone,
// so a cell must keep its address once made; removing or relocating series would break them.
std::atomic<uint64_t>& Registry::CounterCell(const std::string& name, const Labels& labels) {
  std::string key = EncodeLabels(labels);
  std::unique_lock lock(mu_);
  return counters_[name].try_emplace(std::move(key)).first->second;
}

std::atomic<int64_t>& Registry::GaugeCell(const std::string& name, const Labels& labels) {
  std::string key = EncodeLabels(labels);
  std::unique_lock lock(mu_);
  return gauges_[name].try_emplace(std::move(key)).first->second;
}

void Registry::IncCounter(const std::string& name, const Labels& labels) {
  AddCounter(name, 1, labels);
}

void Registry::AddCounter(const std::string& name, uint64_t delta, const Labels& labels) {
  // Relaxed order is enough because the addition itself is atomic and no other data is published
  // through the counter.
  CounterCell(name, labels).fetch_add(delta, std::memory_order_relaxed);
}

void Registry::SetGauge(const std::string& name, int64_t value, const Labels& labels) {
  GaugeCell(name, labels).store(value, std::memory_order_relaxed);
}

void Registry::ObserveHistogram(const std::string& name, double value, const Labels& labels) {
  std::string key = EncodeLabels(labels);
  std::unique_lock lock(mu_);
  // A new series starts with empty vectors, so the bounds and the zeroed counts must be filled in
  // before the loop below.
  auto [it, made] = histograms_[name].try_emplace(std::move(key));
  Histogram& h = it->second;
  if (made) {
    h.Bounds = kDefaultBounds;
    h.Counts.assign(h.Bounds.size(), 0);
  }
  // Each observation goes into the first bucket whose bound is not below it, and Render does the
  // summing. With bounds 1, 5 and 10, the values 3 and 7 give counts 0, 1, 1. A value above the
  // last bound lands in no bucket and shows up just in Sum and Count.
  for (size_t i = 0; i < h.Bounds.size(); ++i) {
    if (value <= h.Bounds[i]) {
      ++h.Counts[i];
      break;
    }
  }
  h.Sum += value;
  ++h.Count;
}

void Registry::SetAdapterState(const std::string& adapter, const std::string& state) {
  std::unique_lock lock(mu_);
  // One state is kept per adapter, so the line of the previous state disappears from the output
  // instead of dropping to 0.
  adapter_states_[adapter] = state;
}

std::string Registry::Render(base::Time now) const {
  // Held for the whole render, so no series is added and no histogram changes midway. Counters and
  // gauges may still move, as their cells are written outside the lock.
  std::shared_lock lock(mu_);
  std::string out;
  // Whole seconds, cut toward zero.
  const std::string uptime = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(now.Sub(started_at_)).count());
  AppendFamilyHeader(out, "daemon_uptime_seconds", "gauge");
  AppendSample(out, "daemon_uptime_seconds", "", "", uptime);
  // Same value under a second name. The header is written by hand because HelpFor has no entry for
  // this name.
  out +=
      "# HELP torvelin_uptime_seconds Time since the daemon started.\n"
      "# TYPE torvelin_uptime_seconds gauge\n";
  AppendSample(out, "torvelin_uptime_seconds", "", "", uptime);

  for (const auto& [name, series] : counters_) {
    AppendFamilyHeader(out, name, "counter");
    for (const auto& [labels, cell] : series) {
      AppendSample(out, name, "", labels, std::to_string(cell.load(std::memory_order_relaxed)));
    }
  }
  for (const auto& [name, series] : gauges_) {
    AppendFamilyHeader(out, name, "gauge");
    for (const auto& [labels, cell] : series) {
      AppendSample(out, name, "", labels, std::to_string(cell.load(std::memory_order_relaxed)));
    }
  }
  for (const auto& [name, series] : histograms_) {
    AppendFamilyHeader(out, name, "histogram");
    for (const auto& [labels, h] : series) {
      // The le label follows the series' own labels, so a comma is needed when there are some.
      const std::string prefix = labels.empty() ? std::string() : labels + ",";
      uint64_t running = 0;
      for (size_t i = 0; i < h.Bounds.size(); ++i) {
        // Buckets are cumulative in the output: stored counts 0, 1, 1 print as 0, 1, 2.
        running += h.Counts[i];
        AppendSample(out, name, "_bucket", prefix + "le=\"" + FormatFloat(h.Bounds[i]) + "\"",
                     std::to_string(running));
      }
      // Taken from Count, not from the running sum, so that values above the last bound are
      // included.
      AppendSample(out, name, "_bucket", prefix + "le=\"+Inf\"", std::to_string(h.Count));
      AppendSample(out, name, "_sum", labels, FormatFloat(h.Sum));
      AppendSample(out, name, "_count", labels, std::to_string(h.Count));
    }
  }
  if (!adapter_states_.empty()) {
    out +=
        "# HELP torvelin_adapter_state Adapter state (1 = the labeled state is currently "
        "active).\n"
        "# TYPE torvelin_adapter_state gauge\n";
    for (const auto& [adapter, state] : adapter_states_) {
      out += "torvelin_adapter_state{name=" + base::Quote(adapter) +
             ",state=" + base::Quote(state) + "} 1\n";
    }
  }
  return out;
}

httpserver::Handler Registry::Handler(base::Clock& clock) const {
  // Captures the registry and the clock by reference, so both must outlive the handler.
  return [this, &clock](httpserver::ResponseWriter& w, httpserver::Request&) {
    // Render has released the lock by the time the body is sent, so a slow client does not hold up
    // updates.
    std::string body = Render(clock.Now());
    w.Headers().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(body);  // a client gone mid-answer is not this registry's failure
  };
}

}  // namespace torvelin::metrics
