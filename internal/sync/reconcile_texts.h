#pragma once
// The texts the importer reconciles (memory, skill and MCP-settings kinds), shared by the import
// side (reconcile.cpp) and the destination side (reconcile_destination.cpp).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/sync/sync_bases.h"
#include "internal/tcf/core/records.h"

namespace torvelin::syncd {

// Whether the kind's files are reconciled before a write (memory, skill, tool).
bool Reconciled(std::string_view kind);
// The format and content text of an event of a reconciled kind; nullopt for an unreadable payload
// or another kind.
std::optional<std::pair<std::string, std::string>> FormatAndContent(std::string_view kind,
                                                                    const tcf::Event& ev);
// Whether path names something (a link included).
bool Exists(const std::string& path);
// Whether text, read from a memory file whose state in step is entry, is the user's first save in
// a copy the engine made there that drops some of the copied text.
bool SavedOverCopy(std::string_view kind, const std::optional<SyncBases::Entry>& entry,
                   const std::string& text);
// Whether every secret a server set refers to is one own refers to as well (true for texts).
bool RefersToOwnSecrets(std::string_view kind, const std::string& content, const std::string& own);
// The merge of incoming into current against base: nullopt when they overlap (for texts: unless
// incoming keeps every line current added).
std::optional<std::string> MergeEdits(const std::string& kind, const std::string& base_text,
                                      const std::string& incoming, const std::string& current);

}  // namespace torvelin::syncd
