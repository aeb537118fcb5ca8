/*
 * Runs the curation commands in-process against a temporary home and checks their output together
 * with what they leave in the store. SetUp builds a browse fixture under that home, Run sends an
 * argument list through a freshly built program, and Log and Record then open the store anew to
 * read the result. Steps within a test build on one another: the tags, conflict records and
 * snapshots that one command leaves are the input of the next, so their order matters. The race
 * during conflict resolution is tested by calling ResolveConflict directly, with a records object
 * that writes at the critical moment.
 */
#include "cmd/torvelin/curation_cmds.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/torvelin/browse_fixture_test_util.h"
#include "cmd/torvelin/cmd_test_util.h"
#include "cmd/torvelin/root.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/conflicts/conflicts.h"
#include "internal/secrets/store.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/annotate/event_tags.h"
#include "internal/tcf/core/event_hash.h"
#include "testing/temp_dir.h"

namespace torvelin::cli {
namespace {

using testutil::BrowseFixture;
using testutil::TempHome;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

// Whether python3 reads text as the given form ("json" or "toml").
bool PythonParses(const std::string& form, const std::string& text, const std::string& dir) {
  // The text goes through a file, so its quotes and newlines need no shell escaping. A later call
  // with the same dir overwrites that file. The path itself is put between single quotes and so
  // must not contain one.
  const std::string path = dir + "/parse-input";
  WriteFileOrDie(path, text);
  // The snippets use single quotes because the shell command wraps them in double quotes. The TOML
  // file is opened in binary mode, which tomllib.load requires.
  const std::string code = form == "json"
                               ? "import json,sys; json.load(open(sys.argv[1]))"
                               : "import tomllib,sys; tomllib.load(open(sys.argv[1],'rb'))";
  // A parse error is an uncaught Python exception and gives a nonzero exit status. A missing
  // python3 also gives false, so a failure here need not mean bad text.
  return std::system(("/usr/bin/python3 -c \"" + code + "\" '" + path + "'").c_str()) == 0;
}

// Every regular file under root, compacted files decompressed.
std::map<std::string, std::string> TreeContents(const std::string& root) {
  // Keyed by the full path, so two calls can be compared for added, removed and changed files
  // alike.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string p = e.path().string();
    std::string data = ReadFileOrDie(p);
    // Text inside a gzip file would escape a plain search, so the raw bytes are dropped and
    // replaced by what gzip writes.
    if (p.ends_with(".gz")) {
      FILE* f = ::popen(("gzip -dc '" + p + "'").c_str(), "r");
      data.clear();
      char buf[4096];
      // A short read is appended with its own length; the loop ends when fread returns 0.
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
      ::pclose(f);
    }
    out[p] = data;
  }
  return out;
}

// Holds the temporary home, the store path and the fixture's IDs and events that the tests compare
// against.
class CurationTest : public ::testing::Test {
 protected:
  // The store sits at the place the commands use by default, so most runs need no --store flag.
  void SetUp() override {
    store_ = home_.Join(".torvelin/store");
    fx_ = testutil::BuildBrowseFixture(store_);
  }

  // A program is built for each call because the commands share their flag variables: a reused one
  // could carry a --json or --pick over into the next run. The input string serves as the
  // command's standard input.
  test::RunOutcome Run(std::vector<std::string> args, const std::string& input = "") {
    auto program = NewProgram(builders_);
    return test::RunProgram(*program, args, input);
  }

  // A new store object reads what the commands left on disk. A failed read marks the test as
  // failed but still returns an empty log, so the test runs on.
  std::vector<tcf::Event> Log(const std::string& kind, const std::string& id) {
    tcf::Store store(store_);
    auto events = store.ReadEvents(kind, id);
    EXPECT_TRUE(events.has_value());
    return events ? *events : std::vector<tcf::Event>{};
  }

  // Like Log, reports a failed read as a test failure and then returns a default record.
  tcf::Artifact Record(const std::string& kind, const std::string& id) {
    tcf::Store store(store_);
    auto a = store.ReadArtifact(kind, id);
    EXPECT_TRUE(a.has_value());
    return a ? *a : tcf::Artifact{};
  }

