/*
 * Exercises the project registry through real files in a temporary directory, comparing exact
 * bytes and exact error texts, so a wording or layout change there shows up here. The fixture
 * fixes the clock and the file path; tests open one or more registry objects on that path to stand
 * for separate processes. Writes by one object, or bytes put in place by hand, reach another
 * through Reload, which accepts or refuses the step from the state it last held. Later tests check
 * the transition rules on in-memory states, then use a second process to hold or compete for the
 * lock.
 */
#include "internal/project/registry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/atomicfile/write_file.h"
#include "internal/base/clock.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace torvelin::project {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// Replaces a registry file as another process (or a user restoring a copy) would: owner-only.
void PutFile(const std::string& path, const std::string& data) {
  // A fatal assertion only leaves this helper; the calling test records the failure but runs on.
  ASSERT_FALSE(atomicfile::WriteFile(path, data, 0600));
}

std::string Real(const std::string& p) {
  // With a null buffer realpath allocates the result, hence the free below. A path that cannot be
  // resolved comes back unchanged, and free accepts the null pointer.
  char* r = realpath(p.c_str(), nullptr);
  std::string s = r ? r : p;
  free(r);
  return s;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry stores resolved paths, so a temporary directory reached through a symlink would
    // otherwise make the expected paths differ from the stored ones.
    root_ = Real(tmp_.path());
    // Only the name is composed here. The directory appears when a registry is first opened, so a
    // test that writes the file directly must open one before.
    state_ = root_ + "/state";
    file_ = state_ + "/projects.json";
  }
  std::string Dir(const std::string& name) {
    std::string p = root_ + "/" + name;
    // The result is ignored, so asking for the same name twice simply returns the same path.
    mkdir(p.c_str(), 0755);
    return p;
  }
  std::unique_ptr<Registry> Open() {
    RegistryOptions o;
    // The registry gets a pointer to the fixture's clock, so a registry returned from here must
    // not outlive the test object.
    o.Clock = &clock_;
    // Replaces the default wait, so a lock held elsewhere makes a test fail promptly instead of
    // stalling it.
    o.LockTimeout = base::Duration(0);
    auto r = NewRegistry(file_, o);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }
  // Builds an active entry with neither generation nor identity set, because the registry assigns
  // both. The directories made by Dir are plain ones, so "git" here is a label the registry takes
  // without finding a repository.
  static Entry E(const std::string& id, const std::string& path) {
    Entry e;
    e.ID = id;
    e.Path = path;
    e.VCS = "git";
    return e;
  }
  // Stops before reading the message when there is no error. As a fatal assertion in a helper, it
  // does not stop the calling test.
  static void ExpectError(const base::Error& err, const std::string& text) {
    ASSERT_TRUE(err) << "expected: " << text;
    EXPECT_EQ(err.Message(), text);
  }
  // Produces the exact JSON block for a directory's device and inode, with the indentation and
  // trailing comma it has inside an entry, so it can be spliced into expected bytes. Doubled
  // braces are the format library's escape for single ones.
  std::string Identity(const std::string& dir) {
    struct stat st;
    stat(dir.c_str(), &st);
    return fmt::format(
        "      \"fileIdentity\": {{\n        \"platform\": \"unix\",\n        \"unixDevice\": "
        "{},\n        \"unixInode\": {}\n      }},\n",
        static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  }

  TempDir tmp_;
  // The seconds are 2024-01-01T00:00:00Z and the nanoseconds are .12345 s. The trailing zeros let
  // the tombstone test check that the written fraction is trimmed to "00.12345Z".
  base::FakeClock clock_{base::Time::Unix(1704067200, 123450000)};
  std::string root_, state_, file_;
};

TEST_F(RegistryTest, FirstAddWritesCanonicalBytes) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Revision(), 0u);
  EXPECT_TRUE(reg->List().empty());
  std::string app = Dir("app");
  Entry e = E("codehost/team/app", app);
  // The caller's generation is ignored: 7 goes in, and the file and Get both show 1.
  e.AuthorizationGeneration = 7;
  // Out of order and with a duplicate on purpose; the file must hold "claude-code" then "codex",
  // once each.
  e.Agents = {"codex", "claude-code", "codex"};
  e.DisplayName = "App <1> & \"two\"";
  ASSERT_FALSE(reg->Add(e));
  EXPECT_EQ(reg->Revision(), 1u);
  std::string want =
      "{\n  \"version\": \"3\",\n  \"revision\": 1,\n  \"projects\": [\n    {\n"
      "      \"id\": \"codehost/team/app\",\n      \"path\": \"" +
      app +
      "\",\n"
      "      \"vcs\": \"git\",\n"
      "      \"displayName\": \"App \\u003c1\\u003e \\u0026 \\\"two\\\"\",\n"
      "      \"agents\": [\n        \"claude-code\",\n        \"codex\"\n      ],\n" +
      Identity(app) + "      \"authorizationGeneration\": 1\n    }\n  ]\n}";
  std::string got = ReadFileOrDie(file_);
  EXPECT_EQ(got, want);
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file sits beside the registry, stays after the change and carries no data.
  ASSERT_EQ(stat((file_ + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  // Round trip: the decoded state encodes to the same bytes.
  auto decoded = DecodeRegistry(got);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(MarshalRegistry(*decoded).value(), got);
  auto entry = reg->Get("codehost/team/app");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->AuthorizationGeneration, 1u);
  // Authorization needs the exact current generation. Generation 2 is refused although it is
  // higher than 1, and so are an empty ID and generation 0.
  EXPECT_TRUE(reg->IsAuthorized("codehost/team/app", 1));
  EXPECT_FALSE(reg->IsAuthorized("codehost/team/app", 2));
  EXPECT_FALSE(reg->IsAuthorized("", 1));
  EXPECT_FALSE(reg->IsAuthorized("codehost/team/app", 0));

  // A second object sees the same file.
  auto other = Open();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->List(), reg->List());
}

