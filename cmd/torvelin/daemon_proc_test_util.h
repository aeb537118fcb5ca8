#pragma once
// Test support for tests that start the built program as a daemon: polling for a condition,
// reading a file the daemon wrote, and the started process, killed and reaped when it goes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/file_util.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"
#include "internal/plugin/remotemanifest/signer_test_util.h"
#include "internal/plugin/truststate/store.h"

namespace torvelin::cli {

// Installs the plug-in double at exe, signs it with the test key (edits: the release's one change)
// and pins it under trust_dir as `remote install` pins it.
inline void InstallPinnedRemotePlugin(const std::string& source, const std::string& exe,
                                      const std::string& trust_dir,
                                      const std::string& edits = "{}") {
  plugin::remotemanifest::testutil::InstallExecutable(source, exe);
  const auto& trust = plugin::compiledtrust::ProgramTrust();
  auto release = plugin::remotemanifest::testutil::SignRelease(exe, "v2", trust.Names, edits);
  auto verified = plugin::compiledtrust::VerifyWithCompiledTrust(exe, trust);
  ASSERT_TRUE(verified.has_value()) << verified.error().Message();
  plugin::truststate::Store pins(trust_dir);
  auto pinned = pins.Accept(exe, *verified, plugin::compiledtrust::TrustPolicy(trust),
                            {false, 1, 1, release.InventorySHA256});
  ASSERT_TRUE(pinned.has_value()) << pinned.error().Message();
}

// Polls cond every 20 ms until it holds or the deadline passes.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

inline std::string ReadOr(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : std::string();
}

// A started daemon; killed and reaped when it goes, unless reaped already.
struct DaemonProc {
  pid_t PID = -1;
  std::string ErrPath;
  int Status = 0;
  bool Reaped = false;

  // Waits (with a deadline) for the process to end; false when it did not.
  bool Wait(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return Eventually(
        [&] {
          if (Reaped) return true;
          if (waitpid(PID, &Status, WNOHANG) == PID) Reaped = true;
          return Reaped;
        },
        deadline);
  }
  // SIGTERM, then true for a clean exit.
  bool Stop() {
    if (kill(PID, SIGTERM) != 0 || !Wait(std::chrono::seconds(30))) return false;
    return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
  }
  std::string Err() const { return ReadOr(ErrPath); }
  ~DaemonProc() {
    if (PID > 0 && !Reaped) {
      kill(PID, SIGKILL);
      waitpid(PID, &Status, 0);
    }
  }
};

}  // namespace torvelin::cli
