/*
 * Feeds hand-made sessions, messages and parts to the transcoder and compares the events that come
 * out, mostly as one-line text from Describe. The fixtures share fixed ids and give session,
 * message and part different times, so an expected time shows which source it came from. Single
 * parts go through KiloPartToEvents, while whole bundles check that a bad part fails the session
 * and how messages without parts are treated. KiloRawString is tested on its own.
 */
#include <gtest/gtest.h>

#include "internal/adapter/kilo/sessions.h"
#include "internal/base/json.h"

namespace torvelin::adapter::kilo {
namespace {

// ParentID is left unset, which is why the expected extras hold "parent_id":"".
KiloSession Session() {
  KiloSession s;
  s.ID = "ses_1";
  s.ProjectID = "global";
  s.Directory = "/w";
  s.Title = "T";
  s.TimeCreated = 5;
  return s;
}

// A note dated 1000 took its time from the message row.
KiloMessage Message(std::string role, std::string data = "{}") {
  return KiloMessage{"msg_1", "ses_1", std::move(role), 1000, 1000, std::move(data)};
}

// An expected t=2000 means the part's data gave no usable time and the row's was used.
KiloPart Part(std::string type, std::string data) {
  return KiloPart{"prt_1", "msg_1", "ses_1", std::move(type), 2000, 2000, std::move(data)};
}

// One line per event: type, role, tags, call, text, error flag, time in ms.
std::string Describe(const std::vector<tcf::ConversationEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += " | ";
    out += e.Type;
    if (!e.Role.empty()) out += " role=" + e.Role;
    for (const auto& t : e.Tags) out += " #" + t;
    // Tool name and input are shown for any event with a call id, so a tool_result, which sets
    // neither, prints "tool= in=".
    if (!e.CallID.empty())
      out += " call=" + e.CallID + " tool=" + e.ToolName + " in=" + e.Input.Bytes;
    if (!e.Content.empty()) out += " text=" + e.Content[0].Text;
    if (e.IsError) out += " error";
    // Nanoseconds are divided down to milliseconds, and the zero Time prints as 0.
    out += " t=" + std::to_string(e.Timestamp.IsZero() ? 0 : e.Timestamp.UnixNanos() / 1000000);
  }
  return out;
}

TEST(KiloTranscode, PartsBecomeTurnsToolEventsAndCheckpoints) {
  struct Case {
    std::string Role, Type, Data, Want;
  };
  // An empty Want means no event at all. The tool cases tell an input of null, which stays null,
  // from a missing one, which becomes {}. The case with an empty type expects two spaces after
  // "Kilo", where the type's name would stand.
  const Case cases[] = {
      {"user", "text", R"({"text":"hi","time":{"start":7}})", "turn role=user text=hi t=7"},
      {"", "text", R"({"text":"hi"})", "turn role=assistant text=hi t=2000"},
      {"assistant", "text", R"({"text":""})", ""},
      {"assistant", "reasoning", R"({"text":"hm","time":{"created":9,"end":11}})",
       "system_note #kilo:reasoning #internal-checkpoint text=hm t=9"},
      {"assistant", "reasoning", R"({"text":null})", ""},
      {"assistant", "tool",
       R"({"callID":"c1","tool":"bash","state":{"status":"completed","input":{"a":1},"output":"ok","time":{"start":3,"end":4}}})",
       "tool_call call=c1 tool=bash in={\"a\":1} t=3 | tool_result call=c1 tool= in= text=ok t=4"},
      {"assistant", "tool",
       R"({"tool":"read","state":{"status":"error","input":null,"error":"nope","time":{"start":0,"end":0}}})",
       "tool_call call=prt_1 tool=read in=null t=2000 | tool_result call=prt_1 tool= in= text=nope "
       "error t=2000"},
      {"assistant", "tool", R"({"callID":"c2","state":{"status":"running"}})",
       "tool_call #kilo:tool-incomplete #internal-checkpoint call=c2 tool=unknown in={} t=2000"},
      {"assistant", "step-start", R"({"snapshot":"x"})",
       "system_note #kilo:step-start #internal-checkpoint text=Kilo step started t=2000"},
      {"assistant", "step-finish", R"({"reason":"stop","time":{"start":1,"end":8}})",
       "system_note #kilo:step-finish #internal-checkpoint text=Kilo step finished: stop t=8"},
      {"assistant", "step-finish", R"({"reason":null})",
       "system_note #kilo:step-finish #internal-checkpoint text=Kilo step finished t=2000"},
      {"assistant", "compaction", R"({"time":"not an object"})",
       "system_note #kilo:compaction #internal-checkpoint text=Kilo compaction checkpoint t=2000"},
      {"assistant", "patch", R"({"hash":"h"})",
       "system_note #kilo:patch #internal-checkpoint text=Kilo patch part preserved as an internal "
       "checkpoint t=2000"},
      {"assistant", "", R"({"type":null})",
       "system_note #kilo:unknown-part #internal-checkpoint text=Kilo  part preserved as an "
       "internal checkpoint t=2000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Type + " " + c.Data);
    auto events = KiloPartToEvents(Session(), Message(c.Role), Part(c.Type, c.Data));
    ASSERT_TRUE(events.has_value()) << events.error().Message();
    EXPECT_EQ(Describe(*events), c.Want);
  }
}

TEST(KiloTranscode, UndecodablePartsFailTheSession) {
  struct Case {
    std::string Type, Data, Want;
  };
  // One wrong shape for each strict decoder: a number as text, an array in place of the object,
  // and a word as a start time.
  const Case cases[] = {
      {"text", R"({"text":5})", "kilo: decode text part prt_1: "},
      {"reasoning", R"([1])", "kilo: decode reasoning part prt_1: "},
      {"tool", R"({"state":{"time":{"start":"soon"}}})", "kilo: decode tool part prt_1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Data);
    // A good part comes first, so the test also shows that events already gathered are not
    // returned beside the error.
    KiloSessionBundle b{
        Session(), {{Message("user"), {Part("text", R"({"text":"ok"})"), Part(c.Type, c.Data)}}}};
    auto events = EncodeKiloBundleAsCanonical(b);
    ASSERT_FALSE(events.has_value());
    // Just the prefix is compared, since the decoder's own wording follows it.
    EXPECT_TRUE(events.error().Message().starts_with(c.Want)) << events.error().Message();
  }
}

TEST(KiloTranscode, MessagesWithoutPartsAndNativeExtras) {
  // Four messages, two events: a null error and a user's error give nothing, the assistant's error
  // gives a note, and the last message gives its turn without an extra error note.
  KiloSessionBundle b{Session(),
                      {{Message("assistant", R"({"error":null})"), {}},
                       {Message("assistant", R"({"error":{"name":"X"}})"), {}},
                       {Message("user", R"({"error":{"name":"X"}})"), {}},
                       {Message("assistant", R"({"error":{"name":"X"}})"),
                        {Part("text", R"({"text":"partial", "time":{"start":3}})")}}}};
  auto events = EncodeKiloBundleAsCanonical(b);
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(Describe(*events),
            "system_note #kilo:error #internal-checkpoint text=Kilo assistant message ended with "
            "an error t=1000 | turn role=assistant text=partial t=3");
  // The rows ride along, members in name order, the data columns as JSON values.
  EXPECT_EQ((*events)[0].NativeExtras.Bytes,
            R"({"directory":"/w","message_data":{"error":{"name":"X"}},"message_id":"msg_1",)"
            R"("message_role":"assistant","parent_id":"","project_id":"global",)"
            R"("session_id":"ses_1","time_created":5,"title":"T"})");
  // The input has a space after the comma and the expected text has none, which shows that the
  // column was compacted.
  EXPECT_NE(
      (*events)[1].NativeExtras.Bytes.find(R"("part_data":{"text":"partial","time":{"start":3}})"),
      std::string::npos)
      << (*events)[1].NativeExtras.Bytes;
}

TEST(KiloTranscode, RawStringReadsOneMember) {
  EXPECT_EQ(KiloRawString(R"({"role":"user"})", "role").value_or("?"), "user");
  // The "?" would appear on failure, so this tells a null read as empty from an error.
  EXPECT_EQ(KiloRawString(R"({"role":null})", "role").value_or("?"), "");
  // In order: a number, a missing member, an array, cut-off JSON and a bare string. Each must be
  // an error, not an empty string.
  for (const char* bad : {R"({"type":1})", R"({})", "[]", "{", "\"x\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(KiloRawString(bad, "type").has_value());
  }
}

}  // namespace
}  // namespace torvelin::adapter::kilo
