// Writes the seed corpora of the fuzz targets with the project's own writers: a small store with
// a memory and a conversation is exported as a bundle (raw, as its tar and as members), its logs
// and records feed the log and JSON targets, and the age, key, journal, audit and configuration
// writers make the seeds of theirs. Usage: fuzz_make_seeds <corpus dir> (scripts/fuzz-seeds).
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cmd/torvelintray/snapshot.h"
#include "fuzz/activation_seeds.h"
#include "fuzz/check.h"
#include "fuzz/cloud_fixture.h"
#include "fuzz/envelope_seeds.h"
#include "fuzz/fixed_keys.h"
#include "fuzz/identity_fixture.h"
#include "fuzz/inbound_finalize_seeds.h"
#include "fuzz/inbound_import_seeds.h"
#include "fuzz/inbound_recovery_seeds.h"
#include "fuzz/inbound_seeds.h"
#include "fuzz/members.h"
#include "fuzz/outbound_seeds.h"
#include "fuzz/remote_release_seeds.h"
#include "fuzz/renewal_seeds.h"
#include "fuzz/rotation_seeds.h"
#include "fuzz/sealing_input.h"
#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/row_codec.h"
#include "internal/adapter/codex/rollout.h"
#include "internal/adapter/codex/session_writer.h"
#include "internal/adapter/hermes/db/rows.h"
#include "internal/adapter/hermes/watch/watcher.h"
#include "internal/adapter/kilo/sessions.h"
#include "internal/adapter/memory_text.h"
#include "internal/adapter/openclaw/session_codec.h"
#include "internal/adapter/openclaw/session_writer.h"
#include "internal/adapter/skill.h"
#include "internal/adapterstate/adapter_state.h"
#include "internal/age/age.h"
#include "internal/audit/recorder.h"
#include "internal/backuppair/pair.h"
#include "internal/base/context.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/config/edit.h"
#include "internal/conflicts/conflicts.h"
#include "internal/crypto/aead.h"
#include "internal/daemon/config.h"
#include "internal/daemon/control.h"
#include "internal/identity/chain_store_internal.h"
#include "internal/identity/codec.h"
#include "internal/identity/genesis_journal_internal.h"
#include "internal/identity/genesis_test_util.h"
#include "internal/journal/journal.h"
#include "internal/keys/sealing.h"
#include "internal/mcp/canonical.h"
#include "internal/mcp/json_shapes.h"
#include "internal/mcp/toml_shape.h"
#include "internal/mcp/yaml_shape.h"
#include "internal/nativebackup/archive_packaging_internal.h"
#include "internal/nativebackup/cloud_archive_internal.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/sanitize_journal_internal.h"
#include "internal/nativemanager/manager.h"
#include "internal/plugin/proto/adapter_messages.h"
#include "internal/plugin/proto/frame.h"
#include "internal/plugin/proto/manifest.h"
#include "internal/plugin/proto/observation.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/plugin/proto/remote_methods.h"
#include "internal/plugin/proto/replay_batch.h"
#include "internal/privatefs/root.h"
#include "internal/project/identity.h"
#include "internal/project/registry.h"
#include "internal/secrets/store.h"
#include "internal/securewire/cbor.h"
#include "internal/securityepoch/epoch.h"
#include "internal/tcf/bundle/bundle_export.h"
#include "internal/tcf/bundle/bundle_sign.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"
#include "internal/traycontrol/protocol.h"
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
  ev.Payload.Bytes = std::move(payload);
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
  for (const char* kind : {tcf::kKindMemory, tcf::kKindConversation}) {
    tcf::Artifact a;
    a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    a.ArtifactID = tcf::NewID();
    a.Kind = kind;
    a.Scope = tcf::kScopeGlobal;
    a.Name = kind == std::string(tcf::kKindMemory) ? "notes.md" : "session";
    a.CreatedAt = base::Time::Unix(1700000000, 0);
    a.UpdatedAt = a.CreatedAt;
    MustOK(store.WriteArtifact(a), "write artifact");
    ids[kind] = a.ArtifactID;
  }
  const std::string mem = ids[tcf::kKindMemory];
  const std::string conv = ids[tcf::kKindConversation];
  auto payload = [](const std::string& content) {
    return Must(tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, content}), "payload")
        .Bytes;
  };
  MustOK(store.AppendEvent(tcf::kKindMemory,
                           NewEvent(mem, tcf::kEventTypeCreate, "", payload("# Notes"), 1)),
         "append");
  MustOK(store.AppendEvent(tcf::kKindMemory,
                           NewEvent(mem, tcf::kEventTypeUpdate,
                                    Must(store.HeadHash(tcf::kKindMemory, mem), "head"),
                                    payload("# Notes\nuse ninja"), 2)),
         "append");
  MustOK(
      store.AppendEvent(
          tcf::kKindConversation,
          NewEvent(conv, tcf::kEventTypeCreate, "",
                   Turns(tcf::kFormatConversationV1, {{"user", "hello"}, {"assistant", "hi"}}), 3)),
      "append");
  const std::string h1 = Must(store.HeadHash(tcf::kKindConversation, conv), "head");
  MustOK(store.AppendEvent(
             tcf::kKindConversation,
             NewEvent(conv, tcf::kEventTypeUpdate, h1,
                      Turns(tcf::kFormatConversationDeltaV1, {{"user", "build it"}}), 4)),
         "append");

  const std::string root = store.Root();
  const std::string mem_log = ReadOrEmpty(root + "/" + tcf::EventsRel(tcf::kKindMemory, mem));
  const std::string conv_log =
      ReadOrEmpty(root + "/" + tcf::EventsRel(tcf::kKindConversation, conv));
  Seed("event_log", "conversation.jsonl", conv_log);
  Seed("event_log", "memory.jsonl", mem_log);
  std::string crlf;
  for (char c : conv_log) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Seed("event_log", "crlf-blank-lines.jsonl", "\n" + crlf + "\r\n\n");
  Seed("json", "event.json", conv_log.substr(0, conv_log.find('\n')));
  Seed("json", "artifact.json", ReadOrEmpty(root + "/" + tcf::ArtifactRel(tcf::kKindMemory, mem)));
  Seed("text_turns", "full.json",
       Turns(tcf::kFormatConversationV1, {{"user", "hello"}, {"assistant", "hi"}}));
  Seed("text_turns", "delta.json",
       Turns(tcf::kFormatConversationDeltaV1, {{"user", "  spaced  "}}));
  Seed(
      "text_turns", "hermes.json",
      R"({"format":"tcf.hermes.session.v1","content":"{\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}"})");

  platform::StringWriter bundle;
  tcf::BundleOpts opts;
  opts.TorvelinVersion = "fuzz-seed";
  MustOK(tcf::Bundle(store, bundle, opts), "export bundle");
  Seed("bundle_raw", "export.bundle", bundle.Str());
  const std::string tar = Gunzip(bundle.Str());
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
  Seed("age", "encrypted.age", std::string(1, '\0') + dst.Str());
  Seed("age", "damage.bin",
       std::string("\x01\x20\x00\x00\x00\x04", 6) + "plaintext of a few words");
  Seed("keys", "identity.txt", "\x03" + fuzz::FixedIdentity().String() + "\n");
  Seed("keys", "recipient.txt", "\x03" + fuzz::FixedIdentity().Recipient().String());
}

void KeySeeds() {
  const tcf::Ed25519PrivateKey& key = fuzz::FixedSigningKey();
  Seed("keys", "private.key", std::string(1, '\0') + tcf::MarshalPrivKeyRecord(key));
  Seed("keys", "public.key", "\x01" + tcf::MarshalPubKeyRecord(crypto::Ed25519PublicHalf(key)));
  Seed("keys", "signature.sig",
       "\x02" + Must(tcf::SignDigest(key, base::Sha256Sum("fuzz bundle")), "sign"));
}

