#pragma once
// What the remote plug-in prints when it runs as a short command, and the rules its answers must
// meet before anything acts on them: the pairing answer ("device_id=<id> account_id=<id>"), the
// status lines ("key: value"), the private status an existing account's trust root is built
// from, the identifier rule and the relay URL rule. Pure functions over bounded text (a run
// keeps at most 64 KiB of output); nothing here runs the plug-in.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::plugin::oneshot {

// The most output one run of the plug-in keeps (standard output and error together).
inline constexpr size_t kOutputLimit = 65536;
inline constexpr std::string_view kRedacted = "[redacted]";

// text with every occurrence of secret replaced by "[redacted]", left to right; a replacement is
// never searched again, so a secret that occurs inside "[redacted]" ends too. An empty secret
// changes nothing.
std::string Redact(std::string text, std::string_view secret);

// An account, user or device identifier: 1 to 256 characters of [A-Za-z0-9._:@+-], the first a
// letter or digit.
bool ValidRemoteID(std::string_view id);

// The identifiers a pairing run printed: the first "device_id=" followed by non-blank text, blank
// space, then "account_id=" and non-blank text. Nothing of the kind: nullopt.
struct PairedIDs {
  std::string DeviceID;
  std::string AccountID;
};
std::optional<PairedIDs> FindPairedIDs(std::string_view output);

// The answer of a status run: the lines "key: value" (trimmed; the key of word characters, then a
// colon, blank space and a value) of which paired ("yes" or "true", any case), device_id and
// account_id count; a later line of a key replaces an earlier one.
struct PairingStatus {
  bool Paired = false;
  std::string DeviceID;
  std::string AccountID;
};
// No paired line: "plugin --status output has no paired field".
base::Result<PairingStatus> ParsePairingStatus(std::string_view output);

// The private status an existing account's trust root is built from.
struct ExistingGenesisStatus {
  std::string APIBaseURL;
  std::string AccountID;
  std::string UserID;
  std::string DeviceID;
};
// The status lines as above, where paired, device_id, account_id, user_id and api_base_url
// count, each at most once. Errors: "authenticated plugin status contains duplicate identity
// fields", "configured remote plugin is not paired", "paired credentials lack an authenticated
// user identity; refresh or re-pair the device" (user_id missing, empty or "(unknown)"),
// "authenticated plugin status contains invalid identity fields".
base::Result<ExistingGenesisStatus> ParseExistingGenesisStatus(std::string_view output);
bool ValidExistingGenesisStatus(const ExistingGenesisStatus& s);

// A relay API base URL: exactly "https://" and a host (a name or a bracketed IPv6 address,
// optionally ":" and a port), with or without one trailing "/"; no user, path, query or fragment.
bool ValidRelayAPIBaseURL(std::string_view url);

}  // namespace torvelin::plugin::oneshot
