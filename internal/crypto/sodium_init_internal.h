#pragma once
// libsodium's one-time set-up, done before the first call into it.

namespace torvelin::crypto::internal {

void InitSodium();

}  // namespace torvelin::crypto::internal
