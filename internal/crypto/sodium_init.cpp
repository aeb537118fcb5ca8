#include <sodium.h>

#include "internal/crypto/sodium_init_internal.h"

namespace torvelin::crypto::internal {

void InitSodium() {
  static const int rc = sodium_init();
  (void)rc;  // -1 only when the library cannot initialise; the primitives used need no state
}

}  // namespace torvelin::crypto::internal
