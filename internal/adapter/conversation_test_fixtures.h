#pragma once
// Conversation events for this package's tests, shaped like what the agents' parsers give: text
// turns, tool calls and results with JSON input, images, system notes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/adapter/conversation_events.h"
#include "internal/adapter/conversation_import.h"
#include "internal/base/time.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter::testutil {

using EventList = std::vector<tcf::ConversationEvent>;

// 2024-05-01T10:00:00Z plus sec seconds; sec < 0 gives the zero time.
inline base::Time At(int sec) {
  return sec < 0 ? base::Time() : base::Time::Unix(1714557600 + sec, 0);
}

inline tcf::ConversationEvent Turn(std::string role, std::string text, int sec) {
  tcf::ConversationEvent e;
  e.Type = "turn";
  e.Role = std::move(role);
  e.Timestamp = At(sec);
  e.Content = {{"text", std::move(text), ""}};
  return e;
}
inline tcf::ConversationEvent U(std::string text, int sec) { return Turn("user", text, sec); }
inline tcf::ConversationEvent A(std::string text, int sec) { return Turn("assistant", text, sec); }

// An assistant turn that thinks before it answers and carries the agent's own extras.
inline tcf::ConversationEvent AThinking(std::string text, int sec) {
  tcf::ConversationEvent e = A(text, sec);
  e.Content.insert(e.Content.begin(), {"thinking", "weighing the options", ""});
  e.NativeExtras.Bytes = R"({"model":"m-1","usage":{"input_tokens":12,"output_tokens":40}})";
  return e;
}

inline tcf::ConversationEvent ToolCall(std::string id, std::string input, int sec) {
  tcf::ConversationEvent e;
  e.Type = "tool_call";
  e.Role = "assistant";
  e.CallID = std::move(id);
  e.ToolName = "Bash";
  e.Input.Bytes = std::move(input);
  e.Timestamp = At(sec);
  return e;
}

inline tcf::ConversationEvent ToolResult(std::string id, std::string output, int sec,
                                         bool is_error = false) {
  tcf::ConversationEvent e;
  e.Type = "tool_result";
  e.CallID = std::move(id);
  e.IsError = is_error;
  e.Content = {{"text", std::move(output), ""}};
  e.Timestamp = At(sec);
  return e;
}

// A user turn pasting a screenshot: the image travels as a block with base64 data.
inline tcf::ConversationEvent UImage(std::string text, int sec) {
  tcf::ConversationEvent e = U(text, sec);
  e.Content.push_back(
      {"image", "", "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"});
  return e;
}

inline tcf::ConversationEvent Note(std::string text, int sec) {
  tcf::ConversationEvent e;
  e.Type = "system_note";
  e.Content = {{"text", std::move(text), ""}};
  e.Timestamp = At(sec);
  return e;
}

// A debugging session: question, tool run, answer, follow-up with a screenshot, answer.
inline EventList Session() {
  return {U("Why does the build fail on CI?", 0),
          ToolCall("call-1", R"({"command":"make test","timeout":120})", 1),
          ToolResult("call-1", "error: undefined reference to `frobnicate'", 2),
          AThinking("The linker cannot find frobnicate; add libfrob to the link line.", 3),
          UImage("Still failing, see the screenshot", 10),
          A("The screenshot shows a stale cache; clear build/ and retry.", 11)};
}

inline EventList Concat(EventList a, const EventList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A parser that ignores the file and gives events.
inline ConversationBytesParser Gives(EventList events) {
  return [events](std::string_view) -> base::Result<EventList> { return events; };
}

// A conversation record for source_path, without events; gives its ID.
inline std::string NewConversationRecord(tcf::Store& store, const std::string& source_path) {
  tcf::Artifact a;
  a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
  a.ArtifactID = tcf::NewID();
  a.Kind = tcf::kKindConversation;
  a.Scope = tcf::kScopeGlobal;
  a.Name = "session.jsonl";
  a.SourcePath = source_path;
  a.CreatedAt = At(0);
  a.UpdatedAt = At(0);
  EXPECT_FALSE(store.WriteArtifact(a));
  return a.ArtifactID;
}

// Appends an event by agent on branch ("" = main), parented on that branch's head (a fork on
// main's head).
inline void AppendConversationEvent(tcf::Store& store, const std::string& id, const char* type,
                                    base::RawJSON payload, const std::string& branch = "",
                                    const std::string& agent = "claude-code") {
  tcf::Event e;
  e.EventID = tcf::NewID();
  e.ArtifactID = id;
  e.Type = type;
  e.Timestamp = At(100);
  e.Provenance = {"device-1", agent, "unknown", "0.14.2", ""};
  e.Payload = std::move(payload);
  e.Branch = branch;
  const bool fork = std::string(type) == tcf::kEventTypeFork;
  auto parent =
      store.HeadHashByBranch(tcf::kKindConversation, id, fork || branch.empty() ? "main" : branch);
  ASSERT_TRUE(parent.has_value());
  e.ParentHash = *parent;
  ASSERT_FALSE(store.AppendEvent(tcf::kKindConversation, e));
}

// A full conversation state of events, as an event payload.
inline base::RawJSON FullPayload(const EventList& events) {
  auto raw = EncodeCanonicalConversationPayload(events);
  EXPECT_TRUE(raw.has_value());
  return raw ? *raw : base::RawJSON{};
}

}  // namespace torvelin::adapter::testutil
