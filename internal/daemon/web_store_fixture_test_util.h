#pragma once
// A canonical store in a temporary folder for the web accessors' tests, with records and events
// made by the test: fixed IDs and times, every event appended through the store.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/sync/orchestrator.h"
#include "internal/syncgate/gate.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon::testutil {

// 2026-03-01T10:00:00Z plus n seconds.
inline base::Time At(int n) { return base::Time::Unix(1772359200 + n, 0); }
inline std::string ArtifactID(int n) { return fmt::format("01954a00-0000-7000-8000-{:012x}", n); }

struct WebStore {
  testing::TempDir Tmp;
  tcf::Store Store{Tmp.Join("store")};
  int NextEvent = 1;

  WebStore() { EXPECT_FALSE(Store.Init()); }

  // A record of kind (scope global, created and updated at `at`) written as given.
  tcf::Artifact Record(std::string_view kind, int id, const std::string& name,
                       const std::string& source_path, int at) {
    tcf::Artifact a;
    a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    a.ArtifactID = ArtifactID(id);
    a.Kind = std::string(kind);
    a.Scope = tcf::kScopeGlobal;
    a.Name = name;
    a.SourcePath = source_path;
    a.CreatedAt = At(at);
    a.UpdatedAt = At(at);
    return a;
  }
  void Write(const tcf::Artifact& a) { EXPECT_FALSE(Store.WriteArtifact(a)) << a.ArtifactID; }
  // The record file as the store writes it, without the flushes (many records, quickly).
  void WriteQuickly(const tcf::Artifact& a) {
    const std::string path = Store.Root() + "/" + tcf::ArtifactRel(a.Kind, a.ArtifactID);
    EXPECT_FALSE(base::MkdirAll(base::filepath::Dir(path), 0700));
    testing::WriteFileOrDie(path, *base::EncodeJson(a, base::JsonWriteOptions{.Indent = true}));
  }

  // Appends one event on main after the artifact's newest one; returns it as stored.
  tcf::Event Append(std::string_view kind, const tcf::Artifact& a, const std::string& type, int at,
                    const std::string& device, const std::string& agent,
                    base::RawJSON payload = {}) {
    tcf::Event ev;
    ev.EventID = fmt::format("01954b00-0000-7000-8000-{:012x}", NextEvent++);
    ev.ArtifactID = a.ArtifactID;
    ev.Type = type;
    ev.Timestamp = At(at);
    ev.Provenance = tcf::Provenance{device, agent, "unknown", "1", ""};
    ev.Payload = std::move(payload);
    auto head = Store.HeadHash(kind, a.ArtifactID);
    ev.ParentHash = head ? *head : "";
    EXPECT_FALSE(Store.AppendEvent(kind, ev)) << ev.EventID;
    auto events = Store.ReadEvents(kind, a.ArtifactID);
    return events && !events->empty() ? events->back() : ev;
  }
};

// A sync engine without adapters over the fixture's store, with this device's identifier and
// the fan-out switches of gate.
inline std::unique_ptr<syncd::Orchestrator> NewEngine(WebStore& ws, const std::string& device,
                                                      syncgate::Config gate) {
  EXPECT_FALSE(base::MkdirAll(ws.Tmp.Join("w"), 0700));
  syncd::Config ecfg;
  ecfg.Dir = ws.Tmp.Join("w");
  ecfg.Store = &ws.Store;
  ecfg.SyncGate = syncgate::New(std::move(gate));
  ecfg.LocalDeviceID = device;
  auto e = syncd::Orchestrator::NewOrchestrator(std::move(ecfg));
  EXPECT_TRUE(e);
  return e ? std::move(*e) : nullptr;
}

// A conversation payload of text turns (role, text).
inline base::RawJSON Turns(const std::vector<std::pair<std::string, std::string>>& turns) {
  tcf::ConversationPayload p;
  p.Format = tcf::kFormatConversationV1;
  int n = 0;
  for (const auto& [role, text] : turns) {
    tcf::ConversationEvent e;
    e.Type = "turn";
    e.Role = role;
    e.Timestamp = At(n++);
    e.Content = {tcf::ContentBlock{"text", text, ""}};
    p.Events.push_back(e);
  }
  return *tcf::EncodePayload(p);
}

inline base::RawJSON Memory(const std::string& text) {
  return *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, text});
}

}  // namespace torvelin::daemon::testutil