  std::string ConflictsRoot() { return home_.Join(".torvelin/state/conflicts"); }

  // A conflict on the memory between its last two events.
  conflicts::Conflict RecordConflict() {
    conflicts::Store records(ConflictsRoot());
    // A base::Error is true when it holds a failure, so EXPECT_FALSE states success here and
    // throughout the tests.
    EXPECT_FALSE(records.Init());
    // The order of the heads gives the numbers that --pick takes: head 0 is MemoryEvents[2] and
    // head 1 is MemoryEvents[3], the last event of the log. The conflict is returned so that a
    // test can alter it and record it again.
    conflicts::Conflict c{fx_.Memory,
                          tcf::kKindMemory,
                          {conflicts::HeadFromEvent(fx_.MemoryEvents[2]),
                           conflicts::HeadFromEvent(fx_.MemoryEvents[3])}};
    EXPECT_FALSE(records.Record(c));
    return c;
  }

  TempHome home_;
  AdapterBuilders builders_;
  std::string store_;
  BrowseFixture fx_;
};

TEST_F(CurationTest, ConflictsListShowAndResolveByPick) {
  EXPECT_EQ(Run({"conflicts", "list"}).Out, "no conflicts\n");
  RecordConflict();
  EXPECT_EQ(Run({"conflicts", "list"}).Out, fx_.Memory + "  memory  2 divergent heads\n");
  auto show = Run({"conflicts", "show", fx_.Memory});
  ASSERT_EQ(show.Code, 0) << show.Err;
  EXPECT_TRUE(PythonParses("json", show.Out, home_.Path()));
  EXPECT_NE(show.Out.find("\n  \"heads\": [\n"), std::string::npos) << show.Out;

  const size_t before = Log(tcf::kKindMemory, fx_.Memory).size();
  // With two heads the valid picks are 0 and 1, so 2 is the first value past the end and -1 the
  // first below it.
  for (const char* pick : {"2", "-1"}) {
    auto bad = Run({"conflicts", "resolve", fx_.Memory, std::string("--pick=") + pick});
    EXPECT_EQ(bad.Err, std::string("error: --pick ") + pick + " out of range [0, 2)\n");
  }
  auto r = Run({"conflicts", "resolve", fx_.Memory, "--pick", "1"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "resolved " + fx_.Memory + " (winner: head 1, source codex)\n");
  std::vector<tcf::Event> log = Log(tcf::kKindMemory, fx_.Memory);
  // The size was taken before the two refused picks, so exactly one more event also shows that
  // those appended nothing.
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back().Type, tcf::kEventTypeResolution);
  EXPECT_EQ(log.back().Payload, fx_.MemoryEvents[3].Payload);
  // The picked event is also the tip of the log, so the resolution copies its payload and names it
  // as parent. The new event must continue the chain, which VerifyChain confirms by returning no
  // error.
  EXPECT_EQ(log.back().ParentHash, fx_.MemoryEvents[3].Hash);
  EXPECT_FALSE(tcf::VerifyChain(log));
  // The successful resolve removed the record, so a second one finds nothing to work on and fails.
  auto again = Run({"conflicts", "resolve", fx_.Memory, "--pick", "1"});
  EXPECT_NE(again.Err.find("no conflict recorded"), std::string::npos) << again.Err;
}

// A head whose event left the active log resolves with its stored payload; without one nothing
// changes.
TEST_F(CurationTest, ResolveFallsBackToTheHeadsFullPayload) {
  conflicts::Conflict c = RecordConflict();
  // Neither event ID exists in the log now. Head 0 still carries a payload to fall back on, while
  // head 1 has none, which gives one head that can be resolved and one that cannot.
  c.Heads[0].EventID = "gone";
  c.Heads[0].FullPayload = testutil::Memory("from the record");
  c.Heads[1].EventID = "gone-too";
  c.Heads[1].FullPayload = {};
  conflicts::Store records(ConflictsRoot());
  // Recording under the same artifact ID puts these heads in place of those that RecordConflict
  // wrote.
  ASSERT_FALSE(records.Record(c));
  const size_t before = Log(tcf::kKindMemory, fx_.Memory).size();
  auto none = Run({"resolve", fx_.Memory, "--pick=1"});
  EXPECT_NE(none.Err.find("error: winner event gone-too not found in artifact log"),
            std::string::npos)
      << none.Err;
  EXPECT_EQ(Log(tcf::kKindMemory, fx_.Memory).size(), before);
  // Input from a non-terminal never prompts: head 0 unless --pick says otherwise.
  auto r = Run({"resolve", fx_.Memory}, "2\n");
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out.find("Which head"), std::string::npos);
  EXPECT_EQ(Log(tcf::kKindMemory, fx_.Memory).back().Payload, c.Heads[0].FullPayload);
}

