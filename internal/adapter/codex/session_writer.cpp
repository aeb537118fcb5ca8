#include "internal/adapter/codex/session_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/codex/rollout.h"
#include "internal/adapter/codex/session_index.h"
#include "internal/adapter/codex/session_tails.h"
#include "internal/adapter/codex/worktrees.h"
#include "internal/adapter/native_file.h"
#include "internal/adapter/session_title.h"
#include "internal/agentfile/agentfile.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/config/toml_text.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/file.h"
#include "internal/platform/line_scanner.h"
#include "internal/project/registry.h"
#include "internal/tcf/core/branch_name.h"

namespace torvelin::adapter::codex {

namespace {

// Fixed parts of the derived identifiers. Changing any of them renames every generated session.
constexpr std::string_view kIDDomain = "torvelin.codex/v1:";
constexpr std::string_view kIDSeparator = "#";
constexpr std::string_view kBranchSeedTag = "torvelin:codex-branch-session:";

// A config.toml larger than this is not read for its model provider.
constexpr int64_t kConfigLimit = 4 << 20;

constexpr std::string_view kBaseInstructions =
    "You are Codex, a coding agent based on GPT-5. Collaborate with the user until their goal is "
    "genuinely handled.";

// ---- Rows --------------------------------------------------------------------------------------
// Every row is written by hand with its keys in byte order, compact, <>& escaped (JsonWriter's
// default), so that the bytes are the same whoever writes them.

class RowWriter {
 public:
  explicit RowWriter(std::string timestamp) : ts_(std::move(timestamp)) {}
  // Rows of a paginated rollout: each carries the next ordinal, and the turns' messages are
  // told by item_completed events of thread_id (Codex builds a paginated thread's history from
  // those; the user_message and agent_message events of the older form leave its turns empty).
  RowWriter(std::string timestamp, int64_t first_ordinal, std::string thread_id)
      : ts_(std::move(timestamp)), ordinal_(first_ordinal), thread_id_(std::move(thread_id)) {}

  void TaskStarted(std::string_view turn_id) {
    Event([&](base::JsonWriter& w) {
      w.Key("collaboration_mode_kind");
      w.String("default");
      w.Key("model_context_window");
      w.Int(258400);
      w.Key("turn_id");
      w.String(turn_id);
      w.Key("type");
      w.String("task_started");
    });
  }
  void UserMessage(std::string_view text) {
    Event([&](base::JsonWriter& w) {
      w.Key("images");
      EmptyList(w);
      w.Key("local_images");
      EmptyList(w);
      w.Key("message");
      w.String(text);
      w.Key("text_elements");
      EmptyList(w);
      w.Key("type");
      w.String("user_message");
    });
  }
  void AgentMessage(std::string_view text) {
    Event([&](base::JsonWriter& w) {
      w.Key("memory_citation");
      w.Null();
      w.Key("message");
      w.String(text);
      w.Key("phase");
      w.String("final_answer");
      w.Key("type");
      w.String("agent_message");
    });
  }
  void TaskComplete(std::string_view turn_id) {
    Event([&](base::JsonWriter& w) {
      w.Key("turn_id");
      w.String(turn_id);
      w.Key("type");
      w.String("task_complete");
    });
  }
  void Message(std::string_view role, std::string_view text) {
    bool assistant = role == "assistant";
    Row("response_item", [&](base::JsonWriter& w) {
      w.Key("content");
      w.BeginArray();
      w.BeginObject();
      w.Key("text");
      w.String(text);
      w.Key("type");
      w.String(assistant ? "output_text" : "input_text");
      w.EndObject();
      w.EndArray();
      if (assistant) {
        w.Key("phase");
        w.String("final_answer");
      }
      w.Key("role");
      w.String(role);
      w.Key("type");
      w.String("message");
    });
  }
  // item_completed of a UserMessage or AgentMessage item of turn_id.
  void ItemCompleted(std::string_view turn_id, std::string_view item_id, bool user,
                     std::string_view text) {
    Event([&](base::JsonWriter& w) {
      w.Key("item");
      w.BeginObject();
      w.Key("content");
      w.BeginArray();
      w.BeginObject();
      w.Key("text");
      w.String(text);
      if (user) {
        w.Key("text_elements");
        EmptyList(w);
      }
      w.Key("type");
      w.String(user ? "text" : "Text");
      w.EndObject();
      w.EndArray();
      w.Key("id");
      w.String(item_id);
      w.Key("type");
      w.String(user ? "UserMessage" : "AgentMessage");
      w.EndObject();
      w.Key("thread_id");
      w.String(thread_id_);
      w.Key("turn_id");
      w.String(turn_id);
      w.Key("type");
      w.String("item_completed");
    });
  }
  template <class Fn>
  void Row(std::string_view type, Fn&& payload) {
    base::JsonWriter w;
    w.BeginObject();
    if (ordinal_) {
      w.Key("ordinal");
      w.Int((*ordinal_)++);
    }
    w.Key("payload");
    w.BeginObject();
    payload(w);
    w.EndObject();
    w.Key("timestamp");
    w.String(ts_);
    w.Key("type");
    w.String(type);
    w.EndObject();
    out_ += w.Str();
    out_ += '\n';
  }

  // The turn rows: a user turn opens a task that its directly following assistant turns answer;
  // an assistant turn without a user turn before it gets its two rows alone.
  void Turns(const std::vector<tcf::TextTurn>& turns, std::string_view session_id, int64_t k) {
    if (ordinal_) return PaginatedTurns(turns, session_id, k);
    for (size_t i = 0; i < turns.size(); ++i) {
      PlainTurn(turns[i], session_id, k + static_cast<int64_t>(i));
    }
    CloseTask();
  }
  // The plain form's rows one turn at a time (the turn's index in the thread given): a user turn
  // ends the task open before it and opens its own; an assistant turn answers the open task, or
  // stands alone. CloseTask ends the last task.
  void PlainTurn(const tcf::TextTurn& t, std::string_view session_id, int64_t index) {
    if (t.Role == "assistant") {
      Assistant(t.Text);
      return;
    }
    CloseTask();
    if (t.Role != "user") {
      Assistant(t.Text);
      return;
    }
    open_task_ = DeterministicCodexID(session_id, index);
    TaskStarted(*open_task_);
    UserMessage(t.Text);
    Message("user", t.Text);
  }
  void CloseTask() {
    if (!open_task_) return;
    TaskComplete(*open_task_);
    open_task_.reset();
  }

  std::string Take() { return std::move(out_); }
  // The rows written so far, for a writer that hands them on in pieces and clears them.
  std::string& Pending() { return out_; }

 private:
  // Every turn is a task (an assistant turn without a user turn before it opens its own), its
  // items numbered within the task's id.
  void PaginatedTurns(const std::vector<tcf::TextTurn>& turns, std::string_view session_id,
                      int64_t k) {
    size_t i = 0;
    while (i < turns.size()) {
      std::string turn_id = DeterministicCodexID(session_id, k + static_cast<int64_t>(i));
      TaskStarted(turn_id);
      int64_t item = 0;
      size_t j = i;
      if (turns[j].Role == "user") {
        Message("user", turns[j].Text);
        ItemCompleted(turn_id, DeterministicCodexID(turn_id, item++), true, turns[j].Text);
        ++j;
      }
      for (; j < turns.size() && turns[j].Role == "assistant"; ++j) {
        ItemCompleted(turn_id, DeterministicCodexID(turn_id, item++), false, turns[j].Text);
        Message("assistant", turns[j].Text);
      }
      if (j == i) ++j;  // text turns are the user's or the assistant's; nothing else is written
      TaskComplete(turn_id);
      i = j;
    }
  }

  void Assistant(std::string_view text) {
    Message("assistant", text);
    AgentMessage(text);
  }
  template <class Fn>
  void Event(Fn&& payload) {
    Row("event_msg", payload);
  }
  static void EmptyList(base::JsonWriter& w) {
    w.BeginArray();
    w.EndArray();
  }

