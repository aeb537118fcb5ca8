/*
 * Builds, checks and reads durable-sync observations. A new observation first gets its sample
 * identifier from a keyed hash over domain, metric, value, unit and input, then passes Validate. A
 * received one is parsed with an exact key match into a temporary record, validated, and only then
 * moved over the target. Both paths use the same metric-to-unit table and value rules, so they
 * hold to one set of limits.
 */
#include "internal/plugin/proto/observation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/float_format.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"

namespace torvelin::plugin::proto {

const base::Error ErrInvalidRemoteSyncObservation =
    base::NewError("plugin/proto: invalid durable sync observation");

namespace {

// Part of the hashed message: changing it changes every sample identifier, even for the same
// occurrence and key.
constexpr std::string_view kSampleDomain = "torvelin/durable-sync-observation/v1";
constexpr size_t kMaxSampleInput = 4096;
// Below 2^53 (about 9.007e15), so whole numbers up to this bound are held exactly in a double.
constexpr double kMaxValue = 1e15;

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kMetricUnits{{
    {"Quarantine", kObservationUnitCount},
    {"UnfillableGap", kObservationUnitCount},
    {"DuplicateDelivery", kObservationUnitCount},
    {"ReorderedDelivery", kObservationUnitCount},
    {"CheckpointRestoreFailure", kObservationUnitCount},
    {"HintToFetchLatencyMs", kObservationUnitMilliseconds},
    {"FetchToCanonicalLatencyMs", kObservationUnitMilliseconds},
    {"OldestOutboxAgeSeconds", kObservationUnitSeconds},
    {"AvoidedPerTurnCheckpointBytes", kObservationUnitBytes},
}};

// 64 digits are the 32 bytes of a SHA-256 digest. Upper case is refused, so one digest has a
// single spelling.
bool ValidSampleID(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The unit's rule and the value's range (a count is one occurrence; bytes are whole).
bool ValidValue(std::string_view unit, double value) {
  // The isfinite test is needed for NaN, for which both comparisons are false. -0 passes, as it is
  // not less than 0.
  if (!std::isfinite(value) || value < 0 || value > kMaxValue) return false;
  if (unit == kObservationUnitCount && value != 1) return false;
  if (unit == kObservationUnitBytes && std::trunc(value) != value) return false;
  return true;
}

// An unknown metric looks up as an empty unit, so it matches when the given unit is empty too;
// ValidValue then applies only the range.
bool ValidUnit(std::string_view metric, std::string_view unit) {
  return unit == RemoteSyncObservationMetricUnit(metric);
}

// The members of a JSON object whose keys are exactly `required`, each once (compared exactly);
// anything else (not an object, a missing, repeated, differently cased or extra key, trailing
// data) is the shared error without a cause.
base::Result<std::vector<base::JsonMember>> ExactObjectMembers(
    std::string_view json, std::initializer_list<std::string_view> required) {
  auto value = base::ParseJson(json);
  // An equal member count plus one hit for each required key leaves no room for an extra one:
  // {"accepted":true,"extra":0} has 2 members against 1 and stops here.
  if (!value || !value->IsObject() || value->Members().size() != required.size()) {
    return std::unexpected(ErrInvalidRemoteSyncObservation);
  }
  std::vector<base::JsonMember> members = std::move(value->Members());
  for (std::string_view key : required) {
    auto n = std::count_if(members.begin(), members.end(),
                           [&](const base::JsonMember& m) { return m.Key == key; });
    if (n != 1) return std::unexpected(ErrInvalidRemoteSyncObservation);
  }
  return members;
}

// Reads every member into the record's field of the same name with the standard rules; the first
// failure is the shared error with that failure as its cause.
template <class R>
base::Error DecodeExactRemoteObservationObject(std::string_view json, R& out,
                                               std::initializer_list<std::string_view> required) {
  TV_ASSIGN_OR_RETURN_ERR(std::vector<base::JsonMember> members,
                          ExactObjectMembers(json, required));
  // Filled instead of out, so a failure halfway leaves out untouched.
  R rec;
  base::Error err = base::ForEachJsonFieldUntilError(rec, [&](const auto& field, auto& member) {
    for (const base::JsonMember& m : members) {
      if (m.Key != field.Name) continue;
      // DecodeJson takes text, so the parsed member is written back out first. Decoding goes
      // member by member because decoding the whole record would lead back to its UnmarshalJSON.
      base::JsonWriter w;
      w.Value(m.Value);
      return base::DecodeJson(w.Str(), &member);
    }
    return base::Error();
  });
  // Both errors are wrapped, so base::Is still finds the shared one when there is a cause.
  if (err) return base::Errorf("{}: {}", base::W(ErrInvalidRemoteSyncObservation), base::W(err));
  out = std::move(rec);
  return base::Error();
}

}  // namespace

std::string_view RemoteSyncObservationMetricUnit(std::string_view metric) {
  for (const auto& [m, unit] : kMetricUnits) {
    if (m == metric) return unit;
  }
  return {};
}

base::Error RemoteSyncObservationV1Params::Validate() const {
  if (SchemaVersion != 1 || !ValidSampleID(SampleID) || !ValidUnit(Metric, Unit) ||
      !ValidValue(Unit, Value)) {
    return ErrInvalidRemoteSyncObservation;
  }
  return base::Error();
}

base::Error RemoteSyncObservationV1Params::UnmarshalJSON(std::string_view json) {
  RemoteSyncObservationV1Params rec;
  TV_TRY_ERR(DecodeExactRemoteObservationObject(
      json, rec, {"schema_version", "sample_id", "metric", "value", "unit"}));
  // Catches what decoding lets through, such as "schema_version":null, which leaves 0 where 1 is
  // required.
  TV_TRY_ERR(rec.Validate());
  *this = std::move(rec);
  return base::Error();
}

base::Error RemoteSyncObservationV1Result::UnmarshalJSON(std::string_view json) {
  // *this can be passed directly, since the helper assigns it only after full success.
  return DecodeExactRemoteObservationObject(json, *this, {"accepted"});
}

base::Result<std::string> RemoteSyncObservationSampleID(std::span<const uint8_t> sample_key,
                                                        std::string_view metric,
                                                        std::string_view unit,
                                                        std::string_view sample_input,
                                                        double value) {
  if (sample_key.size() != 32 || !ValidUnit(metric, unit) || sample_input.empty() ||
      sample_input.size() > kMaxSampleInput || !ValidValue(unit, value) ||
      std::all_of(sample_key.begin(), sample_key.end(), [](uint8_t b) { return b == 0; })) {
    return std::unexpected(ErrInvalidRemoteSyncObservation);
  }
  // The comparison is true for both zeros, so the assignment drops the sign; otherwise 0 and -0
  // could give two identifiers.
  if (value == 0) value = 0;  // -0 is written as 0
  std::string message(kSampleDomain);
  // NUL separators keep neighbouring parts from running together. The sample input comes last, so
  // NUL bytes inside it do not shift the parts before it.
  message += '\0';
  message += metric;
  message += '\0';
  message += base::FormatFloat(value, 'g');
  message += '\0';
  message += unit;
  message += '\0';
  message += sample_input;
  // The size is passed explicitly because the message contains NUL bytes. The 32-byte digest comes
  // out as 64 hex digits, the form ValidSampleID asks for.
  base::Sha256Digest mac = base::HmacSha256(
      sample_key, std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  return base::HexEncode(mac);
}

base::Result<RemoteSyncObservationV1Params> NewRemoteSyncObservationV1(
    std::span<const uint8_t> sample_key, std::string_view metric, std::string_view unit,
    std::string_view sample_input, double value) {
  RemoteSyncObservationV1Params p;
  TV_ASSIGN_OR_RETURN(p.SampleID,
                      RemoteSyncObservationSampleID(sample_key, metric, unit, sample_input, value));
  p.SchemaVersion = 1;
  p.Metric = metric;
  p.Value = value;
  p.Unit = unit;
  TV_TRY(p.Validate());
  return p;
}

}  // namespace torvelin::plugin::proto
