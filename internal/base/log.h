#pragma once
// Structured logging: each record is a message with a level and a list of key/value attributes.
//   logger.Info("sync: pass finished", {{"artifacts", n}, {"took", elapsed}, {"err", err}});

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace torvelin::base {

// Log levels and their numeric values (the log's "level" field orders them); a logger set to a
// level drops records below it.
enum class LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN" or "ERROR", as the log writes them.
std::string_view LogLevelName(LogLevel level);

// The value of an attribute: text, a signed or unsigned integer, a boolean, a float, a duration,
// an instant or an error.
class LogValue {
 public:
  using Variant = std::variant<std::string, int64_t, uint64_t, bool, double, Duration, Time, Error>;

  LogValue(const char* s) : v_(std::string(s)) {}
  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(std::string s) : v_(std::move(s)) {}
  LogValue(bool b) : v_(b) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  LogValue(I i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>)
  LogValue(I i) : v_(static_cast<uint64_t>(i)) {}
  LogValue(double d) : v_(d) {}
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  LogValue(Time t) : v_(t) {}
  LogValue(Error e) : v_(std::move(e)) {}

  const Variant& value() const { return v_; }
  // The held value when it has type T, else null.
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v_);
  }

 private:
  Variant v_;
};

struct LogAttr {
  std::string Key;
  LogValue Value;
};

// A sink for log records. Implementations are safe for use from several threads.
class Logger {
 public:
  virtual ~Logger() = default;

  // Whether a record at level would be kept; callers may skip costly attributes when not.
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Log(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) = 0;

  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    LogAt(LogLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    LogAt(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    LogAt(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    LogAt(LogLevel::kError, msg, attrs);
  }

 private:
  void LogAt(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
    if (Enabled(level)) Log(level, msg, std::span<const LogAttr>(attrs.begin(), attrs.size()));
  }
};

// A logger that keeps nothing. One shared instance.
Logger& DiscardLogger();

// One record kept by a CapturingLogger.
struct LogEntry {
  LogLevel Level;
  std::string Msg;
  std::vector<LogAttr> Attrs;

  // The value of the first attribute named key, or null.
  const LogValue* Attr(std::string_view key) const;
};

// Keeps every record at or above its level, in order, for tests to inspect.
class CapturingLogger : public Logger {
 public:
  explicit CapturingLogger(LogLevel min_level = LogLevel::kDebug) : min_level_(min_level) {}

  bool Enabled(LogLevel level) const override {
    return static_cast<int>(level) >= static_cast<int>(min_level_);
  }
  void Log(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) override;

  std::vector<LogEntry> Entries() const;
  // The records whose message equals msg.
  std::vector<LogEntry> Find(std::string_view msg) const;
  void Clear();

 private:
  const LogLevel min_level_;
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
};

}  // namespace torvelin::base
