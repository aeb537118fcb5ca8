/*
 * Lets a test run a real Outbox against its own temporary folder, with time and logging under the
 * test's control. The constructor only wires the settings; InitOrDie opens the store, WriteEntry
 * places an entry file without going through it, and Pending and Exists read the result back.
 */
#pragma once
// Shared fixture of the outbox tests: an outbox in a fresh folder on a fake clock, and builders of
// live and retained events.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json_record.h"
#include "internal/base/log.h"
#include "internal/remote/outbound/outbox.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound::testutil {

inline plugin::proto::RemoteEvent LiveEvent(const std::string& id, const std::string& ns = "ns-1") {
  plugin::proto::RemoteEvent ev;
  ev.NamespaceID = ns;
  ev.ArtifactID = "artifact-1";
  ev.EventID = id;
  ev.EventHash = std::string(64, 'a');
  ev.ParentHash = std::string(64, 'b');
  ev.Kind = "memory";
  ev.EventType = "update";
  ev.TS = base::Time::Unix(1704067200, 0);
  // The ID is part of the body, so events with different IDs also differ in their bytes; the two
  // hashes are the same for all of them.
  ev.Bytes.Bytes = R"({"ct":"sealed-)" + id + R"("})";
  ev.Seq = 1;
  ev.Origin = "device-1";
  ev.Lane = "live";
  return ev;
}

inline plugin::proto::RemoteEvent RetainedEvent(const std::string& id,
                                                const std::string& artifact = "artifact-1",
                                                size_t pad = 0) {
  plugin::proto::RemoteEvent ev = LiveEvent(id);
  ev.ArtifactID = artifact;
  ev.Lane = "retained";
  // The body is 9 + pad bytes long, so pad 100 gives 109; it replaces the live body and no longer
  // holds the ID.
  ev.Bytes.Bytes = R"({"ct":")" + std::string(pad, 'x') + R"("})";
  return ev;
}

class OutboxFixture : public ::testing::Test {
 protected:
  OutboxFixture() {
    box_.Root = Root();
    box_.Clock = &clock_;
    box_.Logger = &log_;
  }

  std::string Root() const { return dir_.Join("outbox"); }
  std::string Path(const std::string& rel) const { return Root() + "/" + rel; }
  bool Exists(const std::string& rel) const {
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    struct stat st;
    return ::lstat(Path(rel).c_str(), &st) == 0;
  }
  // The names of the pending entries (files named like entries), sorted.
  std::vector<std::string> Pending() const {
    std::vector<std::string> out;
    auto list = box_.List();
    // ASSERT_TRUE needs a void function, hence EXPECT_TRUE and the explicit return below.
    EXPECT_TRUE(list.has_value());
    if (!list) return out;
    for (const OutboxEntry& e : *list) out.push_back(e.Event.EventID);
    return out;
  }
  void InitOrDie() {
    // A failed assertion leaves only this helper; the calling test runs on.
    base::Error err = box_.Init();
    ASSERT_FALSE(err) << err.Message();
  }
  // Writes an entry file by hand, as an earlier run would have left it.
  void WriteEntry(uint64_t seq, const plugin::proto::RemoteEvent& ev) {
    OutboxEntry entry{2, seq, clock_.Now(), ev, IntentForEvent(ev)};
    auto data = base::EncodeJson(entry);
    ASSERT_TRUE(data.has_value());
    torvelin::testing::WriteFileOrDie(Path(OutboxFileName(seq, ev.EventID)), *data);
    // Sets the mode exactly, whatever the umask made of it at creation.
    ASSERT_EQ(::chmod(Path(OutboxFileName(seq, ev.EventID)).c_str(), 0600), 0);
  }

  // The outbox points to the clock and the logger, so box_ stays the last member: built after them
  // and destroyed before them.
  torvelin::testing::TempDir dir_;
  base::FakeClock clock_;
  base::CapturingLogger log_;
  mutable Outbox box_;
};

}  // namespace torvelin::remote::outbound::testutil
