// Our envelopes against testdata/envelope_oracle.py, an independent sealer and opener written
// from the wire format alone (python3-cbor2, python3-nacl, python3-cryptography, gzip,
// python3-zstandard): it opens what we seal and we open what it seals, in every form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/remote/wire/envelope_v1.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/remote/wire/envelope_v3.h"
#include "internal/tcf/core/event_hash.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::wire {
namespace {

using base::JsonValue;
using keyrotation::NamespaceKeySnapshot;
using namespace testutil;

// Runs each envelope form through two implementations and compares what they report. Small
// converters turn an account's public roster and a namespace key into JSON; a request holding them
// goes to a fresh Python process, and its JSON answer is read back. The signed-envelope tests loop
// over one shared table of forms, so a new row is exercised in both directions. In each direction
// the test checks the answer's ok flag first, because the later lookups rely on keys that a failed
// answer may lack.
JsonValue Str(std::string_view s) { return JsonValue::String(std::string(s)); }
JsonValue Hex(std::span<const uint8_t> b) { return JsonValue::String(base::HexEncode(b)); }

// Carries public keys and identifiers only; private keys are added to a request separately. The
// manifest's device list is dereferenced unchecked, so the account must have one.
JsonValue RosterJSON(const Account& a) {
  const auto& m = a.Roster.Manifest.Manifest;
  JsonValue r;
  r.Add("epoch", JsonValue::Uint(m.Epoch));
  r.Add("hash_hex", Hex(a.Roster.Hash));
  r.Add("access_generation", JsonValue::Uint(m.AccessGeneration));
  r.Add("access_set_hash_hex", Hex(m.AccessSetHash));
  JsonValue devices = JsonValue::Array();
  for (const auto& d : *m.Devices) {
    JsonValue j;
    j.Add("device_id", Str(d.Certificate.DeviceID));
    j.Add("signing_public_hex", Hex(d.Certificate.SigningPublicKey));
    j.Add("signing_key_id_hex", Hex(d.Certificate.SigningKeyID));
    j.Add("wrap_key_id_hex", Hex(d.Certificate.WrapKeyID));
    j.Add("wrap_public_hex", Hex(d.Certificate.WrapPublicKey));
    devices.Append(std::move(j));
  }
  r.Add("devices", std::move(devices));
  // The recovery key lives in the authority's anchor, not among the devices, yet it is a wrap
  // recipient too: three devices give four wrapped keys.
  const auto& anchor = a.Roster.Authority.Anchor.Anchor;
  r.Add("recovery_wrap_key_id_hex", Hex(anchor.RecoveryWrapKeyID));
  r.Add("recovery_wrap_public_hex", Hex(anchor.RecoveryWrapPublicKey));
  return r;
}

// Holds the raw key and the values a header in namespace mode is matched against: namespace,
// version, access set and issuing roster. The snapshot's Finalized flag is not passed on.
JsonValue KeyJSON(const NamespaceKeySnapshot& k) {
  JsonValue j;
  j.Add("namespace_id", Str(k.NamespaceID));
  j.Add("version", JsonValue::Uint(k.Version));
  j.Add("key_hex", Hex(k.Key));
  j.Add("access_generation", JsonValue::Uint(k.AccessGeneration));
  j.Add("access_set_hash_hex", Hex(k.AccessSetHash));
  j.Add("issued_roster_epoch", JsonValue::Uint(k.IssuedRosterEpoch));
  j.Add("issued_roster_hash_hex", Hex(k.IssuedRosterHash));
  return j;
}

// Each call has its own directory and process, so no state passes from one request to the next.
// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value; the caller must therefore test ok itself.
JsonValue RunOracle(const JsonValue& request) {
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.Join("request.json"), Must(base::EncodeJson(request), "request"));
  std::string out;
  // The request goes in on standard input, which keeps a long hex envelope off the command line.
  const int rc = testing::RunCommand(
      "/usr/bin/python3 " TV_TESTDATA_DIR "/envelope_oracle.py < " + dir.Join("request.json"),
      &out);
  EXPECT_EQ(rc, 0) << "the oracle failed (python3-cbor2, -nacl, -cryptography, -zstandard)";
  auto answer = base::ParseJson(out);
  EXPECT_TRUE(answer.has_value()) << out;
  return answer ? *answer : JsonValue();
}

// A missing key and an empty value both read as an empty string, so comparing with "" accepts
// either.
std::string Text(const JsonValue& answer, std::string_view key) {
  const JsonValue* v = answer.Find(key);
  return v == nullptr ? std::string() : v->AsString();
}

