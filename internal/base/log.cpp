/*
 * Names the levels and implements two sinks: one drops every record, the other copies records into
 * a vector under a mutex. Readers receive copies taken under that mutex, so a later Log or Clear
 * leaves their results unchanged.
 */
#include "internal/base/log.h"

namespace torvelin::base {

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

namespace {

class Discard final : public Logger {
 public:
  bool Enabled(LogLevel) const override { return false; }
  void Log(LogLevel, std::string_view, std::span<const LogAttr>) override {}
};

}  // namespace

Logger& DiscardLogger() {
  // Never deleted, so the reference stays valid even during static destruction.
  static Discard* const kLogger = new Discard();
  return *kLogger;
}

// The pointer leads into this entry's Attrs and must not outlive the entry.
const LogValue* LogEntry::Attr(std::string_view key) const {
  for (const LogAttr& a : Attrs) {
    if (a.Key == key) return &a.Value;
  }
  return nullptr;
}

void CapturingLogger::Log(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) {
  // min_level_ is const, so this test needs no lock.
  if (!Enabled(level)) return;
  LogEntry e{level, std::string(msg), std::vector<LogAttr>(attrs.begin(), attrs.end())};
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
}

std::vector<LogEntry> CapturingLogger::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<LogEntry> CapturingLogger::Find(std::string_view msg) const {
  std::lock_guard lock(mu_);
  std::vector<LogEntry> out;
  for (const LogEntry& e : entries_) {
    if (e.Msg == msg) out.push_back(e);
  }
  return out;
}

void CapturingLogger::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace torvelin::base
