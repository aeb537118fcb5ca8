/*
 * Tests snapshot verification in layers: strict parsing of manifest text, structural checks on a
 * manifest in memory, then checks of a signed snapshot on disk. The table-driven tests start from
 * a valid manifest or a fresh Fixture, break one thing and compare the refusal by identity or by
 * text. Where a base::Error comes back directly, EXPECT_FALSE means success, because an empty
 * error is false. The last layer also hooks Fstat to change files in the middle of a verification,
 * so those tests must remove the hook before they check results.
 */
#include "internal/nativebackup/verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "internal/base/hash.h"
#include "internal/base/text.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/snapshot_test_util.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/platform/sys_calls.h"

namespace torvelin::nativebackup {
namespace {

using testutil::DataDir;
using testutil::SnapshotBuilder;
using torvelin::testing::ReadFileOrDie;

std::string Sha(std::string_view s) { return base::Sha256Hex(s); }

// lstat reports a link's own mode instead of its target's. The mask keeps the permission and
// special bits, and a failed lookup gives 0, which matches none of the modes expected below.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// ---- Strict reading -----------------------------------------------------------------------------

TEST(StrictManifest, DuplicateKeysTrailingDataAndUnknownFields) {
  struct Case {
    const char* Name;
    std::string Input;
    base::Error Want;      // the refusal by identity, or
    const char* WantText;  // its text ("" with want empty: accepted)
  };
  const Case cases[] = {
      {"empty", "", {}, "unexpected end of JSON input"},
      {"repeated key in an entry", R"({"agents":[{"name":"a","roots":[{"path":"x","path":"y"}]}]})",
       ErrDuplicateManifestKey, ""},
      {"repeated key at the top", R"({"auth":{},"auth":{}})", ErrDuplicateManifestKey, ""},
      {"repeat escaped differently", R"({"a\u0062":1,"ab":2})", ErrDuplicateManifestKey, ""},
      {"keys differing in case", R"({"torvelinVersion":"a","TorvelinVersion":"b"})", {}, ""},
      {"same key in two objects", R"({"agents":[{"name":"a"},{"name":"b"}]})", {}, ""},
      {"white space after", "{}\n\t \r\n", {}, ""},
      {"second value", "{}{}", ErrTrailingManifestData, ""},
      {"stray character", "{} x", ErrTrailingManifestData, ""},
      {"unknown key in an entry",
       R"({"agents":[{"name":"a","roots":[{"path":"x","mode":420}]}]})",
       {},
       "json: unknown field \"mode\""},
      {"syntax", R"({"agents":[}])", {}, "invalid character '}' looking for beginning of value"},
      {"deep arrays",
       std::string(kMaxManifestBytes, '['),
       {},
       "invalid character '[' exceeded max depth"},
      {"deep objects",
       [] {
         std::string s;
         // None of the 20000 objects is closed, so a parser that went on to the end would report
         // truncated input. The expected text shows that it stops at its depth limit instead. The
         // array case above likewise fills the size limit exactly, so depth and not size refuses
         // it.
         for (int i = 0; i < 20000; ++i) s += "{\"a\":";
         return s;
       }(),
       {},
       "invalid character '{' exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto m = ParseManifestStrict(c.Input);
    // Want is tested first because an identity match needs no text. With both Want and WantText
    // empty the input has to parse.
    if (c.Want) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), c.Want) << m.error().Message();
    } else if (*c.WantText != '\0') {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message(), c.WantText);
    } else {
      EXPECT_TRUE(m) << m.error().Message();
    }
  }
}

