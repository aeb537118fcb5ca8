/*
 * Backs commands that work on stored artifacts: it draws the event graph, settles which
 * conflicting head wins, pins and unpins, looks up compacted events and gathers secret values.
 * Nothing is kept between calls; state lives in the store, the loaded config and the streams of
 * the Invocation. Failures go back to the caller as an Error or Result, except where a helper
 * falls back to a default or an empty value. The payload readers at the end share one rule: only
 * the last event of the list counts, so callers must pass events oldest first.
 */
#include "cmd/torvelin/artifact_services.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

#include "cmd/torvelin/branch_journal.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/file.h"
#include "internal/platform/terminal.h"
#include "internal/tcf/bundle/bundle_members.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// A hash shorter than eight characters comes back whole and an empty one stays empty, since substr
// from position 0 clamps the length and cannot throw.
std::string Short8(std::string_view hash) { return std::string(hash.substr(0, 8)); }

// An event stored without a branch belongs to main. Lanes are collected and looked up through this
// same mapping, so such an event always finds its column.
std::string LaneOf(const tcf::Event& ev) {
  return ev.Branch.empty() ? std::string(tcf::kMainBranch) : ev.Branch;
}

// The cut of text at most n bytes long that ends on a character boundary.
size_t CutAtBoundary(std::string_view text, size_t n) {
  if (n >= text.size()) return text.size();
  // text[cut] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx), the
  // cut lies inside a character and moves back. For "a←" (61 E2 86 90) and n = 3 it goes 3, 2, 1
  // and stops at E2, which leaves "a".
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// The label of one graph line, at most 60 bytes.
std::string GraphLabel(const tcf::Event& ev) {
  std::string label;
  if (ev.Type == tcf::kEventTypeFork) {
    // The source as stored: an empty one stays empty here, the connector still draws main.
    label = "[fork] " + LaneOf(ev) + " \u2190 " + ev.ForkSourceBranch + "/" + Short8(ev.ParentHash);
  } else if (ev.Type == tcf::kEventTypeMerge) {
    label = "[merge] " + LaneOf(ev) + " \u2190 " +
            (ev.MergeFromBranch.empty() ? "?" : ev.MergeFromBranch) + "/" +
            Short8(ev.MergeFromHash) + " (" + ev.MergeStrategy + ")";
  } else {
    label = "[" + ev.Type + "] " + ev.EventID;
  }
  // Branch names and strategies come from other devices: the cut never splits a character.
  if (label.size() > 60) label = label.substr(0, CutAtBoundary(label, 59)) + "\u2026";
  return label;
}

// The tool payload of the newest event, when it decodes.
std::optional<tcf::ToolPayload> NewestToolPayload(std::span<const tcf::Event> events) {
  if (events.empty()) return std::nullopt;
  auto p = tcf::DecodeToolPayload(events.back());
  // The decoding error is dropped and no earlier event is tried, so callers cannot tell an
  // undecodable payload from an empty event list.
  if (!p) return std::nullopt;
  return std::move(*p);
}

}  // namespace

Error RenderGraph(std::ostream& w, std::span<const tcf::Event> events) {
  // Main goes in first, so it holds index 0, the value lane_index falls back to. Other lanes
  // follow in order of first appearance. This needs a full pass before drawing, because every row
  // is as wide as the final lane count.
  std::vector<std::string> lanes{tcf::kMainBranch};
  for (const tcf::Event& ev : events) {
    std::string lane = LaneOf(ev);
    if (std::find(lanes.begin(), lanes.end(), lane) == lanes.end()) lanes.push_back(lane);
  }
  // A branch without a lane of its own (a source with no event in the list) counts as main.
  auto lane_index = [&](const std::string& name) -> size_t {
    auto it = std::find(lanes.begin(), lanes.end(), name);
    return it == lanes.end() ? 0 : static_cast<size_t>(it - lanes.begin());
  };
  const size_t n = lanes.size();
  for (const tcf::Event& ev : events) {
    const size_t own = lane_index(LaneOf(ev));
    std::string line;
    // Each lane takes two characters, which keeps the columns aligned. Lanes left of the event
    // show a bar and lanes to the right stay blank: with three lanes and own = 1 the row starts
    // with "| * " and two spaces.
    for (size_t k = 0; k < n; ++k) line += k == own ? "* " : (k < own ? "| " : "  ");
    line += Short8(ev.Hash) + "  " + base::FormatRFC3339(ev.Timestamp) + "  " + GraphLabel(ev);
    w << line << "\n";
    // A fork without a stored source is joined to main, but a merge without one leaves this unset
    // and gets no connector, matching the "?" in its label.
    std::optional<size_t> from;
    if (ev.Type == tcf::kEventTypeFork) {
      from = lane_index(ev.ForkSourceBranch.empty() ? std::string(tcf::kMainBranch)
                                                    : ev.ForkSourceBranch);
    } else if (ev.Type == tcf::kEventTypeMerge && !ev.MergeFromBranch.empty()) {
      from = lane_index(ev.MergeFromBranch);
    }
    // Nothing is drawn when both ends share a lane, which also covers an unknown source that fell
    // back to main for an event on main.
    if (!from || *from == own) continue;
    // The connector joins the source lane and this event's lane.
    const size_t lo = std::min(*from, own);
    const size_t hi = std::max(*from, own);
    std::string connector;
    // With four lanes, lo = 1 and hi = 3, the cells are two spaces, "| ", "--" and "| ", so the
    // line runs from lane 1 to lane 3 under the event row.
    for (size_t l = 0; l < n; ++l) {
      connector += (l == lo || l == hi) ? "| " : (l > lo && l < hi ? "--" : "  ");
    }
    w << connector << "\n";
  }
  w << "\nBranches: " << JoinTexts(lanes, ", ") << "\n";
  return {};
}