TEST_F(RegistryTest, ReaderRefusesAnythingButCanonicalBytes) {
  std::string a = Dir("a"), b = Dir("b");
  {
    // Three changes bring the file to revision 3, with entry id-a at generation 1 and a tombstone
    // for id-b at generation 2. The replacements below depend on those numbers; for instance
    // "authorizationGeneration": 1 can match only the entry.
    auto reg = Open();
    ASSERT_TRUE(reg);
    ASSERT_FALSE(reg->Add(E("id-a", a)));
    ASSERT_FALSE(reg->Add(E("id-b", b)));
    ASSERT_FALSE(reg->Remove("id-b"));
  }
  const std::string good = ReadFileOrDie(file_);
  ASSERT_TRUE(DecodeRegistry(good).has_value());
  // Changes the first match only. A pattern that is not found fails the test, so a case cannot
  // quietly run against the unmodified file after the layout changes.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  const std::string kNotCanonical = "project: Registry v3 is not in canonical persisted encoding";
  struct stat sa;
  stat(a.c_str(), &sa);
  std::string ident_a =
      fmt::format("\"unixInode\": {}", static_cast<unsigned long long>(sa.st_ino));
  // An empty Error means that only the refusal is checked, not its text; the byte order mark case
  // uses this.
  struct Case {
    std::string Name;
    std::string Data;
    std::string Error;
  } cases[] = {
      {"empty", "", "project: empty registry"},
      {"final newline", good + "\n", kNotCanonical},
      {"tabs", replace("\n  \"revision\"", "\n\t\"revision\""), kNotCanonical},
      {"false written",
       replace("\"vcs\": \"git\",", "\"vcs\": \"git\",\n      \"ephemeral\": false,"),
       kNotCanonical},
      {"key order",
       replace("\"version\": \"3\",\n  \"revision\": 3,",
               "\"revision\": 3,\n  \"version\": \"3\","),
       kNotCanonical},
      {"numeric zero offset", replace("Z\"", "+00:00\""), kNotCanonical},
      {"duplicate key", replace("\"version\": \"3\",", "\"version\": \"3\",\"version\": \"3\","),
       "project: parse registry: project: duplicate JSON member name \"version\""},
      {"two values", good + " {}",
       "project: parse registry: project: multiple JSON values (unexpected {)"},
      {"trailing token", good + " 12",
       "project: parse registry: project: multiple JSON values (unexpected 12)"},
      {"unknown key", replace("\"version\": \"3\",", "\"version\": \"3\", \"x\": 1,"),
       "project: parse registry: project: parse JSON: json: unknown field \"x\""},
      {"bom", "\xef\xbb\xbf" + good, ""},
      {"invalid utf-8", replace("id-a", "id-\xff"),
       "project: parse registry: project: JSON input is not valid UTF-8"},
      {"version 2", replace("\"version\": \"3\"", "\"version\": \"2\""),
       "project: registry version \"2\" requires the explicit project migrate-v3 ceremony"},
      {"revision 0", replace("\"revision\": 3", "\"revision\": 0"),
       "project: persisted Registry v3 revision must be nonzero"},
      {"projects null", "{\"version\":\"3\",\"revision\":1,\"projects\":null}",
       "project: persisted Registry v3 projects must be an array"},
      {"projects missing", "{\"version\":\"3\",\"revision\":1}",
       "project: persisted Registry v3 projects must be an array"},
      {"empty vcs", replace("\"vcs\": \"git\"", "\"vcs\": \"\""),
       "project: unsupported persisted VCS"},
      {"relative path", replace("\"path\": \"" + a + "\"", "\"path\": \"rel/a\""),
       "project: persisted path must be clean and absolute"},
      {"tombstone for entry",
       replace("\"id\": \"id-b\",\n      \"authorizationGeneration\"",
               "\"id\": \"id-a\",\n      \"authorizationGeneration\""),
       "project: active project also has a revocation tombstone"},
      {"zero generation",
       replace("\"authorizationGeneration\": 1\n    }", "\"authorizationGeneration\": 0\n    }"),
       "project: Registry v3 entry has zero authorization generation"},
      {"unsafe id", replace("id-a", "a@b"), "project: unsafe project ID"},
      {"bad unix identity", replace(ident_a, "\"unixInode\": 0"),
       "project: active entry has invalid persisted file identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = DecodeRegistry(c.Data);
    ASSERT_FALSE(r.has_value());
    if (!c.Error.empty()) {
      EXPECT_EQ(r.error().Message(), c.Error);
    }
  }

  // Two entries in one file: collisions and agent lists.
  std::string two = fmt::format(
      "{{\n  \"version\": \"3\",\n  \"revision\": 1,\n  \"projects\": [\n    {{\n"
      "      \"id\": \"x1\",\n      \"path\": \"{0}\",\n      \"vcs\": \"none\",\n"
      "{1}      \"authorizationGeneration\": 1\n    }},\n    {{\n"
      "      \"id\": \"x2\",\n      \"path\": \"{2}\",\n      \"vcs\": \"none\",\n"
      "{3}      \"authorizationGeneration\": 1\n    }}\n  ]\n}}",
      a, "AGENTS" + Identity(a), "PATH2", Identity(a));
  // Both entries carry the identity of directory a, whatever path the second one is given, so a
  // single template can produce either kind of collision. The two placeholder words are swapped
  // for real text on a fresh copy each time.
  auto make = [&](const std::string& agents, const std::string& path2) {
    std::string s = two;
    s.replace(s.find("AGENTS"), 6, agents);
    s.replace(s.find("PATH2"), 5, path2);
    return s;
  };
  // Path and identity both collide here, and the path is the one reported.
  EXPECT_EQ(DecodeRegistry(make("", a)).error().Message(),
            "project: canonical path collision between \"x1\" and \"x2\"");
  // The paths now differ but the identity is still shared, so two names for one physical directory
  // are refused.
  EXPECT_EQ(DecodeRegistry(make("", b)).error().Message(),
            "project: physical directory identity collision between \"x1\" and \"x2\"");
  // The identities still collide in this case and the next, so getting the agent message shows
  // that agent lists are checked before identity collisions. "codex" before "claude-code" is out
  // of order; a repeated name has its own message.
  EXPECT_EQ(DecodeRegistry(make("      \"agents\": [\n        \"codex\",\n        \"claude-code\"\n"
                                "      ],\n",
                                b))
                .error()
                .Message(),
            "project: persisted agents are not canonical");
  EXPECT_EQ(DecodeRegistry(make("      \"agents\": [\n        \"codex\",\n        \"codex\"\n"
                                "      ],\n",
                                b))
                .error()
                .Message(),
            "project: persisted agents are invalid");

  // A refused file is neither used nor rewritten.
  PutFile(file_, good + "\n");
  RegistryOptions o;
  o.LockTimeout = base::Duration(0);
  auto reg = NewRegistry(file_, o);
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().Message(), kNotCanonical);
  // The failed open must leave the bytes alone, extra newline included, rather than normalise or
  // replace them.
  EXPECT_EQ(ReadFileOrDie(file_), good + "\n");
}

