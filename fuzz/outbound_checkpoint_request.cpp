// The relay's checkpoint request, decoded from arbitrary params as the plug-in host decodes them
// and then validated. No crash; a notification that passes meets every field rule checked again
// here from its own values (lengths, single lines, the reason and its parent hash, and the
// checkpoint generation recomputed from its security values); and the handler without stores
// refuses every notification as invalid.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/encoding.h"
#include "internal/base/json_record.h"
#include "internal/remote/outbound/checkpoint_generation.h"
#include "internal/remote/outbound/durable_record.h"
#include "internal/remote/outbound/recovery.h"

using namespace torvelin;
using namespace torvelin::remote::outbound;

namespace {
bool Line(std::string_view s, size_t max) {
  return !s.empty() && s.size() <= max && s.find_first_of(std::string_view("\0\r\n", 3)) == s.npos;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  plugin::proto::RemoteCheckpointNeededV1Notification n;
  if (base::DecodeJson(in, &n)) return 0;
  OutboundRecovery bare{CheckpointRecoveryDeps{}};
  FUZZ_CHECK(bare.HandleCheckpointNeededV1(n).Message() ==
                 "remote checkpoint request: invalid notification",
             "a handler without stores accepted a notification");
  if (!ValidCheckpointNeededNotification(n)) return 0;
  FUZZ_CHECK(Line(n.RequestID, 512) && Line(n.RequestingDeviceID, 512) && Line(n.StreamID, 512) &&
                 Line(n.StreamEpoch, 512) && Line(n.ArtifactID, 256) && Line(n.BranchID, 128) &&
                 Line(n.Kind, 64) && (n.NamespaceID.empty() || Line(n.NamespaceID, 256)) &&
                 (n.MinAvailableCursor.empty() || Line(n.MinAvailableCursor, 4096)),
             "a text rule was not enforced");
  FUZZ_CHECK(n.CheckpointCoverage != 0, "coverage 0 passed");
  FUZZ_CHECK(ValidateWatermarkDigest(LowerASCII(n.CheckpointAlignmentHash)),
             "an alignment hash that is no digest passed");
  FUZZ_CHECK((n.Reason == "missing-parent") == !n.MissingParentHash.empty(),
             "the parent hash does not follow the reason");
  const std::string own = CheckpointGenerationForObligation(
      n.AccessGeneration, base::HexEncode(n.AccessSetHash), n.SecurityGeneration,
      base::HexEncode(n.SecurityBarrierID), n.KeyMode, n.KeyVersion);
  FUZZ_CHECK(!own.empty() && own == LowerASCII(n.CheckpointGeneration),
             "a checkpoint generation of another security generation passed");
  return 0;
}
