// Replay of an opaque artifact's log into native content, and its export to a file.

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "internal/adapter/context_values.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/opaque.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter {

using base::Errorf;
using base::W;

namespace {

bool OnMain(const tcf::Event& ev) { return ev.Branch.empty() || ev.Branch == "main"; }

// One event's part in a fold: set the content from it, empty the content, or nothing.
enum class FoldStep { kSet, kRedact, kSkip };

FoldStep StepOf(const tcf::Event& ev) {
  if (!OnMain(ev)) return FoldStep::kSkip;
  if (ev.Type == tcf::kEventTypeCreate || ev.Type == tcf::kEventTypeUpdate ||
      ev.Type == tcf::kEventTypeResolution) {
    return FoldStep::kSet;
  }
  // A baseline carries the full state of the head it is aligned to (a checkpoint taken in, or
  // another device's event adopted over the local log): that state, not the events before it.
  if (ev.Type == tcf::kEventTypeSnapshot || ev.Type == tcf::kEventTypeBaseline) {
    return tcf::HasFullStatePayload(ev.Payload) ? FoldStep::kSet : FoldStep::kSkip;
  }
  if (ev.Type == tcf::kEventTypeRedaction) return FoldStep::kRedact;
  return FoldStep::kSkip;  // fork, merge
}

// Folds events in order into state: set(ev) for a setting event, redact() for a redaction.
// Gives whether any event contributed; a set failure ends the fold with "adapter: <cause>".
template <class Set, class Redact>
base::Result<bool> FoldEvents(const std::vector<tcf::Event>& events, Set set, Redact redact) {
  bool any = false;
  for (const tcf::Event& ev : events) {
    switch (StepOf(ev)) {
      case FoldStep::kSet:
        if (auto err = set(ev)) return std::unexpected(Errorf("adapter: {}", W(err)));
        any = true;
        break;
      case FoldStep::kRedact:
        redact();
        any = true;
        break;
      case FoldStep::kSkip:
        break;
    }
  }
  return any;
}

// How many events back from the log's end the newest one that decides the content is looked for
// before the log is folded whole.
constexpr int kDecidingDepth = 8;

// The newest main event that sets or empties the content decides the fold: the events before it
// are overwritten by it, so only the log's end is read (an artifact with a long history of whole
// texts costs its newest text, not its history; the newest event mostly comes from the store's
// memory). Each event looked at must carry its own hash. Gives whether it decided; false sends
// the caller to the whole fold (no such event near the end of the active log, or one whose hash
// does not match).
template <class Set, class Redact>
base::Result<bool> ReplayFromNewest(const tcf::Store& store, std::string_view kind,
                                    std::string_view id, Set set, Redact redact) {
  std::vector<tcf::Event> tail;
  auto last = store.LastEvent(kind, id);
  if (!last) return std::unexpected(Errorf("adapter: read events: {}", W(last.error())));
  if (!last->Found) return false;
  if (StepOf(last->Header) != FoldStep::kSkip) {
    tail.push_back(std::move(last->Header));
  } else {
    auto recent = store.ReadRecentEvents(kind, id, kDecidingDepth, {});
    if (!recent) return std::unexpected(Errorf("adapter: read events: {}", W(recent.error())));
    tail = std::move(*recent);
  }
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    auto hash = tcf::ComputeHash(*it);
    if (!hash || *hash != it->Hash) return false;
    switch (StepOf(*it)) {
      case FoldStep::kSet:
        if (auto err = set(*it)) return std::unexpected(Errorf("adapter: {}", W(err)));
        return true;
      case FoldStep::kRedact:
        redact();
        return true;
      case FoldStep::kSkip:
        break;
    }
  }
  return false;
}

// Answers from the log's end when its newest events decide; else reads the active log and folds
// it; when its chain does not verify or nothing contributed, folds the log with its compacted
// part instead (reset() clears the state between the two).
template <class Set, class Redact, class Reset>
base::Error ReplayLog(const tcf::Store& store, std::string_view kind, std::string_view id, Set set,
                      Redact redact, Reset reset) {
  auto newest = ReplayFromNewest(store, kind, id, set, redact);
  if (!newest) return newest.error();
  if (*newest) return {};
  auto events = store.ReadEvents(kind, id);
  if (!events) return Errorf("adapter: read events: {}", W(events.error()));
  if (events->empty()) return Errorf("adapter: no events for artifact {}", id);
  if (!tcf::VerifyChain(*events)) {
    auto done = FoldEvents(*events, set, redact);
    if (!done) return done.error();
    if (*done) return {};
  }
  reset();
  auto all = store.ReadEventsIncludingCompacted(kind, id);
  if (!all) return Errorf("adapter: read events including compacted: {}", W(all.error()));
  if (auto err = tcf::VerifyChain(*all)) return Errorf("adapter: event log is invalid: {}", W(err));
  auto done = FoldEvents(*all, set, redact);
  if (!done) return done.error();
  return {};
}

}  // namespace

