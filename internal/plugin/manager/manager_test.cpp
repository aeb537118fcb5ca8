// The adapter plug-in manager over plug-in folders holding the adapter plug-in double.

#include "internal/plugin/manager/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "internal/base/log.h"
#include "testing/fakeadapter/fakeadapter.h"
#include "testing/temp_dir.h"

namespace torvelin::plugin::manager {
namespace {

using namespace std::chrono_literals;
using fakeadapter::Settings;
using testing::WriteFileOrDie;

// Whether this process has no child left, running or unreaped.
bool NoChildLeft() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Polls cond every 10 ms for at most 20 s.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

// A future's value, failing the test when it takes longer than 20 s; every deadline on clock is
// then let pass, so that the call ends.
template <class T>
T Within20s(std::future<T>& f, base::FakeClock& clock) {
  if (f.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return";
    clock.Advance(std::chrono::hours(1));
  }
  return f.get();
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { plugins_ = testing::RealPath(tmp_.path()) + "/plugins"; }

  // A plug-in folder of the double, named name in its plugin.json and answering initialize as
  // settings say.
  std::string Plugin(const std::string& folder, const std::string& name, Settings s = {}) {
    const std::string dir = plugins_ + "/" + folder;
    s.NotesDir = dir + "/notes";
    fakeadapter::WritePlugin(dir, name, TV_FAKEADAPTER, s);
    return dir;
  }
  static Settings Named(std::string name, std::vector<std::string> faults = {}) {
    Settings s;
    s.Name = std::move(name);
    s.Faults = std::move(faults);
    return s;
  }
  std::unique_ptr<Manager> New(base::Clock* clock = nullptr) {
    ManagerOptions o;
    o.Clock = clock;
    return std::make_unique<Manager>(log_, "", "0.9", plugins_, o);
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& e : log_.Entries()) out.push_back(e.Msg);
    return out;
  }
  static std::string Text(const base::LogValue* v) {
    if (v == nullptr) return "";
    if (const auto* s = v->Get<std::string>()) return *s;
    if (const auto* e = v->Get<base::Error>()) return e->Message();
    return "?";
  }

  testing::TempDir tmp_;
  std::string plugins_;
  base::CapturingLogger log_;
};

TEST_F(ManagerTest, NoPluginsFolderLoadsNothingQuietly) {
  auto m = New();
  EXPECT_TRUE(m->Load(base::Background(), {}).empty());
  EXPECT_TRUE(log_.Entries().empty());
  EXPECT_FALSE(m->Close());
}

TEST_F(ManagerTest, DiscoverTakesValidAdapterFoldersInNameOrder) {
  Plugin("b-notes", "b-notes", Named("b-notes"));
  Plugin("a-notes", "a-notes", Named("a-notes"));
  ASSERT_FALSE(base::MkdirAll(plugins_ + "/empty", 0700));  // no plugin.json: silent
  WriteFileOrDie(plugins_ + "/plugin.json", "{}");          // a file, not a folder
  ASSERT_FALSE(base::MkdirAll(plugins_ + "/broken", 0700));
  WriteFileOrDie(plugins_ + "/broken/plugin.json", "{not json");
  ASSERT_FALSE(base::MkdirAll(plugins_ + "/v2", 0700));
  WriteFileOrDie(plugins_ + "/v2/plugin.json",
                 R"({"manifest_version":2,"name":"v2","version":"1","abi_version":"1",)"
                 R"("executable":"x","kinds":["memory"]})");
  ASSERT_FALSE(base::MkdirAll(plugins_ + "/relay", 0700));
  WriteFileOrDie(plugins_ + "/relay/plugin.json",
                 R"({"manifest_version":1,"name":"relay","version":"1","abi_version":"1",)"
                 R"("executable":"/opt/relay","kind":"remote"})");
  // A manifest that is a named pipe or a link is refused without being read (a pipe would hang).
  ASSERT_FALSE(base::MkdirAll(plugins_ + "/fifo", 0700));
  ASSERT_EQ(::mkfifo((plugins_ + "/fifo/plugin.json").c_str(), 0600), 0);
  ASSERT_FALSE(base::MkdirAll(plugins_ + "/link", 0700));
  ASSERT_EQ(::symlink((plugins_ + "/a-notes/plugin.json").c_str(),
                      (plugins_ + "/link/plugin.json").c_str()),
            0);

  auto m = New();
  auto found = m->Discover();
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Manifest.Name, "a-notes");
  EXPECT_EQ((*found)[0].Dir, plugins_ + "/a-notes");
  EXPECT_EQ((*found)[0].Executable, TV_FAKEADAPTER);
  EXPECT_EQ((*found)[1].Manifest.Name, "b-notes");
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "plugin/manager: malformed manifest JSON, skipping",
                            "plugin/manager: cannot read manifest, skipping",
                            "plugin/manager: cannot read manifest, skipping",
                            "plugin/manager: skipping non-adapter plugin",
                            "plugin/manager: invalid manifest, skipping",
                        }));
  auto invalid = log_.Find("plugin/manager: invalid manifest, skipping");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(Text(invalid[0].Attr("name")), "v2");
  EXPECT_EQ(Text(invalid[0].Attr("error")), "plugin/proto: manifest_version must be 1, got 2");
  EXPECT_EQ(Text(log_.Find("plugin/manager: skipping non-adapter plugin")[0].Attr("kind")),
            "remote");
}

