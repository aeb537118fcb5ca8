#pragma once
// Crash recovery of sanitize transactions. Sanitizing rebuilds an old snapshot under the current
// rules and swaps the rebuilt tree into the snapshot's place; the swap is a transaction directory
// ".torvelin-native-sanitize-<token>" beside the snapshot, holding the rebuilt tree ("rebuilt"),
// later the snapshot moved out ("original"), and a checksummed journal ("transaction.json") that
// says how far the swap has come. Recovery brings every interrupted transaction to one of two
// ends: the snapshot as it was back in its place, or the sanitized snapshot confirmed there. A
// state it cannot resolve is reported and left as it is.
//
// Fast recovery (finalize off) only moves trees back and authenticates manifests; it never hashes
// a snapshot's files or removes a tree. Finalizing recovery also verifies every restored or
// installed snapshot in full and removes the transaction directories.

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace torvelin::nativebackup {

// How one recovery pass ended, per transaction.
struct SanitizeRecoveryResult {
  int Recovered = 0;  // rolled back, or found never to have moved the snapshot
  int Finalized = 0;  // committed and confirmed (or swapped back), directory removed
  int Pending = 0;    // left for a finalizing pass
};

// The counts of what a pass achieved, with the joined errors of what it did not (one per line).
struct SanitizeRecoveryReport {
  SanitizeRecoveryResult Counts;
  base::Error Err;
};

// Recovers every transaction directory in backups_root (a missing root is zero counts); one
// failing transaction never stops the others. key_path empty: the default key location beside
// the backups root.
SanitizeRecoveryReport RecoverSanitizeTransactionsContext(const base::Context& ctx,
                                                          const std::string& backups_root,
                                                          const std::string& key_path,
                                                          bool finalize);

}  // namespace torvelin::nativebackup