void JournalAndAuditSeeds(const std::string& work) {
  fs::create_directories(work + "/control");
  fs::permissions(work + "/control", fs::perms::owner_all);
  auto control =
      Must(privatefs::OpenRoot(work + "/control",
                               privatefs::DirPolicy{privatefs::kDirPrivate, false, true}),
           "control root");
  journal::JournalEntry e;
  e.RootID = "data";
  e.ObjectKind = journal::kObjectFile;
  e.Operation = journal::kOperationReplace;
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
  ev.Code = audit::kCodeBundleRestoreCompleted;
  ev.Outcome = audit::kOutcomePending;
  ev.TransactionID = tx;
  ev.FieldList.push_back(audit::Count("artifacts", 2));
  MustOK(rec.BeginTransaction(ctx, tx, ev), "audit begin");
  Seed("audit", "pending.json", std::string(1, '\0') + ReadOrEmpty(work + "/audit/pending.json"));
  MustOK(rec.CompleteTransaction(ctx, tx, audit::kOutcomeSuccess), "audit complete");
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
  const std::string id = Must(project::internal::NormalizeRemoteURL(remote, "git"), "remote id");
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

  // The status feed as the tray reads it, with a key the tray's record does not name.
  tray::StatusSnapshot snap;
  snap.Timestamp = base::Time::Unix(1'787'739'073, 123'456'789, 7200);
  snap.DaemonAvailable = true;
  snap.Info.emplace();
  snap.Info->PID = 4242;
  snap.Info->WatchedDir = "/home/alice/work";
  snap.Info->Version = "v0.1.0";
  snap.Info->LastActivity = base::Time::Unix(1'787'739'000, 0);
  snap.Info->PendingImports = 2;
  snap.Info->PendingProjects = {{{"id", base::JsonValue::String("github.com/alice/app")},
                                 {"artifactCount", base::JsonValue::Number("12.9")},
                                 {"samplePath", base::JsonValue::String("/home/alice/app")}}};
  snap.Info->OverHighWatermark = true;
  tray::Conflict conflict;
  conflict.ArtifactID = "mem-0190a1b2-c3d4-7e5f-8a6b-000000000001-with-a-long-tail";
  conflict.Kind = "memory";
  conflict.Heads = {tray::Head{"codex", "e1", std::string(64, 'a'), 1787739073.25, "Hello"}};
  snap.Conflicts = {conflict};
  snap.ConflictCount = 1;
  std::string line = Must(base::EncodeJson(snap), "snapshot");
  line.insert(line.size() - 1, R"(,"agents":[{"name":"codex","installed":true}])");
  Seed("tray_snapshot", "snapshot.json", line);
  Seed("tray_snapshot", "stopped.json",
       R"({"timestamp":"2026-01-01T00:00:00Z","daemonAvailable":false,"conflicts":null,)"
       R"("conflictCount":0})");
  for (std::string_view command :
       {traycontrol::kCommandStatus, traycontrol::kCommandQuitForUpdate}) {
    traycontrol::Request req{std::string(command)};
    Seed("tray_control_request", std::string(command) + ".json",
         Must(base::EncodeJson(req), "tray request") + "\n");
  }

  // The listing service's answer (no writer of ours): the members discovery reads among others.
  std::string assets;
  for (const char* name : update::kRequiredAssets) {
    assets += std::string(assets.empty() ? "" : ",") + R"({"name":")" + name + R"(","size":12})";
  }
  Seed("release", "latest.json",
       R"({"tag_name":"v1.4.2","name":"1.4.2","draft":false,"prerelease":false,"assets":[)" +
           assets + "]}");
}

// The remote plug-in's one-shot answers.
void OneShotSeeds() {
  const std::string status =
      "paired: yes\naccount_id: acct-1\nuser_id: user-1\ndevice_id: dev-1\n"
      "api_base_url: https://relay.example:8443/\n";
  Seed("oneshot_status", "pairing.txt", std::string(1, '\0') + status);
  Seed("oneshot_status", "genesis.txt", "\x01" + status);
  Seed("oneshot_status", "duplicate.txt", "\x01" + status + "account_id: acct-1\n");
  Seed("oneshot_status", "unknown-user.txt", std::string("\x01paired: TRUE\nuser_id: (unknown)\n"));
  Seed("oneshot_pair", "ids.txt", "tok-1\npaired device_id=dev-1 account_id=acct-1\n");
  Seed("oneshot_pair", "echo.txt", "redacted\ntoken redacted\ndevice_id=d\taccount_id=a\n");
  Seed("relay_url", "port.txt", "https://relay.example:8443/");
  Seed("relay_url", "ipv6.txt", "https://[::1]");
  Seed("relay_url", "path.txt", "https://relay.example/v1?x#y");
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
  Seed("dashboard", "range.txt", "GET\n/assets/main-ABCD1234.js\nRange: bytes=2-4\n");
  Seed("dashboard", "conditional.txt",
       "HEAD\n/assets/../assets/main-ABCD1234.js/\nIf-None-Match: W/\"m1\"\nIf-Range: \"m1\"\n");
  Seed("dashboard", "route.txt", "POST\n/conflicts/%2e%2e//../legal/\nRange: bytes=-0,1-\n");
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
  // A paginated rollout as Codex writes it, grown by the session writer in the file's own form.
  const std::string sid = "01a2881b-0d87-7792-a3c2-4b3ee3c8bd53";
  adapter::codex::CodexRolloutFormat paginated;
  paginated.Paginated = true;
  paginated.NextOrdinal = 1;
  paginated.NativeID = sid;
  const std::string meta =
      R"({"timestamp":"2026-12-18T07:43:24.075Z","ordinal":0,"type":"session_meta","payload":{"id":")" +
      sid + R"(","cwd":"/w","history_mode":"paginated","model_provider":"standin"}})" + "\n";
  const std::string rows = adapter::codex::TranscodeCodexTurnAppend(
      {{"user", "hi"}, {"assistant", "ack"}}, sid, 0, base::Time::Unix(1700000000, 0), paginated);
  const std::string rollout = meta + rows;
  const std::string split{static_cast<char>(meta.size() >> 8 & 0xff),
                          static_cast<char>(meta.size() & 0xff)};
  Seed("codex_rollout", "paginated", split + rollout);
}

