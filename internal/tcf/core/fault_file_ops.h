#pragma once
// Test implementation of FileOps: every call is reported to on_call (as "sync", "close" or
// "dir <rel>") and a chosen one fails with fail_with, or kills the process (SIGKILL) when kill is
// set, before it is carried out.

#include <signal.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/tcf/core/file_ops.h"

namespace torvelin::tcf::testutil {

class FaultFileOps : public FileOps {
 public:
  // The call to fail or stop at: "sync", "close" or "dir"; empty: none.
  std::string FaultAt;
  base::Error FailWith;
  bool Kill = false;
  std::function<void(std::string_view call)> OnCall;

  base::Error SyncFile(platform::File& file) override {
    if (base::Error err = Step("sync", "sync")) return err;
    return FileOps::SyncFile(file);
  }
  base::Error CloseFile(platform::File& file) override {
    if (base::Error err = Step("close", "close")) return err;
    return FileOps::CloseFile(file);
  }
  // Where an append lets go of its log: the step "close" as well.
  base::Error ReleaseFile(platform::File& file) override {
    if (base::Error err = Step("close", "close")) return err;
    return FileOps::ReleaseFile(file);
  }
  base::Error SyncDir(const privatefs::Root& root, std::string_view rel) override {
    if (base::Error err = Step("dir", "dir " + std::string(rel))) return err;
    return FileOps::SyncDir(root, rel);
  }

 private:
  base::Error Step(std::string_view op, const std::string& call) {
    if (OnCall) OnCall(call);
    if (FaultAt != op) return {};
    if (Kill) ::raise(SIGKILL);
    return FailWith;
  }
};

}  // namespace torvelin::tcf::testutil
