// The upsert of OpenClaw's session index sessions.json: whatever the file holds, the upsert
// either refuses it (and then it is no JSON object) or gives an object with the entry under its
// key, every other entry as the file had it (a repeated key: its last value) but those of the same
// session, keys sorted; an upsert of that result changes nothing.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/adapter/openclaw/session_writer.h"
#include "internal/base/json.h"

using namespace torvelin;
namespace oc = adapter::openclaw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string key = "agent:main:tvln-codex-fix-2e3f4a5b";
  oc::SessionIndexEntry entry;
  entry.SessionID = "tvln0190-a1b2-c3d4-7e5f-8a9b0c1d2e3f";
  entry.SessionFile = "/home/u/.openclaw/agents/main/sessions/s.jsonl";
  auto out = oc::UpsertedSessionIndex(in, key, entry);
  auto parsed = base::ParseJson(in);
  if (!out) {
    FUZZ_CHECK(!parsed.has_value() || !parsed->IsObject(), "an object index was refused");
    return 0;
  }
  FUZZ_CHECK(parsed.has_value() && parsed->IsObject(), "an index that is no object was taken");
  auto result = base::ParseJson(*out);
  FUZZ_CHECK(result.has_value() && result->IsObject(), "the upserted index is no object");
  std::map<std::string, std::string> before;
  for (const auto& m : parsed->Members()) {
    before[m.Key] = *base::EncodeJson(m.Value);
  }
  // An entry of the same session under another key is dropped: the session is listed once.
  std::erase_if(before, [&](const auto& kv) {
    auto value = base::ParseJson(kv.second);
    const base::JsonValue* id = value ? value->Find("sessionId") : nullptr;
    return kv.first != key && id != nullptr && id->IsString() && id->AsString() == entry.SessionID;
  });
  std::string last;
  for (const auto& m : result->Members()) {
    FUZZ_CHECK(last.empty() || m.Key > last, "index keys not sorted and unique");
    last = m.Key;
    const std::string value = *base::EncodeJson(m.Value);
    if (m.Key == key) {
      FUZZ_CHECK(value == *base::EncodeJson(entry), "the entry is not the one set");
    } else {
      FUZZ_CHECK(before.count(m.Key) && before[m.Key] == value, "another entry changed");
    }
    before.erase(m.Key);
  }
  FUZZ_CHECK(before.empty(), "an entry was lost");
  auto again = oc::UpsertedSessionIndex(*out, key, entry);
  FUZZ_CHECK(again.has_value() && *again == *out, "a second upsert changed the index");
  return 0;
}
