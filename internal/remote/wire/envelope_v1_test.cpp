/*
 * Exercises the version 1 envelope with round trips and with inputs that must be refused, some
 * sealed by the real code and then edited, some assembled by hand. Device key pairs are fixed by
 * their names but the content key is new for each seal, so the tests compare decoded fields and
 * error messages, not envelope bytes. Open acts as dev-b unless told otherwise, which is why each
 * account includes that device.
 */
#include "internal/remote/wire/envelope_v1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/keys/sealing.h"
#include "internal/platform/file.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/targz/gzip.h"

namespace torvelin::remote::wire {
namespace {

using namespace testutil;

// Keeps the order of DeviceIds, so index 0 is the first device named; the tests that pick
// recipients by index rely on it.
std::vector<Recipient> RecipientsOf(const Account& a) {
  std::vector<Recipient> out;
  for (const std::string& id : a.DeviceIds) out.push_back({id, a.Device(id).WrapPublic});
  return out;
}

// One device name selects both the key entry and the private key. A test that needs the two to
// disagree calls OpenEnvelope directly.
base::Result<OpenedLegacyEnvelope> Open(const Account& a, std::string_view data,
                                        const std::string& device = "dev-b") {
  return OpenEnvelope(data, device, a.Device(device).WrapPrivate);
}

// An envelope written by hand around a plaintext, for dev-b; keys are the entries' texts.
std::string Handmade(const Account& a, std::string_view plain, std::string_view enc,
                     std::vector<std::string> extra_keys = {}) {
  // The real seal and wrap calls are used, so decryption succeeds and a test reaches the later
  // steps. The enc label is written as given, without encoding plain to match.
  keys::ContentKey key = Must(keys::NewContentKey(), "key");
  keys::SealedBody body =
      Must(keys::SealBody(key, std::span<const uint8_t>(
                                   reinterpret_cast<const uint8_t*>(plain.data()), plain.size())),
           "seal");
  const std::string wrapped =
      base::Base64StdEncode(Must(keys::WrapContentKey(key, a.Device("dev-b").WrapPublic), "wrap"));
  std::string keys_json;
  // Extra entries go in front of the valid one, so an extra entry for dev-b is the first match.
  for (const std::string& k : extra_keys) keys_json += k + ",";
  keys_json += R"({"device":"dev-b","wrapped":")" + wrapped + R"("})";
  return R"({"v":1,"alg":"aesgcm256+x25519wrap","nonce":")" + base::Base64StdEncode(body.Nonce) +
         R"(","ct":")" + base::Base64StdEncode(body.Ciphertext) + R"(","keys":[)" + keys_json +
         "]" + (enc.empty() ? "" : R"(,"enc":")" + std::string(enc) + "\"") + "}";
}

TEST(EnvelopeV1, EveryRecipientOpensIt) {
  const Account a = NewAccount({"dev-a", "dev-b", "dev-c"});
  const tcf::Event e = NewEvent(a, "legacy <&> text");
  const project::ProjectInfo project{"codehost/team/app", "/home/u/app", "git", true};
  // dev-c has real keys but no entry here, so opening as dev-c can fail only for want of an entry.
  const std::vector<Recipient> two = {RecipientsOf(a)[0], RecipientsOf(a)[1]};
  const std::string data =
      Must(SealEnvelopeWithLevel(tcf::kScopeProject, &project, two, 6, e), "seal");
  for (const std::string device : {"dev-a", "dev-b"}) {
    SCOPED_TRACE(device);
    auto got = Open(a, data, device);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Scope, "project");
    EXPECT_EQ(got->Project, project);
    // Comparing the stored JSON covers the event's stored fields in one check.
    EXPECT_EQ(Must(tcf::MarshalEvent(got->Event), "event"), Must(tcf::MarshalEvent(e), "event"));
  }
  EXPECT_EQ(Open(a, data, "dev-c").error(), ErrNotAddressed);
  // Scope and project left out when empty.
  auto bare = Open(a, Must(SealEnvelopeWithLevel("", nullptr, two, 6, e), "seal"));
  ASSERT_TRUE(bare.has_value()) << bare.error().Message();
  EXPECT_EQ(bare->Scope, "");
  EXPECT_FALSE(bare->Project.has_value());
}

TEST(EnvelopeV1, SealsOnlyForRecipientsAndCompressesOnlyLargeBodies) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  auto none = SealEnvelopeWithLevel(tcf::kScopeGlobal, nullptr, {}, 6, NewEvent(a));
  EXPECT_EQ(none.error(), ErrNoRecipients);
  EXPECT_EQ(none.error().Message(),
            "syncd: no recipients to encrypt to (dropping outbound; never plaintext)");
  // 9,000 repeated letters pass the 4,096-byte threshold and shrink well, so gzip is used; the
  // event around "short" stays below it.
  for (const auto& [text, enc] :
       {std::pair{std::string("short"), ""}, std::pair{std::string(9000, 'q'), "gzip"}}) {
    const std::string data = Must(
        SealEnvelopeWithLevel(tcf::kScopeGlobal, nullptr, RecipientsOf(a), 6, NewEvent(a, text)),
        "seal");
    const base::JsonValue doc = Must(base::ParseJson(data), "json");
    // The member must be missing altogether, not present with an empty value.
    EXPECT_EQ(doc.Find("enc") == nullptr, std::string(enc).empty());
    if (doc.Find("enc") != nullptr) {
      EXPECT_EQ(doc.Find("enc")->AsString(), enc);
    }
    EXPECT_EQ(doc.Find("keys")->Items().size(), 2u);
    EXPECT_TRUE(Open(a, data).has_value());
  }
}

