#pragma once
// The account chain that the identity targets verify fuzzed records against and that their seeds
// are made from, at a fixed time.
#include <cstdint>

#include "internal/identity/chain_test_util.h"

namespace torvelin::fuzz {

inline constexpr int64_t kIdentityNow = 1'700'000'000;

inline const identity::TestChain& FixedChain() {
  static const identity::TestChain chain = identity::MakeTestChain(3, kIdentityNow);
  return chain;
}

inline const identity::TestRecoveryStep& FixedRecoveryStep() {
  static const identity::TestRecoveryStep step =
      identity::MakeTestRecoveryStep(FixedChain(), kIdentityNow);
  return step;
}

}  // namespace torvelin::fuzz