TEST_F(RegistryTest, ReadLimitsAndMissingFile) {
  // A missing file, even in a missing directory, is an empty registry at revision 0 and not an
  // error.
  auto empty = ReadRegistry(root_ + "/absent/projects.json");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Revision, 0u);
  EXPECT_TRUE(empty->Projects.empty());
  // Opening creates the state directory, which PutFile needs below.
  ASSERT_TRUE(Open());
  // Exactly the limit is read (and then refused for its content); one byte more is not read.
  PutFile(file_, std::string(kMaxRegistryBytes, ' '));
  auto at_limit = ReadRegistry(file_);
  ASSERT_FALSE(at_limit.has_value());
  // Any other message will do: it shows that the content was looked at and refused, not the size.
  EXPECT_NE(at_limit.error().Message(), "project: registry exceeds size limit");
  PutFile(file_, std::string(kMaxRegistryBytes + 1, ' '));
  auto over = ReadRegistry(file_);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "project: registry exceeds size limit");
  // symlink fails if the name exists, so the file goes first. The link's target does not exist, so
  // a reader that followed it would see a missing file and report an empty registry instead of
  // this error.
  ASSERT_EQ(unlink(file_.c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/x").c_str(), file_.c_str()), 0);
  EXPECT_EQ(ReadRegistry(file_).error().Message(),
            "project: registry must be a no-follow regular file");
}

TEST_F(RegistryTest, IdentityAndWindowsRules) {
  // A null Error marks an identity that must validate. Unix identities need a nonzero first number
  // and a zero third one; Windows identities need a nonzero third number and 32 lowercase hex
  // digits.
  struct Case {
    FileIdentity ID;
    const char* Error;
  } cases[] = {
      {{"unix", 1, 2, 0, ""}, nullptr},
      {{"unix", 0, 2, 0, ""}, "project: invalid Unix file identity"},
      {{"unix", 1, 2, 3, ""}, "project: invalid Unix file identity"},
      {{"windows", 0, 0, 7, "00112233445566778899aabbccddeeff"}, nullptr},
      {{"windows", 0, 0, 7, "00112233445566778899AABBCCDDEEFF"},
       "project: invalid Windows file identity"},
      {{"windows", 0, 0, 0, "00112233445566778899aabbccddeeff"},
       "project: invalid Windows file identity"},
      {{"windows", 0, 0, 7, "0011"}, "project: invalid Windows file identity"},
      {{"mac", 1, 2, 0, ""}, "project: unknown file identity platform"},
  };
  for (const Case& c : cases) {
    base::Error err = c.ID.Validate();
    if (c.Error) {
      ExpectError(err, c.Error);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
  EXPECT_TRUE(ValidRegistryProjectID("local:abc123:x"));
  // Covers the empty ID, the characters @, ?, # and %, an uppercase URL scheme, and a control
  // character outside ASCII: bytes c2 85 are U+0085 in UTF-8.
  for (const char* bad : {"", "a@b", "a?b", "a#b", "HTTPS://x", "a%40b", "a\xc2\x85"}) {
    EXPECT_FALSE(ValidRegistryProjectID(bad)) << bad;
  }
}

TEST_F(RegistryTest, PathResolution) {
  std::string real = Dir("real");
  ASSERT_EQ(symlink(real.c_str(), (root_ + "/alias").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/gone").c_str(), (root_ + "/broken").c_str()), 0);
  WriteFileOrDie(root_ + "/file", "x");

  auto r = ResolveMigrationProjectPath(root_ + "/alias");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Path, real);
  EXPECT_FALSE(r->Missing);
  ASSERT_TRUE(r->Identity.has_value());

  // Only the existing prefix is resolved: alias becomes real, and the two missing components are
  // appended unchanged. With no directory there yet, no identity can be taken.
  r = ResolveMigrationProjectPath(root_ + "/alias/missing/deeper");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Path, real + "/missing/deeper");
  EXPECT_TRUE(r->Missing);
  EXPECT_FALSE(r->Identity.has_value());

  // Unclean paths are refused rather than cleaned. A dangling link is an error both as the last
  // component and in the middle, unlike a component that simply does not exist.
  struct Case {
    std::string Path;
    const char* Error;
  } cases[] = {
      {"/", "project: path must be a clean absolute non-root path"},
      {"rel/x", "project: path must be a clean absolute non-root path"},
      {root_ + "/a/../b", "project: path must be a clean absolute non-root path"},
      {root_ + "/broken", "project: broken path alias rejected"},
      {root_ + "/broken/x", "project: broken path alias rejected"},
      {root_ + "/file", "project: resolved path is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    auto got = ResolveMigrationProjectPath(c.Path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.Error);
  }
  // Through a regular file: not a missing component but a failed resolution.
  auto through_file = ResolveMigrationProjectPath(root_ + "/file/x");
  ASSERT_FALSE(through_file.has_value());
  // Matches only the prefix, because the rest comes from the underlying failure. Calling rfind
  // with position 0 tests for a prefix without searching the whole string.
  EXPECT_EQ(through_file.error().Message().rfind("project: resolve physical path: ", 0), 0u);
}

// Follows one entry through its generations: registration gives 1, a new display name leaves it at
// 1, and scope, agents and the ephemeral flag take it to 2, 3 and 4. The revision rises with every
// stored change, so it stands at 5 by then.
TEST_F(RegistryTest, GenerationRules) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  std::string one = Dir("one"), two = Dir("two");
  ASSERT_FALSE(reg->Add(E("p", one)));
  // Reads through ListAll, which keeps entries that are inactive or whose directory is gone; Get
  // returns nothing for those.
  auto gen = [&] { return reg->ListAll().at(0).AuthorizationGeneration; };

  Entry e = E("p", one);
  e.DisplayName = "renamed";
  ASSERT_FALSE(reg->Update(e));
  EXPECT_EQ(gen(), 1u);
  EXPECT_EQ(reg->Revision(), 2u);
  e.Scope = "global";
  ASSERT_FALSE(reg->Update(e));
  EXPECT_EQ(gen(), 2u);
  e.Agents = {"codex"};
  ASSERT_FALSE(reg->Update(e));
  EXPECT_EQ(gen(), 3u);
  e.Ephemeral = true;
  ASSERT_FALSE(reg->Update(e));
  EXPECT_EQ(gen(), 4u);
  // Nothing changed: nothing written.
  ASSERT_FALSE(reg->Update(e));
  EXPECT_EQ(reg->Revision(), 5u);
  ASSERT_FALSE(reg->RefreshAgents(one, {"codex"}));
  EXPECT_EQ(reg->Revision(), 5u);
  // The path is cleaned before lookup, so "/one/." finds the entry, and the blank agent name is
  // dropped. The set really changes here, so the generation goes from 4 to 5.
  ASSERT_FALSE(reg->RefreshAgents(root_ + "/one/.", {"kilo", "", "codex"}));
  EXPECT_EQ(gen(), 5u);
  EXPECT_EQ(reg->ListAll().at(0).Agents, (std::vector<std::string>{"codex", "kilo"}));
  ExpectError(reg->RefreshAgents(one, {"bad\n"}), "project: invalid agent name");

  // Deactivation raises the generation and drops the identity.
  e.Agents = {"codex", "kilo"};
  e.Inactive = true;
  ASSERT_FALSE(reg->Update(e));
  EXPECT_EQ(gen(), 6u);
  EXPECT_FALSE(reg->ListAll().at(0).Identity.has_value());
  EXPECT_FALSE(reg->Get("p").has_value());
  EXPECT_FALSE(reg->IsAuthorized("p", 6));
  // Reactivation is a further step, 6 to 7, so a grant issued before the deactivation does not
  // come back to life.
  e.Inactive = false;
  ASSERT_FALSE(reg->Update(e));
  EXPECT_TRUE(reg->IsAuthorized("p", 7));

  // Operation refusals.
  ExpectError(reg->Add(E("p", two)), "project: \"p\" already registered (path: " + one + ")");
  ExpectError(reg->Add(E("q", one)), "project: path already registered as \"p\"");
  ExpectError(reg->Update(E("q", two)), "project: \"q\" not registered");
  ExpectError(reg->Add(E("r", root_ + "/missing")), "project: active project path does not exist");
  ExpectError(reg->Add(E("a@b", two)), "project: unsafe project ID");
  Entry bad = E("s", two);
  bad.VCS = "svn";
  ExpectError(reg->Add(bad), "project: unsupported VCS");
  bad.VCS = "";
  bad.Scope = "team";
  ExpectError(reg->Add(bad), "project: unsupported scope");

  // Displacement: refused while the old directory lives, allowed once it is gone.
  base::Error err = reg->AddOrUpdate(E("p", two));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrLocationDisplacementRefused));
  EXPECT_EQ(err.Message(),
            "project: location displacement refused: \"p\" is already registered at " + one +
                ", which still exists; use \"torvelin project link\" to re-point it to " + two +
                " deliberately");
  // Once the directory is gone, Get hides the entry but ListAll still has it, so the ID can move
  // to the new path and keep counting upwards.
  ASSERT_EQ(rmdir(one.c_str()), 0);
  EXPECT_FALSE(reg->Get("p").has_value());
  EXPECT_EQ(reg->ListAll().size(), 1u);
  ASSERT_FALSE(reg->AddOrUpdate(E("p", two)));
  EXPECT_EQ(gen(), 8u);
  EXPECT_EQ(reg->FindByPath(two)->ID, "p");
}

TEST_F(RegistryTest, RemoveLeavesTombstones) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  std::string dir = Dir("d");
  // Removing an unknown ID succeeds without a change, so no revision is used and no file is
  // created.
  ASSERT_FALSE(reg->Remove("nobody"));
  EXPECT_EQ(reg->Revision(), 0u);
  struct stat st;
  EXPECT_NE(stat(file_.c_str(), &st), 0);  // nothing written

  ASSERT_FALSE(reg->Add(E("p", dir)));
  // Add gives generation 1 and each change of agents adds one, so the entry reaches 4 and its
  // tombstone must be 5.
  for (const char* agent : {"a", "b", "c"}) ASSERT_FALSE(reg->RefreshAgents(dir, {agent}));
  ASSERT_TRUE(reg->IsAuthorized("p", 4));
  std::uint64_t rev = reg->Revision();
  ASSERT_FALSE(reg->Remove("p"));
  EXPECT_EQ(reg->Revision(), rev + 1);
  EXPECT_FALSE(reg->IsAuthorized("p", 4));
  ASSERT_EQ(reg->Tombstones().size(), 1u);
  EXPECT_EQ(reg->Tombstones()[0].AuthorizationGeneration, 5u);
  EXPECT_TRUE(reg->Tombstones()[0].RemovedAt.Equal(clock_.Now()));
  EXPECT_NE(ReadFileOrDie(file_).find("\"removedAt\": \"2024-01-01T00:00:00.12345Z\""),
            std::string::npos);
  ExpectError(reg->Add(E("p", dir)),
              "project: \"p\" was revoked and cannot be implicitly resurrected");
  ExpectError(reg->AddOrUpdate(E("p", dir)),
              "project: \"p\" was revoked and cannot be implicitly resurrected");
}

