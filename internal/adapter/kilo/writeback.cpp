// Writing a conversation branch into Kilo: the import document, `kilo import` run on it, and the
// clean-up of the rows earlier writes of the branch left behind.
//
// Every identifier depends only on the artifact, the branch and the turn's position, so a later
// write of the branch addresses the same session, messages and parts again. Kilo's import keeps
// rows it already holds and adds the new ones; the clean-up then removes this system's rows the
// document no longer names.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/adapter/kilo/kilo.h"
#include "internal/adapter/kilo/sessions.h"
#include "internal/adapter/session_title.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/filelock/lock.h"
#include "internal/platform/process.h"

extern char** environ;

namespace torvelin::adapter::kilo {
namespace fp = base::filepath;

namespace {

constexpr char kModelID[] = "kilo-auto/free";
constexpr char kProviderID[] = "kilo";
constexpr size_t kTitleRunes = 56;
constexpr size_t kOutputShown = 300;
constexpr size_t kOutputKept = 64 << 10;

// Serialises the import runs and clean-ups of every Kilo adapter of the process.
std::mutex& ImportMutex() {
  static std::mutex mu;
  return mu;
}

// The first n characters of the seed, padded with "0".
std::string SeedCut(const std::string& seed, size_t n) {
  std::string out = seed.substr(0, n);
  out.resize(n, '0');
  return out;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Removes the terminal's colour and cursor sequences (ESC [ ... letter) from what a program
// printed.
std::string StripTerminalCodes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= '@' && text[j] <= '~')) ++j;
      i = j;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The output trimmed and cut to 300 bytes (at a character boundary) followed by "…".
std::string ShownOutput(std::string_view output) {
  std::string text(base::TrimSpace(StripTerminalCodes(output)));
  if (text.size() <= kOutputShown) return text;
  size_t cut = kOutputShown;
  while (cut > 0 && IsContinuationByte(text[cut])) --cut;
  return text.substr(0, cut) + "…";
}

void AppendString(std::string& out, std::string_view key, std::string_view value) {
  base::AppendJsonString(out, key);
  out += ':';
  base::AppendJsonString(out, value);
}

void AppendInt(std::string& out, std::string_view key, int64_t value) {
  base::AppendJsonString(out, key);
  out += ':';
  out += std::to_string(value);
}

int64_t UnixMillis(const base::Time& t) {
  return t.UnixSeconds() * 1000 + t.Nanosecond() / 1000000;
}

}  // namespace

// ---- Identifiers ------------------------------------------------------------------------------

std::string KiloSessionSeed(std::string_view artifact_id, std::string_view branch) {
  const std::string key = NormalizeKiloBranchID(branch);
  if (key == "main") {
    std::string out;
    for (char c : artifact_id) {
      if (c != '-') out += c;
    }
    return out;
  }
  return base::Sha256Hex(std::string(artifact_id) + ":" + key);
}

std::string KiloSyncedSessionIDForBranch(std::string_view artifact_id, std::string_view branch) {
  return std::string(kOwnSessionPrefix) + SeedCut(KiloSessionSeed(artifact_id, branch), 24);
}

// ---- The document -----------------------------------------------------------------------------

std::string TruncateTitle(std::string_view text) {
  std::string one_line(text);
  for (char& c : one_line) {
    if (c == '\n') c = ' ';
  }
  std::string trimmed(base::TrimSpace(one_line));
  size_t runes = 0;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (IsContinuationByte(trimmed[i])) continue;
    if (runes == kTitleRunes) return trimmed.substr(0, i) + "…";
    ++runes;
  }
  return trimmed;
}

std::string FirstUserLine(const std::vector<tcf::TextTurn>& turns) {
  for (const tcf::TextTurn& t : turns) {
    if (t.Role == "user" && !tcf::IsHiddenUserContext(t.Text)) return TruncateTitle(t.Text);
  }
  return turns.empty() ? "" : TruncateTitle(turns.front().Text);
}

