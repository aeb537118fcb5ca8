// The two plan decoders. The first byte picks the plan and whether the rest is the plan's JSON
// (then written as a plan with its right digest) or the plan text itself (then given the digest
// of what it decodes to). A plan that decodes encodes to a plan that decodes to the same list
// with the same digest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/plugin/proto/replay_batch.h"

using namespace torvelin;
namespace proto = torvelin::plugin::proto;

namespace {

std::string Digest(std::string_view json, bool coverage) {
  if (!coverage) return base::Sha256Hex(json);
  base::Sha256 h;
  h.Update("torvelin/checkpoint-covered-finalize/v1").Update(std::string_view("\0", 1));
  return base::HexEncode(h.Update(json).Finish());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool coverage = data[0] & 1;
  const bool is_plan_text = data[0] & 2;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string plan, json;
  if (is_plan_text) {
    plan = rest;
    auto bytes = base::Base64RawURLDecode(plan);
    if (bytes) json.assign(bytes->begin(), bytes->end());
  } else {
    json = rest;
    plan = base::Base64RawURLEncode(json);
  }
  const std::string digest = Digest(json, coverage);
  if (coverage) {
    auto list = proto::DecodeRemoteCheckpointCoveragePlan(plan, digest);
    if (!list) return 0;
    auto again = proto::EncodeRemoteCheckpointCoveragePlan(*list);
    FUZZ_CHECK(again.has_value(), "a decoded coverage plan does not encode");
    FUZZ_CHECK(again->Digest == digest, "a coverage plan's digest changes");
    auto back = proto::DecodeRemoteCheckpointCoveragePlan(again->Plan, again->Digest);
    FUZZ_CHECK(back.has_value() && *back == *list, "a coverage plan changes on a round trip");
  } else {
    auto list = proto::DecodeRemoteBatchMaterializationPlan(plan, digest);
    if (!list) return 0;
    auto again = proto::EncodeRemoteBatchMaterializationPlan(*list);
    FUZZ_CHECK(again.has_value(), "a decoded materialization plan does not encode");
    FUZZ_CHECK(again->Digest == digest, "a materialization plan's digest changes");
    auto back = proto::DecodeRemoteBatchMaterializationPlan(again->Plan, again->Digest);
    FUZZ_CHECK(back.has_value() && *back == *list,
               "a materialization plan changes on a round trip");
  }
  return 0;
}