// Native snapshot manifests as the manifest writer writes them, signed and unsigned, and JSON
// documents for the duplicate-key walk.
void NativeBackupSeeds() {
  nativebackup::Manifest m;
  m.SchemaVersion = nativebackup::kManifestSchemaVersion;
  m.CreatedAt = base::Time::Unix(1767225600, 120000000, 3600);
  m.TorvelinVersion = "v0.1.0";
  m.Agents = {nativebackup::AgentManifest{
                  "codex",
                  {"/home/u/.codex"},
                  {{"codex/home/u/.codex/config.toml", 12,
                    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
                   {"codex/home/u/.codex/notes:2026-05-29", 0,
                    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
                  {{"codex/home/u/.codex/sock", "/home/u/.codex/sock: unsafe non-regular source"}}},
              nativebackup::AgentManifest{"claude-code", {"/home/u/.claude.json"}, {}, {}}};
  nativebackup::ManifestKey key{};
  key.fill(0x5a);
  MustOK(nativebackup::SignManifest(m, key), "sign manifest");
  const std::string signed_file = Must(nativebackup::EncodeManifestFile(m), "manifest");
  m.SchemaVersion = 0;
  m.Auth = {};
  const std::string unsigned_file = Must(nativebackup::EncodeManifestFile(m), "manifest");
  Seed("native_manifest", "signed.json", signed_file);
  nativebackup::Manifest plan;
  plan.CreatedAt = m.CreatedAt;
  plan.TorvelinVersion = m.TorvelinVersion;
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  plan.Agents = {
      nativebackup::AgentManifest{"codex",
                                  {"/home/u/.codex"},
                                  {{"codex/home/u/.codex/config.toml", 0, empty_sha},
                                   {"codex/home/u/.codex/sessions/r.jsonl", 0, empty_sha},
                                   {"codex/home/u/.codex/../x", 0, empty_sha}},
                                  {}},
      nativebackup::AgentManifest{"claude-code",
                                  {"/home/u/.claude", "/home/u/.claude/projects"},
                                  {{"claude-code/home/u/.claude/settings.json", 0, empty_sha},
                                   {"claude-code/home/u/.claude/projects/p/a.jsonl", 0, empty_sha}},
                                  {}},
      nativebackup::AgentManifest{"openclaw",
                                  {"/home/u/.openclaw"},
                                  {{"openclaw/home/u/.openclaw/openclaw.json", 0, empty_sha}},
                                  {}}};
  Seed("native_restore_plan", "escape-and-nested.json",
       Must(nativebackup::EncodeManifestFile(plan), "manifest"));
  plan.Agents.resize(1);
  plan.Agents[0].Roots.resize(1);
  Seed("native_restore_plan", "one-file.json",
       Must(nativebackup::EncodeManifestFile(plan), "manifest"));
  Seed("native_manifest", "unsigned.json", unsigned_file);
  Seed("json_duplicate_keys", "manifest.json", signed_file);
  Seed("json_duplicate_keys", "openclaw.json",
       R"({"gateway":{"auth":{"token":"t"}},"models":{"providers":{"a":{"apiKey":"k",)"
       R"("models":[{"id":"m","cost":{"input":1.5e-6}}]}}},"channels":[null,true,"x"]})");
  Seed("json_duplicate_keys", "repeated.json", R"({"a":{"b":1,"b":2}})");
  using namespace std::string_literals;
  Seed("openclaw_redact", "secrets-and-live.json",
       R"({"gateway":{"auth":{"token":"t"}},"env":{"A":"s","N":1},"headers":{"X":"y"},)"
       R"("models":{"providers":{"a":{"apiKey":"k","models":[{"id":"m","cost":1.5e-6}]}}}})"
       "\0"s
       R"({"gateway":{"auth":{"token":"live"}},"env":{"A":"l","M":false},"extra":{"secret":"x"}})");
  Seed("openclaw_redact", "no-secrets.json", "{ \"model\" : \"m\", \"env\": {\"N\": 1} }\n");

  nativebackup::SanitizeJournalRecord journal;
  journal.Version = 1;
  journal.Token = "0123456789abcdef0123456789abcdef";
  journal.SnapshotID = "manual-codex-2026-01-01T00-00-00Z";
  journal.CreatedAt = base::Time::Unix(1767225600, 120000000);
  journal.OriginalModTimeUnixNano = 1767225600000000000;
  for (std::string_view phase : {nativebackup::kPhasePrepared, nativebackup::kPhaseCommitted}) {
    journal.Phase = std::string(phase);
    journal.Checksum = Must(nativebackup::SanitizeJournalChecksum(journal), "journal checksum");
    Seed("native_sanitize_journal", std::string(phase) + ".json",
         Must(base::EncodeJson(journal), "journal"));
  }

  nativemanager::SafetyState safety;
  safety["codex"] = nativemanager::SafetyRecord{std::string(64, 'a'),
                                                "pre-sync-codex-2026-01-01T00-00-00Z",
                                                base::Time::Unix(1767225600, 120000000),
                                                "",
                                                {},
                                                false,
                                                {}};
  safety["claude-code"] = nativemanager::SafetyRecord{
      std::string(64, 'b'),           "", {}, "disk full", base::Time::Unix(1767225601, 0), true,
      base::Time::Unix(1767225602, 0)};
  Seed("native_safety_state", "two-agents.json",
       Must(nativemanager::EncodeNativeBackupSafetyState(safety), "safety state"));
  Seed("native_safety_state", "empty.json", "{\"agents\":null}");

  // The cloud plug-in's replies: one record as the cloud backups' metadata writer forms it, and
  // lists (with a duplicate id and one the program refuses).
  nativebackup::BackupInfo cloud;
  cloud.ID = "manual-2026-01-01T00-00-00Z";
  cloud.Kind = "manual";
  cloud.CreatedAt = base::Time::Unix(1767225600, 123456789);
  cloud.Agents = {"claude-code", "codex"};
  cloud.TotalBytes = 4096;
  cloud.FileCount = 4;
  cloud.Location = "cloud";
  cloud.Encrypted = true;
  cloud.Algorithm = "AES-256-GCM-HKDF-SHA256";
  cloud.EncryptedBytes = 2900;
  cloud.CipherSHA256 = std::string(64, 'c');
  cloud.PlainSHA256 = std::string(64, 'd');
  cloud.OriginDeviceID = "dev-1";
  cloud.UploadedAt = base::Time::Unix(1767225700, 0);
  const std::string record = Must(base::EncodeJson(cloud), "cloud record");
  Seed("native_cloud_replies", "record.json", std::string(1, '\0') + record);
  Seed("native_cloud_replies", "list.json", "\x01[" + record + "," + record + "]");
  Seed("native_cloud_replies", "unsafe-id.json",
       std::string("\x01[{\"id\":\"--status\",\"encryptedBytes\":-1}]"));
  Seed("native_cloud_replies", "noise.txt", std::string(1, '\0') + "uploading...\n" + record);
}

// The fixed cloud keyring as the keyring writer writes it; archives of the known payloads under
// it in version 2 and version 1; the payload of a small snapshot, as its gzip stream and as its
// tar.
void NativeCloudSeeds(const std::string& work) {
  nativebackup::CloudBackupKeyRingV2 ring = fuzz::FixedCloudKeyring();
  const auto ring_bytes = Must(nativebackup::EncodeKeyring(ring), "keyring");
  const std::string keyring(ring_bytes.begin(), ring_bytes.end());
  Seed("native_cloud_keyring", "one-key.cbor", keyring);
  std::string damaged = keyring;
  damaged[damaged.size() / 2] ^= 1;
  Seed("native_cloud_keyring", "damaged.cbor", damaged);

  const nativebackup::CloudBackupKeyRecordV2 key = Must(nativebackup::CurrentKey(ring), "key");
  for (size_t i = 0; i < fuzz::KnownCloudPayloads().size(); ++i) {
    platform::StringWriter out;
    auto writer = Must(nativebackup::CloudEncryptWriter::New(out, key, fuzz::kCloudNow), "writer");
    MustOK(writer->Write(fuzz::KnownCloudPayloads()[i]), "seal");
    MustOK(writer->Close(), "close");
    Seed("native_cloud_archive", "v2-" + std::to_string(i) + ".trvbk", out.Str());
  }
  // Version 1: the master key itself, a fixed nonce prefix, the header bytes as additional data.
  const std::string header =
      R"({"version":1,"algorithm":"torvelin-native-backup-chunked-aes-256-gcm-v1","keyId":")" +
      nativebackup::LegacyKeyID(key.Key) +
      R"(","chunkSize":1048576,"noncePrefix":"AQIDBA==","createdAt":"2025-06-01T12:00:00Z"})";
  const std::string plain = "a version 1 payload";
  std::array<uint8_t, 12> nonce{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto sealed = Must(
      crypto::AesGcmSeal(key.Key, nonce,
                         std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
                         std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size())),
      "seal v1");
  auto be32 = [](size_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  Seed("native_cloud_archive", "v1.trvbk",
       std::string(nativebackup::kCloudMagicV1) + be32(header.size()) + header +
           be32(sealed.size()) + std::string(sealed.begin(), sealed.end()) + be32(0));

  const std::string snap = work + "/cloud-snapshot";
  for (const char* dir : {"", "/codex", "/codex/home", "/codex/home/u", "/empty"}) {
    FUZZ_CHECK(::mkdir((snap + dir).c_str(), 0700) == 0, "mkdir snapshot");
  }
  for (const auto& [rel, body] :
       std::map<std::string, std::string>{{"/manifest.json", "{}"},
                                          {"/codex/home/u/notes:1.md", "notes"},
                                          {"/codex/home/u/e", ""}}) {
    std::ofstream f(snap + rel, std::ios::binary);
    f << body;
    f.close();
    FUZZ_CHECK(::chmod((snap + rel).c_str(), 0600) == 0, "chmod snapshot file");
  }
  platform::StringWriter payload;
  Must(nativebackup::WriteSnapshotTarGzContext(base::Context(), snap, payload), "pack");
  Seed("native_archive_extract", "payload.tgz", std::string(1, '\0') + payload.Str());
  z_stream zs{};
  FUZZ_CHECK(inflateInit2(&zs, 15 + 16) == Z_OK, "inflateInit2");
  std::string tar(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.Str().data()));
  zs.avail_in = static_cast<uInt>(payload.Str().size());
  zs.next_out = reinterpret_cast<Bytef*>(tar.data());
  zs.avail_out = static_cast<uInt>(tar.size());
  FUZZ_CHECK(inflate(&zs, Z_FINISH) == Z_STREAM_END, "inflate payload");
  tar.resize(zs.total_out);
  inflateEnd(&zs);
  Seed("native_archive_extract", "payload.tar", "\x01" + tar);
}

