// The age file format. The first input byte picks a mode:
//   even: the rest is an age file: its header either fails to parse or re-marshals to a header
//         that parses to the same stanzas, and decrypting it with a fixed identity never
//         crashes (the seeds encrypted to that identity decrypt to the end);
//   odd:  the rest is [4-byte position][xor byte][plaintext]: the plaintext is encrypted to the
//         fixed identity, one byte is damaged, and the damaged file must never decrypt.
#include "internal/age/age.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/fixed_keys.h"
#include "internal/age/format.h"

using namespace torvelin;
using fuzz::FixedIdentity;

namespace {

// Decrypts all of file; the error of the header or of any chunk, or the plaintext.
base::Result<std::string> DecryptAll(std::string_view file) {
  platform::StringReader src(file);
  age::IdentityList ids{std::make_shared<age::X25519Identity>(FixedIdentity())};
  TV_ASSIGN_OR_RETURN(auto reader, age::Decrypt(src, ids));
  std::string out;
  char buf[16384];
  for (;;) {
    TV_ASSIGN_OR_RETURN(size_t n, reader->Read(std::span<char>(buf, sizeof buf)));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

void HeaderAndStream(std::string_view file) {
  platform::StringReader src(file);
  auto header = age::ReadHeader(src, age::kDefaultMaxHeaderBytes);
  if (header) {
    const age::FileKey key{};
    std::string again = age::MarshalHeader(header->Stanzas, key);
    platform::StringReader again_src(again);
    auto reparsed = age::ReadHeader(again_src, age::kDefaultMaxHeaderBytes);
    FUZZ_CHECK(reparsed.has_value(),
               "a re-marshalled header does not parse: " + reparsed.error().Message());
    FUZZ_CHECK(reparsed->Stanzas.size() == header->Stanzas.size(), "stanza count changed");
    for (size_t i = 0; i < header->Stanzas.size(); ++i) {
      const age::Stanza& a = header->Stanzas[i];
      const age::Stanza& b = reparsed->Stanzas[i];
      FUZZ_CHECK(a.Type == b.Type && a.Args == b.Args && a.Body == b.Body, "stanza changed");
    }
    FUZZ_CHECK(age::VerifyHeaderMAC(*reparsed, key), "a marshalled header fails its own MAC");
  }
  (void)DecryptAll(file);
}

void DamagedNeverDecrypts(std::string_view rest) {
  if (rest.size() < 5) return;
  const uint32_t pos = static_cast<uint8_t>(rest[0]) | static_cast<uint8_t>(rest[1]) << 8 |
                       static_cast<uint8_t>(rest[2]) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(rest[3])) << 24;
  const uint8_t flip = static_cast<uint8_t>(rest[4]);
  const std::string_view plain = rest.substr(5);
  platform::StringWriter dst;
  auto w = age::Encrypt(dst, {std::make_shared<age::X25519Recipient>(FixedIdentity().Recipient())});
  FUZZ_CHECK(w.has_value(), "encrypt: " + w.error().Message());
  FUZZ_CHECK(!(*w)->Write(plain), "encrypt write failed");
  FUZZ_CHECK(!(*w)->Close(), "encrypt close failed");
  std::string file = dst.Str();
  auto intact = DecryptAll(file);
  FUZZ_CHECK(intact.has_value() && *intact == plain, "an intact file does not decrypt");
  if (flip == 0) {
    file.pop_back();  // a truncated file is damaged too
  } else {
    file[pos % file.size()] ^= static_cast<char>(flip);
  }
  FUZZ_CHECK(!DecryptAll(file).has_value(), "a damaged file decrypted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    HeaderAndStream(rest);
  } else {
    DamagedNeverDecrypts(rest);
  }
  return 0;
}
