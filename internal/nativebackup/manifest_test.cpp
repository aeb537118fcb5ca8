/*
 * Checks manifest signing, the key file and the reading and writing of manifest.json. The MAC is
 * compared with a Python program that rebuilds the signed text from hex-encoded cases, so both
 * sides must agree byte for byte. One shared sample manifest, which its helper builds afresh for
 * the caller, is then edited to see which changes alter the MAC and which errors verification
 * returns. The key and crash tests work on real directories; they replace system calls in child
 * processes to stop or kill a signer at a chosen point, and the parent then examines what is left
 * on disk.
 */
#include "internal/nativebackup/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/snapshot_test_util.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/platform/sys_calls.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::nativebackup {
namespace {

using testutil::DataDir;
using testutil::RunChild;
using torvelin::testing::ReadFileOrDie;

// Gives a predictable key whose bytes count up from the seed: KeyOf(1) starts 01 02 03, and the
// cast wraps past 255. Neighbouring seeds differ in every position, so KeyOf(7) and KeyOf(8) are
// different keys with different ids.
ManifestKey KeyOf(std::uint8_t seed) {
  ManifestKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

std::string Sha(std::string_view s) { return base::Sha256Hex(s); }

// ---- The MAC against an independent implementation ---------------------------------------------

std::string Hex(std::string_view s) { return base::HexEncode(s); }

// One case of the oracle file: every text hex-encoded, so that invalid UTF-8 travels intact.
std::string OracleCase(const ManifestKey& key, const Manifest& m) {
  // The whole case must stay on one line because the oracle parses its input line by line. Hex
  // text needs no JSON escaping, so plain concatenation is enough. The time travels as seconds and
  // nanoseconds without its zone offset, which leaves the oracle to print UTC. Lists go out in the
  // order the manifest holds them; sorting is left to the oracle, so that it is checked too.
  std::string out = "{\"key\":\"" + base::HexEncode(std::span<const std::uint8_t>(key)) +
                    "\",\"sec\":" + std::to_string(m.CreatedAt.UnixSeconds()) +
                    ",\"nsec\":" + std::to_string(m.CreatedAt.Nanosecond()) + ",\"version\":\"" +
                    Hex(m.TorvelinVersion) + "\",\"agents\":[";
  for (size_t i = 0; i < m.Agents.size(); ++i) {
    const AgentManifest& a = m.Agents[i];
    if (i > 0) out += ",";
    out += "{\"name\":\"" + Hex(a.Name) + "\",\"sourceRoots\":[";
    for (size_t j = 0; j < a.SourceRoots.size(); ++j) {
      out += (j > 0 ? ",\"" : "\"") + Hex(a.SourceRoots[j]) + "\"";
    }
    out += "],\"roots\":[";
    for (size_t j = 0; j < a.Roots.size(); ++j) {
      // The explicit std::string makes the first operand an object, since two string literals
      // cannot be joined with +. Bytes is written as a bare number, which Python reads at full
      // 64-bit precision.
      out += std::string(j > 0 ? "," : "") + "{\"path\":\"" + Hex(a.Roots[j].Path) +
             "\",\"bytes\":" + std::to_string(a.Roots[j].Bytes) + ",\"sha256\":\"" +
             Hex(a.Roots[j].SHA256) + "\"}";
    }
    out += "],\"skipped\":[";
    for (size_t j = 0; j < a.Skipped.size(); ++j) {
      out += std::string(j > 0 ? "," : "") + "{\"path\":\"" + Hex(a.Skipped[j].Path) +
             "\",\"reason\":\"" + Hex(a.Skipped[j].Reason) + "\"}";
    }
    out += "]}";
  }
  return out + "]}";
}

// The projection and MAC written from the rules alone: byte-order sorting, the escaping table
// (each byte outside valid UTF-8 as \ufffd), UTC time with trimmed fraction, null for empty lists.
constexpr char kOracle[] = R"PY(
import hashlib, hmac, json, sys, datetime

def seq_len(b, i):
    if b[i] < 0x80:
        return 1
    for n in (2, 3, 4):
        part = b[i:i + n]
        if len(part) == n:
            try:
                if len(part.decode('utf-8')) == 1:
                    return n
            except UnicodeDecodeError:
                pass
    return 0

SHORT = {8: '\\b', 9: '\\t', 10: '\\n', 12: '\\f', 13: '\\r', 34: '\\"', 92: '\\\\'}

def esc(b):
    out, i = ['"'], 0
    while i < len(b):
        n = seq_len(b, i)
        if n == 0:
            out.append('\\ufffd')
            i += 1
            continue
        ch = b[i:i + n].decode('utf-8')
        i += n
        o = ord(ch)
        if o in SHORT:
            out.append(SHORT[o])
        elif o < 0x20 or ch in '<>&' or o in (0x2028, 0x2029):
            out.append('\\u%04x' % o)
        else:
            out.append(ch)
    return ''.join(out) + '"'

def h(s):
    return bytes.fromhex(s)

def entry(e):
    return '{"path":%s,"bytes":%d,"sha256":%s}' % (esc(h(e['path'])), e['bytes'], esc(h(e['sha256'])))

def skip(s):
    return '{"path":%s,"reason":%s}' % (esc(h(s['path'])), esc(h(s['reason'])))

def agent(a):
    out = '{"name":' + esc(h(a['name']))
    roots = sorted(h(r) for r in a['sourceRoots'])
    if roots:
        out += ',"sourceRoots":[' + ','.join(esc(r) for r in roots) + ']'
    files = sorted(a['roots'], key=lambda e: h(e['path']))
    out += ',"roots":' + ('[' + ','.join(entry(e) for e in files) + ']' if files else 'null')
    skipped = sorted(a['skipped'], key=lambda s: h(s['path']))
    if skipped:
        out += ',"skipped":[' + ','.join(skip(s) for s in skipped) + ']'
    return out + '}'

def created(sec, nsec):
    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=sec)
    text = t.strftime('%Y-%m-%dT%H:%M:%S')
    if nsec:
        text += '.' + ('%09d' % nsec).rstrip('0')
    return text + 'Z'

for line in open(sys.argv[1]):
    c = json.loads(line)
    agents = sorted(c['agents'], key=lambda a: h(a['name']))
    proj = '{"schemaVersion":2,"createdAt":%s,"torvelinVersion":%s,"agents":%s}' % (
        esc(created(c['sec'], c['nsec']).encode()), esc(h(c['version'])),
        '[' + ','.join(agent(a) for a in agents) + ']' if agents else 'null')
    data = proj.encode('utf-8')
    mac = hmac.new(h(c['key']), b'torvelin/native-manifest/v2\x00' + data, hashlib.sha256)
    print(mac.hexdigest(), data.hex())
)PY";

