#pragma once
// The retention settings: how far the retention mechanisms of the canonical store may go. Filled
// from the retention.* keys of the layered configuration over built-in defaults.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/effective.h"

namespace torvelin::retention {

// Sizes are gigabytes of 2^30 bytes; fractions are of StoreMaxGB. Copied freely; nothing in it
// changes after Load returns.
struct Config {
  double StoreMaxGB = 0;              // 0: no cap (no pressure trigger, no ingest refusal)
  double StoreHighWatermark = 0.80;   // the pressure sweep starts at this fraction of the cap
  double StoreEmergencyQuota = 0.95;  // ingestion is refused above this fraction
  bool AttachmentsOnly = true;        // under pressure evict attachment bytes only
  base::Duration AttachmentMinAge = std::chrono::hours(30 * 24);  // younger ones never evicted
  int64_t KeepLastNSnapshots = -1;                                // -1 ("all") keeps every snapshot
  std::vector<std::string> PinTags = {"pinned", "keep-forever"};
  // Per artifact kind (conversation, memory, skill, tool).
  std::map<std::string, int64_t> SnapshotAfterEvents = {
      {"conversation", 100}, {"memory", 50}, {"skill", 50}, {"tool", 50}};
  std::map<std::string, base::Duration> SnapshotAfterTime = {
      {"conversation", std::chrono::hours(24)},
      {"memory", std::chrono::hours(168)},
      {"skill", std::chrono::hours(168)},
      {"tool", std::chrono::hours(168)}};

  // The first broken rule: sizes and fractions in range, quota at or above the watermark, no
  // negative age, cadence or snapshot count (-1 or at least 2). Zero passes every rule.
  [[nodiscard]] base::Error Validate() const;
};

// The lookup Load reads settings through; config::Effective provides it.
using ConfigGetter = std::function<config::Lookup(std::string_view key)>;

// The defaults with every present retention.* key parsed over them. Stops at the first value
// that does not parse. Does not Validate.
base::Result<Config> Load(const ConfigGetter& get);
base::Result<Config> Load(const config::Effective& cfg);

// "all" (white space around it allowed) is -1; otherwise a decimal integer. No range test.
base::Result<int64_t> ParseKeepLastN(std::string_view text);

// Reads "[pinned, keep-forever]", "['a', 'b', ]" and "a,b" alike: brackets and quotes dropped,
// empty pieces skipped.
std::vector<std::string> ParseStringArray(std::string_view text);

}  // namespace torvelin::retention
