#pragma once
// Agent configuration files that hold credentials enter a snapshot only in redacted form: every
// secret value is emptied, so no secret of this machine reaches a snapshot (or a cloud archive
// made from it). A restore merges the live file's secrets back into the restored copy, so that an
// older configuration never wipes the credentials the user has now.
//
// OpenClaw's JSON configuration ("openclaw-config") is decoded and re-encoded: a redacted document
// keeps every member; only values change (a secret to "", a credential block to {}, an
// environment string to ""). The other agents' settings files ("json-settings", "toml-settings",
// "yaml-settings") are redacted in place (settings_redaction.h). A document without anything to
// redact passes through byte for byte.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/nativebackup/path_rules.h"

namespace torvelin::nativebackup {

// The largest configuration redacted, read or merged, in bytes (exactly this size is allowed).
inline constexpr std::int64_t kRedactionLimitBytes = 16 * 1024 * 1024;
// The deepest nesting of containers a configuration may have; deeper documents are refused when
// decoding, so that no walk over a decoded document can exhaust the stack.
inline constexpr int kOpenClawConfigMaxDepth = 512;

// The redacted content of a file of kind, or the refusal ("nativebackup: unsupported file
// redaction %q" for an unknown kind, else the decoding refusals).
base::Result<std::string> RedactBackupFile(std::string_view kind, std::string_view content);
// The snapshot's redacted content with the live file's machine values merged in, re-encoded
// even when nothing changed.
base::Result<std::string> MergeRedactedBackupFile(std::string_view kind,
                                                  std::string_view snapshot_content,
                                                  std::string_view live_content);

// ---- OpenClaw configuration ---------------------------------------------------------------------

// Decodes a configuration: at most kRedactionLimitBytes, no repeated member at any depth, one
// standard JSON object and nothing but white space after it. Numbers keep their literal text.
base::Result<base::JsonValue> DecodeOpenClawConfig(std::string_view data);
// Two-space indented JSON, members sorted by name at every level, <, >, & and U+2028/U+2029
// escaped, one line feed at the end.
base::Result<std::string> MarshalOpenClawConfig(const base::JsonValue& doc);
// Decodes and redacts; when nothing was replaced the input bytes come back unchanged.
base::Result<std::string> RedactOpenClawConfig(std::string_view data);

// Redacts value in place; true when anything was replaced.
bool RedactOpenClawValue(base::JsonValue& value);
// Whether value holds a machine value: a secret, a credential block or an environment string.
bool ContainsOpenClawMachineValue(const base::JsonValue& value);
// Merges the live value's machine values into the snapshot's value and returns the result
// (snapshot objects are changed in place and moved into the result).
base::JsonValue MergeOpenClawMachineValues(base::JsonValue snapshot, const base::JsonValue& live);

// The member name lower-cased (full Unicode) with every space, '-', '.' and '_' removed.
std::string NormalizedSecretKey(std::string_view name);
// Whether the normalised name is one of the secret names (exact match, never a substring).
bool SecretOpenClawKey(std::string_view name);

}  // namespace torvelin::nativebackup
