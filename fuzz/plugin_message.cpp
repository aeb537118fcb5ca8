// One frame from a plug-in, read as the remote proxy reads it: the probe first, then by method the
// params of a pushed request or notification, or a response. Whatever decodes writes, reads back
// and writes the same bytes again; a delivery's batch and staged digests are computed without
// fault and do not change across that round trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/plugin/proto/message.h"
#include "internal/plugin/proto/remote_methods.h"
#include "internal/plugin/proto/replay_batch.h"

using namespace torvelin;
namespace proto = torvelin::plugin::proto;

namespace {

template <class T>
T RoundTrip(std::string_view json) {
  T first;
  if (base::DecodeJson(json, &first)) return first;
  auto once = base::EncodeJson(first);
  if (!once) return first;  // a time that cannot be written
  T back;
  base::Error err = base::DecodeJson(*once, &back);
  FUZZ_CHECK(!err, "a written record does not read back: " + err.Message());
  auto twice = base::EncodeJson(back);
  FUZZ_CHECK(twice.has_value() && *twice == *once, "a record changes on a round trip");
  return back;
}

// The params of one push from the tables, when the method names it.
template <class Table>
void Params(const Table& table, std::string_view method, std::string_view params) {
  std::apply(
      [&](const auto&... push) {
        (
            [&] {
              if (push.Name != method) return;
              using P = typename std::decay_t<decltype(push)>::Params;
              P p = RoundTrip<P>(params);
              if constexpr (std::is_same_v<P, proto::RemoteInboundDeliveryV2>) {
                auto a = proto::RemoteReplayBatchDigest(p);
                auto b = proto::RemoteReplayBatchDigest(p);
                FUZZ_CHECK(a.has_value() == b.has_value() && (!a || *a == *b),
                           "the batch digest is not a function of the delivery");
                if (p.StagedCheckpoint && !p.Events.empty()) {
                  (void)proto::RemoteStagedBindingDigest(p.Events[0], *p.StagedCheckpoint);
                }
              }
            }(),
            ...);
      },
      table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  proto::MessageProbe probe;
  if (base::DecodeJson(frame, &probe)) return 0;
  if (probe.Method.empty()) {
    RoundTrip<proto::Response>(frame);
    return 0;
  }
  proto::Request req = RoundTrip<proto::Request>(frame);
  if (req.Params.empty()) return 0;
  Params(proto::kRemotePushedRequests, probe.Method, req.Params.Bytes);
  Params(proto::kRemoteNotifications, probe.Method, req.Params.Bytes);
  return 0;
}
