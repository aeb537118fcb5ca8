#pragma once
// Helpers the artifact and maintenance commands share: the branch graph of an event list,
// the interactive pick of a conflict head, payload previews, lookups in
// the compacted layer, the retention pin tag and secret values.

#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/torvelin/command.h"
#include "cmd/torvelin/config_cmd.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/conflicts/conflicts.h"
#include "internal/retention/retention_config.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {

// An ASCII lane graph of events in their order: one lane per branch (main always lane 0, then in
// order of first appearance); per event its lane marks, the first eight characters of its hash,
// its time to the second and a label cut to 60 bytes; under a fork or merge from another lane a
// connector line ("| " on both lanes, "--" between); at the end an empty line and "Branches: "
// with the lanes. Write failures are not reported.
[[nodiscard]] base::Error RenderGraph(std::ostream& w, std::span<const tcf::Event> events);

// Asks on inv's streams which head becomes canonical: the index (0 for an empty answer or the
// end of input); "invalid selection "<text>"" or "selection %d out of range [1, %d]" otherwise.
base::Result<size_t> PromptForHeadIndex(Invocation& inv, const std::vector<conflicts::Head>& heads);

// text when it has at most n bytes; otherwise its first n bytes (back to a character boundary)
// and "...(%d more chars; use --full to see all)" with the characters left out.
std::string Summarize(std::string_view text, size_t n);

// The first event of the merged history (compacted and active) whose ID is event_id and that the
// active log no longer holds; nullopt when there is none. An empty artifact_id searches every
// artifact.
base::Result<std::optional<tcf::Event>> FindCompactedEvent(const tcf::Store& store,
                                                           std::string_view event_id,
                                                           std::string_view artifact_id);

// The retention settings of the configuration the flags load.
base::Result<retention::Config> ResolveRetentionConfig(const ConfigFlags& flags);
// The first configured pin tag, else "pinned".
std::string PinTag(const ConfigFlags& flags);
// tag when it is one of the configured pin tags; PinTag for an empty tag.
base::Result<std::string> ResolvePinTag(const ConfigFlags& flags, const std::string& tag);
// Adds (pin) or removes (unpin) the resolved pin tag on an artifact's record.
[[nodiscard]] base::Error RunPin(Invocation& inv, const std::string& store_root,
                                 const std::string& tag_flag, const ConfigFlags& flags,
                                 const std::string& artifact_id, bool pin);

// The texts joined with sep between them.
std::string JoinTexts(const std::vector<std::string>& texts, std::string_view sep);

// The value of secret set and rotate: --value when not empty, else the whole file --from-file
// names, else standard input (one line read with echo off from a terminal; piped input to its end
// with one final line feed removed, a carriage return before it kept). A value larger than a bundle
// restore accepts for one secret (16 MiB) is refused, and input is read only that far: such a
// value would make every bundle that carries secrets unrestorable.
base::Result<std::string> ResolveSecretValue(Invocation& inv, const std::string& value,
                                             const std::string& from_file);
// The distinct "${secret:<name>}" names in the newest tool payload of the artifact, sorted in
// byte order; none when the log cannot be read or its newest event is no tool payload.
std::vector<std::string> ExtractSecretNames(const tcf::Store& store, const tcf::Artifact& artifact);
// The content of the newest event's tool payload, or empty.
std::string CurrentPayloadBody(std::span<const tcf::Event> events);
// The format of the newest event's tool payload, or "(unknown)".
std::string CurrentFormat(std::span<const tcf::Event> events);

}  // namespace torvelin::cli
