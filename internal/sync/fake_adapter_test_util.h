#pragma once
// Fakes shared by the engine's tests and benchmarks: a memory adapter and a rules engine.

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

// A memory adapter for tests and benchmarks. Its files read "<artifact id>|<text>"; each import appends the
// text as an event of that artifact (creating it on first sight), unless the text is already
// the head's content. It claims "<name>.md".
class FakeAdapter : public adapter::Adapter {
 public:
  FakeAdapter(std::string name, base::Clock& clock) : name_(std::move(name)), clock_(clock) {}

  adapter::Capabilities Capabilities() const override {
    adapter::Capabilities c;
    c.Name = name_;
    c.BasenameToKind[name_ + ".md"] = tcf::kKindMemory;
    return c;
  }
  base::Result<adapter::Discovery> Discover() override {
    adapter::Discovery d;
    d.Installed = true;
    return d;
  }
  base::Error Export(const base::Context&, tcf::Store&, const std::string&,
                     const std::string&) override {
    return base::NewError("not used");
  }
  bool HandlesFormat(const tcf::Kind&, const std::string&) override { return true; }
  std::string Name() const override { return name_; }
  std::string Version() const override { return "0.0.1"; }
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
    std::string id = data->substr(0, bar), text = data->substr(bar + 1);
    auto rec = store.ReadArtifact(tcf::kKindMemory, id);
    if (!rec) {
      tcf::Artifact a;
      a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
      a.ArtifactID = id;
      a.Kind = tcf::kKindMemory;
      a.Scope = tcf::kScopeGlobal;
      a.Name = "notes";
      a.SourcePath = path;
      a.CreatedAt = a.UpdatedAt = clock_.Now();
      if (base::Error err = store.WriteArtifact(a)) return std::unexpected(err);
      rec = a;
    }
    auto payload = *tcf::EncodePayload(tcf::MemoryPayload{Format, text});
    if (auto last = store.LastEvent(tcf::kKindMemory, id); last && last->Found &&
                                                          last->event.Payload.Bytes == payload.Bytes) {
      return std::vector<std::string>{id};  // nothing new
    }
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = id;
    ev.Type = rec->HeadEventHash.empty() ? tcf::kEventTypeCreate : tcf::kEventTypeUpdate;
    ev.Timestamp = clock_.Now().Add(TimeOffset).UTC();
    ev.Provenance = tcf::Provenance{"dev-1", name_, "1", "0.0.1", ""};
    ev.Payload = payload;
    ev.ParentHash = rec->HeadEventHash;
    if (base::Error err = store.AppendEvent(tcf::kKindMemory, ev)) return std::unexpected(err);
    return std::vector<std::string>{id};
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
  std::string name_;
  base::Clock& clock_;
  std::mutex mu_;
  bool fail_ = false;
  base::Error fail_with_;
  int imports_ = 0;
};

// A rules engine that routes every input to the same agents: count rules, with the skill mode
// and the tags given.
class StaticRules : public RulesEngine {
 public:
  explicit StaticRules(std::vector<std::string> allowed, std::string skill_mode = "",
                       size_t count = 1, std::vector<std::string> tags = {})
      : allowed_(std::move(allowed)),
        skill_mode_(std::move(skill_mode)),
        count_(count),
        tags_(std::move(tags)) {}
  size_t RuleCount() const override { return count_; }
  RuleDecision Evaluate(const std::vector<std::string>&, const RuleInput&) override {
    return {allowed_, skill_mode_, tags_, {}};
  }

 private:
  std::vector<std::string> allowed_;
  std::string skill_mode_;
  size_t count_;
  std::vector<std::string> tags_;
};

}  // namespace torvelin::syncd::testutil
