// What is particular to version 3: the strict CBOR reader, the keys it leaves out, the body
// encodings it reads, and the choice of version 3.
#include "internal/remote/wire/envelope_v3.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/base/json.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/remote/wire/signed_internal.h"
#include "internal/securewire/cbor.h"
#include "internal/securewire/cbor_record.h"
#include "internal/securewire/errors.h"

namespace torvelin::remote::wire {
namespace {

using namespace testutil;
using securewire::Value;

std::string Seal(const Account& a, const tcf::Event& e) {
  return Must(SealEnvelopeV3(tcf::kScopeGlobal, nullptr, e, HeaderFor(a, e), a.Roster, a.Sender()),
              "seal");
}

OpenedEnvelope Open(const Account& a, std::string_view data) {
  return OpenEnvelopeV3(data, "dev-b", nullptr, a.Roster, a.Device("dev-b").WrapPrivate, nullptr);
}

// Decodes into generic values rather than the envelope record, so a test can see which keys were
// really written. Its item limits are wider than those of the version 3 reader.
Value Decode(const std::string& data) {
  static const securewire::DecMode kMode = securewire::DecMode::MakeOrDie({32, 65536, 65536});
  return Must(kMode.Decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()),
                                                    data.size())),
              "decode");
}

std::set<std::string> Keys(const Value& map) {
  std::set<std::string> keys;
  for (const auto& [k, v] : map.AsMap()) keys.insert(k.AsText());
  return keys;
}

// One more pair at the end of the envelope's top map (its head counts the pairs).
std::string WithPair(std::string data, std::string_view pair) {
  // The low five bits of the head hold the pair count, so adding one turns 0xaa, ten pairs, into
  // 0xab, eleven. This works while the count stays below 24; from there on CBOR puts the count in
  // the bytes after the head.
  data[0] = static_cast<char>(data[0] + 1);
  return data + std::string(pair);
}

TEST(EnvelopeV3, TheReaderRefusesWhatIsNotExactlyOneStrictItem) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  const std::string sealed = Seal(a, NewEvent(a));
  // An assertion rather than an expectation, because WithPair relies on the count being held in
  // this first byte.
  ASSERT_EQ(static_cast<uint8_t>(sealed[0]), 0xaa) << "a map of ten pairs";
  // This case needs the extra key inside the nested header, where appending bytes cannot put it,
  // so the envelope is decoded, changed and encoded again.
  Value header_extra = Decode(sealed);
  for (auto& [k, v] : header_extra.MutableMap()) {
    if (k.AsText() == "header") v.MutableMap().emplace_back(Value::Text("extra"), Value::Uint(1));
  }
  // A pair "extra" whose value is n arrays deep, inside the top map: 1 + n levels.
  auto deep = [](int n) {
    // 0x65 heads a text of five bytes. The literal is split because the 'e' of "extra" is a hex
    // digit and would otherwise be read as part of the escape.
    std::string out =
        "\x65"
        "extra";
    // Each 0x81 opens an array of one element and the final zero byte is the innermost value. With
    // n = 32 the top map and 32 arrays make 33 levels, one over the limit; n = 31 makes exactly
    // 32.
    for (int i = 0; i < n; ++i) out += '\x81';
    return out + '\x00';
  };
  // A pair "extra" whose value is an array of n items (n above 255).
  auto wide = [](int n) {
    // 0x99 heads an array whose count follows in two bytes, high byte first. For 4097, which is
    // 0x1001, these are 0x10 and 0x01; then come that many zero bytes, each the integer 0.
    std::string out =
        "\x65"
        "extra\x99";
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
    return out + std::string(n, '\x00');
  };
  auto encoded = [](const Value& v) {
    auto bytes = Must(securewire::Canonical(v), "encode");
    return std::string(bytes.begin(), bytes.end());
  };
  struct Case {
    const char* Name;
    std::string Data;
    base::Error Want;
  } cases[] = {
      {"duplicate key", WithPair(sealed, "\x67version\x03"), securewire::ErrCBORDuplicateKey},
      {"unknown key",
       WithPair(sealed,
                "\x65"
                "extra\x01"),
       securewire::ErrCBORUnknownField},
      {"unknown header key", encoded(header_extra), securewire::ErrCBORUnknownField},
      {"key in another case", WithPair(sealed, "\x67Version\x03"), securewire::ErrCBORUnknownField},
      {"tag",
       WithPair(sealed,
                "\x65"
                "extra\xc1\x01"),
       securewire::ErrCBORTag},
      {"indefinite-length text",
       WithPair(sealed,
                "\x65"
                "extra\x7f\x61x\xff"),
       securewire::ErrCBORIndefiniteLength},
      {"invalid UTF-8", WithPair(sealed, "\x62\xff\xfe\x01"), securewire::ErrCBORInvalidUTF8},
      {"33 levels", WithPair(sealed, deep(32)), securewire::ErrCBORLimit},
      {"4,097 items", WithPair(sealed, wide(4097)), securewire::ErrCBORLimit},
      // At the limits the reader goes on, to the unknown key.
      {"32 levels", WithPair(sealed, deep(31)), securewire::ErrCBORUnknownField},
      {"4,096 items", WithPair(sealed, wide(4096)), securewire::ErrCBORUnknownField},
      {"one trailing byte", sealed + '\x00', securewire::ErrCBORExtraneousData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    OpenedEnvelope got = Open(a, c.Data);
    ASSERT_TRUE(got.Err);
    EXPECT_TRUE(base::Is(got.Err, c.Want)) << got.Err.Message();
    // All these refusals come from the reader, before the header checks, so no header may be
    // reported.
    EXPECT_FALSE(got.Header.has_value());
  }
  // The unchanged envelope opens, which shows that the refusals above come from the changes made
  // to it.
  EXPECT_FALSE(Open(a, sealed).Err);
  EXPECT_EQ(Open(a, "").Err, securewire::ErrResourceLimitExceeded);
  // 0xa0 is the head of an empty map, so the input starts like version 3 and is still refused for
  // its length, before any decoding.
  EXPECT_EQ(Open(a, std::string(kMaxEnvelopeBytes + 1, '\xa0')).Err,
            securewire::ErrResourceLimitExceeded);
}