// Wrapped content keys and sealed bodies made for the fixed keys of keys_unwrap and keys_body, and
// a damaged copy of each.
// Trust-chain records of a valid chain, each behind the byte that picks its kind, and the
// canonical unsigned rosters of that chain.
void IdentitySeeds() {
  const identity::TestChain& chain = fuzz::FixedChain();
  const identity::AtomicAuthorityRosterTransitionV1& step = fuzz::FixedRecoveryStep().Step;
  auto record = [](char kind, const auto& r) {
    const std::vector<uint8_t> b = Must(identity::Encode(r), "encode identity record");
    return std::string(1, kind) + std::string(b.begin(), b.end());
  };
  Seed("identity_chain", "anchor.bin", record(0, chain.Anchor));
  Seed("identity_chain", "genesis.bin", record(1, chain.Genesis));
  Seed("identity_chain", "renewal.bin", record(1, chain.Renewal));
  Seed("identity_chain", "atomic.bin", record(2, step));
  Seed("identity_chain", "transition.bin", record(3, step.AuthorityTransition));
  Seed("identity_chain", "credential.bin", record(4, (*chain.Genesis.Manifest.Devices)[0]));
  Seed("identity_chain", "enrollment.bin", record(5, (*step.RecoveryEnrollments)[0]));
  for (const auto& [name, roster] :
       {std::pair{"genesis.cbor", &chain.Genesis}, std::pair{"recovered.cbor", &step.NextRoster}}) {
    const std::vector<uint8_t> b =
        Must(identity::CanonicalRosterBytes(roster->Manifest), "canonical roster");
    Seed("identity_roster_unsigned", name, std::string(b.begin(), b.end()));
  }
  identity::ChainState file;
  file.Version = 1;
  file.ExpectedRecoveryRoot = chain.RootPublic;
  file.Anchor = chain.Anchor;
  file.Steps = {identity::RosterStep::Plain(chain.Genesis)};
  auto chain_seed = [&](const char* name) {
    const std::vector<uint8_t> b = Must(identity::Encode(file), "encode chain file");
    Seed("identity_chain_file", name, std::string(b.begin(), b.end()));
  };
  chain_seed("genesis.cbor");
  file.Steps.push_back(identity::RosterStep{.Roster = step.NextRoster,
                                            .AuthorityTransition = step.AuthorityTransition,
                                            .Enrollments = step.RecoveryEnrollments});
  chain_seed("atomic.cbor");
  file.Steps[1] = identity::RosterStep::Plain(chain.Renewal);
  chain_seed("renewal.cbor");
}

// The two epoch records of a trust scope, behind the byte that picks the reader.
void SecurityEpochSeeds() {
  securityepoch::SecurityEpoch epoch{.CoordinatorGeneration = 2,
                                     .AccessGeneration = 3,
                                     .KeyMode = std::string(securityepoch::kKeyModeNamespaceKeyV1),
                                     .KeyVersion = 1};
  epoch.AccessSetHash.fill(7);
  epoch.BarrierID.fill(9);
  Seed("security_epoch_records", "coordinator.json",
       std::string(1, '\0') + Must(securityepoch::EncodeSecurityEpoch(epoch), "encode epoch"));
  securityepoch::SecurityEpochState state{
      .Version = 1,
      .ScopeType = "account",
      .ScopeID = "scope-personal-1",
      .AccessGeneration = 3,
      .KeyMode = std::string(securityepoch::kKeyModeRecipientWrapV2),
      .CoordinatorGeneration = 2};
  state.RosterHash.fill(1);
  state.AccessSetHash.fill(7);
  state.BarrierID.fill(9);
  state.TreeHeadDigest.fill(4);
  Seed("security_epoch_records", "epoch.json",
       std::string(1, '\1') +
           Must(securityepoch::EncodeSecurityEpochState(state), "encode epoch state"));
  Seed("security_epoch_records", "short-array.json",
       std::string(1, '\1') + R"({"version":1,"rosterHash":[1,2],"barrierId":[]})");
}

// The genesis journal of a fixed genesis, and damaged and foreign forms; typed recovery phrases.
void GenesisSeeds() {
  std::vector<uint8_t> phrase_bytes = identity::PhraseBytes(identity::GenesisTestPhrase());
  identity::ScriptedRandom random(identity::GenesisTestRandom());
  const identity::ExistingAccountGenesisResult g =
      Must(identity::BuildExistingAccountGenesis(identity::GenesisTestInput(phrase_bytes, &random)),
           "genesis");
  identity::ExistingAccountGenesisJournal j;
  j.Version = 1;
  j.Chain = g.Chain;
  j.SecurityEpoch = g.SecurityEpoch;
  base::FakeClock clock(base::Time::Unix(identity::kGenesisTestNow, 0));
  const std::string journal = Must(identity::EncodeGenesisJournal(clock, j), "journal").Bytes;
  Seed("identity_genesis_journal", "journal.json", journal);
  std::string damaged = journal;
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == '1' ? '2' : '1';
  Seed("identity_genesis_journal", "checksum.json", damaged);
  Seed("identity_genesis_journal", "renewal.json",
       R"({"version":1,"previousRosterHash":[1],"nextRoster":{},"nextEpoch":{},"checksum":[0]})");

  const std::string phrase = identity::GenesisTestPhrase();
  Seed("recovery_phrase", "plain.txt", phrase);
  std::string tabbed = "\t" + phrase + "\n";
  for (size_t p = tabbed.find(' '); p != std::string::npos; p = tabbed.find(' ', p + 2)) {
    tabbed.replace(p, 1, "\t\t");
  }
  Seed("recovery_phrase", "tabbed.txt", tabbed);
  std::string wide;
  for (char c : phrase) {
    // Full-width letters (U+FF41...) and the ideographic space.
    wide += c == ' ' ? std::string("\u3000")
                     : std::string{'\xef', '\xbd', static_cast<char>(0x81 + (c - 'a'))};
  }
  Seed("recovery_phrase", "fullwidth.txt", wide);
  Seed("recovery_phrase", "23-words.txt", phrase.substr(phrase.find(' ') + 1));
}