// A relative executable is the plug-in folder's, and the folder is the plug-in's working
// directory (the double finds its settings there and answers with their name); a plugins folder
// named relative to the working directory is the same folder.
TEST_F(ManagerTest, ARelativeExecutableRunsInsideThePlugInFolder) {
  const std::string dir = plugins_ + "/rel";
  Settings s = Named("rel");
  s.NotesDir = dir + "/notes";
  fakeadapter::WritePlugin(dir, "rel", "bin/fakeadapter", s);
  ASSERT_FALSE(base::MkdirAll(dir + "/bin", 0700));
  ASSERT_EQ(::symlink(TV_FAKEADAPTER, (dir + "/bin/fakeadapter").c_str()), 0);
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  auto m = std::make_unique<Manager>(log_, "", "0.9", "plugins");
  EXPECT_EQ(::chdir(cwd), 0);
  std::free(cwd);
  auto adapters = m->Load(base::Background(), {});
  ASSERT_EQ(adapters.size(), 1u) << ::testing::PrintToString(Messages());
  EXPECT_EQ(adapters[0]->Name(), "rel");
  EXPECT_EQ(adapters[0]->Capabilities().Name, "rel");
  EXPECT_FALSE(m->Close());
  EXPECT_TRUE(NoChildLeft());
}

