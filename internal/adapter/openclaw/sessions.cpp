// OpenClaw's sessions: import of a session file as a conversation (or, for a session this system
// wrote, the merge of what the user added back into its branch), export, the session written for
// a branch with its index entry, and the folders the sessions ran in.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/conversation_events.h"
#include "internal/adapter/conversation_import.h"
#include "internal/adapter/conversation_merge.h"
#include "internal/adapter/opaque.h"
#include "internal/adapter/openclaw/agent_db.h"
#include "internal/adapter/openclaw/openclaw.h"
#include "internal/adapter/openclaw/session_codec.h"
#include "internal/agentfile/agentfile.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter::openclaw {
namespace fp = base::filepath;

namespace {

using Ids = std::vector<std::string>;

// The sub-folders of dir (links not followed), by name.
std::vector<std::string> SubFolders(const std::string& dir) {
  // Opening dir with an error code means a missing or unreadable folder gives an empty list
  // instead of an exception; ec is not looked at afterwards, so callers see both cases as "no
  // sub-folders".
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code type_ec;
    if (e.symlink_status(type_ec).type() == std::filesystem::file_type::directory) {
      out.push_back(e.path().filename().string());
    }
  }
  // Directory order is unspecified, so sorting is what makes the choice of names.front() in
  // SessionStoreDir the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// The session ID a session file stands for: its header's id, else its name without ".jsonl".
std::string SessionIDOf(const std::string& path, const SessionHeader& header) {
  if (!header.ID.empty()) return header.ID;
  std::string name = fp::Base(path);
  // The suffix is six characters long: "abc.jsonl" has nine, is cut to three and leaves "abc". A
  // name without the suffix is used whole.
  if (name.ends_with(".jsonl")) name.resize(name.size() - 6);
  return name;
}

// "main", every branch the store lists for the artifact (archived ones too) and every branch it
// was written from into an agent, normalised, without duplicates, sorted.
std::vector<std::string> OpenclawKnownBranches(tcf::Store& store, const tcf::Artifact& a) {
  // Main is put in before the store is asked, so it is tried even for an artifact whose branch
  // listing fails. The set gives both the order and the removal of duplicates.
  std::set<std::string> names{tcf::kMainBranch};
  auto add = [&](std::string_view name) {
    // A name that the store's rules refuse is dropped here, not turned into main.
    if (auto n = tcf::NormalizeBranchName(name)) names.insert(*n);
  };
  if (auto branches = tcf::ListBranches(store, tcf::kKindConversation, a.ArtifactID, true)) {
    for (const auto& b : *branches) add(b.Name);
  }
  for (const auto& [agent, branch] : a.MaterializedBranchByAgent) add(branch);
  return {names.begin(), names.end()};
}

// The thread and branch a session this system wrote stands for: its stamp, else the artifact
// branch whose session ID is the file's.
std::optional<ThreadRef> OpenclawSessionThreadRef(const std::string& session_id,
                                                  const SessionHeader& header, tcf::Store& store) {
  // A stamped thread ID is taken as it stands, without a look in the store; session_id plays no
  // part on this path.
  if (!header.TorvelinThreadID.empty()) {
    ThreadRef ref;
    ref.ArtifactID = header.TorvelinThreadID;
    ref.BranchID = NormalizeOpenClawBranchID(header.TorvelinBranchID);
    return ref;
  }
  // Without a stamp the ID cannot be turned back into its source: off main it comes from a hash,
  // and on main it holds only 28 of the seed's 32 characters. So the ID of every known branch of
  // each artifact is computed and compared. A store that cannot be listed gives the same answer as
  // no match.
  auto artifacts = store.ListArtifacts(tcf::kKindConversation);
  if (!artifacts) return std::nullopt;
  for (const auto& a : *artifacts) {
    for (const auto& branch : OpenclawKnownBranches(store, a)) {
      if (OpenclawSyncedSessionIDForBranch(a.ArtifactID, branch) == session_id) {
        ThreadRef ref;
        ref.ArtifactID = a.ArtifactID;
        ref.BranchID = branch;
        return ref;
      }
    }
  }
  return std::nullopt;
}

// The ID of the session of the agent database at db_path that the conversation was imported
// from ("" when it came from elsewhere).
std::string NativeSessionOf(const tcf::Artifact& artifact, const std::string& db_path) {
  auto abs = fp::Abs(db_path);
  if (!abs) return "";
  const std::string prefix = *abs + "#session=";
  if (!artifact.SourcePath.starts_with(prefix)) return "";
  return artifact.SourcePath.substr(prefix.size());
}

}  // namespace