  std::string ts_;
  std::optional<int64_t> ordinal_;
  std::string thread_id_;
  std::string out_;
  std::optional<std::string> open_task_;  // the plain form's task a user turn opened
};

// 2024-05-01T09:03:07.123Z: milliseconds, truncated.
std::string MetaTimestamp(const base::Time& t) {
  base::Time u = t.UTC();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", u.Year(), u.Month(), u.Day(),
                     u.Hour(), u.Minute(), u.Second(), u.Nanosecond() / 1000000);
}

// ---- Files -------------------------------------------------------------------------------------

bool SameFile(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.SameNode(b) && a.Size == b.Size;
}

// Opens the session file itself, never a link in its place, and only when it is a regular file
// (a pipe put there would block the read).
base::Result<platform::File> OpenSession(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  platform::File f(platform::UniqueFd(fd), path);
  TV_ASSIGN_OR_RETURN(platform::FileInfo info, f.Stat());
  if (!info.IsRegular()) {
    return std::unexpected(base::Errorf("codex: session {} is not a regular file", path));
  }
  if (base::Error err = platform::ClearNonblock(f.Fd())) return std::unexpected(err);
  return f;
}

// The whole content from offset 0 without moving the file position.
base::Result<std::string> PreadAll(int fd, const std::string& path) {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::PathError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A stat by path that counts a vanished file as a change.
base::Result<platform::FileInfo> LstatOrChanged(const std::string& path) {
  auto info = platform::Lstat(path);
  if (!info && base::Is(info.error(), base::ErrNotExist)) {
    return std::unexpected(ErrCodexSessionChanged);
  }
  return info;
}

bool TurnsPrefix(const std::vector<tcf::TextTurn>& prefix, const std::vector<tcf::TextTurn>& of) {
  if (prefix.size() > of.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), of.begin());
}

// Whether the thread (of) holds every turn of sub, in sub's order, others possibly between them.
bool TurnsSubsequence(const std::vector<tcf::TextTurn>& sub, const std::vector<tcf::TextTurn>& of) {
  size_t at = 0;
  for (const tcf::TextTurn& t : of) {
    if (at < sub.size() && t == sub[at]) ++at;
  }
  return at == sub.size();
}

bool ExistingDirectory(const std::string& path) {
  if (path.empty() || !base::filepath::IsAbs(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- Identifiers
// ---------------------------------------------------------------------------------

std::string DeterministicCodexID(std::string_view s, int64_t i) {
  std::string text;
  text.reserve(kIDDomain.size() + s.size() + 24);
  text.append(kIDDomain).append(s).append(kIDSeparator).append(std::to_string(i));
  base::Sha256Digest d = base::Sha256Sum(text);
  std::string hex = base::HexEncode(std::span<const uint8_t>(d.data(), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string NormalizeCodexBranchID(std::string_view branch) {
  if (branch.empty()) return "main";
  auto normal = tcf::NormalizeBranchName(branch);
  return normal ? *normal : std::string("main");
}

std::string CodexSessionID(std::string_view artifact_id, std::string_view branch) {
  if (branch == "main") return std::string(artifact_id);
  std::string seed =
      std::string(kBranchSeedTag) + std::string(artifact_id) + ":" + std::string(branch);
  return DeterministicCodexID(seed, 0);
}

std::string CodexRolloutPath(const std::string& sessions_dir, const base::Time& start,
                             std::string_view session_id) {
  base::Time u = start.UTC();
  std::string name = fmt::format("rollout-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}-{}.jsonl", u.Year(),
                                 u.Month(), u.Day(), u.Hour(), u.Minute(), u.Second(), session_id);
  return base::filepath::Join({sessions_dir, fmt::format("{:04}", u.Year()),
                               fmt::format("{:02}", u.Month()), fmt::format("{:02}", u.Day()),
                               name});
}

// ---- Rendering
// -----------------------------------------------------------------------------------

namespace {

// The session_meta row of a new file, stamped with the thread, its branch and its turns' count
// and hash.
void MetaRow(RowWriter& rows, std::string_view session_id, std::string_view artifact_id,
             std::string_view branch, std::string_view cwd, std::string_view source_agent,
             const base::Time& start, std::string_view model_provider, int64_t turn_count,
             std::string_view turns_hash) {
  std::string ts = MetaTimestamp(start);
  rows.Row("session_meta", [&](base::JsonWriter& w) {
    w.Key("base_instructions");
    w.BeginObject();
    w.Key("text");
    w.String(kBaseInstructions);
    w.EndObject();
    w.Key("cli_version");
    w.String(kGeneratedCliVersion);
    w.Key("cwd");
    w.String(cwd);
    w.Key("id");
    w.String(session_id);
    w.Key("model_provider");
    w.String(model_provider);
    w.Key("originator");
    w.String("codex-tui");
    w.Key("source");
    w.String("cli");
    w.Key("thread_source");
    w.String("user");
    w.Key("timestamp");
    w.String(ts);
    w.Key("torvelin_branch_id");
    w.String(branch);
    w.Key("torvelin_source_agent");
    w.String(source_agent);
    w.Key("torvelin_thread_id");
    w.String(artifact_id);
    w.Key("torvelin_turn_count");
    w.Int(turn_count);
    w.Key("torvelin_turns_hash");
    w.String(turns_hash);
  });
}

}  // namespace

std::string TranscodeToCodexRollout(const std::vector<tcf::TextTurn>& turns,
                                    std::string_view session_id, std::string_view artifact_id,
                                    std::string_view branch, std::string_view cwd,
                                    std::string_view source_agent, const base::Time& start,
                                    std::string_view model_provider) {
  if (turns.empty()) return "";
  RowWriter rows(MetaTimestamp(start));
  MetaRow(rows, session_id, artifact_id, branch, cwd, source_agent, start, model_provider,
          static_cast<int64_t>(turns.size()), adapter::ConversationTurnsHash(turns));
  rows.Turns(turns, session_id, 0);
  return rows.Take();
}

std::string TranscodeCodexTurnAppend(const std::vector<tcf::TextTurn>& turns,
                                     std::string_view session_id, int64_t k,
                                     const base::Time& now) {
  return TranscodeCodexTurnAppend(turns, session_id, k, now, CodexRolloutFormat{});
}

std::string TranscodeCodexTurnAppend(const std::vector<tcf::TextTurn>& turns,
                                     std::string_view session_id, int64_t k, const base::Time& now,
                                     const CodexRolloutFormat& format) {
  if (turns.empty()) return "";
  std::string ts = base::FormatRFC3339Nano(now.UTC());
  RowWriter rows =
      format.Paginated ? RowWriter(ts, format.NextOrdinal, format.NativeID) : RowWriter(ts);
  rows.Turns(turns, session_id, k);
  return rows.Take();
}

std::string CodexConversationTitleFromTurns(const std::vector<tcf::TextTurn>& turns) {
  for (const tcf::TextTurn& t : turns) {
    if (t.Role != "user") continue;
    if (auto text = tcf::NormalizeTextTurn("user", t.Text)) return *text;
  }
  return "";
}

// ---- Reading back ----------------------------------------------------------------------------

namespace {

// A row as the stamp reader decodes it: envelope and the payload keys it looks at together, so
// that a row whose payload has a key of the wrong type does not decode.
struct StampPayload {
  std::string ID;
  std::string TorvelinThreadID;
  std::string TorvelinBranchID;
  std::string TorvelinTurnsHash;
  int64_t TorvelinTurnCount = 0;
  std::string CliVersion;
  std::string Type;
  std::string Role;
  std::vector<RawCodexBlock> Content;
  static constexpr auto Fields() {
    using base::Field;
    using P = StampPayload;
    return std::tuple{Field("id", &P::ID),
                      Field("torvelin_thread_id", &P::TorvelinThreadID),
                      Field("torvelin_branch_id", &P::TorvelinBranchID),
                      Field("torvelin_turns_hash", &P::TorvelinTurnsHash),
                      Field("torvelin_turn_count", &P::TorvelinTurnCount),
                      Field("cli_version", &P::CliVersion),
                      Field("type", &P::Type),
                      Field("role", &P::Role),
                      Field("content", &P::Content)};
  }
};
struct StampRow {
  std::string Timestamp;
  std::string Type;
  StampPayload Payload;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("timestamp", &StampRow::Timestamp), Field("type", &StampRow::Type),
                      Field("payload", &StampRow::Payload)};
  }
};

// Calls fn on each line trimmed of white space, blank lines skipped; fn returns false to stop.
template <class Fn>
void ForEachLine(std::string_view data, Fn&& fn) {
  while (!data.empty()) {
    size_t lf = data.find('\n');
    std::string_view line = base::TrimSpace(data.substr(0, lf));
    data = lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);
    if (line.empty()) continue;
    if (!fn(line)) return;
  }
}

bool IsFiller(const std::vector<tcf::ContentBlock>& content) {
  return content.size() == 1 && content[0].Type == "text" &&
         content[0].Text == kNoResponseRequested;
}

}  // namespace

std::optional<adapter::ThreadRef> CodexThreadRef(std::string_view data) {
  std::optional<adapter::ThreadRef> ref;
  std::string meta_ts;
  bool generated = false;
  bool done = false;
  int counted = 0;
  ForEachLine(data, [&](std::string_view line) {
    StampRow row;
    bool ok = !base::DecodeJson(line, &row);
    if (!ref) {
      if (!ok || row.Type != "session_meta") return true;
      if (row.Payload.TorvelinThreadID.empty()) {
        done = true;
        return false;
      }
      adapter::ThreadRef r;
      r.ArtifactID = row.Payload.TorvelinThreadID;
      r.BranchID = NormalizeCodexBranchID(row.Payload.TorvelinBranchID);
      r.MaterializedTurnsHash = row.Payload.TorvelinTurnsHash;
      r.MaterializedTurnCount = static_cast<int>(row.Payload.TorvelinTurnCount);
      ref = std::move(r);
      meta_ts = row.Timestamp;
      generated = !meta_ts.empty();
      return true;
    }
    if (!ok) {
      generated = false;
      return true;
    }
    if (row.Timestamp != meta_ts) generated = false;
    if (row.Type != "response_item" || row.Payload.Type != "message") return true;
    const std::string& role = row.Payload.Role;
    if (role != "user" && role != "assistant") return true;
    std::vector<tcf::ContentBlock> content = CodexContent(row.Payload.Content);
    if (content.empty()) return true;
    if (role == "assistant" && IsFiller(content)) {
      ref->SanitizedSyntheticTurn = true;
      return true;
    }
    if (row.Timestamp == meta_ts) ++counted;
    return true;
  });
  if (done || !ref) return std::nullopt;
  if (ref->MaterializedTurnCount <= 0) ref->MaterializedTurnCount = counted;
  ref->GeneratedSnapshot = generated;
  return ref;
}

namespace {

// The keys of a row that tell how its file is written.
struct FormatMeta {
  std::string ID;
  std::optional<std::string> HistoryMode;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("id", &FormatMeta::ID),
                      Field("history_mode", &FormatMeta::HistoryMode)};
  }
};
struct FormatRow {
  std::string Type;
  std::optional<int64_t> Ordinal;
  base::RawJSON Payload;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("type", &FormatRow::Type), Field("ordinal", &FormatRow::Ordinal),
                      Field("payload", &FormatRow::Payload)};
  }
};

// The first and the last non-blank line of data, trimmed.
std::pair<std::string_view, std::string_view> FirstAndLastLine(std::string_view data) {
  std::string_view first, last;
  ForEachLine(data, [&](std::string_view line) {
    if (first.empty()) first = line;
    last = line;
    return true;
  });
  return {first, last};
}

CodexRolloutFormat FormatOfLines(std::string_view first, std::string_view last) {
  CodexRolloutFormat f;
  if (first.empty()) return f;  // an empty file: the plain form
  FormatRow head;
  FormatMeta meta;
  std::optional<std::string> mode;
  if (!base::DecodeJson(first, &head) && head.Type == "session_meta" && !head.Payload.empty() &&
      !base::DecodeJson(head.Payload.Bytes, &meta)) {
    f.NativeID = meta.ID;
    mode = meta.HistoryMode;
  }
  FormatRow tail;
  if (base::DecodeJson(last, &tail)) {
    f.Known = false;  // a last row that is not a row
    return f;
  }
  // Ordinals count rows from 0; one this system cannot continue is not its form.
  constexpr int64_t kOrdinalLimit = int64_t{1} << 53;
  if (!mode || *mode == "legacy") {
    f.Known = !tail.Ordinal.has_value();
  } else if (*mode == "paginated" && tail.Ordinal && *tail.Ordinal >= 0 &&
             *tail.Ordinal < kOrdinalLimit) {
    f.Paginated = true;
    f.NextOrdinal = *tail.Ordinal + 1;
  } else {
    f.Known = false;
  }
  return f;
}

}  // namespace