// The user's own registration brings a removed ID back above every generation it had; the
// tombstone goes, and another process accepts the change. Implicit registrations still refuse.
TEST_F(RegistryTest, ExplicitRegistrationReinstatesARemovedID) {
  auto reg = Open();
  auto other = Open();
  ASSERT_TRUE(reg && other);
  std::string dir = Dir("d");
  ASSERT_FALSE(reg->Add(E("p", dir)));
  ASSERT_FALSE(reg->Remove("p"));  // tombstone at 2
  // Lets the second object hold the tombstone at 2, so its next reload has to judge the step from
  // that tombstone to an entry at 3.
  ASSERT_FALSE(other->Reload());
  ASSERT_FALSE(reg->AddOrUpdate(E("p", dir), Revoked::kReinstate));
  EXPECT_TRUE(reg->Tombstones().empty());
  EXPECT_TRUE(reg->IsAuthorized("p", 3));
  EXPECT_FALSE(reg->IsAuthorized("p", 1));
  ASSERT_FALSE(other->Reload());  // the file another process sees is a legitimate change
  EXPECT_TRUE(other->IsAuthorized("p", 3));

  // Removed again, the tombstone is above the reinstated generation; Add reinstates as well.
  ASSERT_FALSE(reg->Remove("p"));
  EXPECT_EQ(reg->Tombstones()[0].AuthorizationGeneration, 4u);
  ASSERT_FALSE(reg->Add(E("p", dir), Revoked::kReinstate));
  EXPECT_TRUE(reg->IsAuthorized("p", 5));
  // The second object last saw generation 3 at revision 3 and now finds 5 at revision 5. It missed
  // the tombstone at 4 in between, and must still accept the file.
  ASSERT_FALSE(other->Reload());
}

