/*
 * Checks the doctor report at two levels. The first tests call the scrubber, the cap, the log tail
 * reader and the tail size lookup directly. DoctorCommandTest then runs the whole command
 * in-process in a temporary home: its tests write config, log or store files there, call Run and
 * compare the captured output. Sections that depend on services are checked by writing the report
 * straight to a string.
 */
#include "cmd/torvelin/doctor_cmd.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/root.h"
#include "cmd/torvelin/run_test_util.h"
#include "internal/base/file_util.h"
#include "internal/tcf/core/store_test_util.h"
#include "internal/update/test_util.h"

namespace torvelin::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(DoctorRedaction, ScrubsEmailsAndTokenLikeWords) {
  const std::string digest(64, 'a');
  struct Case {
    std::string In;
    std::string Want;
  } cases[] = {
      {"mail jane.doe+x@mail.example.org now", "mail <redacted-email> now"},
      {"sha256=" + digest + ".", "sha256=<redacted-token>."},
      {"id 123e4567-e89b-12d3-a456-426614174000 ok", "id <redacted-token> ok"},
      {"short " + std::string(31, 'b') + " kept", "short " + std::string(31, 'b') + " kept"},
      {"edge " + std::string(32, 'c'), "edge <redacted-token>"},
      // A long word glued to other word characters is one longer word, still replaced; one
      // inside a path is cut at the slashes.
      {"/x/" + std::string(40, 'd') + "/y", "/x/<redacted-token>/y"},
      {"a@b.c stays, a@b.co goes", "a@b.c stays, <redacted-email> goes"},
      {"{\"user\":\"x@y.io\",\"token\":\"" + digest + "\"}",
       "{\"user\":\"<redacted-email>\",\"token\":\"<redacted-token>\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(ScrubPII(c.In), c.Want);
  }
}

// After two 4-byte writes 2 bytes of room are left, so the third write passes on "ij" and sets the
// truncated flag, and the fourth passes on nothing. EXPECT_FALSE on a write means that it returned
// no error.
TEST(DoctorCap, CutsAtTheLimitAndDropsTheRest) {
  platform::StringWriter real;
  CapWriter w(real, 10);
  EXPECT_FALSE(w.Write("abcd"));
  EXPECT_FALSE(w.Truncated());
  EXPECT_FALSE(w.Write("efgh"));
  EXPECT_FALSE(w.Write("ij\xc3\xa9kl"));  // cut inside the two-byte character
  EXPECT_TRUE(w.Truncated());
  EXPECT_FALSE(w.Write("more"));
  EXPECT_EQ(real.Str(), "abcdefghij");
  EXPECT_EQ(w.Written(), 10);

  // Exactly full is not truncated until more arrives.
  platform::StringWriter exact;
  CapWriter e(exact, 4);
  EXPECT_FALSE(e.Write("abcd"));
  EXPECT_FALSE(e.Truncated());
  EXPECT_FALSE(e.Write(""));
  EXPECT_FALSE(e.Write("x"));
  EXPECT_TRUE(e.Truncated());
  EXPECT_EQ(exact.Str(), "abcd");
}

// The file has 10 bytes: tails of 10 and 100 start at 0 and get no omission line, and a tail of 4
// starts at 6.
TEST(DoctorTail, ReadsTheLastBytes) {
  testing::TempDir dir;
  auto missing = ReadLogTail(dir.Join("none.log"), 10);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "(log file not present)\n");

  testing::WriteFileOrDie(dir.Join("a.log"), "0123456789");
  EXPECT_EQ(*ReadLogTail(dir.Join("a.log"), 10), "0123456789");
  EXPECT_EQ(*ReadLogTail(dir.Join("a.log"), 100), "0123456789");
  EXPECT_EQ(*ReadLogTail(dir.Join("a.log"), 4), "(\u2026 6 earlier bytes omitted \u2026)\n6789");

  // A directory can be opened read-only, so the error comes from read and not from open.
  auto dir_read = ReadLogTail(dir.path(), 4);
  ASSERT_FALSE(dir_read.has_value());
  EXPECT_EQ(dir_read.error().Message(), "read " + dir.path() + ": is a directory");
}

