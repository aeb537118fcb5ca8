/*
 * Holds a tree of commands with their flags, prints its help and runs the command that the words
 * select. Execute mirrors the tree into a CLI11 parser with Build, which writes most flag values
 * straight into the variables they were declared with. Record then copies what was selected and
 * given and drops the pointers into the parser before that is destroyed. After that the chain of
 * selected commands decides between help, version, an error and a run; durations are converted and
 * the argument count checked before the handler is called.
 */
#include "cmd/torvelin/command.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <istream>
#include <ostream>

#include "internal/base/text.h"

namespace torvelin::cli {
namespace {

std::string QuoteText(std::string_view s) { return base::Quote(s); }

}  // namespace

// ---- Flags -----------------------------------------------------------------------------------

Flag& Flag::Hidden() {
  hidden_ = true;
  return *this;
}

// The leading blank belongs to the text, because the help rows join it directly to the name:
// "--store string", but just "--enable" for a bool.
std::string Flag::TypeText() const {
  switch (kind_) {
    case Kind::kBool:
      return "";
    case Kind::kString:
      return " string";
    case Kind::kInt:
      return " int";
    case Kind::kDuration:
      return " duration";
    case Kind::kStringList:
      return " strings";
    case Kind::kStringArray:
      return " stringArray";
  }
  return "";
}

// Only string defaults are quoted. An empty text means that there is no default worth showing, and
// the help row then has no "(default ...)" part.
std::string Flag::DefaultText() const {
  if (default_text_.empty()) return "";
  return kind_ == Kind::kString ? QuoteText(default_text_) : default_text_;
}

// Answers from what Record kept, so it is meaningful only after the parse. A flag given with its
// default value counts as changed.
bool Flag::Changed() const { return given_; }

// Sets the value that a string flag takes when it is written without one. Build treats an empty
// value here as not set, and the flag then needs a value.
Flag& Flag::NoValue(std::string value) {
  no_value_ = std::move(value);
  return *this;
}

// The target is kept as an untyped pointer that Build casts back by kind, so the two must match,
// as the typed methods below ensure. It is not owned and must outlive the parse. The returned
// reference survives later additions, since the vector holds pointers to the flags.
Flag& FlagSet::Add(Flag::Kind kind, std::string name, void* target, std::string help) {
  auto f = std::make_unique<Flag>();
  f->kind_ = kind;
  f->name_ = std::move(name);
  f->help_ = std::move(help);
  f->target_ = target;
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::Bool(std::string name, bool* target, std::string help) {
  return Add(Flag::Kind::kBool, std::move(name), target, std::move(help));
}

Flag& FlagSet::String(std::string name, std::string* target, std::string help) {
  Flag& f = Add(Flag::Kind::kString, std::move(name), target, std::move(help));
  // The default shown in help is whatever the variable holds at this moment, so it must be set
  // before the flag is declared.
  f.default_text_ = *target;
  return f;
}

Flag& FlagSet::Int(std::string name, int64_t* target, std::string help) {
  Flag& f = Add(Flag::Kind::kInt, std::move(name), target, std::move(help));
  // Zero counts as no default: a target of 5 shows "(default 5)", a target of 0 shows nothing.
  if (*target != 0) f.default_text_ = std::to_string(*target);
  return f;
}

Flag& FlagSet::Duration(std::string name, base::Duration* target, std::string help) {
  Flag& f = Add(Flag::Kind::kDuration, std::move(name), target, std::move(help));
  if (*target != base::Duration::zero()) f.default_text_ = base::FormatDuration(*target);
  return f;
}

Flag& FlagSet::StringList(std::string name, std::vector<std::string>* target, std::string help) {
  return Add(Flag::Kind::kStringList, std::move(name), target, std::move(help));
}

Flag& FlagSet::StringArray(std::string name, std::vector<std::string>* target, std::string help) {
  return Add(Flag::Kind::kStringArray, std::move(name), target, std::move(help));
}

Flag& Flag::Short(std::string letter) {
  short_ = std::move(letter);
  return *this;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name_ == name) return f.get();
  }
  return nullptr;
}