// One name per adapter: a reserved name (a built-in or a disabled adapter) is not started, the
// initialize answer must carry the manifest's name (so a plug-in cannot pass as a built-in), and
// a second plug-in of a name already loaded is left out.
TEST_F(ManagerTest, APlugInIsKnownByOneNameThatNoOtherAdapterHas) {
  Plugin("1-codex", "codex", Named("codex"));
  Plugin("2-off", "switched-off", Named("switched-off"));
  Plugin("3-liar", "notes", Named("codex"));
  Plugin("4-notes", "notes", Named("notes"));
  Plugin("5-twin", "notes", Named("notes"));
  auto m = New();
  auto adapters = m->Load(base::Background(), {"claude-code", "codex", "switched-off"});
  ASSERT_EQ(adapters.size(), 1u) << ::testing::PrintToString(Messages());
  EXPECT_EQ(adapters[0]->Name(), "notes");
  auto loaded = m->Loaded();
  ASSERT_EQ(loaded.size(), 1u);
  // The initialize answer's name and version, not the manifest's ("1.0.0").
  EXPECT_EQ(loaded[0].PluginName, "notes");
  EXPECT_EQ(loaded[0].PluginVersion, "0.1.0");
  EXPECT_EQ(loaded[0].ABIVersion, "1");

  auto reserved =
      log_.Find("plugin/manager: skipping plugin (name reserved by a built-in or disabled)");
  ASSERT_EQ(reserved.size(), 2u);
  EXPECT_EQ(Text(reserved[0].Attr("name")), "codex");
  EXPECT_EQ(Text(reserved[1].Attr("dir")), plugins_ + "/2-off");
  auto failed = log_.Find("plugin/manager: plugin failed to load, skipping");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Text(failed[0].Attr("dir")), plugins_ + "/3-liar");
  EXPECT_EQ(
      Text(failed[0].Attr("error")),
      "plugin/manager: plugin answered initialize as \"codex\", its manifest names \"notes\"");
  auto twin = log_.Find("plugin/manager: skipping plugin (name already loaded)");
  ASSERT_EQ(twin.size(), 1u);
  EXPECT_EQ(Text(twin[0].Attr("dir")), plugins_ + "/5-twin");
  EXPECT_EQ(log_.Find("plugin/manager: adapter plugin loaded").size(), 1u);
  EXPECT_FALSE(m->Close());
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ManagerTest, APlugInThatDoesNotAnswerInitializeIsKilledAfterItsDeadline) {
  Plugin("mute", "mute", Named("mute", {"hang=initialize"}));
  Plugin("old", "old", [] {
    Settings s = Named("old");
    s.ABI = "0";
    return s;
  }());
  base::FakeClock clock;
  auto m = New(&clock);
  auto load = std::async(std::launch::async, [&] { return m->Load(base::Background(), {}); });
  EXPECT_TRUE(Eventually([&] { return clock.PendingTimers() > 0; }));
  clock.Advance(5s);
  EXPECT_TRUE(Within20s(load, clock).empty());
  auto failed = log_.Find("plugin/manager: plugin failed to load, skipping");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(Text(failed[0].Attr("name")), "mute");
  EXPECT_EQ(Text(failed[0].Attr("error")), "context deadline exceeded");
  EXPECT_EQ(Text(failed[1].Attr("error")),
            "plugin/proxy: abi_version mismatch — plugin \"0\", daemon \"1\"");
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ManagerTest, CloseEndsEveryPlugInAndReportsHowItEnded) {
  Plugin("a-fine", "fine", Named("fine", {"stderr=hello from fine"}));
  Plugin("b-sore", "sore", Named("sore", {"exit=3"}));
  Plugin("c-deaf", "deaf", Named("deaf", {"ignore-eof"}));
  base::FakeClock clock;
  auto m = New(&clock);
  ASSERT_EQ(m->Load(base::Background(), {}).size(), 3u) << ::testing::PrintToString(Messages());
  // Its standard error is copied by a task of its own: wait for the first record, so that the
  // next one ("input closed") is a chunk of its own.
  auto stderr_lines = [&](const std::string& name) {
    std::vector<std::string> lines;
    for (const auto& e : log_.Find("plugin stderr")) {
      if (Text(e.Attr("name")) == name) lines.push_back(Text(e.Attr("line")));
    }
    return lines;
  };
  EXPECT_TRUE(Eventually([&] { return !stderr_lines("fine").empty(); }));
  auto close = std::async(std::launch::async, [&] { return m->Close(); });
  // The first two exit by themselves; then the deaf one is given its 3 s, and killed.
  EXPECT_TRUE(Eventually([&] {
    return !log_.Find("plugin/manager: plugin exited with error").empty() &&
           clock.PendingTimers() > 0;
  }));
  clock.Advance(3s);
  EXPECT_FALSE(Within20s(close, clock));
  EXPECT_TRUE(NoChildLeft());
  EXPECT_TRUE(m->Loaded().empty());
  EXPECT_FALSE(m->Close());  // a second Close does nothing

  auto exited = log_.Find("plugin/manager: plugin exited with error");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(Text(exited[0].Attr("name")), "sore");
  EXPECT_EQ(Text(exited[0].Attr("error")), "exit status 3");
  auto killed = log_.Find("plugin/manager: plugin did not exit, killing");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(Text(killed[0].Attr("name")), "deaf");
  EXPECT_EQ(stderr_lines("fine"),
            (std::vector<std::string>{"hello from fine", "fakeadapter: input closed"}));
}