TEST(EnvelopeV3, EmptyValuesAreLeftOutAndReadAsAbsent) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  const tcf::Event e = NewEvent(a);
  // The keys written in every form. The checks below add to this set step by step: nothing for
  // retained-clear, the two body keys under a namespace key, then the wrapped keys for recipient
  // wrapping.
  const std::set<std::string> always = {"version",        "algorithm",   "header",   "bodyNonce",
                                        "signerDeviceId", "signerKeyId", "signature"};
  EXPECT_EQ(Keys(Decode(Must(
                SealRetainedClearV3(nullptr, RetainedClearHeaderFor(a, e), a.Roster, a.Sender()),
                "clear"))),
            always);
  const keyrotation::NamespaceKeySnapshot ns = NamespaceKeyOf(a);
  EventHeaderV2 h = HeaderFor(a, e);
  // The header starts out in recipient-wrap mode, so it has to be switched to the namespace key
  // before it is sealed with that key.
  UseNamespaceKey(h, ns);
  std::set<std::string> namespace_keys = always;
  namespace_keys.insert({"bodyEncoding", "bodyCiphertext"});
  EXPECT_EQ(Keys(Decode(Must(SealNamespaceEnvelopeV3(tcf::kScopeNamespace, nullptr, e, h, a.Roster,
                                                     a.Sender(), ns),
                             "seal"))),
            namespace_keys);
  namespace_keys.insert("wrappedKeys");
  EXPECT_EQ(Keys(Decode(Seal(a, e))), namespace_keys);
}

TEST(EnvelopeV3, ReadsGzipAndRawBodiesBesideZstd) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  // Long and repetitive, so it is over the compression threshold and really gets compressed; the
  // short event of the last case stays raw although Zstandard is asked for.
  const tcf::Event big = NewEvent(a, std::string(50000, 'z'));
  struct Case {
    const char* Name;
    std::string_view Format;
    const tcf::Event Event;
    std::string_view Want;
  } cases[] = {
      {"zstd", kBodyEncodingZstd, big, kBodyEncodingZstd},
      {"gzip, which version 3 never writes", kBodyEncodingGzip, big, kBodyEncodingGzip},
      {"a short body", kBodyEncodingZstd, NewEvent(a), kBodyEncodingRaw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The internal seal is used because the public ones offer no choice of compression.
    const std::string data =
        Must(internal::SealEnvelopeV3(tcf::kScopeGlobal, nullptr, nullptr, c.Format, 6, c.Event,
                                      HeaderFor(a, c.Event), a.Roster, a.Sender()),
             "seal");
    // The envelope is decoded here as well, since the result of an open does not show which
    // encoding the body had.
    EventEnvelopeV3 env;
    ASSERT_FALSE(securewire::Unmarshal(
        EnvelopeV3ReaderMode(),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
        &env));
    EXPECT_EQ(env.BodyEncoding, c.Want);
    OpenedEnvelope got = Open(a, data);
    ASSERT_FALSE(got.Err) << got.Err.Message();
    EXPECT_EQ(got.Body.Event.Payload, c.Event.Payload);
  }
}

TEST(EnvelopeV3, TheFirstByteTellsTheVersions) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  const tcf::Event e = NewEvent(a);
  EXPECT_TRUE(IsEnvelopeV3(Seal(a, e)));
  EXPECT_FALSE(IsEnvelopeV3(Must(
      SealEnvelopeV2(tcf::kScopeGlobal, nullptr, nullptr, e, HeaderFor(a, e), a.Roster, a.Sender()),
      "v2")));
  // Tries all 256 first bytes. Top bits 101 leave five free bits, so exactly 0xa0 to 0xbf count as
  // version 3.
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(IsEnvelopeV3(std::string(1, static_cast<char>(b))), b >= 0xa0 && b <= 0xbf) << b;
  }
  EXPECT_FALSE(IsEnvelopeV3(""));
}

