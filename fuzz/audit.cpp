// The audit readers. The first input byte picks the file the rest replaces in a fresh audit
// folder (pending index, completed index or current log); then a transaction is begun and
// completed and an event recorded. Damaged files make operations fail, never crash; a
// transaction that completes leaves a whole line with its identifier in the log, and an event
// recorded is the log's last whole line, whatever the log ended in before (a torn line). The rest
// of the input is also read as an event and normalised: what normalises decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/audit/recorder.h"
#include "internal/base/context.h"
#include "internal/base/json.h"

using namespace torvelin;
using fuzz::ReadOrEmpty;

namespace {

constexpr char kTx[] = "0190a1b2-c3d4-7e5f-8a6b-000000000001";

// The first line of log, ended by a line feed, that decodes strictly as an event matching want;
// "" when there is none.
template <class Want>
std::string WholeLine(std::string_view log, Want want) {
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    const std::string_view line = log.substr(start, end - start);
    audit::Event e;
    if (!base::DecodeJson(line, &e, base::JsonReadOptions::Strict()) && want(e)) {
      return std::string(line);
    }
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  audit::Event parsed;
  if (!base::DecodeJson(rest, &parsed)) {
    if (auto n = audit::NormalizeEvent(parsed, base::Time::Unix(1700000000, 0))) {
      audit::Event back;
      base::Error err = base::DecodeJson(n->Line, &back, base::JsonReadOptions::Strict());
      FUZZ_CHECK(!err, "a normalised event does not decode: " + err.Message());
      auto again = audit::NormalizeEvent(back, base::Time::Unix(1, 0));
      FUZZ_CHECK(again.has_value() && again->Line == n->Line, "normalising is not stable");
    }
  }

  const fuzz::Scratch& s = fuzz::Scratch::Get();
  s.Remove("audit");
  std::filesystem::create_directory(s.Path("audit"));
  std::filesystem::permissions(s.Path("audit"), std::filesystem::perms::owner_all);
  static const char* kFiles[] = {"pending.json", "completed.json", "events.jsonl"};
  const std::string file = std::string("audit/") + kFiles[data[0] % 3];
  s.WriteFile(file, rest);

  audit::FileRecorder rec(s.Path("audit"));
  const base::Context ctx = base::Background();
  audit::Event ev;
  ev.Code = audit::kCodeBundleRestoreCompleted;
  ev.Outcome = audit::kOutcomePending;
  ev.TransactionID = kTx;
  ev.FieldList.push_back(audit::Count("artifacts", 3));
  if (!rec.BeginTransaction(ctx, kTx, ev) &&
      !rec.CompleteTransaction(ctx, kTx, audit::kOutcomeSuccess)) {
    // The recorder finds an earlier completion as a whole line of the log (then it writes
    // nothing), and a line it appends starts on a line of its own, after a torn last line too.
    FUZZ_CHECK(!WholeLine(ReadOrEmpty(s.Path("audit/events.jsonl")), [](const audit::Event& e) {
                  return e.TransactionID == kTx;
                }).empty(),
               "a completed transaction left no whole line in the log");
  }
  audit::Event one;
  one.Code = audit::kCodeBackupCreated;
  one.Outcome = audit::kOutcomeSuccess;
  if (!rec.Record(ctx, one)) {
    const std::string log = ReadOrEmpty(s.Path("audit/events.jsonl"));
    const size_t start = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
    const std::string last = log.substr(start == std::string::npos ? 0 : start + 1);
    FUZZ_CHECK(!WholeLine(last, [](const audit::Event& e) {
                  return e.Code == audit::kCodeBackupCreated;
                }).empty(),
               "a recorded event is not the last whole line of the log");
  }
  return 0;
}
