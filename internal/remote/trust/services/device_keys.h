#pragma once
// This device's keys for the parts that seal, sign and open envelopes: the sync engine (the wrap
// private key for version-1 content keys, both key pairs for versions 2 and 3) and the recipient
// resolver (the wrap public key, so that this device receives its own events). No key is kept:
// every call loads the keys from the secret store again, creating them on first use; concurrent
// calls are safe because the secret store makes creation race-free.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/error.h"
#include "internal/crypto/x25519.h"
#include "internal/keys/device_identity.h"
#include "internal/secrets/store.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::remote::trust::services {

inline const base::Error ErrDeviceIdentityUnavailable =
    base::NewError("daemon: device identity provider unavailable");

class DeviceKeyProvider : public syncd::DeviceKeyProvider {
 public:
  // identity absent: Identity fails with ErrDeviceIdentityUnavailable.
  DeviceKeyProvider(keys::DeviceKeyStore store, std::optional<keys::DeviceIdentityStore> identity)
      : store_(std::move(store)), identity_(std::move(identity)) {}

  // Both key pairs; the identity store's result unchanged.
  base::Result<keys::DeviceIdentity> Identity() override;
  // The wrap private key; the key store's failure unchanged.
  base::Result<crypto::X25519Private> Private() override;
  // The wrap public key (32 bytes); the key store's failure unchanged.
  base::Result<std::vector<uint8_t>> Public() override;

 private:
  keys::DeviceKeyStore store_;
  std::optional<keys::DeviceIdentityStore> identity_;
};

// The daemon's provider: both stores over its secret store.
std::shared_ptr<DeviceKeyProvider> NewDeviceKeyProvider(secrets::Store store);

}  // namespace torvelin::remote::trust::services
