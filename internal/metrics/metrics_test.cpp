/*
 * Checks the metrics registry through the text it renders, and the two formatting helpers
 * directly. The registry tests each build a new one at the same fixed start time and hand Render a
 * chosen moment, or the handler a fake clock, so uptimes are exact. The single-threaded tests
 * compare whole texts or runs of lines, where family order, cumulative buckets and escapes show.
 * The concurrency test sets writers against readers, keeps some of the renders and, once the
 * threads have joined, passes them to promtool if it is installed.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"

namespace torvelin::metrics {
namespace {

const base::Time kStart = base::Time::Unix(1704067200, 0);

// The cast cuts to whole nanoseconds and Render rounds down to whole seconds, so After(0.9) shows
// an uptime of 0 and After(61.999) one of 61.
base::Time After(double seconds) {
  return base::Time::UnixNano(kStart.UnixNanos() + static_cast<int64_t>(seconds * 1e9));
}

// The families a daemon registers at start, in its order.
void Seed(Registry& reg) {
  // Registering makes families without series. The order here differs from the rendered one, which
  // sorts names within each type.
  for (const char* c :
       {"adapter_events_inbound_total", "adapter_events_outbound_total", "adapter_errors_total"}) {
    reg.RegisterCounter(c);
  }
  for (const char* g :
       {"store_size_bytes", "store_events_total", "conflict_count", "queue_depth"}) {
    reg.RegisterGauge(g);
  }
  reg.RegisterHistogram("sync_latency_seconds");
}

// The uptime families lead, then the counters by name, so adapter_errors_total comes first
// although Seed registers it last. The text stops after the first gauge; the test appends the
// rest.
const char kSeededHeader[] =
    "# HELP daemon_uptime_seconds Time since the daemon started, in seconds.\n"
    "# TYPE daemon_uptime_seconds gauge\n"
    "daemon_uptime_seconds 0\n"
    "# HELP torvelin_uptime_seconds Time since the daemon started.\n"
    "# TYPE torvelin_uptime_seconds gauge\n"
    "torvelin_uptime_seconds 0\n"
    "# HELP adapter_errors_total Total adapter operation errors since daemon start, by adapter.\n"
    "# TYPE adapter_errors_total counter\n"
    "# HELP adapter_events_inbound_total Total TCF events imported from agents into the canonical "
    "store, by adapter.\n"
    "# TYPE adapter_events_inbound_total counter\n"
    "# HELP adapter_events_outbound_total Total TCF events materialized out to agents (fan-out), "
    "by adapter.\n"
    "# TYPE adapter_events_outbound_total counter\n"
    "# HELP conflict_count Currently unresolved conflict count.\n"
    "# TYPE conflict_count gauge\n";

TEST(MetricsRenderTest, FreshlySeededRegistry) {
  Registry reg(kStart);
  Seed(reg);
  // Comparing the whole text also shows what must be absent: sample lines for families without
  // series, and the adapter state family while no state is set.
  EXPECT_EQ(reg.Render(After(0.9)),
            std::string(kSeededHeader) +
                "# HELP queue_depth Number of artifacts pending import.\n"
                "# TYPE queue_depth gauge\n"
                "# HELP store_events_total Total number of events held in the canonical store.\n"
                "# TYPE store_events_total gauge\n"
                "# HELP store_size_bytes Approximate on-disk size of the canonical store, in "
                "bytes.\n"
                "# TYPE store_size_bytes gauge\n"
                "# HELP sync_latency_seconds Import-to-fan-out materialization latency per synced "
                "artifact, in seconds.\n"
                "# TYPE sync_latency_seconds histogram\n");
}

TEST(MetricsRenderTest, SamplesLabelsAndAdapterStates) {
  Registry reg(kStart);
  Seed(reg);
  reg.SetGauge("queue_depth", 3);
  // 0.3 lies above 0.25 and goes to the 0.5 bucket; 12 exceeds the last bound, 10, and reaches
  // only the sum and the count.
  reg.ObserveHistogram("sync_latency_seconds", 0.3);
  reg.ObserveHistogram("sync_latency_seconds", 12);
  reg.ObserveHistogram("sync_latency_seconds", 0.1);  // exactly a bound: that bound's bucket
  reg.IncCounter("adapter_errors_total", {{"adapter", "codex"}});
  // Same name and labels as the increment before, so it adds to that cell: 1 + 4 gives the 5
  // expected below.
  reg.AddCounter("adapter_errors_total", 4, {{"adapter", "codex"}});
  // Insertion order of the pairs does not matter; the three escapes are applied.
  Labels one{{"b", "2"}, {"a", "q\"b\\n\nx"}};
  Labels two;
  two["a"] = "q\"b\\n\nx";
  two["b"] = "2";
  // Both label sets hold equal pairs and encode to the same key, so the two increments meet in one
  // series with the value 2.
  reg.IncCounter("odd_total", one);
  reg.IncCounter("odd_total", two);
  reg.SetGauge("below_zero", -7);
  reg.SetAdapterState("codex", "watching");
  reg.SetAdapterState("claude-code", "paused \"by\" user");

  const std::string text = reg.Render(After(61.999));
  EXPECT_NE(text.find("daemon_uptime_seconds 61\n"), std::string::npos);
  EXPECT_NE(text.find("torvelin_uptime_seconds 61\n"), std::string::npos);
  EXPECT_NE(text.find("adapter_errors_total{adapter=\"codex\"} 5\n"), std::string::npos);
  EXPECT_NE(text.find("# HELP odd_total Torvelin metric.\n# TYPE odd_total counter\n"
                      "odd_total{a=\"q\\\"b\\\\n\\nx\",b=\"2\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("below_zero -7\n"), std::string::npos);
  // The leading line feed ties the match to the start of a line, so a longer name ending in
  // queue_depth could not satisfy it.
  EXPECT_NE(text.find("\nqueue_depth 3\n"), std::string::npos);
  // Rendered buckets are cumulative though the registry stores each one alone: 0.1 counts from le
  // 0.1 on, 0.3 from le 0.5 on, and 12 only in +Inf, which therefore equals the count. The sum is
  // 0.3 + 12 + 0.1.
  EXPECT_NE(text.find("sync_latency_seconds_bucket{le=\"0.05\"} 0\n"
                      "sync_latency_seconds_bucket{le=\"0.1\"} 1\n"
                      "sync_latency_seconds_bucket{le=\"0.25\"} 1\n"
                      "sync_latency_seconds_bucket{le=\"0.5\"} 2\n"
                      "sync_latency_seconds_bucket{le=\"1\"} 2\n"
                      "sync_latency_seconds_bucket{le=\"2.5\"} 2\n"
                      "sync_latency_seconds_bucket{le=\"5\"} 2\n"
                      "sync_latency_seconds_bucket{le=\"10\"} 2\n"
                      "sync_latency_seconds_bucket{le=\"+Inf\"} 3\n"
                      "sync_latency_seconds_sum 12.4\n"
                      "sync_latency_seconds_count 3\n"),
            std::string::npos)
      << text;
  // Matching at the end shows that nothing follows the adapter states. They are sorted by adapter,
  // so claude-code precedes codex although it was set later.
  EXPECT_TRUE(text.ends_with(
      "# HELP torvelin_adapter_state Adapter state (1 = the labeled state is currently active).\n"
      "# TYPE torvelin_adapter_state gauge\n"
      "torvelin_adapter_state{name=\"claude-code\",state=\"paused \\\"by\\\" user\"} 1\n"
      "torvelin_adapter_state{name=\"codex\",state=\"watching\"} 1\n"))
      << text;

  // A labelled histogram series puts its labels before le.
  reg.ObserveHistogram("by_agent_seconds", 0.003, {{"agent", "kilo"}});
  EXPECT_NE(reg.Render(kStart).find("by_agent_seconds_bucket{agent=\"kilo\",le=\"0.005\"} 1\n"),
            std::string::npos);
}

TEST(MetricsRenderTest, FloatTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double V;
    const char* Want;
  } cases[] = {{1e-05, "1e-05"},   {1e+06, "1e+06"}, {0.005, "0.005"},
               {2.5, "2.5"},       {10, "10"},       {123456, "123456"},
               {0.0001, "0.0001"}, {0.3, "0.3"},     {std::nan(""), "NaN"},
               {inf, "+Inf"},      {-inf, "-Inf"}};
  // Exponents -4 and 5 are the last plain ones: 0.0001 and 123456 stay plain, while 1e-05 and
  // 1e+06 change form.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.V), c.Want) << c.Want;
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd\te"), "a\\\\b\\\"c\\nd\te");
}

// Whether text is a well-formed exposition: comment lines of the two kinds, samples of a name,
// optional labels and a value; no line without its line feed.
bool WellFormed(const std::string& text, std::string* why) {
  if (!text.ends_with('\n')) {
    *why = "no final line feed";
    return false;
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    // The last space is the separator, because a label value may itself contain spaces. Both sides
    // of it must be non-empty; a blank line has no space and fails too.
    const size_t space = line.rfind(' ');
    if (space == std::string::npos || space == 0 || space + 1 == line.size()) {
      *why = line;
      return false;
    }
  }
  return true;
}

// Gives 0 for a series that is not there yet, so a reader that renders before the first write
// starts its comparisons from zero. The 2 added to the offset skips the line feed and the space
// around the sample name.
uint64_t SampleValue(const std::string& text, const std::string& sample) {
  const size_t at = text.find("\n" + sample + " ");
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + sample.size() + 2));
}

TEST(MetricsConcurrencyTest, RendersStayWellFormedAndCountsNeverGoDown) {
  Registry reg(kStart);
  Seed(reg);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      // Eight writers share three agents, so each series has several writers at once; agent0
      // belongs to threads 0, 3 and 6.
      const std::string agent = "agent" + std::to_string(t % 3);
      for (int i = 0; !stop.load(); ++i) {
        reg.IncCounter("adapter_events_inbound_total", {{"adapter", agent}});
        // Values run from 0 to 13.93, so every bucket is reached and some observations pass the
        // last bound.
        reg.ObserveHistogram("sync_latency_seconds", (i % 200) * 0.07, {{"adapter", agent}});
        reg.SetGauge("queue_depth", i);
      }
    });
  }
  std::vector<std::string> samples;
  std::mutex samples_mu;
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      uint64_t last_count = 0;
      uint64_t last_inbound = 0;
      for (int i = 0; i < 300; ++i) {
        const std::string text = reg.Render(kStart);
        std::string why;
        // A fatal assertion in a lambda returns from the lambda alone: this reader ends, and the
        // main thread still joins it.
        ASSERT_TRUE(WellFormed(text, &why)) << why;
        const uint64_t count = SampleValue(text, "sync_latency_seconds_count{adapter=\"agent0\"}");
        const uint64_t inf =
            SampleValue(text, "sync_latency_seconds_bucket{adapter=\"agent0\",le=\"+Inf\"}");
        const uint64_t inbound =
            SampleValue(text, "adapter_events_inbound_total{adapter=\"agent0\"}");
        // Both numbers come from one Render, which holds the read lock, while an observation
        // changes bucket and count under the write lock.
        EXPECT_EQ(count, inf);  // a series is never seen half updated
        EXPECT_GE(count, last_count);
        // The inbound counter is compared only with this reader's previous render, not with the
        // histogram count: its increment happens outside the lock and may show before or after.
        EXPECT_GE(inbound, last_inbound);
        last_count = count;
        last_inbound = inbound;
        // Keeps renders 0, 60, 120, 180 and 240 of each reader, ten in all. Both readers append to
        // the vector, hence the mutex.
        if (i % 60 == 0) {
          std::lock_guard lock(samples_mu);
          samples.push_back(text);
        }
      }
    });
  }
  // Readers finish by themselves, writers only once stop is set. Joining the writers first would
  // wait forever.
  for (auto& r : readers) r.join();
  stop.store(true);
  for (auto& w : writers) w.join();

  // The skip returns from the test, so it has to come after the joins: destroying a joinable
  // thread terminates the process.
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool missing";
  testing::TempDir tmp;
  for (size_t i = 0; i < samples.size(); ++i) {
    const std::string path = tmp.Join("m" + std::to_string(i) + ".txt");
    testing::WriteFileOrDie(path, samples[i]);
    std::string out;
    // store_events_total is a gauge with a counter's suffix; it has no samples here, and the
    // lint looks at families with samples only.
    EXPECT_EQ(testing::RunCommand("promtool check metrics < '" + path + "' 2>&1", &out), 0) << out;
  }
}

TEST(MetricsHandlerTest, AnswersAnyRequestWithTheExposition) {
  // The handler takes its time from this clock, so five seconds after the start gives an uptime of
  // exactly 5.
  base::FakeClock clock(After(5));
  Registry reg(kStart);
  reg.RegisterGauge("queue_depth");
  auto handler = reg.Handler(clock);
  for (const char* method : {"GET", "POST", "DELETE"}) {
    httpserver::Recorder rec;
    httpserver::Request req;
    req.Method = method;
    handler(rec, req);
    EXPECT_EQ(rec.Status(), 200);
    EXPECT_EQ(rec.SentHeaders().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(rec.Body().find("daemon_uptime_seconds 5\n"), std::string::npos) << rec.Body();
  }
}

}  // namespace
}  // namespace torvelin::metrics
