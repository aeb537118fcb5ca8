// A pairing run's output and its token: the input up to the first line feed is the token, the
// rest the output. Redaction ends whatever the token; a token that shares no character with
// "[redacted]" is gone from the redacted text; the identifiers found there are non-blank runs
// that follow their keys in it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/plugin/oneshot/forms.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view token = input.substr(0, nl);
  const std::string_view output = input.substr(nl + 1);
  const std::string redacted = plugin::oneshot::Redact(std::string(output), token);
  if (!token.empty() && token.find_first_of("[redacted]") == std::string_view::npos) {
    FUZZ_CHECK(redacted.find(token) == std::string::npos, "the token survived redaction");
  }
  auto ids = plugin::oneshot::FindPairedIDs(redacted);
  if (!ids) return 0;
  for (const std::string* id : {&ids->DeviceID, &ids->AccountID}) {
    FUZZ_CHECK(!id->empty(), "an empty identifier");
    FUZZ_CHECK(id->find_first_of(" \t\n\v\f\r") == std::string::npos, "a blank in an identifier");
  }
  FUZZ_CHECK(redacted.find("device_id=" + ids->DeviceID) != std::string::npos,
             "the device identifier does not follow its key");
  FUZZ_CHECK(redacted.find("account_id=" + ids->AccountID) != std::string::npos,
             "the account identifier does not follow its key");
  return 0;
}
