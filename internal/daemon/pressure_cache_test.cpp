/*
 * Checks the watermark precedence with a table of settings and flag values, then drives a cache
 * through size updates to compare its figures and the ingest gate at their exact limits. Settings
 * come from an in-memory map, so no configuration file is read.
 */
#include "internal/daemon/pressure_cache.h"

#include <gtest/gtest.h>

#include <map>

namespace torvelin::daemon {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// The lambda owns a copy of the map, so the getter outlives the temporary maps passed in. Ok is
// set just for keys present in the map.
retention::ConfigGetter GetterOf(std::map<std::string, std::string> values) {
  return [values](std::string_view key) {
    config::Lookup l;
    if (auto it = values.find(std::string(key)); it != values.end()) {
      l.Value = it->second;
      l.Ok = true;
    }
    return l;
  };
}

TEST(PressureCacheTest, EffectiveWatermark) {
  struct Case {
    const char* Name;
    std::map<std::string, std::string> Keys;
    bool FlagGiven;
    double FlagGb;
    int64_t Want;
  };
  // The rows with a cap of 10 and no watermark key expect 8 GiB, which relies on the loader
  // supplying a high watermark of 0.8.
  const Case cases[] = {
      {"nothing set", {}, false, 0, 0},
      {"flag from the command line", {}, true, 2, 2 * kGiB},
      {"cap and fraction", {{"retention.store_max_gb", "10"}}, false, 0, 8 * kGiB},
      {"command line beats the cap", {{"retention.store_max_gb", "10"}}, true, 3, 3 * kGiB},
      {"settings-file value loses to the cap", {{"retention.store_max_gb", "10"}}, false, 3,
       8 * kGiB},
      {"settings-file value without a cap", {}, false, 3, 3 * kGiB},
      {"cap with watermark 0 falls to the flag",
       {{"retention.store_max_gb", "10"}, {"retention.store_high_watermark", "0"}},
       false,
       1,
       kGiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResolvedRetention r = LoadRetentionConfig(GetterOf(c.Keys), c.FlagGiven, c.FlagGb);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.WatermarkBytes, c.Want);
  }
  ResolvedRetention bad =
      LoadRetentionConfig(GetterOf({{"retention.store_max_gb", "lots"}}), true, 5);
  EXPECT_TRUE(bad.Err);
  EXPECT_EQ(bad.WatermarkBytes, 0);
}

TEST(PressureCacheTest, FiguresAndGate) {
  PressureCache cache;
  // The parts add up to the total: 500 + 100 + 200 + 100 = 900. The 100 compacted bytes are the
  // reclaimable ones, which leaves 900 - 100 = 800 pinned.
  retention::StoreSize size{.Total = 900, .Events = 500, .Compacted = 100, .Blobs = 200,
                            .Other = 100};
  cache.Update(size);
  // Without a cap only the measured figures are reported.
  StorePressure p = cache.Snapshot();
  EXPECT_EQ(p.StoreBytes, 900);
  EXPECT_EQ(p.StoreReclaimableBytes, 100);
  EXPECT_EQ(p.StorePinnedBytes, 800);
  EXPECT_EQ(p.StoreEventLogBytes, 500);
  EXPECT_EQ(p.StoreMaxBytes, 0);
  EXPECT_FALSE(p.OverHighWatermark);

  // A cap of 1024 bytes (expressed in GB), quota 0.875: refused exactly at 896 bytes.
  retention::Config cfg;
  // Dividing by a power of two is exact in a double, so the limits have no rounding error: 0.875 x
  // 1024 = 896 for the quota and 0.75 x 1024 = 768 for the high watermark.
  cfg.StoreMaxGB = 1024.0 / double(kGiB);
  cfg.StoreEmergencyQuota = 0.875;
  cfg.StoreHighWatermark = 0.75;
  cache.SetConfig(cfg);
  retention::IngestGate gate = PressureIngestGate(cfg, cache);
  // Update must follow SetConfig for the state to reflect the new cap. The gate was built before
  // this size was stored and still sees it, because it asks the cache on each call.
  cache.Update(retention::StoreSize{.Total = 895});
  EXPECT_FALSE(gate());
  cache.Update(retention::StoreSize{.Total = 896});
  base::Error refused = gate();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(base::Is(refused, retention::ErrStoreEmergencyQuota));
  EXPECT_TRUE(cache.Snapshot().OverHighWatermark);
  EXPECT_TRUE(cache.Snapshot().OverEmergency);

  // A quota of 0 admits everything.
  cfg.StoreEmergencyQuota = 0;
  // The cache still holds 896 bytes, the size refused above, so admission here comes from the
  // quota in cfg alone.
  EXPECT_FALSE(PressureIngestGate(cfg, cache)());
}

}  // namespace
}  // namespace torvelin::daemon
