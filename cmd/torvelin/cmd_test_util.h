#pragma once
// Shared pieces of the command tests: a fake adapter whose discovery, native paths, imports and
// exports a test shapes (on the engine tests' StubAdapter), and a temporary HOME.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/command.h"
#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/run_test_util.h"
#include "internal/adapter/adapter.h"
#include "internal/adapter/errors.h"
#include "internal/base/paths.h"
#include "internal/sync/fake_adapter_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::cli::testutil {

// The files an adapter was asked to import, shared by every copy built from one prototype.
struct ImportLog {
  std::mutex Mu;
  std::condition_variable Cv;
  std::vector<std::string> Paths;
  bool Hold = false;  // while set, Import waits (after recording its path) until Release

  void Release() {
    {
      std::lock_guard lock(Mu);
      Hold = false;
    }
    Cv.notify_all();
  }

  size_t Count(const std::string& path) {
    std::lock_guard lock(Mu);
    return static_cast<size_t>(std::count(Paths.begin(), Paths.end(), path));
  }
  // Waits (up to 20 s) until path has been imported at least n times.
  bool WaitFor(const std::string& path, size_t n = 1) {
    std::unique_lock lock(Mu);
    return Cv.wait_for(lock, std::chrono::seconds(20), [&] {
      return static_cast<size_t>(std::count(Paths.begin(), Paths.end(), path)) >= n;
    });
  }
};

// A StubAdapter whose discovery, native places, imports and exports a test shapes.
class ShapedAdapter : public syncd::testutil::StubAdapter {
 public:
  explicit ShapedAdapter(std::string name) : StubAdapter(std::move(name), "test") {}

  // Set: Import records every path and returns "id-<base name>", or fails for base names that
  // begin with "bad". Unset: every file is refused as not handled.
  std::shared_ptr<ImportLog> Imports;
  adapter::Discovery Discovery;
  // Native place per kind; a kind that is missing has none here.
  std::map<std::string, std::string> DirByKind;
  // Export fails with this error for these artifact IDs.
  std::map<std::string, base::Error> ExportErrors;
  std::vector<std::string> Exported;  // destination paths, in order

  base::Result<adapter::Discovery> Discover() override { return Discovery; }
  base::Error Export(const base::Context&, tcf::Store&, const std::string& id,
                     const std::string& dest) override {
    if (auto it = ExportErrors.find(id); it != ExportErrors.end()) return it->second;
    torvelin::testing::WriteFileOrDie(dest, id);
    Exported.push_back(dest);
    return {};
  }
  base::Result<std::vector<std::string>> Import(const base::Context& ctx, tcf::Store& store,
                                                const std::string& path) override {
    if (!Imports) return StubAdapter::Import(ctx, store, path);
    const std::string base = base::filepath::Base(path);
    {
      std::unique_lock lock(Imports->Mu);
      Imports->Paths.push_back(path);
      Imports->Cv.notify_all();
      Imports->Cv.wait(lock, [&] { return !Imports->Hold; });
    }
    if (base.starts_with("bad")) return std::unexpected(base::NewError("refused by the test"));
    return std::vector<std::string>{"id-" + base};
  }
  base::Result<std::optional<std::string>> NativePath(const tcf::Artifact& a,
                                                      const std::string& dir) override {
    auto it = DirByKind.find(a.Kind);
    if (it == DirByKind.end()) return StubAdapter::NativePath(a, dir);
    return std::optional<std::string>(base::filepath::Join({it->second, a.ArtifactID + ".md"}));
  }
};

// Builders that hand out copies of the given prototypes.
inline AdapterBuilders BuildersOf(std::map<std::string, ShapedAdapter> prototypes) {
  AdapterBuilders builders;
  for (auto& [name, proto] : prototypes) {
    builders[name] = [proto = proto](const std::string&)
        -> base::Result<std::unique_ptr<adapter::Adapter>> {
      return std::make_unique<ShapedAdapter>(proto);
    };
  }
  return builders;
}

// Points HOME at a fresh folder and clears TORVELIN_STATE_DIR for the test's life.
class TempHome {
 public:
  TempHome() {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("TORVELIN_STATE_DIR");
  }
  ~TempHome() { ::unsetenv("TORVELIN_STATE_DIR"); }
  const std::string& Path() const { return dir_.path(); }
  std::string Join(const std::string& rel) const { return dir_.Join(rel); }

 private:
  torvelin::testing::TempDir dir_;
};

using RunResult = test::RunOutcome;
using test::RunTree;

}  // namespace torvelin::cli::testutil
