/*
 * Turns trust-chain records into canonical bytes, reads them back under the identity decoder's
 * limits and derives their digests. Strict reading of a roster body is a round trip: decode,
 * encode again with sorted devices, compare with the input. Two different byte strings can
 * therefore never both be accepted for the same body.
 */
#include "internal/identity/codec.h"

#include <algorithm>

#include "internal/identity/checks_internal.h"

namespace torvelin::identity {

const securewire::DecMode& IdentityDecMode() {
  // A function-local static is built on first use and is thread-safe, so a caller that runs during
  // start-up still finds it ready.
  static const securewire::DecMode kMode =
      securewire::DecMode::MakeOrDie(securewire::DecOptions{.MaxNestedLevels = 32,
                                                            .MaxArrayElements = 1024,
                                                            .MaxMapPairs = 1024,
                                                            .ExactFieldNames = true});
  return kMode;
}

namespace {
// Built while the program initialises, before any other part runs.
[[maybe_unused]] const bool kModeBuilt = (IdentityDecMode(), true);
}  // namespace

base::Result<std::vector<uint8_t>> CanonicalRosterBytes(const RosterManifestUnsignedV1& body) {
  if (!body.Devices) return Encode(body);
  std::vector<DeviceCertificateV1> devices = *body.Devices;
  // Entries with equal DeviceIDs keep their order, so a list already in order is left unchanged,
  // which the round trip below needs.
  std::stable_sort(devices.begin(), devices.end(),
                   [](const DeviceCertificateV1& a, const DeviceCertificateV1& b) {
                     return a.Certificate.DeviceID < b.Certificate.DeviceID;
                   });
  RosterManifestUnsignedV1 sorted = body;
  sorted.Devices = std::move(devices);
  return Encode(sorted);
}

base::Result<RosterManifestUnsignedV1> DecodeCanonicalRosterUnsigned(
    std::span<const uint8_t> data) {
  // The size is checked first, so oversized input costs no decoding.
  if (data.empty() || data.size() > kMaxCanonicalRosterBytes) {
    return std::unexpected(ErrInvalidFreshnessRenewal);
  }
  RosterManifestUnsignedV1 body;
  if (Decode(data, &body)) return std::unexpected(ErrInvalidFreshnessRenewal);
  // Devices listed as b, a decode without error but encode as a, b, so the bytes differ and the
  // input is refused. Map entries out of key order are caught the same way.
  const auto again = CanonicalRosterBytes(body);
  if (!again || !std::ranges::equal(*again, data)) {
    return std::unexpected(ErrInvalidFreshnessRenewal);
  }
  return body;
}

base::Result<std::vector<uint8_t>> CanonicalDeviceCredentialBytes(
    const DeviceCertificateV1& credential) {
  return Encode(credential);
}

base::Result<RosterHash> HashRoster(const RosterManifestV1& roster) {
  return Digest(kDomainRosterManifestHash, roster);
}

base::Result<Bytes32> AuthorityTransitionHash(const AuthorityTransitionV1& transition) {
  return Digest(kDomainAuthorityTransitionHash, transition);
}

base::Result<Bytes32> RecoveryEnrollmentContextHash(const RecoveryEnrollmentV1& enrollment) {
  return Digest(kDomainRecoveryEnrollmentContext, enrollment);
}

}  // namespace torvelin::identity
