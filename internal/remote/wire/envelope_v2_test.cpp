// What is particular to the JSON form of version 2: its size bounds, trailing data, unknown keys
// and how absent values are written.
#include "internal/remote/wire/envelope_v2.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/securewire/errors.h"

namespace torvelin::remote::wire {
namespace {

using namespace testutil;
using securewire::ErrMetadataMismatch;
using securewire::ErrResourceLimitExceeded;

// Without a namespace key the seal wraps a fresh content key for each roster device and the
// recovery key, so the result can be opened with a device's own wrap key. The global scope needs
// no project, hence the null.
std::string Seal(const Account& a, const tcf::Event& e) {
  return Must(
      SealEnvelopeV2(tcf::kScopeGlobal, nullptr, nullptr, e, HeaderFor(a, e), a.Roster, a.Sender()),
      "seal");
}

// The null provider is enough because Seal uses no namespace key. The last null means that no
// authenticated record is asked for.
OpenedEnvelope Open(const Account& a, std::string_view data) {
  return OpenEnvelopeV2(data, "dev-b", nullptr, a.Roster, a.Device("dev-b").WrapPrivate, nullptr);
}

// An event whose sealed body (global scope) is exactly n bytes of JSON.
tcf::Event EventWithBodyOf(const Account& a, size_t n) {
  // Measures the JSON of the whole sealed body, not of the event alone, because the size of that
  // JSON is what the compression threshold is compared with.
  auto size = [](const tcf::Event& e) {
    return Must(base::EncodeJson(SealedBodyV2{e, "global", std::nullopt}), "body").size();
  };
  const size_t bare = size(NewEvent(a, ""));
  // The letter 'a' needs no JSON escape, so each one adds exactly one byte. If the bare body took
  // 400 bytes, n = 1000 would add 600 letters. n must not be below bare, or the unsigned
  // subtraction wraps round.
  tcf::Event e = NewEvent(a, std::string(n - bare, 'a'));
  EXPECT_EQ(size(e), n);
  return e;
}

TEST(EnvelopeV2, SizeBoundsAndTrailingData) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  const std::string sealed = Seal(a, NewEvent(a));
  // The padding is JSON white space, so in the two 64 MiB cases the length alone decides: the
  // limit itself is allowed and one byte more is refused.
  struct Case {
    const char* Name;
    std::string Data;
    base::Error Want;  // empty: opens
    bool Header;
  } cases[] = {
      {"empty", "", ErrResourceLimitExceeded, false},
      {"one byte over 64 MiB", sealed + std::string(kMaxEnvelopeBytes + 1 - sealed.size(), ' '),
       ErrResourceLimitExceeded, false},
      {"exactly 64 MiB, trailing white space",
       sealed + std::string(kMaxEnvelopeBytes - sealed.size(), '\n'),
       {},
       true},
      {"trailing white space", sealed + " \t\r\n", {}, true},
      {"a second value", sealed + "{}", ErrMetadataMismatch, false},
      {"a trailing byte", sealed + "x", ErrMetadataMismatch, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    OpenedEnvelope got = Open(a, c.Data);
    EXPECT_EQ(got.Err, c.Want) << got.Err.Message();
    EXPECT_EQ(got.Header.has_value(), c.Header);
  }
}

TEST(EnvelopeV2, UnknownKeysAreRefusedAtEveryLevel) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  const std::string sealed = Seal(a, NewEvent(a));
  for (const std::string key :
       {R"("version")", R"("purpose")", R"("namespaceId")", R"("eventId")", R"("recipientType")"}) {
    SCOPED_TRACE(key);
    std::string data = sealed;
    // The member goes in front of the first occurrence of the key, so it lands in the same object
    // and the text stays valid JSON. A key that did not occur would make insert throw.
    data.insert(data.find(key), R"("extra":1,)");
    OpenedEnvelope got = Open(a, data);
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err.Message(), R"(json: unknown field "extra")");
    EXPECT_FALSE(got.Header.has_value());
  }
}

TEST(EnvelopeV2, ByteFieldsAndAbsentValuesInJSON) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  const tcf::Event e = NewEvent(a);
  const base::JsonValue event = Must(base::ParseJson(Seal(a, e)), "json");
  EXPECT_EQ(event.Find("bodyNonce")->Items().size(), 24u) << "a fixed-size field is numbers";
  EXPECT_TRUE(event.Find("bodyCiphertext")->IsString()) << "a variable one is base64";
  // Two devices and the recovery key make three entries.
  EXPECT_EQ(event.Find("wrappedKeys")->Items().size(), 3u);
  const base::JsonValue clear =
      Must(base::ParseJson(Must(
               SealRetainedClearV2(nullptr, RetainedClearHeaderFor(a, e), a.Roster, a.Sender()),
               "clear")),
           "json");
  EXPECT_TRUE(clear.Find("bodyCiphertext")->IsNull());
  EXPECT_TRUE(clear.Find("wrappedKeys")->IsNull());
  EXPECT_EQ(clear.Find("bodyEncoding")->AsString(), "");
}

TEST(EnvelopeV2, OnlyBodiesOverTheThresholdAreCompressed) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  // The threshold is inclusive for raw bodies: a body of exactly that size stays raw and one more
  // byte switches to gzip. Both must open again.
  for (const auto& [size, encoding] : {std::pair{kCompressionThreshold, kBodyEncodingRaw},
                                       std::pair{kCompressionThreshold + 1, kBodyEncodingGzip}}) {
    SCOPED_TRACE(size);
    const std::string data = Seal(a, EventWithBodyOf(a, size));
    const base::JsonValue doc = Must(base::ParseJson(data), "json");
    EXPECT_EQ(doc.Find("bodyEncoding")->AsString(), encoding);
    EXPECT_FALSE(Open(a, data).Err);
  }
}

}  // namespace
}  // namespace torvelin::remote::wire