TEST(StrictManifest, SizeCeilingAndAccessRules) {
  DataDir data;
  SnapshotBuilder s(data.Backups(), "manual-1");
  const std::string path = s.Dir() + "/manifest.json";
  std::string exact = R"({"torvelinVersion":"v"})";
  // Padding with spaces reaches the limit exactly and still parses, since white space may follow
  // the value. One more space, added further down, must then fail on size alone.
  exact.resize(kMaxManifestBytes, ' ');
  testutil::WriteFile(path, exact);
  // Both readers share one signature, so the same limits are checked against each through a
  // function pointer.
  for (auto read : {ReadManifestStrict, ReadManifestStrictIntegrity}) {
    auto m = read(s.Dir());
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->TorvelinVersion, "v");
  }
  testutil::WriteFile(path, exact + " ");
  for (auto read : {ReadManifestStrict, ReadManifestStrictIntegrity}) {
    auto m = read(s.Dir());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), ErrManifestLimitExceeded);
  }

  // Others may read but not write under the integrity rules; the private reader makes an owned
  // manifest private again.
  testutil::WriteFile(path, "{}", 0644);
  EXPECT_TRUE(ReadManifestStrictIntegrity(s.Dir()));
  EXPECT_EQ(ModeOf(path), 0644u);
  testutil::WriteFile(path, "{}", 0666);
  EXPECT_FALSE(ReadManifestStrictIntegrity(s.Dir()));
  // Refusing must not repair: the integrity reader leaves 0666 as it found it, and the private
  // reader on the next line is the one that narrows it to 0600.
  EXPECT_EQ(ModeOf(path), 0666u);
  EXPECT_TRUE(ReadManifestStrict(s.Dir()));
  EXPECT_EQ(ModeOf(path), 0600u);

  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Both readers accepted the text "{}" in a regular file above, so the refusals here come from
  // the path being a link.
  testutil::WriteFile(data.Tmp().Join("elsewhere"), "{}");
  ASSERT_EQ(::symlink(data.Tmp().Join("elsewhere").c_str(), path.c_str()), 0);
  EXPECT_FALSE(ReadManifestStrictIntegrity(s.Dir()));
  EXPECT_FALSE(ReadManifestStrict(s.Dir()));

  const std::string missing = data.Backups() + "/manual-missing";
  EXPECT_FALSE(ReadManifestStrictIntegrity(missing));
  EXPECT_FALSE(ReadManifestStrict(missing));
  // Reading a snapshot that does not exist must not create its directory, so the listing still
  // holds just the one built at the start.
  EXPECT_EQ(testutil::List(data.Backups()), std::vector<std::string>{"manual-1"});
}

// ---- Structure ----------------------------------------------------------------------------------

TEST(ManifestStructure, ResolvesPathsToOneSourceRoot) {
  const std::vector<std::string> roots = {"/data/codex"};
  // A manifest path is the agent name followed by the absolute source path. Dropping "codex" from
  // "codex/data/codex/config.toml" gives /data/codex/config.toml, and taking off the root
  // /data/codex leaves the relative part config.toml.
  auto r = ResolveManifestPath("codex", "codex/data/codex/config.toml", roots);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (ResolvedManifestPath{"/data/codex/config.toml",
                                      NativeTarget{"codex", "/data/codex", "config.toml"}}));
  // A path equal to its root has an empty relative part, which is how a source root that is itself
  // a file gets recorded.
  r = ResolveManifestPath("codex", "codex/data/codex", roots);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ResolvedManifestPath{"/data/codex", NativeTarget{"codex", "/data/codex", ""}}));
  // The root "/" already ends in a slash, so a match that appended another would look for "//" and
  // miss /etc/passwd.
  r = ResolveManifestPath("codex", "codex/etc/passwd", {"/"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Target, "/etc/passwd");

  struct Case {
    std::string Path;
    std::vector<std::string> Roots;
    std::string Want;
  };
  // Roots match on whole path components and by exact case: /data/codexx/a begins with the text
  // /data/codex but lies outside it. With nested roots, /a/b/c falls under both /a and /a/b and is
  // refused instead of going to the longer one. Unclean paths get their own error, whatever the
  // roots are.
  const Case cases[] = {
      {"codex/data/codexx/a", roots, "nativebackup: manifest path has 0 source-root matches"},
      {"Codex/data/codex/config.toml", roots,
       "nativebackup: manifest path has 0 source-root matches"},
      {"codex/data/Codex/config.toml", roots,
       "nativebackup: manifest path has 0 source-root matches"},
      {"codex/a/b/c", {"/a", "/a/b"}, "nativebackup: manifest path has 2 source-root matches"},
      {"codex/etc/x", {"/", "/etc"}, "nativebackup: manifest path has 2 source-root matches"},
      {"codex/data/codex/../x", roots,
       "nativebackup: unsafe manifest path \"codex/data/codex/../x\""},
      {"codex//data", roots, "nativebackup: unsafe manifest path \"codex//data\""},
      {"codex/a\\b", roots, "nativebackup: unsafe manifest path \"codex/a\\\\b\""},
      {"codex/", roots, "nativebackup: unsafe manifest path \"codex/\""},
      {"/codex/data", roots, "nativebackup: unsafe manifest path \"/codex/data\""},
      {"../codex", roots, "nativebackup: unsafe manifest path \"../codex\""},
      {"", roots, "nativebackup: unsafe manifest path \"\""},
      {"codex/data/codex/bell\x07", roots,
       "nativebackup: unsafe manifest path \"codex/data/codex/bell\\a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.Path));
    auto bad = ResolveManifestPath("codex", c.Path, c.Roots);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), c.Want);
  }
  // A file directly under the outer of two nested roots resolves.
  EXPECT_TRUE(ResolveManifestPath("codex", "codex/a/c", {"/a", "/a/b"}));
}

