#pragma once
// Pieces shared by the benchmarks: a scratch directory, the plain, check-free file writes that the
// library writers are measured against or that build fixtures, and a fixture record.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/records.h"

namespace torvelin::bench {

// A scratch directory under $TMPDIR (default /tmp) for one benchmark run, removed afterwards.
// path() is empty when it could not be made.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/torvelin-bench-XXXXXX";
    if (::mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The floor of a crash-safe replacement: data written to tmp, flushed and renamed onto path; when
// dir is not empty, that directory is flushed afterwards. No checks of any kind. False on any
// failure.
inline bool PlainReplace(const std::string& tmp, const std::string& path, std::string_view data,
                         const std::string& dir = "") {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (ok && !dir.empty()) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    ok = ::fsync(dfd) == 0;
    ::close(dfd);
  }
  return ok;
}

// The anchor the durable record stores are measured against: data replaced by PlainReplace in a
// scratch folder, the folder flushed, once an iteration.
inline void RunPlainReplaceAnchor(benchmark::State& state, std::string_view data) {
  Scratch dir;
  for (auto _ : state) {
    if (!PlainReplace(dir.path() + "/r.tmp", dir.path() + "/r.json", data, dir.path())) {
      state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Creates or truncates path (0600) and writes data, without flushing: the floor of a plain write,
// and the quick way to lay down fixture files. False on any failure.
inline bool WritePlain(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

// A global record of kind named notes.md, made at 2023-11-14T22:13:20Z, with no events yet.
inline torvelin::tcf::Artifact FixtureRecord(std::string_view kind, const std::string& id) {
  torvelin::tcf::Artifact a;
  a.TcfSchemaVersion = torvelin::tcf::kArtifactSchemaVersion;
  a.ArtifactID = id;
  a.Kind = std::string(kind);
  a.Scope = torvelin::tcf::kScopeGlobal;
  a.Name = "notes.md";
  a.CreatedAt = torvelin::base::Time::Unix(1700000000, 0);
  a.UpdatedAt = a.CreatedAt;
  return a;
}

// The log of memory artifact a, number i of a fixture, written as the store writes it: one event
// of each type in order, a second apart from 1700000000 + i, each with a payload of payload_bytes
// "x" and its sequence number, chained by hash. a's head and count follow the log; nullopt when
// an event cannot be encoded.
inline std::optional<std::string> FixtureMemoryLog(torvelin::tcf::Artifact& a, std::int64_t i,
                                                   std::initializer_list<const char*> types,
                                                   size_t payload_bytes) {
  namespace tcf = torvelin::tcf;
  std::string log, parent;
  int seq = 0;
  for (const char* type : types) {
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = a.ArtifactID;
    ev.Type = type;
    ev.Timestamp = torvelin::base::Time::Unix(1700000000 + i + ++seq, 0);
    ev.Provenance = {"device-1", "claude-code", "1.2.3", "0.1.0", ""};
    auto payload = tcf::EncodePayload(
        tcf::MemoryPayload{"markdown", std::string(payload_bytes, 'x') + std::to_string(seq)});
    if (!payload) return std::nullopt;
    ev.Payload = *payload;
    ev.ParentHash = parent;
    auto hash = tcf::ComputeHash(ev);
    if (!hash) return std::nullopt;
    ev.Hash = parent = *hash;
    auto line = tcf::MarshalEvent(ev);
    if (!line) return std::nullopt;
    log += *line + "\n";
  }
  a.HeadEventHash = parent;
  a.EventCount = static_cast<int64_t>(types.size());
  return log;
}

// Turn i of the benchmarks' conversations: user and assistant alternate, one second apart, about
// a hundred bytes of text each.
inline torvelin::tcf::ConversationEvent ConversationTurn(int i) {
  torvelin::tcf::ConversationEvent e;
  e.Type = "turn";
  e.Role = i % 2 == 0 ? "user" : "assistant";
  e.Timestamp = torvelin::base::Time::Unix(1700000000 + i, 0);
  e.Content = {{"text",
                "Turn " + std::to_string(i) +
                    ": a paragraph of ordinary conversation text, about a hundred bytes long.",
                ""}};
  return e;
}

// Resident set figures of this process in MiB from /proc/self/status ("VmRSS", "VmHWM").
inline double StatusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// Resets the peak resident set (VmHWM) to the current one (Linux 4.0 and later).
inline void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident size in MiB since the last ResetPeakRSS (VmHWM).
inline double PeakRSSMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace torvelin::bench
