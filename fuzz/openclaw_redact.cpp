// OpenClaw configuration redaction and merge. The input is a snapshot document, optionally followed
// by a NUL byte and a live document. Whatever redacts leaves no secret behind (no secret name
// keeps a non-empty value, no credential block keeps a member, no environment entry keeps a
// string, object or array), decodes again and redacts to itself; whatever merges decodes again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json_value.h"
#include "internal/nativebackup/redaction.h"

using namespace torvelin;

namespace {

bool Redacted(const base::JsonValue& v) {
  if (v.IsArray()) {
    for (const base::JsonValue& item : v.Items()) {
      if (!Redacted(item)) return false;
    }
    return true;
  }
  if (!v.IsObject()) return true;
  for (const base::JsonMember& m : v.Members()) {
    const std::string key = nativebackup::NormalizedSecretKey(m.Key);
    if (nativebackup::SecretOpenClawKey(m.Key)) {
      if (!m.Value.IsString() || !m.Value.AsString().empty()) return false;
    } else if (key == "headers" || key == "credentials" || key == "credential") {
      if (!m.Value.IsObject() || !m.Value.Members().empty()) return false;
    } else if (key == "env") {
      if (!m.Value.IsObject()) return false;
      for (const base::JsonMember& e : m.Value.Members()) {
        const bool machine = e.Value.IsString() || e.Value.IsObject() || e.Value.IsArray();
        if (machine && !(e.Value.IsString() && e.Value.AsString().empty())) return false;
      }
    } else if (!Redacted(m.Value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view snapshot = input.substr(0, nul);
  const std::string_view live = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  auto redacted =
      nativebackup::RedactBackupFile(nativebackup::kFileRedactionOpenClawConfig, snapshot);
  if (!redacted) return 0;
  auto doc = nativebackup::DecodeOpenClawConfig(*redacted);
  FUZZ_CHECK(doc, "redacted output does not decode: " + doc.error().Message());
  FUZZ_CHECK(Redacted(*doc), "a secret survived redaction");
  auto again =
      nativebackup::RedactBackupFile(nativebackup::kFileRedactionOpenClawConfig, *redacted);
  FUZZ_CHECK(again && *again == *redacted, "redacting a redacted document changed it");

  auto merged = nativebackup::MergeRedactedBackupFile(nativebackup::kFileRedactionOpenClawConfig,
                                                      *redacted, live);
  if (!merged) return 0;
  auto merged_doc = nativebackup::DecodeOpenClawConfig(*merged);
  FUZZ_CHECK(merged_doc, "merged output does not decode: " + merged_doc.error().Message());
  auto remerged =
      nativebackup::RedactBackupFile(nativebackup::kFileRedactionOpenClawConfig, *merged);
  FUZZ_CHECK(remerged, "merged output does not redact");
  auto redoc = nativebackup::DecodeOpenClawConfig(*remerged);
  FUZZ_CHECK(redoc && Redacted(*redoc), "a secret survived redaction of a merged document");
  return 0;
}