TEST_F(RegistryTest, ReloadRefusesIllegitimateFiles) {
  auto reg = Open();
  auto other = Open();
  ASSERT_TRUE(reg && other);
  std::string a = Dir("a"), b = Dir("b");
  ASSERT_FALSE(reg->Add(E("a", a)));
  std::string rev1 = ReadFileOrDie(file_);
  // This object was opened while the registry was empty. Reading the file before changing it is
  // what keeps entry a and gives revision 2 instead of overwriting revision 1.
  ASSERT_FALSE(other->Add(E("b", b)));  // the other object reads the file first
  ASSERT_FALSE(reg->Reload());
  EXPECT_EQ(reg->Revision(), 2u);
  EXPECT_EQ(reg->List().size(), 2u);
  std::string rev2 = ReadFileOrDie(file_);

  // An older copy put back: rollback, unavailable until the file is back.
  PutFile(file_, rev1);
  ExpectError(reg->Reload(), "project: registry revision rollback: got 1, require >= 2");
  EXPECT_FALSE(reg->Available());
  EXPECT_TRUE(reg->List().empty());
  EXPECT_FALSE(reg->IsAuthorized("a", 1));
  // The last accepted state is kept for ListAll while List and IsAuthorized give nothing, and it
  // remains the base for judging the next file.
  EXPECT_EQ(reg->ListAll().size(), 2u);
  ExpectError(reg->Add(E("c", Dir("c"))),
              "project: registry revision rollback: got 1, require >= 2");
  PutFile(file_, rev2);
  // The restored bytes have the revision already held and the same state, which is enough to
  // become available again.
  ASSERT_FALSE(reg->Reload());
  EXPECT_TRUE(reg->Available());

  // Deleted: revision 0.
  ASSERT_EQ(unlink(file_.c_str()), 0);
  // A deleted file counts as revision 0, so once a registry has been seen, its absence is a
  // rollback and not a fresh start.
  ExpectError(reg->Reload(), "project: registry revision rollback: got 0, require >= 2");
  PutFile(file_, rev2);
  base::Error back = reg->Reload();
  ASSERT_FALSE(back) << back.Message();

  // A tombstone deleted by hand, the revision raised, the file otherwise canonical.
  ASSERT_FALSE(reg->Remove("b"));
  auto st = ReadRegistry(file_);
  ASSERT_TRUE(st.has_value());
  st->Tombstones.clear();
  st->Revision++;
  PutFile(file_, MarshalRegistry(*st).value());
  ExpectError(reg->Reload(),
              "project: reject unauthenticated registry transition: project: durable revocation "
              "tombstone disappeared");
  EXPECT_FALSE(reg->Available());
  // A change judges the file on disk before applying itself, so Add cannot build on the edited
  // state; the text says "before mutation" to tell the two paths apart.
  base::Error err = reg->Add(E("c", Dir("c")));
  ExpectError(err,
              "project: reject unauthenticated registry transition before mutation: project: "
              "durable revocation tombstone disappeared");

  // An entry whose generation went back.
  st->Tombstones = reg->Tombstones();
  st->Revision += 5;
  st->Projects.at(0).AuthorizationGeneration = 1;
  std::string dropped = MarshalRegistry(*st).value();
  PutFile(file_, dropped);
  // The revision jumps from 3 to 9 with no other change. A reload allows that, whereas
  // ValidateRegistryTransition refuses a revision that advances without a state change.
  ASSERT_FALSE(reg->Reload());  // generation 1 == 1: accepted, state unchanged otherwise
  st->Revision++;
  // Different agents at the same generation would let existing grants cover a changed project, so
  // the reload refuses it.
  st->Projects.at(0).Agents = {"x"};
  PutFile(file_, MarshalRegistry(*st).value());
  ExpectError(reg->Reload(),
              "project: reject unauthenticated registry transition: project: project "
              "authorization changed without a generation advance");
}

