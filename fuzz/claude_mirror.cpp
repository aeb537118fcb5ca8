// Claude Code session files as the session repairs read them, and the desktop catalog's records.
// A session file is tested for containment against its own visible turns, as a repair would
// test it against a canonical branch; when contained, the rebuilt row ids are distinct and free
// of the kept rows' ids, and the re-chained rows are JSON objects whose "parentUuid" links each
// row to the one before it. The same bytes read as a catalog record: the members written back
// read again as the same members.
//
// Input: the file's bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/adapter/claudecode/desktop_catalog.h"
#include "internal/adapter/claudecode/mirror_repair.h"
#include "internal/adapter/claudecode/row_codec.h"
#include "internal/base/json.h"

using namespace torvelin;
namespace cc = adapter::claudecode;

namespace {

std::string DerivedID(std::string_view seed, int index) {
  return std::string(seed) + "#" + std::to_string(index);
}

void CheckRecordMembers(std::string_view text) {
  cc::desktopSessionRecord rec;
  (void)base::DecodeJson(text, &rec);
  std::map<std::string, base::RawJSON> members;
  if (base::DecodeJson(text, &members)) return;
  auto encoded = base::EncodeJson(members);
  FUZZ_CHECK(encoded.has_value(), "record members do not encode");
  std::map<std::string, base::RawJSON> again;
  FUZZ_CHECK(!base::DecodeJson(*encoded, &again), "written record does not read");
  auto twice = base::EncodeJson(again);
  FUZZ_CHECK(twice.has_value() && *twice == *encoded, "record members change when written again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRecordMembers(text);

  auto [st, end] = cc::encodeCanonicalInto(text, 0, {});
  (void)end;
  const std::vector<tcf::TextTurn> turns = tcf::ExtractTextTurns(st.events);
  cc::claudeContainment c = cc::claudeMirrorRowsContained(text, turns);
  if (!c.contained) {
    FUZZ_CHECK(!c.reason.empty(), "declined without a reason");
    return 0;
  }
  const int n = static_cast<int>(turns.size());
  for (const auto& [k, id] : c.turnIDs) FUZZ_CHECK(k >= 0 && k < n, "turn index out of range");
  for (const auto& b : c.bridges) {
    FUZZ_CHECK(b.afterTurn >= -1 && b.afterTurn < n, "bridge after a turn out of range");
  }
  auto ids = cc::claudeRebuildUUIDs(DerivedID, "seed", n, c.turnIDs, c.bridges);
  FUZZ_CHECK(static_cast<int>(ids.size()) == n, "one id per turn");
  std::set<std::string> taken;
  for (const auto& b : c.bridges) taken.insert(b.uuid);
  for (const auto& id : ids) FUZZ_CHECK(taken.insert(id).second, "rebuilt id taken twice: " + id);

  auto chain = cc::claudeChainRows(ids, c.bridges, [&](int k, const std::string& parent) {
    base::JsonValue row = base::JsonValue::Object();
    row.Add("uuid", base::JsonValue::String(ids[static_cast<size_t>(k)]));
    row.Add("parentUuid", parent.empty() ? base::JsonValue() : base::JsonValue::String(parent));
    return std::optional<base::JsonValue>(row);
  });
  if (!chain) return 0;  // a kept row that is JSON but not an object
  std::string parent;
  for (const auto& row : chain->rows) {
    auto v = base::ParseJson(row);
    FUZZ_CHECK(v && v->IsObject(), "chained row is not an object: " + row);
    const base::JsonValue* p = v->Find("parentUuid");
    FUZZ_CHECK(p != nullptr, "chained row without parentUuid");
    FUZZ_CHECK(parent.empty() ? p->IsNull() : p->AsString() == parent, "chain link broken");
    const base::JsonValue* id = v->Find("uuid");
    FUZZ_CHECK(id && id->IsString(), "chained row without uuid");
    parent = id->AsString();
  }
  FUZZ_CHECK(parent == chain->leaf, "leaf is not the last row");
  return 0;
}
