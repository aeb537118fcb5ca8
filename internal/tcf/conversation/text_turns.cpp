#include "internal/tcf/conversation/text_turns.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "internal/base/text.h"

namespace torvelin::tcf {
namespace {

constexpr std::string_view kRoleUser = "user";
constexpr std::string_view kRoleAssistant = "assistant";

constexpr std::string_view kInjectedContextMarkers[] = {
    "<permissions instructions>",
    "<app-context>",
    "<collaboration_mode>",
    "<environment_context>",
    "<multi_agent_mode>",
    "<recommended_plugins>",
    "<skills_instructions>",
    "<apps_instructions>",
    "<plugins_instructions>",
    "<user_instructions>",
    "<INSTRUCTIONS>",
    "# AGENTS.md instructions",
    "# Project memory",
    "You are /root, the primary agent",
    "You are `/root`, the primary agent in a team of agents",
    "You are an agent in a team of agents collaborating",
};

constexpr std::string_view kLocalCommandMarkers[] = {
    "<local-command-caveat>", "<local-command-stdout>", "<command-name>",
    "<command-message>",      "<command-args>",
};

constexpr std::string_view kScheduledTaskPrefix = "[IMPORTANT: You are running as a scheduled";
constexpr std::string_view kCodexAttachmentPrefix = "# Files mentioned by the user:";

// The notice up to the first closing bracket that a blank line, or white space to the end,
// follows. \s is ASCII white space and $ the end of the text, as in RE2's syntax. The pattern is
// matched byte by byte: its literals and classes are ASCII, so this finds what rune matching
// finds, and the dot also steps over bytes that are not valid UTF-8 (in UTF-8 mode it would not,
// and a notice holding such a byte would be left in place).
const RE2& ScheduledTaskPattern() {
  static const RE2* const kRe = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"((?s)^\[IMPORTANT: You are running as a scheduled.*?\](\s*\n\s*\n|\s*$))",
                   opts);
  }();
  return *kRe;
}

bool HasAnyPrefix(std::string_view text, std::span<const std::string_view> markers) {
  for (std::string_view m : markers) {
    if (text.starts_with(m)) return true;
  }
  return false;
}

bool IsTurnRole(std::string_view role) { return role == kRoleUser || role == kRoleAssistant; }

struct HermesMessage {
  std::string Role;
  std::optional<std::string> Content;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("role", &HermesMessage::Role),
                      Field("content", &HermesMessage::Content)};
  }
};

struct HermesBundleEnvelope {
  std::vector<HermesMessage> Messages;

  static constexpr auto Fields() {
    return std::tuple{base::Field("messages", &HermesBundleEnvelope::Messages)};
  }
};

}  // namespace

bool IsInjectedContext(std::string_view text) {
  return HasAnyPrefix(base::TrimSpace(text), kInjectedContextMarkers);
}

bool IsLocalCommandContext(std::string_view text) {
  return HasAnyPrefix(base::TrimSpace(text), kLocalCommandMarkers);
}

bool IsHiddenUserContext(std::string_view text) {
  return IsInjectedContext(text) || IsLocalCommandContext(text);
}

std::string StripScheduledTaskPreamble(std::string_view text) {
  if (!text.starts_with(kScheduledTaskPrefix)) return std::string(text);
  re2::StringPiece match;
  if (!ScheduledTaskPattern().Match(text, 0, text.size(), RE2::ANCHOR_START, &match, 1)) {
    return std::string(text);
  }
  return std::string(base::TrimSpace(text.substr(match.size())));
}

std::string StripCodexAttachmentPreamble(std::string_view text) {
  if (!text.starts_with(kCodexAttachmentPrefix)) return std::string(text);
  static const std::string kMarkers[] = {"\n## " + std::string(kCodexRequestHeading) + "\n",
                                         "\n# " + std::string(kCodexRequestHeading) + "\n"};
  for (const std::string& marker : kMarkers) {
    size_t at = text.find(marker);
    if (at != std::string_view::npos) {
      return std::string(base::TrimSpace(text.substr(at + marker.size())));
    }
  }
  return std::string(text);
}

std::optional<std::string> NormalizeTextTurn(std::string_view role, std::string_view text) {
  std::string out(base::TrimSpace(text));
  const bool user = role == kRoleUser;
  if (user) {
    out = StripScheduledTaskPreamble(out);
    out = StripCodexAttachmentPreamble(out);
  }
  if (out.empty() || (user && IsHiddenUserContext(out))) return std::nullopt;
  return out;
}

std::string JoinTextBlocks(std::span<const ContentBlock> blocks) {
  std::string out;
  bool first = true;
  for (const ContentBlock& b : blocks) {
    if (b.Type != "text" || b.Text.empty()) continue;
    if (!first) out += "\n\n";
    first = false;
    out += b.Text;
  }
  return out;
}

