/*
 * Runs release discovery against a local HTTPS server and checks both what it accepts and the
 * exact text of what it refuses. A test sets the route for the latest release path, then calls
 * Refresh, which goes through the real HTTPS client, the release parser and the target rules. The
 * server belongs to the fixture and answers with the newest route it was given, so a test can
 * replace the route and ask again. The last test needs no server and checks the rules of Target
 * directly.
 */
#include "internal/update/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/clock.h"
#include "internal/update/settings.h"
#include "internal/update/test_util.h"

namespace torvelin::update {
namespace {

using test::LatestPath;
using test::OkRoute;
using test::ReleaseJSON;
using ::testing::HasSubstr;

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  // Builds a new ReleaseDiscovery for each call, so a test that must change the client or the
  // address makes its own instead.
  base::Result<Target> Refresh() {
    ReleaseDiscovery d = test::LocalDiscovery(server_);
    return d.Refresh(base::Background(), "stable");
  }
  // The full address asked for, as the error messages quote it.
  std::string Latest() const { return server_.BaseURL() + LatestPath(); }

  testing::HTTPSServer server_;
};

TEST_F(DiscoveryTest, ReadsTheNewestCompleteRelease) {
  server_.SetRoute(LatestPath(), OkRoute(ReleaseJSON("v1.10.0")));
  auto got = Refresh();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Version, "1.10.0");
  // Major times 1000000 plus minor times 1000 plus patch: 1.10.0 gives 1000000 + 10000 + 0 =
  // 1010000. Compared as text, 1.10.0 would sort below 1.9.0.
  EXPECT_EQ(got->Sequence, 1010000u);
  EXPECT_EQ(got->Repo, Repository());
  EXPECT_EQ(got->ReleaseNotesURL, ReleasePagePrefix() + "v1.10.0");
  EXPECT_FALSE(got->Validate());
  auto json = base::EncodeJson(*got);
  ASSERT_TRUE(json.has_value());
  EXPECT_THAT(*json, HasSubstr("{\"schema\":\"torvelin.channel-target/v1\",\"channel\":\"stable\","
                               "\"repository\":"));

  // The listing's headers: media type, API version, user agent; the token only when set.
  std::string seen = server_.WaitForLine("request " + LatestPath());
  EXPECT_THAT(seen, HasSubstr("\"Accept\": \"application/vnd.github+json\""));
  EXPECT_THAT(seen, HasSubstr("\"X-GitHub-Api-Version\": \"2022-11-28\""));
  EXPECT_THAT(seen, HasSubstr("\"User-Agent\": \"torvelin-updater/1\""));
  EXPECT_THAT(seen, ::testing::Not(HasSubstr("Authorization")));
  {
    // A GH_TOKEN of blanks counts as unset, so GITHUB_TOKEN is used. Its blanks and line end are
    // trimmed: a line end left in the value would break the header.
    test::ScopedEnv gh("GH_TOKEN", "  ");
    test::ScopedEnv github("GITHUB_TOKEN", " tok-123 \n");
    ASSERT_TRUE(Refresh().has_value());
    EXPECT_THAT(server_.WaitForLine("request " + LatestPath()),
                HasSubstr("\"Authorization\": \"Bearer tok-123\""));
  }
}

// Each case breaks one rule. A component of 1000 has to be refused because 1.1000.0 would give
// 1000000 + 1000000 = 2000000, the same sequence as 2.0.0. Likewise 0.0.0 would give 0, a value
// that Target::Validate does not accept.
TEST_F(DiscoveryTest, RefusesReleasesThatAreNotCompleteStableReleases) {
  struct Case {
    std::string Body;
    std::string Err;
  } cases[] = {
      {ReleaseJSON("v1.2.3", true), "latest release is draft or prerelease"},
      {ReleaseJSON("v1.2.3", false, true), "latest release is draft or prerelease"},
      {ReleaseJSON("1.2.3"), "release tag \"1.2.3\" is not vMAJOR.MINOR.PATCH"},
      {ReleaseJSON("v1.2.3-rc1"), "release tag \"v1.2.3-rc1\" is not vMAJOR.MINOR.PATCH"},
      {ReleaseJSON("v1.1000.0"),
       "release version \"1.1000.0\" has a component this updater cannot order"},
      {ReleaseJSON("v0.0.0"), "release version \"0.0.0\" has no ordinal position"},
      {ReleaseJSON("v1.2.3", false, false, {"SHA256SUMS"}),
       "release v1.2.3 does not publish SHA256SUMS.sigstore.json"},
      {ReleaseJSON("v1.2.3", false, false,
                   {"SHA256SUMS.sigstore.json", "torvelin.provenance.sigstore.json"}),
       "release v1.2.3 does not publish SHA256SUMS"},
      {"{\"tag_name\": 5}", "parse latest release: "},
      {"not json", "parse latest release: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    server_.SetRoute(LatestPath(), OkRoute(c.Body));
    auto got = Refresh();
    ASSERT_FALSE(got.has_value());
    // Only the start is compared, since after "parse latest release: " comes the JSON parser's own
    // wording.
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.Err));
  }
}

TEST_F(DiscoveryTest, OnlyTheStableChannelIsServed) {
  ReleaseDiscovery d = test::LocalDiscovery(server_);
  auto got = d.Refresh(base::Background(), "beta");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "unsupported update channel \"beta\"");
}

