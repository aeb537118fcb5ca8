// Opening version 3 (CBOR) envelopes: see fuzz/envelope_signed_open.h. Besides, whatever the
// strict reader takes comes back as the same bytes from the writer, and reads again as itself.
#include "fuzz/envelope_signed_open.h"
#include "internal/securewire/cbor_record.h"

using namespace torvelin;

namespace {

// Decodes into a local envelope first, so out is left untouched when the reader reports an error.
bool Read(const std::string& data, remote::wire::SignedEnvelope* out) {
  remote::wire::EventEnvelopeV3 env;
  if (securewire::Unmarshal(
          remote::wire::EnvelopeV3ReaderMode(),
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
          &env)) {
    return false;
  }
  *out = env;
  return true;
}

// A failed encoding gives an empty string, which the check below tells apart from a written
// envelope.
std::string Write(const remote::wire::SignedEnvelope& env) {
  auto bytes = securewire::Canonical(remote::wire::EventEnvelopeV3{env});
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::SignedCodec codec{&remote::wire::internal::kFormatV3, Read, Write,
                                       remote::wire::OpenEnvelopeV3};
  // The first byte is the mode and is skipped, so two bytes are the least that leave something to
  // read; this runs in both modes, before any signing.
  if (size > 1) {
    remote::wire::SignedEnvelope env;
    if (Read(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), &env)) {
      const std::string once = Write(env);
      remote::wire::SignedEnvelope again;
      // The order matters: Read fills again before Write uses it, and the second writing is
      // compared with the first.
      FUZZ_CHECK(!once.empty() && Read(once, &again) && Write(again) == once,
                 "what the reader takes does not hold still through the writer");
    }
  }
  return fuzz::FuzzSignedOpen(codec, data, size);
}
