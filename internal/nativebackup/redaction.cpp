/*
 * Empties the credentials in agent configuration files on their way into a snapshot and puts the
 * live ones back on a restore. RedactBackupFile and MergeRedactedBackupFile check the kind, hand
 * settings files to the settings functions, and take OpenClaw's JSON through decoding, a recursive
 * walk and encoding. RuleOf classifies member names for redaction and merge alike, so a change to
 * its names affects both. The walks rely on decoding to have refused repeated names and deep
 * nesting.
 */
#include "internal/nativebackup/redaction.h"

#include <algorithm>
#include <array>
#include <optional>

#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/nativebackup/settings_redaction.h"
#include "internal/nativebackup/verify_internal.h"

namespace torvelin::nativebackup {

namespace {

using base::JsonMember;
using base::JsonValue;

// The secret names, by length. A name is secret only when its normalised form equals one of them.
constexpr std::array<std::string_view, 25> kSecretNames = {
    "token",        "apikey",        "bearer",        "cookie",          "secret",
    "idtoken",      "bottoken",      "password",      "accesskey",       "authtoken",
    "secretkey",    "setcookie",     "passphrase",    "privatekey",      "signingkey",
    "accesskeyid",  "accesstoken",   "bearertoken",   "clientsecret",    "refreshtoken",
    "sessiontoken", "authorization", "webhooksecret", "secretaccesskey", "proxyauthorization"};

// What a member's name makes of it.
enum class MemberRule { kSecret, kCredentialBlock, kEnv, kOther };

MemberRule RuleOf(std::string_view name) {
  // The listed names are lower case without separators, and a new one must be written that way or
  // it never matches. "API_KEY" becomes "apikey" and is secret; "maxTokens" becomes "maxtokens"
  // and is not, as whole names are compared.
  const std::string key = NormalizedSecretKey(name);
  if (std::find(kSecretNames.begin(), kSecretNames.end(), key) != kSecretNames.end()) {
    return MemberRule::kSecret;
  }
  if (key == "headers" || key == "credentials" || key == "credential") {
    return MemberRule::kCredentialBlock;
  }
  if (key == "env") return MemberRule::kEnv;
  return MemberRule::kOther;
}

bool EmptyString(const JsonValue& v) { return v.IsString() && v.AsString().empty(); }

// An "env" entry that a redacted copy lacks: a string (the empty one too), an object or an array.
bool EnvMachineEntry(const JsonValue& v) { return v.IsString() || v.IsObject() || v.IsArray(); }

JsonMember* FindMember(JsonValue& object, std::string_view key) {
  for (JsonMember& m : object.Members()) {
    if (m.Key == key) return &m;
  }
  return nullptr;
}

void SetMember(JsonValue& object, const std::string& key, JsonValue value) {
  if (JsonMember* m = FindMember(object, key)) {
    m->Value = std::move(value);
  } else {
    object.Add(key, std::move(value));
  }
}

// Array items keep their order, which carries meaning; only object members are sorted, by byte, so
// "Z" comes before "a".
void SortMembers(JsonValue& v) {
  if (v.IsArray()) {
    for (JsonValue& item : v.Items()) SortMembers(item);
  } else if (v.IsObject()) {
    std::sort(v.Members().begin(), v.Members().end(),
              [](const JsonMember& a, const JsonMember& b) { return a.Key < b.Key; });
    for (JsonMember& m : v.Members()) SortMembers(m.Value);
  }
}

base::Error UnsupportedKind(std::string_view kind) {
  return base::Errorf("nativebackup: unsupported file redaction {}", base::Quote(kind));
}

// The settings format of a kind redacted in place; nullopt for OpenClaw's configuration.
std::optional<SettingsFormat> SettingsFormatOf(std::string_view kind) {
  if (kind == kFileRedactionJsonSettings) return SettingsFormat::kJson;
  if (kind == kFileRedactionTomlSettings) return SettingsFormat::kToml;
  if (kind == kFileRedactionYamlSettings) return SettingsFormat::kYaml;
  // Unknown kinds end here too, so callers have to check ValidFileRedactionKind first; otherwise
  // such a file would be handled as OpenClaw's configuration.
  return std::nullopt;
}

}  // namespace

std::string NormalizedSecretKey(std::string_view name) {
  std::string lower = base::ToLower(name);
  std::erase_if(lower, [](char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; });
  return lower;
}

bool SecretOpenClawKey(std::string_view name) { return RuleOf(name) == MemberRule::kSecret; }

base::Result<JsonValue> DecodeOpenClawConfig(std::string_view data) {
  if (static_cast<std::int64_t>(data.size()) > kRedactionLimitBytes) {
    return std::unexpected(base::NewError("nativebackup: OpenClaw config exceeds redaction limit"));
  }
  auto parse_error = [](const base::Error& err) {
    return std::unexpected(base::Errorf("nativebackup: parse OpenClaw config: {}", base::W(err)));
  };
  // Repeated names must be refused before a merge: FindMember sees only the first of them, so a
  // later one would keep its old value.
  if (base::Error err = RejectDuplicateJsonKeys(data)) return parse_error(err);
  base::JsonReadOptions options;
  options.AllowTrailingData = true;
  options.MaxDepth = kOpenClawConfigMaxDepth;
  auto doc = base::ParseJson(data, options);
  if (!doc) return parse_error(doc.error());
  // The duplicate check already refuses trailing data; the parse accepted it only so that this
  // guard stays a second, independent one.
  if (!base::ValidJson(data)) {
    return std::unexpected(base::NewError("nativebackup: trailing OpenClaw config data"));
  }
  if (!doc->IsObject()) {
    return std::unexpected(base::NewError("nativebackup: OpenClaw config root is not an object"));
  }
  return doc;
}

base::Result<std::string> MarshalOpenClawConfig(const JsonValue& doc) {
  JsonValue sorted = doc;
  SortMembers(sorted);
  base::JsonWriteOptions options;
  options.Indent = true;
  TV_ASSIGN_OR_RETURN(std::string out, base::EncodeJson(sorted, options));
  out.push_back('\n');
  return out;
}

bool RedactOpenClawValue(JsonValue& value) {
  bool changed = false;
  if (value.IsArray()) {
    // The recursive call has to stand on the left of ||. With changed first, the walk would skip
    // each item after the first changed one and leave its secrets in place.
    for (JsonValue& item : value.Items()) changed = RedactOpenClawValue(item) || changed;
    return changed;
  }
  if (!value.IsObject()) return false;
  for (JsonMember& m : value.Members()) {
    switch (RuleOf(m.Key)) {
      case MemberRule::kSecret:
        // A value of another type counts as well: null, a number or an object becomes "". One that
        // is already empty is not reported as a change, so redacting a redacted file returns its
        // bytes as they are.
        if (!EmptyString(m.Value)) {
          m.Value = JsonValue::String("");
          changed = true;
        }
        break;
      case MemberRule::kCredentialBlock:
        if (!m.Value.IsObject() || !m.Value.Members().empty()) {
          m.Value = JsonValue::Object();
          changed = true;
        }
        break;
      case MemberRule::kEnv:
        if (!m.Value.IsObject()) {
          m.Value = JsonValue::Object();
          changed = true;
          break;
        }
        for (JsonMember& entry : m.Value.Members()) {
          if (EnvMachineEntry(entry.Value) && !EmptyString(entry.Value)) {
            entry.Value = JsonValue::String("");
            changed = true;
          }
        }
        break;
      case MemberRule::kOther:
        changed = RedactOpenClawValue(m.Value) || changed;
        break;
    }
  }
  return changed;
}

// Goes by names, not by whether a value is left: {"token": ""} counts. A redacted array is thus
// still recognised as one that held secrets, which the merge needs.
bool ContainsOpenClawMachineValue(const JsonValue& value) {
  if (value.IsArray()) {
    return std::any_of(value.Items().begin(), value.Items().end(),
                       [](const JsonValue& v) { return ContainsOpenClawMachineValue(v); });
  }
  if (!value.IsObject()) return false;
  for (const JsonMember& m : value.Members()) {
    switch (RuleOf(m.Key)) {
      case MemberRule::kSecret:
      case MemberRule::kCredentialBlock:
        return true;
      case MemberRule::kEnv:
        if (!m.Value.IsObject()) return true;
        for (const JsonMember& entry : m.Value.Members()) {
          if (EnvMachineEntry(entry.Value)) return true;
        }
        break;
      case MemberRule::kOther:
        break;
    }
    if (ContainsOpenClawMachineValue(m.Value)) return true;
  }
  return false;
}

// Takes plain settings from the snapshot and machine values from live. Snapshot {"port": 1,
// "token": ""} with live {"port": 2, "token": "t", "x": 3} gives {"port": 1, "token": "t"}: the
// token is copied, the ports meet as plain values and the snapshot's wins, and x is dropped
// because it holds no machine value. A secret that only the snapshot names stays as it is there.
JsonValue MergeOpenClawMachineValues(JsonValue snapshot, const JsonValue& live) {
  if (snapshot.IsObject() && live.IsObject()) {
    for (const JsonMember& m : live.Members()) {
      const MemberRule rule = RuleOf(m.Key);
      if (rule == MemberRule::kSecret || rule == MemberRule::kCredentialBlock ||
          (rule == MemberRule::kEnv && !m.Value.IsObject())) {
        SetMember(snapshot, m.Key, m.Value);
        continue;
      }
      JsonMember* mine = FindMember(snapshot, m.Key);
      if (rule == MemberRule::kEnv) {
        if (mine == nullptr) {
          snapshot.Add(m.Key, JsonValue::Object());
          mine = &snapshot.Members().back();
        } else if (!mine->Value.IsObject()) {
          mine->Value = JsonValue::Object();
        }
        for (const JsonMember& entry : m.Value.Members()) {
          // A live variable unknown to the snapshot is added whatever its type. Where both have
          // it, a live string wins, while a live number or boolean leaves the snapshot's value.
          JsonMember* have = FindMember(mine->Value, entry.Key);
          if (have == nullptr) {
            mine->Value.Add(entry.Key, entry.Value);
          } else if (entry.Value.IsString()) {
            have->Value = entry.Value;
          }
        }
        continue;
      }
      if (mine != nullptr) {
        mine->Value = MergeOpenClawMachineValues(std::move(mine->Value), m.Value);
      } else if (ContainsOpenClawMachineValue(m.Value)) {
        snapshot.Add(m.Key, m.Value);
      }
    }
    return snapshot;
  }
  if (snapshot.IsArray() && live.IsArray()) {
    // Items have no names by which to pair them, so arrays are not merged item by item. One
    // machine value on either side makes the live array replace the snapshot's entirely; without
    // any, the snapshot's stays.
    if (ContainsOpenClawMachineValue(snapshot) || ContainsOpenClawMachineValue(live)) return live;
    return snapshot;
  }
  // Reached by plain values and by mismatched types. If the snapshot has a string where live has
  // an object with a token, the live object wins, or the token would be lost.
  if (ContainsOpenClawMachineValue(live)) return live;
  return snapshot;
}

base::Result<std::string> RedactOpenClawConfig(std::string_view data) {
  TV_ASSIGN_OR_RETURN(JsonValue doc, DecodeOpenClawConfig(data));
  if (!RedactOpenClawValue(doc)) return std::string(data);
  return MarshalOpenClawConfig(doc);
}

base::Result<std::string> RedactBackupFile(std::string_view kind, std::string_view content) {
  if (!ValidFileRedactionKind(kind)) return std::unexpected(UnsupportedKind(kind));
  if (auto format = SettingsFormatOf(kind)) return RedactSettings(*format, content);
  return RedactOpenClawConfig(content);
}

base::Result<std::string> MergeRedactedBackupFile(std::string_view kind,
                                                  std::string_view snapshot_content,
                                                  std::string_view live_content) {
  if (!ValidFileRedactionKind(kind)) return std::unexpected(UnsupportedKind(kind));
  if (auto format = SettingsFormatOf(kind)) {
    return MergeSettingsSecrets(*format, snapshot_content, live_content);
  }
  TV_ASSIGN_OR_RETURN(JsonValue snapshot, DecodeOpenClawConfig(snapshot_content));
  // Handled without the macro so that the error can say it was the live file that failed. No
  // merged content is returned then, since the live secrets could not be carried over.
  auto live = DecodeOpenClawConfig(live_content);
  if (!live) {
    return std::unexpected(base::Errorf(
        "nativebackup: parse live OpenClaw config before restore: {}", base::W(live.error())));
  }
  return MarshalOpenClawConfig(MergeOpenClawMachineValues(std::move(snapshot), *live));
}

}  // namespace torvelin::nativebackup
