#include "internal/daemon/native_restore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/daemon/control.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using namespace std::chrono_literals;

// The command's wait for the daemon's answer to "native-restore": as long as the restore takes
// (past the 5 s other commands are given), and only until the caller stops waiting; a failure
// after the connection is told apart from no connection at all.
TEST(NativeRestoreControlTest, WaitsForTheAnswerUntilStopped) {
  testing::TempDir tmp;
  const std::string sock = tmp.Join("torvelind.sock");
  ControlServer server(sock, StatusInfo{}, nullptr);
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  server.SetNativeRestorer([&](const base::Context&, const std::string& id,
                               const std::string& agent) -> base::Result<base::RawJSON> {
    ++calls;
    if (id == "slow") {
      // A restore longer than any fixed client deadline of a few seconds.
      std::this_thread::sleep_for(5500ms);
    } else {
      while (!release.load()) std::this_thread::sleep_for(10ms);
    }
    return base::RawJSON{"{\"preRestoreDir\":\"/p/" + id + "-" + agent + "\",\"files\":[]}"};
  });
  ASSERT_FALSE(server.Start());

  Request req;
  req.Command = "native-restore";
  req.BackupID = "slow";
  req.Agent = "codex";
  CommandExchange slow = SendCommandContext(base::Background(), sock, req);
  ASSERT_TRUE(slow.Result.has_value()) << slow.Result.error().Message();
  EXPECT_TRUE(slow.Connected);
  EXPECT_TRUE(slow.Result->OK);
  EXPECT_EQ(slow.Result->Data.Find("preRestoreDir")->AsString(), "/p/slow-codex");

  // Stopping the wait leaves the daemon's restore running; the caller knows it got through.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  req.BackupID = "held";
  std::thread stopper([&, cancel = cancel] {
    while (calls.load() < 2) std::this_thread::sleep_for(5ms);
    cancel();
  });
  CommandExchange stopped = SendCommandContext(ctx, sock, req);
  stopper.join();
  ASSERT_FALSE(stopped.Result.has_value());
  EXPECT_TRUE(stopped.Connected);
  EXPECT_TRUE(base::Is(stopped.Result.error(), base::ErrCanceled));
  release = true;

  CommandExchange none = SendCommandContext(base::Background(), tmp.Join("absent.sock"), req);
  EXPECT_FALSE(none.Result.has_value());
  EXPECT_FALSE(none.Connected);
  server.Stop();
}

}  // namespace
}  // namespace torvelin::daemon