// Answers with a fixed value and counts the queries, so a test can tell a refusal by the roster
// from one by the relay.
class Caps : public EnvelopeCapsPublisher {
 public:
  explicit Caps(bool enabled) : enabled_(enabled) {}
  bool EnvelopeV3Enabled(const base::Context&) override {
    ++Asked;
    return enabled_;
  }
  int Asked = 0;

 private:
  bool enabled_;
};

// A publisher that offers no capability query.
class PlainPublisher {
 public:
  // The virtual destructor makes the class polymorphic, which EnvelopeV3Selected requires of its
  // publisher type for the dynamic_cast.
  virtual ~PlainPublisher() = default;
};
// Offers the query through a second base class, the arrangement that EnvelopeV3Selected looks for
// with its cast.
class CapablePublisher : public PlainPublisher, public Caps {
 public:
  CapablePublisher() : Caps(true) {}
};

TEST(EnvelopeV3, VersionThreeIsEligibleOnlyWhenRelayAndEveryDeviceCan) {
  Account both = NewAccount({"dev-a", "dev-b"}, {2, 3});
  // Starts out equal to the first account's version list; the second device is then cut back to
  // version 2, so one device alone decides the case.
  Account mixed = NewAccount({"dev-a", "dev-b"}, {2, 3});
  (*mixed.Roster.Manifest.Manifest.Devices)[1].Certificate.EnvelopeVersions = {2};
  identity::VerifiedRoster empty = both.Roster;
  // The device list is present but has no entries, which must not count as every device supporting
  // version 3.
  empty.Manifest.Manifest.Devices = std::vector<identity::DeviceCertificateV1>{};
  Caps on(true), off(false);
  // Asked is the number of relay queries expected. It is 0 wherever the missing publisher or the
  // roster settles the answer first, and 1 once the relay has to decide.
  struct Case {
    const char* Name;
    EnvelopeCapsPublisher* Caps;
    const identity::VerifiedRoster* Roster;
    bool Want;
    int Asked;
  } cases[] = {
      {"no capability query", nullptr, &both.Roster, false, 0},
      {"an empty roster", &on, &empty, false, 0},
      {"a device without version 3", &on, &mixed.Roster, false, 0},
      {"the relay has it off", &off, &both.Roster, false, 1},
      {"all can", &on, &both.Roster, true, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cases share the two publishers, so the counts start again for each one. Their sum can be
    // compared because a case uses at most one of them.
    on.Asked = off.Asked = 0;
    EXPECT_EQ(EnvelopeV3Eligible(c.Caps, *c.Roster), c.Want);
    EXPECT_EQ(on.Asked + off.Asked, c.Asked);
  }
}

// A version-3 envelope is CBOR, and the plug-in's event record carries the envelope as JSON text:
// such a record cannot be encoded, so version 3 is never chosen until it can travel.
TEST(EnvelopeV3, IsNotSelectedWhileItCannotTravel) {
  const Account a = NewAccount({"dev-a", "dev-b"}, {2, 3});
  CapablePublisher publisher;
  PlainPublisher plain;
  // Eligibility is established first, so that the refusal on the next line can be put down to
  // kEnvelopeV3CanTravel alone.
  ASSERT_TRUE(EnvelopeV3Eligible(&publisher, a.Roster));
  EXPECT_FALSE(EnvelopeV3Selected(&publisher, a.Roster));
  // While the constant is false the && stops before the cast, so this publisher is refused for the
  // same reason as the capable one.
  EXPECT_FALSE(EnvelopeV3Selected(&plain, a.Roster));

  plugin::proto::RemoteEvent event;
  event.Bytes = base::RawJSON{Seal(a, NewEvent(a))};
  auto wire = base::EncodeJson(event);
  // Ties the constant to the record's real behaviour: once the record can be encoded with a CBOR
  // envelope, this assertion fails and points to the constant.
  ASSERT_FALSE(wire.has_value())
      << "the event record now carries a version 3 envelope: kEnvelopeV3CanTravel may turn true";
  // The same record with a JSON envelope does encode, so the failure above is due to the CBOR
  // bytes and not to the otherwise empty record.
  event.Bytes = base::RawJSON{Must(SealEnvelopeV2(tcf::kScopeGlobal, nullptr, nullptr, NewEvent(a),
                                                  HeaderFor(a, NewEvent(a)), a.Roster, a.Sender()),
                                   "v2")};
  EXPECT_TRUE(base::EncodeJson(event).has_value());
}

}  // namespace
}  // namespace torvelin::remote::wire
