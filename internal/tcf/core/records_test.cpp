/*
 * Pins the exact JSON and error texts of the canonical records, along with the rules for kinds,
 * attached conversations and the newest payload format. Expected JSON is compared as whole
 * strings, so a change to a field's name, position or omission flag in the header makes these
 * tests fail. Round trips encode a filled record, decode the text and encode it again, which shows
 * that reading loses nothing that writing produced. The payload tests build small events through
 * WithPayload, whose fixed event id "ev" reappears in the expected decode errors.
 */
#include "internal/tcf/core/records.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/securewire/errors.h"

namespace torvelin::tcf {
namespace {

using base::RawJSON;
using base::Time;

// KindDir answers for any text while ValidateKind accepts only exact kinds, so the invalid rows
// still expect a directory. "memories" gains another "s" because only "memory" is special, and
// "tool " fails because nothing is trimmed.
TEST(Kinds, DirectoryNamesAndValidation) {
  struct Case {
    std::string Kind;
    std::string Dir;
    bool Valid;
  } cases[] = {
      {"memory", "memories", true},
      {"skill", "skills", true},
      {"tool", "tools", true},
      {"conversation", "conversations", true},
      {"memories", "memoriess", false},
      {"Memory", "Memorys", false},
      {"", "s", false},
      {"tool ", "tool s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind);
    EXPECT_EQ(KindDir(c.Kind), c.Dir);
    base::Error err = ValidateKind(c.Kind);
    EXPECT_EQ(err.Ok(), c.Valid);
    // The text and the sentinel are both checked: callers may test the wrapped error with
    // base::Is, which a matching message alone would not guarantee.
    if (!c.Valid) {
      EXPECT_EQ(err.Message(), "tcf: kind: security: unsafe identifier");
      EXPECT_TRUE(base::Is(err, securewire::ErrUnsafeIdentifier));
    }
  }
}

// CreatedAt is left unset on purpose: a zero time is still written, as year 1, and so is the empty
// head hash. Members flagged kOmitEmpty, such as the zero event count, disappear.
TEST(ArtifactRecord, LeavesOutEmptyMembersButNeverTimesOrHead) {
  Artifact a;
  a.TcfSchemaVersion = kArtifactSchemaVersion;
  a.ArtifactID = "01890a5d-ac96-774b-bcce-b302099a8057";
  a.Kind = kKindMemory;
  a.Scope = kScopeGlobal;
  a.Name = "CLAUDE.md";
  a.UpdatedAt = Time::Unix(1700000000, 0);
  auto json = base::EncodeJson(a, {.Indent = true});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({
  "tcfSchemaVersion": "1.0",
  "artifactId": "01890a5d-ac96-774b-bcce-b302099a8057",
  "kind": "memory",
  "scope": "global",
  "name": "CLAUDE.md",
  "createdAt": "0001-01-01T00:00:00Z",
  "updatedAt": "2023-11-14T22:13:20Z",
  "headEventHash": ""
})");
}

TEST(ArtifactRecord, WritesEveryMemberInOrderAndReadsItBack) {
  Artifact a;
  a.TcfSchemaVersion = kArtifactSchemaVersion;
  a.ArtifactID = "id";
  a.Kind = kKindConversation;
  a.Scope = kScopeProject;
  a.NamespaceID = "ns";
  a.Name = "n";
  a.SourcePath = "/p<&>";
  // One nanosecond needs all nine fraction digits, while the 120000000 ns below shortens to .12
  // because trailing zeros are dropped.
  a.CreatedAt = Time::Unix(1700000000, 1);
  a.UpdatedAt = Time::Unix(1700000000, 120000000);
  a.RemoteOriginDeviceID = "dev";
  a.RemoteSourceAgent = "codex";
  a.HeadEventHash = "h";
  // The largest uint64_t value: a codec that went through a double or a signed integer would not
  // return these digits.
  a.EventCount = 18446744073709551615u;
  a.Tombstoned = true;
  a.Tags = {"keep-forever", "pinned"};
  // The trailing false leaves no member in the expected project object.
  a.Project = project::ProjectInfo{"github.com/x/y", "/src/y", "git", false};
  // Given out of order: std::map sorts keys by byte value, so the capital in "B0" puts it before
  // "b1" and "main".
  a.BranchHeads = {{"main", "h"}, {"b1", "h1"}, {"B0", "h0"}};
  a.MaterializedBranchByAgent = {{"codex", "b1"}};
  a.SyncedAgents = {"claude-code", "codex"};
  const std::string want = R"({
  "tcfSchemaVersion": "1.0",
  "artifactId": "id",
  "kind": "conversation",
  "scope": "project",
  "namespaceId": "ns",
  "name": "n",
  "sourcePath": "/p\u003c\u0026\u003e",
  "createdAt": "2023-11-14T22:13:20.000000001Z",
  "updatedAt": "2023-11-14T22:13:20.12Z",
  "remoteOriginDeviceId": "dev",
  "remoteSourceAgent": "codex",
  "headEventHash": "h",
  "eventCount": 18446744073709551615,
  "tombstoned": true,
  "tags": [
    "keep-forever",
    "pinned"
  ],
  "project": {
    "id": "github.com/x/y",
    "path": "/src/y",
    "vcs": "git"
  },
  "branchHeads": {
    "B0": "h0",
    "b1": "h1",
    "main": "h"
  },
  "materializedBranchByAgent": {
    "codex": "b1"
  },
  "syncedAgents": [
    "claude-code",
    "codex"
  ]
})";
  auto json = base::EncodeJson(a, {.Indent = true});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, want);

