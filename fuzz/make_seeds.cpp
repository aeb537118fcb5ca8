// Writes the seed corpora of the fuzz targets with the project's own writers: a small store with
// a memory and a conversation is exported as a bundle (raw, as its tar and as members), its logs
// and records feed the log and JSON targets, and the age, key, journal, audit and configuration
// writers make the seeds of theirs. Usage: fuzz_make_seeds <corpus dir> (scripts/fuzz-seeds).
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/fixed_keys.h"
#include "fuzz/members.h"
#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/row_codec.h"
#include "internal/adapter/codex/rollout.h"
#include "internal/age/age.h"
#include "internal/audit/recorder.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/adapterstate/adapter_state.h"
#include "internal/adapter/memory_text.h"
#include "internal/adapter/skill.h"
#include "internal/config/edit.h"
#include "internal/conflicts/conflicts.h"
#include "internal/daemon/config.h"
#include "internal/daemon/control.h"
#include "internal/journal/journal.h"
#include "internal/mcp/canonical.h"
#include "internal/mcp/json_shapes.h"
#include "internal/mcp/toml_shape.h"
#include "internal/mcp/yaml_shape.h"
#include "internal/privatefs/root.h"
#include "internal/project/identity.h"
#include "internal/project/registry.h"
#include "internal/secrets/store.h"
#include "internal/securewire/cbor.h"
#include "internal/tcf/bundle/bundle_export.h"
#include "internal/tcf/bundle/bundle_sign.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"
#include "internal/update/discovery.h"

using namespace torvelin;
namespace fs = std::filesystem;
using fuzz::ReadOrEmpty;

