// The event-log readers and the conversation fold: the input is a conversation's active log.
// Every reader either fails or agrees with the others: the forward read, the count, the backward
// reads, the first event and the decoder of the log's bytes see the same events, and a log that
// reads folds without crashing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/store.h"

using namespace torvelin;

namespace {

constexpr char kID[] = "0190f3a1-0000-7000-8000-000000000001";
constexpr char kKind[] = "conversation";

std::vector<std::string> IDs(const std::vector<tcf::Event>& events) {
  std::vector<std::string> out;
  for (const tcf::Event& e : events) out.push_back(e.EventID + "/" + e.Hash);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Scratch& s = fuzz::Scratch::Get();
  static tcf::Store* store = [&] {
    auto* st = new tcf::Store(s.Path("store"));
    base::Error err = st->Init();
    FUZZ_CHECK(!err, "store init: " + err.Message());
    std::filesystem::create_directories(s.Path("store/events/conversations"));
    std::filesystem::permissions(s.Path("store/events/conversations"),
                                 std::filesystem::perms::owner_all);
    return st;
  }();
  s.WriteFile(std::string("store/") + tcf::EventsRel(kKind, kID),
              std::string_view(reinterpret_cast<const char*>(data), size));

  auto all = store->ReadEvents(kKind, kID);
  auto count = store->EventCount(kKind, kID);
  FUZZ_CHECK(count.has_value(), "EventCount failed: " + count.error().Message());
  auto first = store->ReadFirstEvent(kKind, kID);
  auto recent = store->ReadRecentEvents(kKind, kID, 1 << 20, {});
  auto headers = store->ReadRecentEventHeaders(kKind, kID, 0, 3);
  auto last = store->LastEvent(kKind, kID);
  auto head = store->HeadHash(kKind, kID);
  auto merged = store->ReadEventsIncludingCompacted(kKind, kID);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto stored = tcf::Store::DecodeStoredEvents(bytes, kKind, kID);
  // The GC's decoder of bytes read once agrees with the file reader.
  FUZZ_CHECK(stored.has_value() == all.has_value(),
             "decoding the log's bytes and reading the file disagree on failure");
  if (stored && all) {
    FUZZ_CHECK(IDs(*stored) == IDs(*all), "decoding the log's bytes sees other events");
  }

  if (all) {
    FUZZ_CHECK(*count == all->size(), "EventCount differs from the events read");
    FUZZ_CHECK(merged.has_value() && IDs(*merged).size() == all->size(),
               "the compacted merge differs from the forward read");
    // A line every forward reader parses, the backward readers parse too.
    FUZZ_CHECK(recent.has_value(),
               "backward read fails where forward works: " + recent.error().Message());
    FUZZ_CHECK(IDs(*recent) == IDs(*all), "backward read sees other events");
    FUZZ_CHECK(first.has_value(), "first event fails where forward works");
    FUZZ_CHECK(first->Found == !all->empty(), "first event presence differs");
    if (first->Found) {
      FUZZ_CHECK(first->Header.EventID == all->front().EventID, "first event differs");
    }
    if (headers && !all->empty()) {
      FUZZ_CHECK(!headers->empty() && headers->back().Header.EventID == all->back().EventID,
                 "newest header differs from the last event");
    }
    auto fold = tcf::MaterializedConversationPayload(*all);
    if (fold && fold->Found) (void)tcf::ConversationTextTurns(fold->Payload);
  }
  return 0;
}
