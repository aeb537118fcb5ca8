/*
 * Turns the text a plug-in run printed into checked values. Both status parsers share one line
 * scanner, which hands them key and value pairs through a callback; the pairing parser lets a
 * later line win, while the genesis parser stops at a repeated key. Only the genesis parser
 * validates what it collected, by the identifier and URL rules below. The pairing parser and the
 * paired-identifier search return identifiers as printed, so a caller that needs the identifier
 * rule has to apply it itself.
 */
#include "internal/plugin/oneshot/forms.h"

#include <cctype>
#include <functional>

#include "internal/base/text.h"

namespace torvelin::plugin::oneshot {
namespace {

// The cast matters here and below: the ctype functions are undefined for a negative char, which a
// non-ASCII byte can be.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Calls line(key, value) for every line of output of the form "key: value".
void ForEachStatusLine(std::string_view output,
                       const std::function<bool(std::string_view, std::string_view)>& line) {
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view text = base::TrimSpace(output.substr(start, end - start));
    // Advanced before the checks below, since each continue relies on it. After the last line
    // start becomes size + 1, which ends the loop.
    start = end + 1;
    size_t k = 0;
    while (k < text.size() && IsWordChar(text[k])) ++k;
    // The length test guards text[k + 1]. Only the first colon splits, so a URL value keeps its
    // own colons; "paired:yes" is skipped for want of a blank.
    if (k == 0 || k + 1 >= text.size() || text[k] != ':' || !IsBlank(text[k + 1])) continue;
    const std::string_view value = base::TrimSpace(text.substr(k + 1));
    if (value.empty()) continue;
    if (!line(text.substr(0, k), value)) return;
  }
}

bool YesOrTrue(std::string_view v) {
  return base::EqualFold(v, "yes") || base::EqualFold(v, "true");
}

// A host name of letters, digits, '.', '-' and '_', or a bracketed IPv6 address; then optionally
// ':' and 1 to 5 digits.
bool ValidHostPort(std::string_view hp) {
  if (hp.empty()) return false;
  size_t i = 0;
  if (hp[0] == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : hp.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    // For "[::1]:443" close is 4 and i becomes 5, the colon before the port.
    i = close + 1;
  } else {
    while (i < hp.size() && hp[i] != ':') {
      const char c = hp[i];
      // Refusing every other character is what keeps a user, path, query or fragment out of a
      // relay URL.
      if (!IsAlnum(c) && c != '.' && c != '-' && c != '_') return false;
      ++i;
    }
    if (i == 0) return false;
  }
  if (i == hp.size()) return true;
  if (hp[i] != ':') return false;
  const std::string_view port = hp.substr(i + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string Redact(std::string text, std::string_view secret) {
  // An empty secret would be found at every position, and the loop would never end.
  if (secret.empty()) return text;
  size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    text.replace(at, secret.size(), kRedacted);
    // With secret "red" in "a-red", at goes from 2 to 12, past the "red" inside the replacement.
    at += kRedacted.size();
  }
  return text;
}

bool ValidRemoteID(std::string_view id) {
  if (id.empty() || id.size() > 256 || !IsAlnum(id[0])) return false;
  for (char c : id) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != ':' && c != '@' && c != '+' && c != '-') {
      return false;
    }
  }
  return true;
}

std::optional<PairedIDs> FindPairedIDs(std::string_view output) {
  constexpr std::string_view kDevice = "device_id=";
  constexpr std::string_view kAccount = "account_id=";
  // Each candidate "device_id=" is tried in turn, as a leftmost regular-expression match would:
  // its value is the non-blank run after it, which must be followed by blank space and
  // "account_id=" with a non-blank value.
  for (size_t at = output.find(kDevice); at != std::string_view::npos;
       at = output.find(kDevice, at + 1)) {
    size_t i = at + kDevice.size();
    const size_t value_start = i;
    while (i < output.size() && !IsBlank(output[i])) ++i;
    if (i == value_start) continue;
    const std::string_view device = output.substr(value_start, i - value_start);
    const size_t blanks = i;
    while (i < output.size() && IsBlank(output[i])) ++i;
    // Blanks include line feeds, so the two identifiers may stand on separate lines.
    if (i == blanks || output.substr(i, kAccount.size()) != kAccount) continue;
    i += kAccount.size();
    const size_t account_start = i;
    while (i < output.size() && !IsBlank(output[i])) ++i;
    if (i == account_start) continue;
    return PairedIDs{std::string(device),
                     std::string(output.substr(account_start, i - account_start))};
  }
  return std::nullopt;
}

base::Result<PairingStatus> ParsePairingStatus(std::string_view output) {
  PairingStatus st;
  // Kept apart from st.Paired so that "paired: no" is a valid answer and only a missing line is an
  // error.
  bool have_paired = false;
  ForEachStatusLine(output, [&](std::string_view key, std::string_view value) {
    if (key == "paired") {
      have_paired = true;
      st.Paired = YesOrTrue(value);
    } else if (key == "device_id") {
      st.DeviceID = std::string(value);
    } else if (key == "account_id") {
      st.AccountID = std::string(value);
    }
    return true;
  });
  if (!have_paired) {
    return std::unexpected(base::NewError("plugin --status output has no paired field"));
  }
  return st;
}

base::Result<ExistingGenesisStatus> ParseExistingGenesisStatus(std::string_view output) {
  ExistingGenesisStatus st;
  std::optional<std::string> paired, device, account, user, url;
  bool duplicate = false;
  ForEachStatusLine(output, [&](std::string_view key, std::string_view value) {
    std::optional<std::string>* slot = key == "paired"         ? &paired
                                       : key == "device_id"    ? &device
                                       : key == "account_id"   ? &account
                                       : key == "user_id"      ? &user
                                       : key == "api_base_url" ? &url
                                                               : nullptr;
    if (slot == nullptr) return true;
    // A repeat counts even with the same value, and is reported ahead of any other error.
    if (slot->has_value()) {
      duplicate = true;
      return false;
    }
    *slot = std::string(value);
    return true;
  });
  if (duplicate) {
    return std::unexpected(
        base::NewError("authenticated plugin status contains duplicate identity fields"));
  }
  if (!paired || !YesOrTrue(*paired)) {
    return std::unexpected(base::NewError("configured remote plugin is not paired"));
  }
  // A missing field becomes empty, which the validation below refuses.
  st.APIBaseURL = url.value_or("");
  st.AccountID = account.value_or("");
  st.UserID = user.value_or("");
  st.DeviceID = device.value_or("");
  if (!ValidExistingGenesisStatus(st)) {
    // "(unknown)" fails the identifier rule by its parenthesis and so gets here; this error wins
    // even when other fields are invalid too.
    if (st.UserID.empty() || st.UserID == "(unknown)") {
      return std::unexpected(base::NewError(
          "paired credentials lack an authenticated user identity; refresh or re-pair the "
          "device"));
    }
    return std::unexpected(
        base::NewError("authenticated plugin status contains invalid identity fields"));
  }
  return st;
}

bool ValidExistingGenesisStatus(const ExistingGenesisStatus& s) {
  return ValidRemoteID(s.AccountID) && ValidRemoteID(s.UserID) && ValidRemoteID(s.DeviceID) &&
         ValidRelayAPIBaseURL(s.APIBaseURL);
}

bool ValidRelayAPIBaseURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  // Removes a single slash: "host:8443/" passes, while "host//" keeps one and is refused.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  return ValidHostPort(rest);
}

}  // namespace torvelin::plugin::oneshot
