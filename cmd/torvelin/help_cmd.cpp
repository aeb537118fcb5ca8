// The `help` and `completion` commands that the parser supplies beside the tree.

#include <set>

#include "cmd/torvelin/root.h"

namespace torvelin::cli {

// Starts at the root and lets each argument step down one level through Find, so "help hermes
// watch" prints the help of watch. With no arguments the loop doesn't run and the root's own help
// is printed. The handler keeps a reference to root, which must outlive the command.
void AddHelpCommand(Command& root) {
  Command& help = root.Add("help [command]", "Help about any command", ArgRule::Any(),
                           [&root](Invocation& inv) {
                             Command* c = &root;
                             for (const std::string& word : inv.Args) {
                               Command* next = c->Find(word);
                               if (next == nullptr) {
                                 return base::Errorf("unknown help topic {}", word);
                               }
                               c = next;
                             }
                             inv.Out << c->Help();
                             return base::Error();
                           });
  help.Long =
      "Help provides help for any command in the application.\n"
      "Simply type torvelin help [path to command] for full details.";
  // Help must work even when the data folder can't be set up, for example with $HOME unset, so it
  // doesn't take part in the root's pre-run hook.
  help.NoPreRun = true;
}

namespace {

// One case arm per command: the words that may follow it (visible sub-commands and flags).
void AppendCases(const Command& c, const std::string& path, std::string& out) {
  // A set keeps the words sorted and drops duplicates, so the script is the same on each run and a
  // flag found at two levels is listed once.
  std::set<std::string> words;
  for (const auto& child : c.Children()) {
    if (!child->Hidden) words.insert(child->Name());
  }
  // Persistent flags are collected from the command and every ancestor, because they hold for the
  // whole subtree. Ordinary flags come from the command itself, so for an ancestor the second slot
  // is null and skipped.
  for (const Command* p = &c; p != nullptr; p = p->Parent()) {
    for (const FlagSet* set : {&p->PersistentFlags(), p == &c ? &p->Flags() : nullptr}) {
      if (set == nullptr) continue;
      for (const auto& f : set->Flags()) {
        if (!f->IsHidden()) words.insert("--" + f->Name());
      }
    }
  }
  words.insert("--help");
  std::string list;
  for (const auto& w : words) list += (list.empty() ? "" : " ") + w;
  // The path has a leading space for each word: the root's arm is "" and a nested one is "
  // completion bash". The shell loop in BashCompletion builds its path in the same form, so both
  // must change together.
  out += "    \"" + path + "\") words=\"" + list + "\" ;;\n";
  // A hidden command is skipped along with its whole subtree, even if its children are not hidden.
  for (const auto& child : c.Children()) {
    if (!child->Hidden) AppendCases(*child, path + " " + child->Name(), out);
  }
}

// The generated function joins the words before the cursor, leaving out those that start with a
// dash, and looks the result up in the case arms. A path without an arm leaves words empty, and
// "-o default" then falls back to the shell's file name completion.
std::string BashCompletion(const Command& root) {
  std::string cases;
  AppendCases(root, "", cases);
  return "# bash completion for " + root.Name() +
         "\n"
         "_" +
         root.Name() +
         "() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} path=\"\" words=\"\" i w\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    w=${COMP_WORDS[i]}\n"
         "    [[ $w == -* ]] && continue\n"
         "    path=\"$path $w\"\n"
         "  done\n"
         "  case \"$path\" in\n" +
         cases +
         "  esac\n"
         "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "}\n"
         "complete -o default -F _" +
         root.Name() + " " + root.Name() + "\n";
}

}  // namespace

void AddCompletionCommand(Command& root) {
  Command& group =
      root.Add("completion", "Generate the autocompletion script for the specified shell");
  group
      .Add("bash", "Generate the autocompletion script for bash", ArgRule::None(),
           [&root](Invocation& inv) {
             // The tree is walked when the command runs, not when it is registered, so commands
             // added to root after this call are in the script too.
             inv.Out << BashCompletion(root);
             return base::Error();
           })
      .Long =
      "Generate the autocompletion script for the bash shell.\n\n"
      "To load completions in your current shell session:\n\n"
      "  source <(torvelin completion bash)";
  for (const auto& c : group.Children()) c->NoPreRun = true;
}

}  // namespace torvelin::cli