// The daemon records new heads while the command resolves: the new record stays and the command
// says so.
TEST_F(CurationTest, ResolveKeepsAConflictRecordedMeanwhile) {
  // Forwards to a real store, except that ClearIf first writes Newer. That puts the daemon's write
  // exactly between the append and the clear, a moment that two real processes would hit only by
  // chance.
  struct Racing : conflicts::Records {
    conflicts::Store Real;
    conflicts::Conflict Newer;
    explicit Racing(std::string root) : Real(std::move(root)) {}
    base::Result<conflicts::Conflict> Get(const std::string& id) override { return Real.Get(id); }
    base::Error Record(const conflicts::Conflict& c) override { return Real.Record(c); }
    base::Error Clear(const std::string& id) override { return Real.Clear(id); }
    base::Result<bool> ClearIf(const conflicts::Conflict& c) override {
      EXPECT_FALSE(Real.Record(Newer));  // the daemon, between the append and the clear
      // The caller passes the two heads it read, but the record now has three, so the conditional
      // clear must leave it in place. An unconditional Clear would lose the newer conflict.
      return Real.ClearIf(c);
    }
  };
  conflicts::Conflict c = RecordConflict();
  Racing records(ConflictsRoot());
  records.Newer = c;
  // The third head is what makes the newer record differ from the one the command read.
  records.Newer.Heads.push_back(conflicts::HeadFromEvent(fx_.MemoryEvents[0]));
  // The invocation is built by hand with string streams, since Run offers no way to pass in a
  // records object.
  Command cmd("resolve", "");
  std::istringstream in;
  std::ostringstream out, err;
  Invocation inv{cmd, {}, in, out, err};
  base::Error e = ResolveConflict(inv, records, ConflictsRoot(), store_, fx_.Memory, 0);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("changed while resolving"), std::string::npos) << e.Message();
  auto kept = records.Real.Get(fx_.Memory);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->Heads.size(), 3u);
  // The append comes before the clear, so the resolution event stays in the log even though the
  // command returns an error.
  EXPECT_EQ(Log(tcf::kKindMemory, fx_.Memory).back().Type, tcf::kEventTypeResolution);
}

