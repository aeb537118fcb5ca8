#pragma once
// The join road's part of the daemon's remote stack: the relay's join requests of the account
// through the runner, and this device's approval of one (identity/join_install.h) with the
// daemon's own security-epoch coordinator, so that the chain and the epoch it publishes move in
// one transition; an approval wakes the generation-activation driver, which publishes the new
// roster and activates it.

#include <memory>

#include "internal/daemon/remote_stack.h"

namespace torvelin::remote::assembly {

// Null when o lacks the identity root, the secret store or the trigger, its runner is not the
// assembly's runner or its coordinator not a SecurityEpochHandle.
std::shared_ptr<daemon::JoinService> NewAccountJoinService(const daemon::RemoteDriverOptions& o);

}  // namespace torvelin::remote::assembly
