#pragma once
// Fakes shared by the engine's and the daemon's tests and benchmarks: an adapter that does
// nothing (the base of the tests' own doubles), a memory adapter and a rules engine.

#include <dirent.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/errors.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/sync/rules.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::syncd::testutil {

// The threads of this process (/proc/self/task): tests check that Close leaves none behind.
inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// An adapter that is installed and does nothing: it claims no file (every import is
// ErrFileNotHandled), writes nothing and has no native place. A test's double derives from it
// and overrides what the test needs.
class StubAdapter : public adapter::Adapter {
 public:
  explicit StubAdapter(std::string name, std::string version = "1")
      : name_(std::move(name)), version_(std::move(version)) {}

  adapter::Capabilities Capabilities() const override {
    adapter::Capabilities c;
    c.Name = name_;
    return c;
  }
  base::Result<adapter::Discovery> Discover() override {
    adapter::Discovery d;
    d.Installed = true;
    return d;
  }
  base::Error Export(const base::Context&, tcf::Store&, const std::string&,
                     const std::string&) override {
    return {};
  }
  bool HandlesFormat(const tcf::Kind&, const std::string&) override { return true; }
  base::Result<std::vector<std::string>> Import(const base::Context&, tcf::Store&,
                                                const std::string&) override {
    return std::unexpected(adapter::ErrFileNotHandled);
  }
  std::string Name() const override { return name_; }
  base::Result<std::optional<std::string>> NativePath(const tcf::Artifact&,
                                                      const std::string&) override {
    return std::optional<std::string>();
  }
  std::string Version() const override { return version_; }

 protected:
  const std::string name_;

 private:
  const std::string version_;
};

// One note as the tests' adapters import it: the text of artifact ID (of Kind) read from Path.
struct Note {
  std::string ID;
  tcf::Kind Kind = tcf::kKindMemory;
  std::string Path;
  std::string Name;  // the artifact's name when it is new
  base::RawJSON Payload;
  tcf::Provenance Provenance;
  base::Time Created;  // when a new artifact was made
  base::Time At;       // the event's time
};

// Appends the note as the next event of its artifact (created on first sight), unless the head
// already holds that payload; the artifact's ID either way.
inline base::Result<std::vector<std::string>> AppendNote(tcf::Store& store, const Note& n) {
  auto rec = store.ReadArtifact(n.Kind, n.ID);
  if (!rec) {
    tcf::Artifact a;
    a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    a.ArtifactID = n.ID;
    a.Kind = n.Kind;
    a.Scope = tcf::kScopeGlobal;
    a.Name = n.Name;
    a.SourcePath = n.Path;
    a.CreatedAt = a.UpdatedAt = n.Created;
    if (base::Error err = store.WriteArtifact(a)) return std::unexpected(err);
    rec = a;
  }
  if (auto last = store.LastEvent(n.Kind, n.ID);
      last && last->Found && last->Header.Payload.Bytes == n.Payload.Bytes) {
    return std::vector<std::string>{n.ID};  // nothing new
  }
  tcf::Event ev;
  ev.EventID = tcf::NewID();
  ev.ArtifactID = n.ID;
  ev.Type = rec->HeadEventHash.empty() ? tcf::kEventTypeCreate : tcf::kEventTypeUpdate;
  ev.Timestamp = n.At.UTC();
  ev.Provenance = n.Provenance;
  ev.Payload = n.Payload;
  ev.ParentHash = rec->HeadEventHash;
  if (base::Error err = store.AppendEvent(n.Kind, ev)) return std::unexpected(err);
  return std::vector<std::string>{n.ID};
}

// A memory adapter for tests and benchmarks. Its files read "<artifact id>|<text>"; each import
// appends the text as an event of that artifact (creating it on first sight), unless the text is
// already the head's content. It claims "<name>.md".
class FakeAdapter : public StubAdapter {
 public:
  FakeAdapter(std::string name, base::Clock& clock)
      : StubAdapter(std::move(name), "0.0.1"), clock_(clock) {}

  adapter::Capabilities Capabilities() const override {
    adapter::Capabilities c = StubAdapter::Capabilities();
    c.BasenameToKind[name_ + ".md"] = tcf::kKindMemory;
    return c;
  }
  base::Error Export(const base::Context&, tcf::Store&, const std::string&,
                     const std::string&) override {
    return base::NewError("not used");
  }
  base::Result<std::optional<std::string>> NativePath(const tcf::Artifact&,
                                                      const std::string& dir) override {
    return std::optional<std::string>(dir + "/" + name_ + ".md");
  }

  base::Result<std::vector<std::string>> Import(const base::Context&, tcf::Store& store,
                                                const std::string& path) override {
    {
      std::lock_guard lock(mu_);
      ++imports_;
      if (fail_with_) return std::unexpected(fail_with_);
      if (fail_) return std::unexpected(base::NewError("fake: broken import"));
    }
    if (!ClaimAny && base::filepath::Base(path) != name_ + ".md") {
      return std::unexpected(adapter::ErrFileNotHandled);
    }
    auto data = base::ReadFile(path);
    if (!data) return std::unexpected(data.error());
    auto bar = data->find('|');
    if (bar == std::string::npos) return std::unexpected(base::NewError("fake: no id"));
    Note note{.ID = data->substr(0, bar),
              .Kind = tcf::kKindMemory,
              .Path = path,
              .Name = "notes",
              .Payload = *tcf::EncodePayload(tcf::MemoryPayload{Format, data->substr(bar + 1)}),
              .Provenance = tcf::Provenance{"dev-1", name_, "1", "0.0.1", ""},
              .Created = clock_.Now(),
              .At = clock_.Now().Add(TimeOffset)};
    return AppendNote(store, note);
  }

  void SetFail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  // Every import fails with err (none: imports work again).
  void SetFailWith(base::Error err) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(err);
  }
  int Imports() {
    std::lock_guard lock(mu_);
    return imports_;
  }
  std::string Format = tcf::kFormatMarkdown;
  bool ClaimAny = false;  // import every file, whatever its name
  base::Duration TimeOffset{};

 private:
  base::Clock& clock_;
  std::mutex mu_;
  bool fail_ = false;
  base::Error fail_with_;
  int imports_ = 0;
};

// A rules engine that routes every input to the same agents (or to every candidate): count
// rules, with the skill mode and the tags given; RemoteAllowed false keeps everything on the
// device.
class StaticRules : public RulesEngine {
 public:
  explicit StaticRules(std::vector<std::string> allowed, std::string skill_mode = "",
                       size_t count = 1, std::vector<std::string> tags = {})
      : allowed_(std::move(allowed)),
        skill_mode_(std::move(skill_mode)),
        count_(count),
        tags_(std::move(tags)) {}
  size_t RuleCount() const override { return count_; }
  RuleDecision Evaluate(const std::vector<std::string>& agents, const RuleInput&) override {
    RuleDecision d{AllCandidates ? agents : allowed_, skill_mode_, tags_, {}};
    d.RemoteAllowed = RemoteAllowed;
    return d;
  }
  bool AllCandidates = false;
  bool RemoteAllowed = true;

 private:
  std::vector<std::string> allowed_;
  std::string skill_mode_;
  size_t count_;
  std::vector<std::string> tags_;
};

}  // namespace torvelin::syncd::testutil