TEST_F(CurationTest, TagCommands) {
  const std::string& m = fx_.Memory;
  struct Case {
    std::vector<std::string> Args;
    std::string Out, Err;
  };
  // The cases run in order on one store, each on the tags that the earlier ones left. "
  // Team/Alpha " is trimmed and lowercased to "team/alpha", so adding it again gives no second
  // copy. Lowercasing also comes before the namespace check: "Torvelin:x" is refused as
  // "torvelin:x". Removing is laxer than adding, as it accepts a reserved tag that the record does
  // not even carry. Renaming "beta" to itself changes 0 artifacts; renaming it to "team/alpha"
  // changes 1, the skill. An empty tag list prints as null in JSON, not as [].
  const Case cases[] = {
      {{"tag", "add", m, "  Team/Alpha "},
       "added tag \"team/alpha\" to " + m + " (tags now: team/alpha)\n",
       ""},
      {{"tag", "add", m, "team/alpha", "--json"}, "{\"tags\":[\"team/alpha\"]}\n", ""},
      {{"tag", "add", m, "   "}, "", "error: tcf: tag cannot be empty\n"},
      {{"tag", "add", m, "Torvelin:x"},
       "",
       "error: tag \"torvelin:x\" uses a reserved namespace (torvelin:* / fork-of:* / device:* / "
       "conflict:* are system-only)\n"},
      {{"tag", "remove", m, "torvelin:x"},
       "removed tag \"torvelin:x\" from " + m + " (tags now: team/alpha)\n",
       ""},
      {{"tag", "add", fx_.Skill, "beta"},
       "added tag \"beta\" to " + fx_.Skill + " (tags now: beta)\n",
       ""},
      {{"tag", "list"}, "beta\nteam/alpha\n", ""},
      {{"tag", "list", fx_.Memory2, "--json"}, "null\n", ""},
      {{"tag", "rename", "beta", "beta"},
       "renamed \"beta\" \u2192 \"beta\" across 0 artifact(s)\n",
       ""},
      {{"tag", "rename", "beta", "team/alpha"},
       "renamed \"beta\" \u2192 \"team/alpha\" across 1 artifact(s)\n",
       ""},
      {{"tag", "rename", "team/alpha", "device:x"},
       "",
       "error: cannot rename to reserved namespace \"device:x\"\n"},
      {{"tag", "list", fx_.Skill}, "team/alpha\n", ""},
      {{"tag", "remove", m, "team/alpha", "--json"}, "{\"tags\":null}\n", ""},
      // Described for the first time: the record shown is the one read, without a creation time.
      {{"tag", "describe", "ops", "--color=#3aa1ff", "--description", "Ops team"},
       "tag: ops\ndescription: Ops team\ncolor: #3aa1ff\n",
       ""},
      {{"tag", "describe", "ops", "--color", ""}, "", ""},  // output checked below
      {{"tag", "add", "no-such-id", "x"}, "", "error: artifact no-such-id not found\n"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.Args);
    // This output has a creation time that the table does not fix, so the case is checked by
    // substrings. The condition picks out the single describe case whose last argument is empty.
    if (c.Args[1] == "describe" && c.Args.back().empty()) {
      // An empty --color clears the colour and writes the record.
      EXPECT_EQ(r.Out.find("color:"), std::string::npos) << r.Out;
      // The earlier describe stored the record, so it now has a creation time to show, and its
      // description survives a call that sets only the colour.
      EXPECT_NE(r.Out.find("description: Ops team\ncreated: "), std::string::npos) << r.Out;
      continue;
    }
    // The arguments are printed on a mismatch because the cases share this line and could not be
    // told apart otherwise.
    EXPECT_EQ(r.Out, c.Out) << base::FormatV(c.Args);
    EXPECT_EQ(r.Err, c.Err) << base::FormatV(c.Args);
  }
}

TEST_F(CurationTest, PinAndUnpin) {
  const std::string& m = fx_.Memory;
  auto pin = Run({"pin", m});
  EXPECT_EQ(pin.Out, "pinned " + m + " (kind memory, tag \"pinned\")\n") << pin.Err;
  // Pinning again succeeds without adding a second copy of the tag.
  EXPECT_EQ(Run({"pin", m}).Out, "memory " + m + " already pinned (no-op)\n");
  EXPECT_EQ(Run({"pin", m, "--tag", "keep-forever"}).Code, 0);
  // A tag outside the configured list is refused, since retention would not heed it and the
  // artifact would only look pinned.
  auto archive = Run({"pin", m, "--tag", "archive"});
  EXPECT_EQ(archive.Err,
            "error: --tag \"archive\" is not a configured retention pin tag (configured: [pinned "
            "keep-forever])\n");
  // A record that carries the tag twice loses both copies.
  tcf::Store store(store_);
  // The duplicate has to go in through the store, because the pin command does nothing on a record
  // that is already pinned.
  ASSERT_TRUE(store.UpdateArtifactRecord(tcf::kKindMemory, m, [](tcf::Artifact& a) {
    a.Tags.push_back("pinned");
    return base::Result<bool>(true);
  }));
  EXPECT_EQ(Run({"unpin", m}).Out, "unpinned " + m + " (kind memory, tag \"pinned\")\n");
  // Both copies of "pinned" are gone, while the pin made with --tag keep-forever stays: unpin
  // without --tag takes off the default tag alone.
  EXPECT_EQ(Record(tcf::kKindMemory, m).Tags, std::vector<std::string>{"keep-forever"});
  // The head a later append wrote is kept.
  EXPECT_EQ(Record(tcf::kKindMemory, m).HeadEventHash, fx_.MemoryEvents[3].Hash);
}