  Artifact back;
  ASSERT_TRUE(base::DecodeJson(want, &back).Ok());
  // Artifact has no operator==, so equality is shown by encoding the decoded record again and
  // comparing texts.
  EXPECT_EQ(*base::EncodeJson(back, {.Indent = true}), want);
  ASSERT_TRUE(back.Project.has_value());
  EXPECT_EQ(*back.Project, *a.Project);
}

// Unknown members are skipped whatever their shape, here an object and a boolean, and an absent
// project stays nullopt rather than becoming an empty record.
TEST(ArtifactRecord, ReadsLeniently) {
  Artifact a;
  ASSERT_TRUE(base::DecodeJson(
                  R"({"artifactId":"x","future":{"k":[1]},"KIND":"skill","ephemeral":true})", &a)
                  .Ok());
  EXPECT_EQ(a.ArtifactID, "x");
  EXPECT_EQ(a.Kind, kKindSkill);  // keys match without regard to case
  EXPECT_FALSE(a.Project.has_value());

  Artifact bad;
  // A quoted number is not converted and a single string is not taken as a one-element list; both
  // fail the decode.
  EXPECT_FALSE(base::DecodeJson(R"({"eventCount":"3"})", &bad).Ok());
  EXPECT_FALSE(base::DecodeJson(R"({"tags":"pinned"})", &bad).Ok());
}

// Builds the least an event needs for decoding. The payload text is stored unchecked, so callers
// can pass empty, null or mistyped JSON.
Event WithPayload(const std::string& type, const std::string& payload) {
  Event e;
  e.EventID = "ev";
  e.Type = type;
  e.Payload = RawJSON{payload};
  return e;
}