TEST(EnvelopeV1, Refusals) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  const tcf::Event e = NewEvent(a);
  const std::string event = Must(tcf::MarshalEvent(e), "event");
  const std::string sealed =
      Must(SealEnvelopeWithLevel(tcf::kScopeGlobal, nullptr, RecipientsOf(a), 6, e), "seal");
  std::string other_alg = sealed;
  // The algorithm name is 20 characters long. The new text holds an escaped quote, which decodes
  // to aes"q and must come out escaped again in the message.
  other_alg.replace(other_alg.find("aesgcm256+x25519wrap"), 20, R"(aes\"q)");
  std::string v2 = sealed;
  v2.replace(v2.find(R"("v":1)"), 5, R"("v":2)");
  std::string damaged_ct = sealed;
  // The search text is 6 characters long, so adding 8 lands on the third base64 character.
  // Switching it between A and B keeps the base64 valid but changes a ciphertext bit.
  char& ch = damaged_ct[damaged_ct.find(R"("ct":")") + 8];
  ch = ch == 'A' ? 'B' : 'A';
  struct Case {
    const char* Name;
    std::string Data;
    std::string Want;  // the message, or its start when it ends in "..."
  } cases[] = {
      {"not JSON", "{", "syncd: unmarshal envelope: unexpected end of JSON input"},
      {"version 2", v2, R"(syncd: unsupported envelope (v=2 alg="aesgcm256+x25519wrap"))"},
      {"another algorithm", other_alg, R"(syncd: unsupported envelope (v=1 alg="aes\"q"))"},
      {"damaged ciphertext", damaged_ct,
       "syncd: open event body: keys: body authentication failed"},
      {"zstd body", Handmade(a, event, "zstd"),
       R"(syncd: unsupported envelope body encoding "zstd")"},
      {"gzip header missing", Handmade(a, event, "gzip"),
       "syncd: open compressed envelope: gzip: invalid header"},
      {"not an event", Handmade(a, "[1]", ""), "syncd: unmarshal decrypted event: ..."},
      {"this device named twice, the first entry broken",
       Handmade(a, event, "", {R"({"device":"dev-b","wrapped":"AAAA"})"}),
       "syncd: unwrap content key: keys: wrapped content key authentication failed"},
  };
  // The wanted messages also fix the order of checks: the encoding cases carry a good key and
  // body, so they get past decryption before being refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = Open(a, c.Data);
    ASSERT_FALSE(got.has_value());
    if (c.Want.ends_with("...")) {
      // rfind from position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(got.error().Message().rfind(c.Want.substr(0, c.Want.size() - 3), 0), 0u)
          << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.Want);
    }
  }
  // The first entry naming this device is the one taken: a broken second one is never read.
  std::string valid_first = Handmade(a, event, "");
  // Adding 1 steps past the closing brace, so the broken entry lands inside the keys array after
  // the valid one.
  valid_first.insert(valid_first.find("}]") + 1, R"(,{"device":"dev-b","wrapped":"AAAA"})");
  EXPECT_TRUE(Open(a, valid_first).has_value());
  // The entry for dev-b is found, but dev-a's private key cannot unwrap it, so the error is an
  // unwrap failure and not ErrNotAddressed.
  auto wrong_key = OpenEnvelope(sealed, "dev-b", a.Device("dev-a").WrapPrivate);
  EXPECT_EQ(wrong_key.error().Message(),
            "syncd: unwrap content key: keys: wrapped content key authentication failed");
}

// A body inflating past 256 MiB is cut there, and then is no JSON document.
TEST(EnvelopeV1, AnOverlongBodyFailsAsJSON) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  platform::StringWriter sink;
  targz::GzipWriter gz(sink, 1);
  // A base::Error tests true when it holds an error, so ASSERT_FALSE means the step worked.
  ASSERT_FALSE(gz.Start());
  ASSERT_FALSE(gz.Write(R"({"eventId":")"));
  const std::string chunk(1 << 20, 'a');
  // 257 chunks of 1 MiB go past the 256 MiB limit, so the closing quote and brace lie beyond the
  // cut and the decoder meets an unfinished string.
  for (int i = 0; i < 257; ++i) ASSERT_FALSE(gz.Write(chunk));
  ASSERT_FALSE(gz.Write(R"("})"));
  ASSERT_FALSE(gz.Finish());
  auto got = Open(a, Handmade(a, sink.Str(), "gzip"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "syncd: unmarshal decrypted event: unexpected end of JSON input");
}

}  // namespace
}  // namespace torvelin::remote::wire
