#pragma once
// Codex's thread names, <codex home>/session_index.jsonl: one JSON object a line ("id",
// "thread_name", "updated_at"), appended while holding an flock of session_index.jsonl.lock beside
// it, as Codex's own thread/name/set appends them. Codex lists a thread under the name of the
// newest line of its id as long as its state database holds no title set through thread/name/set
// for it; that holds for a thread it has not listed yet and for one it took in unnamed.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace torvelin::adapter::codex {

inline constexpr char kCodexSessionIndexName[] = "session_index.jsonl";
// How long an append waits for Codex's hold of the index lock (Codex holds it for one line).
inline constexpr base::Duration kCodexSessionIndexLockWait = base::Duration(2'000'000'000);

// The index line naming a thread (with its line feed), "updated_at" in UTC.
std::string CodexSessionIndexLine(std::string_view thread_id, std::string_view name,
                                  const base::Time& at);

// Appends the line naming the thread to the index of codex_home, holding the index lock. The
// index and its lock file are made (0644, as Codex makes them) when missing; either one that is
// no regular file (a link, a FIFO) is refused and left alone.
[[nodiscard]] base::Error AppendCodexThreadName(const std::string& codex_home,
                                                std::string_view thread_id, std::string_view name,
                                                const base::Time& at);

}  // namespace torvelin::adapter::codex