TEST(StderrLogger, OneRecordPerChunkWithoutItsLineFeed) {
  struct Case {
    std::string Chunk;
    std::vector<std::string> Lines;
  };
  const Case cases[] = {
      {"short text\n", {"short text"}},
      {"\n", {}},
      {"", {}},
      {"two\nlines\n", {"two\nlines"}},
      {"no line feed", {"no line feed"}},
      {"ends twice\n\n", {"ends twice\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Chunk);
    base::CapturingLogger lg;
    EXPECT_EQ(StderrLogger(lg, "notes").Write(c.Chunk), c.Chunk.size());
    std::vector<std::string> lines;
    for (const auto& e : lg.Find("plugin stderr")) {
      EXPECT_EQ(e.Level, base::LogLevel::kInfo);
      EXPECT_EQ(*e.Attr("name")->Get<std::string>(), "notes");
      lines.push_back(*e.Attr("line")->Get<std::string>());
    }
    EXPECT_EQ(lines, c.Lines);
  }
}

// The plug-ins live as long as Load's context: when it ends they are killed, and their adapters
// fall back to what a failed call answers.
TEST_F(ManagerTest, APlugInEndsWithLoadsContext) {
  Plugin("notes", "notes", Named("notes"));
  auto m = New();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto adapters = m->Load(ctx, {});
  ASSERT_EQ(adapters.size(), 1u);
  cancel();
  EXPECT_EQ(adapters[0]->Capabilities().Artifacts,
            (adapter::ArtifactSupport{true, true, true, true}));
  EXPECT_FALSE(m->Close());
  // Told once: when it was reaped, or by Close when that came first.
  auto exited = log_.Find("plugin/manager: plugin exited while loaded");
  for (auto& e : log_.Find("plugin/manager: plugin exited with error")) exited.push_back(e);
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(Text(exited[0].Attr("error")), "signal: killed");
  EXPECT_TRUE(NoChildLeft());
}

// A plug-in that dies while loaded is reaped and logged the moment it exits, not at Close, and
// shows as exited until then; the others run on.
TEST_F(ManagerTest, APlugInThatDiesIsReapedAndLoggedWhenItExits) {
  const std::string dir = Plugin("a-notes", "notes", Named("notes"));
  Plugin("b-other", "other", Named("other"));
  auto m = New();
  ASSERT_EQ(m->Load(base::Background(), {}).size(), 2u) << ::testing::PrintToString(Messages());
  auto states = [&] {
    std::vector<std::string> out;
    for (const PluginStatus& p : m->Statuses()) {
      out.push_back(p.Name + " " + p.Version + " " + p.State);
    }
    return out;
  };
  EXPECT_EQ(states(), (std::vector<std::string>{"notes 0.1.0 running", "other 0.1.0 running"}));

  const pid_t pid = std::stoi(testing::ReadFileOrDie(dir + "/fakeadapter.pid"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(
      Eventually([&] { return !log_.Find("plugin/manager: plugin exited while loaded").empty(); }));
  auto exited = log_.Find("plugin/manager: plugin exited while loaded");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(Text(exited[0].Attr("name")), "notes");
  EXPECT_EQ(Text(exited[0].Attr("error")), "signal: killed");
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "no zombie is left until Close";
  EXPECT_EQ(states(), (std::vector<std::string>{"notes 0.1.0 exited (signal: killed)",
                                                "other 0.1.0 running"}));

  EXPECT_FALSE(m->Close());
  EXPECT_TRUE(log_.Find("plugin/manager: plugin exited with error").empty()) << "logged once";
  EXPECT_TRUE(m->Statuses().empty());
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
}  // namespace torvelin::plugin::manager