// Runs both implementations over the same manifests. The projection is compared before the MAC, so
// a failure shows the differing text and not just two unequal digests. The cases cover ordering,
// escaping, invalid UTF-8, time zones and empty lists.
TEST(ManifestMAC, MatchesAnIndependentImplementation) {
  struct Case {
    std::string Name;
    ManifestKey Key;
    Manifest Body;
  };
  // Sets the fields the cases share; agents stay empty until a case fills them in.
  auto base_manifest = [](base::Time t) {
    Manifest m;
    m.SchemaVersion = 2;
    m.CreatedAt = t;
    m.TorvelinVersion = "v0.1.0";
    return m;
  };
  std::vector<Case> cases;
  {
    // Agents, roots, entries and skips in no order; upper case sorts before lower case.
    Manifest m = base_manifest(base::Time::Unix(1767225600, 5));
    // The expected agent order is Beta, alpha, zeta, because 'B' is 0x42 and 'a' is 0x61. The same
    // rule puts Beta/B/B before Beta/B/b. Within zeta the source roots, entries and skips are each
    // listed backwards, so leaving out any one of those sorts changes the projection.
    m.Agents = {
        AgentManifest{
            "zeta",
            {"/z/b", "/z/a"},
            {{"zeta/z/b/2", 2, Sha("2")}, {"zeta/z/a/1", 1, Sha("1")}},
            {{"zeta/z/b/s", "/z/b/s: open: denied"}, {"zeta/z/a/s", "/z/a/s: read: eof"}}},
        AgentManifest{"alpha", {"/home/u/.alpha"}, {{"alpha/home/u/.alpha/x", 0, Sha("")}}, {}},
        AgentManifest{
            "Beta", {"/B"}, {{"Beta/B/b", 3, Sha("abc")}, {"Beta/B/B", 4, Sha("abcd")}}, {}},
    };
    cases.push_back({"orders", KeyOf(1), m});
  }
  {
    // The escaping table: HTML characters, quotes, controls, line separators, non-ASCII.
    Manifest m = base_manifest(base::Time::Unix(1767225600, 0));
    m.TorvelinVersion = "v1 <beta> & \"q\" \\ \u2028\u2029";
    m.Agents = {
        AgentManifest{"codex",
                      {"/r&d/<x>"},
                      {{"codex/r&d/<x>/a\tb\nc\rd\be\ff\x01\x1f\x7f", 7, Sha("7")},
                       {"codex/r&d/<x>/caf\u00e9 \U0001F600", 8, Sha("8")}},
                      {{"codex/r&d/<x>/\u2028", "/r&d/<x>/\u2028: read: \"bad\" \\ <eof>"}}}};
    cases.push_back({"escapes", KeyOf(2), m});
  }
  {
    // Bytes outside valid UTF-8: lone bytes, truncated, surrogate, overlong and too large forms.
    Manifest m = base_manifest(base::Time::Unix(1767225600, 100));
    m.TorvelinVersion = "v\xff";
    m.Agents = {AgentManifest{"a\xe2\x82",
                              {"/x\xed\xa0\x80"},
                              {{"a\xe2\x82/x\xed\xa0\x80/\xc0\xaf", 1, Sha("1")},
                               {"a\xe2\x82/x\xed\xa0\x80/\xf4\x90\x80\x80z", 2, Sha("2")}},
                              {{"a\xe2\x82/x\xed\xa0\x80/\xfe", "reason \x80"}}}};
    cases.push_back({"invalid utf-8", KeyOf(3), m});
  }
  {
    // A time held with a zone offset is projected in UTC; trailing fraction zeros are dropped.
    Manifest m = base_manifest(base::Time::Unix(1767225600, 120000000, 2 * 3600));
    // The sizes are the largest 64-bit value and -1. The projection has to print both exactly, as
    // it does not judge whether a size makes sense.
    m.Agents = {AgentManifest{"codex", {"/c"}, {{"codex/c/f", INT64_MAX, Sha("x")}}, {}},
                AgentManifest{"claude-code", {"/"}, {{"claude-code/etc/f", -1, Sha("y")}}, {}}};
    cases.push_back({"zone offset", KeyOf(4), m});
  }
  {
    // Empty lists: no agents is null; an agent with nothing copied has null roots.
    cases.push_back({"no agents", KeyOf(5), base_manifest(base::Time::Unix(0, 0))});
    // Nine nines leave nothing to trim from the fraction, and the offset of minus five and a half
    // hours checks a zone that is not a whole number of hours.
    Manifest m = base_manifest(base::Time::Unix(1767225600, 999999999, -(5 * 3600 + 1800)));
    // Empty lists are treated differently by field: hermes leaves out sourceRoots altogether but
    // still shows "roots":null, and kilo leaves out skipped.
    m.Agents = {
        AgentManifest{"hermes", {}, {}, {{"hermes/h/s", "/h/s: unsafe non-regular source"}}},
        AgentManifest{"kilo", {"/k"}, {}, {}}};
    cases.push_back({"empty roots", KeyOf(6), m});
  }

  torvelin::testing::TempDir tmp;
  {
    // The enclosing block closes this stream, and so flushes it, before Python opens the file. The
    // script's stream is a temporary that closes at the end of its own statement.
    std::ofstream in(tmp.Join("cases.jsonl"), std::ios::binary);
    for (const Case& c : cases) in << OracleCase(c.Key, c.Body) << "\n";
    std::ofstream(tmp.Join("oracle.py")) << kOracle;
  }
  std::string out;
  ASSERT_EQ(torvelin::testing::RunCommand(
                "/usr/bin/python3 " + tmp.Join("oracle.py") + " " + tmp.Join("cases.jsonl"), &out),
            0)
      << out;
  // The oracle prints one line per case in input order, holding the MAC and then the projection in
  // hex. Neither contains spaces, so reading two words per case keeps the output in step with the
  // list.
  std::istringstream lines(out);
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string want_mac, want_projection;
    ASSERT_TRUE(lines >> want_mac >> want_projection);
    auto projection = CanonicalManifestProjection(c.Body);
    ASSERT_TRUE(projection) << projection.error().Message();
    auto want_bytes = base::HexDecode(want_projection);
    ASSERT_TRUE(want_bytes);
    EXPECT_EQ(*projection, std::string(want_bytes->begin(), want_bytes->end()));
    // A base::Error converts to true on failure, so ASSERT_FALSE means that signing succeeded.
    // Signing fills in Auth on the case itself, which is why the loop takes the cases by non-const
    // reference.
    ASSERT_FALSE(SignManifest(c.Body, c.Key));
    EXPECT_EQ(c.Body.Auth.MAC, want_mac);
    // The key id is the SHA-256 of the raw key bytes, so it names the key without containing it.
    EXPECT_EQ(c.Body.Auth.KeyID, base::Sha256Hex(std::span<const std::uint8_t>(c.Key)));
    EXPECT_EQ(c.Body.Auth.Algorithm, "HMAC-SHA256");
    EXPECT_FALSE(VerifyManifest(c.Body, c.Key));
  }
}

