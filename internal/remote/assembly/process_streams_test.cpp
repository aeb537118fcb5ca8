#include "internal/remote/assembly/process_streams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/remote/assembly/runner_test_util.h"

namespace torvelin::remote::assembly {
namespace {

using std::chrono::seconds;

constexpr char kRetry[] =
    "relay: inbound push failed stream=s err=remote: daemon requested delivery retry";
constexpr char kEvent[] = "relay: scheduler: realtime inbound event ns=n";

// What the writer logged: each entry as "msg|line" or "msg|class|count".
std::vector<std::string> Logged(const base::CapturingLogger& log) {
  std::vector<std::string> out;
  for (const base::LogEntry& e : log.Entries()) {
    std::string s = e.Msg;
    for (const base::LogAttr& a : e.Attrs) s += "|" + testutil::AttrText(e, a.Key);
    out.push_back(s);
  }
  return out;
}

TEST(StderrLogWriterTest, OneEntryPerWriteAndOneTrailingNewlineRemoved) {
  EXPECT_EQ(RemoteStderrDiagnosticClass(kRetry), "inbound-delivery-retry");
  EXPECT_EQ(RemoteStderrDiagnosticClass(kEvent), "inbound-event");
  EXPECT_EQ(RemoteStderrDiagnosticClass("relay: inbound push failed err=timeout"), "");
  base::CapturingLogger log;
  StderrLogWriter w(&log);
  w.Write("\n");
  w.Write("");
  w.Write("two\nlines\n\n");
  EXPECT_EQ(Logged(log), std::vector<std::string>{"remote plugin stderr|two\nlines\n"});
  StderrLogWriter silent(nullptr);
  silent.Write("nothing logged, nothing fails\n");
}

// Ten classified lines inside one window log the first; the first line after it logs the count
// of the other nine, then itself. Both classes share the window; a clock that went back opens a
// new one at once.
TEST(StderrLogWriterTest, RetryChatterIsFoldedIntoOneSummaryPerWindow) {
  base::CapturingLogger log;
  base::FakeClock clock;
  StderrLogWriter w(&log, clock);
  for (int i = 0; i < 10; ++i) {
    w.Write(i % 2 == 0 ? std::string(kRetry) + "\n" : std::string(kEvent) + "\n");
    clock.Advance(seconds(5));
  }
  w.Write("plain line");  // never folded
  clock.Advance(seconds(15));
  w.Write(kEvent);
  EXPECT_EQ(Logged(log),
            (std::vector<std::string>{"remote plugin stderr|" + std::string(kRetry),
                                      "remote plugin stderr|plain line",
                                      "remote plugin stderr messages suppressed|inbound-event|9",
                                      "remote plugin stderr|" + std::string(kEvent)}));
  log.Clear();
  w.Write(kRetry);  // inside the new window
  clock.Set(clock.Now().Add(-seconds(1)));
  w.Write(kRetry);
  EXPECT_EQ(Logged(log), (std::vector<std::string>{
                             "remote plugin stderr messages suppressed|inbound-delivery-retry|1",
                             "remote plugin stderr|" + std::string(kRetry)}));
}

}  // namespace
}  // namespace torvelin::remote::assembly