CodexRolloutFormat CodexRolloutFormatOf(std::string_view data) {
  // A last line without its line feed is still being written: the complete rows decide.
  size_t end = data.rfind('\n');
  data = end == std::string_view::npos ? std::string_view() : data.substr(0, end + 1);
  auto [first, last] = FirstAndLastLine(data);
  return FormatOfLines(first, last);
}

namespace {

// The form of the rollout at path from its first and last lines (a session_meta row with its
// instructions fits well in the first MiB); nullopt when there is no file.
base::Result<std::optional<CodexRolloutFormat>> RolloutFormatOfFile(const std::string& path) {
  constexpr int64_t kEdge = 1 << 20;
  auto opened = OpenSession(path, O_RDONLY);
  if (!opened) {
    if (base::Is(opened.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(opened.error());
  }
  TV_ASSIGN_OR_RETURN(platform::FileInfo info, opened->Stat());
  auto pread_at = [&](int64_t off, int64_t n) -> base::Result<std::string> {
    std::string buf(static_cast<size_t>(n), '\0');
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t r = ::pread(opened->Fd(), buf.data() + got, buf.size() - got,
                          static_cast<off_t>(off) + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(base::PathError("read", path, errno));
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    buf.resize(got);
    return buf;
  };
  if (info.Size <= 2 * kEdge) {
    TV_ASSIGN_OR_RETURN(std::string all, pread_at(0, info.Size));
    return CodexRolloutFormatOf(all);
  }
  TV_ASSIGN_OR_RETURN(std::string head, pread_at(0, kEdge));
  TV_ASSIGN_OR_RETURN(std::string tail, pread_at(info.Size - kEdge, kEdge));
  size_t lf = head.find('\n');
  if (lf == std::string::npos) {
    CodexRolloutFormat unknown;
    unknown.Known = false;
    return unknown;
  }
  // The tail from its first whole line to its last line feed.
  size_t from = tail.find('\n');
  size_t to = tail.rfind('\n');
  std::string_view whole =
      from == to ? std::string_view() : std::string_view(tail).substr(from + 1, to - from);
  return FormatOfLines(base::TrimSpace(std::string_view(head).substr(0, lf)),
                       FirstAndLastLine(whole).second);
}

}  // namespace

std::string CodexConfiguredModelProvider(std::string_view config_toml) {
  constexpr std::string_view kDefault = "openai";
  auto doc = config::ParseTOML(config_toml);
  if (!doc) return std::string(kDefault);
  if (auto profile = (*doc)["profile"].value<std::string>()) {
    if (auto p = (*doc)["profiles"][*profile]["model_provider"].value<std::string>()) return *p;
  }
  if (auto p = (*doc)["model_provider"].value<std::string>()) return *p;
  return std::string(kDefault);
}

std::optional<std::string> CodexSessionMetaID(std::string_view data) {
  std::optional<std::string> id;
  ForEachLine(data, [&](std::string_view line) {
    RawCodexRow row;
    if (base::DecodeJson(line, &row)) return false;
    if (row.Type != "session_meta") return true;
    CodexSessionMeta meta;
    if (!row.Payload.empty() && !base::DecodeJson(row.Payload.Bytes, &meta) && !meta.ID.empty()) {
      id = meta.ID;
    }
    return false;
  });
  return id;
}

std::vector<tcf::TextTurn> CodexSessionTurns(std::string_view data,
                                             const std::optional<adapter::ThreadRef>& ref) {
  RolloutEvents read = EncodeCanonicalFrom(data, 0);
  std::vector<tcf::ConversationEvent> events = std::move(read.Events);
  if (ref) events = SanitizeGeneratedMaterializedEchoes(std::move(events), *ref).Events;
  return tcf::ExtractTextTurns(events);
}

// ---- Guarded file operations -----------------------------------------------------------------

base::Result<CodexSessionSnapshot> ReadCodexSessionSnapshot(const std::string& path) {
  TV_ASSIGN_OR_RETURN(platform::File f, OpenSession(path, O_RDONLY));
  TV_ASSIGN_OR_RETURN(platform::FileInfo before, f.Stat());
  TV_ASSIGN_OR_RETURN(std::string content, PreadAll(f.Fd(), path));
  TV_ASSIGN_OR_RETURN(platform::FileInfo after, f.Stat());
  TV_ASSIGN_OR_RETURN(platform::FileInfo by_path, LstatOrChanged(path));
  if (!before.SameNode(after) || !after.SameNode(by_path) || before.Size != after.Size ||
      static_cast<int64_t>(content.size()) != after.Size || after.Size != by_path.Size) {
    return std::unexpected(ErrCodexSessionChanged);
  }
  return CodexSessionSnapshot{std::move(content), after};
}

base::Error AppendCodexRolloutIfUnchanged(const std::string& path, const CodexSessionSnapshot& snap,
                                          std::string_view text, platform::FileInfo* written) {
  auto opened = OpenSession(path, O_RDWR | O_APPEND);
  if (!opened) {
    return base::Is(opened.error(), base::ErrNotExist) ? ErrCodexSessionChanged : opened.error();
  }
  platform::File& f = *opened;
  // The handle and the path must name the snapshot's file with the snapshot's size.
  auto agree = [&]() -> base::Error {
    auto by_fd = f.Stat();
    if (!by_fd) return by_fd.error();
    auto by_path = LstatOrChanged(path);
    if (!by_path) return by_path.error();
    if (!SameFile(*by_fd, snap.Info) || !SameFile(*by_path, snap.Info)) {
      return ErrCodexSessionChanged;
    }
    return {};
  };
  auto first = f.Stat();
  if (!first) return first.error();
  if (!SameFile(*first, snap.Info)) return ErrCodexSessionChanged;
  auto again = PreadAll(f.Fd(), path);
  if (!again) return again.error();
  if (*again != snap.Content) return ErrCodexSessionChanged;
  if (base::Error err = agree()) return err;
  auto end = f.Seek(0, SEEK_END);
  if (!end) return end.error();
  if (*end != snap.Info.Size) return ErrCodexSessionChanged;
  if (base::Error err = agree()) return err;
  if (base::Error err = f.Write(text)) return err;
  if (base::Error err = f.Sync()) return err;
  if (written != nullptr) {
    auto after = f.Stat();
    if (!after) return after.error();
    *written = *after;
  }
  return f.Close();
}

namespace {

// A completed private temporary file beside name in dirfd holding data (mode 0644), to be renamed
// over or to name: a dot name with another extension, never taken for a rollout by a reader of the
// folder. written, when given, receives its metadata (the rename keeps the node and its
// modification time).
base::Result<std::string> WriteSessionTemp(int dirfd, const std::string& name,
                                           const SessionFill& fill, platform::FileInfo* written) {
  TV_ASSIGN_OR_RETURN(std::string suffix, base::RandomHex(8));
  std::string tmp = "." + name + ".tmp." + suffix;
  TV_ASSIGN_OR_RETURN(platform::UniqueFd fd,
                      platform::OpenBeneath(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL, 0644));
  platform::File f(std::move(fd), tmp);
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    (void)platform::UnlinkBeneath(dirfd, tmp, false);
    return std::unexpected(err);
  };
  if (base::Error err = fill(f)) return fail(err);
  // The umask may have narrowed the mode at creation.
  if (::fchmod(f.Fd(), 0644) != 0) return fail(base::PathError("chmod", tmp, errno));
  if (base::Error err = f.Sync()) return fail(err);
  if (written != nullptr) {
    auto after = f.Stat();
    if (!after) return fail(after.error());
    *written = *after;
  }
  if (base::Error err = f.Close()) return fail(err);
  return tmp;
}

}  // namespace

namespace {

// Writes data into a temporary file beside path and hands it to place (the folder, the temporary
// name, the final name), which renames it; the temporary file is removed when place fails.
base::Error PlaceSessionFile(
    const std::string& path, const SessionFill& fill, platform::FileInfo* written,
    const std::function<base::Error(int, const std::string&, const std::string&)>& place) {
  std::string name = base::filepath::Base(path);
  auto dirfd = platform::OpenDirPath(base::filepath::Dir(path));
  if (!dirfd) return dirfd.error();
  auto tmp = WriteSessionTemp(dirfd->get(), name, fill, written);
  if (!tmp) return tmp.error();
  if (base::Error err = place(dirfd->get(), *tmp, name)) {
    (void)platform::UnlinkBeneath(dirfd->get(), *tmp, false);
    return err;
  }
  return platform::SyncFd(dirfd->get());
}

}  // namespace

base::Error CreateCodexSessionFile(const std::string& path, std::string_view data,
                                   platform::FileInfo* written) {
  return CreateCodexSessionFileFrom(
      path, [data](platform::File& f) { return f.Write(data); }, written);
}

base::Error CreateCodexSessionFileFrom(const std::string& path, const SessionFill& fill,
                                       platform::FileInfo* written) {
  return PlaceSessionFile(path, fill, written,
                          [](int dirfd, const std::string& tmp, const std::string& name) {
                            base::Error err = platform::RenameNoReplaceBeneath(dirfd, tmp, name);
                            return base::Is(err, base::ErrExist) ? ErrCodexSessionChanged : err;
                          });
}

base::Error ReplaceCodexSessionIfUnchanged(const std::string& path,
                                           const CodexSessionSnapshot& snap, std::string_view data,
                                           platform::FileInfo* written) {
  return PlaceSessionFile(
      path, [data](platform::File& f) { return f.Write(data); }, written,
      [&snap](int dirfd, const std::string& tmp, const std::string& name) {
        // The last look right before the rename: a write landing after it (a few system calls)
        // is the residual window of every whole-file replacement.
        auto now = platform::StatBeneath(dirfd, name);
        if (!now) {
          return base::Is(now.error(), base::ErrNotExist) ? ErrCodexSessionChanged : now.error();
        }
        if (!now->SameNode(snap.Info) || now->Size != snap.Info.Size ||
            now->MtimeNs != snap.Info.MtimeNs) {
          return ErrCodexSessionChanged;
        }
        return platform::RenameBeneath(dirfd, tmp, name);
      });
}

base::Sha256Digest ExtendCodexTurnsDigest(const base::Sha256Digest& of_prefix,
                                          std::span<const tcf::TextTurn> more) {
  base::Sha256Digest d = of_prefix;
  base::Sha256 h;
  auto put = [&h](std::string_view s) {
    const uint64_t n = s.size();
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
    h.Update(std::span<const uint8_t>(len, 8));
    h.Update(s);
  };
  for (const tcf::TextTurn& t : more) {
    h.Reset();
    h.Update(std::span<const uint8_t>(d.data(), d.size()));
    put(t.Role);
    put(t.Text);
    d = h.Finish();
  }
  return d;
}

base::Sha256Digest CodexTurnsDigest(const std::vector<tcf::TextTurn>& turns, size_t n) {
  return ExtendCodexTurnsDigest(base::Sha256Digest{}, std::span(turns).first(n));
}

namespace {

// The SHA-256 of the last kCodexSessionTailBytes (or fewer) bytes of before + appended.
base::Sha256Digest TailDigest(std::string_view before, std::string_view appended) {
  const size_t want = static_cast<size_t>(kCodexSessionTailBytes);
  if (appended.size() >= want) return base::Sha256Sum(appended.substr(appended.size() - want));
  const size_t keep = std::min(before.size(), want - appended.size());
  base::Sha256 h;
  h.Update(before.substr(before.size() - keep));
  h.Update(appended);
  return h.Finish();
}

// The form of a file after rows were appended to one of form f.
CodexRolloutFormat FormatAfterAppend(CodexRolloutFormat f, std::string_view appended) {
  FormatRow row;
  if (base::DecodeJson(FirstAndLastLine(appended).second, &row)) {
    f.Known = false;
    return f;
  }
  if (f.Paginated && row.Ordinal) {
    f.NextOrdinal = *row.Ordinal + 1;
  } else if (f.Paginated || row.Ordinal) {
    f.Known = false;
  }
  return f;
}

bool SameStamp(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.SameNode(b) && a.Size == b.Size && a.MtimeNs == b.MtimeNs;
}

// Fills tail from a write that left written, whose content ends with before + appended and holds
// exactly turns. Nothing is remembered when another writer grew the file meanwhile.
void RememberTail(CodexSessionTail& tail, std::string_view artifact_id, const std::string& branch,
                  const platform::FileInfo& written, int64_t expected_size, std::string_view before,
                  std::string_view appended, int64_t turns, const base::Sha256Digest& turns_digest,
                  const CodexRolloutFormat& format) {
  tail.Valid = false;
  if (written.Size != expected_size) return;
  tail.ArtifactID = std::string(artifact_id);
  tail.Branch = branch;
  tail.Info = written;
  tail.TailDigest = TailDigest(before, appended);
  tail.Turns = turns;
  tail.TurnsDigest = turns_digest;
  tail.Format = format;
  tail.StoreHead.clear();
  tail.TurnsTitle.clear();
  tail.Written.reset();
  tail.Valid = true;
}
void RememberTail(CodexSessionTail& tail, std::string_view artifact_id, const std::string& branch,
                  const platform::FileInfo& written, int64_t expected_size, std::string_view before,
                  std::string_view appended, const std::vector<tcf::TextTurn>& turns,
                  const CodexRolloutFormat& format) {
  RememberTail(tail, artifact_id, branch, written, expected_size, before, appended,
               static_cast<int64_t>(turns.size()), CodexTurnsDigest(turns, turns.size()), format);
}

// Reads exactly n bytes at off; nullopt on a short read or an error.
std::optional<std::string> PreadExactly(int fd, int64_t off, int64_t n) {
  std::string buf(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got,
                        static_cast<off_t>(off) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return buf;
}

}  // namespace

std::optional<base::Error> AppendCodexTurnsBehindTail(const std::string& path,
                                                      const std::vector<tcf::TextTurn>& more,
                                                      std::string_view session_id,
                                                      const base::Time& now, CodexSessionTail& tail,
                                                      CodexRolloutFormat* format) {
  if (!tail.Valid) return std::nullopt;
  if (!tail.Format.Known || (tail.Format.Paginated && tail.Format.NativeID.empty())) {
    return std::nullopt;
  }
  auto opened = OpenSession(path, O_RDWR | O_APPEND);
  if (!opened) return std::nullopt;
  platform::File& f = *opened;
  auto unchanged = [&] {
    auto by_fd = f.Stat();
    auto by_path = platform::Lstat(path);
    return by_fd && by_path && SameStamp(*by_fd, tail.Info) && SameStamp(*by_path, tail.Info);
  };
  if (!unchanged()) return std::nullopt;
  const int64_t size = tail.Info.Size;
  auto last = PreadExactly(f.Fd(), size - std::min(size, kCodexSessionTailBytes),
                           std::min(size, kCodexSessionTailBytes));
  if (!last || base::Sha256Sum(*last) != tail.TailDigest) return std::nullopt;
  if (format != nullptr) *format = tail.Format;
  tail.Written.reset();
  if (more.empty()) return base::Error{};  // the file holds the thread already
  std::string text = TranscodeCodexTurnAppend(more, session_id, tail.Turns, now, tail.Format);
  if (text.empty()) return base::Error{};
  if (!unchanged()) return std::nullopt;
  // Written with O_APPEND: rows another writer put there since the check stay before ours.
  tail.Valid = false;
  tail.StoreHead.clear();
  if (base::Error err = f.Write(text)) return err;
  if (base::Error err = f.Sync()) return err;
  auto after = f.Stat();
  if (after && after->SameNode(tail.Info) &&
      after->Size == size + static_cast<int64_t>(text.size())) {
    tail.Written =
        adapter::WrittenSession{false, size, tail.Info.MtimeNs, after->Size, after->MtimeNs};
    tail.Info = *after;
    tail.TailDigest = TailDigest(*last, text);
    tail.Turns += static_cast<int64_t>(more.size());
    tail.TurnsDigest = ExtendCodexTurnsDigest(tail.TurnsDigest, more);
    tail.Format = FormatAfterAppend(tail.Format, text);
    tail.Valid = true;
  }
  return f.Close();
}

namespace {

// The road of WriteCodexConversationSession that trusts tail: nullopt when the file is not, or
// may not be, what tail describes (the full read decides then); otherwise the write's outcome.
std::optional<base::Error> AppendBehindTail(const std::string& path,
                                            const std::vector<tcf::TextTurn>& turns,
                                            std::string_view session_id,
                                            std::string_view artifact_id, const std::string& branch,
                                            const base::Time& now, CodexSessionTail& tail,
                                            CodexRolloutFormat* format) {
  if (!tail.Valid || tail.ArtifactID != artifact_id || tail.Branch != branch) return std::nullopt;
  // The turns the file holds must still begin the thread.
  const size_t k = static_cast<size_t>(tail.Turns);
  if (turns.size() < k || CodexTurnsDigest(turns, k) != tail.TurnsDigest) return std::nullopt;
  const std::vector<tcf::TextTurn> missing(turns.begin() + static_cast<ptrdiff_t>(k), turns.end());
  return AppendCodexTurnsBehindTail(path, missing, session_id, now, tail, format);
}

// Whether the session file (snap, its stamp ref and its visible turns have) is still exactly what
// this system wrote: either what its last write left (last_write: the same node, size and
// modification time, the same last bytes, the same turns), or a file written in one go (every row
// with the session_meta row's time) whose turns are those its stamp records.
bool WrittenByThisSystem(const CodexSessionSnapshot& snap,
                         const std::optional<adapter::ThreadRef>& ref,
                         const std::vector<tcf::TextTurn>& have,
                         const std::optional<CodexSessionTail>& last_write) {
  if (last_write && SameStamp(snap.Info, last_write->Info) &&
      TailDigest(snap.Content, "") == last_write->TailDigest &&
      static_cast<int64_t>(have.size()) == last_write->Turns &&
      CodexTurnsDigest(have, have.size()) == last_write->TurnsDigest) {
    return true;
  }
  return ref && ref->GeneratedSnapshot && !ref->MaterializedTurnsHash.empty() &&
         ref->MaterializedTurnCount == static_cast<int64_t>(have.size()) &&
         adapter::ConversationTurnsHash(have) == ref->MaterializedTurnsHash;
}

}  // namespace

base::Error WriteCodexConversationSession(const std::string& path,
                                          const std::function<std::string()>& new_text,
                                          const std::vector<tcf::TextTurn>& turns,
                                          std::string_view session_id, std::string_view artifact_id,
                                          std::string_view branch, bool own_source,
                                          const base::Time& now, CodexRolloutFormat* format,
                                          CodexSessionTail* tail) {
  std::string want_branch = NormalizeCodexBranchID(branch);
  // What this system's last write into the file left, kept for the case where the thread no
  // longer continues the file (AppendBehindTail gives the memory up then).
  std::optional<CodexSessionTail> last_write;
  if (tail != nullptr && tail->Valid && tail->ArtifactID == artifact_id &&
      tail->Branch == want_branch) {
    last_write = *tail;
  }
  if (tail != nullptr) {
    if (auto done = AppendBehindTail(path, turns, session_id, artifact_id, want_branch, now, *tail,
                                     format)) {
      return *done;
    }
    tail->Valid = false;
  }
  auto snap = ReadCodexSessionSnapshot(path);
  if (!snap) {
    if (!base::Is(snap.error(), base::ErrNotExist)) return snap.error();
    const std::string text = new_text();
    platform::FileInfo written;
    base::Error err = CreateCodexSessionFile(path, text, &written);
    if (!err && tail != nullptr) {
      RememberTail(*tail, artifact_id, want_branch, written, static_cast<int64_t>(text.size()), "",
                   text, turns, CodexRolloutFormatOf(text));
      if (tail->Valid) {
        tail->Written = adapter::WrittenSession{true, 0, 0, written.Size, written.MtimeNs};
      }
    }
    return err;
  }
  // Rows go behind a complete last line only: a partial one is Codex still writing it.
  if (!snap->Content.empty() && !snap->Content.ends_with('\n')) return ErrCodexSessionChanged;
  // Nor while Codex runs a turn of its own: its reply would land behind our rows, and the
  // ordinals it goes on with would repeat ours.
  if (adapter::TurnStillRunning(CodexTurnRunning(snap->Content), snap->Info.MtimeNs)) {
    return ErrCodexSessionChanged;
  }
  const CodexRolloutFormat found = CodexRolloutFormatOf(snap->Content);
  if (format != nullptr) *format = found;
  std::optional<adapter::ThreadRef> ref = CodexThreadRef(snap->Content);
  bool belongs =
      ref && ref->ArtifactID == artifact_id && NormalizeCodexBranchID(ref->BranchID) == want_branch;
  if (!belongs) {
    std::string native_id = CodexNativeSessionID(snap->Content);
    std::string stem = base::filepath::Base(path);
    if (stem.ends_with(".jsonl")) stem.resize(stem.size() - 6);
    if (!own_source || native_id.empty() || !stem.ends_with("-" + native_id)) {
      return base::Errorf("refusing to overwrite unrelated existing session {}", path);
    }
    adapter::ThreadRef own;
    own.ArtifactID = std::string(artifact_id);
    own.BranchID = want_branch;
    ref = std::move(own);
  }
  std::vector<tcf::TextTurn> have = CodexSessionTurns(snap->Content, ref);
  if (TurnsPrefix(turns, have)) {
    // Equal, or Codex is ahead. A file read whole that holds exactly the thread is as good a
    // start for the next append as one just written.
    if (tail != nullptr && have.size() == turns.size()) {
      RememberTail(*tail, artifact_id, want_branch, snap->Info, snap->Info.Size, snap->Content, "",
                   turns, found);
    }
    return {};
  }
  if (!TurnsPrefix(have, turns)) {
    // The thread holds the file's turns in their order with others between them (a conversation
    // continued on two devices and merged, the other device's turns first). A generated copy that
    // is still exactly what this system wrote holds nothing the store has not seen: it is replaced
    // whole by the thread (the same file and session id). Any other file is left as it is.
    if (own_source || !TurnsSubsequence(have, turns) ||
        !WrittenByThisSystem(*snap, ref, have, last_write)) {
      return ErrCodexSessionNotPrefix;
    }
    const std::string text = new_text();
    platform::FileInfo written;
    if (base::Error err = ReplaceCodexSessionIfUnchanged(path, *snap, text, &written)) return err;
    if (format != nullptr) *format = CodexRolloutFormatOf(text);
    if (tail != nullptr) {
      RememberTail(*tail, artifact_id, want_branch, written, static_cast<int64_t>(text.size()), "",
                   text, turns, CodexRolloutFormatOf(text));
      // Created: the file now holds only what the thread holds.
      if (tail->Valid) {
        tail->Written = adapter::WrittenSession{true, 0, 0, written.Size, written.MtimeNs};
      }
    }
    return {};
  }
  std::vector<tcf::TextTurn> missing(turns.begin() + static_cast<ptrdiff_t>(have.size()),
                                     turns.end());
  if (!found.Known || (found.Paginated && found.NativeID.empty())) return ErrCodexSessionFormat;
  std::string text =
      TranscodeCodexTurnAppend(missing, session_id, static_cast<int64_t>(have.size()), now, found);
  if (text.empty()) return {};
  platform::FileInfo written;
  base::Error err = AppendCodexRolloutIfUnchanged(path, *snap, text, &written);
  if (!err && tail != nullptr && written.SameNode(snap->Info)) {
    RememberTail(*tail, artifact_id, want_branch, written,
                 snap->Info.Size + static_cast<int64_t>(text.size()), snap->Content, text, turns,
                 FormatAfterAppend(found, text));
    if (tail->Valid) {
      tail->Written = adapter::WrittenSession{false, snap->Info.Size, snap->Info.MtimeNs,
                                              written.Size, written.MtimeNs};
    }
  }
  return err;
}

// ---- The whole write of a long thread, its turns streamed --------------------------------------

namespace {

// The rows are handed on in pieces of about this many bytes (one row more at most).
constexpr size_t kStreamedRowBytes = size_t{256} << 10;

// One pass over the text turns of a state's events.
base::Error ForEachTextTurn(const adapter::ConversationEventPass& events,
                            const std::function<base::Error(tcf::TextTurn&&)>& each) {
  return events([&](tcf::ConversationEvent&& e) -> base::Error {
    auto turn = tcf::TextTurnOf(e);
    if (!turn) return {};
    return each(std::move(*turn));
  });
}

// ConversationTurnsHash, CodexTurnsDigest and the count of turns handed one at a time.
class TurnsStamp {
 public:
  base::Error Add(const tcf::TextTurn& t) {
    if (base::Error err = json_.Add(t)) return err;
    digest_ = ExtendCodexTurnsDigest(digest_, std::span(&t, 1));
    return {};
  }
  int64_t Count() const { return json_.Count(); }
  std::string Hash() const { return json_.Hash(); }
  const base::Sha256Digest& Digest() const { return digest_; }

 private:
  adapter::ConversationTurnsHasher json_;
  base::Sha256Digest digest_{};
};

}  // namespace

base::Result<CodexTurnsSummary> SummarizeCodexTurns(const adapter::ConversationEventPass& events) {
  TurnsStamp stamp;
  CodexTurnsSummary out;
  TV_TRY(ForEachTextTurn(events, [&](tcf::TextTurn&& t) -> base::Error {
    if (out.Title.empty() && t.Role == "user") {
      if (auto title = tcf::NormalizeTextTurn("user", t.Text)) out.Title = std::move(*title);
    }
    return stamp.Add(t);
  }));
  out.Count = stamp.Count();
  out.TurnsHash = stamp.Hash();
  out.Digest = stamp.Digest();
  return out;
}

base::Error StreamCodexRollout(const adapter::ConversationEventPass& events,
                               const CodexTurnsSummary& summary, std::string_view session_id,
                               std::string_view artifact_id, std::string_view branch,
                               std::string_view cwd, std::string_view source_agent,
                               const base::Time& start, std::string_view model_provider,
                               const std::function<base::Error(std::string_view)>& out) {
  if (summary.Count == 0) return {};
  RowWriter rows(MetaTimestamp(start));
  MetaRow(rows, session_id, artifact_id, branch, cwd, source_agent, start, model_provider,
          summary.Count, summary.TurnsHash);
  TurnsStamp again;
  base::Error err = ForEachTextTurn(events, [&](tcf::TextTurn&& t) -> base::Error {
    rows.PlainTurn(t, session_id, again.Count());
    TV_TRY_ERR(again.Add(t));
    if (rows.Pending().size() < kStreamedRowBytes) return {};
    TV_TRY_ERR(out(rows.Pending()));
    rows.Pending().clear();
    return {};
  });
  if (err) return err;
  // The second pass must give the turns the stamp was made of.
  if (again.Count() != summary.Count || again.Digest() != summary.Digest) {
    return ErrCodexSessionChanged;
  }
  rows.CloseTask();
  return out(rows.Pending());
}

// ---- Adapter methods --------------------------------------------------------------------------

ConversationSessionPlan Adapter::PlaceConversationSession(const tcf::Artifact& artifact,
                                                          const tcf::Event& event) const {
  ConversationSessionPlan plan;
  plan.Start = (artifact.CreatedAt.IsZero() ? event.Timestamp : artifact.CreatedAt).UTC();
  plan.Branch = NormalizeCodexBranchID(event.Branch);
  plan.SessionID = CodexSessionID(artifact.ArtifactID, plan.Branch);
  plan.Path = CodexRolloutPath(SessionsDir(), plan.Start, plan.SessionID);
  // A thread imported from a Codex rollout is written back into the very file it came from.
  std::string source(base::TrimSpace(artifact.SourcePath));
  if (plan.Branch == "main" && artifact.RemoteOriginDeviceID.empty() && !source.empty() &&
      base::filepath::IsAbs(source) && base::filepath::Clean(source) == source &&
      source.ends_with(".jsonl") && base::filepath::Base(source).starts_with("rollout-")) {
    auto rel = base::filepath::Rel(SessionsDir(), source);
    // A file in a form this system does not append to keeps its own turns alone: the thread is
    // written as a separate session of ours (at the path planned above).
    auto form = RolloutFormatOfFile(source);
    const bool appendable = !form || !*form || (*form)->Known;
    if (rel && *rel != ".." && !rel->starts_with("../") && *rel != "." && appendable) {
      plan.Path = source;
      plan.OwnSource = true;
    }
  }
  return plan;
}

base::Result<std::optional<ConversationSessionPlan>> Adapter::PlanConversationSession(
    const tcf::Artifact& artifact, const tcf::Event& event) const {
  if (HomeDir.empty()) return std::nullopt;
  TV_ASSIGN_OR_RETURN(std::shared_ptr<const tcf::ConversationPayload> shared,
                      tcf::SharedConversationPayload(event));
  const tcf::ConversationPayload& payload = *shared;
  std::shared_ptr<const std::vector<tcf::TextTurn>> turns;
  if (payload.Format == tcf::kFormatConversationV1) {
    turns = tcf::SharedTextTurns(shared);
  } else if (payload.Format == tcf::kFormatHermesSessionV1) {
    turns = std::make_shared<const std::vector<tcf::TextTurn>>(
        tcf::ConversationTextTurns(payload).value_or(std::vector<tcf::TextTurn>{}));
  } else {
    return std::nullopt;
  }
  if (turns->empty()) return std::nullopt;
  ConversationSessionPlan plan = PlaceConversationSession(artifact, event);
  plan.Turns = std::move(turns);
  plan.Canonical = payload.Format == tcf::kFormatConversationV1;
  return plan;
}

std::string Adapter::ConversationCWD(std::string_view source_agent,
                                     const tcf::Artifact& artifact) const {
  std::string cwd = HomeDir;
  if (artifact.Project) {
    if (Registry != nullptr) {
      if (auto entry = Registry->Get(artifact.Project->ID);
          entry && ExistingDirectory(entry->Path)) {
        cwd = entry->Path;
      }
    } else if (artifact.RemoteOriginDeviceID.empty() && ExistingDirectory(artifact.Project->Path)) {
      cwd = artifact.Project->Path;
    }
  }
  if (!artifact.RemoteOriginDeviceID.empty()) return cwd;
  std::string resolved =
      adapter::ResolveConversationCWD(HomeDir, source_agent, artifact.SourcePath);
  return resolved.empty() ? cwd : resolved;
}

std::string Adapter::CodexQuarantineDir(std::string_view artifact_id,
                                        std::string_view branch) const {
  std::string key = std::string(artifact_id) + ":" + NormalizeCodexBranchID(branch);
  base::Sha256Digest d = base::Sha256Sum(key);
  return base::filepath::Join({HomeDir, ".torvelin", "quarantine", "codex-conversations",
                               base::HexEncode(std::span<const uint8_t>(d.data(), 8))});
}

namespace {

// A header row longer than this is no row this system wrote: such a rollout is left alone.
constexpr size_t kMaxSessionHeadLine = size_t{64} << 20;

// The thread and normalized branch the first session_meta row of the rollout at path stamps,
// read row by row up to that row only; both empty when the file has no such row, is unreadable or
// names no thread. A day folder holds every conversation written that day, so its other rollouts
// are matched by their header: reading each whole made every write cost the whole folder.
std::pair<std::string, std::string> CodexSessionHeadStamp(const std::string& path) {
  auto opened = OpenSession(path, O_RDONLY);
  if (!opened) return {};
  platform::LineScanner lines(*opened, kMaxSessionHeadLine);
  for (;;) {
    auto line = lines.Next();
    if (!line || !*line) return {};
    std::string_view row_text = base::TrimSpace(**line);
    if (row_text.empty()) continue;
    StampRow row;
    if (base::DecodeJson(row_text, &row) || row.Type != "session_meta") continue;
    if (row.Payload.TorvelinThreadID.empty()) return {};
    return {row.Payload.TorvelinThreadID, NormalizeCodexBranchID(row.Payload.TorvelinBranchID)};
  }
}

// Headers kept at most; past it the map starts again (a day folder rarely holds this many).
constexpr size_t kMaxRolloutHeaders = 65536;
// How long a rollout must have been unmodified before its header is remembered.
constexpr int64_t kSettledHeaderNanos = int64_t{2'000'000'000};

}  // namespace

bool Adapter::RolloutHeaderNames(const std::string& path, std::string_view artifact_id,
                                 std::string_view want_branch) {
  auto info = platform::Lstat(path);
  if (!info || !info->IsRegular()) return false;
  {
    std::lock_guard lock(rollout_headers_mu_);
    auto it = rollout_headers_.find(path);
    if (it != rollout_headers_.end() && it->second.Dev == info->ID.Dev &&
        it->second.Ino == info->ID.Ino && it->second.Size == info->Size &&
        it->second.MtimeNs == info->MtimeNs) {
      return !it->second.Thread.empty() && it->second.Thread == artifact_id &&
             it->second.Branch == want_branch;
    }
  }
  auto [thread, branch] = CodexSessionHeadStamp(path);
  const bool names = !thread.empty() && thread == artifact_id && branch == want_branch;
  // A file changed within the last seconds may change again within the same modification time
  // tick without its size changing: it is remembered only once it has been still for a while.
  const int64_t now_ns = base::RealClock().Now().UnixNanos();
  std::lock_guard lock(rollout_headers_mu_);
  if (now_ns - info->MtimeNs < kSettledHeaderNanos) {
    rollout_headers_.erase(path);
    return names;
  }
  if (rollout_headers_.size() >= kMaxRolloutHeaders) rollout_headers_.clear();
  rollout_headers_[path] = RolloutHeader{info->ID.Dev,  info->ID.Ino,      info->Size,
                                         info->MtimeNs, std::move(thread), std::move(branch)};
  return names;
}

CodexSessionTail Adapter::TakeSessionTail(const std::string& path) {
  std::lock_guard lock(session_tails_mu_);
  auto it = session_tails_.find(path);
  if (it == session_tails_.end()) return {};
  CodexSessionTail out = std::move(it->second);
  session_tails_.erase(it);
  return out;
}

std::optional<adapter::WrittenSession> Adapter::LastSessionWrite(const std::string& path) {
  std::optional<adapter::WrittenSession> out;
  platform::FileInfo stamp;
  {
    std::lock_guard lock(session_tails_mu_);
    auto it = session_tails_.find(path);
    if (it == session_tails_.end() || !it->second.Valid || !it->second.Written) return out;
    out = it->second.Written;
    stamp = it->second.Info;
  }
  auto now = platform::Lstat(path);
  if (!now || !SameStamp(*now, stamp)) return std::nullopt;
  return out;
}

void Adapter::KeepSessionTail(const std::string& path, CodexSessionTail tail) {
  std::lock_guard lock(session_tails_mu_);
  if (session_tails_.size() >= kMaxSessionTails) session_tails_.clear();
  session_tails_[path] = std::move(tail);
}

void Adapter::KeepSessionWritesIn(const std::string& file) {
  CodexSessionTails loaded;
  std::optional<base::Sha256Digest> digest;
  if (auto data = base::ReadFile(file)) {
    loaded = DecodeCodexSessionTails(*data);
    digest = base::Sha256Sum(*data);
    ConversationCache().RestorePositions(DecodeCodexRolloutPositions(*data));
  }
  std::lock_guard lock(session_tails_mu_);
  session_tails_file_ = file;
  session_tails_saved_ = digest;
  // A write of this run already knows better than the file.
  for (auto& [path, tail] : loaded) {
    if (session_tails_.size() >= kMaxSessionTails) break;
    session_tails_.try_emplace(path, std::move(tail));
  }
}

base::Error Adapter::SaveSessionWrites() {
  std::string file;
  base::Result<std::string> encoded;
  {
    std::lock_guard lock(session_tails_mu_);
    if (session_tails_file_.empty()) return {};
  }
  const std::vector<RolloutPosition> positions = ConversationCache().Positions();
  {
    std::lock_guard lock(session_tails_mu_);
    file = session_tails_file_;
    encoded = EncodeCodexSessionTails(session_tails_, positions);
  }
  if (!encoded) return encoded.error();
  const base::Sha256Digest digest = base::Sha256Sum(*encoded);
  {
    std::lock_guard lock(session_tails_mu_);
    if (session_tails_saved_ && *session_tails_saved_ == digest) return {};
  }
  if (base::Error err = atomicfile::ReplaceFile(file, *encoded, 0600)) {
    return base::Errorf("codex: save session writes: {}", base::W(err));
  }
  std::lock_guard lock(session_tails_mu_);
  session_tails_saved_ = digest;
  return {};
}

void Adapter::BestEffortQuarantineCodexThreadDuplicates(const std::string& path,
                                                        std::string_view artifact_id,
                                                        std::string_view branch,
                                                        const std::vector<tcf::TextTurn>& turns) {
  if (HomeDir.empty()) return;
  std::string day = base::filepath::Dir(path);
  auto dayfd = platform::OpenDirPath(day);
  if (!dayfd) return;
  std::string want_branch = NormalizeCodexBranchID(branch);
  // The folder's rollouts stamped with this thread's branch: from its index while the folder's
  // watch holds, else by looking at each of its rollouts.
  std::vector<std::string> names;
  if (auto named =
          rollout_days_.Named(day, dayfd->get(), artifact_id, want_branch, CodexSessionHeadStamp)) {
    names = std::move(*named);
  } else {
    platform::DirListing listing = platform::ReadDirFd(dayfd->get());
    if (listing.Err) return;
    for (platform::DirEntry& e : listing.Entries) {
      if (e.Kind == platform::NodeKind::kDirectory || base::filepath::Ext(e.Name) != ".jsonl") {
        continue;
      }
      std::string full = base::filepath::Join({day, e.Name});
      if (full != path && RolloutHeaderNames(full, artifact_id, want_branch)) {
        names.push_back(std::move(e.Name));
      }
    }
  }
  std::string qdir = CodexQuarantineDir(artifact_id, branch);
  std::optional<platform::UniqueFd> qfd;
  for (const std::string& name : names) {
    std::string full = base::filepath::Join({day, name});
    if (full == path) continue;
    auto snap = ReadCodexSessionSnapshot(full);
    if (!snap) continue;
    std::optional<adapter::ThreadRef> ref = CodexThreadRef(snap->Content);
    if (!ref || ref->ArtifactID != artifact_id ||
        NormalizeCodexBranchID(ref->BranchID) != want_branch) {
      continue;
    }
    if (!TurnsPrefix(CodexSessionTurns(snap->Content, ref), turns)) continue;
    auto id = CodexSessionMetaID(snap->Content);
    std::string stem = name.substr(0, name.size() - 6);
    if (!id || !stem.ends_with("-" + *id)) continue;
    if (!qfd) {
      if (base::MkdirAll(qdir, 0700)) return;
      auto opened = platform::OpenDirPath(qdir);
      if (!opened) return;
      qfd = std::move(*opened);
    }
    // Never replaces a file of the same name already in quarantine; failures leave it in place.
    (void)platform::RenameNoReplaceBetween(dayfd->get(), name, qfd->get(), name);
  }
}

namespace {

// A conversation title from its turns longer than this is not remembered beside a session write:
// that write's turns are then not continued without the conversation's earlier turns.
constexpr size_t kMaxRememberedTitle = size_t{64} << 10;

}  // namespace

void Adapter::RememberStoreHead(CodexSessionTail& tail, const ConversationSessionPlan& plan,
                                const tcf::Event& head, int64_t turns, std::string title) {
  tail.StoreHead.clear();
  tail.TurnsTitle.clear();
  if (!tail.Valid || !plan.Canonical || plan.Branch != "main" || head.Hash.empty() ||
      tail.Turns != turns || title.size() > kMaxRememberedTitle) {
    return;
  }
  tail.StoreHead = head.Hash;
  tail.TurnsTitle = std::move(title);
}

base::Result<adapter::SessionAnswer> Adapter::AnswerSessionWrite(
    const ConversationSessionPlan& plan, const tcf::Artifact& artifact,
    const std::string& source_agent, const std::string& cwd, const base::Error& err,
    const CodexRolloutFormat& form, const std::string& turns_title, bool created) {
  // A file that changed its form since the plan was made is left alone until the next write.
  if (base::Is(err, ErrCodexSessionChanged) || base::Is(err, ErrCodexSessionFormat)) {
    return adapter::SessionAnswer{plan.Path, false, adapter::kDeclineRace};
  }
  if (base::Is(err, ErrCodexSessionNotPrefix)) {
    return adapter::SessionAnswer{
        plan.Path, false,
        plan.OwnSource ? adapter::kDeclineDiverged : adapter::kDeclineMirrorDiverged};
  }
  if (err) return std::unexpected(base::Errorf("codex: write rollout: {}", base::W(err)));
  std::string title =
      adapter::ResolveConversationTitle(HomeDir, source_agent, artifact.SourcePath, artifact.Name);
  if (title.empty() && !turns_title.empty()) {
    // Codex's thread list takes a title equal to the thread's first prompt for no name: a thread
    // from another agent is named after where it came from, as the other agents name theirs.
    title = turns_title;
    if (!source_agent.empty() && source_agent != kAdapterName) {
      std::string label = source_agent;
      label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
      title = "↪ " + label + ": " + turns_title;
    }
  }
  std::string display = adapter::ConversationBranchDisplayTitle(title, plan.Branch);
  // Codex knows an adopted session by its own id. Codex keeps a paginated thread's history in
  // its state database and takes appended rows in only when the thread is resumed: the command
  // line's app server resumes it too, so that Codex shows the appended turns at once.
  std::string thread_id = plan.OwnSource && !form.NativeID.empty() ? form.NativeID : plan.SessionID;
  // Codex's thread list names a thread file made here after the line its session index gets for
  // it, which Codex reads while the thread has no title of its own in its state database, as for
  // a thread it has not listed yet: one line, where one start of the command line's app server
  // (about a second with a full state database) was paid for each new thread. A paginated thread
  // still needs that server's resume to take its rows in, and one written again its
  // thread/name/set.
  bool named = false;
  if (created && !form.Paginated && !display.empty()) {
    base::Clock& clock = SessionClock != nullptr ? *SessionClock : base::RealClock();
    named = !AppendCodexThreadName(CodexDir(), thread_id, display, clock.Now());
  }
  BestEffortRegisterAppThread(
      thread_id, cwd, display,
      !named && (plan.Branch != "main" || form.Paginated || (created && !display.empty())));
  return adapter::SessionAnswer{plan.Path, true, ""};
}

base::Result<adapter::SessionAnswer> Adapter::MaterializeConversationSessionReason(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) {
  TV_ASSIGN_OR_RETURN(std::optional<ConversationSessionPlan> plan,
                      PlanConversationSession(artifact, head));
  if (!plan) return adapter::SessionAnswer{"", false, adapter::kDeclineOptOut};
  std::string cwd = ConversationCWD(source_agent, artifact);
  std::optional<adapter::ProjectPresence> header;  // what a created file's first row names
  auto text = [&] {
    std::string out =
        TranscodeToCodexRollout(*plan->Turns, plan->SessionID, artifact.ArtifactID, plan->Branch,
                                cwd, source_agent, plan->Start, ConfiguredModelProvider());
    header = LeadingSessionMetaCwd(out);
    return out;
  };
  if (base::Error err = base::MkdirAll(base::filepath::Dir(plan->Path), 0755)) {
    return std::unexpected(base::Errorf("codex: mkdir sessions: {}", base::W(err)));
  }
  base::Clock& clock = SessionClock != nullptr ? *SessionClock : base::RealClock();
  CodexRolloutFormat form;
  CodexSessionTail tail = TakeSessionTail(plan->Path);
  base::Error err = WriteCodexConversationSession(plan->Path, text, *plan->Turns, plan->SessionID,
                                                  artifact.ArtifactID, plan->Branch,
                                                  plan->OwnSource, clock.Now(), &form, &tail);
  RememberStoreHead(tail, *plan, head, static_cast<int64_t>(plan->Turns->size()),
                    CodexConversationTitleFromTurns(*plan->Turns));
  if (!err) NoteRolloutWrite(plan->Path, tail, header);
  if (tail.Valid) KeepSessionTail(plan->Path, std::move(tail));
  TV_ASSIGN_OR_RETURN(adapter::SessionAnswer answer,
                      AnswerSessionWrite(*plan, artifact, source_agent, cwd, err, form,
                                         CodexConversationTitleFromTurns(*plan->Turns),
                                         !err && header.has_value()));
  if (answer.OK) {
    BestEffortQuarantineCodexThreadDuplicates(plan->Path, artifact.ArtifactID, plan->Branch,
                                              *plan->Turns);
  }
  return answer;
}

std::optional<adapter::SessionBehindWrite> Adapter::ConversationSessionBehindWrite(
    const tcf::Artifact& artifact, const std::string& branch) {
  if (HomeDir.empty() || NormalizeCodexBranchID(branch) != "main") return std::nullopt;
  std::optional<adapter::SessionBehindWrite> found;
  platform::FileInfo stamp;
  {
    std::lock_guard lock(session_tails_mu_);
    for (const auto& [path, t] : session_tails_) {
      if (!t.Valid || t.StoreHead.empty() || t.ArtifactID != artifact.ArtifactID ||
          t.Branch != "main") {
        continue;
      }
      if (found) return std::nullopt;  // two files: the ordinary road decides
      found = adapter::SessionBehindWrite{path, t.StoreHead};
      stamp = t.Info;
    }
  }
  if (!found) return std::nullopt;
  auto now = platform::Lstat(found->Path);
  if (!now || !SameStamp(*now, stamp)) return std::nullopt;
  return found;
}

base::Result<std::optional<adapter::SessionAnswer>> Adapter::AppendBehindWrite(
    const tcf::Artifact& artifact, const tcf::Event& head, const adapter::SessionBehindWrite& at,
    const std::string& source_agent, const TurnsBehindTail& more_of) {
  if (HomeDir.empty() || head.Hash.empty()) return std::nullopt;
  const ConversationSessionPlan plan = PlaceConversationSession(artifact, head);
  if (plan.Branch != "main" || plan.Path != at.Path) return std::nullopt;
  CodexSessionTail tail = TakeSessionTail(plan.Path);
  auto keep = [&] {
    if (tail.Valid) KeepSessionTail(plan.Path, std::move(tail));
  };
  if (!tail.Valid || tail.ArtifactID != artifact.ArtifactID || tail.Branch != plan.Branch ||
      tail.StoreHead.empty() || tail.StoreHead != at.StoreHead) {
    keep();
    return std::nullopt;
  }
  // A copy of the thread put into the day folder since that write is for the whole road, which
  // compares it with the whole thread and puts an older one aside: Codex would list both.
  if (OtherRolloutNamesThread(plan.Path, artifact.ArtifactID, plan.Branch, tail.Info.MtimeNs)) {
    keep();
    return std::nullopt;
  }
  std::optional<std::vector<tcf::TextTurn>> more = more_of(tail);
  if (!more) {
    keep();
    return std::nullopt;
  }
  // The conversation's first user turn may come with these turns when the earlier ones had none.
  std::string title = tail.TurnsTitle;
  if (title.empty()) title = CodexConversationTitleFromTurns(*more);
  base::Clock& clock = SessionClock != nullptr ? *SessionClock : base::RealClock();
  CodexRolloutFormat form;
  std::optional<base::Error> done =
      AppendCodexTurnsBehindTail(plan.Path, *more, plan.SessionID, clock.Now(), tail, &form);
  if (!done) {
    keep();
    return std::nullopt;
  }
  if (!*done) NoteRolloutWrite(plan.Path, tail, std::nullopt);
  if (tail.Valid && title.size() <= kMaxRememberedTitle) {
    tail.StoreHead = head.Hash;
    tail.TurnsTitle = title;
  } else {
    tail.StoreHead.clear();
  }
  keep();
  TV_ASSIGN_OR_RETURN(
      adapter::SessionAnswer answer,
      AnswerSessionWrite(plan, artifact, source_agent, ConversationCWD(source_agent, artifact),
                         *done, form, title));
  return answer;
}

base::Result<std::optional<adapter::SessionAnswer>> Adapter::AppendConversationSessionTurns(
    const tcf::Artifact& artifact, const tcf::Event& head, const adapter::SessionBehindWrite& at,
    const std::vector<tcf::ConversationPayload>& deltas, const std::string& source_agent) {
  return AppendBehindWrite(
      artifact, head, at, source_agent,
      [&](const CodexSessionTail&) -> std::optional<std::vector<tcf::TextTurn>> {
        std::vector<tcf::TextTurn> more;
        for (const tcf::ConversationPayload& d : deltas) {
          if (d.Format != tcf::kFormatConversationDeltaV1) return std::nullopt;
          std::vector<tcf::TextTurn> turns = tcf::ExtractTextTurns(d.Events);
          more.insert(more.end(), std::make_move_iterator(turns.begin()),
                      std::make_move_iterator(turns.end()));
        }
        return more;
      });
}

base::Result<std::optional<adapter::SessionAnswer>> Adapter::AppendConversationSessionStateTurns(
    const tcf::Artifact& artifact, const tcf::Event& head, const adapter::SessionBehindWrite& at,
    const adapter::ConversationEventPass& events, const std::string& source_agent) {
  return AppendBehindWrite(
      artifact, head, at, source_agent,
      [&](const CodexSessionTail& tail) -> std::optional<std::vector<tcf::TextTurn>> {
        // One pass: the digest chain of the state's first tail.Turns turns must be the file's;
        // only the turns behind them are kept.
        const int64_t k = tail.Turns;
        int64_t seen = 0;
        base::Sha256Digest digest{};
        std::vector<tcf::TextTurn> more;
        const base::Error differs = base::NewError("codex: the state does not continue the file");
        base::Error err = ForEachTextTurn(events, [&](tcf::TextTurn&& t) -> base::Error {
          if (seen == k && digest != tail.TurnsDigest) return differs;
          if (seen++ < k) {
            digest = ExtendCodexTurnsDigest(digest, std::span(&t, 1));
          } else {
            more.push_back(std::move(t));
          }
          return {};
        });
        if (err || seen < k || digest != tail.TurnsDigest) return std::nullopt;
        return more;
      });
}

base::Result<std::optional<std::string>> Adapter::StreamedConversationSessionPath(
    const tcf::Artifact& artifact, const tcf::Event& head) {
  if (HomeDir.empty()) return std::nullopt;
  ConversationSessionPlan place = PlaceConversationSession(artifact, head);
  if (place.OwnSource) return std::nullopt;
  return place.Path;
}

bool Adapter::OtherRolloutNamesThread(const std::string& path, std::string_view artifact_id,
                                      std::string_view want_branch, int64_t changed_since_ns) {
  const std::string day = base::filepath::Dir(path);
  auto dayfd = platform::OpenDirPath(day);
  if (!dayfd) return false;
  platform::DirListing listing = platform::ReadDirFd(dayfd->get());
  if (listing.Err) return true;  // cannot tell: the whole road decides
  for (const platform::DirEntry& e : listing.Entries) {
    if (e.Kind == platform::NodeKind::kDirectory || base::filepath::Ext(e.Name) != ".jsonl") {
      continue;
    }
    std::string full = base::filepath::Join({day, e.Name});
    if (full == path) continue;
    if (changed_since_ns > 0) {
      // A file created, renamed, linked or written there since has a newer status change time.
      struct stat st{};
      if (::fstatat(dayfd->get(), e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec < changed_since_ns) {
        continue;
      }
    }
    if (RolloutHeaderNames(full, artifact_id, want_branch)) return true;
  }
  return false;
}

base::Result<std::optional<adapter::SessionAnswer>> Adapter::MaterializeConversationSessionStreamed(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent,
    const adapter::ConversationEventPass& events) {
  // Only a session that does not exist yet, and that no older copy of the thread in its day
  // folder would have to give way to, is written this way: every other case compares the file
  // with the whole list of turns.
  if (HomeDir.empty()) return std::nullopt;
  ConversationSessionPlan place = PlaceConversationSession(artifact, head);
  if (place.OwnSource) return std::nullopt;
  place.Canonical = true;  // the passes give a "tcf.conversation.v1" state's events
  (void)TakeSessionTail(place.Path);
  if (auto there = platform::Lstat(place.Path);
      there || !base::Is(there.error(), base::ErrNotExist)) {
    return std::nullopt;
  }
  if (OtherRolloutNamesThread(place.Path, artifact.ArtifactID, place.Branch)) return std::nullopt;
  auto summary = SummarizeCodexTurns(events);
  if (!summary || summary->Count == 0) return std::nullopt;
  const std::string cwd = ConversationCWD(source_agent, artifact);
  if (base::Error err = base::MkdirAll(base::filepath::Dir(place.Path), 0755)) {
    return std::unexpected(base::Errorf("codex: mkdir sessions: {}", base::W(err)));
  }
  // What the next write needs of this one is taken as the rows pass: the first and the last row
  // (the file's form) and the last bytes (the tail's digest).
  std::string first_row, last_row, last_bytes;
  int64_t size = 0;
  bool pass_failed = false;
  auto fill = [&](platform::File& f) -> base::Error {
    base::Error err = StreamCodexRollout(
        events, *summary, place.SessionID, artifact.ArtifactID, place.Branch, cwd, source_agent,
        place.Start, ConfiguredModelProvider(), [&](std::string_view piece) -> base::Error {
          if (piece.empty()) return {};
          if (first_row.empty()) first_row = std::string(piece.substr(0, piece.find('\n')));
          const size_t before_last = piece.rfind('\n', piece.size() - 2);
          last_row = std::string(
              before_last == std::string_view::npos ? piece : piece.substr(before_last + 1));
          last_bytes.append(piece);
          if (last_bytes.size() > 2 * static_cast<size_t>(kCodexSessionTailBytes)) {
            last_bytes.erase(0, last_bytes.size() - static_cast<size_t>(kCodexSessionTailBytes));
          }
          size += static_cast<int64_t>(piece.size());
          return f.Write(piece);
        });
    if (err) pass_failed = true;
    return err;
  };
  platform::FileInfo written;
  base::Error err = CreateCodexSessionFileFrom(place.Path, fill, &written);
  // A state that could not be read a second time as the first is written the usual way.
  if (pass_failed) return std::nullopt;
  const CodexRolloutFormat form =
      err ? CodexRolloutFormat{} : CodexRolloutFormatOf(first_row + "\n" + last_row);
  if (!err) {
    CodexSessionTail tail;
    RememberTail(tail, artifact.ArtifactID, place.Branch, written, size, "", last_bytes,
                 summary->Count, summary->Digest, form);
    RememberStoreHead(tail, place, head, summary->Count, summary->Title);
    if (tail.Valid) {
      tail.Written = adapter::WrittenSession{true, 0, 0, written.Size, written.MtimeNs};
      NoteRolloutWrite(place.Path, tail, LeadingSessionMetaCwd(first_row));
      KeepSessionTail(place.Path, std::move(tail));
    }
  }
  TV_ASSIGN_OR_RETURN(
      adapter::SessionAnswer answer,
      AnswerSessionWrite(place, artifact, source_agent, cwd, err, form, summary->Title, !err));
  return answer;
}

std::string Adapter::ConfiguredModelProvider() const {
  const std::string dir = CodexDir();
  if (dir.empty()) return CodexConfiguredModelProvider("");
  const std::string path = base::filepath::Join({dir, "config.toml"});
  auto read = agentfile::Read(path, FilePlace(path),
                              {.MaxBytes = kConfigLimit, .Text = true, .PrivateUse = true});
  if (!read) return CodexConfiguredModelProvider("");
  return CodexConfiguredModelProvider(read->Data);
}

base::Result<adapter::SessionAnswer> Adapter::MaterializeConversationSession(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) {
  auto answer = MaterializeConversationSessionReason(artifact, head, source_agent);
  if (answer) answer->Reason.clear();
  return answer;
}

base::Result<adapter::SessionAnswer> Adapter::ConversationSessionPathReason(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string&) {
  TV_ASSIGN_OR_RETURN(std::optional<ConversationSessionPlan> plan,
                      PlanConversationSession(artifact, head));
  if (!plan) return adapter::SessionAnswer{"", false, adapter::kDeclineOptOut};
  return adapter::SessionAnswer{plan->Path, true, ""};
}

base::Result<adapter::SessionAnswer> Adapter::ConversationSessionPath(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) {
  auto answer = ConversationSessionPathReason(artifact, head, source_agent);
  if (answer) answer->Reason.clear();
  return answer;
}

}  // namespace torvelin::adapter::codex