// The baseline for the refusal cases, so it must itself be accepted. Its names and roots that
// differ only by case are legal here, and its three files add up to 1 + 2 + 0 = 3 bytes, which the
// total-size case below depends on.
Manifest ValidManifest() {
  Manifest m;
  m.SchemaVersion = 2;
  m.Agents = {
      AgentManifest{"codex",
                    {"/data/codex"},
                    {{"codex/data/codex/README.md", 1, Sha("a")},
                     {"codex/data/codex/readme.md", 2, Sha("b")}},
                    {{"codex/data/codex/sock", "/data/codex/sock: unsafe non-regular source"}}},
      AgentManifest{"claude-code", {"/X", "/x"}, {{"claude-code/X/f", 0, Sha("")}}, {}}};
  return m;
}

TEST(ManifestStructure, RefusalsOnLinuxPaths) {
  auto ok = ValidateManifestStructure(ValidManifest());
  ASSERT_TRUE(ok) << ok.error().Message();
  // The result maps manifest paths to targets and includes skipped entries: three files and one
  // skip make 4.
  EXPECT_EQ(ok->size(), 4u);
  EXPECT_EQ(ok->at("codex/data/codex/sock").Target, "/data/codex/sock");

  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  struct Case {
    const char* Name;
    std::function<void(Manifest&)> Apply;
    std::string Want;  // "" accepted
  };
  // The digest just has to be well formed, whatever size is given: the structure check receives no
  // snapshot directory, so it has no file to hash.
  auto file = [](std::string p, std::int64_t bytes) { return FileEntry{p, bytes, Sha("")}; };
  const Case cases[] = {
      {"empty agent name", [](Manifest& m) { m.Agents[0].Name = ""; },
       "nativebackup: unsafe or duplicate manifest agent"},
      {"agent name with a slash", [](Manifest& m) { m.Agents[0].Name = "a/b"; },
       "nativebackup: unsafe or duplicate manifest agent"},
      {"agent name with a backslash", [](Manifest& m) { m.Agents[0].Name = "a\\b"; },
       "nativebackup: unsafe or duplicate manifest agent"},
      {"agent twice", [](Manifest& m) { m.Agents[1].Name = "codex"; },
       "nativebackup: unsafe or duplicate manifest agent"},
      {"no source roots", [](Manifest& m) { m.Agents[0].SourceRoots.clear(); },
       "nativebackup: manifest agent \"codex\" source roots: source roots missing"},
      {"relative source root", [](Manifest& m) { m.Agents[1].SourceRoots = {"X"}; },
       "nativebackup: manifest agent \"claude-code\" source roots: unsafe or duplicate source "
       "root"},
      {"unclean source root", [](Manifest& m) { m.Agents[1].SourceRoots = {"/X/"}; },
       "nativebackup: manifest agent \"claude-code\" source roots: unsafe or duplicate source "
       "root"},
      {"source root twice", [](Manifest& m) { m.Agents[1].SourceRoots = {"/X", "/x", "/X"}; },
       "nativebackup: manifest agent \"claude-code\" source roots: unsafe or duplicate source "
       "root"},
      {"64 GiB file",
       [&](Manifest& m) { m.Agents[1].Roots = {file("claude-code/X/f", 64 * kGiB)}; }, ""},
      {"64 GiB and a byte",
       [&](Manifest& m) { m.Agents[1].Roots = {file("claude-code/X/f", 64 * kGiB + 1)}; },
       "nativebackup: manifest file limits exceeded"},
      {"negative size", [&](Manifest& m) { m.Agents[1].Roots = {file("claude-code/X/f", -1)}; },
       "nativebackup: manifest file limits exceeded"},
      {"exactly 1 TiB in all",
       [&](Manifest& m) {
         // Both lists are emptied first so that the total is exactly 16 * 64 GiB = 1 TiB, which is
         // still allowed.
         m.Agents[0].Roots.clear();
         m.Agents[1].Roots.clear();
         for (int i = 0; i < 16; ++i) {
           m.Agents[1].Roots.push_back(file("claude-code/X/" + std::to_string(i), 64 * kGiB));
         }
       },
       ""},
      {"1 TiB and a byte",
       [&](Manifest& m) {
         // The baseline files stay in place here, so their 3 bytes push the 1 TiB total over the
         // limit although no single file exceeds 64 GiB.
         for (int i = 0; i < 16; ++i) {
           m.Agents[1].Roots.push_back(file("claude-code/x/" + std::to_string(i), 64 * kGiB));
         }
       },
       "nativebackup: manifest file limits exceeded"},
      {"upper-case digest",
       [](Manifest& m) {
         // Still the same digest value in hexadecimal, but just the lower-case spelling is
         // accepted, so a digest has one written form.
         for (char& ch : m.Agents[0].Roots[0].SHA256) ch = static_cast<char>(std::toupper(ch));
       },
       "nativebackup: invalid manifest digest"},
      {"short digest", [](Manifest& m) { m.Agents[0].Roots[0].SHA256.pop_back(); },
       "nativebackup: invalid manifest digest"},
      {"file and skip on one path",
       [](Manifest& m) { m.Agents[0].Skipped[0].Path = "codex/data/codex/readme.md"; },
       "nativebackup: duplicate manifest path \"codex/data/codex/readme.md\""},
      {"two agents listing one file",
       [&](Manifest& m) {
         // The manifest paths differ by their agent prefix, yet both resolve to
         // /data/codex/README.md. Checking paths for repeats would miss this, so targets have to
         // be unique across agents too.
         m.Agents[1].SourceRoots.push_back("/data/codex");
         m.Agents[1].Roots.push_back(file("claude-code/data/codex/README.md", 1));
       },
       "nativebackup: duplicate manifest target"},
      {"path escaping through a dot-dot name",
       [](Manifest& m) { m.Agents[0].Roots[0].Path = "codex/data/codex/.."; },
       "nativebackup: unsafe manifest path \"codex/data/codex/..\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Cases edit the manifest in place, so each one gets a new copy.
    Manifest m = ValidManifest();
    c.Apply(m);
    auto r = ValidateManifestStructure(m);
    if (c.Want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.Want);
    }
  }

  Manifest many;
  // The skipped entry is there to show that skips do not count toward the file limit:
  // kMaxManifestFiles files plus this skip pass, and one more file fails.
  many.Agents = {AgentManifest{"a", {"/r"}, {}, {{"a/r/skipped", "r"}}}};
  for (size_t i = 0; i < kMaxManifestFiles; ++i) {
    many.Agents[0].Roots.push_back(file("a/r/" + std::to_string(i), 0));
  }
  EXPECT_TRUE(ValidateManifestStructure(many));
  many.Agents[0].Roots.push_back(file("a/r/one-more", 0));
  auto r = ValidateManifestStructure(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrManifestFileLimits);
}

