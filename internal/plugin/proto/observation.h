#pragma once
// Durable-sync observations: the few operational measurements the daemon reports to a plug-in
// that declares the observation capability ("remote.observe_sync_v1"). Each carries a sample
// identifier keyed by a device-local secret, so that one occurrence always gives the same
// identifier while its input stays on the device. Both records are read only through their
// UnmarshalJSON, which requires exactly their keys.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace torvelin::plugin::proto {

// Every refusal of this file is this error, alone or with a cause appended after ": ".
extern const base::Error
    ErrInvalidRemoteSyncObservation;  // "plugin/proto: invalid durable sync observation"

// Units.
inline constexpr std::string_view kObservationUnitCount = "Count";
inline constexpr std::string_view kObservationUnitMilliseconds = "Milliseconds";
inline constexpr std::string_view kObservationUnitSeconds = "Seconds";
inline constexpr std::string_view kObservationUnitBytes = "Bytes";

// The unit of a metric ("Quarantine" .. "AvoidedPerTurnCheckpointBytes"); empty for any other
// metric.
std::string_view RemoteSyncObservationMetricUnit(std::string_view metric);

struct RemoteSyncObservationV1Params {
  uint16_t SchemaVersion = 0;  // always 1
  std::string SampleID;        // 64 lower-case hex digits
  std::string Metric;
  double Value = 0;
  std::string Unit;  // the metric's unit

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteSyncObservationV1Params;
    return std::tuple{Field("schema_version", &R::SchemaVersion), Field("sample_id", &R::SampleID),
                      Field("metric", &R::Metric), Field("value", &R::Value),
                      Field("unit", &R::Unit)};
  }

  // Schema version 1, a valid sample identifier, the metric's unit, and a value that is finite,
  // from 0 to 10^15, exactly 1 for a count and whole for bytes.
  [[nodiscard]] base::Error Validate() const;
  // Exactly the five keys, each once, case-sensitive, then Validate. On failure *this is
  // unchanged.
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view json);
};

struct RemoteSyncObservationV1Result {
  bool Accepted = false;

  static constexpr auto Fields() {
    return std::tuple{base::Field("accepted", &RemoteSyncObservationV1Result::Accepted)};
  }

  // Exactly the one key "accepted". On failure *this is unchanged.
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view json);
};

// The sample identifier: the hex HMAC-SHA256, under the 32-byte sample key (not all zero), of
// "torvelin/durable-sync-observation/v1", NUL, metric, NUL, value text, NUL, unit, NUL, sample
// input. The value text is the shortest decimal that reads back to the value, plain for decimal
// exponents -4 to 5 and otherwise with a two-digit exponent (1, 2.5, 123456, 1e+06, 1e-05); -0 is
// written as 0. The sample input is 1 to 4,096 bytes; unit and value must pass Validate's rules.
base::Result<std::string> RemoteSyncObservationSampleID(std::span<const uint8_t> sample_key,
                                                        std::string_view metric,
                                                        std::string_view unit,
                                                        std::string_view sample_input,
                                                        double value);

// A validated observation of metric with its sample identifier.
base::Result<RemoteSyncObservationV1Params> NewRemoteSyncObservationV1(
    std::span<const uint8_t> sample_key, std::string_view metric, std::string_view unit,
    std::string_view sample_input, double value);

}  // namespace torvelin::plugin::proto
