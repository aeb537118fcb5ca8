// Crash tests: a child process runs a journaled change across two roots and is killed after one
// of its steps; another child runs recovery and is killed after one of recovery's steps; then
// recovery runs to its end. Whatever the two crash points, the roots hold either the old or the
// new state, never a mixture and no leftovers, and the audit transaction of the change is
// completed exactly once with the outcome that matches the state.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/audit/recorder.h"
#include "internal/base/json.h"
#include "internal/journal/journal.h"
#include "internal/journal/test_util.h"
#include "testing/child.h"

namespace torvelin::journal {
namespace {

using namespace testutil;

constexpr char kKind[] = "native-restore";
const std::string kAuditTx = TxN(77);

// Exit codes of a child that did not crash.
constexpr int kChildDone = 0;
constexpr int kChildFailed = 3;

struct Step {
  const char* Name;
  std::function<base::Error()> Run;
};

// The environment of one scenario, rebuilt from the paths in each process.
class Scenario {
 public:
  Scenario(const torvelin::testing::TempDir& tmp, bool audit)
      : tmp_(tmp), audit_(audit), recorder_(tmp.Join("audit")) {}

  base::Error Open() {
    const privatefs::DirPolicy policy{privatefs::kDirPrivate, false, true};
    for (auto [name, root] : {std::pair{"control", &control_}, std::pair{"data", &data_},
                              std::pair{"other", &other_}}) {
      TV_ASSIGN_OR_RETURN_ERR(*root, privatefs::OpenRoot(tmp_.Join(name), policy));
    }
    roots_ = {{"data", data_}, {"other", other_}};
    return {};
  }

  // The old state, the prepared temporary files and the announced audit transaction.
  void Prepare() {
    ASSERT_OK(Open());
    WritePrivate(tmp_.Join("data/a.txt"), "old-a");
    WritePrivate(tmp_.Join("other/c.txt"), "old-c");
    WritePrivate(tmp_.Join("data/a.tmp"), "new-a");
    WritePrivate(tmp_.Join("data/b.tmp"), "new-b");
    WritePrivate(tmp_.Join("other/c.tmp"), "new-c");
    if (audit_) {
      audit::Event e;
      e.Code = audit::kCodeNativeRestoreCompleted;
      ASSERT_OK(recorder_.BeginTransaction(ctx_, kAuditTx, e));
    }
  }

  // The caller's steps from the journal's first record to its removal.
  std::vector<Step> Steps() {
    std::vector<JournalEntry> entries = {
        ReplaceEntry("data", "a.txt", "a.tmp", "a.old", "old-a", "new-a"),
        DirectoryEntry("data", "d"),
        InstallEntry("data", "d/b.txt", "b.tmp", "new-b"),
        ReplaceEntry("other", "c.txt", "c.tmp", "c.old", "old-c", "new-c"),
    };
    const privatefs::DirPolicy dir_policy{privatefs::kDirPrivate, false, false};
    std::vector<Step> steps = {
        {"begin journal",
         [=, this] {
           auto j = BeginJournal(control_, kKind, TxN(1), audit_ ? kAuditTx : "", false, entries);
           if (!j) return j.error();
           journal_ = std::move(*j);
           return base::Error();
         }},
        {"move a aside", [this] { return data_.Rename("a.txt", "a.old"); }},
        {"install a", [this] { return data_.Rename("a.tmp", "a.txt"); }},
        {"mark a", [this] { return journal_.MarkApplied(0); }},
        {"create d", [=, this] { return data_.Mkdir("d", dir_policy); }},
        {"mark d", [this] { return journal_.MarkApplied(1); }},
        {"install b", [this] { return data_.InstallNoReplace("b.tmp", "d/b.txt"); }},
        {"mark b", [this] { return journal_.MarkApplied(2); }},
        {"move c aside", [this] { return other_.Rename("c.txt", "c.old"); }},
        {"install c", [this] { return other_.Rename("c.tmp", "c.txt"); }},
        {"mark c", [this] { return journal_.MarkApplied(3); }},
        {"state committed", [this] { return journal_.MarkStateCommitted(); }},
    };
    if (audit_) {
      steps.push_back({"complete audit", [this] {
                         return recorder_.CompleteTransaction(ctx_, kAuditTx, "success");
                       }});
      steps.push_back({"audit committed", [this] { return journal_.MarkAuditCommitted(); }});
    }
    steps.push_back({"remove a copy", [this] { return data_.RemoveRegular("a.old"); }});
    steps.push_back({"remove c copy", [this] { return other_.RemoveRegular("c.old"); }});
    steps.push_back({"close", [this] { return journal_.CloseAndRemove(); }});
    return steps;
  }

  base::Error Recover(const RecoveryHooks& hooks = {}) {
    AuditCompleter completer;
    if (audit_) {
      completer = [this](const base::Context& ctx, const std::string& id,
                         const std::string& outcome) {
        return recorder_.CompleteTransaction(ctx, id, outcome);
      };
    }
    return RecoverJournals(ctx_, control_, roots_, kKind, completer, hooks);
  }

