// The remote proxy's intake of pushed requests over arbitrary frames: the first byte picks the
// route ("remote.inbound_v2", the legacy "remote.inbound" or "remote.inbound_finalize_v1"), the
// rest is the frame. A frame is either queued, charged exactly its length and within every limit,
// or refused with nothing queued and nothing charged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/clock.h"
#include "internal/plugin/proxy/inbound.h"

using namespace torvelin;
using plugin::proxy::InboundQueues;

// Drives a fresh set of queues through one entry's life: enqueue, read the byte charge, close,
// take the entry out, release it, read the charge again. Both kinds of entry follow this order,
// and a refusal ends the run right after its own charge check. The queues run on a FakeClock that
// this code does not move.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view frame(reinterpret_cast<const char*>(data) + 1, size - 1);
  base::FakeClock clock;
  InboundQueues q(clock);
  const int64_t length = static_cast<int64_t>(frame.size());
  // The remainder spreads the routes over the byte's values: 0, 3 and 6 give a v2 delivery, 1 and
  // 4 a legacy one, 2 and 5 a finalize request.
  switch (data[0] % 3) {
    case 0:
    case 1: {
      const bool legacy = data[0] % 3 == 1;
      base::Error err = q.EnqueueInbound(frame, legacy);
      if (err) {
        FUZZ_CHECK(q.InboundQueuedBytes() == 0, "a refused delivery was charged");
        break;
      }
      FUZZ_CHECK(q.InboundQueuedBytes() == length, "a queued delivery is not charged its frame");
      // An entry queued before Close must still come out after it, and once it is released the
      // next read must report nothing.
      q.Close();
      auto e = q.NextInbound();
      FUZZ_CHECK(e.has_value(), "a queued delivery is not handed out");
      FUZZ_CHECK(e->Legacy == legacy, "the legacy flag changed");
      const auto& d = e->Delivery;
      FUZZ_CHECK(!d.Events.empty() && d.Events.size() <= plugin::proxy::kMaxInboundEvents,
                 "event count outside 1 to 100");
      if (!legacy) {
        FUZZ_CHECK(!e->ID.empty() && e->ID != "null", "a v2 delivery without id");
        if (d.StagedCheckpoint) {
          FUZZ_CHECK(plugin::proxy::ValidStagedInboundDelivery(d), "an invalid staged delivery");
        }
      } else {
        FUZZ_CHECK(!d.StagedCheckpoint, "a legacy delivery with a staged checkpoint");
      }
      // The byte limits are checked only for a delivery without a staged checkpoint. The sum is
      // needed besides the single sizes: nine events of 4 MiB each pass the first check but make
      // 36 MiB, over the page bound.
      if (!d.StagedCheckpoint) {
        size_t total = 0;
        for (const auto& ev : d.Events) {
          FUZZ_CHECK(ev.Bytes.Bytes.size() <= plugin::proxy::kMaxInboundEventBytes,
                     "an event over 4 MiB");
          total += ev.Bytes.Bytes.size();
        }
        FUZZ_CHECK(total <= plugin::proxy::kMaxInboundPageBytes, "a page over 32 MiB");
      }
      // The charge must be back at zero after Release; what it is between taking the entry out and
      // releasing it is not checked.
      q.Release(*e);
      FUZZ_CHECK(q.InboundQueuedBytes() == 0, "release left bytes charged");
      FUZZ_CHECK(!q.NextInbound().has_value(), "a second entry appeared");
      break;
    }
    case 2: {
      base::Error err = q.EnqueueFinalize(frame);
      if (err) {
        FUZZ_CHECK(q.FinalizeQueuedBytes() == 0, "a refused finalize request was charged");
        break;
      }
      FUZZ_CHECK(q.FinalizeQueuedBytes() == length, "a finalize request is not charged its frame");
      q.Close();
      auto e = q.NextFinalize();
      FUZZ_CHECK(e.has_value(), "a queued finalize request is not handed out");
      FUZZ_CHECK(plugin::proxy::ValidInboundFinalizeEvidence(e->Params.Evidence),
                 "invalid evidence was queued");
      FUZZ_CHECK(!e->ID.empty() && e->ID != "null", "a finalize request without id");
      q.Release(*e);
      FUZZ_CHECK(q.FinalizeQueuedBytes() == 0, "release left bytes charged");
      break;
    }
  }
  return 0;
}
