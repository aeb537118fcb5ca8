#pragma once
// Redaction of the agents' own settings files (JSON with or without comments, TOML, YAML) in
// place: the text of every secret value is replaced by an empty quoted string and every other
// byte is kept, so comments, order and layout survive a snapshot and its restore.
//
// A value is secret when its own key is a secret name (the names of the OpenClaw redaction:
// "apiKey", "token", "password" and the like, in any spelling), or when it lies anywhere below a
// secret-bearing table: "env", "environment", "headers", "http_headers", "credentials",
// "credential". Only scalar values are replaced; a secret table's structure and key names stay.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace torvelin::nativebackup {

// The three settings formats.
enum class SettingsFormat { kJson, kToml, kYaml };

// One secret scalar of a settings document: its key path (keys, and "#N" for the Nth item of a
// list, joined by NUL bytes) and its bytes [Begin, End) in the document, quotes included.
struct SettingsSecret {
  std::string Path;
  size_t Begin = 0;
  size_t End = 0;
};

// The secret scalars of data in document order, or a refusal when the document cannot be read
// far enough to find them all (an unclosed string, a secret held in a form not handled).
base::Result<std::vector<SettingsSecret>> FindSettingsSecrets(SettingsFormat format,
                                                              std::string_view data);
// data with every secret scalar replaced by "" (the input unchanged when all were already "").
base::Result<std::string> RedactSettings(SettingsFormat format, std::string_view data);
// The redacted snapshot text with each secret scalar that live holds at the same key path put
// back as live has it; secrets live lacks stay empty.
base::Result<std::string> MergeSettingsSecrets(SettingsFormat format, std::string_view snapshot,
                                               std::string_view live);

// Whether a key path (as FindSettingsSecrets writes it) names a secret value.
bool SecretSettingsPath(const std::vector<std::string>& keys);

}  // namespace torvelin::nativebackup
