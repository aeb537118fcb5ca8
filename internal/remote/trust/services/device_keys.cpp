/*
 * Serves this device's key pairs from two stores: Private and Public take their halves of the wrap
 * pair from the key store, while Identity passes on the identity store's result. The daemon's
 * provider builds both stores over one shared secret store.
 */
#include "internal/remote/trust/services/device_keys.h"

#include <utility>

namespace torvelin::remote::trust::services {

base::Result<keys::DeviceIdentity> DeviceKeyProvider::Identity() {
  if (!identity_.has_value()) return std::unexpected(ErrDeviceIdentityUnavailable);
  return identity_->LoadOrCreate();
}

base::Result<crypto::X25519Private> DeviceKeyProvider::Private() {
  TV_ASSIGN_OR_RETURN(keys::WrapKeyPair pair, store_.LoadOrCreate());
  // A member of a local is not moved implicitly on return, so without std::move this would ask for
  // a copy.
  return std::move(pair.Private);
}

base::Result<std::vector<uint8_t>> DeviceKeyProvider::Public() {
  TV_ASSIGN_OR_RETURN(const keys::WrapKeyPair pair, store_.LoadOrCreate());
  return std::vector<uint8_t>(pair.Public.begin(), pair.Public.end());
}

std::shared_ptr<DeviceKeyProvider> NewDeviceKeyProvider(secrets::Store store) {
  std::shared_ptr<keys::AtomicSecretsStore> secrets = keys::NewAtomicSecretsStore(std::move(store));
  return std::make_shared<DeviceKeyProvider>(keys::NewDeviceKeyStore(secrets),
                                             keys::DeviceIdentityStore{secrets});
}

}  // namespace torvelin::remote::trust::services
