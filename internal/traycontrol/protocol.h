#pragma once
// The tray program's control protocol: one JSON request line from a process of the same user,
// one JSON answer line back, then the connection ends. It tells whether the tray runs, its
// version and process ID, and asks it to end before the program files are replaced.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace torvelin::traycontrol {

// The socket's name in the tray's state directory.
inline constexpr std::string_view kSocketName = "torvelintray.sock";

// The longest request line the server reads, its line feed included.
inline constexpr size_t kMaxRequestBytes = 4096;

inline constexpr std::string_view kCommandStatus = "status";
inline constexpr std::string_view kCommandQuitForUpdate = "quit-for-update";

struct Request {
  std::string Command;

  static constexpr auto Fields() { return std::tuple{base::Field("command", &Request::Command)}; }
};

// Keys in this order; version and pid on every success, error on every refusal.
struct Response {
  bool OK = false;
  std::string Version;
  int64_t PID = 0;
  std::string Error;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple{Field("ok", &Response::OK), Field("version", &Response::Version, kOmitEmpty),
                      Field("pid", &Response::PID, kOmitEmpty),
                      Field("error", &Response::Error, kOmitEmpty)};
  }
};

// Decodes one request line: the first JSON value is read and anything after it ignored; a key
// other than "command" (matched without regard to case) or a command that is not a text is
// refused.
base::Result<Request> DecodeRequest(std::string_view line);

// The answer to a request line, and whether it asks the tray to end. A line that does not decode
// is "invalid request"; a command other than exactly "status" or "quit-for-update" (also empty,
// as a JSON null gives) is "unknown command".
struct Reply {
  Response Body;  // the line written back
  bool Quit = false;
};
Reply Answer(std::string_view line, std::string_view version, int64_t pid);

// The answer to a line that cannot be read: too long, or cut off before its line feed.
inline constexpr std::string_view kInvalidRequest = "invalid request";
// A refusal with error as its text.
Reply Refusal(std::string_view error);

}  // namespace torvelin::traycontrol