TEST_F(DiscoveryTest, RefusesRedirectsAndFailedAnswers) {
  // Nothing has to listen at the Location: the client reports the redirect as a failure and never
  // connects to it.
  server_.SetRoute(LatestPath(),
                   R"({"status":301,"headers":{"Location":"https://127.0.0.1:1/elsewhere"}})");
  auto got = Refresh();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "fetch latest release: Get \"" + Latest() +
                                       "\": release discovery does not follow redirects");

  server_.SetRoute(LatestPath(), R"({"status":404,"body":"missing"})");
  got = Refresh();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "fetch latest release: GET " + Latest() + ": 404 Not Found");
}

TEST_F(DiscoveryTest, BodyIsBoundedAtOneMebibyte) {
  // A valid record padded with blanks to exactly the bound is read; one byte more is refused.
  std::string route = OkRoute(ReleaseJSON("v1.2.3"));
  // Drops the closing brace of the route's JSON, so that the pad_to field can be added before a
  // new one.
  route.pop_back();
  server_.SetRoute(LatestPath(), route + ",\"pad_to\":1048576}");
  auto got = Refresh();
  ASSERT_TRUE(got.has_value()) << got.error().Message();

  server_.SetRoute(LatestPath(), route + ",\"pad_to\":1048577}");
  got = Refresh();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "fetch latest release: GET " + Latest() + " exceeded 1048576 bytes");

  // Far larger answers are cut at the bound too, without being held whole.
  server_.SetRoute(LatestPath(), route + ",\"pad_to\":33554432}");
  got = Refresh();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("exceeded 1048576 bytes"));
}

TEST_F(DiscoveryTest, SlowAnswerIsCutAtTheTimeLimit) {
  server_.SetRoute(LatestPath(), R"({"hang":true})");
  // Time stands still for the client until the test advances this clock, so the two-minute limit
  // costs no real waiting.
  base::FakeClock clock;
  ReleaseDiscovery d = test::LocalDiscovery(server_);
  d.Client.Clock = &clock;
  base::Result<Target> got;
  std::thread t([&] { got = d.Refresh(base::Background(), "stable"); });
  // The request must have reached the server before the clock moves. If the clock moved first, the
  // client would count its limit from the later time and the join below would never return.
  ASSERT_FALSE(server_.WaitForLine("hang ").empty());
  // The two steps add up to 120 seconds, which reaches the client's time limit and wakes its wait.
  clock.Advance(std::chrono::seconds(119));
  clock.Advance(std::chrono::seconds(1));
  // The thread writes got, so it is read only after the join.
  t.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "fetch latest release: Get \"" + Latest() + "\": context deadline exceeded");
  // The deadline must stay in the error chain under both layers of added text, so that callers can
  // test for it without comparing messages.
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded));
}

TEST_F(DiscoveryTest, VerifiesTheServerCertificate) {
  server_.SetRoute(LatestPath(), OkRoute(ReleaseJSON("v1.2.3")));
  ReleaseDiscovery d = test::LocalDiscovery(server_);
  testing::HTTPSServer stranger;  // a certificate that does not vouch for server_
  d.Client.CABundle = stranger.CertFile();
  auto got = d.Refresh(base::Background(), "stable");
  ASSERT_FALSE(got.has_value());
  // The rest of the message is the TLS library's reason, which differs between builds, so it is
  // not compared.
  EXPECT_THAT(got.error().Message(), HasSubstr("fetch latest release: Get \"" + Latest() + "\": "));

  // Plain HTTP is refused before any connection.
  d = test::LocalDiscovery(server_);
  // The client allows libcurl the https scheme alone, so the address fails by its scheme.
  d.BaseURL = "http://127.0.0.1:1";
  got = d.Refresh(base::Background(), "stable");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("fetch latest release: Get \"http://127.0.0.1:1"));
}

TEST(TargetValidate, RefusesTargetsItDidNotDerive) {
  // The sequence has to match the version: 1.2.3 gives 1000000 + 2000 + 3 = 1002003. The
  // "sequence" case below is off by one.
  Target good = MakeTarget("1.2.3", 1002003);
  EXPECT_FALSE(good.Validate());
  struct Case {
    const char* Name;
    void (*Mutate)(Target&);
    const char* Err;
  } cases[] = {
      {"schema", [](Target& t) { t.Schema = "x"; }, "stable target has invalid fixed identity"},
      {"channel", [](Target& t) { t.Channel = "beta"; },
       "stable target has invalid fixed identity"},
      {"repository", [](Target& t) { t.Repo = "a/b"; }, "stable target has invalid fixed identity"},
      {"version", [](Target& t) { t.Version = "1.2"; }, "stable target has invalid fixed identity"},
      {"zero", [](Target& t) { t.Sequence = 0; }, "stable target has invalid fixed identity"},
      {"sequence", [](Target& t) { t.Sequence = 1002004; },
       "stable target sequence does not match its version"},
      {"notes", [](Target& t) { t.ReleaseNotesURL += "x"; },
       "stable target carries a release-notes URL it did not derive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case changes a fresh copy, so exactly one field is wrong at a time.
    Target t = good;
    c.Mutate(t);
    base::Error err = t.Validate();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.Err);
  }
}

}  // namespace
}  // namespace torvelin::update