std::optional<TextTurn> TextTurnOf(const ConversationEvent& e) {
  if (e.Type != "turn" || !IsTurnRole(e.Role)) return std::nullopt;
  auto text = NormalizeTextTurn(e.Role, JoinTextBlocks(e.Content));
  if (!text) return std::nullopt;
  return TextTurn{e.Role, std::move(*text)};
}

std::vector<TextTurn> ExtractTextTurns(std::span<const ConversationEvent> events) {
  std::vector<TextTurn> turns;
  for (const ConversationEvent& e : events) {
    if (auto turn = TextTurnOf(e)) turns.push_back(std::move(*turn));
  }
  return turns;
}

namespace {

// The turns kept beside the folds SharedTextTurns was asked for last.
class TextTurnsMemo {
 public:
  static constexpr std::size_t kEntries = 8;

  std::shared_ptr<const std::vector<TextTurn>> Of(
      const std::shared_ptr<const ConversationPayload>& fold) {
    const std::size_t events = fold->Events.size();
    std::shared_ptr<std::vector<TextTurn>> kept;
    std::size_t from = 0;
    {
      std::lock_guard lock(mu_);
      // The turns of a fold nobody holds any more go with it.
      std::erase_if(entries_, [](const Entry& e) { return e.Fold.expired(); });
      auto it = Find(fold);
      if (it != entries_.end()) {
        if (it->Events == events) {
          it->Tick = ++clock_;
          return it->Turns;
        }
        if (it->Events < events) {
          kept = std::move(it->Turns);
          from = it->Events;
        }
        entries_.erase(it);
      }
    }
    // Extended in place while nobody else reads the kept list; otherwise it is copied.
    std::shared_ptr<std::vector<TextTurn>> turns;
    if (kept && kept.use_count() == 1) {
      turns = std::move(kept);
    } else {
      turns = kept ? std::make_shared<std::vector<TextTurn>>(*kept)
                   : std::make_shared<std::vector<TextTurn>>();
    }
    std::vector<TextTurn> more = ExtractTextTurns(std::span(fold->Events).subspan(from));
    turns->insert(turns->end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
    std::lock_guard lock(mu_);
    auto it = Find(fold);
    if (it != entries_.end()) entries_.erase(it);
    entries_.push_back(Entry{fold, events, turns, ++clock_});
    if (entries_.size() > kEntries) {
      entries_.erase(
          std::min_element(entries_.begin(), entries_.end(),
                           [](const Entry& x, const Entry& y) { return x.Tick < y.Tick; }));
    }
    return turns;
  }

 private:
  struct Entry {
    // The fold by its identity: a weak reference keeps nothing alive and, while it exists, no
    // other fold can share its owner.
    std::weak_ptr<const ConversationPayload> Fold;
    std::size_t Events = 0;  // the fold's events the turns were extracted from
    std::shared_ptr<std::vector<TextTurn>> Turns;
    std::uint64_t Tick = 0;
  };

  std::vector<Entry>::iterator Find(const std::shared_ptr<const ConversationPayload>& fold) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return !e.Fold.owner_before(fold) && !fold.owner_before(e.Fold);
    });
  }

  std::mutex mu_;  // guards the members below; never held while turns are extracted
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace

std::shared_ptr<const std::vector<TextTurn>> SharedTextTurns(
    const std::shared_ptr<const ConversationPayload>& fold) {
  static const auto* const kNone = new std::shared_ptr<const std::vector<TextTurn>>(
      std::make_shared<const std::vector<TextTurn>>());
  if (!fold || fold->Format != kFormatConversationV1) return *kNone;
  static TextTurnsMemo* const kMemo = new TextTurnsMemo();
  return kMemo->Of(fold);
}

std::optional<std::vector<TextTurn>> TurnsFromHermesBundleJSON(std::string_view content) {
  HermesBundleEnvelope bundle;
  if (base::DecodeJson(content, &bundle)) return std::nullopt;
  std::vector<TextTurn> turns;
  for (const HermesMessage& m : bundle.Messages) {
    if (!IsTurnRole(m.Role) || !m.Content) continue;
    auto text = NormalizeTextTurn(m.Role, *m.Content);
    if (!text) continue;
    turns.push_back(TextTurn{m.Role, std::move(*text)});
  }
  return turns;
}

std::optional<std::vector<TextTurn>> ConversationTextTurns(const ConversationPayload& payload) {
  if (payload.Format == kFormatConversationV1 || payload.Format == kFormatConversationDeltaV1) {
    return ExtractTextTurns(payload.Events);
  }
  if (payload.Format == kFormatHermesSessionV1) return TurnsFromHermesBundleJSON(payload.Content);
  return std::nullopt;
}

}  // namespace torvelin::tcf