// The rejected values fail at different checks: "0" and "-5" parse but are not positive, "abc" has
// no digits, and "12x" leaves a character over.
TEST(DoctorTail, SizeComesFromTheConfiguration) {
  struct Case {
    std::string Value;
    std::int64_t Want;
  } cases[] = {{"1024", 1024}, {"0", 65536}, {"-5", 65536}, {"abc", 65536}, {"", 65536},
               {"12x", 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    config::Effective e;
    e.Set("log.doctor_tail_bytes", c.Value, config::kLayerUser);
    EXPECT_EQ(DoctorConfigTailBytes(&e), c.Want);
  }
  EXPECT_EQ(DoctorConfigTailBytes(nullptr), 65536);
}

// `torvelin doctor` in-process in a temporary home.
class DoctorCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    ASSERT_FALSE(base::MkdirAll(home_ + "/.torvelin/logs", 0700));
    log_ = home_ + "/.torvelin/logs/torvelind.log";
  }

  // Builds a new program on each call, so no parsed flags carry over from an earlier run, and
  // keeps the output in out_ and err_ for the test to check.
  int Run(std::vector<std::string> args) {
    AdapterBuilders none;
    auto program = NewProgram(none);
    args.insert(args.begin(), "doctor");
    test::RunOutcome r = test::RunProgram(*program, args);
    out_ = r.Out;
    err_ = r.Err;
    return r.Code;
  }

  testing::TempDir dir_;
  std::string home_;
  // Uses dir_, so it must be declared after it: members are initialised in the order of
  // declaration. HOME therefore points into the temporary folder before SetUp runs.
  update::test::ScopedEnv home_env_{"HOME", dir_.Join("home")};
  std::string log_;
  std::string out_, err_;
};

// Puts the home path, an e-mail address and a 64-character digest into one log line, then checks
// that the marks replace them and that none of the three occurs anywhere in the output.
TEST_F(DoctorCommandTest, ReportRedactsHomeEmailsAndDigests) {
  const std::string digest(64, 'f');
  testing::WriteFileOrDie(log_, "{\"msg\":\"import\",\"path\":\"" + home_ +
                                    "/notes.md\",\"user\":\"dev@example.com\",\"hash\":\"" +
                                    digest + "\"}\n");
  // Two memories with one event each.
  {
    tcf::Store store(home_ + "/.torvelin/store");
    ASSERT_FALSE(store.Init());
    for (int i = 0; i < 2; ++i) {
      tcf::Artifact rec = tcf::testutil::NewRecord(tcf::kKindMemory);
      ASSERT_FALSE(store.WriteArtifact(rec));
      ASSERT_FALSE(store.AppendEvent(
          tcf::kKindMemory, tcf::testutil::NewEvent(rec.ArtifactID, tcf::kEventTypeCreate, "")));
    }
  }
  ASSERT_EQ(Run({}), 0) << err_;
  EXPECT_EQ(err_, "");
  EXPECT_THAT(out_, ::testing::StartsWith("=== torvelin diagnostic report ===\ngenerated: "));
  EXPECT_THAT(out_, HasSubstr("\ntorvelin:  v0.1.0\ncompiler:  g++ "));
  EXPECT_THAT(out_, HasSubstr("\nos/arch:   linux/amd64\n\n--- config layers ---\n"
                              "shipped:  <embedded>\nsystem:   /etc/torvelin/config.toml\n"
                              "user:     $HOME/.torvelin/config.toml\n"));
  // The key is padded to 44 columns and the value to 20, each followed by a space.
  EXPECT_THAT(out_, HasSubstr("\nlog.doctor_tail_bytes                        65536"
                              "                (shipped)\n"));
  EXPECT_THAT(out_, HasSubstr("--- canonical store ---\nroot:     $HOME/.torvelin/store\n"
                              "memory        artifacts=2    events=2\n"
                              "skill         artifacts=0    events=0\n"));
  EXPECT_THAT(out_, HasSubstr("--- log tail (PII-scrubbed) ---\n"
                              "path:     $HOME/.torvelin/logs/torvelind.log\n"
                              "{\"msg\":\"import\",\"path\":\"$HOME/notes.md\","
                              "\"user\":\"<redacted-email>\",\"hash\":\"<redacted-token>\"}\n"));
  EXPECT_THAT(out_, Not(HasSubstr(home_)));
  EXPECT_THAT(out_, Not(HasSubstr("dev@example.com")));
  EXPECT_THAT(out_, Not(HasSubstr(digest)));

  // Paths verbatim on request; no log section for an empty --log.
  ASSERT_EQ(Run({"--redact-home=false"}), 0);
  EXPECT_THAT(out_, HasSubstr("root:     " + home_ + "/.torvelin/store\n"));
  EXPECT_THAT(out_, HasSubstr("path:     " + log_ + "\n"));
  // Switching off the home rewriting does not switch off the scrubber: the e-mail address is still
  // replaced.
  EXPECT_THAT(out_, HasSubstr("\"user\":\"<redacted-email>\""));

  // An empty log path leaves the log section out. (The report itself: the command tree does not
  // accept an empty flag value yet.)
  DoctorOptions o;
  o.StoreRoot = home_ + "/.torvelin/store";
  o.SecretsRoot = home_ + "/.torvelin/secrets";
  platform::StringWriter w;
  WriteDoctorReport(w, o, DoctorServices{});
  EXPECT_THAT(w.Str(), HasSubstr("--- secrets store ---\nlist error: "));
  EXPECT_THAT(w.Str(), Not(HasSubstr("--- log tail")));
  EXPECT_THAT(w.Str(), Not(HasSubstr("--- conflicts ---")));

  // Sections of the stores that the report reaches through services.
  DoctorServices s;
  // Two of the three pairs share an artifact, hence 3 pairs across 2 artifacts.
  s.ListSecrets = [](const std::string&) {
    return base::Result<std::vector<std::pair<std::string, std::string>>>(
        std::vector<std::pair<std::string, std::string>>{{"a", "k1"}, {"a", "k2"}, {"b", "k"}});
  };
  s.CountConflicts = [](const std::string&) { return base::Result<std::int64_t>(4); };
  // A service that fails leaves its section out, just as an unset one does.
  s.CountPendingProjects = [](const std::string&, const std::string&) {
    return base::Result<std::int64_t>(std::unexpected(base::NewError("registry unavailable")));
  };
  platform::StringWriter w2;
  WriteDoctorReport(w2, o, s);
  EXPECT_THAT(w2.Str(), HasSubstr("--- secrets store (counts only \u2014 values never read) ---\n"
                                  "root:     $HOME/.torvelin/secrets\n"
                                  "pairs:    3 (across 2 artifacts)\n\n"
                                  "--- conflicts ---\nunresolved: 4\n\n"));
  EXPECT_THAT(w2.Str(), Not(HasSubstr("--- pending projects ---")));
}

