#pragma once
// The program's entry: runs the command tree, reports a failed command and chooses the exit
// code, and the pieces every command shares (the data folder hook, the wait for Enter).

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cmd/torvelin/command.h"
#include "internal/base/error.h"

namespace torvelin::cli {

// Capabilities an error may carry to the entry; the entry looks for them on the error and on
// every error it wraps, in wrapping order.
struct ExitCoder : base::ErrorDetail {
  virtual int ExitCode() const = 0;
};
struct Silencer : base::ErrorDetail {
  // True: the command has already told the user what happened.
  virtual bool Silent() const = 0;
};

// The error of a child process that exited unsuccessfully: "exit status N", carrying N.
struct ChildExit : ExitCoder {
  explicit ChildExit(int code) : Code(code) {}
  int ExitCode() const override { return Code; }
  int Code;
};

// Runs the tree on args (without the program's name) and returns the exit code: 0 on success;
// else "error: <text>" on err unless the error is silent, and the error's exit code, else 1.
// With --wait-before-exit the wait comes after the error line, with any outcome.
int Main(Command& root, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
         std::ostream& err);

// Prints "Press Enter to close…" to w and reads r up to and including the first newline (or its
// end, or a read failure).
void WaitForEnter(std::istream& r, std::ostream& w);

// The root's pre-run hook: <home>/.torvelin as a private directory (created, or repaired when
// the user owns it).
[[nodiscard]] base::Error EnsurePrivateTorvelinBase();

// The user's home directory ($HOME; "$HOME is not defined" when unset or empty).
base::Result<std::string> UserHomeDir();

}  // namespace torvelin::cli
