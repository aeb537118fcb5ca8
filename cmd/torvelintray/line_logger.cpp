/*
 * Builds each log line in memory, then writes it to the descriptor. Format renders the time,
 * message and attributes, with ValueText choosing a text form by the value's type; Log stamps the
 * line from clock_ and pushes the bytes out, with no buffer kept between calls.
 */
#include "cmd/torvelintray/line_logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>
#include <variant>

#include "internal/base/text.h"

namespace torvelin::tray {

namespace {

std::string ValueText(const base::LogValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Strings, and error messages below, are quoted so that a blank inside a value is not
        // taken for the gap before the next key.
        if constexpr (std::is_same_v<T, std::string>) {
          return base::Quote(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          return base::FormatDuration(v);
        } else if constexpr (std::is_same_v<T, base::Time>) {
          return base::FormatRFC3339Nano(v);
        } else if constexpr (std::is_same_v<T, base::Error>) {
          return base::Quote(v.Message());
        } else {
          return fmt::format("{}", v);
        }
      },
      value.value());
}

}  // namespace

std::string LineLogger::Format(base::Time t, std::string_view msg,
                               std::span<const base::LogAttr> attrs) {
  const base::Time local = t.Local();
  // Integer division cuts to whole microseconds: 123456789 ns gives 123456.
  std::string line = fmt::format("torvelintray: {:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {}",
                                 local.Year(), local.Month(), local.Day(), local.Hour(),
                                 local.Minute(), local.Second(), local.Nanosecond() / 1000, msg);
  for (const base::LogAttr& a : attrs) line += " " + a.Key + "=" + ValueText(a.Value);
  line += "\n";
  return line;
}

void LineLogger::Log(base::LogLevel, std::string_view msg, std::span<const base::LogAttr> attrs) {
  const std::string line = Format(clock_.Now(), msg, attrs);
  std::string_view rest = line;
  while (!rest.empty()) {
    // write may take only part of the line; the loop then sends what is left in rest.
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to log to
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace torvelin::tray
