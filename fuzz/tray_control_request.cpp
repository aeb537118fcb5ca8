// The tray control socket's request line. Every line gets an answer that encodes as one JSON
// object: ok with the version and the process ID exactly for the two commands, the quit only for
// quit-for-update, and otherwise one of the two refusals.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/traycontrol/protocol.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // The server hands over the line up to and including its first line feed.
  if (size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf + 1);
  traycontrol::Reply reply = traycontrol::Answer(line, "v1", 42);
  base::Result<std::string> text = base::EncodeJson(reply.Body);
  FUZZ_CHECK(text.has_value(), "an answer does not encode");

  base::Result<traycontrol::Request> req = traycontrol::DecodeRequest(line);
  const bool known = req && (req->Command == traycontrol::kCommandStatus ||
                             req->Command == traycontrol::kCommandQuitForUpdate);
  if (known) {
    FUZZ_CHECK(*text == R"({"ok":true,"version":"v1","pid":42})", "a known command: " + *text);
    FUZZ_CHECK(reply.Quit == (req->Command == traycontrol::kCommandQuitForUpdate),
               "quit for the wrong command");
  } else {
    FUZZ_CHECK(!reply.Quit, "a refusal asks to quit");
    FUZZ_CHECK(*text == (req ? R"({"ok":false,"error":"unknown command"})"
                             : R"({"ok":false,"error":"invalid request"})"),
               "a refusal: " + *text);
  }
  return 0;
}
