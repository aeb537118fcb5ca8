// Signature and key records. The first input byte picks the parser for the rest:
//   0: private key record: what parses marshals back to a record that parses to the same key;
//   1: public key record (a file): what loads is the key of the record we would write for it;
//   2: detached signature record, checked against a fixed trusted key for a fixed digest: it
//      verifies only when it is the one signature of that key over that digest;
//   3: age identities and recipients: what parses prints as text that parses to the same key.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/fixed_keys.h"
#include "fuzz/scratch.h"
#include "internal/age/age.h"
#include "internal/base/hash.h"
#include "internal/tcf/bundle/bundle_keys.h"
#include "internal/tcf/bundle/bundle_open.h"
#include "internal/tcf/bundle/bundle_sign.h"

using namespace torvelin;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      if (auto key = tcf::ParsePrivKeyRecord(rest)) {
        auto again = tcf::ParsePrivKeyRecord(tcf::MarshalPrivKeyRecord(*key));
        FUZZ_CHECK(again.has_value() && *again == *key, "private key record does not round trip");
        FUZZ_CHECK(crypto::Ed25519KeyConsistent(*key), "an inconsistent private key parsed");
      }
      break;
    }
    case 1: {
      const fuzz::Scratch& s = fuzz::Scratch::Get();
      s.WriteFile("key.pub", rest);
      if (auto pub = tcf::LoadPubKey(s.Path("key.pub"))) {
        s.WriteFile("again.pub", tcf::MarshalPubKeyRecord(*pub));
        auto again = tcf::LoadPubKey(s.Path("again.pub"));
        FUZZ_CHECK(again.has_value() && *again == *pub, "public key record does not round trip");
      }
      break;
    }
    case 2: {
      const base::Sha256Digest digest = base::Sha256Sum("fuzz bundle");
      const tcf::Ed25519PublicKey pub = crypto::Ed25519PublicHalf(fuzz::FixedSigningKey());
      tcf::RestoreOptions opts;
      opts.TrustedPubKey.assign(pub.begin(), pub.end());
      opts.ExpectedKeyID = tcf::KeyID(pub);
      opts.Signature = std::string(rest);
      if (!tcf::VerifyBundleSignature(digest, opts)) {
        auto genuine = tcf::SignDigest(fuzz::FixedSigningKey(), digest);
        FUZZ_CHECK(genuine.has_value(), "signing failed");
        FUZZ_CHECK(Lower(rest) == Lower(*genuine),
                   "a signature other than the genuine one verified");
      }
      break;
    }
    case 3: {
      if (auto ids = age::ParseIdentities(rest)) {
        for (const age::X25519Identity& id : *ids) {
          auto again = age::X25519Identity::Parse(id.String());
          FUZZ_CHECK(
              again.has_value() && again->Recipient().PublicKey() == id.Recipient().PublicKey(),
              "identity text does not round trip");
        }
      }
      if (auto r = age::X25519Recipient::Parse(rest)) {
        auto again = age::X25519Recipient::Parse(r->String());
        FUZZ_CHECK(again.has_value() && again->PublicKey() == r->PublicKey(),
                   "recipient text does not round trip");
      }
      break;
    }
  }
  return 0;
}