// Bad hex yields an empty string instead of an error, so the failure surfaces in the checks that
// follow.
std::string Unhex(const std::string& hex) {
  auto b = base::HexDecode(hex);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// One case of the table. At most one of the three flags is set in a row, and the choice of scope
// and key depends on that; with none set, the event has global scope and a fresh key wrapped per
// recipient.
struct Form {
  const char* Name;
  uint16_t Version;
  bool NamespaceKey;
  bool RetainedClear;
  bool Project;
  // Also picks the lane and the expected encoding by its length. In retained clear it only feeds
  // the event that the header is built from, since no body is sealed.
  std::string Text;
};

// Five forms for each of two versions, ten cases in all. The tests divide small from large at 1000
// bytes, while compression starts above 4096, so a text between the two could stay raw where a
// compressed body is expected.
std::vector<Form> Forms() {
  std::vector<Form> out;
  for (const uint16_t version : {2, 3}) {
    // The markup characters, quotes and non-ASCII letter are ones JSON encoders may escape
    // differently, which would show in the byte comparison of the event.
    out.push_back({"recipients, small", version, false, false, false, "<a> & \"b\" \u00e9"});
    out.push_back(
        {"recipients, compressed", version, false, false, false, std::string(30000, 'r')});
    out.push_back({"namespace key", version, true, false, false, "in a namespace"});
    out.push_back({"project", version, false, false, true, "of a project"});
    out.push_back({"retained clear", version, false, true, false, ""});
  }
  return out;
}

// The tests expect the remote identity to equal this ID, so normalising must leave it unchanged,
// percent sequence included. The local path has no place in the signed envelope's project claim.
const project::ProjectInfo kProject{"codehost/team/app%25x", "/home/u/app", "git", false};

TEST(EnvelopeOracle, TheOracleOpensWhatWeSeal) {
  // The devices are named out of order on purpose of the wrap check below, which expects them
  // sorted.
  const Account a = NewAccount({"dev-c", "dev-a", "dev-b"});
  const NamespaceKeySnapshot ns = NamespaceKeyOf(a);
  for (const Form& f : Forms()) {
    SCOPED_TRACE(std::string(f.Name) + " v" + std::to_string(f.Version));
    const tcf::Event e = NewEvent(a, f.Text, "topic/x");
    // The condition groups as (clear or long) ? retained : live. The 30000-byte text goes to the
    // retained lane and the short ones to live; retained clear must use the retained lane or
    // sealing refuses it.
    const std::string lane = f.RetainedClear || f.Text.size() > 1000 ? "retained" : "live";
    EventHeaderV2 h = f.RetainedClear ? RetainedClearHeaderFor(a, e) : HeaderFor(a, e, lane);
    std::string scope = tcf::kScopeGlobal;
    if (f.NamespaceKey) {
      // Header and scope must change together: sealing with a namespace key fails with a metadata
      // mismatch if the header names another key mode or version, or the scope is not the
      // namespace one.
      UseNamespaceKey(h, ns);
      scope = tcf::kScopeNamespace;
    }
    if (f.Project) scope = tcf::kScopeProject;
    const project::ProjectInfo* project = f.Project ? &kProject : nullptr;
    const NamespaceKeySnapshot* key = f.NamespaceKey ? &ns : nullptr;
    std::string data;
    if (f.RetainedClear) {
      data = Must(f.Version == 2 ? SealRetainedClearV2(key, h, a.Roster, a.Sender())
                                 : SealRetainedClearV3(key, h, a.Roster, a.Sender()),
                  "clear");
    } else if (f.Version == 2) {
      data = Must(SealEnvelopeV2(scope, project, key, e, h, a.Roster, a.Sender()), "seal");
    } else {
      data = Must(key != nullptr
                      ? SealNamespaceEnvelopeV3(scope, project, e, h, a.Roster, a.Sender(), *key)
                      : SealEnvelopeV3(scope, project, e, h, a.Roster, a.Sender()),
                  "seal");
    }
    JsonValue req;
    req.Add("op", Str("open"));
    req.Add("version", JsonValue::Uint(f.Version));
    req.Add("envelope_hex", Str(base::HexEncode(data)));
    req.Add("device_id", Str("dev-b"));
    req.Add("wrap_private_hex", Hex(a.Device("dev-b").WrapPrivate));
    req.Add("roster", RosterJSON(a));
    // Without this entry the body key has to come from dev-b's wrapped entry.
    if (key != nullptr) req.Add("namespace_key", KeyJSON(ns));
    const JsonValue answer = RunOracle(req);
    ASSERT_TRUE(answer.Find("ok") && answer.Find("ok")->AsBool()) << Text(answer, "error");

    AuthenticatedEnvelopeV2 ours;
    FakeNamespaceKeys provider;
    provider.Install(ns);
    const OpenedEnvelope opened = (f.Version == 2 ? OpenEnvelopeV2 : OpenEnvelopeV3)(
        data, "dev-b", &provider, a.Roster, a.Device("dev-b").WrapPrivate, &ours);
    ASSERT_FALSE(opened.Err) << opened.Err.Message();
    // The digest is derived from the header AAD, so equality shows that both sides built the same
    // canonical header bytes. It is checked before the skip below because retained clear is signed
    // as well.
    EXPECT_EQ(Text(answer, "evidence_hex"), base::HexEncode(ours.HeaderAADSHA256));
    if (f.RetainedClear) continue;
    EXPECT_EQ(Text(answer, "event_json"), Must(tcf::MarshalEvent(e), "event"));
    EXPECT_EQ(Text(answer, "scope"), scope);
    if (f.Project) {
      const JsonValue* claim = answer.Find("project");
      ASSERT_TRUE(claim != nullptr);
      EXPECT_EQ(Text(*claim, "remoteIdentity"), kProject.ID);
    }
    EXPECT_EQ(Text(answer, "body_encoding"),
              f.Text.size() < 1000 ? "raw" : (f.Version == 2 ? "gzip" : "zstd"));
    // The wrap list, in the order the oracle found it, and what the signature covers.
    std::vector<std::string> wraps;
    // Each item is an array whose first two elements are the recipient's type and ID.
    for (const JsonValue& w : answer.Find("wraps")->Items()) {
      wraps.push_back(w.Items()[0].AsString() + "/" + w.Items()[1].AsString());
    }
    if (f.NamespaceKey) {
      EXPECT_TRUE(wraps.empty());
      // An absent list and an empty one sign differently, so seeing no wraps is not enough; the
      // signature input must hold null.
      EXPECT_EQ(Text(answer, "signed_wraps"), "null");
    } else {
      EXPECT_EQ(wraps, (std::vector<std::string>{"device/dev-a", "device/dev-b", "device/dev-c",
                                                 "recovery/account-recovery"}));
      EXPECT_EQ(Text(answer, "signed_wraps"), "list");
    }
  }
}

TEST(EnvelopeOracle, WeOpenWhatTheOracleSeals) {
  const Account a = NewAccount({"dev-a", "dev-b", "dev-c"});
  const NamespaceKeySnapshot ns = NamespaceKeyOf(a);
  FakeNamespaceKeys provider;
  provider.Install(ns);
  for (const Form& f : Forms()) {
    SCOPED_TRACE(std::string(f.Name) + " v" + std::to_string(f.Version));
    const tcf::Event e = NewEvent(a, f.Text, "topic/x");
    const std::string lane = f.RetainedClear || f.Text.size() > 1000 ? "retained" : "live";
    std::string scope = f.NamespaceKey ? tcf::kScopeNamespace
                                       : (f.Project ? tcf::kScopeProject : tcf::kScopeGlobal);
    JsonValue req;
    req.Add("op", Str("seal"));
    req.Add("version", JsonValue::Uint(f.Version));
    // Sent as a string, not as nested JSON, so the event's exact bytes survive the encoding of the
    // request.
    req.Add("event_json", Str(Must(tcf::MarshalEvent(e), "event")));
    req.Add("scope", Str(scope));
    if (f.Project) {
      JsonValue claim;
      claim.Add("id", Str(kProject.ID));
      claim.Add("vcs", Str(kProject.VCS));
      claim.Add("remoteIdentity", Str(kProject.ID));
      req.Add("project", std::move(claim));
    }
    req.Add("kind", Str("memory"));
    req.Add("namespace_id", Str(f.NamespaceKey ? kNamespaceID : ""));
    req.Add("wire_event_id", Str(e.EventID));
    req.Add("lane", Str(lane));
    // The kind, sequence, barrier and tree head sent here must match what the header helpers
    // produce, because the whole header is compared after opening.
    req.Add("sequence", JsonValue::Uint(9));
    req.Add("barrier_hex", Hex(a.Barrier));
    req.Add("tree_head_hex", Hex(a.TreeHead));
    req.Add("retained_clear", JsonValue::Bool(f.RetainedClear));
    req.Add("roster", RosterJSON(a));
    if (f.NamespaceKey) req.Add("namespace_key", KeyJSON(ns));
    // The first 32 bytes of the Ed25519 private key are its seed; the signing key ID is sent
    // beside it.
    req.Add("signing_seed_hex", Hex(std::span<const uint8_t>(a.Sender().SigningPrivate).first(32)));
    req.Add("signing_key_id_hex", Hex(a.Sender().SigningKeyID));
    const JsonValue answer = RunOracle(req);
    ASSERT_TRUE(answer.Find("ok") && answer.Find("ok")->AsBool()) << Text(answer, "error");
    const std::string data = Unhex(Text(answer, "envelope_hex"));
    EXPECT_EQ(IsEnvelopeV3(data), f.Version == 3);

    // Two devices open the same envelope, each through its own wrapped entry. The null last
    // argument means no authenticated record is wanted.
    for (const std::string device : {"dev-a", "dev-c"}) {
      SCOPED_TRACE(device);
      const OpenedEnvelope got = (f.Version == 2 ? OpenEnvelopeV2 : OpenEnvelopeV3)(
          data, device, &provider, a.Roster, a.Device(device).WrapPrivate, nullptr);
      ASSERT_FALSE(got.Err) << got.Err.Message();
      // The oracle built the header from the Part's rules; ours agrees field by field.
      EventHeaderV2 want = f.RetainedClear ? RetainedClearHeaderFor(a, e) : HeaderFor(a, e, lane);
      if (f.NamespaceKey) UseNamespaceKey(want, ns);
      ASSERT_TRUE(got.Header.has_value());
      EXPECT_EQ(*got.Header, want);
      if (f.RetainedClear) continue;
      EXPECT_EQ(Must(tcf::MarshalEvent(got.Body.Event), "event"),
                Must(tcf::MarshalEvent(e), "event"));
      EXPECT_EQ(got.Body.EnvScope, scope);
      EXPECT_EQ(got.Body.EnvProject.has_value(), f.Project);
    }
  }
}

TEST(EnvelopeOracle, LegacyEnvelopesBothWays) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  const project::ProjectInfo project{"codehost/team/app", "/home/u/app", "git", true};
  // Nine bytes stay uncompressed and 9000 are gzipped, one on each side of the 4096-byte
  // threshold.
  for (const std::string& text : {std::string("short <&>"), std::string(9000, 'l')}) {
    SCOPED_TRACE(text.size());
    const tcf::Event e = NewEvent(a, text);
    const std::string event = Must(tcf::MarshalEvent(e), "event");
    // Ours, opened by the oracle.
    std::vector<Recipient> recipients;
    // Only devices are listed; this form is given no recovery recipient.
    for (const std::string& id : a.DeviceIds) recipients.push_back({id, a.Device(id).WrapPublic});
    const std::string data =
        Must(SealEnvelopeWithLevel(tcf::kScopeProject, &project, recipients, 6, e), "seal");
    JsonValue open;
    open.Add("op", Str("open1"));
    open.Add("envelope_hex", Str(base::HexEncode(data)));
    open.Add("device_id", Str("dev-b"));
    open.Add("wrap_private_hex", Hex(a.Device("dev-b").WrapPrivate));
    const JsonValue opened = RunOracle(open);
    ASSERT_TRUE(opened.Find("ok") && opened.Find("ok")->AsBool()) << Text(opened, "error");
    EXPECT_EQ(Text(opened, "scope"), "project");
    // Unlike the signed claim, the legacy envelope carries the project's local path and ephemeral
    // flag.
    EXPECT_EQ(Text(*opened.Find("project"), "path"), project.Path);
    EXPECT_TRUE(opened.Find("project")->Find("ephemeral")->AsBool());
    EXPECT_EQ(Text(*opened.Find("event"), "hash"), e.Hash);
    // An uncompressed legacy body is marked by an empty encoding, where the signed envelopes say
    // raw.
    EXPECT_EQ(Text(opened, "enc"), text.size() > 4096 ? "gzip" : "");
    // The oracle's, opened by us.
    JsonValue seal;
    seal.Add("op", Str("seal1"));
    seal.Add("event_json", Str(event));
    seal.Add("scope", Str(tcf::kScopeProject));
    JsonValue p;
    p.Add("id", Str(project.ID));
    p.Add("path", Str(project.Path));
    p.Add("vcs", Str(project.VCS));
    p.Add("ephemeral", JsonValue::Bool(true));
    seal.Add("project", std::move(p));
    JsonValue list = JsonValue::Array();
    for (const Recipient& r : recipients) {
      JsonValue j;
      j.Add("device_id", Str(r.DeviceID));
      j.Add("pub_hex", Hex(r.PubKey));
      list.Append(std::move(j));
    }
    seal.Add("recipients", std::move(list));
    const JsonValue sealed = RunOracle(seal);
    ASSERT_TRUE(sealed.Find("ok") && sealed.Find("ok")->AsBool()) << Text(sealed, "error");
    // Opened as dev-a, while the other direction used dev-b, so both recipients' entries are
    // exercised.
    auto got =
        OpenEnvelope(Unhex(Text(sealed, "envelope_hex")), "dev-a", a.Device("dev-a").WrapPrivate);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Must(tcf::MarshalEvent(got->Event), "event"), event);
    EXPECT_EQ(got->Scope, "project");
    EXPECT_EQ(got->Project, project);
  }
}

}  // namespace
}  // namespace torvelin::remote::wire