// ---- Snapshots on disk --------------------------------------------------------------------------

// A signed snapshot of two agents, with Linux names Windows would refuse and two names that
// differ only by case.
struct Fixture {
  // S is built from Data.Backups(), so Data has to be declared first.
  DataDir Data;
  SnapshotBuilder S{Data.Backups(), "pre-sync-1"};

  Fixture() {
    S.AddFile("codex", "/home/u/.codex", "config.toml", "model = \"x\"\n");
    S.AddFile("codex", "/home/u/.codex", "sessions/2026/notes:2026-05-29", "n");
    // The one empty file in the snapshot. The "manifest edited" case finds its entry by searching
    // for a size of 0, so removing this file or adding another empty one affects that case.
    S.AddFile("codex", "/home/u/.codex", "aux", "");
    S.AddFile("codex", "/home/u/.codex", "v1.", "v");
    S.AddFile("claude-code", "/home/u/.claude", "README.md", "upper");
    S.AddFile("claude-code", "/home/u/.claude", "readme.md", "lower");
    // Here the source root is a file, so the relative path is empty.
    S.AddFile("claude-code", "/home/u/.claude.json", "", "{\"a\":1}");
    S.AddSkip("claude-code", "/home/u/.claude", "socket", "/home/u/.claude/socket: unsafe");
    // Comes after the files and the skip have been added, so that the signed manifest lists them.
    S.Seal();
  }
  std::string P(const std::string& rel) const { return S.Dir() + "/" + rel; }
  // Runs with the last argument true, the strictest form. Tests that need the lighter checks call
  // those functions directly.
  base::Result<Manifest> Full() {
    return VerifyAuthenticatedSnapshot(base::Context(), S.Dir(), Data.KeyPath(), true);
  }
};