// The daemon reloads the file once a second: a reload of a file nobody changed since reads none
// of it, and any change (the file replaced, or rewritten in place with its time put back) is read.
TEST_F(RegistryTest, AReloadOfAnUnchangedFileReadsNothingOfIt) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  ASSERT_FALSE(reg->Add(E("a", Dir("a"))));
  // Moves the modification time 10 s back so the file no longer looks freshly written. Setting
  // times also updates the change time, which is why the next reload still reads once before later
  // ones can skip.
  auto age = [&] {
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= 10;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), t, 0), 0);
  };
  // Written just now: a write in the same tick could follow unseen, so the next reload reads too.
  ASSERT_FALSE(reg->Reload());
  age();
  const std::string bytes = ReadFileOrDie(file_);
  // Bytes read by one reload, less the look at the count itself (a few digits may grow).
  const int64_t probe = [] {
    const int64_t before = testing::ProcessBytesRead();
    return testing::ProcessBytesRead() - before;
  }();
  auto read_by_reload = [&] {
    const int64_t before = testing::ProcessBytesRead();
    base::Error err = reg->Reload();
    EXPECT_FALSE(err) << err.Message();
    return testing::ProcessBytesRead() - before - probe;
  };
  // Leaves room for the counter's own digits to grow, yet stays far below the size of the registry
  // file, so even one full read would exceed it.
  constexpr int64_t kNothing = 16;
  EXPECT_GE(read_by_reload(), static_cast<int64_t>(bytes.size()));
  EXPECT_LT(read_by_reload(), kNothing);
  EXPECT_LT(read_by_reload(), kNothing);
  EXPECT_EQ(reg->List().size(), 1u);

  // Rewritten in place to the same size, its time put back: the change time tells, and the
  // rewritten bytes are refused as they would be on any read.
  std::string cut = bytes;
  // Swapping one character for another keeps the length, so the size cannot give the edit away.
  cut[cut.find('{')] = '[';
  {
    struct stat st{};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // Opened without truncation and written at offset 0, so the inode and size stay as they were.
    int fd = ::open(file_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, cut.data(), cut.size(), 0), static_cast<ssize_t>(cut.size()));
    ::close(fd);
    // utimensat can restore access and modification times but not the change time, which the
    // kernel sets itself.
    struct timespec t[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), t, 0), 0);
  }
  EXPECT_TRUE(reg->Reload());
  EXPECT_FALSE(reg->Available());

  // Replaced by another writer: read, and its state taken.
  PutFile(file_, bytes);
  // The original bytes hold the revision and state last accepted, so the registry recovers from
  // the refusal above.
  ASSERT_FALSE(reg->Reload());
  auto other = Open();
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->Add(E("b", Dir("b"))));
  age();
  EXPECT_GE(read_by_reload(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(reg->List().size(), 2u);
  EXPECT_LT(read_by_reload(), kNothing);
}

TEST(RegistryTransition, InternalRules) {
  // Initialised by position, so reordering the fields of Entry would silently shift these values.
  // The entry is active at generation 3, and the state before each step is at revision 5.
  Entry p{"p", "/x/p", "git", false, false, "", "", {}, FileIdentity{"unix", 1, 2, 0, ""}, 3};
  RegistryState before{"3", 5, {p}, {}};
  auto after = before;
  after.Revision = 6;
  EXPECT_EQ(internal::ValidateRegistryTransition(before, after).Message(),
            "project: registry revision advanced without a state change");
  after.Projects[0].Agents = {"a"};
  EXPECT_EQ(internal::ValidateRegistryTransition(before, after).Message(),
            "project: project authorization generation rollback, reuse, or jump");
  // Keeping 3 after the agents changed was refused as reuse; 4 is the exact next value, and 5
  // below is a jump.
  after.Projects[0].AuthorizationGeneration = 4;
  EXPECT_FALSE(internal::ValidateRegistryTransition(before, after));
  after.Projects[0].AuthorizationGeneration = 5;
  EXPECT_TRUE(internal::ValidateRegistryTransition(before, after));
  // The entry is right again at 4, but the revision goes from 5 to 7 in one change.
  after.Revision = 7;
  after.Projects[0].AuthorizationGeneration = 4;
  EXPECT_EQ(internal::ValidateRegistryTransition(before, after).Message(),
            "project: registry revision did not advance exactly with state");
  after = before;
  after.Revision = 6;
  after.Projects.clear();
  EXPECT_EQ(internal::ValidateRegistryTransition(before, after).Message(),
            "project: project removal lacks an exact next-generation tombstone");
  // The removed entry was at 3, so its tombstone must be 4; 5 is refused.
  after.Tombstones.push_back(Tombstone{"p", 5, base::Time::Unix(1, 0)});
  EXPECT_EQ(internal::ValidateRegistryTransition(before, after).Message(),
            "project: new revocation tombstone is not the exact next generation");
  after.Tombstones[0].AuthorizationGeneration = 4;
  EXPECT_FALSE(internal::ValidateRegistryTransition(before, after));
  Entry q = p;
  q.ID = "q";
  // An ID with no history must begin at 1, so 2 is refused even though the rest of the step is
  // valid.
  q.AuthorizationGeneration = 2;
  after.Projects.push_back(q);
  EXPECT_EQ(internal::ValidateRegistryTransition(before, after).Message(),
            "project: new project authorization generation must start at one");

  // A tombstone gives way only to its ID exactly one generation above it.
  RegistryState revoked{"3", 5, {}, {Tombstone{"p", 4, base::Time::Unix(1, 0)}}};
  // With the tombstone at 4, these are a restart, a reuse and a jump. Only 5 passes, and only if
  // the tombstone goes in the same step.
  for (std::uint64_t generation : {1u, 4u, 6u}) {
    after = RegistryState{"3", 6, {p}, {}};
    after.Projects[0].AuthorizationGeneration = generation;
    EXPECT_EQ(internal::ValidateRegistryTransition(revoked, after).Message(),
              "project: revoked project ID cannot be resurrected")
        << generation;
  }
  after.Projects[0].AuthorizationGeneration = 5;
  EXPECT_FALSE(internal::ValidateRegistryTransition(revoked, after));
  after.Tombstones = revoked.Tombstones;
  EXPECT_EQ(internal::ValidateRegistryTransition(revoked, after).Message(),
            "project: revoked project ID cannot be resurrected");
  // Another process's file: any generation above the tombstone.
  after.Tombstones.clear();
  // Another process may have removed and reinstated the ID several times between two reads, so 9
  // over a tombstone at 4 is accepted; 4 itself would reuse a revoked generation.
  after.Projects[0].AuthorizationGeneration = 9;
  EXPECT_FALSE(internal::ValidateExternalRegistryTransition(revoked, after));
  after.Projects[0].AuthorizationGeneration = 4;
  EXPECT_EQ(internal::ValidateExternalRegistryTransition(revoked, after).Message(),
            "project: revoked project ID cannot be resurrected");
}

// Holds the registry lock in a flock(1) process until Release.
class FlockHolder {
 public:
  // Starts flock with a shell that prints "held" once the lock is taken and then becomes cat,
  // which waits for end of input. Reading that line proves the lock is held before the constructor
  // returns.
  explicit FlockHolder(const std::string& lock_path) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // If the child kept a copy of the write end of its own input, cat would not see end of file
    // when Release closes the parent's end.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char* argv[] = {"flock", lock_path.c_str(), "sh", "-c", "echo held; exec cat >/dev/null",
                          nullptr};
    ok_ = posix_spawnp(&pid_, "flock", &fa, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. Keeping out[1] open would make the read below block, not
    // end, if the child exits without printing.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    char buf[5] = {};
    ok_ = ok_ && read(out[0], buf, 5) == 5 && std::string(buf, 5) == "held\n";
    close(out[0]);
  }
  ~FlockHolder() { Release(); }
  bool Ok() const { return ok_; }
  // Closing the pipe ends cat, then flock exits and drops the lock. Waiting first would hang. The
  // reset values make a second call, such as the one from the destructor, do nothing.
  void Release() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  bool ok_ = false;
};

