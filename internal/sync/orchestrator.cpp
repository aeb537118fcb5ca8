// The engine's live settings and the providers of its remote paths: small setters and readers
// under the engine lock.

#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

std::map<std::string, uint64_t> Orchestrator::SnapshotCadence() {
  std::lock_guard lock(mu_);
  return cfg_.SnapshotCadence;
}

void Orchestrator::SetSnapshotCadence(std::map<std::string, uint64_t> cadence) {
  std::lock_guard lock(mu_);
  cfg_.SnapshotCadence = std::move(cadence);
}

void Orchestrator::SetRemoteEventPublisher(RemoteEventPublisher* publisher) {
  std::lock_guard lock(mu_);
  cfg_.Remote = publisher;
}

void Orchestrator::SetRecipientResolver(RecipientResolver* resolver) {
  std::lock_guard lock(mu_);
  recipients_ = resolver;
}

void Orchestrator::SetDeviceKeyProvider(DeviceKeyProvider* provider) {
  std::lock_guard lock(mu_);
  deviceKeys_ = provider;
}

void Orchestrator::SetV2IdentityProvider(DeviceKeyProvider* provider) {
  std::lock_guard lock(mu_);
  cfg_.V2Identity = provider;
}

void Orchestrator::SetWriteAuthorizer(WriteAuthorizer* authorizer) {
  std::lock_guard lock(mu_);
  writeAuthorizer_ = authorizer;
}

RemoteEventPublisher* Orchestrator::RemotePublisher() {
  std::lock_guard lock(mu_);
  return cfg_.Remote;
}

RecipientResolver* Orchestrator::Recipients() {
  std::lock_guard lock(mu_);
  return recipients_;
}

DeviceKeyProvider* Orchestrator::DeviceKeys() {
  std::lock_guard lock(mu_);
  return deviceKeys_;
}

DeviceKeyProvider* Orchestrator::V2Identity() {
  std::lock_guard lock(mu_);
  return cfg_.V2Identity;
}

WriteAuthorizer* Orchestrator::Authorizer() {
  std::lock_guard lock(mu_);
  return writeAuthorizer_;
}

}  // namespace torvelin::syncd