TEST(VerifySnapshot, AuthenticatedSnapshotPassesEveryStrength) {
  Fixture f;
  const base::Context ctx;
  auto full = f.Full();
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(*full, f.S.GetManifest());
  auto quick = VerifyAuthenticatedSnapshot(ctx, f.S.Dir(), f.Data.KeyPath(), false);
  EXPECT_TRUE(quick) << quick.error().Message();
  auto auth = AuthenticateSnapshotManifestContext(ctx, f.S.Dir(), f.Data.KeyPath());
  EXPECT_TRUE(auth) << auth.error().Message();
  auto read = ReadSnapshotManifestContext(ctx, f.S.Dir());
  EXPECT_TRUE(read) << read.error().Message();
  // Takes the manifest from memory, so this check needs neither the key nor a signature.
  EXPECT_FALSE(VerifySnapshotInventoryOnly(ctx, f.S.Dir(), f.S.GetManifest()));
  // An extra empty directory is harmless.
  testutil::MkdirAll(f.P("codex/empty/deeper"));
  EXPECT_TRUE(f.Full());
}

TEST(VerifySnapshot, RefusesWhatTheManifestDoesNotVouchFor) {
  struct Case {
    const char* Name;
    std::function<void(Fixture&)> Apply;
    std::string Want;  // the error text, or the start of it when it ends with "..."
  };
  // The file that several cases damage. Its content, model = "x" and a newline, is 12 bytes. The
  // "y" variant is also 12 and gets as far as the digest check, while model = 1 is 10 and stops at
  // the size check.
  const std::string cfg = "codex/home/u/.codex/config.toml";
  // The inventory excuses manifest.json at the top of the snapshot alone: the same name under
  // codex/ is reported like other unlisted files. Links and pipes are refused by kind, and their
  // messages carry the full path, written here as <dir> because the temporary directory is not
  // known until the case runs.
  const Case cases[] = {
      {"extra file at the top", [](Fixture& f) { testutil::WriteFile(f.P("extra"), "x"); },
       "nativebackup: snapshot contains unmanifested file \"extra\""},
      {"manifest.json below the top",
       [](Fixture& f) { testutil::WriteFile(f.P("codex/manifest.json"), "{}"); },
       "nativebackup: snapshot contains unmanifested file \"codex/manifest.json\""},
      {"link inside",
       [](Fixture& f) { ASSERT_EQ(::symlink("/etc/passwd", f.P("codex/link").c_str()), 0); },
       "nativebackup: snapshot contains unmanifested link \"<dir>/codex/link\""},
      {"pipe inside", [](Fixture& f) { ASSERT_EQ(::mkfifo(f.P("codex/fifo").c_str(), 0600), 0); },
       "nativebackup: snapshot contains special file \"<dir>/codex/fifo\""},
      {"file missing", [&](Fixture& f) { ASSERT_EQ(::unlink(f.P(cfg).c_str()), 0); },
       "nativebackup: verify file \"" + cfg + "\": ..."},
      {"file replaced by a link",
       [&](Fixture& f) {
         // The name still exists and can be opened through the link, so this case fails unless
         // verification refuses to follow links.
         ASSERT_EQ(::unlink(f.P(cfg).c_str()), 0);
         ASSERT_EQ(::symlink("/etc/hostname", f.P(cfg).c_str()), 0);
       },
       "nativebackup: verify file \"" + cfg + "\": ..."},
      {"file with a second link",
       [&](Fixture& f) { ASSERT_EQ(::link(f.P(cfg).c_str(), f.Data.Tmp().Join("x").c_str()), 0); },
       "nativebackup: verify file \"" + cfg + "\": ..."},
      {"file writable by others",
       [&](Fixture& f) { ASSERT_EQ(::chmod(f.P(cfg).c_str(), 0666), 0); },
       "nativebackup: verify file \"" + cfg + "\": ..."},
      {"same size, other content",
       [&](Fixture& f) { testutil::WriteFile(f.P(cfg), "model = \"y\"\n"); },
       "nativebackup: verify file \"" + cfg + "\" digest mismatch"},
      {"other size", [&](Fixture& f) { testutil::WriteFile(f.P(cfg), "model = 1\n"); },
       "nativebackup: verify file \"" + cfg + "\" size mismatch"},
      {"manifest edited",
       [](Fixture& f) {
         std::string text = ReadFileOrDie(f.P("manifest.json"));
         // Changes the entry of the empty file from 0 to 1. The text keeps its length and stays
         // valid JSON, and since the answer is an authentication failure, the signature is checked
         // before sizes are compared with the disk.
         text.replace(text.find("\"bytes\": 0"), 10, "\"bytes\": 1");
         testutil::WriteFile(f.P("manifest.json"), text);
       },
       "nativebackup: manifest authentication failed"},
      {"unsigned manifest",
       [](Fixture& f) {
         Manifest m = f.S.GetManifest();
         // Clearing both the version and the auth block turns the signed manifest into a legacy
         // one, which the verifier has to turn down before it looks for a signature.
         m.SchemaVersion = 0;
         m.Auth = {};
         ASSERT_FALSE(WriteManifest(f.S.Dir(), m));
       },
       "nativebackup: authenticated manifest v2 required"},
      {"signed with another key",
       [](Fixture& f) {
         Manifest m = f.S.GetManifest();
         // The manifest is properly signed, but not with the key stored at Data.KeyPath(), so the
         // refusal names the key id instead of a failed authentication.
         ASSERT_FALSE(SignManifest(m, ManifestKey{}));
         ASSERT_FALSE(WriteManifest(f.S.Dir(), m));
       },
       "nativebackup: manifest key id mismatch"},
      {"manifest with an unknown member",
       [](Fixture& f) {
         std::string text = ReadFileOrDie(f.P("manifest.json"));
         // Position 1 is just after the opening brace, so the text remains valid JSON. The plain
         // json error shows that strict parsing comes before authentication.
         text.insert(1, "\"comment\":1,");
         testutil::WriteFile(f.P("manifest.json"), text);
       },
       "json: unknown field \"comment\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new snapshot per case, because the changes are made on disk and would otherwise pile up.
    Fixture f;
    c.Apply(f);
    auto m = f.Full();
    ASSERT_FALSE(m);
    std::string want = c.Want;
    // "<dir>" is five characters long, hence the 5. It is filled in with this case's own
    // directory.
    if (auto at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, f.S.Dir());
    if (want.ends_with("...")) {
      // Drops the three dots and compares the beginning, since the rest of the message depends on
      // the underlying cause.
      EXPECT_TRUE(m.error().Message().starts_with(want.substr(0, want.size() - 3)))
          << m.error().Message();
    } else {
      EXPECT_EQ(m.error().Message(), want);
    }
  }
}

TEST(VerifySnapshot, LegacyManifestIsReadButNeverAuthenticated) {
  Fixture f;
  Manifest legacy = f.S.GetManifest();
  legacy.SchemaVersion = 0;
  legacy.Auth = {};
  ASSERT_FALSE(WriteManifest(f.S.Dir(), legacy));
  const base::Context ctx;
  auto read = ReadSnapshotManifestContext(ctx, f.S.Dir());
  ASSERT_TRUE(read) << read.error().Message();
  // Files and inventory can be checked against a legacy manifest. What it lacks is proof of who
  // wrote it, so the authenticated calls below refuse it at both strengths.
  EXPECT_FALSE(VerifySnapshotFilesAndInventory(ctx, f.S.Dir(), *read));
  for (bool full : {false, true}) {
    auto m = VerifyAuthenticatedSnapshot(ctx, f.S.Dir(), f.Data.KeyPath(), full);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), ErrAuthenticatedManifestRequired);
  }
  auto auth = AuthenticateSnapshotManifestContext(ctx, f.S.Dir(), f.Data.KeyPath());
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error(), ErrAuthenticatedManifestRequired);
}

