#pragma once
// The anonymising scrubber: replaces, in any byte buffer, the user's home directory by "~",
// e-mail addresses by "[REDACTED-EMAIL]" and strings shaped like well-known access tokens by
// "[REDACTED-SECRET]", and reports every replacement.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvelin::anonymize {

// One finding.
struct Match {
  std::string Kind;  // "path", "email" or "secret"
  // Byte offset in the buffer as it stood when this kind was scrubbed: "path" offsets refer to
  // the input, "email" offsets to the buffer after the paths were replaced, and each secret
  // pattern's offsets to the buffer after the patterns before it.
  std::int64_t Offset = 0;
  std::int64_t Length = 0;
  // The text found; e-mail and secret findings longer than 80 bytes keep their first 80 bytes
  // followed by "…".
  std::string Sample;
};

struct ScrubResult {
  std::string Data;
  std::vector<Match> Matches;  // in the order found
};

// Scrubs data in this order: occurrences of home_dir (when not empty; exact, case-sensitive, left
// to right without overlaps), then e-mail addresses (when scrub_emails), then the six token
// patterns one after the other (when scrub_secrets). Each pattern step replaces every
// non-overlapping leftmost-first match of the buffer as the previous step left it. Never fails.
ScrubResult Scrub(std::string_view data, std::string_view home_dir, bool scrub_emails,
                  bool scrub_secrets);

}  // namespace torvelin::anonymize