void SealingSeeds() {
  const keys::ContentKey& key = fuzz::FixedContentKey();
  auto bytes = [](std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); };
  auto damaged = [](std::string s) {
    s[s.size() / 2] ^= 0x01;
    return s;
  };
  const std::string v1 = std::string(1, '\0') +
                         bytes(Must(keys::WrapContentKey(key, fuzz::FixedWrapPublic()), "wrap v1"));
  Seed("keys_unwrap", "v1.bin", v1);
  Seed("keys_unwrap", "v1-damaged.bin", damaged(v1));
  fuzz::WrapV2Input w;
  w.type = std::string(keys::kRecipientDevice);
  w.id = "0190a5c4-7d2e-7b3a-9c1d-2e4f6a8b0c1d";
  w.digest = base::Sha256Sum("envelope header");
  w.key_id = base::Sha256Sum(fuzz::FixedWrapPublic());
  w.wrapped =
      Must(keys::WrapContentKeyV2(w.type, w.id, key, fuzz::FixedWrapPublic(), w.digest, w.key_id),
           "wrap v2");
  Seed("keys_unwrap", "v2.bin", fuzz::EncodeWrapV2(w));
  Seed("keys_unwrap", "v2-damaged.bin", damaged(fuzz::EncodeWrapV2(w)));

  const std::string plain = "{\"type\":\"update\",\"payload\":\"text\"}";
  const std::span<const uint8_t> plain_bytes(reinterpret_cast<const uint8_t*>(plain.data()),
                                             plain.size());
  const keys::SealedBody b1 = Must(keys::SealBody(key, plain_bytes), "seal v1");
  const std::string body1 = std::string(1, '\0') + bytes(b1.Nonce) + bytes(b1.Ciphertext);
  Seed("keys_body", "v1.bin", body1);
  Seed("keys_body", "v1-damaged.bin", damaged(body1));
  std::array<uint8_t, keys::kBodyNonceV2Bytes> nonce;
  nonce.fill(0x24);
  const std::string aad = "header bytes";
  const std::string body2 =
      "\x01" + bytes(nonce) + static_cast<char>(aad.size()) + aad +
      bytes(Must(keys::SealBodyV2(plain_bytes,
                                  std::span<const uint8_t>(
                                      reinterpret_cast<const uint8_t*>(aad.data()), aad.size()),
                                  key, nonce),
                 "seal v2"));
  Seed("keys_body", "v2.bin", body2);
  Seed("keys_body", "v2-damaged.bin", damaged(body2));
}

// The plug-in protocol's seeds, written with its own encoders: a stream of frames, pushed
// requests, notifications and a response, both plans (as JSON and as plan text), an observation
// and its result, and a manifest.
// Negotiation replies and resume answers as the relay double gives them: every gate passed, the
// daemon's cursor of the default stream ("stream-1/4", a checkpoint seed) echoed.
void SyncNegotiationSeeds() {
  namespace proto = plugin::proto;
  proto::RemoteNegotiateSyncV1Result r;
  r.SelectedProtocol = 1;
  r.Mode = "delta_preferred";
  r.ServerCapabilities = {"durable_cursor_resume_v1",     "durable_delta_sync_v1",
                          "durable_multistream_v1",       "inbound_ack_v2",
                          "inbound_finalize_v1",          "redaction_safe_replay_batch_v1",
                          "staged_checkpoint_transfer_v1"};
  r.AllActiveDevicesCapable = r.CheckpointReady = r.FeatureGateEnabled = true;
  r.StreamID = "stream-1";
  r.StreamEpoch = "epoch-1";
  r.MaxEventBytes = 4 << 20;
  r.MaxPageEvents = 100;
  r.MaxPageBytes = 32 << 20;
  for (const char* ns : {"", "ns-a"}) {
    proto::RemoteStreamDescriptorV1& d = r.Streams.emplace_back();
    d.NamespaceID = ns;
    d.StreamID = *ns == 0 ? "stream-1" : "stream-ns-a";
    d.StreamEpoch = "epoch-1";
    d.MaxEventBytes = r.MaxEventBytes;
    d.MaxPageEvents = r.MaxPageEvents;
    d.MaxPageBytes = r.MaxPageBytes;
    d.MinAvailableCursor = d.StreamID + "/0";
    d.TipCursor = d.StreamID + "/9";
    d.TipPosition = 9;
    d.CheckpointReady = true;
  }
  auto answer = [](const std::string& stream, bool cursor) {
    proto::RemoteResumeCursorV1Result a;
    a.Accepted = true;
    a.StreamID = stream;
    a.StreamEpoch = "epoch-1";
    a.CursorPresent = cursor;
    if (cursor) {
      a.Cursor = stream + "/4";
      a.CursorDigest = base::Sha256Hex(a.Cursor);
      a.Position = 4;
    }
    return a;
  };
  proto::RemoteResumeCursorsV1Result multi;
  multi.Accepted = true;
  multi.Cursors = {answer("stream-1", true), answer("stream-ns-a", false)};
  const std::string all(1, '\xff');
  Seed("sync_negotiation", "multistream",
       all + Must(base::EncodeJson(r), "reply") + "\n" + Must(base::EncodeJson(multi), "answers"));
  proto::RemoteNegotiateSyncV1Result shadow = r;
  shadow.Mode = "shadow";
  shadow.Streams.clear();
  Seed("sync_negotiation", "shadow_single",
       all + Must(base::EncodeJson(shadow), "reply") + "\n" +
           Must(base::EncodeJson(answer("stream-1", true)), "answer"));
  proto::RemoteResumeCursorsV1Result shifted = multi;
  shifted.Cursors[0].Position = 5;
  Seed(
      "sync_negotiation", "shifted",
      all + Must(base::EncodeJson(r), "reply") + "\n" + Must(base::EncodeJson(shifted), "answers"));
  Seed("sync_negotiation", "unsigned", std::string(1, '\x3f') + Must(base::EncodeJson(r), "reply"));
}