// Two entries and two attachments cover both sides of the omission flags: the turn leaves out the
// members it does not set, while the call fills nearly all of them.
TEST(Payloads, EncodeCompactlyWithoutInMemoryData) {
  ConversationPayload p;
  p.Format = kFormatConversationV1;
  ConversationEvent turn;
  turn.Type = "turn";
  turn.Timestamp = Time::Unix(1700000000, 0);
  turn.Role = "user";
  turn.Content = {ContentBlock{"text", "hi <b>", ""}};
  ConversationEvent call;
  call.Type = "tool_call";
  call.CallID = "c1";
  call.ToolName = "grep";
  // Raw members are compacted on encoding: the spaces here and in "[1, 2]" are gone from the
  // expected text.
  call.Input = RawJSON{R"( { "q" : "x" } )"};
  call.IsError = true;
  call.Tags = {"t"};
  call.NativeExtras = RawJSON{"[1, 2]"};
  call.BranchID = "br";
  call.SourceEventID = "src";
  call.MergedBranchIDs = {"m1"};
  call.SnapshotState = "s";
  p.Events = {turn, call};
  Attachment kept;
  kept.Kind = "image";
  kept.MimeType = "image/png";
  kept.ContentHash = "c0";
  kept.Bytes = 3;
  // Data has no entry in the field table, so these three bytes do not reach the JSON; only the
  // separately set size of 3 does.
  kept.Data = {1, 2, 3};
  Attachment evicted;
  // MimeType and ContentHash stay unset and are written as "" and Bytes as 0, because those fields
  // carry no omission flag.
  evicted.Kind = "file";
  evicted.Filename = "a.txt";
  evicted.Evicted = EvictedInfo{Time::Unix(1700000000, 0), "retention", 1024, "c1"};
  p.Attachments = {kept, evicted};
  EXPECT_FALSE(kept.IsEvicted());
  EXPECT_TRUE(evicted.IsEvicted());

  auto raw = EncodePayload(p);
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  EXPECT_EQ(raw->Bytes,
            R"({"format":"tcf.conversation.v1","events":[)"
            R"({"type":"turn","timestamp":"2023-11-14T22:13:20Z",)"
            R"("content":[{"type":"text","text":"hi \u003cb\u003e"}],"role":"user"},)"
            R"({"type":"tool_call","timestamp":"0001-01-01T00:00:00Z","call_id":"c1",)"
            R"("tool_name":"grep","input":{"q":"x"},"is_error":true,"tags":["t"],)"
            R"("native_extras":[1,2],"branch_id":"br","source_event_id":"src",)"
            R"("merged_branch_ids":["m1"],"snapshot_state":"s"}],"attachments":[)"
            R"({"kind":"image","mimeType":"image/png","contentHash":"c0","bytes":3},)"
            R"({"kind":"file","mimeType":"","contentHash":"","bytes":0,"filename":"a.txt",)"
            R"("evicted":{"at":"2023-11-14T22:13:20Z","reason":"retention",)"
            R"("originalSize":1024,"contentHash":"c1"}}]})");

  // The event has no attached conversation, so this decodes the payload bytes.
  auto back = DecodeConversationPayload(WithPayload(kEventTypeUpdate, raw->Bytes));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(EncodePayload(*back)->Bytes, raw->Bytes);
  // A decoded attachment comes back without its content, which has to be filled in separately.
  EXPECT_TRUE(back->Attachments[0].Data.empty());

  // Memory content is written even when empty, unlike a conversation's content, which is left out.
  EXPECT_EQ(EncodePayload(MemoryPayload{kFormatMarkdown, ""})->Bytes,
            R"({"format":"markdown","content":""})");

  ConversationPayload bad;
  // An unfinished object as a raw member: encoding checks such members and fails instead of
  // writing broken JSON into the payload.
  bad.Events.emplace_back().Input = RawJSON{"{"};
  auto err = EncodePayload(bad);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(),
            "tcf: encode payload: json: error calling MarshalJSON for type json.RawMessage: "
            "unexpected end of JSON input");
}