// "[log" is a table header without its closing bracket, so loading fails, yet the command still
// exits with 0. The log has 70004 bytes and the default tail is 65536, which leaves 4468 omitted.
TEST_F(DoctorCommandTest, BadConfigurationAndLongLog) {
  testing::WriteFileOrDie(home_ + "/.torvelin/config.toml", "[log\n");
  testing::WriteFileOrDie(log_, std::string(70000, 'x') + " end");
  ASSERT_EQ(Run({}), 0);
  EXPECT_THAT(out_, HasSubstr("\nconfig: load failed: "));
  EXPECT_THAT(out_, Not(HasSubstr("--- effective config ---")));
  // The default tail: 65,536 bytes after the omission line.
  EXPECT_THAT(out_, HasSubstr("(\u2026 4468 earlier bytes omitted \u2026)\n"));
}

TEST_F(DoctorCommandTest, ReportToFileIsCappedAtFourMebibytes) {
  // A tail of 6000000 takes in the whole log of about 5000000 bytes, so the report passes the cap
  // of 4194304.
  testing::WriteFileOrDie(home_ + "/.torvelin/config.toml", "[log]\ndoctor_tail_bytes = 6000000\n");
  // Short words, so that the scrubber replaces nothing and the log keeps its length.
  std::string line = "short words only here\n";
  std::string log;
  while (log.size() < 5000000) log += line;
  testing::WriteFileOrDie(log_, log);
  std::string path = dir_.Join("reports/new/doctor.txt");
  ASSERT_EQ(Run({"--out", path}), 0) << err_;
  EXPECT_EQ(out_, "wrote " + path + " (4194304 bytes)\n");
  std::string report = testing::ReadFileOrDie(path);
  const std::string notice = "\n\n--- report truncated at 4194304 bytes (5 MB cap) ---\n";
  ASSERT_EQ(report.size(), 4194304 + notice.size());
  EXPECT_EQ(report.substr(4194304), notice);
  EXPECT_THAT(report.substr(0, 200), ::testing::StartsWith("=== torvelin diagnostic report"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // A short report is written whole and counted.
  testing::WriteFileOrDie(log_, "");
  // Also shows that the longer report left by the first run is truncated: leftover bytes would
  // make the file larger than the printed count.
  ASSERT_EQ(Run({"--out", path}), 0);
  EXPECT_EQ(out_, "wrote " + path + " (" +
                      std::to_string(testing::ReadFileOrDie(path).size()) + " bytes)\n");

  // Only the output file can fail the command.
  testing::WriteFileOrDie(dir_.Join("file"), "");
  // The parent is an ordinary file, so MkdirAll fails before anything is opened.
  EXPECT_EQ(Run({"--out", dir_.Join("file/doctor.txt")}), 1);
  EXPECT_THAT(err_, HasSubstr("error: mkdir " + dir_.Join("file") + ": not a directory"));
}

}  // namespace
}  // namespace torvelin::cli