TEST(VerifySnapshot, KeyAndDirectoryRules) {
  Fixture f;
  const base::Context ctx;
  // A missing key is an error and verification creates none.
  const std::string other_key = f.Data.Tmp().Join("nokeys/native-manifest-hmac-v2");
  auto m = VerifyAuthenticatedSnapshot(ctx, f.S.Dir(), other_key, true);
  ASSERT_FALSE(m);
  // base::Is looks through wrapping, so the test does not depend on the text added around the
  // missing-file error.
  EXPECT_TRUE(base::Is(m.error(), base::ErrNotExist)) << m.error().Message();
  // Even the parent directory of the missing key must not appear as a side effect.
  EXPECT_NE(::access(f.Data.Tmp().Join("nokeys").c_str(), F_OK), 0);

  // The snapshot path must be a real directory.
  const std::string link = f.Data.Backups() + "/manual-link";
  // The link leads to a snapshot that would pass, so the link itself is what gets refused.
  ASSERT_EQ(::symlink(f.S.Dir().c_str(), link.c_str()), 0);
  m = VerifyAuthenticatedSnapshot(ctx, link, f.Data.KeyPath(), true);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), ErrSnapshotNotRealDirectory);

  auto [cancelled, cancel] = base::WithCancel(ctx);
  // Cancelled before the call starts, and the caller must get ErrCanceled itself rather than a
  // verification error.
  cancel();
  m = VerifyAuthenticatedSnapshot(cancelled, f.S.Dir(), f.Data.KeyPath(), true);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), base::ErrCanceled);

  auto key = LoadManifestKey(f.Data.KeyPath(), false);
  ASSERT_TRUE(key);
  EXPECT_FALSE(VerifyManifestKeyUnchanged(f.Data.KeyPath(), *key));
  ManifestKey other = *key;
  // Flipping a single bit is enough: the comparison has to cover the key's last tested byte, not
  // just its beginning.
  other[31] ^= 1;
  EXPECT_EQ(VerifyManifestKeyUnchanged(f.Data.KeyPath(), other), ErrManifestKeyChanged);
  // A key file that has gone missing is told apart from one with other content: the reload error
  // is wrapped with a prefix and still matches ErrNotExist.
  base::Error err = VerifyManifestKeyUnchanged(other_key, *key);
  EXPECT_TRUE(err.Message().starts_with("nativebackup: reload manifest key: ")) << err.Message();
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
}