TEST(Payloads, DecodeNamesTheEventOnFailure) {
  auto ok = DecodeSkillPayload(WithPayload("update", R"({"format":"skill.md","content":"c"})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Format, kFormatSkillMD);
  EXPECT_EQ(ok->Content, "c");

  // Null and empty differ: null decodes to a record with empty members, while a payload of no
  // bytes, tested next, is an error.
  auto null = DecodeToolPayload(WithPayload("update", "null"));
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->Format, "");
  EXPECT_EQ(null->Content, "");

  auto empty = DecodeMemoryPayload(WithPayload("update", ""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(),
            "tcf: decode memory payload (event ev): unexpected end of JSON input");

  // Only the start of the message is compared, since the rest is the codec's own description of
  // the mismatch.
  auto mistyped = DecodeMemoryPayload(WithPayload("update", R"({"format":1})"));
  ASSERT_FALSE(mistyped.has_value());
  EXPECT_TRUE(
      mistyped.error().Message().starts_with("tcf: decode memory payload (event ev): json: "))
      << mistyped.error().Message();

  // An object where the events list belongs fails the whole decode; it is not read as an empty
  // list.
  auto conv = DecodeConversationPayload(WithPayload("update", R"({"events":{}})"));
  ASSERT_FALSE(conv.has_value());
  EXPECT_TRUE(conv.error().Message().starts_with("tcf: decode conversation payload (event ev): "));
}

TEST(Payloads, AttachedConversationWinsAndIsCopied) {
  auto folded = std::make_shared<ConversationPayload>();
  folded->Format = kFormatConversationV1;
  folded->Events.emplace_back().Type = "turn";
  folded->Attachments.emplace_back().Kind = "image";
  // The null payload would decode to an empty format, so seeing the conversation format below
  // proves that the attachment was used.
  Event head = WithPayload(kEventTypeUpdate, "null");
  head.MaterializedConversation = folded;

  auto got = DecodeConversationPayload(head);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Format, kFormatConversationV1);
  // Clearing one list and editing an element of the other checks that neither shares storage with
  // the attached record, which other readers may hold.
  got->Events.clear();
  got->Attachments.front().Kind = "changed";
  EXPECT_EQ(folded->Events.size(), 1u);
  EXPECT_EQ(folded->Attachments.front().Kind, "image");
}

// Each row lists events oldest first. Rows that expect "markdown" end in events that must be
// skipped; rows that expect nullopt despite an older markdown event show that the search stops at
// the newest payload-bearing one.
TEST(LatestEventFormat, UsesNewestPayloadBearingEventOnly) {
  const std::string md = R"({"format":"markdown","content":"x"})";
  struct Case {
    const char* Name;
    std::vector<Event> Events;
    std::optional<std::string> Want;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"snapshot with null payload is skipped",
       {WithPayload("create", md), WithPayload("update", md), WithPayload("snapshot", "null")},
       "markdown"},
      {"redaction is not payload-bearing",
       {WithPayload("create", md), WithPayload("redaction", R"({"format":"gone"})")},
       "markdown"},
      {"fork and merge are skipped",
       {WithPayload("create", md), WithPayload("fork", R"({"format":"f"})"),
        WithPayload("merge", R"({"format":"m"})")},
       "markdown"},
      {"snapshot with a payload counts",
       {WithPayload("create", md), WithPayload("snapshot", R"({"format":"tcf.mcp.v1"})")},
       "tcf.mcp.v1"},
      {"baseline with a payload counts",
       {WithPayload("create", md), WithPayload("baseline", R"({"format":"skill.md"})")},
       "skill.md"},
      {"newest has no format: older ones are not consulted",
       {WithPayload("create", md), WithPayload("update", R"({"content":"x"})")},
       std::nullopt},
      {"newest does not decode",
       {WithPayload("create", md), WithPayload("resolution", R"({"format":7})")},
       std::nullopt},
      {"newest create without payload",
       {WithPayload("create", md), WithPayload("create", "")},
       std::nullopt},
      {"no payload-bearing event",
       {WithPayload("redaction", md), WithPayload("snapshot", "null"), WithPayload("baseline", "")},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since the loop runs every case inside one test.
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(LatestEventFormat(c.Events), c.Want);
  }
}

}  // namespace
}  // namespace torvelin::tcf
