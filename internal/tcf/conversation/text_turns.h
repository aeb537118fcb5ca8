#pragma once
// The text view of a conversation: the user's and the assistant's visible text, without tool
// calls, system notes and the context blocks agents inject into user messages.
//
// Thread stamps hash these turn lists and conflict checks compare them, so the rules below are
// exact: a different marker or white-space rule yields different stamps and spurious conflicts.
// White space is Unicode white space (base::IsSpace); markers match exact bytes.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/tcf/core/records.h"

namespace torvelin::tcf {

// One visible turn: role "user" or "assistant" and the normalised text.
struct TextTurn {
  std::string Role;
  std::string Text;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("role", &TextTurn::Role), Field("text", &TextTurn::Text)};
  }
  friend bool operator==(const TextTurn&, const TextTurn&) = default;
};

// The turns of the entries in order: an entry counts when its type is exactly "turn" and its role
// exactly "user" or "assistant"; its text blocks are joined and normalised; a dropped turn is
// skipped. Nothing is merged: consecutive turns of one role and identical turns all stay.
std::vector<TextTurn> ExtractTextTurns(std::span<const ConversationEvent> events);
// The turn one entry gives by the same rule; nullopt for an entry that gives none.
std::optional<TextTurn> TextTurnOf(const ConversationEvent& e);

// The turns of a canonical fold ("tcf.conversation.v1"), shared and read-only. The turns of the
// last few folds asked for are kept beside them: a fold asked for again after it grew at its end
// (the conversation cache extends its folds in place by the rows appended) costs the new events'
// turns, not the whole conversation's. A fold passed here is changed, if ever, only by appending
// events while nobody else holds it. A fold of another format gives no turns.
std::shared_ptr<const std::vector<TextTurn>> SharedTextTurns(
    const std::shared_ptr<const ConversationPayload>& fold);

// The turns of a payload by its format: the canonical formats (full and delta) give the turns of
// their own entries; "tcf.hermes.session.v1" the turns of the bundle in `content`; nullopt for
// any other format or a bundle that does not decode.
std::optional<std::vector<TextTurn>> ConversationTextTurns(const ConversationPayload& payload);

// The normalised text of one turn, or nullopt when the turn is to be dropped: the text trimmed;
// for "user" also without a scheduled-task and then a Codex attachment preamble; dropped when
// empty, or for "user" when it is hidden context.
std::optional<std::string> NormalizeTextTurn(std::string_view role, std::string_view text);

// The trimmed text begins with a marker of context an agent injects into user messages.
bool IsInjectedContext(std::string_view text);
// The trimmed text begins with a marker of a local command's caveat, output or invocation.
bool IsLocalCommandContext(std::string_view text);
// Injected or local-command context.
bool IsHiddenUserContext(std::string_view text);

// Removes a leading scheduled-task notice ("[IMPORTANT: You are running as a scheduled ...]" up
// to the first closing bracket followed by a blank line or by white space alone) and trims what
// remains. Text without the notice, or whose notice has no such end, is returned unchanged.
std::string StripScheduledTaskPreamble(std::string_view text);
// The heading Codex writes before the user's own request when it puts the files the user mentioned
// first (as a "## " or "# " heading of its own line).
inline constexpr std::string_view kCodexRequestHeading = "My request for Codex:";
// For text beginning "# Files mentioned by the user:", the trimmed text after the first
// "\n## My request for Codex:\n" (or, when absent, "\n# My request for Codex:\n"); otherwise the
// text unchanged.
std::string StripCodexAttachmentPreamble(std::string_view text);

// ---- Within the package ---------------------------------------------------------------------

// The non-empty texts of the blocks of type exactly "text", joined by one blank line.
std::string JoinTextBlocks(std::span<const ContentBlock> blocks);
// The turns of a Hermes bundle's JSON: its `messages` of role "user" or "assistant" with a
// string content, normalised. nullopt when the JSON does not decode (a message whose content is
// neither a string nor null included); an empty list is a success.
std::optional<std::vector<TextTurn>> TurnsFromHermesBundleJSON(std::string_view content);

}  // namespace torvelin::tcf
