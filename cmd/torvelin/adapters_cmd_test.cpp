/*
 * Runs the adapters commands through the program's own command tree and Main, inside the test
 * process, and compares exit code, output and error text. The fixture points HOME and TMPDIR at
 * temporary folders, so state files and check folders land there. Builders registered with AddFake
 * hand the commands a FakeAdapter whose capabilities, probe error and export behaviour each test
 * sets. A plain test at the end covers the two join helpers directly.
 */
#include "cmd/torvelin/adapters_cmd.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/root.h"
#include "internal/base/file_util.h"
#include "internal/daemon/control.h"
#include "internal/sync/fake_adapter_test_util.h"
#include "testing/fakeadapter/fakeadapter.h"
#include "testing/temp_dir.h"

namespace torvelin::cli {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// An adapter that keeps imported bytes in memory and exports them back, optionally changed.
class FakeAdapter : public syncd::testutil::StubAdapter {
 public:
  // Caps.Name has to equal the registered name, since the list prints it and looks it up among the
  // disabled names.
  explicit FakeAdapter(std::string name) : StubAdapter(std::move(name), "test") {
    Caps.Name = name_;
  }

  adapter::Capabilities Caps;
  base::Error DiscoverErr;
  std::string ExportSuffix;  // appended by every export
  // Counts over the life of the object and not per artifact. The check exports each file exactly
  // twice, so every second export is an even one.
  int Exports = 0;
  bool Drift = false;  // the second export of an artifact differs from the first

  adapter::Capabilities Capabilities() const override { return Caps; }
  base::Result<adapter::Discovery> Discover() override {
    if (DiscoverErr) return std::unexpected(DiscoverErr);
    adapter::Discovery d;
    d.Installed = true;
    d.ActiveSurfaces = {"cli"};
    return d;
  }
  base::Error Export(const base::Context&, tcf::Store&, const std::string& id,
                     const std::string& dest) override {
    ++Exports;
    // With Drift set, exports 1 and 3 return the body as imported, while 2 and 4 get an "x" at the
    // end. ExportSuffix is the same every time and so breaks the round trip but not idempotency.
    std::string body = bodies_[id] + ExportSuffix + (Drift && Exports % 2 == 0 ? "x" : "");
    WriteFileOrDie(dest, body);
    return {};
  }
  base::Result<std::vector<std::string>> Import(const base::Context&, tcf::Store&,
                                                const std::string& path) override {
    auto data = base::ReadFile(path);
    if (!data) return std::unexpected(data.error());
    // Numbered by the bodies held so far: the first import is "id-0", the next "id-1".
    std::string id = "id-" + std::to_string(bodies_.size());
    bodies_[id] = *data;
    return std::vector<std::string>{id};
  }

 private:
  std::map<std::string, std::string> bodies_;
};

// Runs the program's tree with a temporary HOME and TMPDIR and the given adapters.
class AdaptersCommandTest : public ::testing::Test {
 protected:
  // Has to come before NewProgram, which Run calls, so that default paths under the home folder
  // resolve to the temporary one.
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Registers a fake for name; configure lets the test shape it before every build.
  void AddFake(const std::string& name, std::function<void(FakeAdapter&)> configure) {
    // Captures name and configure by value, because the builder is called long after AddFake has
    // returned. Adding the same name again replaces the earlier builder.
    builders_[name] =
        [name, configure](const std::string&) -> base::Result<std::unique_ptr<adapter::Adapter>> {
      // A new object for each build, so imported bodies and the export count do not carry over
      // between commands.
      auto a = std::make_unique<FakeAdapter>(name);
      configure(*a);
      return a;
    };
  }

  // Builds a new program each time, as flag values would otherwise stay set from the command
  // before. out_ and err_ hold the text of the latest run only.
  int Run(std::vector<std::string> args) {
    auto program = NewProgram(builders_);
    std::istringstream in;
    std::ostringstream out, err;
    int code = Main(*program->Root, args, in, out, err);
    out_ = out.str();
    err_ = err.str();
    return code;
  }

  bool TmpIsEmpty() {
    DIR* d = ::opendir(tmp_.path().c_str());
    int entries = 0;
    while (dirent* e = ::readdir(d)) {
      // readdir also returns the entries for the folder itself and its parent, which do not count
      // as content.
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++entries;
    }
    ::closedir(d);
    return entries == 0;
  }

