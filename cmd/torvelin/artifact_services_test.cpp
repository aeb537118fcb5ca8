/*
 * Runs the shared command helpers on tables of inputs and compares the exact text, value or error
 * they give. Graph and summary cases work on values built in memory, while the payload, pin and
 * compacted-layer tests write to a store in a temporary directory. Helpers that read input or
 * print get an Invocation on string streams, so a case supplies standard input and reads back the
 * output. Several tables fold success and failure into one string, a failure starting with "error:
 * ".
 */
#include "cmd/torvelin/artifact_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "cmd/torvelin/browse_fixture_test_util.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/tcf/core/ids.h"
#include "testing/temp_dir.h"

namespace torvelin::cli {
namespace {

// Text of exactly 200 bytes comes back unchanged. The 203-byte text keeps 199 bytes, so its note
// counts é, x and y: three characters in four bytes.
TEST(SummarizeTest, CutsOnACharacterBoundaryAndCountsCharactersLeft) {
  const std::string a200(200, 'a');
  struct Case {
    std::string In;
    std::string Want;
  } cases[] = {
      {a200, a200},
      {a200 + "b", a200 + "...(1 more chars; use --full to see all)"},
      // "é" (2 bytes) straddles byte 200: it is left out whole, and counts as one character.
      {std::string(199, 'a') + "\u00e9xy",
       std::string(199, 'a') + "...(3 more chars; use --full to see all)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Summarize(c.In, 200), c.Want);
}

// One event of a graph case; the hash is the event's name padded so that its first eight
// characters are easy to read in the goldens.
tcf::Event GraphEvent(std::string type, std::string id, std::string branch, std::string hash) {
  tcf::Event ev;
  ev.Type = std::move(type);
  ev.EventID = std::move(id);
  ev.Branch = std::move(branch);
  ev.Hash = std::move(hash);
  // The nanoseconds must not show: the goldens end at 09:15:02Z, so printing the fraction would
  // fail them.
  ev.Timestamp = base::Time::Date(2025, 3, 14, 9, 15, 2, 123456789);
  return ev;
}

// The event sits on the new branch, while source and parent name where it split off: alt from main
// at 22222222bb gives the label "alt ← main/22222222".
tcf::Event GraphFork(std::string branch, std::string source, std::string parent, std::string hash) {
  tcf::Event ev = GraphEvent(tcf::kEventTypeFork, "f", std::move(branch), std::move(hash));
  ev.ForkSourceBranch = std::move(source);
  ev.ParentHash = std::move(parent);
  return ev;
}

// The event's own branch stays empty, which the renderer reads as main, so the merge lands on lane
// 0 and from names the lane at the connector's other end.
tcf::Event GraphMerge(std::string from, std::string from_hash, std::string strategy,
                      std::string hash) {
  tcf::Event ev = GraphEvent(tcf::kEventTypeMerge, "m", "", std::move(hash));
  ev.MergeFromBranch = std::move(from);
  ev.MergeFromHash = std::move(from_hash);
  ev.MergeStrategy = std::move(strategy);
  return ev;
}

// Each lane takes two columns, and a row is as wide as the final number of lanes. Lanes left of
// the event's own show a bar; lanes right of it stay blank, even if they appeared earlier. With
// four lanes the long connector is "| ", "--", "--", "| ", so trailing spaces are part of the
// expected text.
TEST(RenderGraphTest, Goldens) {
  const std::string t = "2025-03-14T09:15:02Z";
  // A label of exactly 60 bytes, and the same label one byte longer.
  const std::string id51(51, 'x');
  // "é" at bytes 58 and 59 of a 62-byte label: the cut moves back before it.
  const std::string id49e = std::string(49, 'y') + "\u00e9" + "zz";
  // 11:15:02 at +02:00 is the same instant as 09:15:02Z; the row must print the stored offset and
  // not convert to UTC. The ten-character hash is cut to eight, while the short "b2" is printed
  // without padding.
  tcf::Event plus2 = GraphEvent("update", "e1", "", "a1a1a1a1a1");
  plus2.Timestamp = base::Time::Date(2025, 3, 14, 11, 15, 2, 0, 2 * 3600);
  struct Case {
    std::string Name;
    std::vector<tcf::Event> Events;
    std::string Want;
  } cases[] = {
      {"no events", {}, "\nBranches: main\n"},
      {"worked example",
       {GraphEvent("create", "c1", "", "11111111aa"),
        GraphEvent("update", "u1", "main", "22222222bb"),
        GraphFork("alt", "main", "22222222bb", "33333333cc"),
        GraphEvent("update", "u2", "alt", "44444444dd"),
        GraphMerge("alt", "44444444dd", "ours", "55555555ee")},
       "*   11111111  " + t +
           "  [create] c1\n"
           "*   22222222  " +
           t +
           "  [update] u1\n"
           "| * 33333333  " +
           t +
           "  [fork] alt \u2190 main/22222222\n"
           "| | \n"
           "| * 44444444  " +
           t +
           "  [update] u2\n"
           "*   55555555  " +
           t +
           "  [merge] main \u2190 alt/44444444 (ours)\n"
           "| | \n"
           "\nBranches: main, alt\n"},
      {"all on main, stored offset kept",
       {plus2, GraphEvent("update", "e2", "", "b2")},
       "* a1a1a1a1  2025-03-14T11:15:02+02:00  [update] e1\n"
       "* b2  " +
           t +
           "  [update] e2\n"
           "\nBranches: main\n"},
      // Lanes stay where they first appeared; a fork from lane 0 into lane 3 bridges 1 and 2.
      {"fixed lanes and a long connector",
       {GraphEvent("update", "a", "b1", "aaaaaaaa"), GraphEvent("update", "b", "b2", "bbbbbbbb"),
        GraphFork("b3", "", "aaaaaaaa", "cccccccc"), GraphEvent("update", "d", "b2", "dddddddd")},
       "| *     aaaaaaaa  " + t +
           "  [update] a\n"
           "| | *   bbbbbbbb  " +
           t +
           "  [update] b\n"
           "| | | * cccccccc  " +
           t +
           "  [fork] b3 \u2190 /aaaaaaaa\n"
           "| ----| \n"
           "| | *   dddddddd  " +
           t +
           "  [update] d\n"
           "\nBranches: main, b1, b2, b3\n"},
      // No source branch: "?" and no connector; a source with no lane of its own: lane 0.
      {"merge without a source, fork from an unseen branch",
       {GraphEvent("update", "a", "side", "aaaaaaaa"), GraphMerge("", "abc", "theirs", "bbbbbbbb"),
        GraphFork("side", "gone", "abc", "cccccccc")},
       "| * aaaaaaaa  " + t +
           "  [update] a\n"
           "*   bbbbbbbb  " +
           t +
           "  [merge] main \u2190 ?/abc (theirs)\n"
           "| * cccccccc  " +
           t +
           "  [fork] side \u2190 gone/abc\n"
           "| | \n"
           "\nBranches: main, side\n"},
      {"labels at and past 60 bytes",
       {GraphEvent("update", id51, "", "aaaaaaaa"),
        GraphEvent("update", id51 + "x", "", "bbbbbbbb"),
        GraphEvent("update", id49e, "", "cccccccc")},
       "* aaaaaaaa  " + t + "  [update] " + id51 +
           "\n"
           "* bbbbbbbb  " +
           t + "  [update] " + id51.substr(0, 50) +
           "\u2026\n"
           "* cccccccc  " +
           t + "  [update] " + std::string(49, 'y') +
           "\u2026\n"
           "\nBranches: main\n"},
  };
  // In the label case the prefix "[update] " takes nine bytes, so 51 more make 60 and the label
  // stays whole. At 61 bytes, 59 are kept and an ellipsis follows; where a two-byte character
  // straddles that point, only 58 are kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ostringstream out;
    EXPECT_FALSE(RenderGraph(out, c.Events));
    EXPECT_EQ(out.str(), c.Want);
  }
}

TEST(PromptForHeadIndexTest, ReadsOneAnswer) {
  // The first head has a preview and the second only a content hash, which the listing then shows
  // in the preview's place. The > marks the entry an empty answer picks.
  std::vector<conflicts::Head> heads(2);
  heads[0].SourceAgent = "codex";
  heads[0].PayloadPreview = "first";
  heads[1].SourceAgent = "claude-code";
  heads[1].ContentSHA256 = "abc123";
  struct Case {
    std::string Input;
    int Want;  // -1: the error below
    std::string Err;
  } cases[] = {
      {"", 0, ""},
      {"\n", 0, ""},
      {"2\n", 1, ""},
      {"x\n", -1, "invalid selection \"x\""},
      {"3\n", -1, "selection 3 out of range [1, 2]"},
      {"0\n", -1, "selection 0 out of range [1, 2]"},
  };
  // Answers count from one and results from zero: "2" gives index 1, and with two heads "0" is as
  // much out of range as "3".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Input);
    Command cmd("x", "x");
    std::istringstream in(c.Input);
    std::ostringstream out, err;
    Invocation inv{cmd, {}, in, out, err};
    auto got = PromptForHeadIndex(inv, heads);
    // The output is the same for good and bad answers: one listing and one prompt, so a refused
    // answer is not asked for again.
    EXPECT_EQ(out.str(),
              "Which head should become canonical?\n> 1) codex  first\n  2) claude-code  abc123\n"
              "Pick [1]: ");
    if (c.Want >= 0) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, static_cast<size_t>(c.Want));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.Err);
    }
  }
}

