#pragma once
// The rows of Hermes' session database and the JSON form of one session with its messages.
//
// Each field is one column of Hermes' table and one member of the JSON form under the same name;
// the field tables below give both, and their order is the known order of the columns. An
// optional field is SQL NULL when absent and left out of the JSON form; the others always hold a
// value (a NULL in their column fails the read). Times are seconds since the Unix epoch as
// Hermes stores them, fractions included.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace torvelin::adapter::hermes::db {

// Every refusal meaning that a file is no Hermes database wraps this value.
inline const base::Error ErrNotHermesStateDB = base::NewError("not a Hermes state.db");

// The source of the sessions this system creates in Hermes from canonical conversations.
inline constexpr char kPortableSource[] = "torvelin:canonical-import";

using OptText = std::optional<std::string>;

// One row of the table "sessions".
struct SessionRow {
  std::string ID;
  std::string Source;
  OptText UserID;
  OptText Model;
  OptText ModelConfig;
  OptText SystemPrompt;
  OptText ParentSessionID;
  double StartedAt = 0;
  std::optional<double> EndedAt;
  OptText EndReason;
  int64_t MessageCount = 0;
  int64_t ToolCallCount = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t ReasoningTokens = 0;
  OptText BillingProvider;
  OptText BillingBaseURL;
  OptText BillingMode;
  std::optional<double> EstimatedCostUSD;
  std::optional<double> ActualCostUSD;
  OptText CostStatus;
  OptText CostSource;
  OptText PricingVersion;
  OptText Title;
  int64_t APICallCount = 0;
  OptText HandoffState;
  OptText HandoffPlatform;
  OptText HandoffError;
  OptText CWD;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using S = SessionRow;
    return std::tuple{Field("id", &S::ID),
                      Field("source", &S::Source),
                      Field("user_id", &S::UserID, kOmitEmpty),
                      Field("model", &S::Model, kOmitEmpty),
                      Field("model_config", &S::ModelConfig, kOmitEmpty),
                      Field("system_prompt", &S::SystemPrompt, kOmitEmpty),
                      Field("parent_session_id", &S::ParentSessionID, kOmitEmpty),
                      Field("started_at", &S::StartedAt),
                      Field("ended_at", &S::EndedAt, kOmitEmpty),
                      Field("end_reason", &S::EndReason, kOmitEmpty),
                      Field("message_count", &S::MessageCount),
                      Field("tool_call_count", &S::ToolCallCount),
                      Field("input_tokens", &S::InputTokens),
                      Field("output_tokens", &S::OutputTokens),
                      Field("cache_read_tokens", &S::CacheReadTokens),
                      Field("cache_write_tokens", &S::CacheWriteTokens),
                      Field("reasoning_tokens", &S::ReasoningTokens),
                      Field("billing_provider", &S::BillingProvider, kOmitEmpty),
                      Field("billing_base_url", &S::BillingBaseURL, kOmitEmpty),
                      Field("billing_mode", &S::BillingMode, kOmitEmpty),
                      Field("estimated_cost_usd", &S::EstimatedCostUSD, kOmitEmpty),
                      Field("actual_cost_usd", &S::ActualCostUSD, kOmitEmpty),
                      Field("cost_status", &S::CostStatus, kOmitEmpty),
                      Field("cost_source", &S::CostSource, kOmitEmpty),
                      Field("pricing_version", &S::PricingVersion, kOmitEmpty),
                      Field("title", &S::Title, kOmitEmpty),
                      Field("api_call_count", &S::APICallCount),
                      Field("handoff_state", &S::HandoffState, kOmitEmpty),
                      Field("handoff_platform", &S::HandoffPlatform, kOmitEmpty),
                      Field("handoff_error", &S::HandoffError, kOmitEmpty),
                      Field("cwd", &S::CWD, kOmitEmpty)};
  }
  friend bool operator==(const SessionRow&, const SessionRow&) = default;
};

// One row of the table "messages" (its own "id" and "session_id" are no fields).
struct MessageRow {
  std::string Role;
  OptText Content;
  OptText ToolCallID;
  OptText ToolCalls;
  OptText ToolName;
  double Timestamp = 0;
  std::optional<int64_t> TokenCount;
  OptText FinishReason;
  OptText Reasoning;
  OptText ReasoningContent;
  OptText ReasoningDetails;
  OptText CodexReasoningItems;
  OptText CodexMessageItems;
  OptText PlatformMessageID;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using M = MessageRow;
    return std::tuple{Field("role", &M::Role),
                      Field("content", &M::Content, kOmitEmpty),
                      Field("tool_call_id", &M::ToolCallID, kOmitEmpty),
                      Field("tool_calls", &M::ToolCalls, kOmitEmpty),
                      Field("tool_name", &M::ToolName, kOmitEmpty),
                      Field("timestamp", &M::Timestamp),
                      Field("token_count", &M::TokenCount, kOmitEmpty),
                      Field("finish_reason", &M::FinishReason, kOmitEmpty),
                      Field("reasoning", &M::Reasoning, kOmitEmpty),
                      Field("reasoning_content", &M::ReasoningContent, kOmitEmpty),
                      Field("reasoning_details", &M::ReasoningDetails, kOmitEmpty),
                      Field("codex_reasoning_items", &M::CodexReasoningItems, kOmitEmpty),
                      Field("codex_message_items", &M::CodexMessageItems, kOmitEmpty),
                      Field("platform_message_id", &M::PlatformMessageID, kOmitEmpty)};
  }
  friend bool operator==(const MessageRow&, const MessageRow&) = default;
};

// One session with its messages in listing order.
struct SessionBundle {
  SessionRow Session;
  std::vector<MessageRow> Messages;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("session", &SessionBundle::Session),
                      Field("messages", &SessionBundle::Messages)};
  }
  friend bool operator==(const SessionBundle&, const SessionBundle&) = default;
};

// The bundle's JSON form, compact: the content of "tcf.hermes.session.v1" payloads. Fails only
// for a time that is no finite number.
base::Result<std::string> MarshalBundle(const SessionBundle& bundle);
// Reads that form: members in any order, unknown members ignored, missing ones left absent or
// zero.
base::Result<SessionBundle> UnmarshalBundle(std::string_view json);

}  // namespace torvelin::adapter::hermes::db
