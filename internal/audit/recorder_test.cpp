#include "internal/audit/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/audit/test_util.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "testing/temp_dir.h"

namespace torvelin::audit {
namespace {

using testutil::Exists;
using testutil::TxN;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

constexpr char kTx[] = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
constexpr char kTx2[] = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c";

Event Restore(uint64_t artifacts) {
  Event e;
  e.Code = kCodeBundleRestoreCompleted;
  e.FieldList = {Count("artifact_count", artifacts), Count("event_count", 7)};
  return e;
}

class RecorderTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> Lines(const std::string& name) const {
    std::vector<std::string> out;
    if (!Exists(P(name))) return out;
    std::string data = ReadFileOrDie(P(name));
    size_t start = 0;
    while (start < data.size()) {
      size_t nl = data.find('\n', start);
      EXPECT_NE(nl, std::string::npos) << "unterminated line in " << name;
      if (nl == std::string::npos) break;
      out.push_back(data.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  // Lines of all three logs that carry the transaction identifier.
  int TxLines(const std::string& id) const {
    int n = 0;
    for (const char* name : {"events.jsonl", "events.1.jsonl", "events.2.jsonl"}) {
      for (const std::string& l : Lines(name)) {
        n += l.find("\"transactionId\":\"" + id + "\"") != std::string::npos;
      }
    }
    return n;
  }
  PendingIndex Pending() const {
    PendingIndex idx;
    if (Exists(P("pending.json"))) {
      EXPECT_FALSE(base::DecodeJson(ReadFileOrDie(P("pending.json")), &idx));
    }
    return idx;
  }
  CompletedIndex Completed() const {
    CompletedIndex idx;
    if (Exists(P("completed.json"))) {
      EXPECT_FALSE(base::DecodeJson(ReadFileOrDie(P("completed.json")), &idx));
    }
    return idx;
  }
  // A log of exactly size bytes made of filler lines.
  void FillLog(const std::string& name, size_t size, char mark) {
    std::string line(99, mark);
    line += '\n';
    std::string data;
    data.reserve(size);
    while (data.size() + line.size() <= size) data += line;
    if (data.size() < size) data += std::string(size - data.size() - 1, mark) + '\n';
    WritePrivate(name, data);
  }
  // Writes a file of the audit directory as the recorder would find its own files (mode 0600).
  void WritePrivate(const std::string& name, const std::string& data) {
    WriteFileOrDie(P(name), data);
    ASSERT_EQ(::chmod(P(name).c_str(), 0600), 0);
  }

  torvelin::testing::TempDir tmp_;
  std::string dir_ = tmp_.Join("audit");
  base::FakeClock clock_;
  FileRecorder rec_{dir_, clock_};
  base::Context ctx_;
};

TEST_F(RecorderTest, RecordAppendsOneFlushedLineInAPrivateDirectory) {
  Event e;
  e.Code = kCodeBundleUnsignedAcknowledged;
  e.Outcome = kOutcomeSuccess;
  e.FieldList = {*SafeID("command", "backup")};
  ASSERT_OK(rec_.Record(ctx_, e));
  ASSERT_OK(rec_.Record(ctx_, e));
  std::vector<std::string> lines = Lines("events.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"code":"bundle.unsigned_acknowledged","occurredAt":"2024-01-01T00:00:00Z",)"
            R"("outcome":"success","fields":[{"name":"command","kind":"id","text":"backup"}]})");
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(::stat(P("events.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_TRUE(Exists(P(".audit.lock")));
}

TEST_F(RecorderTest, ValidationComesBeforeTheMissingRoot) {
  FileRecorder nowhere("", clock_);
  Event bad;
  bad.Code = "nope";
  bad.Outcome = kOutcomeSuccess;
  EXPECT_ERR(nowhere.Record(ctx_, bad), ErrUnsupportedCodeOrOutcome);
  EXPECT_ERR(nowhere.BeginTransaction(ctx_, "not-a-uuid", Restore(1)), ErrTransactionIDNotUUIDv7);
  EXPECT_ERR(nowhere.CompleteTransaction(ctx_, kTx, "pending"), ErrInvalidTransactionCompletion);

  Event good = bad;
  good.Code = kCodeBackupCreated;
  EXPECT_ERR(nowhere.Record(ctx_, good), ErrRecorderUnavailable);
  EXPECT_ERR(nowhere.BeginTransaction(ctx_, kTx, Restore(1)), ErrRecorderUnavailable);
  EXPECT_ERR(nowhere.CompleteTransaction(ctx_, kTx, "success"), ErrRecorderUnavailable);
}

TEST_F(RecorderTest, AnnouncementIsIdempotentAndWritesNoLogLine) {
  ASSERT_OK(rec_.BeginTransaction(ctx_, kTx, Restore(3)));
  clock_.Advance(std::chrono::hours(1));  // the time comes from the identifier, not the clock
  ASSERT_OK(rec_.BeginTransaction(ctx_, kTx, Restore(3)));
  EXPECT_ERR(rec_.BeginTransaction(ctx_, kTx, Restore(4)), ErrTransactionContentConflict);

  PendingIndex p = Pending();
  ASSERT_EQ(p.Records.size(), 1u);
  EXPECT_EQ(p.Records[0].TransactionID, kTx);
  EXPECT_EQ(p.Records[0].Event.Outcome, kOutcomePending);
  EXPECT_EQ(base::FormatRFC3339Nano(p.Records[0].Event.OccurredAt), "2024-07-11T12:09:25.716Z");
  EXPECT_TRUE(p.Records[0].TerminalAt.IsZero());
  EXPECT_FALSE(Exists(P("events.jsonl")));
  // The zero terminal time is written, not left out.
  EXPECT_NE(ReadFileOrDie(P("pending.json")).find(R"("terminalAt":"0001-01-01T00:00:00Z")"),
            std::string::npos);
}

TEST_F(RecorderTest, CompletionWritesOneLineWithTheFinalOutcome) {
  EXPECT_ERR(rec_.CompleteTransaction(ctx_, kTx, "success"), ErrUnknownPendingTransaction);
  ASSERT_OK(rec_.BeginTransaction(ctx_, kTx, Restore(3)));
  ASSERT_OK(rec_.BeginTransaction(ctx_, kTx2, Restore(5)));
  clock_.Set(base::Time::Unix(1735689600, 250000000));  // 2025-01-01T00:00:00.25Z
  ASSERT_OK(rec_.CompleteTransaction(ctx_, kTx, "success"));
  ASSERT_OK(rec_.CompleteTransaction(ctx_, kTx, "success"));
  EXPECT_ERR(rec_.CompleteTransaction(ctx_, kTx, "failed"), ErrTerminalOutcomeConflict);
  // Announcing a completed transaction again with the same content changes nothing.
  ASSERT_OK(rec_.BeginTransaction(ctx_, kTx, Restore(3)));
  EXPECT_ERR(rec_.BeginTransaction(ctx_, kTx, Restore(9)), ErrTransactionContentConflict);

  std::vector<std::string> lines = Lines("events.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"code":"bundle.restore_completed","occurredAt":"2025-01-01T00:00:00.25Z",)"
            R"("outcome":"success","transactionId":"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b",)"
            R"("fields":[{"name":"artifact_count","kind":"count","number":3},)"
            R"({"name":"event_count","kind":"count","number":7}]})");
  PendingIndex p = Pending();
  ASSERT_EQ(p.Records.size(), 1u);
  EXPECT_EQ(p.Records[0].TransactionID, kTx2);
  CompletedIndex c = Completed();
  ASSERT_EQ(c.Records.size(), 1u);
  EXPECT_EQ(c.Records[0].TransactionID, kTx);
  EXPECT_EQ(c.Records[0].Outcome, "success");
  EXPECT_EQ(c.Records[0].Digest.size(), 64u);
}

// A completion stopped after the terminal outcome was saved, or after the line was appended but
// before the indexes were saved, finishes on the next call without a second line.
TEST_F(RecorderTest, RepeatedCompletionAfterInterruptionWritesNoSecondLine) {
  ASSERT_OK(rec_.BeginTransaction(ctx_, kTx, Restore(3)));
  const std::string pending_before = ReadFileOrDie(P("pending.json"));

  // Interrupted after the terminal outcome was saved: the same outcome finishes, another is
  // refused, and the line carries the time completion began.
  PendingIndex p = Pending();
  p.Records[0].Terminal = "rolled-back";
  p.Records[0].TerminalAt = base::Time::Unix(1735689600, 0);
  WritePrivate("pending.json", *base::EncodeJson(p));
  EXPECT_ERR(rec_.CompleteTransaction(ctx_, kTx, "success"), ErrTerminalOutcomeConflict);
  ASSERT_OK(rec_.CompleteTransaction(ctx_, kTx, "rolled-back"));
  ASSERT_EQ(TxLines(kTx), 1);
  EXPECT_NE(Lines("events.jsonl")[0].find(
                R"("occurredAt":"2025-01-01T00:00:00Z","outcome":"rolled-back")"),
            std::string::npos);

  // Interrupted after the append: both indexes as they were before.
  WritePrivate("pending.json", pending_before);
  ASSERT_EQ(::unlink(P("completed.json").c_str()), 0);
  ASSERT_OK(rec_.CompleteTransaction(ctx_, kTx, "rolled-back"));
  EXPECT_EQ(TxLines(kTx), 1);
  EXPECT_TRUE(Pending().Records.empty());
  ASSERT_EQ(Completed().Records.size(), 1u);
}

// The line of an interrupted completion may sit at the end of a log that was full enough to be
// rotated by the repeated call; the search must still find it there.
TEST_F(RecorderTest, InterruptedCompletionIsFoundAfterRotation) {
  ASSERT_TRUE(::mkdir(dir_.c_str(), 0700) == 0);
  FillLog("events.jsonl", kRotateBytes - 1, 'a');
  ASSERT_OK(rec_.BeginTransaction(ctx_, kTx, Restore(3)));
  const std::string pending_before = ReadFileOrDie(P("pending.json"));
  ASSERT_OK(rec_.CompleteTransaction(ctx_, kTx, "success"));
  ASSERT_GT(ReadFileOrDie(P("events.jsonl")).size(), static_cast<size_t>(kRotateBytes));

  WritePrivate("pending.json", pending_before);
  ASSERT_EQ(::unlink(P("completed.json").c_str()), 0);
  ASSERT_OK(rec_.CompleteTransaction(ctx_, kTx, "success"));
  EXPECT_FALSE(Exists(P("events.jsonl")));  // rotated; nothing appended
  EXPECT_EQ(TxLines(kTx), 1);
}

// A crash in the middle of an append leaves a last line without its line feed. The next record
// starts on a line of its own, and a torn completion line, even one that already carries the
// transaction identifier, does not count as written: the repeated completion writes it whole.
TEST_F(RecorderTest, TornLastLineStaysALineOfItsOwn) {
  ASSERT_OK(rec_.BeginTransaction(ctx_, kTx, Restore(3)));
  const std::string pending_before = ReadFileOrDie(P("pending.json"));
  ASSERT_OK(rec_.CompleteTransaction(ctx_, kTx, "success"));
  const std::string whole = Lines("events.jsonl").at(0);
  const size_t id_end = whole.find(std::string(kTx) + "\"") + std::string(kTx).size() + 1;

  struct Case {
    const char* Name;
    std::string Fragment;
    bool Written;  // the fragment is the whole record, only its line feed lost
  };
  const Case cases[] = {
      {"fragment without identifier", whole.substr(0, 12), false},
      {"fragment cut after the identifier", whole.substr(0, id_end), false},
      {"whole line lacking only its line feed", whole, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WritePrivate("events.jsonl", c.Fragment);
    WritePrivate("pending.json", pending_before);
    ASSERT_EQ(::unlink(P("completed.json").c_str()), 0);
    ASSERT_OK(rec_.CompleteTransaction(ctx_, kTx, "success"));
    Event one;
    one.Code = kCodeBackupCreated;
    one.Outcome = kOutcomeSuccess;
    ASSERT_OK(rec_.Record(ctx_, one));

    std::vector<std::string> want = {c.Fragment};
    if (!c.Written) want.push_back(whole);
    const std::vector<std::string> lines = Lines("events.jsonl");
    ASSERT_EQ(lines.size(), want.size() + 1);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), want);
    Event back;
    EXPECT_FALSE(base::DecodeJson(lines.back(), &back, base::JsonReadOptions::Strict()));
    EXPECT_EQ(back.Code, kCodeBackupCreated);
  }
}

TEST_F(RecorderTest, RotatesAtTenMiBAndKeepsTwoOldLogs) {
  ASSERT_TRUE(::mkdir(dir_.c_str(), 0700) == 0);
  Event e;
  e.Code = kCodeDeviceRevoked;
  e.Outcome = kOutcomeDenied;

  FillLog("events.jsonl", kRotateBytes - 1, 'a');
  ASSERT_OK(rec_.Record(ctx_, e));
  EXPECT_FALSE(Exists(P("events.1.jsonl")));
  EXPECT_GT(ReadFileOrDie(P("events.jsonl")).size(), static_cast<size_t>(kRotateBytes));

  FillLog("events.jsonl", kRotateBytes, 'b');
  ASSERT_OK(rec_.Record(ctx_, e));
  EXPECT_EQ(Lines("events.jsonl").size(), 1u);
  EXPECT_EQ(ReadFileOrDie(P("events.1.jsonl"))[0], 'b');

  FillLog("events.jsonl", kRotateBytes, 'c');
  ASSERT_OK(rec_.Record(ctx_, e));
  FillLog("events.jsonl", kRotateBytes, 'd');
  ASSERT_OK(rec_.Record(ctx_, e));
  // Three rotations: "b" is gone, "c" is the oldest, "d" the previous log.
  EXPECT_EQ(ReadFileOrDie(P("events.2.jsonl"))[0], 'c');
  EXPECT_EQ(ReadFileOrDie(P("events.1.jsonl"))[0], 'd');
  EXPECT_EQ(Lines("events.jsonl").size(), 1u);
}

// A previous log that fails the private-file check is still rotated, never overwritten: one the
// user owns is made private and moved on; a link or a folder stops the rotation with its error,
// leaving the current log, the link and what it points at as they were.
TEST_F(RecorderTest, RotationNeverOverwritesThePreviousLog) {
  Event e;
  e.Code = kCodeDeviceRevoked;
  e.Outcome = kOutcomeDenied;
  const std::string outside = tmp_.Join("outside.txt");
  WriteFileOrDie(outside, "not a log\n");
  struct Case {
    const char* Name;
    std::function<void()> Make;
    bool Rotates;
  } cases[] = {
      {"mode 0644",
       [&] {
         WriteFileOrDie(P("events.1.jsonl"), "previous\n");
         ASSERT_EQ(::chmod(P("events.1.jsonl").c_str(), 0644), 0);
       },
       true},
      {"link", [&] { ASSERT_EQ(::symlink(outside.c_str(), P("events.1.jsonl").c_str()), 0); },
       false},
      {"folder", [&] { ASSERT_EQ(::mkdir(P("events.1.jsonl").c_str(), 0700), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    FillLog("events.jsonl", kRotateBytes, 'b');
    c.Make();
    base::Error err = rec_.Record(ctx_, e);
    if (c.Rotates) {
      ASSERT_OK(err);
      EXPECT_EQ(ReadFileOrDie(P("events.2.jsonl")), "previous\n");
      struct stat st;
      ASSERT_EQ(::stat(P("events.2.jsonl").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(ReadFileOrDie(P("events.1.jsonl")).size(), static_cast<size_t>(kRotateBytes));
      EXPECT_EQ(Lines("events.jsonl").size(), 1u);
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with("audit: rotate events.1.jsonl: ")) << err.Message();
      EXPECT_EQ(ReadFileOrDie(P("events.jsonl")).size(), static_cast<size_t>(kRotateBytes));
      EXPECT_FALSE(Exists(P("events.2.jsonl")));
      EXPECT_EQ(ReadFileOrDie(outside), "not a log\n");
    }
  }
}

// Large pending events fill the index long before 4,096 records. The announcement that would let
// the index outgrow what loading accepts, now or once every pending record has begun completion,
// is refused; re-announcing a pending transaction still succeeds and the index stays usable.
TEST_F(RecorderTest, PendingIndexNeverOutgrowsItsReadCeiling) {
  auto big = [](size_t i) {
    Event e = Restore(i);
    e.FieldList.push_back(Field{"why", kFieldKindReason, std::string(12000, 'r'), 0});
    return e;
  };
  size_t announced = 0;
  base::Error err;
  for (; announced < kMaxIndexRecords; ++announced) {
    err = rec_.BeginTransaction(ctx_, TxN(announced), big(announced));
    if (err) break;
  }
  ASSERT_TRUE(base::Is(err, ErrPendingTransactionLimit)) << err.Message();
  EXPECT_GT(announced, 10u);
  // Small announcements fill what is left, up to the last few hundred bytes.
  for (err = {}; !err; ++announced) {
    err = rec_.BeginTransaction(ctx_, TxN(announced), Restore(announced));
  }
  --announced;
  ASSERT_TRUE(base::Is(err, ErrPendingTransactionLimit)) << err.Message();
  ASSERT_OK(rec_.BeginTransaction(ctx_, TxN(0), big(0)));

  // The worst case: completion has begun for every pending record.
  PendingIndex p = Pending();
  ASSERT_EQ(p.Records.size(), announced);
  for (PendingRecord& r : p.Records) {
    r.Terminal = "rolled-back";
    r.TerminalAt = base::Time::Unix(1735689600, 123456789);
  }
  std::string worst = *base::EncodeJson(p);
  EXPECT_LE(worst.size(), kMaxIndexBytes);
  WritePrivate("pending.json", worst);
  ASSERT_OK(rec_.CompleteTransaction(ctx_, TxN(1), "rolled-back"));
  EXPECT_EQ(Pending().Records.size(), announced - 1);
}

TEST_F(RecorderTest, UnreadableIndexesStopTransactionsAndAreLeftAlone) {
  ASSERT_OK(rec_.BeginTransaction(ctx_, kTx, Restore(3)));
  struct Case {
    const char* File;
    std::string Content;
    base::Error Want;
  };
  const Case cases[] = {
      {"pending.json", std::string(kMaxIndexBytes + 1, ' '), ErrInvalidPendingIndex},
      {"pending.json", R"({"version":2,"records":[]})", ErrInvalidPendingIndex},
      {"pending.json", R"({"records":[]})", ErrInvalidPendingIndex},
      {"pending.json", R"({"version":1,"records":[],"extra":0})", ErrInvalidPendingIndex},
      {"pending.json", R"({"version":1,"records":[]} {})", ErrInvalidPendingIndex},
      {"completed.json", R"({"version":1,"records":[{"transactionId":"x","when":1}]})",
       ErrInvalidCompletedIndex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.File) + ": " + c.Content.substr(0, 40));
    const std::string pending = ReadFileOrDie(P("pending.json"));
    WritePrivate(c.File, c.Content);
    EXPECT_ERR(rec_.BeginTransaction(ctx_, kTx2, Restore(1)), c.Want);
    EXPECT_ERR(rec_.CompleteTransaction(ctx_, kTx, "success"), c.Want);
    EXPECT_EQ(ReadFileOrDie(P(c.File)), c.Content);
    WritePrivate("pending.json", pending);
    ::unlink(P("completed.json").c_str());
  }
}

// Two recorders on one directory (as two processes would have) and two threads on each: every
// transaction is announced, completed and logged once; no index update is lost.
TEST_F(RecorderTest, ConcurrentRecordersLoseNothing) {
  FileRecorder second(dir_, clock_);
  constexpr size_t kPerThread = 6;
  std::vector<std::jthread> threads;
  for (size_t t = 0; t < 4; ++t) {
    FileRecorder& rec = t % 2 ? second : rec_;
    threads.emplace_back([&rec, t, this] {
      for (size_t i = 0; i < kPerThread; ++i) {
        std::string id = TxN(t * kPerThread + i);
        EXPECT_FALSE(rec.BeginTransaction(ctx_, id, Restore(i)));
        EXPECT_FALSE(rec.CompleteTransaction(ctx_, id, "success"));
      }
    });
  }
  threads.clear();
  EXPECT_TRUE(Pending().Records.empty());
  EXPECT_EQ(Completed().Records.size(), 4 * kPerThread);
  EXPECT_EQ(Lines("events.jsonl").size(), 4 * kPerThread);
}

}  // namespace
}  // namespace torvelin::audit
