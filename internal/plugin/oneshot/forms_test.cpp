/*
 * Runs the text helpers over tables of inputs and expected results: redaction of a secret, the
 * search for a pair of identifiers in free output, two parsers of status lines, and the rules for
 * identifiers and relay addresses. The tests share no state and can run in any order. Error
 * messages are compared whole, so a change of wording in the parsers shows up here as a failure.
 */
#include "internal/plugin/oneshot/forms.h"

#include <gtest/gtest.h>

#include <string>

namespace torvelin::plugin::oneshot {
namespace {

// An empty secret leaves the text unchanged. Matches are taken from left to right and do not
// overlap, so "aaaa" with the secret "aa" gives two replacements, not three.
TEST(OneShotForms, RedactEndsAndLeavesNoToken) {
  struct Case {
    std::string Text, Secret, Want;
  } cases[] = {
      {"tok tok", "tok", "[redacted] [redacted]"},
      {"xtokx", "tok", "x[redacted]x"},
      {"nothing", "", "nothing"},
      // Secrets inside the replacement: each occurrence of the original is replaced once.
      {"d", "d", "[redacted]"},
      {"[redacted]", "redacted", "[[redacted]]"},
      {"aaaa", "aa", "[redacted][redacted]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.Text, c.Secret), c.Want) << c.Text;
}

// The pair counts only with the device first, white space between the two, and a value after both
// keys. In the third case the first device_id is empty, so the result is d2 with a2, not a mix
// with a1. In "device_id=d1account_id=a1" nothing separates the fields, so there is no pair.
TEST(OneShotForms, PairedIDs) {
  struct Case {
    std::string Output;
    std::optional<std::pair<std::string, std::string>> Want;
  } cases[] = {
      {"device_id=d1 account_id=a1", std::pair{"d1", "a1"}},
      {"paired:\n device_id=d1\n\taccount_id=a1 extra", std::pair{"d1", "a1"}},
      {"device_id= account_id=a1 device_id=d2 account_id=a2", std::pair{"d2", "a2"}},
      {"device_id=d1account_id=a1", std::nullopt},
      {"device_id=d1", std::nullopt},
      {"device_id=d1 account_id=", std::nullopt},
      {"account_id=a1 device_id=d1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = FindPairedIDs(c.Output);
    // This has to stop the test on a mismatch: the lines below dereference c.Want whenever got
    // holds a value.
    ASSERT_EQ(got.has_value(), c.Want.has_value()) << c.Output;
    if (got) {
      EXPECT_EQ(got->DeviceID, c.Want->first);
      EXPECT_EQ(got->AccountID, c.Want->second);
    }
  }
}

// The accepted length is 1 to 256 bytes. A hyphen or dot may stand inside an identifier but not at
// its start, which is why "-a" and ".x" fail while "dev+1_x-2.3" passes as part of a longer one.
TEST(OneShotForms, IdentifierRule) {
  EXPECT_TRUE(ValidRemoteID("a"));
  EXPECT_TRUE(ValidRemoteID("user@example.com:dev+1_x-2.3"));
  EXPECT_TRUE(ValidRemoteID(std::string(256, 'z')));
  for (const std::string& bad :
       {std::string(), std::string(257, 'z'), std::string("-a"), std::string("a b"),
        std::string("a/b"), std::string("é"), std::string("a\nb"), std::string(".x")}) {
    EXPECT_FALSE(ValidRemoteID(bad)) << bad;
  }
}

// The value of paired is read without regard to case, spaces around it are dropped, and unknown
// lines are skipped. A repeated field takes its last value, so a0 followed by a1 gives a1, and a
// missing field stays empty.
TEST(OneShotForms, PairingStatusLines) {
  auto st = ParsePairingStatus("paired: TRUE\ndevice_id: d1\nnoise\n");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Paired);
  EXPECT_EQ(st->DeviceID, "d1");
  EXPECT_EQ(st->AccountID, "");
  st = ParsePairingStatus("  paired:  no  \naccount_id: a0\naccount_id:   a1  \n");
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->Paired);
  EXPECT_EQ(st->AccountID, "a1");
  // "paired:yes" has no space after the colon and "paired: " has no value; both are reported just
  // like output with no such field.
  for (const char* none : {"", "paired:yes", "paired: \n", "Paired is yes"}) {
    st = ParsePairingStatus(none);
    ASSERT_FALSE(st.has_value()) << none;
    EXPECT_EQ(st.error().Message(), "plugin --status output has no paired field");
  }
}

// This parser is stricter than ParsePairingStatus: a repeated field is an error even when both
// values are the same.
TEST(OneShotForms, ExistingGenesisStatus) {
  const std::string ok =
      "paired: yes\naccount_id: acct-1\nuser_id: user-1\ndevice_id: dev-1\n"
      "api_base_url: https://relay.example:8443/\nrelay: up\n";
  auto st = ParseExistingGenesisStatus(ok);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->APIBaseURL, "https://relay.example:8443/");
  EXPECT_EQ(st->AccountID, "acct-1");
  EXPECT_EQ(st->UserID, "user-1");
  EXPECT_EQ(st->DeviceID, "dev-1");

  const std::string dup = "authenticated plugin status contains duplicate identity fields";
  const std::string unpaired = "configured remote plugin is not paired";
  const std::string no_user =
      "paired credentials lack an authenticated user identity; refresh or re-pair the device";
  const std::string invalid = "authenticated plugin status contains invalid identity fields";
  // Holds acceptable values for the other fields, so a case built on it fails just for its paired
  // or user_id line. A missing paired line counts as unpaired, and a missing, empty or "(unknown)"
  // user_id gives one and the same error.
  const std::string base = "account_id: a\ndevice_id: d\napi_base_url: https://r.example\n";
  struct Case {
    std::string Output, Want;
  } cases[] = {
      {ok + "account_id: acct-1\n", dup},
      {"paired: yes\npaired: yes\n", dup},
      {"paired: no\nuser_id: u\n" + base, unpaired},
      {"user_id: u\n" + base, unpaired},
      {"paired: yes\nuser_id: (unknown)\n" + base, no_user},
      {"paired: yes\nuser_id:\n" + base, no_user},
      {"paired: yes\n" + base, no_user},
      {"paired: yes\nuser_id: u\naccount_id: a\ndevice_id: d 2\napi_base_url: https://r\n",
       invalid},
      {"paired: yes\nuser_id: u\naccount_id: a\ndevice_id: " + std::string(257, 'd') +
           "\napi_base_url: https://r\n",
       invalid},
      {"paired: yes\nuser_id: u\naccount_id: a\ndevice_id: d\napi_base_url: https://r/v1\n",
       invalid},
  };
  for (const Case& c : cases) {
    auto got = ParseExistingGenesisStatus(c.Output);
    ASSERT_FALSE(got.has_value()) << c.Output;
    EXPECT_EQ(got.error().Message(), c.Want) << c.Output;
  }
}

TEST(OneShotForms, RelayURLRule) {
  for (const char* good :
       {"https://relay.example", "https://relay.example/", "https://relay.example:8443/",
        "https://[::1]:443", "https://10.0.0.1"}) {
    EXPECT_TRUE(ValidRelayAPIBaseURL(good)) << good;
  }
  for (const char* bad :
       {"http://relay.example", "HTTPS://relay.example", "Https://relay.example", "https://",
        "https:///", "https://relay.example//", "https://relay.example/v1",
        "https://user@relay.example", "https://relay.example?x=1", "https://relay.example#f",
        "https://relay.example:", "https://relay.example:99999x", "https://[::1",
        "https:relay.example", "https://relay example", " https://relay.example"}) {
    EXPECT_FALSE(ValidRelayAPIBaseURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace torvelin::plugin::oneshot