void PluginSeeds() {
  namespace proto = plugin::proto;
  auto push = [](std::string_view method, const auto& params, std::string_view id) {
    proto::Request req;
    req.JSONRPC = proto::kJSONRPCVersion;
    req.ID.Bytes = id;
    req.Method = method;
    req.Params.Bytes = Must(base::EncodeJson(params), "params");
    return Must(base::EncodeJson(req), "request");
  };
  proto::RemoteEvent ev;
  ev.NamespaceID = "0190a1b2-c3d4-7e5f-8a6b-000000000001";
  ev.ArtifactID = "a1";
  ev.EventID = "e1";
  ev.Kind = "memory";
  ev.EventType = "update";
  ev.TS = base::Time::Unix(1700000000, 5);
  ev.Bytes.Bytes = R"({"v":3,"ct":"AAEC"})";
  ev.Seq = 1;
  ev.Origin = "d1";
  ev.AccessSetHash[0] = 1;
  proto::RemoteInboundDeliveryV2 batch;
  batch.DeliveryID = "d-1";
  batch.Cursor = "c2";
  batch.ProtocolVersion = 1;
  batch.StreamID = "s";
  batch.StreamEpoch = "e";
  batch.PredecessorCursor = "c1";
  batch.PredecessorPosition = 1;
  batch.Position = 2;
  batch.CursorDigest = base::Sha256Hex(batch.Cursor);
  batch.Events = {ev, ev};
  batch.Events[1].EventID = "e2";
  batch.BatchEventCount = 2;
  batch.BatchDigest = Must(proto::RemoteReplayBatchDigest(batch), "batch digest");
  const std::string delivery = push(proto::kRemoteInboundV2.Name, batch, "7");
  Seed("plugin_message", "inbound_v2.json", delivery);

  proto::RemoteInboundDeliveryV2 staged;
  staged.DeliveryID = "d-2";
  staged.Cursor = "c3";
  staged.Events = {ev};
  staged.Events[0].Bytes = {};
  staged.Events[0].Lane = "retained";
  staged.StagedCheckpoint.emplace();
  staged.StagedCheckpoint->ProtocolVersion = 1;
  staged.StagedCheckpoint->TransferID = std::string(64, 'f');
  staged.StagedCheckpoint->SealedBytes = 5 << 20;
  staged.StagedCheckpoint->BindingDigest =
      proto::RemoteStagedBindingDigest(staged.Events[0], *staged.StagedCheckpoint);
  Seed("plugin_message", "inbound_v2_staged.json",
       push(proto::kRemoteInboundV2.Name, staged, "\"s\""));
  proto::RemoteInboundNotification legacy;
  legacy.Events = {ev};
  Seed("plugin_message", "inbound.json", push(proto::kRemoteInbound.Name, legacy, ""));
  proto::RemoteInboundFinalizeV1Params fin;
  fin.Evidence.ProtocolVersion = 1;
  fin.Evidence.FinalizeKind = proto::kFinalizeKindCanonicalMaterialize;
  fin.Evidence.BatchMaterializationPlan = "W10";
  Seed("plugin_message", "finalize.json", push(proto::kRemoteInboundFinalizeV1.Name, fin, "8"));
  proto::RemoteConnStateNotification conn{"connected", base::Time::Unix(1700000000, 0), "ok"};
  Seed("plugin_message", "conn_state.json", push(proto::kRemoteConnState.Name, conn, ""));
  proto::RemoteRulesUpdateNotification rules;
  rules.ChangeID = "c1";
  rules.Rules.emplace_back().Name = "cloud";
  rules.Rules[0].Route.Agents = {"codex"};
  Seed("plugin_message", "rules_update.json", push(proto::kRemoteRulesUpdate.Name, rules, ""));
  Seed("plugin_message", "response.json",
       R"({"jsonrpc":"2.0","id":3,"result":{"outcomes":[{"event_id":"e1","accepted":true}]}})");
  Seed("plugin_message", "error.json",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"no","data":[1]}})");

  // The intake's seeds: a route byte (0 "remote.inbound_v2", 1 "remote.inbound", 2
  // "remote.inbound_finalize_v1") and the frame.
  Seed("plugin_intake", "inbound_v2_batch", std::string(1, '\x00') + delivery);
  Seed("plugin_intake", "inbound_v2_staged",
       std::string(1, '\x00') + push(proto::kRemoteInboundV2.Name, staged, "\"s\""));
  Seed("plugin_intake", "inbound",
       std::string(1, '\x01') + push(proto::kRemoteInbound.Name, legacy, ""));
  Seed(
      "plugin_intake", "finalize",
      std::string(1, '\x02') +
          R"({"jsonrpc":"2.0","id":"f-1","method":"remote.inbound_finalize_v1","params":{"evidence":{"protocol_version":1,"finalize_kind":"canonical_materialize","remote_identity":"relay","delivery_id":"d-1","stream_id":"s","stream_epoch":"e","cursor":"c2","cursor_digest":"9c0abe51c6e6655d81de2d044d4fb194931f058c0426c67c7285d8f5657ed64a","position":2,"kind":"memory","artifact_id":"a1","wire_event_id":"e1","wire_event_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","body_digest":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","event_type":"update","timestamp_unix_nano":1700000000000000005,"sequence":1,"origin":"d1","canonical_event_id":"c-1","canonical_hash":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"}}})");

  platform::StringWriter out;
  proto::FrameWriter frames(out);
  MustOK(frames.Write(delivery), "frame");
  MustOK(frames.Write("{}"), "frame");
  Seed("plugin_frames", "frames",
       std::string(1, '\x07') + out.Str() + "{\"jsonrpc\":\"2.0\"}\r\n\n{\"last\":1}");

  std::vector<proto::RemoteBatchMaterializationEntryV1> materialized = {
      {"memory", "a1", "0190a1b2-c3d4-7e5f-8a6b-000000000009", std::string(64, 'a')}};
  auto mplan = Must(proto::EncodeRemoteBatchMaterializationPlan(materialized), "plan");
  Seed("plugin_plans", "materialization.json",
       std::string(1, '\x00') + Must(base::EncodeJson(materialized), "plan json"));
  Seed("plugin_plans", "materialization.plan", std::string(1, '\x02') + mplan.Plan);
  std::vector<proto::RemoteCheckpointCoverageEntryV1> covered(2);
  covered[1].Index = 3;
  covered[1].ArtifactID = "a1";
  auto cplan = Must(proto::EncodeRemoteCheckpointCoveragePlan(covered), "coverage plan");
  Seed("plugin_plans", "coverage.json",
       std::string(1, '\x01') + Must(base::EncodeJson(covered), "coverage json"));
  Seed("plugin_plans", "coverage.plan", std::string(1, '\x03') + cplan.Plan);

  std::array<uint8_t, 32> key{};
  key[0] = 1;
  auto obs = Must(proto::NewRemoteSyncObservationV1(key, "HintToFetchLatencyMs", "Milliseconds",
                                                    "hint 1", 12.5),
                  "observation");
  Seed("plugin_observation", "params.json", Must(base::EncodeJson(obs), "observation json"));
  Seed("plugin_observation", "result.json", R"({"accepted":true})");

  proto::Manifest m;
  m.ManifestVersion = 1;
  m.Name = "zed";
  m.Version = "0.1.0";
  m.ABIVersion = "1";
  m.Executable = "bin/zed";
  m.Kinds = {"memory", "skill"};
  m.Formats = {{"memory", {"markdown"}}};
  Seed("plugin_manifest", "adapter.json", Must(base::EncodeJson(m), "manifest"));
  m.Kind = "remote";
  m.Kinds.clear();
  Seed("plugin_manifest", "remote.json", Must(base::EncodeJson(m), "manifest"));
}

