// Opening version 2 (JSON) envelopes: see fuzz/envelope_signed_open.h.
#include "fuzz/envelope_signed_open.h"
#include "internal/base/json.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the codec is built on the first input and reused; decode and encode run only for
  // inputs with an odd first byte.
  static const fuzz::SignedCodec codec{
      &remote::wire::internal::kFormatV2,
      [](const std::string& text, remote::wire::SignedEnvelope* out) {
        remote::wire::EventEnvelopeV2 env;
        // A returned error counts as true, so false here makes FuzzSignedOpen drop the input.
        if (base::DecodeJson(text, &env)) return false;
        *out = env;
        return true;
      },
      [](const remote::wire::SignedEnvelope& env) {
        auto json = base::EncodeJson(remote::wire::EventEnvelopeV2{env});
        return json ? *json : std::string();
      },
      remote::wire::OpenEnvelopeV2};
  return fuzz::FuzzSignedOpen(codec, data, size);
}
