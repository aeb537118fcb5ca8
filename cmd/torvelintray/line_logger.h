#pragma once
// The tray program's log: one line per message on standard error, "torvelintray: ", the local
// date and time to the microsecond ("2026/08/26 12:11:13.123456"), a blank and the message,
// followed by " key=value" for each attribute. The program keeps no log file of its own: whoever
// starts it decides where standard error goes.

#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/log.h"

namespace torvelin::tray {

class LineLogger final : public base::Logger {
 public:
  // Writes each line with one write(2) to fd; clock gives the time stamps.
  explicit LineLogger(int fd = 2, base::Clock& clock = base::RealClock())
      : fd_(fd), clock_(clock) {}

  bool Enabled(base::LogLevel) const override { return true; }
  void Log(base::LogLevel level, std::string_view msg,
           std::span<const base::LogAttr> attrs) override;

  // The line for msg and attrs at t, line feed included.
  static std::string Format(base::Time t, std::string_view msg,
                            std::span<const base::LogAttr> attrs);

 private:
  const int fd_;
  base::Clock& clock_;
};

}  // namespace torvelin::tray