base::RawJSON Tool(const std::string& format, const std::string& content) {
  return *tcf::EncodePayload(tcf::ToolPayload{format, content});
}

// Names, body and format come from the newest event alone; references of older events count
// for nothing once the newest is no tool payload or is empty.
TEST(ToolPayloadTest, SecretNamesBodyAndFormatOfTheNewestEvent) {
  torvelin::testing::TempDir dir;
  tcf::Store store(dir.Join("store"));
  ASSERT_FALSE(store.Init());
  // B is referenced twice and before A, so the expected A, B holds only if names are both
  // deduplicated and sorted.
  const std::string refs = R"({"env":{"A":"${secret:B}","B":"${secret:A}","C":"${secret:B}"}})";
  struct Case {
    std::string Name;
    std::vector<base::RawJSON> Payloads;  // appended in order
    std::vector<std::string> Names;
    std::string Body;
    std::string Format;
  } cases[] = {
      {"each name once, sorted", {Tool(tcf::kFormatMCPV1, refs)}, {"A", "B"}, refs, "tcf.mcp.v1"},
      {"an empty name is no reference, a name may hold spaces",
       {Tool("json", "${secret:} ${secret:my key} ${secret:}x} ${secret:open")},
       {"my key"},
       "${secret:} ${secret:my key} ${secret:}x} ${secret:open",
       "json"},
      {"newest is no tool payload",
       {Tool(tcf::kFormatMCPV1, refs), base::RawJSON("\"plain\"")},
       {},
       "",
       "(unknown)"},
      {"newest is empty", {Tool(tcf::kFormatMCPV1, refs), Tool("", "")}, {}, "", "(unknown)"},
      {"no event log", {}, {}, "", "(unknown)"},
  };
  // Both counters run on across the cases because they share one store: artifacts take IDs from 1
  // and events from 0x1001, so no ID repeats.
  int n = 0;
  int event_n = 0x1000;
  // In the second case "${secret:}x}" ends at its first closing brace and so has an empty name,
  // and "${secret:open" never closes; only "my key" is left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string id = testutil::FixtureID(++n);
    tcf::Artifact a = testutil::FixtureRecord(id, tcf::kKindTool, "mcp", 0);
    // Written for the case without payloads too: there the record exists but no event is appended.
    ASSERT_FALSE(store.WriteArtifact(a));
    // Empty until the first append, which makes that event a create without a parent; later ones
    // are updates chained by hash.
    std::string parent;
    for (const base::RawJSON& payload : c.Payloads) {
      tcf::Event ev = testutil::FixtureEvent(
          id, ++event_n, parent.empty() ? tcf::kEventTypeCreate : tcf::kEventTypeUpdate, 1, "codex",
          payload, parent);
      // The hash has to come from the stored copy, since ev was built without one.
      parent = testutil::FixtureAppend(store, tcf::kKindTool, ev).Hash;
    }
    // A log that cannot be read becomes an empty list, for which the two Current helpers give
    // their fallbacks; ExtractSecretNames gets the store instead.
    const std::vector<tcf::Event> events =
        store.ReadEvents(tcf::kKindTool, id).value_or(std::vector<tcf::Event>{});
    EXPECT_EQ(ExtractSecretNames(store, a), c.Names);
    EXPECT_EQ(CurrentFormat(events), c.Format);
    EXPECT_EQ(CurrentPayloadBody(events), c.Body);
  }
}