KiloExportFile BuildKiloExportForBranch(const std::vector<tcf::TextTurn>& turns,
                                        std::string_view source_agent, const std::string& home,
                                        std::string_view branch, const tcf::Artifact& artifact) {
  const std::string seed = KiloSessionSeed(artifact.ArtifactID, branch);
  const std::string seed16 = SeedCut(seed, 16);
  KiloExportFile doc;
  doc.SessionID = std::string(kOwnSessionPrefix) + SeedCut(seed, 24);
  doc.Slug = "torvelin-" + SeedCut(seed, 10);
  doc.Directory = home;
  const base::Time base_time =
      artifact.UpdatedAt.IsZero() ? artifact.CreatedAt : artifact.UpdatedAt;
  const int64_t t = UnixMillis(base_time);
  doc.TimeCreated = t;
  doc.TimeUpdated = t + static_cast<int64_t>(turns.size());
  std::string label = source_agent.empty() ? "Agent" : std::string(source_agent);
  if (!source_agent.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = label[0] - 'a' + 'A';
  doc.Title = ConversationBranchDisplayTitle("↪ " + label + ": " + FirstUserLine(turns), branch);
  std::string parent;
  if (!turns.empty() && turns.front().Role == "assistant") {
    KiloExportTurn root;
    root.ID = std::string(kOwnMessagePrefix) + "root" + seed16;
    root.PartID = std::string(kOwnPartPrefix) + "root" + seed16;
    root.PartSessionID = doc.SessionID;
    root.PartMessageID = root.ID;
    root.Role = "user";
    root.Time = t;
    parent = root.ID;
    doc.Messages.push_back(std::move(root));
  }
  for (size_t i = 0; i < turns.size(); ++i) {
    KiloExportTurn m;
    m.ID = fmt::format("{}{}{:06d}", kOwnMessagePrefix, seed16, i);
    m.PartID = fmt::format("{}{}{:06d}", kOwnPartPrefix, seed16, i);
    m.PartSessionID = doc.SessionID;
    m.PartMessageID = m.ID;
    m.Time = t + static_cast<int64_t>(i);
    m.Text = turns[i].Text;
    if (turns[i].Role == "assistant") {
      m.Role = "assistant";
      m.ParentID = parent;
    } else {
      m.Role = "user";
      parent = m.ID;
    }
    doc.Messages.push_back(std::move(m));
  }
  return doc;
}

std::string KiloExportJSON(const KiloExportFile& doc) {
  const std::string path = doc.Directory.starts_with("/") ? doc.Directory.substr(1) : doc.Directory;
  std::string out = "{\"info\":{";
  AppendString(out, "id", doc.SessionID);
  out += ',';
  AppendString(out, "slug", doc.Slug);
  out += ',';
  AppendString(out, "projectID", "global");
  out += ',';
  AppendString(out, "directory", doc.Directory);
  out += ',';
  AppendString(out, "path", path);
  out += ',';
  AppendString(out, "title", doc.Title);
  out += ',';
  AppendString(out, "agent", "code");
  out += ",\"model\":{";
  AppendString(out, "id", kModelID);
  out += ',';
  AppendString(out, "providerID", kProviderID);
  out += ',';
  AppendString(out, "variant", "default");
  out += "},";
  AppendString(out, "version", doc.Version);
  out += ",\"summary\":{\"additions\":0,\"deletions\":0,\"files\":0},\"permission\":[],";
  out += "\"time\":{";
  AppendInt(out, "created", doc.TimeCreated);
  out += ',';
  AppendInt(out, "updated", doc.TimeUpdated);
  out += "}},\"messages\":[";
  for (size_t i = 0; i < doc.Messages.size(); ++i) {
    const KiloExportTurn& m = doc.Messages[i];
    if (i > 0) out += ',';
    // The message's info members in byte order of their keys, as Kilo's own export writes them.
    out += "{\"info\":{";
    if (m.Role == "assistant") {
      AppendString(out, "agent", "code");
      out += ",\"cost\":0,";
      AppendString(out, "finish", "stop");
      out += ',';
      AppendString(out, "id", m.ID);
      out += ',';
      AppendString(out, "mode", "code");
      out += ',';
      AppendString(out, "modelID", kModelID);
      out += ',';
      AppendString(out, "parentID", m.ParentID);
      out += ",\"path\":{";
      AppendString(out, "cwd", doc.Directory);
      out += ',';
      AppendString(out, "root", "/");
      out += "},";
      AppendString(out, "providerID", kProviderID);
      out += ',';
      AppendString(out, "role", "assistant");
      out += ',';
      AppendString(out, "sessionID", doc.SessionID);
      out += ",\"time\":{";
      AppendInt(out, "completed", m.Time);
      out += ',';
      AppendInt(out, "created", m.Time);
      out +=
          "},\"tokens\":{\"cache\":{\"read\":0,\"write\":0},\"input\":0,\"output\":0,"
          "\"reasoning\":0,\"total\":0}}";
    } else {
      AppendString(out, "agent", "code");
      out += ',';
      AppendString(out, "id", m.ID);
      out += ",\"model\":{";
      AppendString(out, "modelID", kModelID);
      out += ',';
      AppendString(out, "providerID", kProviderID);
      out += "},";
      AppendString(out, "role", "user");
      out += ',';
      AppendString(out, "sessionID", doc.SessionID);
      out += ",\"summary\":{\"diffs\":[]},\"time\":{";
      AppendInt(out, "created", m.Time);
      out += "}}";
    }
    out += ",\"parts\":[{";
    AppendString(out, "id", m.PartID);
    out += ',';
    AppendString(out, "sessionID", m.PartSessionID);
    out += ',';
    AppendString(out, "messageID", m.PartMessageID);
    out += ',';
    AppendString(out, "type", "text");
    out += ',';
    AppendString(out, "text", m.Text);
    out += "}]}";
  }
  out += "]}";
  return out;
}

base::Error JudgeKiloImportRun(const base::Error& run_err, std::string_view output,
                               std::string_view session_id) {
  if (run_err) {
    return base::Errorf("kilo: import CLI failed: {} (output: {})", base::W(run_err),
                        ShownOutput(output));
  }
  // Kilo answers a document it took with exactly this line; a refused one exits non-zero with
  // "Error: ..." on its error stream. Log or warning lines around it change nothing.
  const std::string want = "Imported session: " + std::string(session_id);
  const std::string plain = StripTerminalCodes(output);
  for (std::string_view rest = plain; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    if (line == want) return base::Error();
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return base::Errorf("kilo: import validation rejected content: {}", ShownOutput(output));
}

// ---- The write --------------------------------------------------------------------------------

base::Result<filelock::Lock> Adapter::AcquireKiloImportLock() const {
  if (HomeDir.empty()) return std::unexpected(base::NewError("home directory is empty"));
  return filelock::Acquire(fp::Join({HomeDir, ".torvelin", "state", ".kilo-session-import.lock"}),
                           ImportLockTimeout);
}

KiloImportRun Adapter::RunKiloImport(const std::string& binary, const std::string& doc_path) const {
  KiloImportRun run;
  auto out = platform::MakePipe();
  if (!out) {
    run.Err = out.error();
    return run;
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  // Kilo files an imported session under the project of the folder it runs in: from the home
  // folder it is a session of no repository, not one of wherever the daemon was started.
  platform::ChildOptions options;
  options.Dir = HomeDir;
  auto child = platform::StartChild(binary, {binary, "import", doc_path}, env, -1, out->Write.get(),
                                    out->Write.get(), options);
  out->Write.Reset();
  if (!child) {
    run.Err = child.error();
    return run;
  }
  base::Clock& clock = Clock != nullptr ? *Clock : base::RealClock();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), clock, ImportDeadline);
  // At the deadline the whole group goes, so a helper Kilo started cannot hold the pipe open.
  child->KillGroupWhenDone(ctx);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out->Read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the start is kept for the messages; the rest is drained so that Kilo never blocks.
    if (run.Output.size() < kOutputKept) {
      run.Output.append(buf, std::min(static_cast<size_t>(n), kOutputKept - run.Output.size()));
    }
  }
  auto exit = child->Wait();
  const bool timed_out = ctx.Done();
  cancel();
  if (!exit) {
    run.Err = exit.error();
  } else if (!exit->Success()) {
    run.Err = timed_out ? base::Errorf("{} ({})", base::W(platform::ErrChildTimeout), exit->Text())
                        : base::NewError(exit->Text());
  }
  return run;
}

