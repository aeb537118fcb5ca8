#pragma once
// The command tree: nested commands with POSIX-style flags on top of CLI11. Each command has a
// usage line, a one-line purpose, an optional long help, a rule for its positional arguments, its
// own flags, "persistent" flags that every command below it inherits, and a run function. A
// command without a run function is a group: invoked alone (or with a word that is none of its
// sub-commands) it prints its help and succeeds.
//
// CLI11 does the scanning (flags before or after command words, "--flag=value", repeated
// options, "--"); this layer adds what the tree's rules need and CLI11 lacks: argument-count
// rules with their own texts, the group behaviour, help printed from the tree, durations,
// comma-split lists, "given on the command line" and errors returned as values.

#include <functional>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace CLI {  // the command-line library's own namespace
class App;
class Option;
}  // namespace CLI

namespace torvelin::cli {

// How many positional arguments a command takes.
struct ArgRule {
  int Min = 0;
  int Max = 0;  // -1: no upper bound

  static ArgRule None() { return {0, 0}; }
  static ArgRule Exactly(int n) { return {n, n}; }
  static ArgRule Range(int lo, int hi) { return {lo, hi}; }
  static ArgRule Any() { return {0, -1}; }
};

class Command;

// One flag bound to a variable of the caller. The variable holds the default until the flag is
// given.
class Flag {
 public:
  // Left out of help.
  Flag& Hidden();
  // Adds a one-letter short form ("c" for -c).
  Flag& Short(std::string letter);
  // Text flags only: the value taken when the flag is given alone ("--install" means
  // "--install=yes"); another value must then be attached with "=".
  Flag& NoValue(std::string value);
  // Whether the flag was given on the command line (also when given with its default value).
  bool Changed() const;

  const std::string& Name() const { return name_; }
  const std::string& ShortName() const { return short_; }
  const std::string& HelpText() const { return help_; }
  bool IsHidden() const { return hidden_; }
  // " string", " duration", ...: the value placeholder of help; empty for a boolean.
  std::string TypeText() const;
  // The default as help shows it (strings quoted); empty when there is none to show.
  std::string DefaultText() const;

 private:
  friend class Command;
  friend class FlagSet;
  enum class Kind { kBool, kString, kInt, kDuration, kStringList, kStringArray };
  Kind kind_ = Kind::kString;
  std::string name_;   // long name, without dashes
  std::string short_;  // one letter or empty
  std::string help_;
  std::string default_text_;  // shown in help; empty for none
  bool hidden_ = false;
  std::string no_value_;  // see NoValue; empty: the flag needs a value
  void* target_ = nullptr;
  CLI::Option* option_ = nullptr;  // while the tree runs
  bool given_ = false;             // recorded when parsing ends
  std::string raw_;                // the text of a duration flag, converted after parsing
  std::vector<std::string> raw_list_;
};

class FlagSet {
 public:
  Flag& Bool(std::string name, bool* target, std::string help);
  Flag& String(std::string name, std::string* target, std::string help);
  Flag& Int(std::string name, int64_t* target, std::string help);
  // A duration as base::ParseDuration reads it ("1h30m", "500ms").
  Flag& Duration(std::string name, base::Duration* target, std::string help);
  // Repeatable; every occurrence is also split at commas.
  Flag& StringList(std::string name, std::vector<std::string>* target, std::string help);
  // Repeatable; each occurrence is one item, commas included.
  Flag& StringArray(std::string name, std::vector<std::string>* target, std::string help);

  const std::vector<std::unique_ptr<Flag>>& Flags() const { return flags_; }
  // The flag of that long name, or null.
  const Flag* Lookup(std::string_view name) const;

 private:
  friend class Command;
  Flag& Add(Flag::Kind kind, std::string name, void* target, std::string help);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// What a run function gets: its positional arguments and the program's streams.
struct Invocation {
  Command& Cmd;
  std::vector<std::string> Args;
  std::istream& In;
  std::ostream& Out;
  std::ostream& Err;
};

using RunFunc = std::function<base::Error(Invocation&)>;
using HookFunc = std::function<base::Error()>;

class Command {
 public:
  // use: the name followed by placeholders ("set <key> <value>"); short: the one-line purpose.
  Command(std::string use, std::string short_help, ArgRule args = ArgRule::None(),
          RunFunc run = nullptr);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Use;
  std::string Short;
  std::string Long;
  ArgRule Args;
  RunFunc Run;  // empty for a group
  bool Hidden = false;
  // Help-like commands (help, completion) skip the pre-run hook.
  bool NoPreRun = false;
  // Runs before the run function of this command and of every command below it, unless a
  // command closer to the one that runs sets its own. Not run for help, the version flag or a
  // group invoked alone.
  HookFunc PersistentPreRun;
  // Root only: the text printed for --version/-v; empty for no version flag.
  std::string Version;

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& Flags() const { return flags_; }
  const FlagSet& PersistentFlags() const { return persistent_; }

  // Adds a sub-command and returns it.
  Command& Add(std::unique_ptr<Command> child);
  template <class... A>
  Command& Add(A&&... a) {
    return Add(std::make_unique<Command>(std::forward<A>(a)...));
  }

  std::string Name() const;
  bool IsGroup() const { return !Run; }
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  Command* Find(std::string_view name) const;
  // "torvelin config show".
  std::string Path() const;

  // The flag of that long name among this command's own and inherited flags, or null.
  const Flag* LookupFlag(std::string_view name) const;
  // Whether that flag exists and was given on the command line.
  bool FlagChanged(std::string_view name) const;
  // The help text: purpose or long help, usage, sub-commands, flags and inherited flags.
  std::string Help() const;

  // Runs the tree (call on the root) on argv without the program name. Help, the version flag
  // and a group alone print to out and succeed. Every failure comes back as an error; nothing
  // is printed for it.
  base::Error Execute(const std::vector<std::string>& argv, std::istream& in, std::ostream& out,
                      std::ostream& err);

 private:
  void Build(CLI::App& app);
  // The long names of the tree's flags that take a text value, and of every other flag.
  void CollectFlagKinds(std::set<std::string, std::less<>>* text,
                        std::set<std::string, std::less<>>* other) const;
  // argv with each "--name=" of a text flag given as "--name" and an empty word.
  std::vector<std::string> WithEmptyValuesSplit(const std::vector<std::string>& argv) const;
  // Records what parsing found (flags given, commands selected) before the parser goes away.
  void Record();
  base::Error Finish(std::vector<std::string>* args);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistent_;
  CLI::App* app_ = nullptr;         // while the tree runs
  bool selected_ = false;           // this command's word was parsed
  bool help_ = false;               // -h/--help given at this level
  bool version_ = false;            // root: --version given
  std::vector<std::string> words_;  // positional words at this level
};

}  // namespace torvelin::cli