// A configured pin tag other than "pinned" spares the artifact from the retention pass that
// prunes its neighbour.
TEST_F(CurationTest, ConfiguredPinTagKeepsHistoryThroughGC) {
  // The configured list replaces the built-in one, so pin without --tag now uses "important".
  WriteFileOrDie(home_.Join(".torvelin/config.toml"),
                 "[retention]\npin_tags = [\"important\"]\nkeep_last_n_snapshots = 2\n");
  auto pin = Run({"pin", fx_.Memory});
  ASSERT_EQ(pin.Out, "pinned " + fx_.Memory + " (kind memory, tag \"important\")\n") << pin.Err;
  // Two snapshots on each memory, so that the pass may prune before the older.
  for (int i = 0; i < 2; ++i) {
    // In each round both memories get a snapshot and then an update, so they differ in the pin but
    // not in the shape of their history.
    for (const std::string& id : {fx_.Memory, fx_.Memory2}) {
      auto s = Run({"snapshot", id});
      ASSERT_EQ(s.Code, 0) << s.Err;
      tcf::Store store(store_);
      // The second argument has to differ between the four events: i * 2 plus 0 or 1 gives 0x900
      // and 0x901 in the first round, 0x902 and 0x903 in the second. The parent hash is read after
      // the snapshot command, so the update follows that snapshot in the chain.
      tcf::Event ev = testutil::FixtureEvent(id, 0x900 + i * 2 + (id == fx_.Memory ? 0 : 1),
                                             tcf::kEventTypeUpdate, 40 + i, "codex",
                                             testutil::Memory("more " + std::to_string(i)),
                                             store.HeadHash(tcf::kKindMemory, id).value());
      // Replaces the fixture's fixed time with the current one, to match the snapshot that the
      // command has just made.
      ev.Timestamp = base::RealClock().Now().UTC();
      ASSERT_FALSE(store.AppendEvent(tcf::kKindMemory, ev));
    }
  }
  const size_t pinned_before = Log(tcf::kKindMemory, fx_.Memory).size();
  const size_t other_before = Log(tcf::kKindMemory, fx_.Memory2).size();
  auto gc = Run({"gc", "--force-local-only", "--json"});
  ASSERT_EQ(gc.Code, 0) << gc.Err;
  EXPECT_TRUE(PythonParses("json", gc.Out, home_.Path()));
  EXPECT_EQ(Log(tcf::kKindMemory, fx_.Memory).size(), pinned_before);
  EXPECT_FALSE(
      std::filesystem::exists(store_ + "/" + tcf::CompactedRel(tcf::kKindMemory, fx_.Memory)));
  // This memory went through the same rounds without a pin. Its shorter log proves that the pass
  // did prune, without which the unchanged log of the pinned one would show nothing.
  EXPECT_LT(Log(tcf::kKindMemory, fx_.Memory2).size(), other_before) << gc.Out;
}

TEST_F(CurationTest, DeleteConfirmation) {
  const std::string& id = fx_.Memory2;
  struct Case {
    std::string Input;
    bool Deleted;
    std::string Err;
  };
  // The answer is trimmed but compared with its case: "  delete " passes and "DELETE" does not. A
  // blank line cancels, whereas input that ends without a line is an error. The accepted answer
  // must come last, since the refused ones need the artifact to be there still.
  const Case cases[] = {
      {"DELETE\n", false, ""},   {"yes\n", false, ""},
      {"\n", false, ""},         {"", false, "error: read confirmation: EOF\n"},
      {"  delete \n", true, ""},
  };
  for (const Case& c : cases) {
    auto r = Run({"delete", id}, c.Input);
    EXPECT_EQ(r.Err, c.Err) << c.Input;
    EXPECT_NE(r.Out.find("About to delete:\n  ID:        " + id + "\n  Kind:      memory\n"),
              std::string::npos)
        << r.Out;
    // No secrets were stored for this memory, so the summary leaves out their line.
    EXPECT_EQ(r.Out.find("Secrets:"), std::string::npos);
    EXPECT_NE(r.Out.find("Type 'delete' to confirm: "), std::string::npos);
    if (c.Deleted) {
      EXPECT_NE(r.Out.find("deleted memory artifact " + id + "\n"), std::string::npos);
    } else if (c.Err.empty()) {
      // The case with no input ends in an error, so it is not held to this message.
      EXPECT_TRUE(r.Out.ends_with("cancelled\n")) << r.Out;
    }
    tcf::Store store(store_);
    EXPECT_EQ(store.ReadArtifact(tcf::kKindMemory, id).has_value(), !c.Deleted) << c.Input;
  }
  // The last case deleted the artifact, so --yes finds nothing and fails instead of reporting a
  // second deletion.
  EXPECT_EQ(Run({"delete", id, "--yes"}).Err,
            "error: artifact " + id + " not found in canonical store\n");
}

