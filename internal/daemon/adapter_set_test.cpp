/*
 * Runs fake adapters through discovery, selection and root collection, and checks the results
 * together with the captured log entries. The main test mixes installed, failing,
 * runtime-discoverable and narrowed adapters in one set, so their order and shared paths affect
 * each other. Smaller tests cover path merging, disabled adapters and the hand-over of device
 * identifiers.
 */
#include "internal/daemon/adapter_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/file_util.h"
#include "internal/daemon/control.h"
#include "internal/daemon/fake_adapter_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using testutil::DiscoveringAdapter;

// Returns the same candidate roots whatever its discovery result is, so a failed discovery can be
// paired with roots to watch.
class RuntimeAdapter : public DiscoveringAdapter, public adapter::RuntimeDiscoverable {
 public:
  RuntimeAdapter(std::string name, base::Result<adapter::Discovery> d, adapter::Discovery cand)
      : DiscoveringAdapter(std::move(name), std::move(d)), cand_(std::move(cand)) {}
  adapter::Discovery CandidateDiscovery() override { return cand_; }

 private:
  adapter::Discovery cand_;
};

// Watches only the memories folder of each discovered root, and only where it exists (an agent
// whose session database has a poller of its own).
class MemoriesOnlyAdapter : public DiscoveringAdapter, public adapter::WatchedRootsChooser {
 public:
  using DiscoveringAdapter::DiscoveringAdapter;
  adapter::Discovery WatchedRoots(const adapter::Discovery& d) override {
    // Built from empty, so recursive, metadata and file entries of the input are dropped along
    // with the roots that have no memories folder.
    adapter::Discovery out;
    out.Installed = d.Installed;
    for (const std::string& root : d.GlobalRoots) {
      std::string mem = root + "/memories";
      struct stat st{};
      if (::stat(mem.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.GlobalRoots.push_back(mem);
    }
    return out;
  }
};

adapter::Discovery Installed(std::vector<std::string> global, std::vector<std::string> rec = {}) {
  adapter::Discovery d;
  d.Installed = true;
  d.GlobalRoots = std::move(global);
  d.RecursiveRoots = std::move(rec);
  return d;
}

std::vector<std::string> Names(const std::vector<AdapterPtr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a->Name());
  return out;
}

TEST(AdapterSetTest, RuntimeListAndWatchRoots) {
  testing::TempDir tmp;
  // Only the first root gets a memories folder; the second exists without one, so the chooser must
  // leave it out.
  ASSERT_FALSE(base::MkdirAll(tmp.Join("hermes/memories"), 0700));
  ASSERT_FALSE(base::MkdirAll(tmp.Join("hermes2"), 0700));
  adapter::Discovery cand;
  // The second path cleans to "/b/global", which claude-code also reports. It tests cleaning
  // during the merge and the removal of duplicates across adapters.
  cand.GlobalRoots = {"/cand/root", "/a/../b/global"};
  std::vector<AdapterPtr> set{
      std::make_shared<DiscoveringAdapter>("claude-code", Installed({"/b/global", "/shared"})),
      // Its recursive /shared was already collected as a global root: watched once, as global.
      std::make_shared<DiscoveringAdapter>("codex", Installed({"/c"}, {"/shared", "/c/sessions"})),
      // A failing discovery without runtime discovery: neither run nor watched.
      std::make_shared<DiscoveringAdapter>("kilo", std::unexpected(base::NewError("no kilo"))),
      // Failing, but runtime-discoverable: run, and its candidate roots watched.
      std::make_shared<RuntimeAdapter>("openclaw", std::unexpected(base::NewError("later")), cand),
      // Narrowed by its extension: the memories folder only, and only where it exists.
      std::make_shared<MemoriesOnlyAdapter>("hermes",
                                           Installed({tmp.Join("hermes"), tmp.Join("hermes2")})),
  };
  base::CapturingLogger lg;
  Discoveries d = DiscoverAdapters(set, lg);
  EXPECT_FALSE(d["kilo"].Installed);
  EXPECT_EQ(d["kilo"].Detail, "no kilo");
  // kilo and openclaw fail; the other three adapters log a success each.
  EXPECT_EQ(lg.Find("adapter discovery failed; treating as not-installed").size(), 2u);
  EXPECT_EQ(lg.Find("agent discovery").size(), 3u);

  // openclaw is kept despite its failure because it offers runtime discovery, and the order of the
  // set is preserved.
  EXPECT_EQ(Names(RuntimeAdaptersFrom(set, d)),
            (std::vector<std::string>{"claude-code", "codex", "openclaw", "hermes"}));

  WatchRoots w = CollectWatchRoots(set, d, lg);
  // Sorted, with "/shared" and "/b/global" present once each although two adapters name them.
  EXPECT_EQ(w.Global, (std::vector<std::string>{"/b/global", "/c", "/cand/root", "/shared",
                                                 tmp.Join("hermes/memories")}));
  EXPECT_EQ(w.Recursive, (std::vector<std::string>{"/c/sessions"}));
  // The adapter's own list keeps "/shared", even though the combined recursive list lost it to
  // claude-code's global root, and it stays in collection order.
  EXPECT_EQ(w.ByAdapter["codex"], (std::vector<std::string>{"/c", "/shared", "/c/sessions"}));
  EXPECT_EQ(w.ByAdapter["openclaw"], (std::vector<std::string>{"/cand/root", "/b/global"}));
  EXPECT_EQ(w.ByAdapter["hermes"], (std::vector<std::string>{tmp.Join("hermes/memories")}));
  EXPECT_FALSE(w.ByAdapter.contains("kilo"));
  // Five global roots, one recursive and no metadata roots.
  EXPECT_EQ(w.Combined().size(), 6u);
  EXPECT_EQ(lg.Find("watching discovered native roots").size(), 1u);
}

TEST(AdapterSetTest, AppendUniquePathsCleansOnlyWhatItAdds) {
  // "/b" matches the cleaned form of "/a/../b", and "/c/" matches "/c". "/d//e/." goes in as
  // "/d/e", the empty extra is skipped and the last "/d/e" is a duplicate. The existing uncleaned
  // and empty entries stay untouched.
  EXPECT_EQ(AppendUniquePaths({"/a/../b", "", "/c"}, {"/b", "/c/", "/d//e/.", "", "/d/e"}),
            (std::vector<std::string>{"/a/../b", "", "/c", "/d/e"}));
}

TEST(AdapterSetTest, DisabledAdaptersAreLeftOutAndLogged) {
  std::vector<AdapterPtr> set{
      std::make_shared<DiscoveringAdapter>("claude-code", Installed({})),
      std::make_shared<DiscoveringAdapter>("codex", Installed({}))};
  base::CapturingLogger lg;
  // The state file path is only passed through to the log entry; the disabled set alone decides
  // what is dropped.
  EXPECT_EQ(Names(DropDisabledAdapters(set, {"codex"}, "/s/adapters.json", lg)),
            std::vector<std::string>{"claude-code"});
  auto e = lg.Find("adapter disabled by user; skipping");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(*e[0].Attr("name")->Get<std::string>(), "codex");
  EXPECT_EQ(*e[0].Attr("state-file")->Get<std::string>(), "/s/adapters.json");
}

TEST(AdapterSetTest, DeviceIdentityReachesEveryStamper) {
  auto a = std::make_shared<DiscoveringAdapter>("claude-code", Installed({}));
  // A value set beforehand lets the empty identifier below be seen to change nothing, rather than
  // to clear the field.
  a->Device = "before";
  testing::TempDir tmp;
  ControlServer control(tmp.Join("s/torvelind.sock"), StatusInfo{}, nullptr);
  DeviceIdentity ids;
  ids.Apply("", nullptr, nullptr, {a}, &control);
  EXPECT_EQ(a->Device, "before");
  // The runner and engine are null in both calls, so this also covers skipping absent parts while
  // the adapter still gets the new value.
  ids.Apply("dev-2", nullptr, nullptr, {a}, &control);
  EXPECT_EQ(a->Device, "dev-2");
}

}  // namespace
}  // namespace torvelin::daemon
