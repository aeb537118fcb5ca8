/*
 * Tests the age format from the key texts up to whole encrypted files. Small helpers turn the
 * streaming writer and reader into string-to-string calls, and the tests combine them with fresh
 * keys. Round trips check the code against itself, the fixture exchanges files and keys with the
 * installed age program in both directions, and the last group damages or hand-builds files and
 * expects a particular error for each. The age, age-keygen and python3 programs must be present
 * for the tests that run commands.
 */
#include "internal/age/age.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/age/bech32.h"
#include "internal/age/format.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/text.h"
#include "internal/securewire/errors.h"
#include "testing/temp_dir.h"

namespace torvelin::age {
namespace {

using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// Deterministic, non-repeating plaintext of n bytes.
std::string Plaintext(size_t n) {
  // A xorshift generator with a fixed nonzero seed: each step is reversible, so the state never
  // becomes zero and the output never gets stuck. Every call starts afresh, so a shorter plaintext
  // is a prefix of a longer one.
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Encrypts in pieces of `piece` bytes, so chunk boundaries fall inside and between writes.
std::string EncryptOrDie(std::string_view plain, const RecipientList& recipients,
                         size_t piece = 7001) {
  platform::StringWriter out;
  auto w = Encrypt(out, recipients);
  // EXPECT is used because ASSERT returns without a value, which a function returning a string
  // does not allow. The empty string lets the caller carry on after the failure is recorded.
  EXPECT_TRUE(w) << w.error().Message();
  if (!w) return "";
  // An empty plaintext makes no Write call at all, so Close alone has to produce a complete file.
  for (size_t i = 0; i < plain.size(); i += piece) {
    EXPECT_FALSE((*w)->Write(plain.substr(i, piece)));
  }
  // Close must come before the output is read, since the final chunk can only be marked as last
  // once no more data will follow.
  EXPECT_FALSE((*w)->Close());
  return out.Str();
}

// Decrypts with reads of 1000 bytes.
base::Result<std::string> DecryptString(const std::string& cipher, const IdentityList& ids,
                                        const DecryptLimits& limits = {}) {
  // Declared before the reader that draws on it, so it is destroyed after it.
  platform::StringReader src(cipher);
  TV_ASSIGN_OR_RETURN(std::unique_ptr<DecryptReader> r, Decrypt(src, ids, limits));
  std::string out;
  char buf[1000];
  for (;;) {
    // A read of zero bytes is the end of the plaintext. An error at any point returns at once and
    // drops what was gathered, so a file damaged in a late chunk gives no partial result here.
    TV_ASSIGN_OR_RETURN(size_t n, r->Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

X25519Identity NewIdentity() {
  auto id = X25519Identity::Generate();
  EXPECT_TRUE(id);
  return *id;
}

std::shared_ptr<const Recipient> RecipientOf(const X25519Identity& id) {
  return std::make_shared<X25519Recipient>(id.Recipient());
}

// Single quotes keep blanks and other shell characters literal, as in the passphrase with blanks
// below. The argument must not contain a single quote itself, which would end the quoting early.
std::string Shell(std::string_view s) { return "'" + std::string(s) + "'"; }

// ---- Bech32 ------------------------------------------------------------------------------------

TEST(Bech32Test, ReferenceStrings) {
  struct Case {
    std::string Text;
    bool Valid;
  };
  // The two A1 strings have exactly six symbols after the separator, all checksum, so A12UEL5L is
  // a valid encoding of no data. The refused strings reach different checks of the decoder: the
  // data part of x1b4n0q5v is long enough, so it is its alphabet check that fails.
  const Case cases[] = {
      {"A12UEL5L", true},
      {"a12uel5l", true},
      {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", true},
      {"split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", true},
      {"A1G7SGD8", false},       // bad checksum
      {"a12UEL5L", false},       // mixed case
      {"1pzry9x0s0muk", false},  // empty human-readable part
      {"pzry9x0s0muk", false},   // no separator
      {"abc1rzg", false},        // data part too short
      {"x1b4n0q5v", false},      // 'b' is not in the alphabet
      {"li1dgmt3", false},       // checksum too short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto d = Bech32Decode(c.Text);
    EXPECT_EQ(d.has_value(), c.Valid);
  }
}

TEST(Bech32Test, RoundTrip) {
  // The sizes cover the padding cases: 0 bytes give no data symbols, 1 byte gives two symbols with
  // 2 padding bits, 5 bytes fill eight symbols exactly, and 32 bytes, the key size, give 52
  // symbols with 4 padding bits.
  for (size_t n : {0, 1, 5, 32}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(0xff - 7 * i);
    auto d = Bech32Decode(Bech32Encode("age", data));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Hrp, "age");
    EXPECT_EQ(d->Data, data);
  }
}

// ---- Keys --------------------------------------------------------------------------------------

TEST(AgeKeysTest, IdentityTextsRoundTripAndMatchAgeKeygen) {
  X25519Identity id = NewIdentity();
  std::string text = id.String();
  EXPECT_TRUE(text.starts_with("AGE-SECRET-KEY-1"));
  EXPECT_EQ(text, base::ToUpper(text));
  std::string rec = id.Recipient().String();
  EXPECT_TRUE(rec.starts_with("age1"));
  // Three characters of prefix, the separator, 52 symbols for 32 bytes and 6 checksum symbols make
  // 62.
  EXPECT_EQ(rec.size(), 62u);

  auto parsed = X25519Identity::Parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Recipient().String(), rec);
  auto parsed_rec = X25519Recipient::Parse(rec);
  ASSERT_TRUE(parsed_rec);
  EXPECT_EQ(parsed_rec->PublicKey(), id.Recipient().PublicKey());

  TempDir tmp;
  WriteFileOrDie(tmp.Join("key.txt"), text + "\n");
  std::string out;
  // With -y age-keygen derives the public key from the secret one, so equal output shows that both
  // the text form and the key derivation agree.
  ASSERT_EQ(RunCommand("age-keygen -y " + Shell(tmp.Join("key.txt")), &out), 0);
  EXPECT_EQ(out, rec + "\n");

  // The other way round: a file made by age-keygen parses, and its public key is ours.
  ASSERT_EQ(RunCommand("age-keygen -o " + Shell(tmp.Join("gen.txt")) + " 2>/dev/null"), 0);
  std::string file = ReadFileOrDie(tmp.Join("gen.txt"));
  auto ids = ParseIdentities(file);
  ASSERT_TRUE(ids) << ids.error().Message();
  ASSERT_EQ(ids->size(), 1u);
  size_t at = file.find("# public key: ");
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of the searched label, so the text runs from just behind it up to the end of
  // that line.
  std::string want = file.substr(at + 14, file.find('\n', at) - at - 14);
  EXPECT_EQ((*ids)[0].Recipient().String(), want);
}

TEST(AgeKeysTest, MalformedKeysRefused) {
  X25519Identity id = NewIdentity();
  std::string secret = id.String();
  std::string rec = id.Recipient().String();
  std::string lower_secret = base::ToLower(secret);
  std::string flipped = rec;
  // Position 10 lies in the data part, behind the four characters of age1. Both replacement
  // letters are in the alphabet, so only the checksum can give the change away.
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  struct Case {
    std::string Name;
    std::function<bool()> Refused;
  };
  // Several of these are sound Bech32 and must be refused by the key parsers themselves: the
  // lower-case secret for its case, the swapped kinds for their prefix, and the 31-byte key,
  // encoded with a correct checksum, for its length.
  const Case cases[] = {
      {"identity lower case", [&] { return !X25519Identity::Parse(lower_secret); }},
      {"recipient as identity", [&] { return !X25519Identity::Parse(rec); }},
      {"identity as recipient", [&] { return !X25519Recipient::Parse(secret); }},
      {"recipient upper case", [&] { return !X25519Recipient::Parse(base::ToUpper(rec)); }},
      {"recipient bad checksum", [&] { return !X25519Recipient::Parse(flipped); }},
      {"recipient with blank", [&] { return !X25519Recipient::Parse(rec + " "); }},
      {"short key",
       [&] { return !X25519Recipient::Parse(Bech32Encode("age", std::vector<uint8_t>(31, 1))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_TRUE(c.Refused());
  }
  // The secret never shows in the refusal.
  std::string bad_sum = secret;
  // Changes only the last checksum symbol, so the rest of the text is still the real secret when
  // the error is built.
  bad_sum.back() = bad_sum.back() == 'Q' ? 'P' : 'Q';
  auto err = X25519Identity::Parse(bad_sum);
  ASSERT_FALSE(err);
  // The first 16 characters are the fixed AGE-SECRET-KEY-1 prefix; the 20 behind them are key
  // material and must not be echoed.
  EXPECT_EQ(err.error().Message().find(secret.substr(16, 20)), std::string::npos);
}

TEST(AgeKeysTest, IdentityFileLines) {
  X25519Identity a = NewIdentity();
  X25519Identity b = NewIdentity();
  // Accepts comments, empty lines, a CRLF line end and a last line without a newline.
  auto ids = ParseIdentities("# created: now\n\n" + a.String() + "\r\n#x\n" + b.String());
  ASSERT_TRUE(ids) << ids.error().Message();
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[1].Recipient().String(), b.Recipient().String());

  // A line of blanks is not an empty line: it is taken as a key and refused. The reported number
  // counts comment lines too, so it is 3 here.
  auto bad = ParseIdentities("# c\n" + a.String() + "\n  \n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("age: identity file line 3: "))
      << bad.error().Message();
  auto none = ParseIdentities("# only a comment\n\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "age: no identities found");
}

// ---- Round trips -------------------------------------------------------------------------------

TEST(AgeRoundTripTest, ChunkBoundariesBothRecipientTypes) {
  X25519Identity id = NewIdentity();
  const size_t sizes[] = {0, 1, kChunkSize - 1, kChunkSize, kChunkSize + 1, 3 * kChunkSize};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::string plain = Plaintext(n);
    // Payload: nonce, then one 16-byte tag per chunk; a non-empty plaintext that fills its
    // chunks exactly has no extra empty chunk.
    size_t chunks = n == 0 ? 1 : (n + kChunkSize - 1) / kChunkSize;
    std::string c1 = EncryptOrDie(plain, {RecipientOf(id)});
    // From the newline before the dashes: 4 characters for the newline and dashes, a blank, 43
    // unpadded base64 digits for the 32-byte MAC, and the closing newline. The sum is the offset
    // of the first payload byte.
    size_t header = c1.find("\n---") + 4 + 1 + 43 + 1;
    EXPECT_EQ(c1.size(), header + kPayloadNonceBytes + n + 16 * chunks);
    auto p1 = DecryptString(c1, {std::make_shared<X25519Identity>(id)});
    ASSERT_TRUE(p1) << p1.error().Message();
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes of
    // binary data.
    EXPECT_TRUE(*p1 == plain);

    // The low work factor keeps the key derivation quick, as it is repeated for each size.
    std::string c2 = EncryptOrDie(plain, {std::make_shared<ScryptRecipient>("pw", 4)});
    auto p2 = DecryptString(c2, {std::make_shared<ScryptIdentity>("pw")});
    ASSERT_TRUE(p2) << p2.error().Message();
    EXPECT_TRUE(*p2 == plain);
  }
}

TEST(AgeRoundTripTest, SeveralRecipientsAndIdentities) {
  X25519Identity a = NewIdentity();
  X25519Identity b = NewIdentity();
  X25519Identity stranger = NewIdentity();
  std::string cipher = EncryptOrDie("hello", {RecipientOf(a), RecipientOf(b)});
  // The second identity of the list opens the second stanza; a stranger first is skipped.
  auto p = DecryptString(
      cipher, {std::make_shared<X25519Identity>(stranger), std::make_shared<X25519Identity>(b)});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, "hello");

  platform::StringWriter sink;
  auto mixed = Encrypt(sink, {RecipientOf(a), std::make_shared<ScryptRecipient>("pw", 4)});
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(base::Is(mixed.error(), ErrScryptNotAlone));
  // The refusal has to come before any output, or the caller would be left with the start of a
  // file that cannot be finished.
  EXPECT_TRUE(sink.Str().empty());

  auto closed = Encrypt(sink, {RecipientOf(a)});
  ASSERT_TRUE(closed);
  EXPECT_FALSE((*closed)->Close());
  // After Close the last chunk is already sealed, so a further write must fail and not be dropped
  // silently.
  EXPECT_TRUE(base::Is((*closed)->Write("x"), ErrWriterClosed));
}

// ---- The age program ---------------------------------------------------------------------------

class AgeInteropTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return tmp_.Join(name); }
  // Runs the age program with its passphrase prompts answered on a pseudo-terminal.
  int RunWithPassphrase(const std::string& pw, const std::string& args) const {
    // TV_TESTDATA_DIR has to be a string literal, as it is joined with its neighbours at compile
    // time. Only pw is quoted here; the caller quotes what needs it inside args.
    return RunCommand("/usr/bin/python3 " TV_TESTDATA_DIR "/pty_passphrase.py " + Shell(pw) +
                      " age " + args + " 2>/dev/null");
  }
  TempDir tmp_;
};

TEST_F(AgeInteropTest, OursDecryptedByAge) {
  X25519Identity id = NewIdentity();
  WriteFileOrDie(Path("key.txt"), id.String() + "\n");
  // Covers an empty file, one ending on a full chunk and one ending on a short chunk. size_t{0}
  // gives the braced list a single element type, which the loop needs.
  for (size_t n : {size_t{0}, 2 * kChunkSize, 2 * kChunkSize + 5}) {
    SCOPED_TRACE(n);
    std::string plain = Plaintext(n);
    WriteFileOrDie(Path("c.age"), EncryptOrDie(plain, {RecipientOf(id)}));
    // age creates its -o file only once it has output, so stdout is redirected instead.
    ASSERT_EQ(RunCommand("age -d -i " + Shell(Path("key.txt")) + " " + Shell(Path("c.age")) +
                         " > " + Shell(Path("out"))),
              0);
    EXPECT_TRUE(ReadFileOrDie(Path("out")) == plain);
  }

  const std::string pw = "correct horse battery";
  std::string plain = Plaintext(kChunkSize + 3);
  WriteFileOrDie(Path("p.age"), EncryptOrDie(plain, {std::make_shared<ScryptRecipient>(pw, 10)}));
  ASSERT_EQ(RunWithPassphrase(pw, "-d -o " + Shell(Path("pout")) + " " + Shell(Path("p.age"))), 0);
  EXPECT_TRUE(ReadFileOrDie(Path("pout")) == plain);
}

TEST_F(AgeInteropTest, AgeDecryptedByOurs) {
  X25519Identity id = NewIdentity();
  for (size_t n : {size_t{0}, 2 * kChunkSize, 2 * kChunkSize + 5}) {
    SCOPED_TRACE(n);
    std::string plain = Plaintext(n);
    WriteFileOrDie(Path("in"), plain);
    ASSERT_EQ(RunCommand("age -r " + id.Recipient().String() + " -o " + Shell(Path("c.age")) + " " +
                         Shell(Path("in"))),
              0);
    auto got = DecryptString(ReadFileOrDie(Path("c.age")), {std::make_shared<X25519Identity>(id)});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == plain);
  }

  const std::string pw = "correct horse battery";
  std::string plain = Plaintext(1000);
  WriteFileOrDie(Path("in"), plain);
  ASSERT_EQ(RunWithPassphrase(pw, "-p -o " + Shell(Path("p.age")) + " " + Shell(Path("in"))), 0);
  std::string cipher = ReadFileOrDie(Path("p.age"));
  // Confirms that age really took the passphrase route, so that the checks below test a scrypt
  // stanza.
  ASSERT_NE(cipher.find("\n-> scrypt "), std::string::npos);
  auto got = DecryptString(cipher, {std::make_shared<ScryptIdentity>(pw)});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == plain);
  auto wrong = DecryptString(cipher, {std::make_shared<ScryptIdentity>("nope")});
  ASSERT_FALSE(wrong);
  // A wrong passphrase looks like any other identity that cannot open the stanza, so it shares
  // their error.
  EXPECT_TRUE(base::Is(wrong.error(), ErrNoIdentityMatch));
  // age's work factor is above a tighter bound; refused before the work is done.
  auto bounded = DecryptString(cipher, {std::make_shared<ScryptIdentity>(pw, 16)});
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(base::Is(bounded.error(), securewire::ErrResourceLimitExceeded));
}

// ---- Hostile input -----------------------------------------------------------------------------

// A file whose payload is built by hand from the file key: chunk plaintext sizes and "last" flags
// as given.
std::string CraftFile(const X25519Identity& id,
                      const std::vector<std::pair<size_t, bool>>& chunks) {
  FileKey file_key{};
  EXPECT_FALSE(base::RandomFill(file_key));
  auto stanzas = id.Recipient().Wrap(file_key);
  EXPECT_TRUE(stanzas);
  // The header is written for the same file key as the chunks and so carries a matching MAC. A
  // refusal then has to come from the payload layout.
  std::string out = MarshalHeader(*stanzas, file_key);
  std::array<uint8_t, kPayloadNonceBytes> nonce{};
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  const crypto::SecretArray<32> key = PayloadKey(file_key, nonce);
  uint64_t counter = 0;
  for (auto [size, last] : chunks) {
    std::string plain = Plaintext(size);
    auto sealed = crypto::ChaCha20Poly1305Seal(
        key, ChunkNonce(counter++, last),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
    out.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  }
  return out;
}

// Each entry alters one aspect of a good file, so its error shows which layer caught it: header
// syntax and limits, opening a stanza, the header MAC, then the payload. The stanza must open
// before the MAC can be checked, as the MAC key comes from the file key; a changed stanza body
// therefore ends in ErrNoIdentityMatch and not in ErrHeaderMAC.
TEST(AgeHostileTest, RefusedWithTheirErrors) {
  X25519Identity id = NewIdentity();
  auto mine = std::make_shared<X25519Identity>(id);
  const std::string small = EncryptOrDie("short secret", {RecipientOf(id)});
  const std::string big = EncryptOrDie(Plaintext(2 * kChunkSize), {RecipientOf(id)});
  // Both offsets point at the first nonce byte, so the cuts and flips below can be placed relative
  // to it.
  const size_t header_end = small.find("\n---") + 4 + 1 + 43 + 1;
  const size_t big_header_end = big.find("\n---") + 4 + 1 + 43 + 1;
  // Runs from the stanza line to the end of the file; the work factor entry cuts it off before the
  // MAC line to get the whole stanza as the text to replace.
  const std::string share_line = small.substr(small.find("-> X25519"));

  auto flip = [](std::string s, size_t at) {
    s[at] ^= 0x01;
    return s;
  };
  // The last of 43 digits also carries two unused bits, and changing those could be refused as bad
  // base64. The digits picked below lie before it, so the text still decodes, only to other bytes.
  auto swap_b64 = [](std::string s, size_t at) {  // another base64 digit at a full-bits place
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  // Changes the first match only. Without a match the file comes back unaltered, which then
  // decrypts and fails the test.
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    size_t at = s.find(from);
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct Case {
    std::string Name;
    std::string Input;
    base::Error Want;
    IdentityList Ids;
  };
  // The payload of small is 12 bytes of text plus a 16-byte tag. One extra byte there joins the
  // short chunk and breaks its tag, while behind the full last chunk of big it stands apart as
  // trailing data. Cutting big after its first chunk leaves intact data whose chunk is not marked
  // last, hence ErrTruncated. In the short inner chunk entry the two sealed pieces total 116 + 26
  // = 142 bytes, which still fit in one chunk and fail as one.
  const std::vector<Case> cases = {
      {"wrong identity",
       small,
       ErrNoIdentityMatch,
       {std::make_shared<X25519Identity>(NewIdentity())}},
      {"no identities", small, ErrNoIdentityMatch, {}},
      {"empty input", "", ErrTruncated, {mine}},
      {"cut inside header", small.substr(0, 40), ErrTruncated, {mine}},
      {"cut before nonce ends", small.substr(0, header_end + 8), ErrTruncated, {mine}},
      {"no payload chunk", small.substr(0, header_end + kPayloadNonceBytes), ErrTruncated, {mine}},
      {"cut last byte", small.substr(0, small.size() - 1), ErrPayloadAuth, {mine}},
      {"cut at chunk boundary",
       big.substr(0, big_header_end + kPayloadNonceBytes + kEncryptedChunkSize),
       ErrTruncated,
       {mine}},
      {"payload bit flipped", flip(small, small.size() - 20), ErrPayloadAuth, {mine}},
      {"nonce bit flipped", flip(small, header_end), ErrPayloadAuth, {mine}},
      {"bad MAC", swap_b64(small, small.find("\n--- ") + 5), ErrHeaderMAC, {mine}},
      {"stanza body changed", swap_b64(small, small.find("\n---") - 3), ErrNoIdentityMatch, {mine}},
      {"trailing bytes after full final chunk", big + "x", ErrTrailingData, {mine}},
      {"trailing bytes after short final chunk", small + "x", ErrPayloadAuth, {mine}},
      {"empty final chunk after full chunk",
       CraftFile(id, {{kChunkSize, false}, {0, true}}),
       ErrEmptyFinalChunk,
       {mine}},
      {"short inner chunk", CraftFile(id, {{100, false}, {10, true}}), ErrPayloadAuth, {mine}},
      {"wrong version",
       replace(small, "age-encryption.org/v1", "age-encryption.org/v2"),
       ErrMalformedHeader,
       {mine}},
      {"CRLF header", replace(small, "v1\n", "v1\r\n"), ErrMalformedHeader, {mine}},
      {"double blank in stanza",
       replace(small, "-> X25519 ", "-> X25519  "),
       ErrMalformedHeader,
       {mine}},
      {"extra stanza argument",
       replace(small, "-> X25519 ", "-> X25519 a "),
       ErrMalformedHeader,
       {mine}},
      {"long body line",
       replace(small, "\n---", std::string(65, 'A') + "\n\n---"),
       ErrMalformedHeader,
       {mine}},
      {"passphrase stanza beside X25519",
       replace(small, "-> X25519", "-> scrypt AAAAAAAAAAAAAAAAAAAAAA 10\n\n-> X25519"),
       ErrScryptNotAlone,
       {mine}},
      {"passphrase work factor above bound",
       replace(small, share_line.substr(0, share_line.find("\n---")),
               "-> scrypt AAAAAAAAAAAAAAAAAAAAAA 40\n" +
                   base::Base64RawStdEncode(std::string(32, 'x'))),
       securewire::ErrResourceLimitExceeded,
       {std::make_shared<ScryptIdentity>("pw")}},
      {"oversize header",
       replace(small, "\n---", "\n-> grease " + std::string(70000, 'a') + "\n\n---"),
       securewire::ErrResourceLimitExceeded,
       {mine}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = DecryptString(c.Input, c.Ids);
    ASSERT_FALSE(got);
    // base::Is matches the error kind, so added context in the message does not matter.
    EXPECT_TRUE(base::Is(got.error(), c.Want)) << got.error().Message();
  }
}

TEST(AgeHostileTest, HeaderBoundAndUnknownStanzas) {
  X25519Identity id = NewIdentity();
  auto mine = std::make_shared<X25519Identity>(id);
  std::string cipher = EncryptOrDie("x", {RecipientOf(id)});
  // Counts the newline after the MAC, which the limit therefore includes.
  size_t header_end = cipher.find("\n---") + 4 + 1 + 43 + 1;
  // A bound of exactly the header's size passes; one byte less does not.
  EXPECT_TRUE(DecryptString(cipher, {mine}, DecryptLimits{header_end}));
  auto tight = DecryptString(cipher, {mine}, DecryptLimits{header_end - 1});
  ASSERT_FALSE(tight);
  EXPECT_TRUE(base::Is(tight.error(), securewire::ErrResourceLimitExceeded));

  // A stanza of an unknown type is skipped, but it is covered by the MAC: adding it after
  // encryption breaks the header.
  std::string grease = cipher;
  // Inserted behind the newline, so the new stanza sits between the X25519 stanza and the MAC
  // line. The X25519 stanza still opens, which leaves the MAC as the check that fails.
  grease.insert(grease.find("\n---") + 1, "-> grease x y\nAAAA\n");
  auto got = DecryptString(grease, {mine});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrHeaderMAC));
}

}  // namespace
}  // namespace torvelin::age