base::Result<ReplayedContent> ReplayOpaqueContent(const tcf::Store& store, std::string_view kind,
                                                  std::string_view artifact_id,
                                                  const Decoder& decode) {
  auto record = store.ReadArtifact(kind, artifact_id);
  if (!record) return std::unexpected(Errorf("adapter: read artifact: {}", W(record.error())));
  return ReplayOpaqueContent(store, *record, decode);
}

base::Result<ReplayedContent> ReplayOpaqueContent(const tcf::Store& store,
                                                  const tcf::Artifact& record,
                                                  const Decoder& decode) {
  if (record.Tombstoned) return ReplayedContent{"", true};
  std::string content;
  auto err = ReplayLog(
      store, record.Kind, record.ArtifactID,
      [&](const tcf::Event& ev) -> base::Error {
        auto text = decode(ev);
        if (!text) return text.error();
        content = std::move(*text);
        return {};
      },
      [&] { content.clear(); }, [&] { content.clear(); });
  if (err) return std::unexpected(err);
  return ReplayedContent{std::move(content), false};
}

base::Result<ReplayedTool> ReplayToolPayload(const tcf::Store& store,
                                             std::string_view tool_artifact_id) {
  ReplayedTool out;
  auto err = ReplayLog(
      store, tcf::kKindTool, tool_artifact_id,
      [&](const tcf::Event& ev) -> base::Error {
        auto payload = tcf::DecodeToolPayload(ev);
        if (!payload) return payload.error();
        out.Format = std::move(payload->Format);
        out.Content = std::move(payload->Content);
        return {};
      },
      [&] { out.Content.clear(); }, [&] { out = ReplayedTool{}; });
  if (err) return std::unexpected(err);
  return out;
}

base::Error ExportOpaque(const base::Context& ctx, const tcf::Store& store, std::string_view kind,
                         std::string_view artifact_id, const std::string& dest_path,
                         const Decoder& decode, const agentfile::Place& place) {
  if (ctx.Done()) return Errorf("adapter: export cancelled: {}", W(ctx.Err()));
  auto record = store.ReadArtifact(kind, artifact_id);
  if (!record) return Errorf("adapter: read artifact: {}", W(record.error()));
  return ExportOpaque(ctx, store, *record, dest_path, decode, place);
}

base::Error ExportOpaque(const base::Context& ctx, const tcf::Store& store,
                         const tcf::Artifact& record, const std::string& dest_path,
                         const Decoder& decode, const agentfile::Place& place) {
  if (ctx.Done()) return Errorf("adapter: export cancelled: {}", W(ctx.Err()));
  auto replayed = ReplayOpaqueContent(store, record, decode);
  if (!replayed) return replayed.error();
  if (replayed->Tombstoned) return ErrArtifactTombstoned;
  return WriteNativeFile(dest_path, replayed->Content, place, ctx);
}

namespace {

std::mutex folder_ops_mu;

std::shared_ptr<NativeFolderOps>& FolderOpsSlot() {
  static std::shared_ptr<NativeFolderOps> ops = std::make_shared<NativeFolderOps>();
  return ops;
}

std::shared_ptr<NativeFolderOps> FolderOps() {
  std::lock_guard lock(folder_ops_mu);
  return FolderOpsSlot();
}

// Creates dir and its missing ancestors, as base::MkdirAll does (links on the way followed), and
// flushes the folder holding each one it created: until then a power cut can take the new folder
// back, and with it the file written below it, although that file's own rename was flushed. A
// folder another writer created meanwhile is that writer's to flush.
base::Error MakeFoldersFlushed(const std::string& dir, mode_t mode) {
  std::vector<std::string> missing;  // deepest first
  std::string at = dir;
  struct stat st{};
  while (::stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::PathError("mkdir", at, errno);
    missing.push_back(at);
    std::string parent = base::filepath::Dir(at);
    if (parent == at) break;
    at = std::move(parent);
  }
  if (missing.empty()) {
    return S_ISDIR(st.st_mode) ? base::Error() : base::PathError("mkdir", dir, ENOTDIR);
  }
  const std::shared_ptr<NativeFolderOps> ops = FolderOps();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (ops->Mkdir(*it, mode) != 0) {
      const int e = errno;
      if (::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return base::PathError("mkdir", *it, e);
    }
    TV_TRY_ERR(ops->FlushFolder(base::filepath::Dir(*it)));
  }
  return {};
}

// The destination as a writer finds it: read through agentfile at place (a refusal is returned
// as it is), so that the write replaces the very node read, the target of a permitted link.
base::Result<agentfile::Contents> ReadDestination(const std::string& dest_path,
                                                  const agentfile::Place& place) {
  auto before = agentfile::ReadForReplace(dest_path, place, {.Text = true});
  if (!before && !base::Is(before.error(), agentfile::ErrRefused)) {
    return std::unexpected(Errorf("adapter: read dest: {}", W(before.error())));
  }
  return before;
}

// Replaces the file read as before with bytes, only while it is still that file (and the file
// the context says was seen).
base::Error ReplaceDestination(const std::string& dest_path, const agentfile::Contents& before,
                               std::string_view bytes, const base::Context& ctx) {
  if (auto err = CheckSeenDestination(ctx, dest_path, before.Identity)) return err;
  if (auto err = MakeFoldersFlushed(base::filepath::Dir(before.Path), 0755)) {
    return Errorf("adapter: mkdir dest: {}", W(err));
  }
  base::Error err = atomicfile::WriteFileIfUnchanged(before.Path, bytes, 0644, before.Identity);
  if (base::Is(err, atomicfile::ErrFileChanged)) {
    return Errorf("{}: {}", W(ErrDestinationChanged), dest_path);
  }
  return err;
}

}  // namespace

