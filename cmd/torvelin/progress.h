#pragma once
// A one-line progress display for long work: rewritten in place on standard error while it is a
// terminal, and nothing at all otherwise (a pipe or a file gets no extra bytes).

#include <chrono>
#include <ostream>
#include <string>

namespace torvelin::cli {

// Whether the stream writes to a terminal: std::cerr and std::clog when file descriptor 2 is one,
// std::cout when 1 is; any other stream (a test's buffer) never is.
bool IsTerminal(const std::ostream& s);

class Progress {
 public:
  // Shows progress on err only when IsTerminal(err) or force is true.
  explicit Progress(std::ostream& err, bool force = false);
  ~Progress() { Done(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool Enabled() const { return enabled_; }
  // Replaces the line; updates closer together than 100 ms are skipped unless final is set.
  void Update(const std::string& line, bool final = false);
  // Clears the line, so the next output starts on a clean line.
  void Done();

 private:
  std::ostream& err_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace torvelin::cli
