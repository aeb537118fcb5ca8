// One registry row is all a further agent needs: the commands, the backup roots and the daemon's
// adapter set take an agent they have never heard of from its row alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/browse_fixture_test_util.h"
#include "cmd/torvelin/cmd_test_util.h"
#include "cmd/torvelin/daemon_cmd.h"
#include "cmd/torvelin/root.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/host_defaults.h"
#include "internal/agents/registry.h"
#include "internal/base/paths.h"
#include "internal/daemon/adapter_set.h"
#include "internal/nativeroots/roots.h"
#include "internal/project/registry.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::cli {
namespace {

namespace fp = base::filepath;

constexpr char kSixth[] = "sixth";

// An agent keeping one notes file per context in a .sixth folder.
class SixthAdapter final : public adapter::Adapter {
 public:
  // Read when the adapter is constructed, so the temporary home must be in place by then.
  // PointAtHome replaces it later, and both Discover and NativePath follow the new value.
  std::string HomeDir = adapter::DefaultHomeDir();
  const project::Registry* Registry = nullptr;
  bool Canonical = false;

  adapter::Capabilities Capabilities() const override {
    adapter::Capabilities c;
    c.Name = kSixth;
    return c;
  }
  // Reports itself installed whether or not the folder exists; the root is worked out from HomeDir
  // at each call.
  base::Result<adapter::Discovery> Discover() override {
    adapter::Discovery d;
    d.Installed = true;
    d.GlobalRoots = {fp::Join({HomeDir, ".sixth"})};
    return d;
  }
  // Writes the artifact's ID instead of its content, so a test can tell from the file alone which
  // artifact was exported to it. The store is not read.
  base::Error Export(const base::Context&, tcf::Store&, const std::string& artifact_id,
                     const std::string& dest_path) override {
    std::ofstream(dest_path) << "notes of " << artifact_id << "\n";
    return {};
  }
  bool HandlesFormat(const tcf::Kind&, const std::string&) override { return true; }
  base::Result<std::vector<std::string>> Import(const base::Context&, tcf::Store&,
                                                const std::string&) override {
    return std::unexpected(adapter::ErrFileNotHandled);
  }
  std::string Name() const override { return kSixth; }
  // Only memory has a place in this agent's tree; any other kind gives an empty optional, which is
  // a success without a path and not an error. An empty context_dir means the global context and
  // puts the file under HomeDir, as in <home>/.sixth/NOTES.md.
  base::Result<std::optional<std::string>> NativePath(const tcf::Artifact& artifact,
                                                      const std::string& context_dir) override {
    if (artifact.Kind != tcf::kKindMemory) return std::optional<std::string>();
    return fp::Join({context_dir.empty() ? HomeDir : context_dir, ".sixth", "NOTES.md"});
  }
  std::string Version() const override { return "6"; }
};

// Gives null for an adapter of another type. The row's callbacks use the result unchecked, so they
// may be handed only adapters that this row's Build made.
SixthAdapter* AsSixth(adapter::Adapter& a) { return dynamic_cast<SixthAdapter*>(&a); }

// Designated initializers must follow the order in which agents::Agent declares its fields, so a
// new entry goes at its declared position. The callbacks capture nothing and work on whichever
// adapter they are given.
const agents::Agent kRow{
    .ID = kSixth,
    .DisplayName = "Sixth",
    .Build = [](const agents::BuildOptions&) -> std::unique_ptr<adapter::Adapter> {
      return std::make_unique<SixthAdapter>();
    },
    .SetRegistry = [](adapter::Adapter& a,
                      const project::Registry* reg) { AsSixth(a)->Registry = reg; },
    .ListRank = 5,
    .PointAtHome = [](adapter::Adapter& a, const std::string& home) { AsSixth(a)->HomeDir = home; },
    .SetCanonicalConversations = [](adapter::Adapter& a, bool on) { AsSixth(a)->Canonical = on; },
    .ConversationFileRefusal = "sixth keeps no conversations",
    .Backup =
        {
            .ExcludedBelow =
                [](const std::string& root, std::vector<std::string>& out) {
                  // Applies to the agent's roots in general, while the scratch.md rule below comes
                  // in only through WithNativeBackupContentExclusions; the test compares the two
                  // lists.
                  out.push_back(fp::Join({root, "cache"}));
                },
            .ContentExcludedBelow =
                [](const std::string& root, std::vector<std::string>& out) {
                  out.push_back(fp::Join({root, "scratch.md"}));
                },
            .RelativePathExcluded = [](const std::string& rel) { return rel.starts_with("tmp/"); },
        },
};

// Each place that lists, builds or backs up agents, asked about the sixth one.
TEST(SixthAgent, OneRegistryRowIsTakenEverywhere) {
  // Comes before anything that builds an adapter, because SixthAdapter takes the default home in
  // its constructor and the expected paths below lie in this one.
  testutil::TempHome home;
  // The row must be registered before the program, the factory and the backup roots are made, as
  // they find the agent through the registry.
  agents::ScopedAgent sixth(kRow);
  const std::string root = home.Join(".sixth");

  struct Place {
    const char* Name;
    std::function<void()> Check;
  };
  // The checks capture the locals above by reference and run within this function, while home and
  // the registered row still exist.
  const Place places[] = {
      {"convert writes its native tree and says what it skipped",
       [&] {
         const std::string memory = testutil::FixtureID(0x600);
         const std::string chat = testutil::FixtureID(0x610);
         {
           // The inner block ends this store handle before the backup command works on the same
           // directory.
           tcf::Store store(home.Join(".torvelin/store"));
           // An Error converts to true when it holds a failure, so ASSERT_FALSE here asserts
           // success.
           ASSERT_FALSE(store.Init());
           // One artifact of each sort is stored: the memory has a native path in the sixth
           // agent's tree, the conversation has none. Both were created by another agent, so the
           // conversion crosses from one agent to another.
           ASSERT_FALSE(store.WriteArtifact(
               testutil::FixtureRecord(memory, tcf::kKindMemory, "NOTES.md", 0)));
           testutil::FixtureAppend(
               store, tcf::kKindMemory,
               testutil::FixtureEvent(memory, 0x601, tcf::kEventTypeCreate, 1, "claude-code",
                                      testutil::Memory("# Notes\n"), ""));
           ASSERT_FALSE(store.WriteArtifact(
               testutil::FixtureRecord(chat, tcf::kKindConversation, "chat", 2)));
           testutil::FixtureAppend(
               store, tcf::kKindConversation,
               testutil::FixtureEvent(chat, 0x611, tcf::kEventTypeCreate, 3, "claude-code",
                                      testutil::Turn("user", "hello", 3), ""));
         }
         const AdapterBuilders builders = RegistryAdapterBuilders();  // the program keeps them
         auto program = NewProgram(builders);
         const std::string bundle = home.Join("b.tar.gz");
         auto backup = test::RunProgram(*program, {"backup", bundle, "--unsigned"}, "");
         ASSERT_EQ(backup.Code, 0) << backup.Err;
         const std::string out = home.Join("conv");
         auto r = test::RunProgram(
             *program, {"convert", bundle, "--to", kSixth, "--unsigned-ok", "--out", out}, "");
         ASSERT_EQ(r.Code, 0) << r.Err;
         // The memory is the one export. The conversation is the one skip, and its reason is the
         // row's ConversationFileRefusal word for word.
         EXPECT_EQ(r.Out, "convert: sixth adapter → " + out +
                              "\n  exported: 1\n  skipped:  1\n  - conversation " + chat +
                              ": sixth keeps no conversations\n");
         // The memory belongs to no project context, so it lands in the `global` folder of the
         // output, with the adapter's own relative path kept below it.
         EXPECT_EQ(torvelin::testing::ReadFileOrDie(out + "/global/.sixth/NOTES.md"),
                   "notes of " + memory + "\n");
         EXPECT_FALSE(std::filesystem::exists(root)) << "the staged home was not used";
       }},
      {"the backup roots carry its rules",
       [&] {
         std::shared_ptr<adapter::Adapter> built = agents::Build(kSixth, {}).value();
         const auto roots = nativeroots::AgentRootsFromAdapters({built});
         ASSERT_EQ(roots.size(), 1u);
         EXPECT_EQ(roots[0].Name, kSixth);
         EXPECT_EQ(roots[0].Roots, std::vector<std::string>{root});
         EXPECT_EQ(roots[0].ExcludePaths, std::vector<std::string>{root + "/cache"});
         const auto content = nativeroots::WithNativeBackupContentExclusions(roots);
         // The content rules are added to the general ones, with cache first and scratch.md after
         // it; the order counts in this comparison.
         EXPECT_EQ(content[0].ExcludePaths,
                   (std::vector<std::string>{root + "/cache", root + "/scratch.md"}));
         // The last field is the path relative to the root, which is what RelativePathExcluded
         // receives: "tmp/x" starts with "tmp/", plain "x" does not.
         EXPECT_TRUE(nativeroots::NativeBackupDynamicTargetExcluded({kSixth, root, "tmp/x"}));
         EXPECT_FALSE(nativeroots::NativeBackupDynamicTargetExcluded({kSixth, root, "x"}));
       }},
      {"the daemon builds it, gives it the project registry and reserves its name",
       [&] {
         daemon::BuiltinAdapterFactory factory = DaemonBuiltinAdapters();
         std::vector<daemon::AdapterPtr> built = factory.Build(home.Join("secrets"), false);
         ASSERT_FALSE(built.empty());
         // The added row is expected at the end of the built list, and BuiltinAdapterOrder below
         // has to agree. A wrong name here would make the cast in AsSixth give null, hence the
         // assertion.
         ASSERT_EQ(built.back()->Name(), kSixth);
         auto reg = project::Registry::New(home.Join("projects.json"));
         ASSERT_TRUE(reg) << reg.error().Message();
         // The adapter stores the bare pointer and takes no ownership; reg keeps the registry
         // alive for the comparison.
         factory.SetRegistry(*built.back(), reg->get());
         EXPECT_EQ(AsSixth(*built.back())->Registry, reg->get());
         EXPECT_EQ(daemon::BuiltinAdapterOrder().back(), kSixth);
         EXPECT_TRUE(daemon::ReservedPluginNames({}).contains(kSixth));
       }},
  };
  // A failed ASSERT returns only from the lambda it stands in, so the remaining places are still
  // checked, and the trace names the place that failed.
  for (const Place& p : places) {
    SCOPED_TRACE(p.Name);
    p.Check();
  }
}

}  // namespace
}  // namespace torvelin::cli