// Shows numbers from 1 but returns an index from 0. End of input or a blank answer picks index 0
// without looking at the list, so heads must not be empty if the caller indexes with the result.
base::Result<size_t> PromptForHeadIndex(Invocation& inv,
                                        const std::vector<conflicts::Head>& heads) {
  inv.Out << "Which head should become canonical?\n";
  for (size_t i = 0; i < heads.size(); ++i) {
    const conflicts::Head& h = heads[i];
    inv.Out << (i == 0 ? "> " : "  ") << (i + 1) << ") " << h.SourceAgent << "  "
            << (h.PayloadPreview.empty() ? h.ContentSHA256 : h.PayloadPreview) << "\n";
  }
  inv.Out << "Pick [1]: " << std::flush;
  std::string line;
  if (!std::getline(inv.In, line)) return size_t{0};
  const std::string_view answer = base::TrimSpace(line);
  if (answer.empty()) return size_t{0};
  int64_t n = 0;
  auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), n);
  // The end check refuses trailing text such as "2x", and ec catches words and numbers too big for
  // int64_t. An answer like "0" or "-1" does parse and is refused by the range check below.
  if (ec != std::errc() || end != answer.data() + answer.size()) {
    return std::unexpected(Errorf("invalid selection {}", base::Quote(answer)));
  }
  if (n < 1 || n > static_cast<int64_t>(heads.size())) {
    return std::unexpected(Errorf("selection {} out of range [1, {}]", n, heads.size()));
  }
  return static_cast<size_t>(n - 1);
}

// The limit n counts bytes of kept text, while the note counts the characters dropped and comes on
// top of n. Eight ASCII letters with n = 5 give the first five and "...(3 more chars".
std::string Summarize(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  const size_t cut = CutAtBoundary(text, n);
  return std::string(text.substr(0, cut)) + fmt::format("...({} more chars; use --full to see all)",
                                                        base::RuneCount(text.substr(cut)));
}

// An event counts as compacted when the merged read has it and the active read does not. An event
// that is still active is therefore not returned, and an empty optional means not found, as
// opposed to an error.
base::Result<std::optional<tcf::Event>> FindCompactedEvent(const tcf::Store& store,
                                                           std::string_view event_id,
                                                           std::string_view artifact_id) {
  for (std::string_view kind : tcf::kAllKinds) {
    std::vector<std::string> candidates;
    if (!artifact_id.empty()) {
      candidates.emplace_back(artifact_id);
    } else {
      TV_ASSIGN_OR_RETURN(std::vector<tcf::Artifact> all, store.ListArtifacts(kind));
      for (const tcf::Artifact& a : all) candidates.push_back(a.ArtifactID);
    }
    for (const std::string& id : candidates) {
      auto merged = store.ReadEventsIncludingCompacted(kind, id);
      if (!merged) {
        // A given id is tried under every kind without knowing which one holds it, so a failed
        // read just moves on. An id that came from ListArtifacts should be readable, so there the
        // failure is reported.
        if (!artifact_id.empty()) continue;
        return std::unexpected(merged.error());
      }
      TV_ASSIGN_OR_RETURN(std::vector<tcf::Event> active, store.ReadEvents(kind, id));
      std::set<std::string, std::less<>> active_ids;
      for (const tcf::Event& ev : active) active_ids.insert(ev.EventID);
      for (tcf::Event& ev : *merged) {
        if (ev.EventID == event_id && !active_ids.contains(ev.EventID)) return std::move(ev);
      }
    }
  }
  return std::optional<tcf::Event>();
}