// The value sources of secret set and rotate, in their order, with the size limit a bundle
// restore sets for one secret.
TEST(ResolveSecretValueTest, SourcesInOrderAndTheSizeLimit) {
  torvelin::testing::TempDir dir;
  // 16 times 2^20 is 16777216, the byte count in the message below. A value of exactly this size
  // is still accepted.
  const size_t limit = 16u << 20;
  const std::string too_large =
      "secret value is larger than 16 MiB (16777216 bytes), the most a bundle restore accepts "
      "for one secret";
  const std::string with_lf = dir.Join("with-lf"), empty = dir.Join("empty"), big = dir.Join("big"),
                    missing = dir.Join("missing");
  torvelin::testing::WriteFileOrDie(with_lf, "from file\n");
  torvelin::testing::WriteFileOrDie(empty, "");
  torvelin::testing::WriteFileOrDie(big, std::string(limit + 1, 'f'));
  // An empty file gives an empty value and succeeds, whereas empty standard input is an error. The
  // empty-file case would therefore fail if the helper fell through to standard input.
  struct Case {
    std::string Name;
    std::string Value, FromFile, Stdin;
    std::string Want;  // the value, or the error after "error: "
  } cases[] = {
      {"--value wins, the file is not read", "v", missing, "in\n", "v"},
      {"the file verbatim", "", with_lf, "in\n", "from file\n"},
      {"an empty file", "", empty, "", ""},
      {"a file that cannot be read", "", missing, "",
       "error: --from-file: open " + missing + ": no such file or directory"},
      {"piped CRLF keeps the CR", "", "", "abc\r\n", "abc\r"},
      {"one line feed removed, only one", "", "", "abc\n\n", "abc\n"},
      {"piped without a line feed", "", "", "abc", "abc"},
      {"a lone line feed", "", "", "\n", "error: read stdin: empty value"},
      {"nothing piped", "", "", "", "error: read stdin: empty value"},
      {"--value at the limit", std::string(limit, 'v'), "", "", std::string(limit, 'v')},
      {"--value past the limit", std::string(limit + 1, 'v'), "", "", "error: " + too_large},
      {"a file past the limit", "", big, "", "error: " + too_large},
      {"piped at the limit with its line feed", "", "", std::string(limit, 'p') + "\n",
       std::string(limit, 'p')},
      {"piped past the limit", "", "", std::string(limit + 1, 'p') + "\n", "error: " + too_large},
  };
  // At the limit the pipe delivers 16777217 bytes, but the final line feed is not part of the
  // value, so it passes. One more p makes the value itself too large.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Command cmd("set", "set");
    std::istringstream in(c.Stdin);
    std::ostringstream out, err;
    Invocation inv{cmd, {}, in, out, err};
    auto got = ResolveSecretValue(inv, c.Value, c.FromFile);
    const std::string shown = got ? *got : "error: " + got.error().Message();
    // A plain EXPECT_EQ would print both strings on a mismatch, and some are 16 MiB long; this
    // shows at most 200 bytes.
    EXPECT_TRUE(shown == c.Want) << shown.substr(0, 200);
    EXPECT_EQ(err.str(), "");  // no prompt for piped input
  }
}