// ---- Signing and verification -------------------------------------------------------------------

Manifest SampleManifest() {
  // Later tests index into this shape: two source roots, two entries and one skip in the first
  // agent, and one source root in the second. Removing an element would put those edits out of
  // range. The second agent has no entries, which also exercises empty roots.
  Manifest m;
  m.SchemaVersion = 2;
  m.CreatedAt = base::Time::Unix(1767225600, 42);
  m.TorvelinVersion = "v0.1.0";
  m.Agents = {AgentManifest{
                  "codex",
                  {"/home/u/.codex", "/home/u/.config/codex"},
                  {{"codex/home/u/.codex/a", 1, Sha("a")}, {"codex/home/u/.codex/b", 2, Sha("bb")}},
                  {{"codex/home/u/.codex/s", "/home/u/.codex/s: open: denied"}}},
              AgentManifest{"claude-code", {"/home/u/.claude"}, {}, {}}};
  return m;
}

// Applies one change to a fresh sample, signs it again and compares the MAC with the first one.
// Reordering or restating the same facts must keep the MAC, while a change of content, down to one
// nanosecond, must alter it.
TEST(ManifestMAC, CoversContentNotOrder) {
  const ManifestKey key = KeyOf(9);
  Manifest signed_manifest = SampleManifest();
  ASSERT_FALSE(SignManifest(signed_manifest, key));
  const std::string mac = signed_manifest.Auth.MAC;

  struct Change {
    const char* Name;
    std::function<void(Manifest&)> Apply;
    bool SameMac;
  };
  const Change changes[] = {
      {"agents reordered", [](Manifest& m) { std::swap(m.Agents[0], m.Agents[1]); }, true},
      {"roots reordered",
       [](Manifest& m) { std::swap(m.Agents[0].SourceRoots[0], m.Agents[0].SourceRoots[1]); },
       true},
      {"entries reordered",
       [](Manifest& m) { std::swap(m.Agents[0].Roots[0], m.Agents[0].Roots[1]); }, true},
      {"zone offset of the same instant",
       [](Manifest& m) { m.CreatedAt = m.CreatedAt.In(-8 * 3600); }, true},
      {"auth replaced", [](Manifest& m) { m.Auth = {}; }, true},
      {"schema version 0 in the record", [](Manifest& m) { m.SchemaVersion = 0; }, true},
      {"path byte", [](Manifest& m) { m.Agents[0].Roots[0].Path.back() = 'c'; }, false},
      {"size", [](Manifest& m) { m.Agents[0].Roots[0].Bytes = 3; }, false},
      {"digest", [](Manifest& m) { m.Agents[0].Roots[0].SHA256 = Sha("z"); }, false},
      {"reason", [](Manifest& m) { m.Agents[0].Skipped[0].Reason += "!"; }, false},
      {"name", [](Manifest& m) { m.Agents[1].Name = "claude"; }, false},
      {"source root", [](Manifest& m) { m.Agents[1].SourceRoots[0] += "x"; }, false},
      {"version", [](Manifest& m) { m.TorvelinVersion = "v0.1.1"; }, false},
      {"time by a nanosecond",
       [](Manifest& m) { m.CreatedAt = m.CreatedAt.Add(base::Duration(1)); }, false},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.Name);
    Manifest m = SampleManifest();
    c.Apply(m);
    // The projection sorts its lists, and this copy shows that the sorting is not done on the
    // caller's manifest.
    Manifest copy = m;
    auto projection = CanonicalManifestProjection(m);
    ASSERT_TRUE(projection);
    EXPECT_EQ(m, copy) << "the projection changed the caller's manifest";
    // Signing refuses a manifest whose version is 0, so the version is restored for the change
    // that clears it. That change has already shown, just above, that the projection itself
    // accepts version 0.
    m.SchemaVersion = 2;
    ASSERT_FALSE(SignManifest(m, key));
    EXPECT_EQ(m.Auth.MAC == mac, c.SameMac);
  }
}