TEST_F(RegistryTest, LockHeldByAnotherProcess) {
  if (system("command -v flock >/dev/null 2>&1") != 0) GTEST_SKIP() << "flock(1) not installed";
  // Must come before the holder: opening takes the lock too, as the blocked open below shows, and
  // it creates the directory that flock needs for its lock file.
  auto reg = Open();
  ASSERT_TRUE(reg);
  std::string dir = Dir("d");
  FlockHolder holder(file_ + ".lock");
  ASSERT_TRUE(holder.Ok());
  // The wait is injected: 20 ms instead of 30 s, tried every 10 ms; the lock stays held
  // throughout, so the result does not depend on timing.
  RegistryOptions o;
  o.LockTimeout = std::chrono::milliseconds(20);
  ExpectError(reg->Add(E("p", dir)), "project: registry lock timeout");
  EXPECT_TRUE(reg->Available());  // a change that times out leaves availability alone
  // Unlike a change, a reload that cannot get the lock cannot confirm the current state, so the
  // registry becomes unavailable.
  ExpectError(reg->Reload(), "project: registry lock timeout");
  EXPECT_FALSE(reg->Available());
  auto blocked = NewRegistry(file_, o);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Message(), "project: registry lock timeout");
  holder.Release();
  // Release has waited for flock to exit, so the lock is free even for a registry opened with a
  // zero wait. The successful change also restores availability.
  ASSERT_FALSE(reg->Add(E("p", dir)));
  EXPECT_TRUE(reg->Available());
}