// The configured pin tags decide what --tag may name; without --tag the first of them, or
// "pinned" whenever there is none to take.
TEST(ResolvePinTagTest, ConfiguredTagsShippedEmptyAndBrokenConfig) {
  torvelin::testing::TempDir dir;
  // The system file is never written, and an empty user_file leaves the user file out as well, so
  // then neither path supplies settings.
  const auto flags_with = [&](const std::string& name, const std::string& user_file) {
    ConfigFlags f;
    f.SystemPath = dir.Join("none-system.toml");
    f.UserPath = dir.Join(name + ".toml");
    if (!user_file.empty()) torvelin::testing::WriteFileOrDie(f.UserPath, user_file);
    return f;
  };
  const ConfigFlags shipped = flags_with("shipped", "");
  // An explicit empty list is not the same as no file: even "pinned" is refused when named, yet an
  // empty tag still resolves to it.
  const ConfigFlags empty = flags_with("empty", "[retention]\npin_tags = []\n");
  const ConfigFlags broken = flags_with("broken", "[retention\npin_tags = \n");
  struct Case {
    const ConfigFlags* Flags;
    std::string Tag;
    std::string Want;  // the tag, or the error after "error: "
  } cases[] = {
      {&shipped, "", "pinned"},
      {&shipped, "keep-forever", "keep-forever"},
      {&shipped, "Pinned",
       "error: --tag \"Pinned\" is not a configured retention pin tag (configured: [pinned "
       "keep-forever])"},
      {&empty, "", "pinned"},
      {&empty, "pinned",
       "error: --tag \"pinned\" is not a configured retention pin tag (configured: [])"},
      {&broken, "", "pinned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Flags->UserPath + " " + c.Tag);
    auto got = ResolvePinTag(*c.Flags, c.Tag);
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.Want);
  }
  // Without a tag the broken file was passed over above and gave "pinned". A named tag must be
  // checked against the configured list, so here the load failure has to surface.
  auto refused = ResolvePinTag(broken, "pinned");
  ASSERT_FALSE(refused);
  const base::Error cause = LoadConfig(broken).error();
  EXPECT_EQ(refused.error().Message(),
            "resolve retention config to validate --tag: " + cause.Message());
}