int NativeFolderOps::Mkdir(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode);
}

base::Error NativeFolderOps::FlushFolder(const std::string& path) {
  return atomicfile::SyncDir(path);
}

void SetNativeFolderOpsForTest(std::shared_ptr<NativeFolderOps> ops) {
  std::lock_guard lock(folder_ops_mu);
  FolderOpsSlot() = ops ? std::move(ops) : std::make_shared<NativeFolderOps>();
}

base::Error CheckSeenDestination(const base::Context& ctx, const std::string& dest,
                                 const atomicfile::FileIdentity& now) {
  const SeenDestination* seen = SeenDestinationAt(ctx, dest);
  if (seen == nullptr) return {};
  const bool same = seen->Exists
                        ? now.Exists && now.Size == seen->Size && now.MtimeNsec == seen->MtimeNsec
                        : !now.Exists;
  if (same) return {};
  return Errorf("{}: {}", W(ErrDestinationChanged), dest);
}

base::Error WriteNativeFile(const std::string& dest_path, std::string_view bytes,
                            const agentfile::Place& place, const base::Context& ctx) {
  return WriteNativeFileWith(
      dest_path, [bytes](const agentfile::Contents&) { return std::string(bytes); }, place, ctx);
}

base::Error WriteNativeFileWith(
    const std::string& dest_path,
    const std::function<std::string(const agentfile::Contents&)>& compose,
    const agentfile::Place& place, const base::Context& ctx) {
  // The destination's identity before the write: a save that lands while the new bytes are
  // written and flushed is kept, and the export reports ErrDestinationChanged.
  auto before = ReadDestination(dest_path, place);
  if (!before) return before.error();
  return ReplaceDestination(dest_path, *before, compose(*before), ctx);
}

base::Error RewriteNativeFile(
    const std::string& dest_path, const agentfile::Place& place,
    const std::function<base::Result<std::string>(const std::optional<std::string>& current)>&
        compose,
    const base::Context& ctx) {
  auto existing = ReadDestination(dest_path, place);
  if (!existing) return existing.error();
  std::optional<std::string> current;
  if (existing->Identity.Exists) current = existing->Data;
  auto text = compose(current);
  if (!text) return text.error();
  if (current && *current == *text) return {};
  return ReplaceDestination(dest_path, *existing, *text, ctx);
}

base::Error WriteMemoryFile(const std::string& dest_path, std::string_view text,
                            const agentfile::Place& place, const base::Context& ctx) {
  // A destination still at the size and time of the engine's own last write (the context gives
  // that write's digest) is not read: its content is that write's. It is opened and refused as a
  // read would, and replaced only while it keeps that identity.
  if (const SeenDestination* seen = SeenDestinationAt(ctx, dest_path);
      seen != nullptr && seen->Exists && !seen->Hash.empty()) {
    auto opened = agentfile::OpenForReplace(dest_path, place, {.Text = true});
    if (!opened && !base::Is(opened.error(), agentfile::ErrRefused)) {
      return Errorf("adapter: read dest: {}", W(opened.error()));
    }
    if (!opened) return opened.error();
    if (opened->Identity.Exists && opened->Identity.Size == seen->Size &&
        opened->Identity.MtimeNsec == seen->MtimeNsec) {
      if (base::Sha256Hex(text) == seen->Hash) return {};
      if (seen->Size > 0 && base::TrimSpace(text).empty()) return ErrBlankMemoryKept;
      return ReplaceDestination(dest_path, *opened, text, ctx);
    }
  }
  // The identity is taken before anything is composed from or compared with the content, so a
  // save after this read is seen by the check right before the rename.
  auto existing = ReadDestination(dest_path, place);
  if (!existing) return existing.error();
  if (existing->Identity.Exists && existing->Data == text) return {};
  if (!existing->Data.empty() && base::TrimSpace(text).empty()) return ErrBlankMemoryKept;
  return ReplaceDestination(dest_path, *existing, text, ctx);
}

}  // namespace torvelin::adapter