base::Result<SessionAnswer> Adapter::MaterializeConversationSession(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) {
  const std::string binary = KiloBinary(HomeDir);
  if (binary.empty()) return SessionAnswer{};
  // A head Kilo's own import recorded is what a Kilo session already holds (Kilo's own session,
  // or one this system wrote and Kilo went on in): a copy of it would be a second session.
  if (head.Provenance.SourceAgent == kAgentName) return SessionAnswer{};
  TV_ASSIGN_OR_RETURN(tcf::ConversationPayload payload, tcf::DecodeConversationPayload(head));
  std::vector<tcf::TextTurn> turns;
  if (payload.Format == tcf::kFormatConversationV1) {
    turns = tcf::ExtractTextTurns(payload.Events);
  } else if (payload.Format == tcf::kFormatHermesSessionV1) {
    turns = tcf::TurnsFromHermesBundleJSON(payload.Content).value_or(std::vector<tcf::TextTurn>{});
  } else {
    return SessionAnswer{};
  }
  if (turns.empty()) return SessionAnswer{};
  const KiloExportFile doc =
      BuildKiloExportForBranch(turns, source_agent, HomeDir, head.Branch, artifact);
  const std::string json = KiloExportJSON(doc);

  const char* tmp_dir = std::getenv("TMPDIR");
  std::string tmpl = fp::Join({tmp_dir != nullptr && *tmp_dir != '\0' ? tmp_dir : "/tmp",
                               "torvelin-kilo-import-XXXXXX.json"});
  int fd = ::mkstemps(tmpl.data(), 5);  // 0600
  if (fd < 0) {
    return std::unexpected(
        base::Errorf("kilo: temp import file: {}", base::W(base::SysError(errno))));
  }
  const std::string doc_path = tmpl;
  struct Remove {
    std::string Path;
    ~Remove() { ::unlink(Path.c_str()); }
  } remove{doc_path};
  {
    base::Error err = platform::WritePipe(fd, json);
    ::close(fd);
    if (err) return std::unexpected(base::Errorf("kilo: write import file: {}", base::W(err)));
  }

  std::lock_guard<std::mutex> hold(ImportMutex());
  auto lock = AcquireKiloImportLock();
  if (!lock) {
    return std::unexpected(base::Errorf("kilo: acquire import lock: {}", base::W(lock.error())));
  }
  const KiloImportRun ran = RunKiloImport(binary, doc_path);
  TV_TRY(JudgeKiloImportRun(ran.Err, ran.Output, doc.SessionID));
  TV_TRY(CleanupImportedKiloSession(doc));
  (void)lock->Close();
  return SessionAnswer{doc_path, true, {}};
}

base::Result<SessionAnswer> Adapter::MaterializeConversationSessionReason(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) {
  auto answer = MaterializeConversationSession(artifact, head, source_agent);
  if (!answer) return answer;
  if (!answer->OK) {
    answer->Path.clear();
    answer->Reason = kDeclineOptOut;
  }
  return answer;
}

}  // namespace torvelin::adapter::kilo
