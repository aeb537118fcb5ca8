#include "cmd/torvelin/progress.h"

#include <unistd.h>

#include <iostream>

namespace torvelin::cli {

bool IsTerminal(const std::ostream& s) {
  if (&s == &std::cerr || &s == &std::clog) return ::isatty(2) == 1;
  if (&s == &std::cout) return ::isatty(1) == 1;
  return false;
}

Progress::Progress(std::ostream& err, bool force) : err_(err), enabled_(force || IsTerminal(err)) {}

void Progress::Update(const std::string& line, bool final) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!final && shown_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  shown_ = true;
  // Carriage return, the text, then erase to the end of the line (a shorter text leaves no tail).
  err_ << '\r' << line << "\x1b[K" << std::flush;
}

void Progress::Done() {
  if (!enabled_ || !shown_) return;
  err_ << "\r\x1b[K" << std::flush;
  shown_ = false;
}

}  // namespace torvelin::cli