// What an adapter plug-in writes back to the proxy's six calls (ids 1 to 6, initialize to export):
// plain answers, answers among lines that are not theirs, items the proxy refuses, error answers.
void AdapterPluginSeeds() {
  namespace proto = plugin::proto;
  auto answer = [](int id, const auto& result) {
    proto::Response r;
    r.JSONRPC = proto::kJSONRPCVersion;
    r.ID.Bytes = std::to_string(id);
    r.Result.Bytes = Must(base::EncodeJson(result), "result");
    return Must(base::EncodeJson(r), "response") + "\n";
  };
  auto error = [](int id, std::string message) {
    proto::Response r;
    r.JSONRPC = proto::kJSONRPCVersion;
    r.ID.Bytes = std::to_string(id);
    r.Error = proto::RPCErrorPayload{-32000, std::move(message), base::RawJSON("[1]")};
    return Must(base::EncodeJson(r), "response") + "\n";
  };
  proto::InitializeResult init{"notes", "0.1.0", "1", {"memory"}, {{"memory", {"markdown"}}}};
  proto::CapabilitiesResult caps;
  caps.Name = "notes";
  caps.Artifacts.Memory = true;
  caps.BasenameToKind = {{"todo.note", "memory"}};
  auto item = [](std::string kind, std::string path) {
    return proto::ImportedItem{std::move(kind), "global", "todo", std::move(path),
                               base::RawJSON(R"({"format":"markdown","content":"milk"})")};
  };
  proto::ImportResult imported;
  imported.Imports = {item("memory", "/plug/notes/todo.note")};
  imported.Secrets = {{"token", "s3cret"}};
  const std::string head = answer(1, init) + answer(2, caps) +
                           answer(3, proto::HandlesFormatResult{true}) +
                           answer(4, proto::NativePathResult{"/plug/notes/todo.note", true});
  const std::string exported = answer(6, proto::ExportResult{true});
  Seed("plugin_adapter_results", "answers", head + answer(5, imported) + exported);
  Seed("plugin_adapter_results", "stray-lines",
       answer(0, init) + "plugin: starting\n" + answer(1, init) +
           R"({"jsonrpc":"2.0","method":"log","params":{}})"
           "\n" +
           R"({"jsonrpc":"2.0","id":"2","result":{"name":"text-id"}})"
           "\n" +
           answer(2, caps) + "\r\n" + answer(3, proto::HandlesFormatResult{true}) +
           answer(9, imported) + answer(4, proto::NativePathResult{"", true}) +
           answer(5, imported) + exported);
  // Each after an item that is taken twice (a create and its update).
  const proto::ImportedItem refused[] = {
      item("skill", "/plug/notes/b.note"), item("memory", "/plug/notes/../x"),
      item("memory", "/home/u/.claude/CLAUDE.md"), item("bogus", "/plug/notes/c")};
  for (size_t i = 0; i < std::size(refused); ++i) {
    proto::ImportResult r;
    r.Imports = {item("memory", "/plug/notes/a.note"), item("memory", "/plug/notes/a.note"),
                 refused[i]};
    Seed("plugin_adapter_results", "refused-item-" + std::to_string(i),
         head + answer(5, r) + exported);
  }
  Seed("plugin_adapter_results", "error-answers",
       answer(1, init) + error(2, "no capabilities") + error(3, "no") +
           answer(4, proto::NativePathResult{"/x", false}) + error(5, "cannot import"));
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
       adapter::UpsertProjectSection(
           adapter::UpsertProjectSection(global, "codehost/team/app", "app", "Use make.\n"),
           "local:2b72f9:notes", "notes", "caf\xe9 latin-1\n") +
           std::string(1, '\0') + "codehost/team/app");
  const std::string skill =
      "---\nname: review\ndescription: Review a change\nallowed-tools: Bash(git:*) Read\n---\n"
      "Read the diff first.\n";
  Seed("skill_text", "marked",
       adapter::AppendSkillMarker(skill, "0190a1b2-c3d4-7e5f-8a6b-000000000001"));
  Seed("skill_text", "auto-memory", "---\nname: tabs\ntype: user\n---\nPrefers tabs.\n");

  const std::string rendered =
      Must(mcp::ToMCPJSON(
               Must(mcp::FromMCPJSON(R"({"mcpServers":{"files":{"command":"npx"}}})"), "mcp set")),
           "render");
  Seed("claude_user_config", "claude.json",
       Must(adapter::claudecode::MergeMCPServersIntoUserConfig(
                std::string(R"({"numStartups":3,"projects":{"/home/u/app":{"allowedTools":[]}}})"),
                rendered),
            "merge"));

  int seed_no = 0;
  for (const char* path :
       {"/home/u/app/.kilo/rules/style.md", "C:\\w\\app\\.kilocode\\rules-architect\\notes\\x.md",
        "/home/u/.kilo/rules/../../etc/passwd.md", "/w/.kilo-old/rules/a.md"}) {
    Seed("kilo_rule_path", "path-" + std::to_string(++seed_no), path);
  }
  seed_no = 0;
  for (const char* name :
       {"2024-05-01.md", "2024-05-01-standup.md", "2024-05-01-../../x.md", "notes-2024-05-01.md"}) {
    Seed("openclaw_daily_note", "name-" + std::to_string(++seed_no), name);
  }
  // An OpenClaw session as OpenClaw writes one, and one this system wrote for a branch.
  const std::string claw_session =
      R"({"type":"session","version":3,"id":"5f0c9a2e-1d3b-4c8e-9f7a-2b6d4e8c0a1f","timestamp":"2026-12-18T10:00:00.000Z","cwd":"/home/u/app"})"
      "\n"
      R"({"type":"model_change","id":"m1","parentId":null,"provider":"anthropic","modelId":"m"})"
      "\n"
      R"({"type":"message","id":"a1","parentId":"m1","timestamp":"2026-12-18T10:00:01.000Z","message":{"role":"user","content":[{"type":"text","text":"Where <is> it?"}]}})"
      "\n"
      R"({"type":"message","id":"a2","parentId":"a1","message":{"role":"assistant","content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"Here."},{"type":"toolCall","id":"t1","name":"read","arguments":{}}]}})"
      "\n"
      R"({"type":"message","id":"a3","parentId":"a2","message":{"role":"toolResult","toolCallId":"t1","content":[{"type":"text","text":"x"}]}})"
      "\n";
  tcf::Artifact claw_thread;
  claw_thread.ArtifactID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  claw_thread.UpdatedAt = base::Time::Unix(1714555800, 0);
  auto claw_built = Must(adapter::openclaw::BuildOpenclawSessionForBranch(
                             {{"user", "Fix it"}, {"assistant", "Done."}}, "codex",
                             "/home/u/.openclaw/workspace", "feature", claw_thread),
                         "openclaw session");
  Seed("openclaw_transcript", "native", claw_session);
  Seed("openclaw_transcript", "written", claw_built.Transcript);
  Seed("openclaw_transcript", "cut", claw_session.substr(0, claw_session.size() - 20));
  Seed("openclaw_session_header", "native", claw_session);
  Seed("openclaw_session_header", "written", claw_built.Transcript);
  Seed("openclaw_session_header", "blank-first", "\n  \n" + claw_built.Transcript);
  claw_built.Entry.SessionFile = "/home/u/.openclaw/agents/main/sessions/s.jsonl";
  Seed("openclaw_session_index", "written",
       Must(adapter::openclaw::UpsertedSessionIndex(
                R"({"agent:main:main":{"sessionId":"x","updatedAt":1.50e3,"deliveryContext":{}}})",
                "agent:main:" + claw_built.KeyName, claw_built.Entry),
            "openclaw index"));
  Seed("openclaw_session_index", "null", "null");
  Seed("openclaw_session_index", "duplicates", R"({"a":1,"a":{"b":[true,null]},"\u00e9":"<>"})");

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
  Seed("control_frames", "response",
       std::string(1, '\x07') + Must(base::EncodeJson(ok), "resp") + "\n");

  conflicts::Store store(work + "/conflicts");
  MustOK(store.Init(), "conflicts init");
  conflicts::Conflict c{"a", "memory", {}};
  c.Heads.push_back(conflicts::Head{"claude-code", "e1", std::string(64, 'a'), 1700000000.5, "one",
                                    base::RawJSON(R"({"format":"markdown"})")});
  c.Heads.push_back(conflicts::Head{"codex", "e2", std::string(64, 'b'), 1700000001.25, "two",
                                    base::RawJSON(R"({"format":"markdown"})")});
  MustOK(store.Record(c), "record conflict");
  Seed("conflict_record", "two-heads.json", ReadOrEmpty(work + "/conflicts/a.json"));
}

}  // namespace

