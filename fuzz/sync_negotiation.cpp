// The durable sync negotiation over an arbitrary plug-in: the first byte sets the manifest's
// capabilities (one bit each) and whether the plug-in offers the atomic multistream resume; the
// rest is the negotiation reply, a line feed, and the resume answers (a one-stream answer or a
// multistream answer, tried in that order). The daemon's cursor of the default stream stands at
// a checkpoint seed. Whatever the plug-in says, the stored mode never ranks above
// "delta_preferred", and a durable mode is kept only when every cursor the plug-in installed is
// the daemon's own.
#include "internal/remote/assembly/sync_negotiation.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/base/clock.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"

using namespace torvelin;
using namespace torvelin::remote::assembly;

namespace {

class FuzzPeer : public SyncNegotiationPeer, public MultiStreamResumer {
 public:
  base::Result<NegotiationResult> NegotiateSyncV1(
      const base::Context&, const proto::RemoteNegotiateSyncV1Params&) override {
    NegotiationResult r;
    if (base::DecodeJson(Reply, &r)) return std::unexpected(base::NewError("fuzz: bad reply"));
    return r;
  }
  base::Result<proto::RemoteResumeCursorV1Result> ResumeCursorV1(
      const base::Context&, const proto::RemoteResumeCursorV1Params& q) override {
    Asked.push_back(q);
    proto::RemoteResumeCursorV1Result a;
    if (base::DecodeJson(Answers, &a)) return std::unexpected(base::NewError("fuzz: bad answer"));
    Given.push_back(a);
    return a;
  }
  base::Result<proto::RemoteResumeCursorsV1Result> ResumeCursorsV1(
      const base::Context&, std::vector<proto::RemoteResumeCursorV1Params> cursors) override {
    Asked = cursors;
    proto::RemoteResumeCursorsV1Result a;
    if (base::DecodeJson(Answers, &a)) return std::unexpected(base::NewError("fuzz: bad answer"));
    Given = a.Cursors;
    return a;
  }
  MultiStreamResumer* MultiStream() override { return Multi ? this : nullptr; }

  std::string Reply, Answers;
  bool Multi = false;
  std::vector<proto::RemoteResumeCursorV1Params> Asked;
  std::vector<proto::RemoteResumeCursorV1Result> Given;
};

struct Stores {
  Stores() {
    char tmpl[] = "/tmp/torvelin-fuzz-negotiation-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    const std::string dir = tmpl;
    Inbox = std::make_unique<remote::inboundstore::InboundInbox>(dir + "/inbox-v2");
    Cursors = std::make_unique<remote::inboundstore::DurableCursorStore>(dir + "/durable-cursors");
    const std::string cursor = "stream-1/4";
    auto seeded = Cursors->SeedFromCheckpoint(
        {"device-a", "stream-1", "epoch-1"},
        {cursor, base::Sha256Hex(cursor), 4, "0190a2b4-0000-7000-8000-000000000001",
         std::string(64, 'e'), std::string(64, 'a'), std::string(64, 'c'), 5, 4});
    FUZZ_CHECK(seeded.has_value(), "seed the daemon's cursor");
  }
  std::unique_ptr<remote::inboundstore::InboundInbox> Inbox;
  std::unique_ptr<remote::inboundstore::DurableCursorStore> Cursors;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static Stores stores;
  const uint8_t bits = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nl = rest.find('\n');
  FuzzPeer peer;
  peer.Reply = std::string(rest.substr(0, nl));
  peer.Answers = nl == std::string_view::npos ? "" : std::string(rest.substr(nl + 1));
  peer.Multi = (bits & 0x80) != 0;
  const ManifestFlags m{(bits & 1) != 0, (bits & 2) != 0,  (bits & 4) != 0,
                        (bits & 8) != 0, (bits & 16) != 0, (bits & 32) != 0};
  DurableSide side{stores.Inbox.get(), stores.Cursors.get(), "device-a", (bits & 0x40) != 0};
  base::FakeClock clock;
  const Negotiated n = NegotiateRemoteSyncV1(base::Background(), clock, peer, m, side);

  FUZZ_CHECK(SyncModeRank(n.Result.Mode) <= SyncModeRank(proto::kSyncModeDeltaPreferred),
             "a mode above delta_preferred was accepted: " + n.Result.Mode);
  if (n.Result.Mode == proto::kSyncModeLegacy) {
    FUZZ_CHECK(n.Result.SelectedProtocol == 0 && n.Result.Streams.empty(),
               "a fallback carries more than its reason");
  }
  if (!side.SignedEnvelopes || !m.DurableDeltaSync) {
    FUZZ_CHECK(n.Result.Mode == proto::kSyncModeLegacy, "a durable mode without its preconditions");
  }
  // A durable mode always goes through the handoff, and every installed cursor is the daemon's.
  if (!n.Err && SyncModeRank(n.Result.Mode) >= SyncModeRank(proto::kSyncModeDurableRead)) {
    FUZZ_CHECK(!peer.Asked.empty(), "a durable mode without the cursor handoff");
    FUZZ_CHECK(peer.Given.size() == peer.Asked.size(), "an answer list of another length");
    for (size_t i = 0; i < peer.Asked.size(); ++i) {
      const auto& q = peer.Asked[i];
      const auto& a = peer.Given[i];
      FUZZ_CHECK(a.Accepted && a.StreamID == q.StreamID && a.StreamEpoch == q.StreamEpoch &&
                     a.CursorPresent == q.CursorPresent && a.Cursor == q.Cursor &&
                     a.CursorDigest == q.CursorDigest && a.Position == q.Position,
                 "a cursor other than the daemon's was accepted");
      if (q.StreamID == "stream-1" && q.StreamEpoch == "epoch-1") {
        FUZZ_CHECK(q.CursorPresent && q.Position == 4, "the daemon's cursor was not handed over");
      }
    }
  }
  return 0;
}