// A decoded file may hold an empty list where another has null or no field at all. Both must give
// the same signed text, or rewriting a manifest in the other form would break its MAC.
TEST(ManifestMAC, EmptyListsInTheFileProjectAsAbsent) {
  const std::string with_empty =
      R"({"schemaVersion":2,"createdAt":"2026-01-01T00:00:00Z","torvelinVersion":"v",)"
      R"("agents":[{"name":"a","sourceRoots":[],"roots":[],"skipped":[]}],"auth":{}})";
  const std::string without =
      R"({"schemaVersion":2,"createdAt":"2026-01-01T00:00:00Z","torvelinVersion":"v",)"
      R"("agents":[{"name":"a","roots":null}],"auth":{}})";
  Manifest a, b;
  ASSERT_FALSE(base::DecodeJson(with_empty, &a));
  ASSERT_FALSE(base::DecodeJson(without, &b));
  auto pa = CanonicalManifestProjection(a);
  auto pb = CanonicalManifestProjection(b);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(*pa, *pb);
  // The roots field stays as null while an empty sourceRoots disappears, so the two fields cannot
  // share one rule for empty lists.
  EXPECT_NE(pa->find(R"("roots":null)"), std::string::npos) << *pa;
  EXPECT_EQ(pa->find("sourceRoots"), std::string::npos) << *pa;
}

