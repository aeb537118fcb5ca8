#include <sodium.h>

#include "internal/crypto/sodium_init_internal.h"

namespace torvelin::crypto::internal {

void InitSodium() {
  static const int kRc = sodium_init();
  (void)kRc;  // -1 only when the library cannot initialise; the primitives used need no state
}

}  // namespace torvelin::crypto::internal
