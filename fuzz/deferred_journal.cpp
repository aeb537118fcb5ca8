// The engine's deferred-write journal (.deferred-materialization-dirty.json in the store root).
// The input replaces the file. What loads is written back, and what that wrote loads to the same
// rows and writes the very same bytes again; dropping everything leaves a journal with no queue.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/base/json_record.h"
#include "internal/sync/deferred_queue.h"

using namespace torvelin;
using fuzz::ReadOrEmpty;

namespace {

std::string Rows(const std::vector<base::JsonValue>& rows) {
  std::string out;
  for (const auto& r : rows) out += base::EncodeJson(r).value_or("?") + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const fuzz::Scratch& s = fuzz::Scratch::Get();
  const std::string root = s.Dir();
  const std::string file = s.Path(syncd::kDeferredMaterializationJournal);
  s.WriteFile(syncd::kDeferredMaterializationJournal, in);
  const base::Time now = base::Time::Unix(1704067200, 0);
  auto queues = syncd::LoadDeferredMaterializationQueues(root, now);
  if (!queues) return 0;
  // A time beyond year 9999 loads but cannot be written (as the engine logs and keeps it).
  if (syncd::WriteDeferredMaterializationQueues(root, *queues)) return 0;
  const std::string written = ReadOrEmpty(file);
  auto again = syncd::LoadDeferredMaterializationQueues(root, now);
  FUZZ_CHECK(again.has_value(), "the journal the engine wrote does not load");
  FUZZ_CHECK(Rows(syncd::DeferredMaterializationRows(*again, {})) ==
                 Rows(syncd::DeferredMaterializationRows(*queues, {})),
             "the written journal shows other rows");
  FUZZ_CHECK(!syncd::WriteDeferredMaterializationQueues(root, *again), "writing again failed");
  FUZZ_CHECK(ReadOrEmpty(file) == written, "the written journal is not stable");
  FUZZ_CHECK(!syncd::DeferredMaterializationProjectionMigrationNeeded(root),
             "the written journal still asks for the migration");
  syncd::DropDeferredMaterializationsIn(*again, "", "");
  FUZZ_CHECK(syncd::DeferredMaterializationRows(*again, {}).empty(), "a full drop left rows");
  return 0;
}
