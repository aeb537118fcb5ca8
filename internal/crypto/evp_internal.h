/*
 * Gives OpenSSL's key, digest and cipher objects a single owner that frees them on every way out
 * of a scope.
 */
#pragma once
// Owning pointers of the OpenSSL objects the primitives use.

#include <openssl/evp.h>

#include <memory>

namespace torvelin::crypto::internal {

// Overloading lets one deleter serve several pointer types; unique_ptr calls it only for a
// non-null pointer.
struct EvpFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpFree>;

}  // namespace torvelin::crypto::internal