// pin and unpin through the record's locked update; the tag must be a configured pin tag.
TEST(RunPinTest, PinsOnceAndUnpinsEveryCopy) {
  torvelin::testing::TempDir dir;
  const std::string root = dir.Join("store");
  testutil::BrowseFixture f = testutil::BuildBrowseFixture(root);
  ConfigFlags cfg;
  cfg.SystemPath = dir.Join("none-system.toml");
  cfg.UserPath = dir.Join("none-user.toml");
  // Replaces the default list, so "hold" is now the tag used when none is given.
  cfg.ConfigSet = {"retention.pin_tags=[hold, keep-forever]"};
  EXPECT_EQ(PinTag(cfg), "hold");
  EXPECT_EQ(ResolvePinTag(cfg, "other").error().Message(),
            "--tag \"other\" is not a configured retention pin tag (configured: [hold "
            "keep-forever])");
  // Each call gets fresh streams, so the returned text belongs to that call alone; only the store
  // carries state from one call to the next.
  auto run = [&](const std::string& tag, bool pin) {
    Command cmd("pin", "pin");
    std::istringstream in;
    std::ostringstream out, err;
    Invocation inv{cmd, {}, in, out, err};
    base::Error e = RunPin(inv, root, tag, cfg, f.Skill, pin);
    return e ? "error: " + e.Message() : out.str();
  };
  // The order matters, as each call starts from the tags the earlier ones left. The empty tag
  // resolves to "hold", so pinning "hold" next changes nothing, and "keep-forever" is then added
  // beside it.
  EXPECT_EQ(run("", true), "pinned " + f.Skill + " (kind skill, tag \"hold\")\n");
  EXPECT_EQ(run("hold", true), "skill " + f.Skill + " already pinned (no-op)\n");
  EXPECT_EQ(run("keep-forever", true),
            "pinned " + f.Skill + " (kind skill, tag \"keep-forever\")\n");
  tcf::Store store(root);
  EXPECT_EQ(store.ReadArtifact(tcf::kKindSkill, f.Skill)->Tags,
            (std::vector<std::string>{"hold", "keep-forever"}));
  EXPECT_EQ(run("hold", false), "unpinned " + f.Skill + " (kind skill, tag \"hold\")\n");
  EXPECT_EQ(run("hold", false), "skill " + f.Skill + " already unpinned (no-op)\n");
  EXPECT_EQ(store.ReadArtifact(tcf::kKindSkill, f.Skill)->Tags,
            std::vector<std::string>{"keep-forever"});
}