// A Hermes session with every kind of row: its JSON form for the bundle reader, and the same
// rows in the row format of hermes_encode.
void HermesSeeds() {
  adapter::hermes::db::SessionBundle b;
  b.Session = {.ID = "0193c0de-0000-7000-8000-00000000abcd",
               .Source = "cli",
               .Model = "model-x",
               .StartedAt = 1734600000.123456,
               .EndedAt = 1734600099.5,
               .MessageCount = 5,
               .InputTokens = 1200,
               .EstimatedCostUSD = 1e-7,
               .Title = "Files <and> \"quotes\"",
               .CWD = "/home/dev/proj"};
  const std::string structured = std::string("\0json:", 6) +
                                 R"([{"type":"text","text":"see"},{"type":"image_url","image_url":)"
                                 R"({"url":"http://x/i.png"}}])";
  const std::string calls =
      R"([{"id":"c1","type":"function","function":{"name":"ls","arguments":"{\"p\":\".\"}"}}])";
  b.Messages = {
      {.Role = "user", .Content = "list the files", .Timestamp = 1734600000.5},
      {.Role = "assistant",
       .Content = "",
       .ToolCalls = calls,
       .Timestamp = 1734600001,
       .TokenCount = 12,
       .FinishReason = "tool_calls",
       .Reasoning = "look first"},
      {.Role = "tool",
       .Content = "a.txt\nb.txt",
       .ToolCallID = "c1",
       .ToolName = "ls",
       .Timestamp = 1734600002},
      {.Role = "assistant",
       .Content = structured,
       .Timestamp = 1734600003,
       .ReasoningDetails = "[{\"k\":1}]"},
      {.Role = "system", .Content = "be brief", .Timestamp = 0},
  };
  Seed("hermes_bundle", "session.json",
       Must(adapter::hermes::db::MarshalBundle(b), "hermes bundle"));
  Seed("hermes_bundle", "minimal.json",
       R"({"messages":[],"session":{"id":"s","source":"cli","started_at":1}})");
  std::string rows;
  for (const adapter::hermes::db::MessageRow& m : b.Messages) {
    if (!rows.empty()) rows += '\x1e';
    const adapter::hermes::db::OptText fields[] = {m.Content,  m.ToolCalls, m.ToolCallID,
                                                   m.ToolName, m.Reasoning, m.ReasoningDetails};
    rows += m.Role;
    for (const adapter::hermes::db::OptText& f : fields) rows += '\x1f' + f.value_or("");
    rows += '\x1f' + fmt::format("{}", m.Timestamp);
  }
  Seed("hermes_encode", "session", rows);
  Seed("hermes_encode", "odd-calls",
       std::string("assistant\x1fok\x1f{not a list\x1e") +
           "tool\x1f\x1f\x1f"
           "c9\x1f\x1f\x1f\x1f"
           "1e300");
  adapter::hermes::watch::PersistedState st;
  st.HWM = 1734600003.25;
  st.InboundFormatGateVersion = adapter::hermes::watch::kStateGateVersion;
  st.ConversationCatalogModNano = 1734600004000000123;
  st.SeenHeads = {{"0190a000-0000-7000-8000-000000000001", std::string(64, 'a')}};
  st.FailedHeads = {{"0190a000-0000-7000-8000-000000000002", std::string(64, 'b')}};
  Seed("hermeswatch_state", "state.json",
       Must(adapter::hermes::watch::EncodeState(st), "watcher state"));
  Seed("hermeswatch_state", "gate2.json", R"({"hwm": 12.5, "inbound_format_gate_version": 2})");
}

// Kilo: data columns as Kilo writes them, and the fields of a document this system builds.
void KiloSeeds() {
  using std::string_literals::operator""s;
  Seed("kilo_raw_string", "role", "role\0{\"role\":\"assistant\",\"time\":{\"created\":1}}"s);
  Seed("kilo_raw_string", "null-type", "type\0{\"type\":null}"s);
  const std::pair<const char*, const char*> parts[] = {
      {"text", R"({"type":"text","text":"hi","time":{"start":1,"end":2}})"},
      {"tool",
       R"({"type":"tool","callID":"c","tool":"bash","state":{"status":"completed","input":{"command":"ls"},"output":"a","time":{"start":1,"end":2}}})"},
      {"step-finish", R"({"type":"step-finish","reason":"stop"})"},
      {"patch", R"({"type":"patch","hash":"h","files":["a"]})"},
  };
  for (const auto& [type, data] : parts) {
    Seed("kilo_part", type, std::string(type) + '\0' + data);
  }
  tcf::Artifact a;
  a.ArtifactID = "0190a1b2-c3d4-7e5f-a6b7-c8d9e0f1a2b3";
  a.CreatedAt = base::Time::Unix(1766000000, 0);
  auto doc = adapter::kilo::BuildKiloExportForBranch(
      {{"assistant", "a"}, {"user", "b"}, {"assistant", "c"}}, "codex", "/home/u", "", a);
  std::string fields = doc.SessionID + "\n" + doc.Slug + "\n" + doc.Version;
  for (const auto& m : doc.Messages) {
    fields += "\n" + m.ID + "\n" + m.PartID + "\n" + m.PartSessionID + "\n" + m.PartMessageID;
  }
  Seed("kilo_cleanup_document", "written", fields);
}

// Pair journals in each phase: byte 0 says whether the target reseals the checksum.
void BackupPairSeeds() {
  backuppair::Journal j;
  j.DataFinal = "b.tar.gz";
  j.SigFinal = "b.tar.gz.sig";
  j.DataTemp = ".torvelin-backup-data-a";
  j.SigTemp = ".torvelin-backup-sig-a";
  j.DataRollback = ".torvelin-backup-old-data-a";
  j.SigRollback = ".torvelin-backup-old-sig-a";
  j.HadData = true;
  j.HadSig = true;
  j.DataDigest = base::Sha256Hex(std::string_view("b.tar.gz"));
  j.SigDigest = base::Sha256Hex(std::string_view("b.tar.gz.sig"));
  j.AuditTransactionID = "0190a1b2-c3d4-7e5f-8a6b-000000000001";
  for (std::string_view phase : {backuppair::kPhasePrepared, backuppair::kPhaseStateCommitted,
                                 backuppair::kPhaseAuditCommitted}) {
    j.Phase = std::string(phase);
    j.Sequence = phase == backuppair::kPhasePrepared ? 1 : 2;
    j.Checksum = Must(backuppair::ChecksumJournal(j), "journal checksum");
    const std::string json = Must(base::EncodeJson(j), "journal json");
    Seed("backup_pair_journal", std::string(phase), std::string(1, '\0') + json);
    Seed("backup_pair_journal", std::string(phase) + "-reseal", "\x01" + json);
  }
}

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
  SealingSeeds();
  IdentitySeeds();
  SecurityEpochSeeds();
  fuzz::RotationSeeds(work, Seed);
  GenesisSeeds();
  JournalAndAuditSeeds(work);
  ConfigSeeds(work);
  MCPSeeds();
  StateSeeds(work);
  SmallSeeds();
  OneShotSeeds();
  NativeBackupSeeds();
  NativeCloudSeeds(work);
  TranscriptSeeds();
  HermesSeeds();
  KiloSeeds();
  PluginSeeds();
  SyncNegotiationSeeds();
  AdapterPluginSeeds();
  fuzz::RemoteReleaseSeeds(Seed);
  AgentFileSeeds(work);
  fuzz::InboundRecordSeeds(work, [](const std::string& name, std::string_view data) {
    Seed("inbound_records", name, data);
  });
  fuzz::EnvelopeSeeds(Seed);
  fuzz::InboundRecoverySeeds(
      [](const std::string& name, std::string_view data) { Seed("inbound_recovery", name, data); });
  fuzz::InboundFinalizeSeeds(
      [](const std::string& name, std::string_view data) { Seed("inbound_finalize", name, data); });
  fuzz::InboundImportSeeds(work, [](const std::string& name, std::string_view data) {
    Seed("inbound_import", name, data);
  });
  fuzz::OutboundSeeds(Seed);
  fuzz::ActivationSeeds(work, Seed);
  fuzz::RenewalSeeds(work, Seed);
  BackupPairSeeds();
  fs::remove_all(work);
  return 0;
}