// ---- Commands --------------------------------------------------------------------------------

Command::Command(std::string use, std::string short_help, ArgRule args, RunFunc run)
    : Use(std::move(use)), Short(std::move(short_help)), Args(args), Run(std::move(run)) {}

// The child keeps a plain pointer to this command, which must therefore stay at its address from
// now on.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Cuts the usage text at its first blank: "show <artifact-id>" gives "show". Without a blank, find
// returns npos and substr takes the whole text.
std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

Command* Command::Find(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

// Joins the names from the root down, as in "torvelin tool show"; argument placeholders are not
// part of it.
std::string Command::Path() const {
  return parent_ == nullptr ? Name() : parent_->Path() + " " + Name();
}

bool Command::FlagChanged(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f != nullptr && f->Changed();
}

// Looks at the command's own flags first, then at the persistent ones from this level up to the
// root, so the nearest declaration wins. Null means that no level on the way knows the name.
const Flag* Command::LookupFlag(std::string_view name) const {
  if (const Flag* f = flags_.Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (const Flag* f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

namespace {

using FlagRow = std::pair<std::string, std::string>;  // spelling, help

void AppendFlagRows(std::vector<FlagRow>& rows, const FlagSet& set) {
  for (const auto& fp : set.Flags()) {
    const Flag& f = *fp;
    if (f.IsHidden()) continue;
    // Both openings are 8 characters wide for a one-letter short name, so the long names line up
    // whether or not a flag has a short form.
    std::string spelling = (f.ShortName().empty() ? "      --" : "  -" + f.ShortName() + ", --");
    spelling += f.Name() + f.TypeText();
    std::string help = f.HelpText();
    if (!f.DefaultText().empty()) help += " (default " + f.DefaultText() + ")";
    rows.emplace_back(std::move(spelling), std::move(help));
  }
}

void WriteTable(std::string& out, const std::vector<FlagRow>& rows) {
  std::string table;
  base::TabWriter tw(&table, 0, 8, 3, ' ');
  for (const auto& [a, b] : rows) tw.Write(a + "\t" + b + "\n");
  tw.Flush();
  out += table;
}

}  // namespace

// Builds the text from the tree alone, so it works without a parser. Usage comes first, then
// commands, own flags and the flags inherited from above.
std::string Command::Help() const {
  std::string out = Long.empty() ? Short : Long;
  out += "\n\nUsage:\n";
  // Use already begins with the command's own name, so only the parent's path goes before it.
  std::string prefix = parent_ == nullptr ? "" : parent_->Path() + " ";
  // A command that runs and also has children gets both usage lines; a group gets only the
  // "[command]" one. The "[flags]" mark looks at the local flags and ignores persistent ones.
  if (!IsGroup()) out += "  " + prefix + Use + (flags_.Flags().empty() ? "" : " [flags]") + "\n";
  if (!children_.empty()) out += "  " + Path() + " [command]\n";

  std::vector<const Command*> visible;
  for (const auto& c : children_) {
    if (!c->Hidden) visible.push_back(c.get());
  }
  // Sorts pointers gathered for this text; the children themselves keep the order in which they
  // were added.
  std::sort(visible.begin(), visible.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  if (!visible.empty()) {
    out += "\nAvailable Commands:\n";
    std::string table;
    base::TabWriter tw(&table, 0, 8, 2, ' ');
    for (const Command* c : visible) tw.Write("  " + c->Name() + "\t" + c->Short + "\n");
    tw.Flush();
    out += table;
  }

  std::vector<FlagRow> own;
  AppendFlagRows(own, flags_);
  AppendFlagRows(own, persistent_);
  own.emplace_back("  -h, --help", "help for " + Name());
  if (parent_ == nullptr && !Version.empty()) {
    own.emplace_back("  -v, --version", "version for " + Name());
  }
  out += "\nFlags:\n";
  WriteTable(out, own);

  std::vector<FlagRow> inherited;
  // Walks from the parent to the root, so flags of the nearest level come first.
  for (const Command* c = parent_; c != nullptr; c = c->parent_)
    AppendFlagRows(inherited, c->persistent_);
  if (!inherited.empty()) {
    out += "\nGlobal Flags:\n";
    WriteTable(out, inherited);
  }
  if (!children_.empty()) {
    out += "\nUse \"" + Path() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

// Declares this level and, by recursion, all levels below it in the parser. It resets what an
// earlier parse left and hands the parser the addresses of members and targets, so the tree must
// not move until the parse is over.
void Command::Build(CLI::App& app) {
  app_ = &app;
  help_ = false;
  version_ = false;
  words_.clear();
  // Removing the library's own help flag matters, because it would end the parse with an
  // exception. Ours is a plain bool that Execute looks at later.
  app.set_help_flag();  // help is ours, printed from the tree
  app.add_flag("-h,--help", help_);
  if (parent_ == nullptr) {
    if (!Version.empty()) app.add_flag("-v,--version", version_);
  } else {
    // Unknown flags go up to the parent: that is how persistent flags reach every command below.
    app.fallthrough();
  }
  for (FlagSet* set : {&flags_, &persistent_}) {
    for (const auto& fp : set->flags_) {
      Flag& f = *fp;
      std::string names = (f.short_.empty() ? "" : "-" + f.short_ + ",") + "--" + f.name_;
      switch (f.kind_) {
        case Flag::Kind::kBool:
          f.option_ = app.add_flag(names, *static_cast<bool*>(f.target_));
          break;
        case Flag::Kind::kString:
          // The braces are CLI11's way to give a flag a default value: "--name{x}" lets "--name"
          // stand alone and mean x, while "--name=y" still sets y.
          if (!f.no_value_.empty()) {
            f.option_ = app.add_flag(names + "{" + f.no_value_ + "}",
                                     *static_cast<std::string*>(f.target_));
          } else {
            f.option_ = app.add_option(names, *static_cast<std::string*>(f.target_));
          }
          break;
        case Flag::Kind::kInt:
          f.option_ = app.add_option(names, *static_cast<int64_t*>(f.target_));
          break;
        case Flag::Kind::kDuration:
          // The parser sees a duration as plain text; Finish converts it, so that the error
          // message is our own. Clearing drops the text of an earlier parse.
          f.raw_.clear();
          f.option_ = app.add_option(names, f.raw_);
          break;
        case Flag::Kind::kStringList:
          // One value per occurrence, split at commas.
          f.option_ = app.add_option(names, *static_cast<std::vector<std::string>*>(f.target_))
                          ->delimiter(',')
                          ->allow_extra_args(false);
          break;
        case Flag::Kind::kStringArray:
          // Here "a,b" stays one value, while the list kind above makes two of it. Without
          // allow_extra_args(false) the option would also swallow the words that follow its value.
          f.option_ = app.add_option(names, *static_cast<std::vector<std::string>*>(f.target_))
                          ->allow_extra_args(false);
          break;
      }
    }
  }
  // Every level collects its positional words; the rules are checked after parsing so that the
  // texts are ours and a group can answer with its help.
  app.add_option("words", words_)->expected(0, INT_MAX);
  // At most one sub-command may be chosen per level. None is allowed too, so that a group named
  // alone reaches Execute and gets its help.
  if (!children_.empty()) app.require_subcommand(0, 1);
  for (const auto& child : children_) {
    CLI::App* sub = app.add_subcommand(child->Name(), child->Short);
    child->Build(*sub);
  }
}

// Must run while the parser is still alive, after a failed parse as well, since it clears each
// pointer into it. The null checks cover a Build that threw halfway, which leaves later commands
// and flags without parser objects.
void Command::Record() {
  selected_ = app_ != nullptr && app_->parsed() > 0;
  app_ = nullptr;
  for (FlagSet* set : {&flags_, &persistent_}) {
    for (const auto& f : set->flags_) {
      f->given_ = f->option_ != nullptr && f->option_->count() > 0;
      f->option_ = nullptr;
    }
  }
  for (const auto& c : children_) c->Record();
}

// Converts the durations that were given; for the others the target keeps its default. Each call
// replaces the contents of args with the words of its own level.
base::Error Command::Finish(std::vector<std::string>* args) {
  for (FlagSet* set : {&flags_, &persistent_}) {
    for (const auto& f : set->flags_) {
      if (f->kind_ != Flag::Kind::kDuration || !f->Changed()) continue;
      auto d = base::ParseDuration(f->raw_);
      if (!d) {
        return base::Errorf("invalid argument {} for \"--{}\" flag: {}", QuoteText(f->raw_),
                            f->name_, base::W(d.error()));
      }
      *static_cast<base::Duration*>(f->target_) = *d;
    }
  }
  *args = words_;
  return {};
}

// Gathers names over the whole subtree. A name lands in both sets when two commands declare it
// with different kinds, and the caller then leaves it alone. A string flag that may stand without
// a value counts as other.
void Command::CollectFlagKinds(std::set<std::string, std::less<>>* text,
                               std::set<std::string, std::less<>>* other) const {
  for (const FlagSet* set : {&flags_, &persistent_}) {
    for (const auto& f : set->flags_) {
      const bool takes_text = (f->kind_ == Flag::Kind::kString && f->no_value_.empty()) ||
                              f->kind_ == Flag::Kind::kStringList ||
                              f->kind_ == Flag::Kind::kStringArray;
      (takes_text ? text : other)->insert(f->name_);
    }
  }
  for (const auto& c : children_) c->CollectFlagKinds(text, other);
}

std::vector<std::string> Command::WithEmptyValuesSplit(const std::vector<std::string>& argv) const {
  // The parser reads "--name=" as "--name" without a value and then wants the next word; a text
  // flag given an empty value that way becomes "--name" "". Only names that are text flags
  // everywhere in the tree are split, and nothing after a bare "--".
  std::set<std::string, std::less<>> text, other;
  CollectFlagKinds(&text, &other);
  std::vector<std::string> out;
  out.reserve(argv.size());
  bool positional_only = false;
  for (const std::string& a : argv) {
    if (a == "--") positional_only = true;
    // Requires a name and a single equals sign at the very end: "--=" is too short and "--a=b="
    // has its first sign earlier. For "--store=" the size is 8, so 5 characters from position 2
    // give "store", and the output is "--store" followed by an empty word.
    const bool split = !positional_only && a.size() > 3 && a.starts_with("--") &&
                       a.ends_with('=') && a.find('=') == a.size() - 1;
    const std::string_view name = split ? std::string_view(a).substr(2, a.size() - 3) : "";
    if (split && text.contains(name) && !other.contains(name)) {
      out.emplace_back(a.substr(0, a.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(a);
  }
  return out;
}

base::Error Command::Execute(const std::vector<std::string>& argv, std::istream& in,
                             std::ostream& out, std::ostream& err) {
  // Declared outside the block so that the error outlives the parser.
  base::Error parse_err;
  {
    // The parser's tree (an option for every flag of every command, about 0.6 MB) serves the
    // parse alone: Record keeps what it found, and the tree goes before the command runs, which
    // for the daemon is for as long as it serves.
    CLI::App app{Short, Name()};
    const std::vector<std::string> words = WithEmptyValuesSplit(argv);
    std::vector<std::string> reversed(words.rbegin(), words.rend());  // CLI11 pops from the back
    try {
      Build(app);  // throws for a tree that declares one flag twice at one level
      app.parse(reversed);
    } catch (const CLI::ParseError& e) {
      parse_err = base::NewError(e.what());
    } catch (const std::exception& e) {
      parse_err = base::NewError(e.what());
    }
    // Runs after an error too; otherwise the tree would keep pointers into the parser that is
    // about to go.
    Record();
  }
  if (parse_err) return parse_err;

  // The chain of commands that the words selected, root first.
  std::vector<Command*> chain{this};
  for (;;) {
    Command* next = nullptr;
    for (const auto& c : chain.back()->children_) {
      if (c->selected_) next = c.get();
    }
    if (next == nullptr) break;
    chain.push_back(next);
  }
  Command& cmd = *chain.back();
  // A help flag at any selected level prints the help of the deepest one. This comes before the
  // checks of words and argument counts, so a call that lacks its arguments still gets help.
  for (Command* c : chain) {
    if (c->help_) {
      out << cmd.Help();
      return {};
    }
  }
  if (version_) {
    out << Version << "\n";
    return {};
  }
  // A word that is no sub-command of a level above the selected command stops there: the root
  // calls it an unknown command, another group shows its help.
  for (Command* c : chain) {
    // For "torvelin foo tool list" the root holds the word "foo" although list was selected, and
    // the answer is: unknown command "foo" for "torvelin".
    if (c == &cmd || c->words_.empty()) continue;
    if (c->parent_ == nullptr) {
      return base::Errorf("unknown command {} for {}", QuoteText(c->words_[0]),
                          QuoteText(c->Path()));
    }
    out << c->Help();
    return {};
  }
  // A group has nothing to run. A stray word is an error at the root, whereas "torvelin tool
  // nosuch" prints the help of tool and counts as success.
  if (cmd.IsGroup()) {
    if (cmd.parent_ == nullptr && !cmd.words_.empty()) {
      return base::Errorf("unknown command {} for {}", QuoteText(cmd.words_[0]),
                          QuoteText(cmd.Path()));
    }
    out << cmd.Help();
    return {};
  }

  Invocation inv{cmd, {}, in, out, err};
  // Each level in the chain is finished, not just the last, because a persistent duration flag
  // belongs to the level that declared it. This must come before the hook and the handler read the
  // targets.
  for (Command* c : chain) {
    if (base::Error e = c->Finish(&inv.Args)) return e;
  }
  inv.Args = cmd.words_;
  const int n = static_cast<int>(inv.Args.size());
  const ArgRule rule = cmd.Args;
  // This case must come before the equality test, which would otherwise answer a stray word with
  // "accepts 0 arg(s), received 1".
  if (rule.Max == 0 && n > 0) {
    return base::Errorf("unknown command {} for {}", QuoteText(inv.Args[0]), QuoteText(cmd.Path()));
  }
  if (rule.Min == rule.Max && n != rule.Min) {
    return base::Errorf("accepts {} arg(s), received {}", rule.Min, n);
  }
  // A negative Max means no upper limit, so only the minimum is checked.
  if (rule.Max < 0 && n < rule.Min) {
    return base::Errorf("requires at least {} arg(s), only received {}", rule.Min, n);
  }
  if (rule.Max > 0 && (n < rule.Min || n > rule.Max)) {
    return base::Errorf("accepts between {} and {} arg(s), received {}", rule.Min, rule.Max, n);
  }

  // Runs just the nearest hook, searching from the command up to the root; a hook further up is
  // not called as well. NoPreRun on the selected command skips the search, and an error from the
  // hook keeps the command from running.
  for (Command* c = &cmd; c != nullptr && !cmd.NoPreRun; c = c->parent_) {
    if (c->PersistentPreRun) {
      if (base::Error e = c->PersistentPreRun()) return e;
      break;
    }
  }
  return cmd.Run(inv);
}

}  // namespace torvelin::cli
