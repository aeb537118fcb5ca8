// Sealing throughput of event bodies (version 2, XChaCha20-Poly1305) beside the bare libsodium
// call over the same bytes, and the rate of version 2 key wraps and unwraps beside the bare curve
// work they cannot avoid (two X25519 multiplications each). An event for a roster of 255 devices
// costs 256 wraps (one more for the recovery key): BM_WrapRoster255 is that whole event.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "internal/base/hash.h"
#include "internal/keys/device_identity.h"
#include "internal/keys/sealing.h"

namespace {

namespace keys = torvelin::keys;
using torvelin::base::Sha256Sum;

// Times the sealing and opening of bodies and the wrapping and unwrapping of content keys, each
// next to direct libsodium calls. The body benchmarks take key, nonce and associated data from
// Fixture and plaintext from Body, so both sides handle the same sizes. The wrap benchmarks take a
// recipient and its bound values from WrapFixture, except the roster one, which makes its own key
// pairs. Setup stays outside the timed loops, and opening benchmarks first seal the input they
// need.
constexpr std::string_view kDeviceID = "0190a5c4-7d2e-7b3a-9c1d-2e4f6a8b0c1d";

// A fixed pattern, so the plaintext is the same in every run. The cast keeps the low eight bits:
// index 8 gives 255, index 9 gives 286, stored as 30.
std::vector<uint8_t> Body(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

// Each benchmark call makes its own content key, while the 200 bytes of associated data stay
// constant. Sealing and opening must be given the same key, nonce and associated data, or
// authentication fails.
struct Fixture {
  keys::ContentKey key = *keys::NewContentKey();
  std::array<uint8_t, 24> nonce{};
  std::vector<uint8_t> aad = std::vector<uint8_t>(200, 0x61);
};

// The result is a new object in each iteration, so its allocation is part of the time, unlike in
// BM_BareSodiumSeal.
void BM_SealBodyV2(benchmark::State& state) {
  Fixture f;
  const std::vector<uint8_t> body = Body(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto sealed = keys::SealBodyV2(body, f.aad, f.key, f.nonce);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Two sizes, 65,536 and 4,194,304 bytes, show per-call overhead and bulk speed separately.
BENCHMARK(BM_SealBodyV2)->Arg(64 << 10)->Arg(4 << 20);

void BM_OpenBodyV2(benchmark::State& state) {
  Fixture f;
  // Sealed once before timing, so the loop measures opening alone.
  const std::vector<uint8_t> sealed =
      *keys::SealBodyV2(Body(static_cast<size_t>(state.range(0))), f.aad, f.key, f.nonce);
  for (auto _ : state) {
    auto plain = keys::OpenBodyV2(sealed, f.aad, f.key, f.nonce);
    benchmark::DoNotOptimize(plain);
  }
  // Counts plaintext bytes, not the longer sealed input, so the figure compares directly with the
  // sealing rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenBodyV2)->Arg(64 << 10)->Arg(4 << 20);

// The anchor: libsodium's own call into a buffer allocated once.
void BM_BareSodiumSeal(benchmark::State& state) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure. An error set here, before the loop, keeps the loop from running.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  Fixture f;
  const std::vector<uint8_t> body = Body(static_cast<size_t>(state.range(0)));
  // The combined form appends a 16-byte Poly1305 tag, so a body of 65,536 bytes needs 65,552 bytes
  // of output.
  std::vector<uint8_t> out(body.size() + 16);
  for (auto _ : state) {
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, body.data(), body.size(),
                                               f.aad.data(), f.aad.size(), nullptr, f.nonce.data(),
                                               f.key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BareSodiumSeal)->Arg(64 << 10)->Arg(4 << 20);

void BM_BareSodiumOpen(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  Fixture f;
  // Input comes from SealBodyV2, so this call relies on its output being the ciphertext followed
  // by the tag, with nothing added.
  const std::vector<uint8_t> sealed =
      *keys::SealBodyV2(Body(static_cast<size_t>(state.range(0))), f.aad, f.key, f.nonce);
  // The plaintext is shorter than the sealed input by the 16-byte tag.
  std::vector<uint8_t> out(sealed.size() - 16);
  for (auto _ : state) {
    unsigned long long n = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, sealed.data(),
                                                        sealed.size(), f.aad.data(), f.aad.size(),
                                                        f.nonce.data(), f.key.data());
    // Consuming the return code keeps the result of the tag check in use; a failed check would
    // give -1.
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BareSodiumOpen)->Arg(64 << 10)->Arg(4 << 20);

// One recipient and what a wrap for it binds.
struct WrapFixture {
  // Must stay declared before key_id, whose initialiser hashes this public key; members are
  // initialised in declaration order.
  keys::WrapKeyPair recipient = *keys::NewDeviceKey();
  keys::ContentKey key = *keys::NewContentKey();
  torvelin::base::Sha256Digest digest = Sha256Sum("header");
  torvelin::base::Sha256Digest key_id = Sha256Sum(recipient.Public);

  // Shared by both wrap benchmarks, so the unwrap one gets a key bound to exactly the values it
  // passes back.
  torvelin::base::Result<keys::WrappedKeyV2> Wrap() const {
    return keys::WrapContentKeyV2(keys::kRecipientDevice, kDeviceID, key, recipient.Public, digest,
                                  key_id);
  }
};

void BM_WrapContentKeyV2(benchmark::State& state) {
  const WrapFixture f;
  for (auto _ : state) {
    auto w = f.Wrap();
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_WrapContentKeyV2);

void BM_UnwrapContentKeyV2(benchmark::State& state) {
  const WrapFixture f;
  const keys::WrappedKeyV2 w = *f.Wrap();
  for (auto _ : state) {
    // Kind, device ID, digest and key ID repeat those used in Wrap, and the private key is the
    // other half of the pair wrapped for.
    auto k = keys::UnwrapContentKeyV2(keys::kRecipientDevice, kDeviceID, w, f.recipient.Private,
                                      f.digest, f.key_id);
    benchmark::DoNotOptimize(k);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UnwrapContentKeyV2);

// One event's wraps for a roster of 255 devices plus the recovery key.
void BM_WrapRoster255(benchmark::State& state) {
  std::vector<keys::WrapKeyPair> roster;
  // The 256th pair takes the place of the recovery key and is wrapped like a device.
  for (int i = 0; i < 256; ++i) roster.push_back(*keys::NewDeviceKey());
  const keys::ContentKey key = *keys::NewContentKey();
  const auto digest = Sha256Sum("header");
  for (auto _ : state) {
    for (const keys::WrapKeyPair& r : roster) {
      auto w =
          keys::WrapContentKeyV2(keys::kRecipientDevice, kDeviceID, key, r.Public, digest, digest);
      benchmark::DoNotOptimize(w);
    }
  }
  // Items are single wraps, so the item rate compares with BM_WrapContentKeyV2, while the time per
  // iteration is that of a whole event.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_WrapRoster255)->Unit(benchmark::kMillisecond);

// The anchor of the wraps: the two X25519 multiplications of one wrap, in libsodium, nothing else.
void BM_BareX25519Pair(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const keys::WrapKeyPair peer = *keys::NewDeviceKey();
  std::array<uint8_t, 32> scalar{};
  // Any 32 random bytes will do, since X25519 clamps the scalar itself.
  randombytes_buf(scalar.data(), scalar.size());
  std::array<uint8_t, 32> pub{}, shared{};
  for (auto _ : state) {
    // The first multiplication derives a public key from the scalar, the second a shared secret
    // with the peer, as a sender with a fresh key pair would do.
    int a = crypto_scalarmult_base(pub.data(), scalar.data());
    int b = crypto_scalarmult(shared.data(), scalar.data(), peer.Public.data());
    benchmark::DoNotOptimize(a + b);
    benchmark::DoNotOptimize(shared.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareX25519Pair);

}  // namespace