base::Result<retention::Config> ResolveRetentionConfig(const ConfigFlags& flags) {
  TV_ASSIGN_OR_RETURN(config::Effective cfg, LoadConfig(flags));
  return retention::Load(cfg);
}

// Falls back to "pinned" when the config cannot be loaded or its first tag is missing or empty. An
// explicit tag is treated more strictly in ResolvePinTag, where a config failure is an error.
std::string PinTag(const ConfigFlags& flags) {
  auto cfg = ResolveRetentionConfig(flags);
  if (cfg && !cfg->PinTags.empty() && !cfg->PinTags.front().empty()) return cfg->PinTags.front();
  return "pinned";
}

base::Result<std::string> ResolvePinTag(const ConfigFlags& flags, const std::string& tag) {
  if (tag.empty()) return PinTag(flags);
  auto cfg = ResolveRetentionConfig(flags);
  if (!cfg) {
    return std::unexpected(
        Errorf("resolve retention config to validate --tag: {}", base::W(cfg.error())));
  }
  if (std::find(cfg->PinTags.begin(), cfg->PinTags.end(), tag) != cfg->PinTags.end()) return tag;
  return std::unexpected(Errorf("--tag {} is not a configured retention pin tag (configured: {})",
                                base::Quote(tag), base::FormatV(cfg->PinTags)));
}

Error RunPin(Invocation& inv, const std::string& store_root, const std::string& tag_flag,
             const ConfigFlags& flags, const std::string& artifact_id, bool pin) {
  tcf::Store store(store_root);
  TV_TRY_ERR(store.Init());
  // The tag is settled before the lookup, so a refused --tag ends the command before any artifact
  // record is updated.
  TV_ASSIGN_OR_RETURN_ERR(std::string tag, ResolvePinTag(flags, tag_flag));
  std::string kind;
  for (std::string_view k : tcf::kAllKinds) {
    // The first kind whose read succeeds wins, in the order of kAllKinds. Any read failure counts
    // as absent here.
    if (store.ReadArtifact(k, artifact_id)) {
      kind = std::string(k);
      break;
    }
  }
  if (kind.empty()) return Errorf("artifact {} not found in any kind", artifact_id);
  bool changed = false;
  auto updated = store.UpdateArtifactRecord(kind, artifact_id, [&](tcf::Artifact& a) {
    auto it = std::find(a.Tags.begin(), a.Tags.end(), tag);
    if (pin && it == a.Tags.end()) {
      a.Tags.push_back(tag);
      changed = true;
    } else if (!pin && it != a.Tags.end()) {
      // Erases every copy of the tag, since find only proved that there is at least one. Pinning
      // appends only when the tag is absent, so repeating either action leaves the record's tags
      // as they were.
      std::erase(a.Tags, tag);
      changed = true;
    }
    return base::Result<bool>(changed);
  });
  if (!updated) return updated.error();
  const char* word = pin ? "pinned" : "unpinned";
  if (changed) {
    inv.Out << word << " " << artifact_id << " (kind " << kind << ", tag " << base::Quote(tag)
            << ")\n";
  } else {
    inv.Out << kind << " " << artifact_id << " already " << word << " (no-op)\n";
  }
  return {};
}

std::string JoinTexts(const std::vector<std::string>& texts, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) s += sep;
    s += texts[i];
  }
  return s;
}

namespace {

// The refusal of a value above the limit, whichever source it came from.
Error SecretTooLarge(size_t limit) {
  // The shift rounds down to whole MiB, so 1572864 bytes would read as 1 MiB; the exact byte count
  // beside it settles the difference.
  return Errorf(
      "secret value is larger than {} MiB ({} bytes), the most a bundle restore accepts for one "
      "secret",
      limit >> 20, limit);
}

}  // namespace