// Gives the "sessions" folder of each entry under agents, in name order. Unlike SubFolders it uses
// stat, which follows links, so an agent folder or sessions folder reached through a link counts
// here.
std::vector<std::string> Adapter::SessionDirs() const {
  std::vector<std::string> out;
  if (HomeDir.empty()) return out;
  const std::string agents = fp::Join({OpenClawDir(), "agents"});
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(agents, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string dir = fp::Join({agents, n, "sessions"});
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(dir);
  }
  return out;
}

// An empty result means that the agent's sessions live in files, and ConversationSessionPlan
// passes it on in that sense. Because lstat does not follow links, a link in the database's place
// also gives the empty result.
std::string Adapter::AgentDBPath(const std::string& agent) const {
  if (HomeDir.empty()) return "";
  const std::string path = fp::Join({OpenClawDir(), "agents", agent, "agent", kAgentDBName});
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return path;
}

// Agents come from SubFolders, so an agent folder that is itself a link is passed over, and the
// paths follow the order of the agents' names.
std::vector<std::string> Adapter::AgentDBPaths() const {
  std::vector<std::string> out;
  if (HomeDir.empty()) return out;
  for (const std::string& agent : SubFolders(fp::Join({OpenClawDir(), "agents"}))) {
    std::string path = AgentDBPath(agent);
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

// The payload holds either Events or Content, never both: the canonical form keeps only what
// EncodeCanonical reads, the opaque form keeps the bytes whole. Format tells a later reader which
// one to expect.
base::Result<base::RawJSON> Adapter::ConversationEncode(std::string_view bytes) const {
  tcf::ConversationPayload p;
  if (CanonicalConversations) {
    p.Format = tcf::kFormatConversationV1;
    p.Events = EncodeCanonical(bytes);
  } else {
    p.Format = tcf::kFormatOpenClawSessionJSONL;
    p.Content = std::string(bytes);
  }
  return tcf::EncodePayload(p);
}

// Looks at the header first, because a session of this system's own must reach MergeOwnSession
// whichever way CanonicalConversations is set; otherwise it would come back as a second
// conversation. Other files go to the canonical or the opaque import.
base::Result<std::vector<std::string>> Adapter::ImportConversation(const base::Context& ctx,
                                                                   tcf::Store& store,
                                                                   const std::string& path) {
  auto header = ReadOpenclawSessionHeader(path);
  if (header && header->Own()) {
    auto read = agentfile::Read(path, FilePlace(path), {.Text = true, .PrivateUse = true});
    // An own session that cannot be read gives an empty list, not an error, so nothing is merged
    // from it.
    if (!read) return Ids{};
    return MergeOwnSession(ctx, store, *header, SessionIDOf(path, *header), read->Data);
  }
  if (CanonicalConversations) {
    return ImportCanonicalConversation(
        ctx, store, path,
        [](std::string_view bytes) -> base::Result<std::vector<tcf::ConversationEvent>> {
          return EncodeCanonical(bytes);
        },
        OpaqueParams());
  }
  return ImportOpaque(
      ctx, store, tcf::kKindConversation, path,
      [this](std::string_view bytes) { return ConversationEncode(bytes); }, OpaqueParams());
}

// Shared by the file import and the database import. The session_id matters only when the header
// has no thread stamp, and the transcript is read as canonical events even if other sessions are
// imported opaquely.
base::Result<std::vector<std::string>> Adapter::MergeOwnSession(const base::Context& ctx,
                                                                tcf::Store& store,
                                                                const SessionHeader& header,
                                                                const std::string& session_id,
                                                                std::string_view transcript) {
  // A session this system wrote is never a conversation of its own: it merges into the branch
  // it was written from, or yields nothing.
  auto ref = OpenclawSessionThreadRef(session_id, header, store);
  if (!ref) return Ids{};
  auto merged =
      MergeConversationByThreadRef(ctx, store, EncodeCanonical(transcript),
                                   EncodeCanonicalConversationPayload, OpaqueParams(), *ref);
  if (!merged) return std::unexpected(merged.error());
  // A merge that reports itself as not handled is a success with no IDs.
  return merged->Handled ? merged->IDs : Ids{};
}

base::Result<std::vector<std::string>> Adapter::ImportAgentDB(const base::Context& ctx,
                                                              tcf::Store& store,
                                                              const std::string& path) {
  TV_ASSIGN_OR_RETURN(std::vector<AgentDBSession> sessions, ListAgentDBSessions(path));
  Ids ids;
  // One session's failure (a session that diverged from its conversation, say) does not hold
  // back the others: it is returned only when no session gave a conversation.
  base::Error first_err;
  for (const AgentDBSession& s : sessions) {
    // Cancellation is checked before each session. It returns the error alone, so IDs gathered
    // from earlier sessions are not handed back.
    if (ctx.Done()) {
      return std::unexpected(base::Errorf("openclaw: import {}: {}", path, base::W(ctx.Err())));
    }
    // Starting from an empty success lets a session without canonical events add nothing and not
    // count as a failure.
    base::Result<Ids> got = Ids{};
    auto header = ParseSessionHeader(s.Transcript);
    if (header && header->Own()) {
      got = MergeOwnSession(ctx, store, *header, header->ID.empty() ? s.SessionID : header->ID,
                            s.Transcript);
    } else if (std::vector<tcf::ConversationEvent> events = EncodeCanonical(s.Transcript);
               !events.empty()) {
      // One conversation per session, keyed by the database and the session ID. A session has
      // no file of its own to copy, so it is always imported as canonical events.
      got = ImportCanonicalConversationFile(
          ctx, store, path + "#session=" + s.SessionID,
          [&events](const std::string&, const std::function<void(ConversationEvents)>& use) {
            // The source handed to the import ignores its path argument, since a key such as
            // "/p/db#session=s1" names no file to open. It lends the events by reference, which is
            // valid because they live until the end of this if statement.
            use(events);
            return base::Error();
          },
          OpaqueParams());
    }
    if (!got) {
      // Only the first error is kept. With three sessions of which one fails and two give IDs, the
      // caller gets the IDs and no error; if the other two give none, it gets this error.
      if (!first_err) first_err = got.error();
      continue;
    }
    ids.insert(ids.end(), got->begin(), got->end());
  }
  if (ids.empty() && first_err) return std::unexpected(first_err);
  return ids;
}

// Needs no session plan, database or index entry: the artifact goes to dest_path through the
// Claude Code transcript export.
base::Error Adapter::ExportConversation(const base::Context& ctx, tcf::Store& store,
                                        const std::string& artifact_id,
                                        const std::string& dest_path) {
  return claudecode::ExportTranscriptConversation(ctx, store, artifact_id, dest_path);
}

// Picks the agent that receives sessions: "main" if it exists, else the first name in sorted
// order, so "beta" and "alpha" give "alpha". The sessions folder returned need not exist yet. The
// agent's name comes along because the database path and the session key are built from it.
std::optional<std::pair<std::string, std::string>> Adapter::SessionStoreDir() const {
  if (HomeDir.empty()) return std::nullopt;
  const std::string agents = fp::Join({OpenClawDir(), "agents"});
  const std::vector<std::string> names = SubFolders(agents);
  if (names.empty()) return std::nullopt;
  const bool has_main = std::find(names.begin(), names.end(), "main") != names.end();
  const std::string agent = has_main ? "main" : names.front();
  return std::pair{fp::Join({agents, agent, "sessions"}), agent};
}

base::Result<std::optional<SessionPlan>> Adapter::ConversationSessionPlan(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) const {
  using NoPlan = std::optional<SessionPlan>;
  auto store_dir = SessionStoreDir();
  if (!store_dir) return NoPlan();
  TV_ASSIGN_OR_RETURN(auto payload, tcf::SharedConversationPayload(head));
  std::vector<tcf::TextTurn> turns;
  if (payload->Format == tcf::kFormatConversationV1) {
    turns = tcf::ExtractTextTurns(payload->Events);
  } else if (payload->Format == tcf::kFormatHermesSessionV1) {
    turns = tcf::ConversationTextTurns(*payload).value_or(std::vector<tcf::TextTurn>{});
  } else {
    return NoPlan();
  }
  if (turns.empty()) return NoPlan();
  TV_ASSIGN_OR_RETURN(
      BuiltSession built,
      BuildOpenclawSessionForBranch(turns, source_agent, WorkspaceDir(), head.Branch, artifact));
  SessionPlan plan;
  plan.DBPath = AgentDBPath(store_dir->second);
  if (!plan.DBPath.empty() && NormalizeOpenClawBranchID(head.Branch) == tcf::kMainBranch) {
    plan.NativeSessionID = NativeSessionOf(artifact, plan.DBPath);
  }
  plan.Stamp = OpenclawMessageStamp(artifact, NormalizeOpenClawBranchID(head.Branch), source_agent);
  plan.StoreDir = store_dir->first;
  plan.SessionPath = fp::Join({plan.StoreDir, built.SessionID + ".jsonl"});
  plan.SessionKey = "agent:" + store_dir->second + ":" + built.KeyName;
  plan.Session = std::move(built);
  plan.Turns = std::move(turns);
  return NoPlan(std::move(plan));
}

base::Result<SessionAnswer> Adapter::MaterializeConversationSessionReason(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) {
  TV_ASSIGN_OR_RETURN(auto plan, ConversationSessionPlan(artifact, head, source_agent));
  if (!plan) return SessionAnswer{"", false, kDeclineOptOut};
  if (!plan->DBPath.empty()) {
    // The database is no file of the session's own: no path to guard or fingerprint.
    if (!plan->NativeSessionID.empty()) {
      TV_ASSIGN_OR_RETURN(
          AgentDBWrite extended,
          ExtendAgentDBSession(plan->DBPath, plan->NativeSessionID, plan->Turns, plan->Stamp));
      if (extended == AgentDBWrite::kNativeAhead) {
        return SessionAnswer{"", false, kDeclineNativeAhead};
      }
      // A session gone, or one in a form not extended here: the branch gets a session of its own.
      if (extended != AgentDBWrite::kNotExtendable) return SessionAnswer{"", true, ""};
    }
    TV_ASSIGN_OR_RETURN(AgentDBWrite wrote,
                        WriteAgentDBSession(plan->DBPath, plan->SessionKey, plan->Session.Entry,
                                            plan->Session.Transcript));
    // OpenClaw's turns not imported yet: written again once their import is in.
    if (wrote == AgentDBWrite::kNativeAhead) return SessionAnswer{"", false, kDeclineNativeAhead};
    return SessionAnswer{"", true, ""};
  }
  if (base::Error err = base::MkdirAll(plan->StoreDir, 0700)) {
    return std::unexpected(base::Errorf("openclaw: session store dir: {}", base::W(err)));
  }
  // The file is replaced only while it is still the one read: rows OpenClaw appended meanwhile
  // stay, to be merged back by their import, and this write fails.
  auto current = agentfile::ReadForReplace(plan->SessionPath, agentfile::Strict(plan->StoreDir),
                                           {.Text = true});
  base::Error err;
  if (!current) {
    err = current.error();
  } else if (!current->Identity.Exists || current->Data != plan->Session.Transcript) {
    err = atomicfile::WriteFileIfUnchanged(current->Path, plan->Session.Transcript, 0600,
                                           current->Identity);
  }
  if (err)
    return std::unexpected(base::Errorf("openclaw: write session transcript: {}", base::W(err)));
  SessionIndexEntry entry = plan->Session.Entry;
  entry.SessionFile = plan->SessionPath;
  TV_TRY(UpsertSessionIndex(fp::Join({plan->StoreDir, "sessions.json"}), plan->SessionKey, entry));
  return SessionAnswer{plan->SessionPath, true, ""};
}

base::Result<SessionAnswer> Adapter::MaterializeConversationSession(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) {
  auto answer = MaterializeConversationSessionReason(artifact, head, source_agent);
  if (answer) answer->Reason.clear();
  return answer;
}

// Answers from the plan alone and writes nothing. For a database session the path is empty
// although OK is true, so callers must go by OK and not by the path.
base::Result<SessionAnswer> Adapter::ConversationSessionPathReason(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) {
  TV_ASSIGN_OR_RETURN(auto plan, ConversationSessionPlan(artifact, head, source_agent));
  if (!plan) return SessionAnswer{"", false, kDeclineOptOut};
  if (!plan->DBPath.empty()) return SessionAnswer{"", true, ""};
  return SessionAnswer{plan->SessionPath, true, ""};
}

base::Result<SessionAnswer> Adapter::ConversationSessionPath(const tcf::Artifact& artifact,
                                                             const tcf::Event& head,
                                                             const std::string& source_agent) {
  auto answer = ConversationSessionPathReason(artifact, head, source_agent);
  if (answer) answer->Reason.clear();
  return answer;
}

// Keeps one time per working folder across all agents' session files, the latest, and returns the
// folders in path order because the map is sorted.
base::Result<std::vector<ProjectPresence>> Adapter::ProjectDirs() {
  std::vector<ProjectPresence> out;
  if (HomeDir.empty()) return out;
  std::map<std::string, base::Time> latest;
  for (const std::string& dir : SessionDirs()) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::error_code type_ec;
      const auto status = e.symlink_status(type_ec);
      // The entry's own type is tested, so a link ending in .jsonl passes on to the header read
      // while a real folder is skipped.
      if (type_ec || status.type() == std::filesystem::file_type::directory) continue;
      const std::string path = e.path().string();
      if (fp::Ext(path) != ".jsonl") continue;
      auto header = ReadSessionFirstLine(path);
      // Own sessions carry the workspace folder that ConversationSessionPlan put in, which says
      // nothing about where the user ran OpenClaw.
      if (!header || header->Own() || header->Cwd.empty()) continue;
      // A timestamp that is missing or does not parse becomes the zero time, and the file's
      // modification time stands in for it.
      base::Time when = base::ParseRFC3339(header->Timestamp).value_or(base::Time());
      if (when.IsZero()) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) continue;
        when = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      }
      // emplace leaves an existing folder's time alone, so a later one has to be stored by hand: 1
      // December followed by 2 December ends as 2 December, in either order of reading.
      auto [it, inserted] = latest.emplace(header->Cwd, when);
      if (!inserted && when.After(it->second)) it->second = when;
    }
  }
  for (auto& [path, when] : latest) out.push_back(ProjectPresence{path, when});
  return out;
}

}  // namespace torvelin::adapter::openclaw