// A pin is a tag on the record of the first kind that has the ID, nothing more: the log, the
// head, the count and updatedAt stay as they were, and a later kind's record is not looked at.
TEST(RunPinTest, PinsTheFirstKindOnlyAndLeavesItsHistoryAlone) {
  torvelin::testing::TempDir dir;
  const std::string root = dir.Join("store");
  testutil::BrowseFixture f = testutil::BuildBrowseFixture(root);
  tcf::Store store(root);
  // A skill record under the memory's ID. Memory comes before skill in the search order, so this
  // twin must keep its empty tag list.
  ASSERT_FALSE(store.WriteArtifact(testutil::FixtureRecord(f.Memory, tcf::kKindSkill, "twin", 9)));
  const tcf::Artifact before = *store.ReadArtifact(tcf::kKindMemory, f.Memory);
  const std::string log_path = root + "/" + tcf::EventsRel(tcf::kKindMemory, f.Memory);
  // Raw bytes and not parsed events, so even a rewrite that kept the events equal would show.
  const std::string log_before = torvelin::testing::ReadFileOrDie(log_path);
  ConfigFlags cfg;
  cfg.SystemPath = dir.Join("none-system.toml");
  cfg.UserPath = dir.Join("none-user.toml");
  Command cmd("pin", "pin");
  std::istringstream in;
  std::ostringstream out, err;
  Invocation inv{cmd, {}, in, out, err};
  ASSERT_FALSE(RunPin(inv, root, "", cfg, f.Memory, true));
  EXPECT_EQ(out.str(), "pinned " + f.Memory + " (kind memory, tag \"pinned\")\n");

  const tcf::Artifact after = *store.ReadArtifact(tcf::kKindMemory, f.Memory);
  EXPECT_EQ(after.Tags, std::vector<std::string>{"pinned"});
  EXPECT_EQ(after.HeadEventHash, before.HeadEventHash);
  EXPECT_EQ(after.EventCount, before.EventCount);
  EXPECT_EQ(after.BranchHeads, before.BranchHeads);
  EXPECT_EQ(base::FormatRFC3339(after.UpdatedAt), base::FormatRFC3339(before.UpdatedAt));
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(log_path), log_before);
  EXPECT_TRUE(store.ReadArtifact(tcf::kKindSkill, f.Memory)->Tags.empty());
}

TEST(FindCompactedEventTest, FindsOnlyEventsTheActiveLogNoLongerHolds) {
  torvelin::testing::TempDir dir;
  const std::string root = dir.Join("store");
  testutil::BrowseFixture f = testutil::BuildBrowseFixture(root);
  tcf::Store store(root);
  // One pass is limited to the conversation, the other searches every artifact. Event 0 is the one
  // the fixture moved out of the active log; event 1 is the first still in it.
  for (const std::string& scope : {f.Conversation, std::string()}) {
    // The outer result tells whether the lookup worked, the inner optional whether it found an
    // event.
    auto got = FindCompactedEvent(store, f.ConversationEvents[0].EventID, scope);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Hash, f.ConversationEvents[0].Hash);
    auto active = FindCompactedEvent(store, f.ConversationEvents[1].EventID, scope);
    ASSERT_TRUE(active.has_value());
    EXPECT_FALSE(active->has_value());
  }
  // An artifact ID that names nothing valid finds nothing, without an error.
  auto invalid = FindCompactedEvent(store, f.ConversationEvents[0].EventID, "../not-an-id");
  ASSERT_TRUE(invalid.has_value()) << invalid.error().Message();
  EXPECT_FALSE(invalid->has_value());

  // The same event ID compacted under a memory too: without an artifact the earlier kind wins.
  tcf::Event twin = f.ConversationEvents[0];
  // The event ID and hash stay those of the conversation's first event, so only ArtifactID tells
  // the two copies apart in the checks below.
  twin.ArtifactID = f.Memory2;
  const std::string gz = root + "/" + tcf::CompactedRel(tcf::kKindMemory, f.Memory2);
  ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(gz), 0700));
  torvelin::testing::WriteFileOrDie(gz + ".plain", *base::EncodeJson(twin) + "\n");
  // gzip adds .gz to the name of its input, hence the rename from ".plain.gz". With && the status
  // is 0 only if both commands succeed.
  ASSERT_EQ(
      std::system(("gzip -n '" + gz + ".plain' && mv '" + gz + ".plain.gz' '" + gz + "'").c_str()),
      0);
  ::chmod(gz.c_str(), 0600);
  auto first = FindCompactedEvent(store, twin.EventID, "");
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->ArtifactID, f.Memory2);
  auto scoped = FindCompactedEvent(store, twin.EventID, f.Conversation);
  ASSERT_TRUE(scoped.has_value() && scoped->has_value());
  EXPECT_EQ((*scoped)->ArtifactID, f.Conversation);
}

}  // namespace
}  // namespace torvelin::cli