  TempDir home_;
  TempDir tmp_;
  AdapterBuilders builders_;
  std::string out_;
  std::string err_;
};

// codex is registered before claude-code and kilo is expected after openclaw, so the order can
// come neither from registration nor from the sorted builder map, but only from the list of known
// agents.
TEST_F(AdaptersCommandTest, ListShowsEachAdapterInFixedOrder) {
  AddFake("codex", [](FakeAdapter& a) {
    a.Caps.Surfaces = {"cli", "desktop"};
    a.Caps.Artifacts.Memory = true;
    a.Caps.Artifacts.Tool = true;
    a.Caps.Tools = {"mcp-server"};
    a.Caps.NativeBasenames = {"AGENTS.md", "config.toml"};
  });
  // The probe error must replace just the detected surfaces line, with the rest of the entry still
  // printed.
  AddFake("claude-code", [](FakeAdapter& a) { a.DiscoverErr = base::NewError("no home"); });
  ASSERT_EQ(Run({"adapters", "disable", "codex"}), 0) << err_;
  ASSERT_EQ(Run({"adapters", "list"}), 0) << err_;
  EXPECT_EQ(out_,
            "Installed adapters:\n"
            "  claude-code [enabled]\n"
            "    supported surfaces: (not declared)\n"
            "    detected surfaces:  probe failed: no home\n"
            "    artifacts:   memory=false skill=false tool=false conversation=false\n"
            "    tool kinds:  (none declared)\n"
            "    basenames:   \n"
            "  codex [DISABLED]\n"
            "    supported surfaces: cli, desktop\n"
            "    detected surfaces:  cli\n"
            "    artifacts:   memory=true skill=false tool=true conversation=false\n"
            "    tool kinds:  mcp-server\n"
            "    basenames:   AGENTS.md, config.toml\n"
            "  hermes: build failed: adapter \"hermes\" is not part of this build\n"
            "  openclaw: build failed: adapter \"openclaw\" is not part of this build\n"
            "  kilo: build failed: adapter \"kilo\" is not part of this build\n");
  // Failed builds and a failed probe belong to the listing and leave the error stream empty.
  EXPECT_EQ(err_, "");
}

// Adapter plug-ins follow the built-ins: as the running daemon reports them, with their state,
// else the plug-in folders a daemon would load.
TEST_F(AdaptersCommandTest, ListShowsAdapterPlugIns) {
  const std::string state = home_.path() + "/.torvelin/state";
  // Only the folder exists at this point and no daemon listens, so the first listing has to find
  // the plug-in by searching the state directory.
  fakeadapter::WritePlugin(state + "/plugins/notes", "notes", "/bin/true", {});
  ASSERT_EQ(Run({"adapters", "list"}), 0) << err_;
  EXPECT_NE(out_.find("Adapter plug-ins (not loaded: the daemon is not running):\n"
                      "  notes 1.0.0 (" +
                      state + "/plugins/notes)\n"),
            std::string::npos)
      << out_;

  // Listens on the socket path the command derives from the state directory, which switches the
  // second listing to the daemon's answer although the folder is still there.
  daemon::ControlServer server(state + "/torvelind.sock", daemon::StatusInfo{}, nullptr);
  server.SetAdapterPluginsProvider([] {
    return std::vector<daemon::AdapterPluginStatus>{
        {.Name = "notes", .Version = "1.0.0", .State = "exited (signal: killed)"}};
  });
  // Start returns an error value that is true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(server.Start());
  ASSERT_EQ(Run({"adapters", "list"}), 0) << err_;
  EXPECT_NE(out_.find("Adapter plug-ins (loaded by the daemon):\n"
                      "  notes 1.0.0 [exited (signal: killed)]\n"),
            std::string::npos)
      << out_;
}

// A corrupt on/off file is reported and no adapter is shown as enabled.
TEST_F(AdaptersCommandTest, ListWithCorruptStateFileReportsIt) {
  AddFake("codex", [](FakeAdapter&) {});
  const std::string state = home_.path() + "/.torvelin/state";
  ASSERT_EQ(Run({"adapters", "list"}), 0);  // creates ~/.torvelin
  ASSERT_EQ(base::MkdirAll(state, 0755).Ok(), true);
  WriteFileOrDie(state + "/adapters.json", "{not json");
  ASSERT_EQ(Run({"adapters", "list"}), 0);
  EXPECT_NE(out_.find("  codex [UNKNOWN]\n"), std::string::npos) << out_;
  // rfind with position 0 matches only at the start of the text, so this tests a prefix and leaves
  // the parser's own wording open.
  EXPECT_EQ(err_.rfind("warning: adapterstate: parse " + state + "/adapters.json: ", 0), 0u)
      << err_;
  // Listing tolerates the unreadable file, but a change must fail and leave its bytes alone, or
  // the user's earlier choices would be overwritten.
  EXPECT_EQ(Run({"adapters", "enable", "codex"}), 1);
  EXPECT_EQ(err_.rfind("error: adapterstate: parse ", 0), 0u) << err_;
  EXPECT_EQ(ReadFileOrDie(state + "/adapters.json"), "{not json");
}

TEST_F(AdaptersCommandTest, CheckReportsEveryBasename) {
  struct Case {
    std::string Name;
    std::function<void(FakeAdapter&)> Configure;
    int Code;
    std::string Out;
    std::string Err;
  };
  const Case cases[] = {
      {"passes",
       [](FakeAdapter& a) {
         // Given out of order on purpose: the expected output is in byte order, where "." sorts
         // before "S" and "S" before "c".
         a.Caps.NativeBasenames = {"SKILL.md", "config.toml", ".mcp.json"};
       },
       0,
       "torvelin adapters check codex\n\n"
       "  [ok]   .mcp.json\n"
       "  [ok]   SKILL.md\n"
       "  [skip] config.toml \u2014 no shared minimal body\n"
       "\nok: codex passes the in-process conformance subset.\n",
       ""},
      {"only skips", [](FakeAdapter& a) { a.Caps.NativeBasenames = {"state.db"}; }, 0,
       "torvelin adapters check codex\n\n"
       "  [skip] state.db \u2014 no shared minimal body\n"
       "\nok: codex passes the in-process conformance subset.\n",
       ""},
      // A configuration format may be reformatted: only the second export must match the first.
      {"markdown gains a line",
       [](FakeAdapter& a) {
         a.Caps.NativeBasenames = {"MEMORY.md", "hermes.yaml"};
         // Both files gain a newline in each export. MEMORY.md must come back exactly and fails,
         // while hermes.yaml gives the same bytes twice and passes.
         a.ExportSuffix = "\n";
       },
       1,
       "torvelin adapters check codex\n\n"
       "  [FAIL] MEMORY.md \u2014 round-trip mismatch: imported \"# memory\\n\" but exported "
       "\"# memory\\n\\n\"\n"
       "  [ok]   hermes.yaml\n\n",
       "error: codex: 1 conformance check(s) failed\n"},
      {"second export differs",
       [](FakeAdapter& a) {
         a.Caps.NativeBasenames = {"kilo.jsonc"};
         // The first export equals the import, and kilo.jsonc needs no round trip anyway, so only
         // the comparison of the two exports can fail.
         a.Drift = true;
       },
       1,
       "torvelin adapters check codex\n\n"
       "  [FAIL] kilo.jsonc \u2014 idempotency violation\n\n",
       "error: codex: 1 conformance check(s) failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    AddFake("codex", c.Configure);
    EXPECT_EQ(Run({"adapters", "check", "codex"}), c.Code);
    EXPECT_EQ(out_, c.Out);
    EXPECT_EQ(err_, c.Err);
    // Checked after failing cases too, as the folder must also go when the check returns early.
    EXPECT_TRUE(TmpIsEmpty()) << "the check folders are removed";
  }
  // A known agent without a builder and an unknown name give different errors. "Codex" shows that
  // names are matched with their case.
  EXPECT_EQ(Run({"adapters", "check", "hermes"}), 1);
  EXPECT_EQ(err_, "error: adapter \"hermes\" is not part of this build\n");
  EXPECT_EQ(Run({"adapters", "check", "Codex"}), 1);
  EXPECT_EQ(err_, "error: unknown adapter \"Codex\"\n");
}

TEST(AdapterJoinTest, EmptyListsHaveTheirOwnWords) {
  EXPECT_EQ(JoinSurfaces({}), "(not declared)");
  EXPECT_EQ(JoinSurfaces({"cli", "desktop"}), "cli, desktop");
  EXPECT_EQ(JoinToolKinds({}), "(none declared)");
  EXPECT_EQ(JoinToolKinds({"mcp-server"}), "mcp-server");
}

}  // namespace
}  // namespace torvelin::cli
