/*
 * Checks the command tree and the program's entry point by running whole command lines against a
 * small tree held in memory. RunMain passes the words and string streams to Main and returns the
 * exit code with both outputs as an Outcome; help text and WaitForEnter are also called directly.
 * The Tree's hook and run function record what reached them and return the errors a test has
 * stored there beforehand. Flag values and the hook count stay in the Tree after a run, so each
 * command line gets a fresh Tree.
 */
#include "cmd/torvelin/command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/torvelin/entry.h"

namespace torvelin::cli {
namespace {

struct Outcome {
  int Code = 0;
  std::string Out;
  std::string Err;
};

// Joins the words into one string for SCOPED_TRACE, so a failing table case names its command
// line.
std::string Line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += a + " ";
  return line;
}

// Goes through Main rather than Execute, so the error line, the exit code and the wait prompt are
// covered too. With the default empty input, a read from standard input meets end of file at once.
Outcome RunMain(Command& root, std::vector<std::string> args, std::string input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  Outcome o;
  o.Code = Main(root, args, in, out, err);
  o.Out = out.str();
  o.Err = err.str();
  return o;
}

// Attached to an error with base::WithDetail, this makes Main leave out the error line; the exit
// code is still that of a failure.
struct SilentDetail : Silencer {
  bool Silent() const override { return true; }
};
// An error detail that picks the exit code: Main returns C instead of the usual 1.
struct Code : ExitCoder {
  explicit Code(int c) : C(c) {}
  int ExitCode() const override { return C; }
  int C;
};

// A small tree shaped like the program's: a root with a hidden persistent flag, a group with
// persistent flags and leaves of every argument rule.
struct Tree {
  // The flags keep pointers to this object's members and the lambdas capture this, so the object
  // must stay where it was built. Command's deleted copy constructor already rules out copying or
  // moving a Tree.
  Tree() : Root("prog", "Root purpose") {
    Root.Version = "prog v1";
    // Counts before returning, so a hook that fails is counted as well. HookErr is read at call
    // time, which lets a test set it after construction.
    Root.PersistentPreRun = [this] {
      ++Hooks;
      return HookErr;
    };
    // Declared on the root as persistent, so it is accepted at any depth, as in "grp any
    // --wait-before-exit".
    Root.PersistentFlags().Bool("wait-before-exit", &Wait, "wait for Enter").Hidden();
    Command& g = Root.Add("grp", "Group purpose");
    g.PersistentFlags().String("dir", &Dir, "a folder");
    g.PersistentFlags().StringList("set", &Sets, "key=value").Short("c");
    // Shared by the leaf commands. An empty Ran after a run therefore proves that no leaf's run
    // function was called.
    auto record = [this](Invocation& inv) {
      Ran = inv.Cmd.Path();
      Args = inv.Args;
      return RunErr;
    };
    g.Add("none", "takes nothing", ArgRule::None(), record);
    g.Add("one <a>", "takes one", ArgRule::Exactly(1), record);
    g.Add("range [a] [b]", "takes 0-2", ArgRule::Range(0, 2), record);
    Command& any = g.Add("any [a...]", "takes any", ArgRule::Any(), record);
    any.Flags().Duration("every", &Every, "interval");
    any.Flags().Int("n", &N, "count");
    any.Flags().StringArray("keep", &Keeps, "one item per occurrence");
    // Has no run function, which makes it a group inside a group: "grp sub" prints its help, while
    // "grp sub leaf" runs record.
    Command& sub = g.Add("sub", "Nested group");
    sub.Add("leaf", "deep leaf", ArgRule::None(), record);
  }
  Command Root;
  bool Wait = false;
  std::string Dir = "default-dir";
  std::vector<std::string> Sets;
  std::vector<std::string> Keeps;
  base::Duration Every{};
  int64_t N = 0;
  int Hooks = 0;
  // A default-constructed Error means success, so hook and command succeed unless a test assigns
  // one.
  base::Error HookErr;
  base::Error RunErr;
  std::string Ran;
  std::vector<std::string> Args;
};

TEST(CommandTreeTest, ArgumentRules) {
  struct Case {
    std::vector<std::string> Argv;
    int Code;
    std::string Err;  // expected standard error; "" for success
  };
  // A command that takes no arguments reports a surplus word as an unknown command, not as a wrong
  // count. An unknown word directly under the root is an error too, unlike one under a nested
  // group, which prints that group's help.
  const Case cases[] = {
      {{"grp", "none"}, 0, ""},
      {{"grp", "none", "x"}, 1, "error: unknown command \"x\" for \"prog grp none\"\n"},
      {{"grp", "one"}, 1, "error: accepts 1 arg(s), received 0\n"},
      {{"grp", "one", "a"}, 0, ""},
      {{"grp", "one", "a", "b"}, 1, "error: accepts 1 arg(s), received 2\n"},
      {{"grp", "range"}, 0, ""},
      {{"grp", "range", "a", "b"}, 0, ""},
      {{"grp", "range", "a", "b", "c"}, 1, "error: accepts between 0 and 2 arg(s), received 3\n"},
      {{"grp", "any", "a", "b", "c", "d"}, 0, ""},
      {{"grp", "sub", "leaf"}, 0, ""},
      {{"nope"}, 1, "error: unknown command \"nope\" for \"prog\"\n"},
      {{"grp", "none", "--nope"}, 1, "error: The following argument was not expected: --nope\n"},
      {{"grp", "any", "--every", "soon"},
       1,
       "error: invalid argument \"soon\" for \"--every\" flag: time: invalid duration \"soon\"\n"},
  };
  for (const Case& c : cases) {
    Tree t;
    SCOPED_TRACE(Line(c.Argv));
    Outcome o = RunMain(t.Root, c.Argv);
    EXPECT_EQ(o.Code, c.Code);
    EXPECT_EQ(o.Err, c.Err);
    EXPECT_EQ(o.Out, "");
    // The failures listed here are all found before the hook would run, so a wrong count or a bad
    // duration leaves Hooks at 0.
    EXPECT_EQ(t.Hooks, c.Code == 0 ? 1 : 0) << "the hook runs only for a command that runs";
  }
}

TEST(CommandTreeTest, FlagsReachTheCommandAndAreTrackedAsGiven) {
  Tree t;
  // The options mix both value forms and both names of the same flag. The final "\n" is standard
  // input, there to answer the prompt that --wait-before-exit brings up.
  Outcome o = RunMain(t.Root,
                      {"grp", "any", "-c", "a=1,b=2", "x", "--set=c=3", "--every", "1h30m", "--n",
                       "7", "--dir", "d", "--wait-before-exit", "--keep", "p,q", "--keep=r"},
                      "\n");
  ASSERT_EQ(o.Code, 0) << o.Err;
  EXPECT_EQ(t.Ran, "prog grp any");
  EXPECT_EQ(t.Args, (std::vector<std::string>{"x"}));
  // "-c a=1,b=2" is split at the comma into two items and "--set=c=3" at its first equals sign
  // only, which gives a=1, b=2, c=3 in the order given.
  EXPECT_EQ(t.Sets, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  EXPECT_EQ(t.Keeps, (std::vector<std::string>{"p,q", "r"}));  // commas kept
  EXPECT_EQ(t.Every, std::chrono::minutes(90));
  EXPECT_EQ(t.N, 7);
  EXPECT_EQ(t.Dir, "d");
  EXPECT_TRUE(t.Wait);
  Command* any = t.Root.Find("grp")->Find("any");
  // The lookup starts at "any" but finds "dir" on its parent "grp"; "every" is the command's own
  // flag.
  EXPECT_TRUE(any->LookupFlag("dir")->Changed());
  EXPECT_TRUE(any->LookupFlag("every")->Changed());

  // A flag given with its default value still counts as given; one not given does not.
  Tree u;
  // The flag stands between the two command words, so it is parsed at the level of "grp" and must
  // still show as given when asked from "none".
  ASSERT_EQ(RunMain(u.Root, {"grp", "--dir", "default-dir", "none"}).Code, 0);
  Command* none = u.Root.Find("grp")->Find("none");
  EXPECT_TRUE(none->LookupFlag("dir")->Changed());
  EXPECT_FALSE(none->LookupFlag("set")->Changed());
  EXPECT_FALSE(none->LookupFlag("wait-before-exit")->Changed());
}

// "--name=" gives a text flag the empty value (the parser alone would take the next word or
// fail); other flags are left as they are.
TEST(CommandTreeTest, AnEmptyValueAfterTheEqualsSign) {
  Tree t;
  // The words become "grp --dir '' any --keep '' x". The empty word fills --dir, so "any" is still
  // read as the command and "x" as its argument.
  Outcome o = RunMain(t.Root, {"grp", "--dir=", "any", "--keep=", "x"});
  ASSERT_EQ(o.Code, 0) << o.Err;
  EXPECT_EQ(t.Dir, "");
  EXPECT_TRUE(t.Root.Find("grp")->Find("any")->LookupFlag("dir")->Changed());
  // An empty value for a list flag is one empty item, not an empty list.
  EXPECT_EQ(t.Keeps, (std::vector<std::string>{""}));
  EXPECT_EQ(t.Args, (std::vector<std::string>{"x"}));
  Tree u;
  // An integer has no empty form, so "--n=" stays as typed and parsing fails before the command
  // runs.
  EXPECT_EQ(RunMain(u.Root, {"grp", "any", "--n="}).Code, 1);
  EXPECT_EQ(u.Ran, "");
}

TEST(CommandTreeTest, GroupsHelpAndVersionPrintAndSucceedWithoutTheHook) {
  struct Case {
    std::vector<std::string> Argv;
    std::string Starts;  // the beginning of standard output
  };
  // Help wins over the argument rule: "grp one --help" succeeds although its argument is missing.
  // "[flags]" appears in the usage of "any", which has flags of its own, but not in that of "one",
  // which only inherits some.
  const Case cases[] = {
      {{}, "Root purpose\n\nUsage:\n  prog [command]\n"},
      {{"grp"}, "Group purpose\n\nUsage:\n  prog grp [command]\n"},
      {{"grp", "bogus"}, "Group purpose\n"},
      {{"grp", "sub"}, "Nested group\n"},
      {{"grp", "sub", "bogus", "more"}, "Nested group\n"},
      {{"--help"}, "Root purpose\n"},
      {{"grp", "-h"}, "Group purpose\n"},
      {{"grp", "one", "--help"}, "takes one\n\nUsage:\n  prog grp one <a>\n"},
      {{"grp", "any", "-h", "x"}, "takes any\n\nUsage:\n  prog grp any [a...] [flags]\n"},
      {{"--version"}, "prog v1\n"},
      {{"-v"}, "prog v1\n"},
  };
  for (const Case& c : cases) {
    Tree t;
    SCOPED_TRACE(Line(c.Argv));
    Outcome o = RunMain(t.Root, c.Argv);
    EXPECT_EQ(o.Code, 0);
    EXPECT_EQ(o.Err, "");
    // Compares only the beginning, so the lists of commands and flags further down may change
    // without touching these cases.
    EXPECT_EQ(o.Out.substr(0, c.Starts.size()), c.Starts) << o.Out;
    EXPECT_EQ(t.Hooks, 0);
    EXPECT_EQ(t.Ran, "");
  }
}

TEST(CommandTreeTest, HelpListsSubcommandsAndInheritedFlagsButNotHiddenOnes) {
  Tree t;
  std::string help = t.Root.Find("grp")->Find("any")->Help();
  EXPECT_NE(help.find("--every duration"), std::string::npos) << help;
  EXPECT_NE(help.find("Global Flags:"), std::string::npos) << help;
  EXPECT_NE(help.find("-c, --set strings"), std::string::npos) << help;
  EXPECT_NE(help.find("(default \"default-dir\")"), std::string::npos) << help;
  // The hidden flag is inherited by "any" like the others, so its absence shows that hiding also
  // applies to the inherited section.
  EXPECT_EQ(help.find("wait-before-exit"), std::string::npos) << help;
  std::string group = t.Root.Find("grp")->Help();
  // Names are padded to the longest one plus two blanks: "range" has five letters, so "sub" is
  // followed by four blanks.
  EXPECT_NE(group.find("  sub    Nested group\n"), std::string::npos) << group;
}

TEST(CommandTreeTest, AFlagDeclaredTwiceIsAnErrorNotACrash) {
  Tree t;
  std::string again;
  // "grp" already has a persistent "dir". Declaring the second one succeeds; the clash comes back
  // as an error when the tree is run.
  t.Root.Find("grp")->Flags().String("dir", &again, "the same name again");
  Outcome o = RunMain(t.Root, {"grp", "none"});
  EXPECT_EQ(o.Code, 1);
  EXPECT_EQ(o.Err.rfind("error: ", 0), 0u) << o.Err;
  EXPECT_EQ(t.Ran, "");
}

TEST(EntryTest, ErrorLineExitCodeAndSilence) {
  struct Case {
    std::string Name;
    base::Error Err;
    int Code;
    std::string StderrText;
  };
  base::Error child = base::WithDetail("exit status 3", std::make_shared<Code>(3));
  // Details are found through wrapping. The last case wraps two errors at once: silence comes from
  // the first and exit code 4 from the second, so the search must cover every wrapped error and
  // not stop at the first detail.
  const Case cases[] = {
      {"plain", base::NewError("boom"), 1, "error: boom\n"},
      {"wrapped exit code", base::Errorf("config edit: vi exited with: {}", base::W(child)), 3,
       "error: config edit: vi exited with: exit status 3\n"},
      {"silent", base::WithDetail("quiet", std::make_shared<SilentDetail>()), 1, ""},
      {"silent wrapped, with code",
       base::Errorf("outer: {} {}",
                    base::W(base::WithDetail("q", std::make_shared<SilentDetail>())),
                    base::W(base::WithDetail("c", std::make_shared<Code>(4)))),
       4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Tree t;
    t.RunErr = c.Err;
    Outcome o = RunMain(t.Root, {"grp", "none"});
    EXPECT_EQ(o.Code, c.Code);
    EXPECT_EQ(o.Err, c.StderrText);
  }
  // A failing hook takes the same path as a failing command: its text becomes the error line and
  // the code is 1.
  Tree t;
  t.HookErr = base::NewError("secure Torvelin data directory: nope");
  Outcome o = RunMain(t.Root, {"grp", "none"});
  EXPECT_EQ(o.Code, 1);
  EXPECT_EQ(o.Err, "error: secure Torvelin data directory: nope\n");
  EXPECT_EQ(t.Ran, "") << "a failing hook stops the command";
}

TEST(EntryTest, WaitBeforeExitComesAfterTheErrorLineWithAnyOutcome) {
  // A newline, an immediate end of input and text without a newline must each end the wait and
  // leave the exit code unchanged.
  for (std::string input : {"\n", "", "a very long line without end"}) {
    SCOPED_TRACE(input);
    Tree t;
    t.RunErr = base::NewError("boom");
    Outcome o = RunMain(t.Root, {"--wait-before-exit", "grp", "none"}, input);
    EXPECT_EQ(o.Code, 1);
    EXPECT_EQ(o.Err, "error: boom\nPress Enter to close\u2026");
  }
  Tree t;
  // The prompt goes to standard error, so standard output holds just the version text even when
  // the program waits.
  Outcome o = RunMain(t.Root, {"--version", "--wait-before-exit"}, "\n");
  EXPECT_EQ(o.Code, 0);
  EXPECT_EQ(o.Out, "prog v1\n");
  EXPECT_EQ(o.Err, "Press Enter to close\u2026");
}

TEST(EntryTest, WaitForEnterReadsOneLine) {
  // The 5000 characters and their newline must be consumed as one line and nothing beyond it, so
  // the next read returns "next".
  std::istringstream in(std::string(5000, 'x') + "\nnext\n");
  std::ostringstream out;
  WaitForEnter(in, out);
  EXPECT_EQ(out.str(), "Press Enter to close\u2026");
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "next");
}

}  // namespace
}  // namespace torvelin::cli