// Starts from one correctly signed manifest and damages a copy in one way per case. The expected
// errors separate three stages: the form of the record, the key it names, and the MAC itself.
TEST(ManifestMAC, VerificationRefusals) {
  const ManifestKey key = KeyOf(7);
  Manifest good = SampleManifest();
  ASSERT_FALSE(SignManifest(good, key));

  struct Case {
    const char* Name;
    std::function<void(Manifest&)> Apply;
    base::Error Want;  // empty: verifies
  };
  auto upper = [](std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // The MAC is compared by value, so upper-case hex still verifies, while the key id and the
  // algorithm are compared as exact text. Cutting the MAC to 62 digits leaves valid hex for 31
  // bytes, which must fail on length and not only on decoding.
  const Case cases[] = {
      {"upper-case mac verifies", [&](Manifest& m) { m.Auth.MAC = upper(m.Auth.MAC); }, {}},
      {"schema version 1", [](Manifest& m) { m.SchemaVersion = 1; },
       ErrAuthenticatedManifestRequired},
      {"unsigned",
       [](Manifest& m) {
         m.SchemaVersion = 0;
         m.Auth = {};
       },
       ErrAuthenticatedManifestRequired},
      {"algorithm in lower case", [](Manifest& m) { m.Auth.Algorithm = "hmac-sha256"; },
       ErrAuthenticatedManifestRequired},
      {"upper-case key id", [&](Manifest& m) { m.Auth.KeyID = upper(m.Auth.KeyID); },
       ErrManifestKeyIDMismatch},
      {"another key's id", [](Manifest& m) { m.Auth.KeyID = ManifestKeyID(KeyOf(8)); },
       ErrManifestKeyIDMismatch},
      {"mac not hex", [](Manifest& m) { m.Auth.MAC.back() = 'g'; },
       ErrManifestAuthenticationFailed},
      {"mac too short", [](Manifest& m) { m.Auth.MAC.resize(62); },
       ErrManifestAuthenticationFailed},
      {"mac one bit off", [](Manifest& m) { m.Auth.MAC[0] = m.Auth.MAC[0] == '0' ? '1' : '0'; },
       ErrManifestAuthenticationFailed},
      {"content edited", [](Manifest& m) { m.Agents[0].Roots[1].Bytes = 5; },
       ErrManifestAuthenticationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Copying afresh keeps one case's damage out of the next.
    Manifest m = good;
    c.Apply(m);
    base::Error err = VerifyManifest(m, key);
    if (c.Want) {
      EXPECT_EQ(err, c.Want) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }

  // A refused signing must also leave Auth empty, so that a caller cannot mistake the record for a
  // signed one.
  Manifest unsigned_manifest = SampleManifest();
  unsigned_manifest.SchemaVersion = 0;
  EXPECT_EQ(SignManifest(unsigned_manifest, key), ErrManifestV2Required);
  EXPECT_EQ(unsigned_manifest.Auth, ManifestAuth{});
}

// ---- The key file ------------------------------------------------------------------------------

mode_t ModeOf(const std::string& path) {
  // lstat looks at the name itself and not at a link's target. The mask keeps the permission,
  // set-id and sticky bits. A missing file gives 0, which matches none of the modes the tests
  // expect.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool Exists(const std::string& path) {
  // Because lstat does not follow links, a dangling symbolic link counts as existing.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The key path is found by cleaning the snapshot path, going up two levels and entering keys. The
// trailing slash in the first path must not count as a level: manual-20260101 and backups are
// removed, leaving /home/u/.torvelin. A relative path stays relative here; LoadManifestKey makes
// it absolute later.
TEST(ManifestKey, DefaultLocationIsTheDataDirectorysKeysFolder) {
  EXPECT_EQ(ManifestKeyPathForBackupDir("/home/u/.torvelin/backups/manual-20260101/"),
            "/home/u/.torvelin/keys/native-manifest-hmac-v2");
  EXPECT_EQ(ManifestKeyPathForBackupDir("rel/backups/x"), "rel/keys/native-manifest-hmac-v2");
}

TEST(ManifestKey, FirstSigningCreatesItPrivateAndVerifyingCreatesNothing) {
  DataDir data;
  const std::string snapshot = data.Backups() + "/manual-1";
  testutil::MkdirAll(snapshot);
  Manifest m = SampleManifest();

  // Without a key nothing verifies and nothing is created, not even the keys folder.
  base::Error err = VerifyManifestWithKeyPath(data.KeyPath(), m);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
  EXPECT_FALSE(Exists(data.Data() + "/keys"));
  // With the folder missing, the earlier attempt could not open the directory. This one gets as
  // far as looking for the key itself, and must report the same kind of error and again create
  // nothing.
  testutil::MkdirAll(data.Data() + "/keys");
  err = VerifyManifestWithKeyPath(data.KeyPath(), m);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
  EXPECT_FALSE(Exists(data.KeyPath()));
  // Signing must be able to create the folder too. rmdir succeeds only on an empty directory, so
  // this also shows that the failed verification left no temporary file.
  ASSERT_EQ(::rmdir((data.Data() + "/keys").c_str()), 0);

  ASSERT_FALSE(SignDefaultManifest(m, snapshot));
  EXPECT_EQ(ModeOf(data.Data() + "/keys"), 0700u);
  EXPECT_EQ(ModeOf(data.KeyPath()), 0600u);
  const std::string raw = ReadFileOrDie(data.KeyPath());
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(m.Auth.KeyID, Sha(raw));
  // The exact listing shows that the temporary file was renamed into place and not left beside the
  // key.
  EXPECT_EQ(testutil::List(data.Data() + "/keys"),
            std::vector<std::string>{"native-manifest-hmac-v2"});
  EXPECT_FALSE(VerifyManifestWithKeyPath(data.KeyPath(), m));

  // Later signings use the same key.
  Manifest again = SampleManifest();
  ASSERT_FALSE(SignDefaultManifest(again, snapshot));
  // The MAC depends on nothing but the key and the content, so equal Auth values mean the second
  // signing read the existing key and did not make another.
  EXPECT_EQ(again.Auth, m.Auth);
  EXPECT_EQ(ReadFileOrDie(data.KeyPath()), raw);
}

// ReadKey reports a wrong size as ErrInvalidManifestKey, and LoadManifestKey creates a key only
// after ErrNotExist. A damaged key therefore stops signing as well as verifying. Replacing it
// would leave earlier snapshots signed with a key that no longer exists.
TEST(ManifestKey, DamagedKeyIsRefusedAndLeftAlone) {
  struct Case {
    const char* Name;
    std::string Bytes;
    mode_t Mode;
    bool SecondLink;
    base::Error Want;  // empty: any refusal of the private file checks
  };
  // The last two cases hold a full 32 bytes, so the size check cannot be what refuses them; the
  // mode and the extra link must be.
  const Case cases[] = {
      {"31 bytes", std::string(31, 'k'), 0600, false, ErrInvalidManifestKey},
      {"33 bytes", std::string(33, 'k'), 0600, false, ErrInvalidManifestKey},
      {"empty", "", 0600, false, ErrInvalidManifestKey},
      {"readable by others", std::string(32, 'k'), 0644, false, {}},
      {"a second hard link", std::string(32, 'k'), 0600, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    DataDir data;
    testutil::WriteFile(data.KeyPath(), c.Bytes, c.Mode);
    const std::string link = data.Data() + "/other-name";
    if (c.SecondLink) {
      ASSERT_EQ(::link(data.KeyPath().c_str(), link.c_str()), 0);
    }
    const std::string snapshot = data.Backups() + "/manual-1";
    testutil::MkdirAll(snapshot);

    Manifest m = SampleManifest();
    base::Error sign = SignDefaultManifest(m, snapshot);
    base::Error verify = VerifyManifestWithKeyPath(data.KeyPath(), SampleManifest());
    for (const base::Error& err : {sign, verify}) {
      ASSERT_TRUE(err);
      if (c.Want) {
        EXPECT_EQ(err, c.Want) << err.Message();
      }
    }
    EXPECT_EQ(m.Auth, ManifestAuth{});
    // Content, mode and directory listing are all compared, since a repair of the mode or a stray
    // temporary file would also break the promise to leave the key alone.
    EXPECT_EQ(ReadFileOrDie(data.KeyPath()), c.Bytes);
    EXPECT_EQ(ModeOf(data.KeyPath()), c.Mode);
    EXPECT_EQ(testutil::List(data.Data() + "/keys"),
              std::vector<std::string>{"native-manifest-hmac-v2"});
    if (c.SecondLink) {
      EXPECT_TRUE(Exists(link));
    }
  }
}

// Calls `at_install` in place of the no-replace rename that installs the key file (other renames
// run as usual).
class KeyInstallHook : public platform::SysCalls {
 public:
  explicit KeyInstallHook(std::function<int(int, const char*, int, const char*, unsigned)> at)
      : at_(std::move(at)) {}
  int Renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override {
    // The match is on the destination name, so the hook catches the key's install but lets renames
    // to other names, such as manifest.json, reach the real call.
    if (std::string_view(to) == kManifestKeyFileName) return at_(from_dir, from, to_dir, to, flags);
    return SysCalls::Renameat2(from_dir, from, to_dir, to, flags);
  }

 private:
  std::function<int(int, const char*, int, const char*, unsigned)> at_;
};

// Differs from 0 and from the failure codes 1 and 2, so a child that ends some other way is not
// taken for one that signed.
constexpr int kChildSigned = 10;

// Forces the race that CreateKey must settle. Both children stop just before installing their own
// key, the parent releases them together, and one rename wins. The loser must read back the
// winner's key and sign with that, or its snapshot would fail verification at the end.
TEST(ManifestKey, TwoProcessesSigningFirstEndWithOneKey) {
  TORVELIN_TEST_ALONE();
  DataDir data;
  testutil::SnapshotBuilder a(data.Backups(), "manual-a");
  testutil::SnapshotBuilder b(data.Backups(), "manual-b");
  a.AddFile("codex", "/home/u/.codex", "config.toml", "model = 1\n");
  b.AddFile("claude-code", "/home/u/.claude", "settings.json", "{}");

  // Both children have written their fresh key into a temporary file before either installs it.
  int arrived[2], go[2];
  ASSERT_EQ(::pipe(arrived), 0);
  ASSERT_EQ(::pipe(go), 0);
  testutil::SnapshotBuilder* builders[2] = {&a, &b};
  auto child = [&](int i) {
    testutil::SnapshotBuilder& s = *builders[i];
    {
      // Set inside the child after the fork, so the parent's system calls are untouched.
      platform::testing::SetSysCalls(std::make_shared<KeyInstallHook>(
          [&](int fd, const char* from, int to_fd, const char* to, unsigned flags) {
            char c = 'x';
            // Tells the parent that this child's temporary key is ready, then blocks until the
            // parent writes to the other pipe. Each child takes one byte, so the parent's two
            // bytes release both.
            if (::write(arrived[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) return -1;
            // The original flags are passed on, so the kernel decides the winner. The second
            // rename fails because the name exists, and CreateKey counts that as success after
            // removing its temporary file.
            return ::renameat2(fd, from, to_fd, to, flags);
          }));
      if (SignDefaultManifest(s.GetManifest(), s.Dir())) return 1;
      if (WriteManifest(s.Dir(), s.GetManifest())) return 2;
      return kChildSigned;
    }
  };
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = ::torvelin::testing::ForkAlone();
    // _exit skips destructors, which keeps a child from running the cleanup of the DataDir it
    // shares with the parent.
    if (pids[i] == 0) ::_exit(child(i));
  }
  char c;
  // Two bytes mean both children have found no key and prepared their own; releasing them earlier
  // could let one simply read the other's finished key.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(::read(arrived[0], &c, 1), 1);
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kChildSigned) << status;
  }
  for (int fd : {arrived[0], arrived[1], go[0], go[1]}) ::close(fd);

  EXPECT_EQ(testutil::List(data.Data() + "/keys"),
            std::vector<std::string>{"native-manifest-hmac-v2"});
  const base::Context ctx;
  for (const std::string& dir : {a.Dir(), b.Dir()}) {
    SCOPED_TRACE(dir);
    // Both snapshots are checked against the one key on disk, so a signature made with the
    // discarded key would show up here.
    auto m = VerifyAuthenticatedSnapshot(ctx, dir, data.KeyPath(), /*full=*/true);
    EXPECT_TRUE(m) << m.error().Message();
  }
}

// Kills the signer on either side of the rename, the moment at which the key appears under its
// final name. Before it there must be no key; after it the key must be complete, because the data
// was written and synced first.
TEST(ManifestKey, KillDuringCreationLeavesNoKeyOrAGoodOne) {
  struct Case {
    const char* Name;
    bool InstallFirst;  // killed right after the rename instead of right before it
  };
  for (const Case& c : {Case{"between temporary write and install", false},
                        Case{"right after the install", true}}) {
    SCOPED_TRACE(c.Name);
    DataDir data;
    testutil::SnapshotBuilder s(data.Backups(), "manual-1");
    s.AddFile("codex", "/home/u/.codex", "a", "a");
    testutil::ChildEnd end = RunChild([&] {
      platform::testing::SetSysCalls(std::make_shared<KeyInstallHook>(
          [&](int fd, const char* from, int to_fd, const char* to, unsigned flags) {
            // SIGKILL cannot be caught, so CreateKey gets no chance to remove its temporary file.
            // In the first case the rename has not run, and what remains is the state a real crash
            // would leave.
            if (c.InstallFirst) (void)::renameat2(fd, from, to_fd, to, flags);
            ::kill(::getpid(), SIGKILL);
            return -1;
          }));
      (void)SignDefaultManifest(s.GetManifest(), s.Dir());
      return 0;
    });
    // If the hook were not reached, the child would return 0 and this check would fail, so the
    // later ones cannot pass without a kill.
    EXPECT_EQ(end.Signal, SIGKILL);
    if (c.InstallFirst) {
      ASSERT_EQ(ReadFileOrDie(data.KeyPath()).size(), 32u);
      EXPECT_EQ(ModeOf(data.KeyPath()), 0600u);
    } else {
      EXPECT_FALSE(Exists(data.KeyPath()));
    }
    // Whatever the crash left, signing works afterwards and the snapshot verifies.
    s.Seal();
    // In the first case this needs a new key despite whatever the killed process left behind; in
    // the second it uses the installed one.
    auto m = VerifyAuthenticatedSnapshot(base::Context(), s.Dir(), data.KeyPath(), true);
    EXPECT_TRUE(m) << m.error().Message();
  }
}

// ---- Writing and lenient reading ---------------------------------------------------------------

TEST(WriteManifest, WritesTheIndentedFormOwnerOnly) {
  DataDir data;
  testutil::SnapshotBuilder s(data.Backups(), "manual-1");
  Manifest m = SampleManifest();
  // The written text is expected to begin with createdAt, so a version of 0 is left out of the
  // file and not written as a number. Writing needs no signature: auth appears with three empty
  // strings.
  m.SchemaVersion = 0;
  ASSERT_FALSE(WriteManifest(s.Dir(), m));
  const std::string path = s.Dir() + "/manifest.json";
  const std::string text = ReadFileOrDie(path);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_TRUE(text.starts_with("{\n  \"createdAt\": \"2026-01-01T00:00:00.000000042Z\",\n"))
      << text;
  EXPECT_TRUE(
      text.ends_with("\n  \"auth\": {\n    \"algorithm\": \"\",\n    \"keyId\": \"\",\n"
                     "    \"mac\": \"\"\n  }\n}"))
      << text;
  // The file shows the second agent's empty list as [], whereas the signed projection uses null.
  // The two forms are separate, and the MAC does not cover the file's bytes.
  EXPECT_NE(text.find("\"roots\": []"), std::string::npos) << text;
  EXPECT_EQ(testutil::List(s.Dir()), std::vector<std::string>{"manifest.json"});

  auto back = ReadManifest(s.Dir());
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing the whole manifest shows that the 42 nanoseconds, the empty lists and the missing
  // version survive the round trip.
  EXPECT_EQ(*back, m);
}

// Kills the process at the look at the finished temporary file that comes right before it is
// renamed over manifest.json.
class KillBeforeManifestRename : public platform::SysCalls {
 public:
  int Fstatat(int dirfd, const char* name, struct stat* st, int flags) override {
    // The temporary file is recognised by its name prefix. If that prefix or the check before the
    // rename changes, the kill no longer happens, and the test reports it through the missing
    // signal.
    if (std::string_view(name).starts_with(".torvelin-write-")) ::kill(::getpid(), SIGKILL);
    return SysCalls::Fstatat(dirfd, name, st, flags);
  }
};

TEST(WriteManifest, CrashWhileRewritingKeepsTheOldManifestWhole) {
  DataDir data;
  testutil::SnapshotBuilder s(data.Backups(), "pre-restore-1");
  s.AddFile("codex", "/home/u/.codex", "a", "a");
  s.Seal();
  const std::string before = ReadFileOrDie(s.Dir() + "/manifest.json");

  testutil::ChildEnd end = RunChild([&] {
    platform::testing::SetSysCalls(std::make_shared<KillBeforeManifestRename>());
    // The added skip makes the new manifest differ from the old one, so a rewrite that did reach
    // the file would be noticed. The child changes its own copy in memory; the parent's builder
    // stays as it was.
    s.GetManifest().Agents[0].Skipped.push_back({"codex/home/u/.codex/b", "/home/u/.codex/b: x"});
    (void)SignDefaultManifest(s.GetManifest(), s.Dir());
    (void)WriteManifest(s.Dir(), s.GetManifest());
    return 0;
  });
  ASSERT_EQ(end.Signal, SIGKILL);
  // The comparison is byte for byte, so a truncated or partly overwritten manifest fails as surely
  // as a replaced one.
  EXPECT_EQ(ReadFileOrDie(s.Dir() + "/manifest.json"), before);
}

TEST(ReadManifest, LenientButBoundedAndNeverThroughALinkOrPipe) {
  DataDir data;
  const std::string dir = data.Backups() + "/manual-1";
  testutil::MkdirAll(dir);
  const std::string path = dir + "/manifest.json";

  // Field names match without regard to case, unknown fields such as extra and mode are skipped,
  // and the absent torvelinVersion and auth are no error.
  testutil::WriteFile(path,
                      R"({"SCHEMAVERSION":2,"createdAt":"2026-01-01T01:00:00+01:00","extra":[1],)"
                      R"("agents":[{"Name":"codex","roots":[{"path":"p","bytes":1,"sha256":"s",)"
                      R"("mode":420}]}]})");
  auto m = ReadManifest(dir);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->SchemaVersion, 2);
  // The offset from the file is kept: +01:00 reads back as 3600 seconds. Turning the time into UTC
  // is left to the projection.
  EXPECT_EQ(m->CreatedAt.Offset(), 3600);
  ASSERT_EQ(m->Agents.size(), 1u);
  EXPECT_EQ(m->Agents[0].Name, "codex");
  EXPECT_EQ(m->Agents[0].Roots, (std::vector<FileEntry>{{"p", 1, "s"}}));

  std::string big = "{}";
  // Padding with spaces keeps the text valid JSON, so at one byte over the limit the size is the
  // only ground for refusing it.
  big.resize(kMaxManifestBytes + 1, ' ');
  testutil::WriteFile(path, big);
  m = ReadManifest(dir);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrManifestLimitExceeded)) << m.error().Message();
  EXPECT_TRUE(m.error().Message().starts_with("nativebackup: read manifest in " + dir + ": "));

  testutil::WriteFile(path, "{");
  m = ReadManifest(dir);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Message().starts_with("nativebackup: parse manifest in "))
      << m.error().Message();

  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The link's target is a readable, valid manifest, so the refusal has to come from the link and
  // not from the content behind it.
  testutil::WriteFile(data.Tmp().Join("elsewhere.json"), R"({"torvelinVersion":"v9"})");
  ASSERT_EQ(::symlink(data.Tmp().Join("elsewhere.json").c_str(), path.c_str()), 0);
  EXPECT_FALSE(ReadManifest(dir));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A plain read-only open of a pipe blocks until some process opens it for writing, and none does
  // here; a reader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(ReadManifest(dir));  // returns at once rather than waiting for a writer
}

}  // namespace
}  // namespace torvelin::nativebackup
