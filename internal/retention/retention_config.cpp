/*
 * Turns the text of the retention.* settings into a Config and checks the result. Load starts from
 * the defaults written in Config, asks the getter for each key and overwrites a field only when
 * its key is present; the first value that fails to parse ends it with an error. Ranges are a
 * separate step: Load accepts a cap of -1, so a caller that relies on them has to call Validate
 * afterwards. The Effective overload only adapts cfg.Get to the getter form.
 */
#include "internal/retention/retention_config.h"

#include <limits>

#include "internal/base/float_format.h"
#include "internal/base/text.h"
#include "internal/config/numbers.h"
#include "internal/config/schema.h"

namespace torvelin::retention {
namespace {

// Each kind is appended to a key prefix and also used as the map key, so the spelling must match
// the default entries in Config; another spelling would add an entry instead of overriding one.
constexpr const char* kKinds[] = {"conversation", "memory", "skill", "tool"};

// Whole days as a duration; a count whose nanoseconds do not fit is out of range.
base::Result<base::Duration> ParseDays(std::string_view text) {
  TV_ASSIGN_OR_RETURN(int64_t days, config::ParseInt(text));
  constexpr int64_t kNanosPerDay = int64_t{24} * 3600 * 1000000000;
  // Integer division gives 106751 days, so the product returned below cannot overflow for a count
  // in range, negative ones included.
  constexpr int64_t kMaxDays = std::numeric_limits<int64_t>::max() / kNanosPerDay;
  if (days > kMaxDays || days < -kMaxDays) {
    return std::unexpected(base::Errorf("parsing {}: value out of range", base::Quote(text)));
  }
  return base::Duration(days * kNanosPerDay);
}

}  // namespace

base::Result<int64_t> ParseKeepLastN(std::string_view text) {
  // Only the keyword is compared after trimming; the number is parsed from the original text, so "
  // all " is -1 but " 5" is an error.
  if (base::TrimSpace(text) == "all") return -1;
  auto n = config::ParseInt(text);
  if (!n) {
    return std::unexpected(
        base::Errorf("retention: keep_last_n_snapshots: expected int or {}, got {}",
                     base::Quote("all"), base::Quote(text)));
  }
  return *n;
}

std::vector<std::string> ParseStringArray(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  // Each bracket is dropped on its own, so neither requires the other, and "a,b" passes through
  // unchanged.
  if (s.starts_with('[')) s.remove_prefix(1);
  if (s.ends_with(']')) s.remove_suffix(1);
  s = base::TrimSpace(s);
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string_view piece =
        base::TrimSpace(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    // Quotes are cut from the ends of the piece only, so "it's" keeps its apostrophe. A piece that
    // is empty or holds nothing but quotes gives npos and is skipped.
    size_t b = piece.find_first_not_of("\"'");
    if (b != std::string_view::npos) {
      size_t e = piece.find_last_not_of("\"'");
      out.emplace_back(piece.substr(b, e - b + 1));
    }
    // The last piece has no comma after it, so the test comes after the piece is stored. In "a,b"
    // start goes from 0 to 2, and the second pass takes b and ends.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

base::Result<Config> Load(const ConfigGetter& get) {
  Config c;
  struct FloatKey {
    const char* Key;
    const char* Name;
    double* Field;
  };
  // The Field pointers refer to the local c, so a parsed number lands straight in the result. Key
  // serves the lookup, Name the error text.
  for (const FloatKey& f :
       {FloatKey{"retention.store_max_gb", "store_max_gb", &c.StoreMaxGB},
        FloatKey{"retention.store_high_watermark", "store_high_watermark", &c.StoreHighWatermark},
        FloatKey{"retention.store_emergency_quota", "store_emergency_quota",
                 &c.StoreEmergencyQuota}}) {
    config::Lookup v = get(f.Key);
    // An absent key keeps the default. A present but empty value is not absent: it goes to the
    // parser and fails there.
    if (!v.Ok) continue;
    auto parsed = config::ParseFloat(v.Value);
    if (!parsed) {
      return std::unexpected(base::Errorf("retention: {}: {}", f.Name, base::W(parsed.error())));
    }
    *f.Field = *parsed;
  }
  if (config::Lookup v = get("retention.attachments_only"); v.Ok) {
    auto parsed = config::ParseBool(v.Value);
    if (!parsed) {
      return std::unexpected(
          base::Errorf("retention: attachments_only: {}", base::W(parsed.error())));
    }
    c.AttachmentsOnly = *parsed;
  }
  if (config::Lookup v = get("retention.attachment_min_age_days"); v.Ok) {
    auto parsed = ParseDays(v.Value);
    if (!parsed) {
      return std::unexpected(
          base::Errorf("retention: attachment_min_age_days: {}", base::W(parsed.error())));
    }
    c.AttachmentMinAge = *parsed;
  }
  if (config::Lookup v = get("retention.keep_last_n_snapshots"); v.Ok) {
    // Errors from ParseKeepLastN already name the setting, so they are passed on without another
    // prefix.
    TV_ASSIGN_OR_RETURN(c.KeepLastNSnapshots, ParseKeepLastN(v.Value));
  }
  // A present key replaces the default tags as a whole, so "[]" leaves no pin tags.
  if (config::Lookup v = get("retention.pin_tags"); v.Ok) c.PinTags = ParseStringArray(v.Value);

  for (const char* kind : kKinds) {
    std::string key = std::string("retention.snapshot_after_events.") + kind;
    if (config::Lookup v = get(key); v.Ok) {
      auto parsed = config::ParseInt(v.Value);
      if (!parsed) {
        return std::unexpected(base::Errorf("retention: {}: {}", key, base::W(parsed.error())));
      }
      // Only this kind's entry changes; the other kinds keep their defaults.
      c.SnapshotAfterEvents[kind] = *parsed;
    }
  }
  for (const char* kind : kKinds) {
    std::string key = std::string("retention.snapshot_after_time.") + kind;
    if (config::Lookup v = get(key); v.Ok) {
      auto parsed = config::ParseDuration(v.Value);
      if (!parsed) {
        return std::unexpected(base::Errorf("retention: {}: {}", key, base::W(parsed.error())));
      }
      c.SnapshotAfterTime[kind] = *parsed;
    }
  }
  return c;
}

base::Result<Config> Load(const config::Effective& cfg) {
  // Holding cfg by reference is enough, because the getter is used only until Load returns.
  return Load([&cfg](std::string_view key) { return cfg.Get(key); });
}

base::Error Config::Validate() const {
  auto g = [](double v) { return base::FormatFloatV(v); };
  if (StoreMaxGB < 0) {
    return base::Errorf("retention: store_max_gb must be >= 0, got {}", g(StoreMaxGB));
  }
  if (StoreHighWatermark < 0 || StoreHighWatermark > 1) {
    return base::Errorf("retention: store_high_watermark must be in [0,1], got {}",
                        g(StoreHighWatermark));
  }
  if (StoreEmergencyQuota < 0 || StoreEmergencyQuota > 1) {
    return base::Errorf("retention: store_emergency_quota must be in [0,1], got {}",
                        g(StoreEmergencyQuota));
  }
  // Both fractions are known to lie in [0,1] here. Equal values pass; a watermark of 0.95 with a
  // quota of 0.80 does not.
  if (StoreHighWatermark > StoreEmergencyQuota) {
    return base::Errorf(
        "retention: store_emergency_quota ({}) must be >= store_high_watermark ({})",
        g(StoreEmergencyQuota), g(StoreHighWatermark));
  }
  if (AttachmentMinAge < base::Duration::zero()) {
    return base::Errorf("retention: attachment_min_age must be >= 0, got {}",
                        base::FormatDuration(AttachmentMinAge));
  }
  if (KeepLastNSnapshots != -1 && KeepLastNSnapshots < 2) {
    return base::Errorf("retention: keep_last_n_snapshots must be {} or >= {}, got {}",
                        base::Quote("all"), 2, KeepLastNSnapshots);
  }
  for (const auto& [kind, d] : SnapshotAfterTime) {
    if (d < base::Duration::zero()) {
      return base::Errorf("retention: snapshot_after_time must be >= 0, got {}",
                          base::FormatDuration(d));
    }
  }
  for (const auto& [kind, n] : SnapshotAfterEvents) {
    if (n < 0) return base::Errorf("retention: snapshot_after_events must be >= 0, got {}", n);
  }
  return {};
}

}  // namespace torvelin::retention