// Nothing of a deleted artifact stays in the store: no file names it, none holds its text, and its
// secrets are gone.
TEST_F(CurationTest, DeleteLeavesNothingOfTheArtifact) {
  const std::string& conv = fx_.Conversation;
  tcf::Store store(store_);
  // The conversation first gets data beyond its event log, namely an event tag, an orphan record
  // and a secret, so that the delete has more to find than the artifact's main files.
  ASSERT_TRUE(tcf::AddEventTag(store, tcf::kKindConversation, conv, fx_.ConversationEvents[1].Hash,
                               "keep"));
  tcf::OrphanRecord orphan{conv, tcf::kKindConversation, {}};
  orphan.ByAgent["codex"] = tcf::OrphanEntry{testutil::FixtureTime(30), ""};
  ASSERT_FALSE(tcf::WriteOrphanRecord(store, orphan));
  ASSERT_EQ(Run({"branch", "list", conv, "--store=" + store_}).Code, 0);
  secrets::Store secrets(home_.Join(".torvelin/secrets"));
  ASSERT_FALSE(secrets.Init());
  ASSERT_FALSE(secrets.Put(conv, "API_KEY", "s3cret-value"));
  // Checks first that the text can be found at all; otherwise its absence after the delete would
  // prove nothing.
  std::map<std::string, std::string> before = TreeContents(store_);
  ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const auto& f) {
    return f.second.find("The login fails") != std::string::npos;  // in the compacted file
  }));

  auto r = Run({"delete", conv, "--yes"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Out.find("  Secrets:   1 key(s) \u2014 API_KEY\n"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("Type 'delete'"), std::string::npos);
  // Both names and contents are searched for the ID, so a reference left in a shared file counts
  // as well as a leftover file. Compacted files are searched in their decompressed form.
  for (const auto& [path, data] : TreeContents(store_)) {
    EXPECT_EQ(path.find(conv), std::string::npos) << path;
    for (const char* text : {"The login fails", "Rotate the key", "Look at auth.go"}) {
      EXPECT_EQ(data.find(text), std::string::npos) << path << " holds " << text;
    }
    EXPECT_EQ(data.find(conv), std::string::npos) << path;
  }
  auto left = secrets.ListForArtifact(conv);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  // The other artifacts are untouched.
  EXPECT_EQ(Log(tcf::kKindMemory, fx_.Memory).size(), fx_.MemoryEvents.size());
}

TEST_F(CurationTest, RulesTestAndApply) {
  const std::string rules = home_.Join(".torvelin/rules.toml");
  WriteFileOrDie(home_.Join("r.toml"),
                 "[[sync.rules]]\nname = \"skills-alpha\"\n[sync.rules.match]\ntype = [\"skill\"]\n"
                 "[sync.rules.route]\nagents = [\"codex\"]\n[sync.rules.assign]\n"
                 "tags = [\"team/alpha\"]\n");
  // The command puts the rule into rules.toml, and the second rule is then appended to that file
  // as text.
  ASSERT_EQ(Run({"rules", "add", home_.Join("r.toml")}).Code, 0);
  // A reserved tag a rule file assigns by hand never reaches a record.
  WriteFileOrDie(rules, ReadFileOrDie(rules) +
                            "\n[[sync.rules]]\nname = \"sneaky\"\n[sync.rules.match]\n"
                            "type = [\"conversation\"]\n[sync.rules.route]\nagents = [\"kilo\"]\n"
                            "[sync.rules.assign]\ntags = [\"conflict:x\"]\n");

  // One rule matches skills and the other conversations, so a memory matches neither and both
  // lists come out empty.
  auto none = Run({"rules", "test", fx_.Memory});
  ASSERT_EQ(none.Code, 0) << none.Err;
  EXPECT_NE(none.Out.find("  matched rules: \n  allowed agents: \n"), std::string::npos)
      << none.Out;
  EXPECT_NE(none.Out.find("  includeSecrets: (unset)\n"), std::string::npos);
  // The skill matches the first rule, whose route allows codex although the skill itself came from
  // claude-code.
  auto json = Run({"rules", "test", fx_.Skill, "--json"});
  ASSERT_EQ(json.Code, 0) << json.Err;
  EXPECT_TRUE(PythonParses("json", json.Out, home_.Path()));
  EXPECT_NE(json.Out.find("\"OriginAgent\":\"claude-code\""), std::string::npos) << json.Out;
  EXPECT_NE(json.Out.find("\"AllowedAgents\":[\"codex\"]"), std::string::npos) << json.Out;

  EXPECT_EQ(Run({"rules", "apply"}).Err, "error: --retroactive is required\n");
  EXPECT_EQ(Run({"rules", "apply", "--retroactive", "--rule", "nope"}).Err,
            "error: rule \"nope\" not found\n");
  // The conversation matches the second rule, but its reserved tag is dropped. That leaves no
  // change to make, so the count is 1 and not 2.
  auto dry = Run({"rules", "apply", "--retroactive", "--dry-run"});
  EXPECT_EQ(dry.Out,
            "would apply changes to 1 artifact(s):\n  skill/" + fx_.Skill + "  +[team/alpha]\n")
      << dry.Err;
  // The dry run reported the change without writing it.
  EXPECT_TRUE(Record(tcf::kKindSkill, fx_.Skill).Tags.empty());
  auto applied = Run({"rules", "apply", "--retroactive", "--json"});
  EXPECT_EQ(applied.Out, "{\"changes\":[{\"artifactId\":\"" + fx_.Skill +
                             "\",\"kind\":\"skill\",\"added\":[\"team/alpha\"]}],\"count\":1,"
                             "\"dryRun\":false}\n");
  tcf::Artifact skill = Record(tcf::kKindSkill, fx_.Skill);
  EXPECT_EQ(skill.Tags, std::vector<std::string>{"team/alpha"});
  // Writing the tags must leave the record's head on the last event of the log.
  EXPECT_EQ(skill.HeadEventHash, Log(tcf::kKindSkill, fx_.Skill).back().Hash);
  // A second pass finds the tag already there and reports no change, so applying the rules can be
  // repeated.
  EXPECT_EQ(Run({"rules", "apply", "--retroactive", "--json"}).Out,
            "{\"changes\":null,\"count\":0,\"dryRun\":false}\n");
}

TEST_F(CurationTest, RetentionRestoreAndSnapshots) {
  // In the fixture, conversation event 0 lies in the compacted file and event 1 in the active log.
  // Restore looks in compacted logs, so it finds the first and refuses the second.
  const tcf::Event& compacted = fx_.ConversationEvents[0];
  const std::string out = home_.Join("event.json");
  auto r = Run({"retention", "restore", compacted.EventID, "--out", out});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // The confirmation goes to the error stream, which keeps standard output for the event itself
  // when --out is not given.
  EXPECT_EQ(r.Err, "extracted event " + compacted.EventID + " to " + out +
                       " (inspection only; not re-chained)\n");
  EXPECT_TRUE(PythonParses("json", ReadFileOrDie(out), home_.Path()));
  EXPECT_NE(ReadFileOrDie(out).find("\n  \"eventId\": \"" + compacted.EventID + "\""),
            std::string::npos);
  const std::string active = fx_.ConversationEvents[1].EventID;
  EXPECT_EQ(Run({"retention", "restore", active}).Err,
            "error: retention restore: event " + active + " not found in any compacted log\n");

  EXPECT_EQ(Run({"snapshot", "list", fx_.Memory2}).Out,
            "no snapshot events on memory " + fx_.Memory2 + "\n");
  auto made = Run({"snapshot", fx_.Memory2});
  ASSERT_EQ(made.Code, 0) << made.Err;
  const tcf::Event snap = Log(tcf::kKindMemory, fx_.Memory2).back();
  EXPECT_EQ(made.Out, "created snapshot " + snap.EventID + " (state " + snap.SnapshotState + ")\n");
  auto list = Run({"snapshot", "list", fx_.Memory2});
  // The first line must be the table's header, which begins with EVENT.
  EXPECT_EQ(list.Out.substr(0, list.Out.find('\n')).find("EVENT"), 0u) << list.Out;
  EXPECT_NE(list.Out.find(snap.EventID + "  " + base::FormatRFC3339(snap.Timestamp.UTC()) + "  " +
                          snap.SnapshotState + "\n"),
            std::string::npos)
      << list.Out;
  EXPECT_EQ(Run({"snapshot", "nope"}).Err, "error: artifact nope not found in any kind\n");

  // The shipped settings keep every snapshot: the dry run plans neither snapshot nor prune.
  auto dry = Run({"gc", "--dry-run"});
  ASSERT_EQ(dry.Code, 0) << dry.Err;
  EXPECT_EQ(dry.Out.find("snapshot |"), std::string::npos) << dry.Out;
  EXPECT_EQ(dry.Out.find("prune"), std::string::npos) << dry.Out;
  EXPECT_NE(dry.Out.find("| **Total** | | | | 0 |"), std::string::npos) << dry.Out;
  // The prune command spares a pinned artifact and counts nothing for it.
  ASSERT_EQ(Run({"pin", fx_.Memory2}).Code, 0);
  // Without the pin, the event before the snapshot would be moved and counted as 1, as the next
  // test shows.
  EXPECT_EQ(Run({"retention", "prune"}).Out,
            "pruned: 0 events moved to .compacted, 0 compacted files deleted past grace\n");
  // The log still holds the original event and the snapshot made above.
  EXPECT_EQ(Log(tcf::kKindMemory, fx_.Memory2).size(), 2u);
}

// An event retention prune moved out of the active log comes back through retention restore,
// as it was stored; the restore changes no file of the store.
TEST_F(CurationTest, RetentionRestoreFindsAnEventAfterRetentionPrune) {
  const std::string& id = fx_.Memory2;
  // Copied before the prune, because the active log will no longer hold it afterwards.
  const tcf::Event original = Log(tcf::kKindMemory, id).at(0);
  auto snap = Run({"snapshot", id});
  ASSERT_EQ(snap.Code, 0) << snap.Err;
  EXPECT_EQ(Run({"retention", "restore", original.EventID}).Code, 1);  // still active

  auto pruned = Run({"retention", "prune"});
  ASSERT_EQ(pruned.Code, 0) << pruned.Err;
  // One event precedes the snapshot, and that is the one moved. The snapshot stays in the active
  // log.
  EXPECT_EQ(pruned.Out,
            "pruned: 1 events moved to .compacted, 0 compacted files deleted past grace\n");
  for (const tcf::Event& ev : Log(tcf::kKindMemory, id)) EXPECT_NE(ev.EventID, original.EventID);

  const auto before = TreeContents(store_);
  // The empty scope runs restore without --artifact, the other limits it to this memory; both must
  // find the same event.
  for (const std::string& scope : {std::string(), id}) {
    std::vector<std::string> args = {"retention", "restore", original.EventID};
    if (!scope.empty()) args.insert(args.end(), {"--artifact", scope});
    auto r = Run(args);
    ASSERT_EQ(r.Code, 0) << r.Err;
    auto doc = base::ParseJson(r.Out);
    ASSERT_TRUE(doc) << r.Out;
    EXPECT_EQ(doc->Find("eventId")->AsString(), original.EventID);
    EXPECT_EQ(doc->Find("hash")->AsString(), original.Hash);
    EXPECT_EQ(doc->Find("artifactId")->AsString(), id);
  }
  // The maps hold file names and contents, so a file that restore added, changed or removed would
  // show here.
  EXPECT_EQ(TreeContents(store_), before);
}

}  // namespace
}  // namespace torvelin::cli