// Runs `action` once, at the look at a file's open handle that comes after the whole file was read
// (the verification's second look, right after hashing).
class AfterHashing : public platform::SysCalls {
 public:
  AfterHashing(ino_t ino, std::function<void()> action) : ino_(ino), action_(std::move(action)) {}
  int Fstat(int fd, struct stat* st) override {
    int rc = SysCalls::Fstat(fd, st);
    // lseek with offset 0 from SEEK_CUR reports the position without moving it. For the 12-byte
    // config.toml the look before hashing finds 0 and the look after finds 12, which equals the
    // size. Empty files are left out because their position equals their size from the start. The
    // exchange comes last, so the flag is spent just when the other conditions hold.
    if (rc == 0 && st->st_ino == ino_ && st->st_size > 0 &&
        ::lseek(fd, 0, SEEK_CUR) == st->st_size && !fired_.exchange(true)) {
      // The flag is already set by now, so an Fstat on the same file from inside the action cannot
      // start it again.
      action_();
    }
    return rc;
  }

 private:
  ino_t ino_;
  std::function<void()> action_;
  // Atomic so that a single caller runs the action even if several threads reach the condition
  // together.
  std::atomic<bool> fired_{false};
};

ino_t InodeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(VerifySnapshot, ChangesDuringTheFullCheckAreCaught) {
  {
    SCOPED_TRACE("a file swapped for an identical copy after it was hashed");
    Fixture f;
    const std::string cfg = f.P("codex/home/u/.codex/config.toml");
    platform::testing::SetSysCalls(std::make_shared<AfterHashing>(InodeOf(cfg), [&] {
      // Writing a copy and renaming it over the original gives the same name and bytes a new
      // inode. No .new file is left behind, so the inventory cannot fail on a stray file and has
      // to notice the changed identity.
      testutil::WriteFile(cfg + ".new", ReadFileOrDie(cfg));
      ASSERT_EQ(::rename((cfg + ".new").c_str(), cfg.c_str()), 0);
    }));
    auto m = f.Full();
    // The hook goes before the assertions: a failed ASSERT returns from the test at once, and the
    // action holds references to local variables.
    platform::testing::SetSysCalls(nullptr);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(),
              "nativebackup: snapshot file \"codex/home/u/.codex/config.toml\" changed during "
              "inventory");
  }
  {
    SCOPED_TRACE("the manifest re-signed by another process during the check");
    Fixture f;
    const std::string cfg = f.P("codex/home/u/.codex/config.toml");
    platform::testing::SetSysCalls(std::make_shared<AfterHashing>(InodeOf(cfg), [&] {
      testutil::ChildEnd end = testutil::RunChild([&] {
        Manifest m = f.S.GetManifest();
        // A skipped entry needs no file on disk, so the new manifest is valid for the same
        // snapshot. What is left to catch is that it differs from the manifest read at the start.
        m.Agents[0].Skipped.push_back({"codex/home/u/.codex/late", "/home/u/.codex/late: x"});
        // Signing has to come before writing, and a non-empty error from either step ends the
        // child with code 1, which the parent checks below.
        if (SignDefaultManifest(m, f.S.Dir()) || WriteManifest(f.S.Dir(), m)) return 1;
        return 0;
      });
      EXPECT_EQ(end.Code, 0);
    }));
    auto m = f.Full();
    platform::testing::SetSysCalls(nullptr);
    ASSERT_FALSE(m);
    // Compared by identity, so a failed signature or a file mismatch would not satisfy the test.
    EXPECT_EQ(m.error(), ErrManifestChangedDuringVerification) << m.error().Message();
    // The re-signed manifest is itself sound.
    EXPECT_TRUE(f.Full());
  }
}

