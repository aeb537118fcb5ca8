// Opening version 2 (JSON) envelopes: see fuzz/envelope_signed_open.h.
#include "fuzz/envelope_signed_open.h"
#include "internal/base/json.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::SignedCodec codec{&envelope::internal::kFormatV2,
                                       [](const std::string& text, envelope::SignedEnvelope* out) {
                                         envelope::EventEnvelopeV2 env;
                                         if (base::DecodeJson(text, &env)) return false;
                                         *out = env;
                                         return true;
                                       },
                                       [](const envelope::SignedEnvelope& env) {
                                         auto json =
                                             base::EncodeJson(envelope::EventEnvelopeV2{env});
                                         return json ? *json : std::string();
                                       },
                                       envelope::OpenEnvelopeV2};
  return fuzz::FuzzSignedOpen(codec, data, size);
}
