/*
 * Runs small TOML bodies through ValidateBody and Validate and compares problems, unlisted keys
 * and the exact error text. One table covers bodies that parse; a second test covers bodies that
 * do not.
 */
#include "internal/config/validate.h"

#include <gtest/gtest.h>

namespace torvelin::config {
namespace {

// Each body goes through both entry points, so a row pins the sorted report and the message built
// from it together.
TEST(ValidateTest, LayerFiles) {
  struct Case {
    std::string Name, Body;
    std::vector<std::string> Problems, Unlisted;
    // Must spell out the same problems as the Problems column, each behind "\n  - ", since
    // Validate joins that list.
    std::string Error;  // of Validate; "" for success
  };
  // The first row writes 0.50 but expects 0.5, because messages quote the canonical text made by
  // flattening. Where only one fraction is set, the cross-field rule has nothing to compare it
  // with.
  const Case cases[] = {
      {"quota below watermark",
       "[retention]\nstore_emergency_quota = 0.50\nstore_high_watermark = 0.8\n",
       {"retention.store_emergency_quota (0.5) must be >= store_high_watermark (0.8)"},
       {},
       "config: validate failed:\n"
       "  - retention.store_emergency_quota (0.5) must be >= store_high_watermark (0.8)"},
      {"equal fractions pass",
       "[retention]\nstore_emergency_quota = 0.9\nstore_high_watermark = 0.9\n",
       {},
       {},
       ""},
      {"one of the pair alone is not compared",
       "[retention]\nstore_emergency_quota = 0.1\n",
       {},
       {},
       ""},
      {"an unparseable fraction is reported once, by its own row",
       "[retention]\nstore_emergency_quota = \"low\"\nstore_high_watermark = 0.8\n",
       {"retention.store_emergency_quota: expected float, got \"low\""},
       {},
       "config: validate failed:\n  - retention.store_emergency_quota: expected float, got "
       "\"low\""},
      {"only unknown keys pass",
       "[daemon]\nfoo = 1\n[elsewhere]\nbar = true\n",
       {},
       {"unknown key \"daemon.foo\" (typo, or deprecated since this binary's schema)",
        "unknown key \"elsewhere.bar\" (typo, or deprecated since this binary's schema)"},
       ""},
      {"problems sorted, cross-field among them",
       "[tray]\nrefresh_interval = \"0s\"\n[retention]\nstore_emergency_quota = 0.5\n"
       "store_high_watermark = 0.6\nkeep_last_n_snapshots = 1\n",
       {"retention.keep_last_n_snapshots: value 1 is below minimum 2",
        "retention.store_emergency_quota (0.5) must be >= store_high_watermark (0.6)",
        "tray.refresh_interval: value 0s is below minimum 1s"},
       {},
       "config: validate failed:\n"
       "  - retention.keep_last_n_snapshots: value 1 is below minimum 2\n"
       "  - retention.store_emergency_quota (0.5) must be >= store_high_watermark (0.6)\n"
       "  - tray.refresh_interval: value 0s is below minimum 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto report = ValidateBody(c.Body);
    // Has to stop the test on failure, since the next lines dereference the report.
    ASSERT_TRUE(report.has_value()) << report.error().Message();
    EXPECT_EQ(report->Problems, c.Problems);
    EXPECT_EQ(report->Unlisted, c.Unlisted);
    base::Error err = Validate(c.Body);
    // A default Error is false and stands for success, which the table writes as "".
    EXPECT_EQ(err ? err.Message() : "", c.Error);
  }
}

// Only the prefix is compared, as the rest of the message is the TOML library's own wording.
TEST(ValidateTest, ParseFailure) {
  auto report = ValidateBody("[retention\n");
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(report.error().Message().starts_with("config: validate parse: "))
      << report.error().Message();
  base::Error err = Validate("x = = 1");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("config: validate parse: ")) << err.Message();
}

}  // namespace
}  // namespace torvelin::config