TEST(VerifySnapshot, InventoryOnlyChecksShapeAndSizes) {
  Fixture f;
  const base::Context ctx;
  const std::string cfg = "codex/home/u/.codex/config.toml";
  testutil::WriteFile(f.P(cfg), "model = \"y\"\n");  // same size: the inventory does not hash
  EXPECT_FALSE(VerifySnapshotInventoryOnly(ctx, f.S.Dir(), f.S.GetManifest()));
  // One byte instead of 12, a difference the inventory can see without reading content.
  testutil::WriteFile(f.P(cfg), "m");
  EXPECT_EQ(VerifySnapshotInventoryOnly(ctx, f.S.Dir(), f.S.GetManifest()).Message(),
            "nativebackup: snapshot file \"" + cfg + "\" size changed");
  ASSERT_EQ(::unlink(f.P(cfg).c_str()), 0);
  EXPECT_EQ(VerifySnapshotInventoryOnly(ctx, f.S.Dir(), f.S.GetManifest()), ErrSnapshotLostFile);
  // The original content goes back first, leaving the stray file as the one difference to report.
  testutil::WriteFile(f.P(cfg), "model = \"x\"\n");
  testutil::WriteFile(f.P("codex/stray"), "");
  EXPECT_EQ(VerifySnapshotInventoryOnly(ctx, f.S.Dir(), f.S.GetManifest()).Message(),
            "nativebackup: snapshot contains unmanifested file \"codex/stray\"");
}

}  // namespace
}  // namespace torvelin::nativebackup