  // Checks that the roots hold exactly the old or the new state and the audit log agrees.
  void ExpectWhole(bool want_new) {
    const std::string d = tmp_.Join("data/"), o = tmp_.Join("other/");
    EXPECT_EQ(Content(d + "a.txt"), want_new ? "new-a" : "old-a");
    EXPECT_EQ(Content(o + "c.txt"), want_new ? "new-c" : "old-c");
    EXPECT_EQ(Content(d + "d/b.txt"), want_new ? "new-b" : "<absent>");
    EXPECT_EQ(Exists(d + "d"), want_new);
    for (const char* left : {"a.old", "a.tmp", "b.tmp"}) EXPECT_FALSE(Exists(d + left)) << left;
    for (const char* left : {"c.old", "c.tmp"}) EXPECT_FALSE(Exists(o + left)) << left;
    auto listing = control_.ReadDir(".");
    EXPECT_FALSE(listing.Err);
    for (const auto& e : listing.Entries) ADD_FAILURE() << "left in control root: " << e.Name;
    if (!audit_) return;

    const std::string want_outcome = want_new ? "success" : "rolled-back";
    audit::PendingIndex pending;
    ASSERT_FALSE(base::DecodeJson(Content(tmp_.Join("audit/pending.json")), &pending));
    EXPECT_TRUE(pending.Records.empty());
    audit::CompletedIndex completed;
    ASSERT_FALSE(base::DecodeJson(Content(tmp_.Join("audit/completed.json")), &completed));
    ASSERT_EQ(completed.Records.size(), 1u);
    EXPECT_EQ(completed.Records[0].Outcome, want_outcome);
    const std::string log = Content(tmp_.Join("audit/events.jsonl"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("\"outcome\":\"" + want_outcome + "\",\"transactionId\":\"" + kAuditTx),
              std::string::npos)
        << log;
  }

  void Close() {
    (void)control_.Close();
    (void)data_.Close();
    (void)other_.Close();
  }

 private:
  const torvelin::testing::TempDir& tmp_;
  bool audit_;
  audit::FileRecorder recorder_;
  base::Context ctx_;
  privatefs::Root control_, data_, other_;
  std::map<std::string, privatefs::Root> roots_;
  Journal journal_;
};

// Runs fn in a child process; returns true when the child was killed, false when it ended
// normally, and fails the test when it failed.
bool RunChild(const std::function<int()>& fn) {
  pid_t pid = ::torvelin::testing::ForkAlone();
  if (pid == 0) ::_exit(fn());
  EXPECT_GT(pid, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_EQ(WEXITSTATUS(status), kChildDone) << "child failed";
  return false;
}

// A process crash keeps the page cache, so the flushes the journal makes buy nothing here; the
// scenarios run on a memory file system when there is one, which keeps the many runs quick.
class MemoryTmpdir {
 public:
  MemoryTmpdir() {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    struct stat st;
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) {
      ::setenv("TMPDIR", "/dev/shm", 1);
    }
  }
  ~MemoryTmpdir() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

void CrashEverywhere(bool audit) {
  MemoryTmpdir memory;
  size_t commit_step = 0;
  for (size_t crash_at = 0;; ++crash_at) {
    for (int recovery_crash_at = 0;; ++recovery_crash_at) {
      torvelin::testing::TempDir tmp;
      Scenario parent(tmp, audit);
      parent.Prepare();
      std::vector<Step> steps = parent.Steps();
      for (size_t i = 0; i < steps.size(); ++i) {
        if (std::string_view(steps[i].Name) == "state committed") commit_step = i;
      }
      if (crash_at >= steps.size()) return;
      SCOPED_TRACE(std::string("transaction killed after \"") + steps[crash_at].Name +
                   "\", recovery killed after its step " + std::to_string(recovery_crash_at));

      bool transaction_crashed = RunChild([&] {
        Scenario child(tmp, audit);
        if (child.Open()) return kChildFailed;
        std::vector<Step> child_steps = child.Steps();
        for (size_t i = 0; i < child_steps.size(); ++i) {
          if (base::Error err = child_steps[i].Run()) {
            std::fprintf(stderr, "%s: %s\n", child_steps[i].Name, err.Message().c_str());
            return kChildFailed;
          }
          if (i == crash_at) ::raise(SIGKILL);
        }
        return kChildDone;
      });
      ASSERT_TRUE(transaction_crashed);
      bool recovery_crashed = RunChild([&] {
        Scenario child(tmp, audit);
        if (child.Open()) return kChildFailed;
        int step = 0;
        RecoveryHooks hooks{[&](std::string_view) {
          if (step++ == recovery_crash_at) ::raise(SIGKILL);
        }};
        base::Error err = child.Recover(hooks);
        if (err) std::fprintf(stderr, "recovery: %s\n", err.Message().c_str());
        return err ? kChildFailed : kChildDone;
      });

      ASSERT_OK(parent.Recover());
      parent.ExpectWhole(/*want_new=*/crash_at >= commit_step);
      parent.Close();
      if (::testing::Test::HasFailure()) return;
      if (!recovery_crashed) break;  // every crash point of recovery has been tried
    }
  }
}

TEST(JournalCrashTest, OldOrNewStateWhereverTheProcessesDie) {
  TORVELIN_TEST_ALONE();
  CrashEverywhere(false);
}

TEST(JournalCrashTest, AuditTransactionEndsWithTheMatchingOutcome) {
  TORVELIN_TEST_ALONE();
  CrashEverywhere(true);
}

}  // namespace
}  // namespace torvelin::journal
