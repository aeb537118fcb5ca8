#pragma once
// Fixtures shared by the store's tests: an initialised store in a fresh temporary directory,
// records and events with predictable contents, and plain-file access to what the store wrote.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"
#include "testing/proc_locks.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf::testutil {

// 2023-11-14T22:13:20Z plus n seconds: distinct, increasing event times.
inline base::Time TestTime(std::int64_t n) { return base::Time::Unix(1700000000 + n, 0); }

// A record as an importer writes it before the first event: empty head, no count.
inline Artifact NewRecord(std::string_view kind, std::string id = NewID(),
                          std::string name = "notes.md") {
  Artifact a;
  a.TcfSchemaVersion = kArtifactSchemaVersion;
  a.ArtifactID = std::move(id);
  a.Kind = std::string(kind);
  a.Scope = kScopeGlobal;
  a.Name = std::move(name);
  a.CreatedAt = TestTime(0);
  a.UpdatedAt = TestTime(0);
  return a;
}

// The compact JSON of a memory payload with the given content.
inline base::RawJSON MemoryPayloadJSON(std::string content) {
  auto raw = EncodePayload(MemoryPayload{kFormatMarkdown, std::move(content)});
  EXPECT_TRUE(raw.has_value());
  return raw ? *raw : base::RawJSON{};
}

// An event of the given type on branch ("" = main) with parent, a memory payload and a fresh
// identifier; its time is TestTime(seq).
inline Event NewEvent(std::string_view artifact_id, std::string_view type, std::string parent,
                      std::string_view branch = "", std::int64_t seq = 1) {
  Event ev;
  ev.EventID = NewID();
  ev.ArtifactID = std::string(artifact_id);
  ev.Type = std::string(type);
  ev.Timestamp = TestTime(seq);
  ev.Provenance = Provenance{"device-1", "claude-code", "1.2.3", "0.1.0", ""};
  if (type != kEventTypeFork && type != kEventTypeRedaction) {
    ev.Payload = MemoryPayloadJSON("content " + std::to_string(seq));
  }
  ev.ParentHash = std::move(parent);
  ev.Branch = std::string(branch);
  return ev;
}

// The hash the store computes for ev (its Hash member ignored).
inline std::string HashOf(const Event& ev) {
  auto h = ComputeHash(ev);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Message());
  return h ? *h : std::string();
}

// The payload HashedEvent gives an event unless told otherwise.
inline constexpr char kHashedEventPayload[] = R"({"format":"markdown","content":"x"})";

// An event with fixed artifact and provenance at Unix millisecond ms (0 = the zero time), its hash
// filled in: contents a test can write into a log file by hand.
inline Event HashedEvent(const std::string& id, std::int64_t ms,
                         const std::string& type = kEventTypeUpdate, const std::string& branch = "",
                         const std::string& payload = kHashedEventPayload) {
  Event ev;
  ev.EventID = id;
  ev.ArtifactID = "art";
  ev.Type = type;
  ev.Timestamp = ms == 0 ? base::Time() : base::Time::UnixNano(ms * 1000000);
  ev.Provenance = {.DeviceID = "dev",
                   .SourceAgent = "agent",
                   .AgentVersion = "1",
                   .AdapterVersion = "2",
                   .CausedBy = ""};
  ev.Payload.Bytes = payload;
  ev.Branch = branch;
  auto hash = ComputeHash(ev);
  EXPECT_TRUE(hash.has_value());
  ev.Hash = hash.value_or("");
  return ev;
}

// The event's log line, without its line feed.
inline std::string EventLine(const Event& ev) {
  auto line = MarshalEvent(ev);
  EXPECT_TRUE(line.has_value());
  return line.value_or("");
}

// The events' identifiers, in order.
inline std::vector<std::string> EventIDs(const std::vector<Event>& events) {
  std::vector<std::string> ids;
  for (const Event& ev : events) ids.push_back(ev.EventID);
  return ids;
}
inline std::vector<std::string> EventIDs(const std::vector<PagedEventHeader>& headers) {
  std::vector<std::string> ids;
  for (const PagedEventHeader& h : headers) ids.push_back(h.Header.EventID);
  return ids;
}

// Writes a log file of store by hand, creating the kind's folder (0700) when missing.
inline void WriteRawLog(const Store& store, std::string_view kind, std::string_view id,
                        const std::string& content) {
  const std::string dir = store.Root() + "/events/" + KindDir(kind);
  ASSERT_TRUE(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) << dir;
  ::torvelin::testing::WriteFileOrDie(store.Root() + "/" + EventsRel(kind, id), content);
}

using ::torvelin::testing::FlockWaiterOn;

// Runs body in n forked children (child i is given i), each as a separate process with its own
// Store on the same root, and waits for them. True when every child exited with status 0. A
// child ends with _exit(body(i) ? 0 : 1) and never returns into the test.
inline bool RunInChildren(int n, const std::function<bool(int)>& body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body(i) ? 0 : 1);
    if (pid < 0) return false;
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

// A store initialised on <tmp>/store.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Join("store");
    store_ = std::make_unique<Store>(root_);
    base::Error err = store_->Init();
    ASSERT_FALSE(err) << err.Message();
  }

  Store& GetStore() { return *store_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string LogPath(std::string_view kind, std::string_view id) const {
    return Path(EventsRel(kind, id));
  }
  std::string RecordPath(std::string_view kind, std::string_view id) const {
    return Path(ArtifactRel(kind, id));
  }

  // Writes a fresh record of kind and returns its identifier.
  std::string MakeArtifact(std::string_view kind = kKindMemory) {
    Artifact a = NewRecord(kind);
    base::Error err = store_->WriteArtifact(a);
    EXPECT_FALSE(err) << err.Message();
    return a.ArtifactID;
  }

  Artifact Record(std::string_view kind, std::string_view id) {
    auto rec = store_->ReadArtifact(kind, id);
    EXPECT_TRUE(rec.has_value()) << (rec ? "" : rec.error().Message());
    return rec ? *rec : Artifact{};
  }

  // Appends with the strict check and returns the new event's hash ("" after a failure).
  std::string Append(std::string_view kind, const Event& ev) {
    base::Error err = store_->AppendEvent(kind, ev);
    EXPECT_FALSE(err) << err.Message();
    return err ? std::string() : HashOf(ev);
  }

  // Appends n update events on main after parent; returns the hashes in order.
  std::vector<std::string> AppendChain(std::string_view kind, std::string_view id, int n,
                                       std::string parent = "") {
    std::vector<std::string> hashes;
    for (int i = 0; i < n; ++i) {
      Event ev = NewEvent(id, i == 0 && parent.empty() ? kEventTypeCreate : kEventTypeUpdate,
                          parent, "", i + 1);
      parent = Append(kind, ev);
      hashes.push_back(parent);
    }
    return hashes;
  }

  // The non-empty lines of a file, without their line feeds.
  static std::vector<std::string> Lines(const std::string& path) {
    std::string data = torvelin::testing::ReadFileOrDie(path);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < data.size()) {
      size_t lf = data.find('\n', start);
      if (lf == std::string::npos) lf = data.size();
      if (lf > start) out.push_back(data.substr(start, lf - start));
      start = lf + 1;
    }
    return out;
  }

  torvelin::testing::TempDir tmp_;
  std::string root_;
  std::unique_ptr<Store> store_;
};

}  // namespace torvelin::tcf::testutil