namespace {

std::string g_out;

void Seed(const std::string& target, const std::string& name, std::string_view data) {
  fs::create_directories(g_out + "/" + target);
  std::ofstream f(g_out + "/" + target + "/" + name, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  FUZZ_CHECK(f.good(), "write seed " + target + "/" + name);
}

template <class T>
T Must(base::Result<T> r, const char* what) {
  FUZZ_CHECK(r.has_value(), std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

void MustOK(const base::Error& err, const char* what) {
  FUZZ_CHECK(!err, std::string(what) + ": " + err.Message());
}

std::string Gunzip(std::string_view gz) {
  z_stream zs{};
  FUZZ_CHECK(inflateInit2(&zs, 15 + 16) == Z_OK, "inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    FUZZ_CHECK(rc == Z_OK || rc == Z_STREAM_END, "inflate");
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

tcf::Event NewEvent(const std::string& artifact, const std::string& type, std::string parent,
                    std::string payload, int seq, const std::string& branch = "") {
  tcf::Event ev;
  ev.EventID = tcf::NewID();
  ev.ArtifactID = artifact;
  ev.Type = type;
  ev.Timestamp = base::Time::Unix(1700000000 + seq, 0);
  ev.Provenance = tcf::Provenance{"device-1", "claude-code", "1.2.3", "0.1.0", ""};
  ev.Payload.bytes = std::move(payload);
  ev.ParentHash = std::move(parent);
  ev.Branch = branch;
  return ev;
}

std::string Turns(const std::string& format,
                  const std::vector<std::pair<std::string, std::string>>& turns) {
  std::string events;
  for (const auto& [role, text] : turns) {
    if (!events.empty()) events += ',';
    events +=
        R"({"type":"turn","timestamp":"2024-05-01T10:00:00Z","content":[{"type":"text","text":")" +
        text + R"("}],"role":")" + role + R"("})";
  }
  return R"({"format":")" + format + R"(","events":[)" + events + "]}";
}

// A store with one memory (two events) and one conversation (a full state, a delta and a fork).
void StoreSeeds(const std::string& work) {
  tcf::Store store(work + "/store");
  MustOK(store.Init(), "store init");
  std::map<std::string, std::string> ids;
  for (const char* kind : {tcf::KindMemory, tcf::KindConversation}) {
    tcf::Artifact a;
    a.TcfSchemaVersion = tcf::ArtifactSchemaVersion;
    a.ArtifactID = tcf::NewID();
    a.Kind = kind;
    a.Scope = tcf::ScopeGlobal;
    a.Name = kind == std::string(tcf::KindMemory) ? "notes.md" : "session";
    a.CreatedAt = base::Time::Unix(1700000000, 0);
    a.UpdatedAt = a.CreatedAt;
    MustOK(store.WriteArtifact(a), "write artifact");
    ids[kind] = a.ArtifactID;
  }
  const std::string mem = ids[tcf::KindMemory];
  const std::string conv = ids[tcf::KindConversation];
  auto payload = [](const std::string& content) {
    return Must(tcf::EncodePayload(tcf::MemoryPayload{tcf::FormatMarkdown, content}), "payload")
        .bytes;
  };
  MustOK(store.AppendEvent(tcf::KindMemory,
                           NewEvent(mem, tcf::EventTypeCreate, "", payload("# Notes"), 1)),
         "append");
  MustOK(store.AppendEvent(
             tcf::KindMemory,
             NewEvent(mem, tcf::EventTypeUpdate, Must(store.HeadHash(tcf::KindMemory, mem), "head"),
                      payload("# Notes\nuse ninja"), 2)),
         "append");
  MustOK(
      store.AppendEvent(
          tcf::KindConversation,
          NewEvent(conv, tcf::EventTypeCreate, "",
                   Turns(tcf::FormatConversationV1, {{"user", "hello"}, {"assistant", "hi"}}), 3)),
      "append");
  const std::string h1 = Must(store.HeadHash(tcf::KindConversation, conv), "head");
  MustOK(
      store.AppendEvent(tcf::KindConversation,
                        NewEvent(conv, tcf::EventTypeUpdate, h1,
                                 Turns(tcf::FormatConversationDeltaV1, {{"user", "build it"}}), 4)),
      "append");

  const std::string root = store.Root();
  const std::string mem_log = ReadOrEmpty(root + "/" + tcf::eventsRel(tcf::KindMemory, mem));
  const std::string conv_log =
      ReadOrEmpty(root + "/" + tcf::eventsRel(tcf::KindConversation, conv));
  Seed("event_log", "conversation.jsonl", conv_log);
  Seed("event_log", "memory.jsonl", mem_log);
  std::string crlf;
  for (char c : conv_log) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Seed("event_log", "crlf-blank-lines.jsonl", "\n" + crlf + "\r\n\n");
  Seed("json", "event.json", conv_log.substr(0, conv_log.find('\n')));
  Seed("json", "artifact.json", ReadOrEmpty(root + "/" + tcf::artifactRel(tcf::KindMemory, mem)));
  Seed("text_turns", "full.json",
       Turns(tcf::FormatConversationV1, {{"user", "hello"}, {"assistant", "hi"}}));
  Seed("text_turns", "delta.json", Turns(tcf::FormatConversationDeltaV1, {{"user", "  spaced  "}}));
  Seed(
      "text_turns", "hermes.json",
      R"({"format":"tcf.hermes.session.v1","content":"{\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}"})");

  platform::StringWriter bundle;
  tcf::BundleOpts opts;
  opts.TorvelinVersion = "fuzz-seed";
  MustOK(tcf::Bundle(store, bundle, opts), "export bundle");
  Seed("bundle_raw", "export.bundle", bundle.str());
  const std::string tar = Gunzip(bundle.str());
  Seed("bundle_tar", "export.tar", tar);
  std::vector<fuzz::Member> members;
  for (const char* top : {"tcf", "events"}) {
    for (auto it = fs::recursive_directory_iterator(root + "/" + top);
         it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      const std::string rel = fs::relative(it->path(), root).string();
      if (!rel.ends_with(".json") && !rel.ends_with(".jsonl")) continue;
      members.push_back({rel, ReadOrEmpty(it->path().string())});
    }
  }
  std::sort(members.begin(), members.end(),
            [](const fuzz::Member& a, const fuzz::Member& b) { return a.name < b.name; });
  Seed("bundle_commit", "store.members", fuzz::JoinMembers(members));
  Seed("json", "meta.json", tar.substr(512, tar.find('\0', 512) - 512));
}

void AgeSeeds() {
  platform::StringWriter dst;
  auto w =
      Must(age::Encrypt(
               dst, {std::make_shared<age::X25519Recipient>(fuzz::FixedIdentity().Recipient())}),
           "encrypt");
  MustOK(w->Write("a bundle would be here"), "encrypt write");
  MustOK(w->Close(), "encrypt close");
  Seed("age", "encrypted.age", std::string(1, '\0') + dst.str());
  Seed("age", "damage.bin",
       std::string("\x01\x20\x00\x00\x00\x04", 6) + "plaintext of a few words");
  Seed("keys", "identity.txt", "\x03" + fuzz::FixedIdentity().String() + "\n");
  Seed("keys", "recipient.txt", "\x03" + fuzz::FixedIdentity().Recipient().String());
}

void KeySeeds() {
  const tcf::Ed25519PrivateKey& key = fuzz::FixedSigningKey();
  Seed("keys", "private.key", std::string(1, '\0') + tcf::MarshalPrivKeyRecord(key));
  Seed("keys", "public.key", "\x01" + tcf::MarshalPubKeyRecord(tcf::PublicHalf(key)));
  Seed("keys", "signature.sig",
       "\x02" + Must(tcf::SignDigest(key, base::Sha256Sum("fuzz bundle")), "sign"));
}

void JournalAndAuditSeeds(const std::string& work) {
  fs::create_directories(work + "/control");
  fs::permissions(work + "/control", fs::perms::owner_all);
  auto control = Must(privatefs::OpenRoot(work + "/control",
                                          privatefs::DirPolicy{privatefs::DirPrivate, false, true}),
                      "control root");
  journal::JournalEntry e;
  e.RootID = "data";
  e.ObjectKind = journal::ObjectFile;
  e.Operation = journal::OperationReplace;
  e.FinalRel = "notes.md";
  e.TempRel = "notes.md.tmp";
  e.RollbackRel = "notes.md.old";
  e.FinalExisted = true;
  e.ExpectedFinalSHA256 = base::Sha256Sum("new");
  e.ExpectedRollbackSHA256 = base::Sha256Sum("old");
  auto j = Must(journal::BeginJournal(control, "restore", "0190a1b2-c3d4-7e5f-8a6b-000000000001",
                                      "0190a1b2-c3d4-7e5f-8a6b-000000000002", false, {e}),
                "begin journal");
  Seed("journal", "prepared.json", ReadOrEmpty(work + "/control/" + j.Rel()));
  MustOK(j.MarkApplied(0), "mark applied");
  Seed("journal", "applied.json", ReadOrEmpty(work + "/control/" + j.Rel()));
  (void)control.Close();

  audit::FileRecorder rec(work + "/audit");
  const base::Context ctx = base::Background();
  const std::string tx = "0190a1b2-c3d4-7e5f-8a6b-000000000003";
  audit::Event ev;
  ev.Code = audit::CodeBundleRestoreCompleted;
  ev.Outcome = audit::OutcomePending;
  ev.TransactionID = tx;
  ev.FieldList.push_back(audit::Count("artifacts", 2));
  MustOK(rec.BeginTransaction(ctx, tx, ev), "audit begin");
  Seed("audit", "pending.json", std::string(1, '\0') + ReadOrEmpty(work + "/audit/pending.json"));
  MustOK(rec.CompleteTransaction(ctx, tx, audit::OutcomeSuccess), "audit complete");
  Seed("audit", "completed.json", "\x01" + ReadOrEmpty(work + "/audit/completed.json"));
  Seed("audit", "events.jsonl", "\x02" + ReadOrEmpty(work + "/audit/events.jsonl"));
}

void ConfigSeeds(const std::string& work) {
  const std::string path = work + "/config.toml";
  MustOK(config::SetKey(path, "daemon.quiet_period", "750ms"), "set key");
  MustOK(config::SetKey(path, "daemon.project_scan_roots", "[\"/src\"]"), "set key");
  const std::string file = "# mine\n" + ReadOrEmpty(path);
  Seed("config", "edit.txt", "daemon.project_scan_max_depth\n8\n" + file);
  Seed("config", "new-section.txt", "retention.snapshot_interval\n7d\n" + file);
}

// One set of two servers written in every shape, the shape's number first (see fuzz/mcp.cpp).
void MCPSeeds() {
  mcp::Canonical set;
  mcp::Server files;
  files.Env["ROOT"] = mcp::SecretRef("files", "ROOT");
  files.Other["command"] = base::JsonValue::String("npx");
  files.Other["args"] = base::JsonValue::Array(
      {base::JsonValue::String("-y"), base::JsonValue::String("@scope/server-files")});
  set.Servers["files"] = files;
  mcp::Server web;
  web.Other["url"] = base::JsonValue::String("http://127.0.0.1:8931/mcp");
  web.Other["timeout"] = base::JsonValue::Int(30);
  web.Other["enabled"] = base::JsonValue::Bool(true);
  set.Servers["web"] = web;
  const std::pair<const char*, base::Result<std::string>> shapes[] = {
      {"claude.json", mcp::ToMCPJSON(set)},        {"kilo.jsonc", mcp::ToKiloJSONC(set)},
      {"openclaw.json", mcp::ToOpenClawJSON(set)}, {"codex.toml", mcp::ToMCPTOML(set)},
      {"hermes.yaml", mcp::ToHermesYAML(set)},     {"canonical.json", mcp::Encode(set)},
  };
  char n = 0;
  for (const auto& [name, text] : shapes) {
    FUZZ_CHECK(text.has_value(), std::string("mcp seed ") + name + ": " + text.error().Message());
    Seed("mcp", name, std::string(1, n++) + *text);
  }
}

// The project registry, remote identifiers, adapter switches, a secret's sidecar, the daemon's
// settings and control requests, and a release listing answer.
void StateSeeds(const std::string& work) {
  const std::string remote = "git@github.com:Acme/App.git";
  const std::string id = Must(project::internal::normalizeRemoteURL(remote, "git"), "remote id");
  const std::string git(1, '\0');
  Seed("remote_url", "scp.txt", git + remote);
  Seed("remote_url", "url.txt", git + "https://user@GitHub.com:443/acme/app.git/");
  Seed("remote_url", "hg.txt", "\x01ssh://hg@hg.example.org//repos/tool");
  Seed("remote_url", "id.txt", git + id);

  fs::create_directories(work + "/proj/app");
  fs::create_directories(work + "/proj/gone");
  auto reg = Must(project::NewRegistry(work + "/state/projects.json"), "registry");
  project::Entry app;
  app.ID = id;
  app.Path = work + "/proj/app";
  app.VCS = "git";
  app.Agents = {"codex", "claude-code"};
  MustOK(reg->Add(app), "registry add");
  project::Entry gone;
  gone.ID = project::PathDerivedID(work + "/proj/gone");
  gone.Path = work + "/proj/gone";
  gone.VCS = "none";
  gone.DisplayName = "gone";
  MustOK(reg->Add(gone), "registry add");
  Seed("registry", "two.json", ReadOrEmpty(work + "/state/projects.json"));
  MustOK(reg->Remove(gone.ID), "registry remove");
  Seed("registry", "tombstone.json", ReadOrEmpty(work + "/state/projects.json"));

  adapterstate::Store adapters(work + "/state/adapters.json");
  MustOK(adapters.Disable("kilo"), "disable");
  MustOK(adapters.Disable("codex"), "disable");
  Seed("adapterstate", "two.json", ReadOrEmpty(adapters.Path));
  MustOK(adapters.Enable("kilo"), "enable");
  MustOK(adapters.Enable("codex"), "enable");
  Seed("adapterstate", "empty.json", ReadOrEmpty(adapters.Path));

  secrets::Store store(work + "/secrets");
  MustOK(store.Init(), "secrets init");
  MustOK(store.AddUsedByTool("TOKEN", "claude-code"), "used by");
  Seed("secrets_meta", "one-tool.json", ReadOrEmpty(work + "/secrets/.meta/TOKEN.json"));
  MustOK(store.SetSyncEnabled("TOKEN", true), "sync on");
  MustOK(store.AddUsedByTool("TOKEN", "codex"), "used by");
  Seed("secrets_meta", "synced.json", ReadOrEmpty(work + "/secrets/.meta/TOKEN.json"));

  daemon::Config cfg;
  cfg.StoreRoot = work + "/store";
  cfg.Quiet = std::chrono::milliseconds(750);
  cfg.Recursive = true;
  cfg.LogLevel = "debug";
  cfg.SnapshotCadenceMemory = 20;
  MustOK(daemon::WriteConfig(work + "/state/config.json", cfg), "write config");
  Seed("daemon_config", "config.json", ReadOrEmpty(work + "/state/config.json"));
  Seed("daemon_config", "empty.json", "{}");

  daemon::Request status;
  status.Command = "status";
  status.IncludeSyncEvidence = true;
  Seed("control_request", "status.json", Must(base::EncodeJson(status), "request") + "\n");
  daemon::Request backfill;
  backfill.Command = "backfill";
  backfill.Agents = {"codex", "hermes"};
  backfill.Depth = 3;
  backfill.Scope = "global";
  backfill.DryRun = true;
  backfill.PlanBlob = {0, 1, 2, 0xff};
  Seed("control_request", "backfill.json", Must(base::EncodeJson(backfill), "request") + "\n");

  // The listing service's answer (no writer of ours): the members discovery reads among others.
  std::string assets;
  for (const char* name : update::kRequiredAssets) {
    assets += std::string(assets.empty() ? "" : ",") + R"({"name":")" + name + R"(","size":12})";
  }
  Seed("release", "latest.json",
       R"({"tag_name":"v1.4.2","name":"1.4.2","draft":false,"prerelease":false,"assets":[)" +
           assets + "]}");
}

void SmallSeeds() {
  using securewire::Value;
  auto cbor = [](const Value& v) {
    auto b = Must(securewire::Canonical(v), "cbor");
    return std::string(b.begin(), b.end());
  };
  Seed("cbor", "context.cbor",
       cbor(Value::ArrayOf({Value::Text("tcf-device-key-wrap-v1"), Value::Uint(3),
                            Value::ByteString(std::vector<uint8_t>(32, 0xab))})));
  Seed("cbor", "map.cbor",
       cbor(Value::MapOf({{Value::Text("bb"), Value::Float(1.5)},
                          {Value::Text("a"), Value::Int(-7)},
                          {Value::Uint(10), Value::ArrayOf({Value::Null(), Value::Bool(true)})}})));
  Seed("parse", "uuid.txt", "0190a1b2-c3d4-7e5f-8a6b-000000000001");
  Seed("parse", "urn.txt", "urn:uuid:{0190A1B2-C3D4-7E5F-8A6B-000000000001}");
  Seed("parse", "duration.txt", "1h30m0.5s");
  Seed("parse", "days.txt", "7d");
  Seed("parse", "time.txt", "2024-02-29T23:59:59.123456789+05:30");
  Seed("safepath", "component.txt", "notes.md");
  Seed("safepath", "archive.txt", "events/memories/0190a1b2-c3d4-7e5f-8a6b-000000000001.jsonl");
  Seed("scrub", "mixed.txt",
       "/home/alice\nsee /home/alice/src and mail alice@example.com, token "
       "ghp_0123456789abcdefghijklmnopqrstuvwxyz and sk-ant-api03-abcdefghijklmnopqrstuvwxyz");
}

// Transcripts written by the Claude Code and Codex adapters' own row writers, each seed led by
// the two bytes the targets read as their split offset (one inside a row, one at its end).
void TranscriptSeeds() {
  std::vector<tcf::ConversationEvent> events;
  auto turn = [&](const char* role, const char* text, int64_t sec) {
    tcf::ConversationEvent e;
    e.Type = "turn";
    e.Role = role;
    e.Timestamp = base::Time::Unix(1700000000 + sec, 250000000);
    e.Content = {tcf::ContentBlock{"text", text, ""}};
    events.push_back(std::move(e));
  };
  turn("user", "list the files", 0);
  turn("assistant", "Here they are:\n- a.txt\n- b \"quoted\" \u00e9", 1);
  tcf::ConversationEvent call;
  call.Type = "tool_call";
  call.Timestamp = base::Time::Unix(1700000002, 0);
  call.CallID = "call_1";
  call.ToolName = "shell";
  call.Input = base::RawJSON(R"({"command":["ls","-la"]})");
  events.push_back(call);
  tcf::ConversationEvent result;
  result.Type = "tool_result";
  result.Timestamp = base::Time::Unix(1700000003, 0);
  result.CallID = "call_1";
  result.Content = {tcf::ContentBlock{"text", "a.txt\nb", ""}};
  events.push_back(result);
  turn("user", "thanks", 4);

  auto seeds = [](const std::string& target, const std::string& rows) {
    for (size_t split : {rows.size() / 3, rows.find('\n') + 1}) {
      std::string seed{static_cast<char>(split >> 8 & 0xff), static_cast<char>(split & 0xff)};
      Seed(target, "writer-" + std::to_string(split), seed + rows);
    }
  };
  seeds("claude_rows", Must(adapter::claudecode::DecodeCanonical(events), "claude rows"));
  Seed("claude_desktop_record", "desktop-record",
       R"({"sessionId":"local_1","cliSessionId":"c1","cwd":"/p","isArchived":false,)"
       R"("lastActivityAt":1700000000000,"permissionMode":"plan","title":"T <&>"})");
  seeds("codex_rollout", Must(adapter::codex::DecodeCanonical(events), "codex rows"));
}

// The agents' own files and the daemon's small records that the readers of outside input take:
// memory texts with sections, marked skills, ~/.claude.json, Codex session files, rules,
// repository files, a control response and a conflict record.
void AgentFileSeeds(const std::string& work) {
  const std::string global = "# Global instructions\n\nBe brief.\n";
  Seed("memory_text", "appended",
       global + std::string(1, '\0') + "- prefers tabs\n- runs tests first\n" +
           std::string(1, '\0') + "- prefers tabs\n");
  Seed("memory_text", "sections",
       adapter::UpsertProjectSection(adapter::UpsertProjectSection(global, "codehost/team/app",
                                                                   "app", "Use make.\n"),
                                     "local:2b72f9:notes", "notes", "caf\xe9 latin-1\n") +
           std::string(1, '\0') + "codehost/team/app");
  const std::string skill =
      "---\nname: review\ndescription: Review a change\nallowed-tools: Bash(git:*) Read\n---\n"
      "Read the diff first.\n";
  Seed("skill_text", "marked",
       adapter::AppendSkillMarker(skill, "0190a1b2-c3d4-7e5f-8a6b-000000000001"));
  Seed("skill_text", "auto-memory", "---\nname: tabs\ntype: user\n---\nPrefers tabs.\n");

  const std::string rendered = Must(
      mcp::ToMCPJSON(Must(mcp::FromMCPJSON(R"({"mcpServers":{"files":{"command":"npx"}}})"),
                          "mcp set")),
      "render");
  Seed("claude_user_config", "claude.json",
       Must(adapter::claudecode::mergeMCPServersIntoUserConfig(
                std::string(R"({"numStartups":3,"projects":{"/home/u/app":{"allowedTools":[]}}})"),
                rendered),
            "merge"));

  Seed("codex_session_meta", "index-and-rollout",
       R"({"id":"0190a1b2-c3d4-7e5f-8a6b-000000000001","thread_name":"Fix the  parser	"})"
       "\n"
       R"({"timestamp":"2026-01-02T10:00:00.000Z","type":"session_meta","payload":{"id":)"
       R"("0190a1b2-c3d4-7e5f-8a6b-000000000001","timestamp":"2026-01-02T10:00:00.000Z",)"
       R"("cwd":"/home/u/app","originator":"codex_cli_rs","source":"cli"}})"
       "\n");

  Seed("rules", "rules.toml",
       "[[sync.rules]]\nname = \"everything\"\n\n[[sync.rules]]\nname = \"not-codex\"\n"
       "route.agents = [\"!codex\"]\nassign.tags = [\"routed\"]\nroute.skillMode = \"strict\"\n");
  Seed("daemon_reload", "hot.json",
       R"({"quiet":250000000,"logLevel":"debug","sync":{"agents":{"codex":true}}})");

  Seed("repo_identity", "git-config",
       "[core]\n\trepositoryformatversion = 0\n[remote \"origin\"]\n"
       "\turl = https://codehost.example/team/app.git\n");
  Seed("repo_identity", "gitdir", "gitdir: ../main/.git/worktrees/wt\n");
  Seed("repo_identity", "hgrc", "[paths]\ndefault = https://hg.example/team/app\n");

  daemon::Response ok{true, base::RawJSON(R"({"pid":42,"watchedDir":"/home/u/work"})"), ""};
  Seed("control_frames", "response", std::string(1, '\x07') + Must(base::EncodeJson(ok), "resp") + "\n");

  conflicts::Store store(work + "/conflicts");
  MustOK(store.Init(), "conflicts init");
  conflicts::Conflict c{"a", "memory", {}};
  c.Heads.push_back(conflicts::Head{"claude-code", "e1", std::string(64, 'a'), 1700000000.5,
                                    "one", base::RawJSON(R"({"format":"markdown"})")});
  c.Heads.push_back(conflicts::Head{"codex", "e2", std::string(64, 'b'), 1700000001.25, "two",
                                    base::RawJSON(R"({"format":"markdown"})")});
  MustOK(store.Record(c), "record conflict");
  Seed("conflict_record", "two-heads.json", ReadOrEmpty(work + "/conflicts/a.json"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  char tmpl[] = "/tmp/torvelin-seeds-XXXXXX";
  FUZZ_CHECK(::mkdtemp(tmpl) != nullptr, "mkdtemp");
  const std::string work = tmpl;
  StoreSeeds(work);
  AgeSeeds();
  KeySeeds();
  JournalAndAuditSeeds(work);
  ConfigSeeds(work);
  MCPSeeds();
  StateSeeds(work);
  SmallSeeds();
  TranscriptSeeds();
  AgentFileSeeds(work);
  fs::remove_all(work);
  return 0;
}
