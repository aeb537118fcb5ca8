#pragma once
// The security audit log: security-relevant events as JSON lines in an append-only, size-rotated
// file of a private directory, with two-step transactions. A transaction is announced before the
// operation starts (BeginTransaction) and its line is written only when it ends
// (CompleteTransaction), with the final outcome. A crash between the two steps or in the middle of
// completion never loses the announcement and never writes the same transaction twice: the
// pending and completed indexes remember where each transaction stands, and a repeated completion
// finds a line already written.
//
// Files of the audit directory:
//   events.jsonl                      the current log, one event per line
//   events.1.jsonl, events.2.jsonl    the two previous logs, newer first
//   pending.json                      announced transactions (PendingIndex)
//   completed.json                    the newest completed transactions (CompletedIndex)
//   .audit.lock                       the lock file between processes

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/audit/event.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"

namespace torvelin::audit {

// ---- Limits -------------------------------------------------------------------------------------

// The current log is rotated before an append once it holds this many bytes.
inline constexpr std::int64_t kRotateBytes = std::int64_t{10} << 20;
// The largest a log can grow: an append to a log one byte short of rotation.
inline constexpr std::int64_t kMaxLogBytes = kRotateBytes - 1 + kMaxRecordBytes + 1;
// Each index file is read with this ceiling, and no index is written larger.
inline constexpr size_t kMaxIndexBytes = size_t{1} << 20;
inline constexpr size_t kMaxIndexRecords = 4096;

// ---- Index files --------------------------------------------------------------------------------

struct PendingRecord {
  std::string TransactionID;
  audit::Event Event;     // as announced: outcome "pending", normalised
  std::string Digest;     // lower-case hex SHA-256 of the announced event's line
  std::string Terminal;   // the final outcome once completion has begun
  base::Time TerminalAt;  // when completion began; the zero time until then

  static constexpr auto Fields() {
    using R = PendingRecord;
    return std::tuple{base::Field("transactionId", &R::TransactionID),
                      base::Field("event", &R::Event), base::Field("digest", &R::Digest),
                      base::Field("terminal", &R::Terminal, base::kOmitEmpty),
                      base::Field("terminalAt", &R::TerminalAt)};
  }
};

struct PendingIndex {
  std::uint64_t Version = 1;
  std::vector<PendingRecord> Records;  // sorted by transaction identifier (byte order)

  static constexpr auto Fields() {
    return std::tuple{base::Field("version", &PendingIndex::Version),
                      base::Field("records", &PendingIndex::Records)};
  }
};

struct CompletedRecord {
  std::string TransactionID;
  std::string Outcome;
  std::string Digest;  // the digest of the pending record

  static constexpr auto Fields() {
    using R = CompletedRecord;
    return std::tuple{base::Field("transactionId", &R::TransactionID),
                      base::Field("outcome", &R::Outcome), base::Field("digest", &R::Digest)};
  }
};

struct CompletedIndex {
  std::uint64_t Version = 1;
  std::vector<CompletedRecord> Records;  // in completion order, the newest kMaxIndexRecords

  static constexpr auto Fields() {
    return std::tuple{base::Field("version", &CompletedIndex::Version),
                      base::Field("records", &CompletedIndex::Records)};
  }
};

// ---- Recorder -----------------------------------------------------------------------------------

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Announces a transaction (outcome "pending"); nothing is written to the log yet. Announcing
  // the same identifier again with the same content is success without change.
  [[nodiscard]] virtual base::Error BeginTransaction(const base::Context& ctx,
                                                     const std::string& transaction_id,
                                                     Event event) = 0;
  // Ends a transaction with "success", "failed" or "rolled-back" and writes its one log line.
  // Completing again with the same outcome is success without a second line.
  [[nodiscard]] virtual base::Error CompleteTransaction(const base::Context& ctx,
                                                        const std::string& transaction_id,
                                                        const std::string& outcome) = 0;
  // Writes one event (any outcome) to the log.
  [[nodiscard]] virtual base::Error Record(const base::Context& ctx, Event event) = 0;
};

// The recorder on an audit directory. Operations of one recorder are serialised by its mutex,
// those of all processes by the lock file (taken after the mutex, 30 s time-out). Every operation
// opens and closes the directory and the files anew. The context is not consulted.
class FileRecorder final : public Recorder {
 public:
  // root: the absolute path of the audit directory ("" makes every operation fail with
  // ErrRecorderUnavailable after its argument checks). clock gives the current time.
  explicit FileRecorder(std::string root = {}, base::Clock& clock = base::RealClock())
      : Root(std::move(root)), clock_(&clock) {}

  std::string Root;

  base::Error BeginTransaction(const base::Context& ctx, const std::string& transaction_id,
                               Event event) override;
  base::Error CompleteTransaction(const base::Context& ctx, const std::string& transaction_id,
                                  const std::string& outcome) override;
  base::Error Record(const base::Context& ctx, Event event) override;

 private:
  std::mutex mu_;
  base::Clock* clock_;
};

// ---- Errors -------------------------------------------------------------------------------------

inline const base::Error ErrRecorderUnavailable = base::NewError("audit: recorder unavailable");
inline const base::Error ErrInvalidPendingIndex = base::NewError("audit: invalid pending index");
inline const base::Error ErrInvalidCompletedIndex =
    base::NewError("audit: invalid completed index");
inline const base::Error ErrTransactionIDNotUUIDv7 =
    base::NewError("audit: transaction id must be canonical UUIDv7");
inline const base::Error ErrTransactionContentConflict =
    base::NewError("audit: transaction content conflict");
inline const base::Error ErrPendingTransactionLimit =
    base::NewError("audit: pending transaction limit");
inline const base::Error ErrInvalidTransactionCompletion =
    base::NewError("audit: invalid transaction completion");
inline const base::Error ErrTerminalOutcomeConflict =
    base::NewError("audit: terminal outcome conflict");
inline const base::Error ErrUnknownPendingTransaction =
    base::NewError("audit: unknown pending transaction");

}  // namespace torvelin::audit