TEST_F(RegistryTest, LockPathThatIsALink) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  ASSERT_EQ(unlink((file_ + ".lock").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), (file_ + ".lock").c_str()), 0);
  // The registry was opened before the link was put in place, so this also shows that the lock
  // path is opened again for the change and not kept from the start.
  base::Error err = reg->Add(E("p", Dir("d")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("project: open registry lock: unsafe registry lock object: ", 0),
            0u)
      << err.Message();
}

TEST_F(RegistryTest, TwoProcessesAddConcurrently) {
  constexpr int kEach = 8;
  std::vector<std::string> dirs;
  for (int i = 0; i < 2 * kEach; ++i) dirs.push_back(Dir("p" + std::to_string(i)));
  ASSERT_TRUE(Open());  // creates the directory and lock file
  std::string file = file_;
  // Reports through return codes because an assertion failing in the child would not reach the
  // parent's results: 1 means the open failed, 2 an Add.
  auto add_range = [&](int from) {
    RegistryOptions o;  // the full 30 s wait: the peer holds the lock only briefly
    auto reg = NewRegistry(file, o);
    if (!reg) return 1;
    for (int i = from; i < from + kEach; ++i) {
      if ((*reg)->Add(E("id-" + std::to_string(i), dirs[i]))) return 2;
    }
    return 0;
  };
  // Empties the stdio buffers so the child does not inherit pending output.
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child takes IDs 8 to 15 and the parent 0 to 7. _exit skips destructors, so the child does
  // not tear down the temporary directory the parent is still using.
  if (child == 0) _exit(add_range(kEach));
  int mine = add_range(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(mine, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto reg = Open();
  ASSERT_TRUE(reg);
  // Sixteen additions must give exactly revision 16 and 16 entries; an update overwritten by the
  // other process would leave fewer.
  EXPECT_EQ(reg->Revision(), static_cast<std::uint64_t>(2 * kEach));
  EXPECT_EQ(reg->List().size(), static_cast<size_t>(2 * kEach));
}

}  // namespace
}  // namespace torvelin::project