// Sources are tried in order: the value, the file, a hidden terminal prompt, then the input
// stream. An empty value or file name means not given. File content is returned unchanged,
// including a final line feed, whereas the piped path strips one.
base::Result<std::string> ResolveSecretValue(Invocation& inv, const std::string& value,
                                             const std::string& from_file) {
  const auto limit = static_cast<size_t>(tcf::DefaultBundleLimits().MaxSecretBytes);
  if (!value.empty()) {
    if (value.size() > limit) return std::unexpected(SecretTooLarge(limit));
    return value;
  }
  if (!from_file.empty()) {
    const int fd = ::open(from_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      return std::unexpected(
          Errorf("--from-file: {}", base::W(base::PathError("open", from_file, errno))));
    }
    platform::File file(platform::UniqueFd(fd), from_file);
    auto data = platform::ReadLimited(file, static_cast<std::int64_t>(limit));
    (void)file.Close();  // read only
    if (!data) return std::unexpected(Errorf("--from-file: {}", base::W(data.error())));
    if (data->size() > limit) return std::unexpected(SecretTooLarge(limit));
    return data;
  }
  // The prompt reads std::cin directly, so it is used only when the Invocation really reads from
  // it. Any other stream takes the loop below, even if standard input is a terminal.
  if (&inv.In == &std::cin && ::isatty(STDIN_FILENO)) {
    std::string line;
    bool ok = false;
    {
      // Echo goes off before the prompt shows, so that nothing typed after it is echoed; the
      // change keeps what was typed ahead (no flush). Echo comes back on every way out, an
      // interrupt included.
      platform::TerminalModeGuard guard(STDIN_FILENO, platform::TerminalMode::kNoEcho);
      if (guard.Err()) return std::unexpected(Errorf("read tty: {}", base::W(guard.Err())));
      inv.Err << "Secret value (input hidden, end with Enter): " << std::flush;
      ok = static_cast<bool>(std::getline(std::cin, line));
    }
    // Enter was typed with echo off, so the cursor is still on the prompt line. The guard's scope
    // has ended by now, so this and later messages appear with echo restored.
    inv.Err << "\n";
    if (!ok) return std::unexpected(base::NewError("read tty: EOF"));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > limit) return std::unexpected(SecretTooLarge(limit));
    return line;
  }
  // One byte past the limit, and one more for a final line feed, prove a value too large.
  std::string all;
  char chunk[64 * 1024];
  // With a limit of 10 at most 12 bytes are read. Ten characters and a line feed make 11 and pass
  // after the trim; 12 bytes still leave at least 11 and are refused. Memory stays bounded however
  // long the input is.
  while (all.size() < limit + 2 && inv.In.good()) {
    inv.In.read(chunk,
                static_cast<std::streamsize>(std::min(sizeof chunk, limit + 2 - all.size())));
    all.append(chunk, static_cast<size_t>(inv.In.gcount()));
  }
  // Only bad() is an error: a last, short read sets the end and fail bits in normal use, and its
  // bytes were already taken through gcount.
  if (inv.In.bad()) return std::unexpected(base::NewError("read stdin: read failed"));
  if (!all.empty() && all.back() == '\n') all.pop_back();
  if (all.empty()) return std::unexpected(base::NewError("read stdin: empty value"));
  if (all.size() > limit) return std::unexpected(SecretTooLarge(limit));
  return all;
}

// Returns the names sorted and without duplicates: "${secret:B} ${secret:} ${secret:A}
// ${secret:B}" gives A and B. An unreadable event list gives an empty result, the same as a
// payload without references.
std::vector<std::string> ExtractSecretNames(const tcf::Store& store,
                                            const tcf::Artifact& artifact) {
  auto events = store.ReadEvents(artifact.Kind, artifact.ArtifactID);
  if (!events) return {};
  const std::string body = CurrentPayloadBody(*events);
  // A reference is "${secret:" and one or more characters other than "}" up to a "}"; the
  // search goes on after each reference, and after a "${secret:}" that names nothing.
  std::set<std::string> names;
  constexpr std::string_view kOpen = "${secret:";
  std::string_view rest = body;
  for (size_t at = rest.find(kOpen); at != std::string_view::npos; at = rest.find(kOpen)) {
    rest.remove_prefix(at + kOpen.size());
    const size_t close = rest.find('}');
    // With no "}" left in the text, no later reference can be closed either, so the search ends.
    if (close == std::string_view::npos) break;
    if (close > 0) names.emplace(rest.substr(0, close));
    rest.remove_prefix(close + 1);
  }
  return {names.begin(), names.end()};
}

std::string CurrentPayloadBody(std::span<const tcf::Event> events) {
  std::optional<tcf::ToolPayload> payload = NewestToolPayload(events);
  return payload ? payload->Content : std::string();
}

// An empty list, an undecodable newest payload and an empty format field all show as "(unknown)".
std::string CurrentFormat(std::span<const tcf::Event> events) {
  std::optional<tcf::ToolPayload> payload = NewestToolPayload(events);
  if (!payload || payload->Format.empty()) return "(unknown)";
  return payload->Format;
}

}  // namespace torvelin::cli
