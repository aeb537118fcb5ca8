/*
 * Connects Claude Code's own files, in the home folder and in projects, with the store. Discovery
 * looks at the disk for installed surfaces and the folders to watch, and Import sends one changed
 * path to the importer for its name, place and first line. Export goes the other way, from an
 * artifact id through its kind to a native file, and NativePath names the file an artifact belongs
 * in. The conversation cache and the table of session writes are shared state that can outlive a
 * restart: KeepSessionWritesIn loads them and sets the file, and until it has run
 * SaveSessionWrites does nothing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/row_codec.h"
#include "internal/adapter/conversation_import.h"
#include "internal/adapter/conversation_merge.h"
#include "internal/adapter/discovery_probe.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/host_defaults.h"
#include "internal/adapter/native_file.h"
#include "internal/adapter/skill.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/base/json_record.h"
#include "internal/base/json_value.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/secrets/adapter_views.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter::claudecode {
namespace fp = base::filepath;

namespace {

// stat follows symbolic links, so a link to a folder counts as one. Any failure, such as a missing
// path or a parent that can't be searched, gives false.
bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Not the opposite of IsDir: for a missing path both give false.
bool ExistsNotDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The base name's extension: the text from the last dot of the last path element.
std::string ExtOf(const std::string& path) { return fp::Ext(path); }

// The first non-empty line of a session (lines up to 8 MiB).
base::Result<std::optional<std::string>> FirstSessionLine(const std::string& path,
                                                          const agentfile::Place& place,
                                                          std::string_view what) {
  return adapter::FirstNonEmptyLine(path, place, 8388608,
                                    fmt::format("claudecode: open session {}", what),
                                    fmt::format("claudecode: read session {}", what));
}

}  // namespace

// Replaces byte for byte, so the length stays the same and multi-byte UTF-8 passes through
// untouched. "/home/ann/my_app.v2" becomes "-home-ann-my-app-v2". The mapping loses information:
// "/a/b_c" and "/a/b/c" both give "-a-b-c", so a folder name alone doesn't tell which project it
// came from.
std::string EncodeProjectDir(std::string_view project_path) {
  std::string out(project_path);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':' || c == '.' || c == '_' || c == ' ') c = '-';
  }
  return out;
}

// HomeDir has to be set before SecretsStore, which is built from it.
std::unique_ptr<Adapter> Adapter::New() {
  auto a = std::make_unique<Adapter>();
  a->HomeDir = DefaultHomeDir();
  a->device_id_.Set(DefaultHostName());
  a->SecretsStore = secrets::HomeAdapterViews(a->HomeDir);
  return a;
}

adapter::Capabilities Adapter::Capabilities() const {
  adapter::Capabilities c;
  c.Name = kAgentName;
  c.Surfaces = {kSurfaceCLI, kSurfaceDesktop};
  c.Artifacts = {true, true, true, true};
  c.Tools = {kToolKindMCPServer};
  // Import branches on these same five names, so a name added here needs a branch there and a row
  // in BasenameToKind. Transcripts are missing from both lists because Import knows them by their
  // .jsonl extension.
  c.NativeBasenames = {"CLAUDE.md", "AGENTS.md", "SKILL.md", ".mcp.json", ".claude.json"};
  c.BasenameToKind = {{"CLAUDE.md", tcf::kKindMemory},
                      {"AGENTS.md", tcf::kKindMemory},
                      {"SKILL.md", tcf::kKindSkill},
                      {".mcp.json", tcf::kKindTool},
                      {".claude.json", tcf::kKindTool}};
  c.NotesURL = "docs/adapters/claude-code.md";
  return c;
}

void Adapter::SetDeviceID(const std::string& device_id) { device_id_.Set(device_id); }

std::string Adapter::DeviceID() const { return device_id_.Get(); }

// Compares text only, so path should be absolute and cleaned. The slash at the end of the prefix
// keeps a sibling such as "/home/ann/.claude-old/x" out of the global scope; the folder
// "/home/ann/.claude" itself, having no slash, is also judged project scope.
std::string Adapter::InferScope(const std::string& path) const {
  if (HomeDir.empty()) return tcf::kScopeProject;
  if (path == fp::Join({HomeDir, ".claude.json"})) return tcf::kScopeGlobal;
  std::string prefix = fp::Join({HomeDir, ".claude"}) + "/";
  if (path.starts_with(prefix)) return tcf::kScopeGlobal;
  return tcf::kScopeProject;
}

// The path is made absolute first because both the transcript test and InferScope compare
// prefixes; if that fails, the path is used as given. Transcripts are tested before the scope, so
// that one below ProjectsRoot() gets the strict place even where InferScope would call it global.
agentfile::Place Adapter::FilePlace(const std::string& path) const {
  auto abs = fp::Abs(path);
  const std::string p = abs ? *abs : path;
  if (!HomeDir.empty() && ExtOf(p) == ".jsonl" && p.starts_with(ProjectsRoot() + "/")) {
    return agentfile::Strict(ProjectsRoot());
  }
  if (InferScope(p) == tcf::kScopeGlobal) return GlobalFilePlace(HomeDir, p);
  return ProjectFilePlace(HomeDir, p, Registry);
}

// Both callbacks capture this, so whatever holds them must not outlive the adapter. The device id
// is read at each call, so a later SetDeviceID shows only in arguments made after it.
ProvenanceArgs Adapter::OpaqueParams() const {
  return AdapterProvenance(
      DeviceID(), kAgentName, kAdapterVersion,
      [this](const std::string& path) { return InferScope(path); },
      [this](const std::string& path) { return FilePlace(path); }, Registry);
}

// Built on first use. With call_once, threads arriving together wait for the one construction, so
// the pointer is set before any of them reads it.
ConvEncodeCache& Adapter::ConversationCache() {
  std::call_once(conv_cache_once_, [this] {
    conv_cache_ =
        std::make_unique<ConvEncodeCache>(kConvCacheEntries, kConvCacheBytes, kConvCacheColdBytes);
  });
  return *conv_cache_;
}

namespace {

// A generated session's last write with the tail behind it (ClaudeSessionWrite): the first
// rows of the thread after a start are appended behind it as before the stop, once the file is
// found as the write left it (its node, size and time, then the digest of its end).
struct SessionWriteDisk {
  // SessionWriteToDisk fills this struct by position, so the order of the members is part of that
  // code: swapping two neighbours of the same type, say Size and ModNano, would still compile and
  // save each under the other's key.
  std::string Path;
  bool Created = false;
  int64_t SizeBefore = 0, ModNanoBefore = 0, Size = 0, ModNano = 0;
  uint64_t Dev = 0, Ino = 0;
  // The node, size and time here come from the write's After, while the Size and ModNano above
  // come from its Written; the two are saved and restored separately.
  int64_t AfterSize = 0, AfterModNano = 0;
  std::string ArtifactID, BranchID, StoreHead, SessionID, ArtifactName, Title, LastPrompt;
  int64_t Turns = 0;
  // The running hash's state and the hash it gives, which a restored state must give again.
  std::string TurnsState, TurnsHash;
  std::string EndSHA256;
  // These keys are the format on disk. A change that makes older files mean something else needs a
  // new kSessionMemoryVersion, as the version is the only check of the format made on loading.
  static constexpr auto Fields() {
    using base::Field;
    using R = SessionWriteDisk;
    return std::tuple{Field("path", &R::Path),
                      Field("created", &R::Created, base::kOmitEmpty),
                      Field("size_before", &R::SizeBefore),
                      Field("mod_nano_before", &R::ModNanoBefore),
                      Field("size", &R::Size),
                      Field("mod_nano", &R::ModNano),
                      Field("dev", &R::Dev),
                      Field("ino", &R::Ino),
                      Field("after_size", &R::AfterSize),
                      Field("after_mod_nano", &R::AfterModNano),
                      Field("artifact", &R::ArtifactID),
                      Field("branch", &R::BranchID),
                      Field("store_head", &R::StoreHead),
                      Field("session_id", &R::SessionID),
                      Field("artifact_name", &R::ArtifactName, base::kOmitEmpty),
                      Field("title", &R::Title, base::kOmitEmpty),
                      Field("last_prompt", &R::LastPrompt, base::kOmitEmpty),
                      Field("turns", &R::Turns),
                      Field("turns_state", &R::TurnsState),
                      Field("turns_sha256", &R::TurnsHash),
                      Field("end_sha256", &R::EndSHA256)};
  }
};

// The whole session memory file. Graphs and Parses belong to the conversation cache, Writes to the
// adapter's own table.
struct SessionMemoryDisk {
  int Version = 0;
  std::vector<std::string> Graphs;
  // Where the parse of each transcript being appended to stood, and its store match: the first
  // rows after a start are imported without the transcript read whole.
  std::vector<ConvParsePosition> Parses;
  std::vector<SessionWriteDisk> Writes;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("version", &SessionMemoryDisk::Version),
                      Field("graphs", &SessionMemoryDisk::Graphs),
                      Field("parses", &SessionMemoryDisk::Parses, base::kOmitEmpty),
                      Field("writes", &SessionMemoryDisk::Writes, base::kOmitEmpty)};
  }
};
// A file with another version is not taken over, and the next save replaces it, since its text
// differs from what this version encodes.
constexpr int kSessionMemoryVersion = 1;

// A write without a tail has nothing to continue from and is left out of the file.
std::optional<SessionWriteDisk> SessionWriteToDisk(const std::string& path,
                                                   const ClaudeSessionWrite& w) {
  if (!w.Tail) return std::nullopt;
  const ClaudeSessionTail& t = *w.Tail;
  return SessionWriteDisk{path,
                          w.Written.Created,
                          w.Written.SizeBefore,
                          w.Written.ModNanoBefore,
                          w.Written.Size,
                          w.Written.ModNano,
                          w.After.ID.Dev,
                          w.After.ID.Ino,
                          w.After.Size,
                          w.After.MtimeNs,
                          t.ArtifactID,
                          t.BranchID,
                          t.StoreHead,
                          t.SessionID,
                          t.ArtifactName,
                          t.Title,
                          t.LastPrompt,
                          t.Turns.Count(),
                          t.Turns.Saved(),
                          t.Turns.Hash(),
                          base::HexEncode(std::span<const uint8_t>(t.End.data(), t.End.size()))};
}

// Gives nothing unless the whole record holds together, so a damaged entry costs only itself. The
// hasher is restored from its saved state and must give the saved hash again. The digest must
// decode to exactly a SHA-256's 32 bytes (64 hex digits), because it is copied into a fixed-size
// array below. The strings are moved out of d, except Path, which the caller still needs as its
// key.
std::optional<ClaudeSessionWrite> SessionWriteFromDisk(SessionWriteDisk& d) {
  auto turns = ConversationTurnsHasher::Restore(d.TurnsState, d.Turns);
  auto end = base::HexDecode(d.EndSHA256);
  if (d.Path.empty() || d.ArtifactID.empty() || d.StoreHead.empty() || !turns ||
      turns->Hash() != d.TurnsHash || !end || end->size() != base::Sha256Digest{}.size()) {
    return std::nullopt;
  }
  ClaudeSessionWrite w;
  w.Written = WrittenSession{d.Created, d.SizeBefore, d.ModNanoBefore, d.Size, d.ModNano};
  w.After.ID.Dev = d.Dev;
  w.After.ID.Ino = d.Ino;
  // The mode isn't saved. Only the regular-file type is put back, without permission bits.
  w.After.ID.Mode = S_IFREG;
  w.After.Size = d.AfterSize;
  w.After.MtimeNs = d.AfterModNano;
  ClaudeSessionTail tail{std::move(d.ArtifactID), std::move(d.BranchID),     std::move(d.StoreHead),
                         std::move(d.SessionID),  std::move(d.ArtifactName), std::move(d.Title),
                         std::move(d.LastPrompt), std::move(*turns),         {}};
  std::copy(end->begin(), end->end(), tail.End.begin());
  w.Tail = std::move(tail);
  return w;
}

}  // namespace

// A file that is missing, unreadable or of another version restores nothing and raises no error;
// it is still adopted as the place for later saves. The two mutexes are taken one after the other
// and never held together, here and in SaveSessionWrites, so there is no lock order to keep.
void Adapter::KeepSessionWritesIn(const std::string& file) {
  std::string held;
  std::vector<SessionWriteDisk> writes;
  if (auto data = base::ReadFile(file)) {
    SessionMemoryDisk disk;
    if (!base::DecodeJson(*data, &disk) && disk.Version == kSessionMemoryVersion) {
      ConversationCache().WantGraphs(disk.Graphs);
      ConversationCache().RestoreParsePositions(disk.Parses);
      writes = std::move(disk.Writes);
    }
    // Moved only after decoding, which reads the same bytes, and kept even if decoding failed, so
    // that the next save compares with what the file really holds.
    held = std::move(*data);
  }
  {
    std::lock_guard lock(session_writes_mu_);
    // A write of this run already knows better than the file.
    for (SessionWriteDisk& d : writes) {
      // Entries past the limit are dropped. Saved files are sorted by path, so those are the last
      // in path order and not the oldest.
      if (session_writes_.size() >= kMaxSessionWrites) break;
      if (auto w = SessionWriteFromDisk(d)) session_writes_.try_emplace(d.Path, std::move(*w));
    }
  }
  std::lock_guard lock(session_memory_mu_);
  session_memory_file_ = file;
  session_memory_saved_ = std::move(held);
}

// Collects the state under short locks, then encodes and writes with no lock held, so a slow disk
// doesn't block threads recording session writes.
base::Error Adapter::SaveSessionWrites() {
  std::string file;
  {
    std::lock_guard lock(session_memory_mu_);
    file = session_memory_file_;
  }
  if (file.empty()) return {};
  SessionMemoryDisk disk;
  disk.Version = kSessionMemoryVersion;
  disk.Graphs = ConversationCache().GraphPaths();
  disk.Parses = ConversationCache().ParsePositions();
  {
    std::lock_guard lock(session_writes_mu_);
    for (const auto& [path, w] : session_writes_) {
      if (auto d = SessionWriteToDisk(path, w)) disk.Writes.push_back(std::move(*d));
    }
  }
  // The order makes equal state encode to equal bytes, however the table is iterated. Without it
  // the comparison with the last saved text could miss, and the file would be rewritten for
  // nothing.
  std::sort(disk.Writes.begin(), disk.Writes.end(),
            [](const SessionWriteDisk& a, const SessionWriteDisk& b) { return a.Path < b.Path; });
  auto encoded = base::EncodeJson(disk);
  if (!encoded) return encoded.error();
  {
    std::lock_guard lock(session_memory_mu_);
    if (session_memory_saved_ == *encoded) return {};
  }
  if (base::Error err = atomicfile::ReplaceFile(file, *encoded, 0600)) {
    return base::Errorf("claude-code: save session memory: {}", base::W(err));
  }
  // Remembered only after the file was replaced: after a failed write the old text stays, so the
  // next call tries again.
  std::lock_guard lock(session_memory_mu_);
  session_memory_saved_ = std::move(*encoded);
  return {};
}

// Any one of the shared folder, the CLI or the desktop surface counts as installed. With the
// folder alone, Installed is true while ActiveSurfaces stays empty.
Discovery Adapter::SurfaceDiscovery() {
  Discovery d;
  if (HomeDir.empty()) {
    d.Detail = "no home directory";
    return d;
  }
  const std::string shared = fp::Join({HomeDir, ".claude"});
  const bool has_shared = IsDir(shared);
  const bool cli = ClaudeCLISurfaceInstalled(*this);
  const bool desktop = ClaudeDesktopSurfaceInstalled(*this);
  if (!has_shared && !cli && !desktop) {
    d.Detail = shared + " and Claude surfaces not found";
    return d;
  }
  d.Installed = true;
  if (cli) d.ActiveSurfaces.push_back(kSurfaceCLI);
  if (desktop) d.ActiveSurfaces.push_back(kSurfaceDesktop);
  if (has_shared) d.GlobalRoots.push_back(shared);
  if (desktop) d.RuntimeToken = "catalog-upsert-v5";
  d.Detail =
      fmt::format("Claude surfaces: cli={} desktop={} shared-storage={}", cli, desktop, has_shared);
  return d;
}

// Adds to the surfaces only the places that exist at this moment; a folder created later appears
// on the next call.
base::Result<Discovery> Adapter::Discover() {
  Discovery d = SurfaceDiscovery();
  if (!d.Installed) return d;
  const std::string projects = fp::Join({HomeDir, ".claude", "projects"});
  const std::string skills = fp::Join({HomeDir, ".claude", "skills"});
  if (IsDir(projects)) d.RecursiveRoots.push_back(projects);
  if (IsDir(skills)) d.RecursiveRoots.push_back(skills);
  const std::string cfg = fp::Join({HomeDir, ".claude.json"});
  if (ExistsNotDir(cfg)) d.WatchFiles.push_back(cfg);
  bool any_catalog = false;
  for (const auto& r : ClaudeDesktopCatalogRoots(*this)) {
    if (IsDir(r)) {
      d.MetadataRoots.push_back(r);
      any_catalog = true;
    }
  }
  if (any_catalog) d.Detail += "; Claude Code Desktop surface present";
  return d;
}

// Names the same places as Discover without testing whether they exist, and leaves Installed
// unset, so it says where files could appear and not that anything is there.
Discovery Adapter::CandidateDiscovery() {
  Discovery d;
  if (HomeDir.empty()) return d;
  d.GlobalRoots = {fp::Join({HomeDir, ".claude"})};
  d.RecursiveRoots = {fp::Join({HomeDir, ".claude", "projects"}),
                      fp::Join({HomeDir, ".claude", "skills"})};
  d.MetadataRoots = ClaudeDesktopCatalogRoots(*this);
  d.WatchFiles = {fp::Join({HomeDir, ".claude.json"})};
  return d;
}

namespace {

// Starts at the parent, so a file that is itself named "subagents" doesn't count. For
// "/p/s1/subagents/a.jsonl" the first folder tried already matches. The walk ends at "/" or ".",
// or when Dir gives the same folder back, which would otherwise loop forever.
bool BelowSubagents(const std::string& path) {
  for (std::string dir = fp::Dir(fp::Clean(path));; dir = fp::Dir(dir)) {
    if (fp::Base(dir) == "subagents") return true;
    if (dir == "/" || dir == "." || dir == fp::Dir(dir)) break;
  }
  return false;
}

// ClaudeSessionIsInternal's and ClaudeSessionHasTorvelinThreadMarker's judgements of the first
// non-empty line.
bool FirstLineIsInternal(std::string_view line) {
  struct Meta {
    bool IsSidechain = false;
    std::string AgentId;
    static constexpr auto Fields() {
      return std::tuple{base::Field("isSidechain", &Meta::IsSidechain),
                        base::Field("agentId", &Meta::AgentId)};
    }
  } meta;
  // A first line that can't be decoded counts as not internal, so the session goes on to the later
  // checks in Import. Either field is enough to mark it.
  if (base::DecodeJson(line, &meta, RowReadOptions())) return false;
  return meta.IsSidechain || !meta.AgentId.empty();
}

bool FirstLineHasTorvelinThreadMarker(std::string_view line) {
  struct Marker {
    std::string TorvelinThreadId;
    static constexpr auto Fields() {
      return std::tuple{base::Field("torvelinThreadId", &Marker::TorvelinThreadId)};
    }
  } m;
  if (base::DecodeJson(line, &m, RowReadOptions())) return false;
  return !m.TorvelinThreadId.empty();
}

}  // namespace

// The folder is judged first, which spares opening the file. A file without a non-empty line gives
// false, not an error.
base::Result<bool> ClaudeSessionIsInternal(const std::string& path, const agentfile::Place& place) {
  if (BelowSubagents(path)) return true;
  auto line = FirstSessionLine(path, place, "metadata");
  if (!line) return std::unexpected(line.error());
  return *line && FirstLineIsInternal(**line);
}

base::Result<bool> ClaudeSessionHasTorvelinThreadMarker(const std::string& path,
                                                        const agentfile::Place& place) {
  auto line = FirstSessionLine(path, place, "marker");
  if (!line) return std::unexpected(line.error());
  return *line && FirstLineHasTorvelinThreadMarker(**line);
}

// Replays the rows in order, and the last one that tells decides. A request sets running, an
// assistant row with stop_reason "tool_use" keeps it, the tool_result row after it keeps it too,
// and an assistant row with "end_turn" clears it. With no telling row the answer is false.
bool ClaudeTurnRunning(std::string_view lines) {
  bool running = false;
  while (!lines.empty()) {
    const size_t lf = lines.find('\n');
    std::string_view line = lines.substr(0, lf);
    lines.remove_prefix(lf == std::string_view::npos ? lines.size() : lf + 1);
    // The rows that tell are short beside the request copies between them: those are not parsed.
    const bool user = line.find(R"("type":"user")") != std::string_view::npos;
    const bool assistant = line.find(R"("type":"assistant")") != std::string_view::npos;
    const bool request = line.find(R"("type":"api-request")") != std::string_view::npos;
    if (!user && !assistant && !request) continue;
    // The text search is only a filter and may match a nested object, so the row's own type is
    // checked again. Lines cut off at either end of a tail fail to parse and are skipped.
    auto row = base::ParseJson(line);
    if (!row || !row->IsObject()) continue;
    const base::JsonValue* type = row->Find("type");
    if (type == nullptr || !type->IsString()) continue;
    const base::JsonValue* message = row->Find("message");
    if (type->AsString() == "api-request") {
      running = true;
    } else if (type->AsString() == "assistant") {
      const base::JsonValue* stop =
          message != nullptr && message->IsObject() ? message->Find("stop_reason") : nullptr;
      // Only "tool_use" leaves the turn open; any other stop reason, or none, ends it.
      running = stop != nullptr && stop->IsString() && stop->AsString() == "tool_use";
    } else if (type->AsString() == "user") {
      const base::JsonValue* meta = row->Find("isMeta");
      if (meta != nullptr && meta->AsBool()) continue;
      const base::JsonValue* content =
          message != nullptr && message->IsObject() ? message->Find("content") : nullptr;
      if (content == nullptr || !content->IsArray()) continue;  // a prompt: its request tells
      // Later blocks override earlier ones: a tool_result followed by the interruption text leaves
      // the turn ended.
      for (const base::JsonValue& block : content->Items()) {
        const base::JsonValue* kind = block.IsObject() ? block.Find("type") : nullptr;
        const base::JsonValue* text = block.IsObject() ? block.Find("text") : nullptr;
        if (kind != nullptr && kind->AsString() == "tool_result") running = true;
        if (text != nullptr && text->AsString().starts_with("[Request interrupted")) {
          running = false;
        }
      }
    }
  }
  return running;
}

// Reads just the end of the transcript, so rows before the tail have no say. TurnStillRunning
// makes the final decision from the rows' answer and the file's modification time.
base::Result<bool> ClaudeSessionTurnRunning(const std::string& path,
                                            const agentfile::Place& place) {
  TV_ASSIGN_OR_RETURN(NativeTail tail, ReadNativeTail(path, place, kTurnStateTailBytes));
  return TurnStillRunning(ClaudeTurnRunning(tail.Lines), tail.MtimeNs);
}

// The order of the tests matters: special locations come before base names, and base names before
// the transcript extension. An empty list means success with nothing to import, as for internal
// sessions, running turns and desktop records that lead to no transcript; an unknown name is an
// error wrapping ErrFileNotHandled.
base::Result<std::vector<std::string>> Adapter::Import(const base::Context& ctx, tcf::Store& store,
                                                       const std::string& path) {
  using Ids = std::vector<std::string>;
  if (IsDesktopSessionRecordPath(path)) {
    if (auto rec = ReadDesktopSessionRecord(path)) {
      if (auto transcript = DesktopTranscriptPath(*rec)) return Import(ctx, store, *transcript);
    }
    return Ids{};
  }
  if (IsGlobalClaudePath(path)) return ImportGlobalMemory(ctx, store);
  // An auto memory file brings in the global memory first, then its project's if the folder name
  // can be matched to one. If the project import fails, the error is returned without the global
  // ids, although that import has already run.
  if (auto enc = AutoMemoryEnc(path)) {
    auto global = ImportGlobalMemory(ctx, store);
    if (!global) return std::unexpected(global.error());
    Ids ids = *global;
    if (auto project = ProjectForEnc(*enc)) {
      auto proj = ImportProjectMemory(ctx, store, *project);
      if (!proj) return std::unexpected(proj.error());
      ids.insert(ids.end(), proj->begin(), proj->end());
    }
    return ids;
  }
  const std::string base_name = fp::Base(path);
  if (base_name == "SKILL.md") return ImportSkill(ctx, store, path);
  if (base_name == ".mcp.json" || base_name == ".claude.json") return ImportTool(ctx, store, path);
  if (base_name == "CLAUDE.md") {
    if (auto project = RegisteredProjectForClaudePath(path)) {
      return ImportProjectMemory(ctx, store, *project);
    }
    return ImportMemory(ctx, store, path);
  }
  if (base_name == "AGENTS.md") return ImportMemory(ctx, store, path);
  if (ExtOf(path) != ".jsonl") {
    return std::unexpected(base::Errorf(
        "claudecode: unrecognized filename {} (expected CLAUDE.md, AGENTS.md, SKILL.md, "
        ".mcp.json, or *.jsonl): {}",
        base::Quote(base_name), base::W(ErrFileNotHandled)));
  }
  const agentfile::Place place = FilePlace(path);
  if (BelowSubagents(path)) return Ids{};
  // The first line is read once for both questions (an appended row costs its import that line).
  auto first = FirstSessionLine(path, place, "metadata");
  if (!first) return std::unexpected(first.error());
  if (*first && FirstLineIsInternal(**first)) return Ids{};
  // A turn Claude Code is still running (also in a session this system wrote and the user
  // resumed) is handed on whole once it ends (its reply makes the file settle again): its prompt
  // alone would reach the other agents as a question without its answer.
  auto running = ClaudeSessionTurnRunning(path, place);
  if (!running) return std::unexpected(running.error());
  if (*running) return Ids{};
  // A marked session is merged into the thread it refers to. Without a usable reference, or when
  // the merge reports it as not handled, control falls through to the ordinary conversation
  // import.
  if (*first && FirstLineHasTorvelinThreadMarker(**first)) {
    auto read = agentfile::Read(path, place, {.Text = true, .PrivateUse = true});
    if (!read) return std::unexpected(read.error());
    const std::string* bytes = &read->Data;
    if (auto ref = ClaudeSessionThreadRef(*bytes)) {
      // Encodes the whole transcript from byte 0 with a fresh state, so the end position isn't
      // needed for resuming.
      auto [st, end] = EncodeCanonicalInto(*bytes, 0, {});
      (void)end;
      auto merged = MergeConversationByThreadRef(
          ctx, store, st.Events, EncodeCanonicalConversationPayload, OpaqueParams(), *ref);
      if (!merged) return std::unexpected(merged.error());
      if (merged->Handled) return merged->IDs;
    }
  }
  return ImportConversation(ctx, store, path);
}

base::Error Adapter::Export(const base::Context& ctx, tcf::Store& store,
                            const std::string& artifact_id, const std::string& dest_path) {
  struct KindRoute {
    const char* Kind;
    const char* Label;
  };
  static constexpr KindRoute kOrder[] = {{tcf::kKindMemory, "memory"},
                                         {tcf::kKindSkill, "skill"},
                                         {tcf::kKindConversation, "conversation"},
                                         {tcf::kKindTool, "tool"}};
  // The id doesn't tell its kind, so each is tried in turn and the first found wins. Only "does
  // not exist" moves on to the next; any other read error stops the export, so a damaged record
  // isn't reported as missing.
  for (const auto& k : kOrder) {
    auto rec = store.ReadArtifact(k.Kind, artifact_id);
    if (!rec) {
      if (base::Is(rec.error(), base::ErrNotExist)) continue;
      return base::Errorf("claudecode: read {} artifact {}: {}", k.Label, artifact_id,
                          base::W(rec.error()));
    }
    return ExportArtifact(ctx, store, *rec, dest_path);
  }
  return base::Errorf("claudecode: artifact {} not found as memory, skill, conversation, or tool",
                      artifact_id);
}

base::Error Adapter::ExportArtifact(const base::Context& ctx, tcf::Store& store,
                                    const tcf::Artifact& artifact, const std::string& dest_path) {
  std::string_view kind = artifact.Kind;
  const std::string& id = artifact.ArtifactID;
  if (kind == tcf::kKindMemory) return ExportMemory(ctx, store, artifact, dest_path);
  if (kind == tcf::kKindSkill) return ExportSkill(ctx, store, id, dest_path);
  if (kind == tcf::kKindConversation) return ExportConversation(ctx, store, id, dest_path);
  if (kind == tcf::kKindTool) return ExportTool(ctx, store, id, dest_path);
  return base::Errorf("claudecode: artifact {} has unknown kind {}", id, kind);
}

// A global artifact goes below the home folder, any other below project_dir. For a skill folder
// "lint" that gives "/home/ann/.claude/skills/lint/SKILL.md" or
// "/w/app/.claude/skills/lint/SKILL.md".
base::Result<std::optional<std::string>> Adapter::NativePath(const tcf::Artifact& artifact,
                                                             const std::string& project_dir) {
  const bool global = artifact.Scope == tcf::kScopeGlobal;
  if (project_dir.empty() && !global) {
    return std::unexpected(
        base::NewError("claudecode: NativePath needs a contextDir for non-global artifacts"));
  }
  const bool home = global && !HomeDir.empty();
  const std::string base_dir = home ? fp::Join({HomeDir, ".claude"}) : project_dir;
  std::string_view kind = artifact.Kind;
  // The global tool file lies beside the .claude folder, not in it, so base_dir isn't used here.
  if (kind == tcf::kKindTool) {
    return std::optional<std::string>(home ? fp::Join({HomeDir, ".claude.json"})
                                           : fp::Join({project_dir, ".mcp.json"}));
  }
  if (kind == tcf::kKindSkill) {
    auto dir = SkillDirName(artifact);
    if (!dir) return std::unexpected(dir.error());
    return std::optional<std::string>(
        home ? fp::Join({base_dir, "skills", *dir, "SKILL.md"})
             : fp::Join({project_dir, ".claude", "skills", *dir, "SKILL.md"}));
  }
  if (kind == tcf::kKindMemory)
    return std::optional<std::string>(fp::Join({base_dir, "CLAUDE.md"}));
  // Conversations and unknown kinds have no path to name: an empty optional, which callers must
  // tell apart from an error.
  return std::optional<std::string>();
}

std::optional<MemoryRole> Adapter::MemoryRoleOf(const std::string& path) const {
  // Auto memory is what Claude Code noted down itself; CLAUDE.md, global or in a project, is
  // what the user tells it (the unclaimed default).
  if (AutoMemoryEnc(path)) return MemoryRole::kMemoryLog;
  return std::nullopt;
}

// Conversations are accepted in three formats, the other kinds in exactly one, and an unknown kind
// in none.
bool Adapter::HandlesFormat(const tcf::Kind& kind, const std::string& format) {
  if (kind == tcf::kKindTool) return format == tcf::kFormatMCPV1;
  if (kind == tcf::kKindSkill) return format == tcf::kFormatSkillMD;
  if (kind == tcf::kKindMemory) return format == tcf::kFormatMarkdown;
  if (kind == tcf::kKindConversation) {
    return format == tcf::kFormatClaudeCodeSessionJSONL || format == tcf::kFormatConversationV1 ||
           format == tcf::kFormatConversationDeltaV1;
  }
  return false;
}

}  // namespace torvelin::adapter::claudecode
