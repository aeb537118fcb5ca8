#pragma once
// Devices of one account for the inbound tests: each an engine in the signed mode over its own
// store and one agent that keeps every kind, with the account's roster.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/file_util.h"
#include "internal/remote/bridge/forward_test_util.h"
#include "internal/remote/bridge/recording_publisher.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/sync/fake_adapter_test_util.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/ids.h"
#include "testing/temp_dir.h"

namespace torvelin::syncd::testutil {

using torvelin::testing::TempDir;

// An agent that keeps every kind: "<dir>/<kind>/<id>" holds the artifact's newest content, and a
// conversation becomes a session; each write is counted per artifact.
class AllKindsAgent : public testutil::StubAdapter, public adapter::ConversationSessionTarget {
 public:
  AllKindsAgent(std::string name, std::string dir) : StubAdapter(std::move(name)), dir_(dir) {}
  adapter::Capabilities Capabilities() const override {
    adapter::Capabilities c = StubAdapter::Capabilities();
    c.Artifacts.Memory = c.Artifacts.Skill = c.Artifacts.Tool = c.Artifacts.Conversation = true;
    return c;
  }
  base::Result<std::optional<std::string>> NativePath(const tcf::Artifact& a,
                                                      const std::string&) override {
    return std::optional<std::string>(dir_ + "/" + a.Kind + "/" + a.ArtifactID);
  }
  base::Error Export(const base::Context&, tcf::Store& store, const std::string& id,
                     const std::string& dest) override {
    std::filesystem::create_directories(base::filepath::Dir(dest));
    for (std::string_view kind : tcf::kAllKinds) {
      auto last = store.LastEvent(kind, id);
      if (last && last->Found) {
        if (DuringExport) DuringExport();
        torvelin::testing::WriteFileOrDie(dest, last->Header.Payload.Bytes);
      }
    }
    std::lock_guard lock(mu_);
    ++writes_[id];
    return {};
  }
  base::Result<adapter::SessionAnswer> MaterializeConversationSession(const tcf::Artifact& a,
                                                                      const tcf::Event&,
                                                                      const std::string&) override {
    std::lock_guard lock(mu_);
    ++writes_[a.ArtifactID];
    return adapter::SessionAnswer{"", true, ""};
  }
  // Runs between the export's read of the store and its write of the file.
  std::function<void()> DuringExport;

  int Writes(const std::string& id) {
    std::lock_guard lock(mu_);
    return writes_[id];
  }

 private:
  std::string dir_;
  std::mutex mu_;
  std::map<std::string, int> writes_;
};

// One device: an engine in the signed mode over one agent, with the account's roster. tweak
// changes the engine's settings before it starts.
struct Device {
  Device(TempDir& tmp, const std::string& name, const remote::wire::testutil::Account& account,
         const std::function<void(Config&)>& tweak = nullptr)
      : Keys(account.Device(name)) {
    const std::string root = tmp.Join(name);
    ::mkdir(root.c_str(), 0700);
    Store = std::make_unique<tcf::Store>(root + "/store");
    EXPECT_FALSE(Store->Init());
    Agent = std::make_shared<AllKindsAgent>("claude-code", root + "/agent");
    Rosters.Set("account", remote::bridge::testutil::AccountSnapshot(account));
    Config cfg;
    cfg.Dir = root;
    cfg.Store = Store.get();
    cfg.Adapters = {Agent};
    cfg.Clock = &Clock;
    cfg.LocalDeviceID = name;
    cfg.RequireEnvelopeV2 = true;
    cfg.VerifiedRosters = &Rosters;
    cfg.V2Identity = &Keys;
    if (tweak) tweak(cfg);
    auto o = Orchestrator::NewOrchestrator(std::move(cfg));
    EXPECT_TRUE(o) << (o ? "" : o.error().Message());
    if (o) Engine = std::move(*o);
    Engine->SetRemoteEventPublisher(&Published);
  }
  ~Device() {
    if (Engine) {
      EXPECT_FALSE(Engine->Close());
    }
  }
  // A change of the agent on this device, committed and forwarded.
  std::vector<remote::bridge::RemoteEvent> Change(const std::string& kind, const std::string& id,
                                                  base::RawJSON payload) {
    auto notes = testutil::AppendNote(
        *Store, {.ID = id,
                 .Kind = kind,
                 .Path = "",
                 .Name = "n",
                 .Payload = std::move(payload),
                 .Provenance = {Engine->LocalDeviceID(), "claude-code", "1", "1", ""},
                 .Created = Clock.Now(),
                 .At = Clock.Now()});
    EXPECT_TRUE(notes);
    Clock.Advance(std::chrono::seconds(1));
    Published.Clear();
    Engine->ForwardCommitted(id);
    return Published.Events();
  }

  base::FakeClock Clock{base::Time::Unix(1704067200, 0)};
  std::unique_ptr<tcf::Store> Store;
  std::shared_ptr<AllKindsAgent> Agent;
  remote::bridge::testutil::FakeRosters Rosters;
  remote::bridge::testutil::FakeKeys Keys;
  remote::bridge::testutil::RecordingPublisher Published;
  std::unique_ptr<Orchestrator> Engine;
};

}  // namespace torvelin::syncd::testutil
