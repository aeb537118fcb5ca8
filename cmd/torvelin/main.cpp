// The torvelin program: command tree entry.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "internal/base/error.h"
#include "internal/version/version.h"

namespace {

using torvelin::base::Error;

std::string VersionText() { return "torvelin " + std::string(torvelin::version::Version); }

// Capabilities that an error may carry to the entry.
struct ExitCodeDetail : torvelin::base::ErrorDetail {
  virtual int ExitCode() const = 0;
};

int Run(int argc, char** argv) {
  CLI::App app{"Cross-agent state portability for AI coding agents", "torvelin"};
  app.footer("torvelin imports and exports agent state via the Torvelin Canonical Format (TCF).");
  app.set_version_flag("-v,--version", VersionText());
  bool wait_before_exit = false;
  app.add_flag("--wait-before-exit", wait_before_exit, "wait for Enter before closing")
      ->group("");  // hidden
  app.require_subcommand(0, 1);
  // Root options stay valid after a command word, so the persistent flag works with any command.
  app.fallthrough();

  app.add_subcommand("version", "Print the exact torvelin version")->callback([] {
    std::cout << VersionText() << "\n";
  });

  Error err;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e);
  } catch (const CLI::CallForVersion&) {
    std::cout << VersionText() << "\n";
  } catch (const CLI::ParseError& e) {
    err = torvelin::base::NewError(e.what());
  }
  if (app.get_subcommands().empty() && !err && argc == 1) {
    std::cout << app.help();
  }
  int code = 0;
  if (err) {
    std::fprintf(stderr, "error: %s\n", err.Message().c_str());
    code = 1;
    if (auto* d = torvelin::base::As<ExitCodeDetail>(err)) code = d->ExitCode();
  }
  if (wait_before_exit) {
    // The prompt goes to standard error so that it never mixes with a command's output.
    std::cerr << "Press Enter to close…" << std::flush;
    std::string line;
    std::getline(std::cin, line);
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
