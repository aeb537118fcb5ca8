// The signed inbound import of one event, as dev-b of a fixed account, over arbitrary outer
// fields and envelope bytes (the relay's event record in JSON after one mode byte: bit 0 set
// imports with the agents written, clear imports canonical-only). Invariant: nothing is stored
// unless the envelope authenticates for this device's roster and its outer fields are what it
// authenticates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/check.h"
#include "fuzz/inbound_import_seeds.h"
#include "internal/remote/bridge/inbound_outer.h"
#include "internal/remote/bridge/wire_event.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/remote/wire/envelope_v3.h"

using namespace torvelin;

namespace {

std::string& WorkRoot() {
  static std::string root;
  return root;
}

void RemoveWorkRoot() { std::filesystem::remove_all(WorkRoot()); }

// Whether e opens and authenticates for dev-b under the roster snapshot, its outer fields bound.
bool Authenticates(remote::bridge::testutil::InboundDevice& b, const remote::bridge::RemoteEvent& e,
                   bool strict) {
  const remote::bridge::RosterSnapshot snap =
      remote::bridge::testutil::AccountSnapshot(fuzz::InboundAccount());
  const auto& manifest = snap.Roster.Manifest.Manifest;
  if (e.SecurityBarrierID != snap.BarrierID || e.SecurityGeneration != snap.CoordinatorGeneration ||
      e.AccessGeneration != manifest.AccessGeneration ||
      e.AccessSetHash != manifest.AccessSetHash || e.KeyMode != snap.KeyMode ||
      e.KeyVersion != snap.KeyVersion) {
    return false;
  }
  const auto& key = fuzz::InboundAccount().Device("dev-b").WrapPrivate;
  remote::wire::AuthenticatedOpen opened =
      remote::wire::IsEnvelopeV3(e.Bytes)
          ? remote::wire::OpenEnvelopeV3AuthenticatedWithNamespaceProvider(
                e.Bytes, "dev-b", &b.NamespaceKeys, snap.Roster, key)
          : remote::wire::OpenEnvelopeV2AuthenticatedWithNamespaceProvider(
                e.Bytes, "dev-b", &b.NamespaceKeys, snap.Roster, key);
  return !opened.Err && opened.Authenticated && !opened.Authenticated->SignerDeviceID.empty() &&
         opened.Authenticated->Header.SecurityBarrierID == snap.BarrierID &&
         !remote::bridge::ValidateAuthenticatedInboundOuter(strict, e,
                                                            opened.Authenticated->Header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool materialize = (data[0] & 1) != 0;
  plugin::proto::RemoteEvent wire;
  if (base::DecodeJson(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
                       &wire)) {
    return 0;
  }
  const remote::bridge::RemoteEvent e = remote::bridge::InboundEventFromWire(wire);
  static const std::string root = [] {
    std::string dir = std::filesystem::temp_directory_path() / "fuzz-inbound-import-XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr, "make a work folder");
    WorkRoot() = dir;
    std::atexit(RemoveWorkRoot);
    return dir;
  }();
  std::filesystem::remove_all(root + "/b");
  remote::bridge::testutil::InboundDevice b(root + "/b", fuzz::InboundAccount(), "dev-b", true);
  auto results = b.Receive({e}, materialize);
  FUZZ_CHECK(results.size() == 1, "one outcome per event");
  const auto& r = results[0];
  FUZZ_CHECK(static_cast<bool>(r.Err) ==
                 (r.Outcome == remote::bridge::ImportOutcome::kRejected ||
                  r.Outcome == remote::bridge::ImportOutcome::kLocalStateUnavailable),
             "an error exactly with outcomes 3 and 4");
  bool stored = false;
  for (std::string_view kind : tcf::kAllKinds) {
    auto listed = b.Store.ListArtifacts(kind);
    if (listed && !listed->empty()) stored = true;
  }
  if (stored) {
    FUZZ_CHECK(Authenticates(b, e, !materialize), "stored an event that does not authenticate");
  }
  return 0;
}
