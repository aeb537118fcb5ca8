#include "internal/safepath/safepath.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/securewire/errors.h"

namespace torvelin::safepath {
namespace {

using securewire::ErrPathEscapesRoot;
using securewire::ErrUnsafeIdentifier;

// The expected outcome of one name: success (empty reason) or the exact refusal text, which also
// fixes the wrapped security error.
struct Case {
  std::string Name;
  std::string Want;  // "" for accepted
};

void ExpectOutcome(const base::Error& err, const std::string& want) {
  if (want.empty()) {
    EXPECT_FALSE(err) << err.Message();
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), want);
  // Every refusal is one of the two security errors, by identity.
  const base::Error& kind =
      want.ends_with(ErrPathEscapesRoot.Message()) ? ErrPathEscapesRoot : ErrUnsafeIdentifier;
  EXPECT_TRUE(base::Is(err, kind));
  EXPECT_FALSE(
      base::Is(err, kind == ErrPathEscapesRoot ? ErrUnsafeIdentifier : ErrPathEscapesRoot));
}

const std::string kEncoding = "safepath: component encoding or length: security: unsafe identifier";
const std::string kDot = "safepath: dot component: security: path escapes root";
const std::string kSep = "safepath: separator or volume component: security: path escapes root";
const std::string kTrailing = "safepath: windows trailing alias: security: unsafe identifier";
const std::string kControl = "safepath: control character: security: unsafe identifier";
const std::string kReserved = "safepath: windows reserved name: security: unsafe identifier";

TEST(SafepathComponent, Rules) {
  const std::string e_acute = "\xc3\xa9";       // U+00E9, composed
  const std::string e_combining = "e\xcc\x81";  // e + U+0301
  const Case cases[] = {
      {"notes.md", ""},
      {".hidden", ""},
      {"com0", ""},
      {"com10", ""},
      {"console", ""},
      {"lpt", ""},
      {"con.", kTrailing},  // trailing dot is tested before the reserved name
      {"caf" + e_acute, ""},
      {"\xef\xbf\xbe", ""},  // a noncharacter is still valid UTF-8
      // Step 1: encoding and length.
      {"", kEncoding},
      {"caf" + e_combining, kEncoding},
      {"\xff", kEncoding},
      {"\xc0\xae", kEncoding},      // overlong "."
      {"\xed\xa0\x80", kEncoding},  // surrogate
      {"a\xc3", kEncoding},         // truncated sequence
      {"\xe2\x84\xaa", kEncoding},  // KELVIN SIGN normalises to "K"
      // Step 2.
      {".", kDot},
      {"..", kDot},
      {"...", kTrailing},
      // Step 3.
      {"a/b", kSep},
      {"a\\b", kSep},
      {"a:b", kSep},
      {"C:", kSep},
      {"/", kSep},
      // Step 4.
      {"name.", kTrailing},
      {"name ", kTrailing},
      {" name", ""},
      // Step 5.
      {"a\tb", kControl},
      {"a\x7f"
       "b",
       kControl},
      {std::string("a\0b", 3), kControl},
      {"\x1f", kControl},
      {"\xc2\x80", ""},  // U+0080 is not below U+0020
      // Step 6.
      {"con", kReserved},
      {"CON", kReserved},
      {"Con.txt", kReserved},
      {"aux.tar.gz", kReserved},
      {"clock$", kReserved},
      {"COM9", kReserved},
      {"lpt1.log", kReserved},
      {"nul.", kTrailing},
      {"prn x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectOutcome(ValidateStoreComponent(c.Name), c.Want);
  }
}

// Native names are Linux names: only what leaves the folder or cannot name a Linux file is
// refused; the cross-device rules of the store do not apply.
TEST(SafepathComponent, NativeRules) {
  const std::string kNativeSep = "safepath: separator component: security: path escapes root";
  const Case cases[] = {
      {"notes.md", ""},
      {"aux", ""},
      {"con.md", ""},
      {"CON", ""},
      {"v1.", ""},
      {"a:b", ""},
      {"notes:2026-05-29", ""},
      {"x ", ""},
      {"a\\b", ""},
      {"a\tb", ""},
      {"caf"
       "e\xcc\x81",
       ""},                        // not NFC
      {"latin1-\xe9", kEncoding},  // not UTF-8: no record could name it faithfully
      {"...", ""},
      {std::string(255, 'a'), ""},
      {"", kEncoding},
      {std::string(256, 'a'), kEncoding},
      {".", kDot},
      {"..", kDot},
      {"a/b", kNativeSep},
      {"/", kNativeSep},
      {std::string("a\0b", 3), kControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectOutcome(ValidateNativeComponent(c.Name), c.Want);
  }
}

// A name the system creates from outside input keeps the native rules and holds no control
// character, C1 included; every other character stays.
TEST(SafepathComponent, CreatedNativeRules) {
  const Case cases[] = {
      {"my skill", ""},
      {"caf\xc3\xa9", ""},
      {"a:b", ""},
      {"a\nb", kControl},
      {"a\tb", kControl},
      {"tail\x7f", kControl},
      {"c1-\xc2\x85", kControl},
      {"a/b", "safepath: separator component: security: path escapes root"},
      {"..", kDot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectOutcome(ValidateCreatedNativeComponent(c.Name), c.Want);
  }
}

TEST(SafepathComponent, LengthCountsBytes) {
  // U+00E9 is two bytes: 127 of them plus one ASCII byte is 255 bytes.
  std::string multi;
  for (int i = 0; i < 127; ++i) multi += "\xc3\xa9";
  const Case cases[] = {
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), kEncoding},
      {multi + "a", ""},
      {multi + "\xc3\xa9", kEncoding},  // 256 bytes, 128 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name.size());
    ExpectOutcome(ValidateStoreComponent(c.Name), c.Want);
  }
  ExpectOutcome(ValidateComponent("abcd", 3), kEncoding);
  ExpectOutcome(ValidateComponent("abc", 3), "");
}

std::string Segments(int n) {
  std::string s = "a";
  for (int i = 1; i < n; ++i) s += "/a";
  return s;
}

TEST(SafepathArchiveName, Rules) {
  const std::string kArchiveEncoding =
      "safepath: archive name encoding or length: security: unsafe identifier";
  const std::string kAbsolute = "safepath: absolute or platform path: security: path escapes root";
  const std::string kNonCanonical =
      "safepath: non-canonical archive name: security: path escapes root";
  const std::string kTooMany =
      "safepath: too many archive path segments: security: unsafe identifier";
  const std::string kInComponent = "safepath: archive component: ";
  const Case cases[] = {
      {"a/b", ""},
      {"a", ""},
      {"dir/.hidden/file.txt", ""},
      {Segments(64), ""},
      {Segments(65), kTooMany},
      {std::string(1024, 'a'), kInComponent + kEncoding},  // fits the name, not a component
      {std::string(1025, 'a'), kArchiveEncoding},
      {"", kArchiveEncoding},
      {"a/\xff", kArchiveEncoding},
      {"/a", kAbsolute},
      {"//a", kAbsolute},
      {"a\\b", kAbsolute},
      {"a//b", kNonCanonical},
      {"./a", kNonCanonical},
      {"a/", kNonCanonical},
      {"a/./b", kNonCanonical},
      {"a/../b", kNonCanonical},
      {"a/..", kNonCanonical},
      {"../a", kInComponent + kDot},
      {"../../a", kInComponent + kDot},
      {"..", kInComponent + kDot},
      {".", kInComponent + kDot},
      {"x/a\tb", kInComponent + kControl},
      {"x/a\x7f", kInComponent + kControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectOutcome(ValidateArchiveName(c.Name), c.Want);
    ExpectOutcome(ValidateNativeArchiveName(c.Name), c.Want);
  }

  // Names that Linux allows in the agents' folders: the store's archive rule refuses them, the
  // native archives' rule takes them (those archives are unpacked only on this device).
  const Case store_only[] = {
      {"a/e\xcc\x81", kArchiveEncoding},     {"a/b:c", kInComponent + kSep},
      {"x/CON/y", kInComponent + kReserved}, {"x/y./z", kInComponent + kTrailing},
      {"x/y /z", kInComponent + kTrailing},
  };
  for (const Case& c : store_only) {
    SCOPED_TRACE(c.Name);
    ExpectOutcome(ValidateArchiveName(c.Name), c.Want);
    ExpectOutcome(ValidateNativeArchiveName(c.Name), "");
  }
}

TEST(SafepathArchiveName, SegmentRefusalKeepsItsCause) {
  base::Error err = ValidateArchiveName("ok/aux.tar.gz");
  ASSERT_TRUE(err);
  ASSERT_EQ(err.Causes().size(), 1u);
  EXPECT_EQ(err.Causes()[0].Message(), kReserved);
  EXPECT_TRUE(base::Is(err, ErrUnsafeIdentifier));
}

}  // namespace
}  // namespace torvelin::safepath
