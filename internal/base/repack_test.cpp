#include "internal/base/repack.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace torvelin::base {
namespace {

// Driven as the daemon's periodic call drives it: the table is copied, into fresh storage with
// its entries intact, only at the first call that finds it as the call before left it, and not
// again until it changes.
TEST(SettledRepackTest, CopiesATableOnceItHasSettled) {
  std::map<std::string, std::string> table;
  SettledRepack repack;
  const std::string long_value(200, 'v');  // on the heap, not in the string itself
  auto run = [&] {
    const char* before = table.empty() ? nullptr : table.begin()->second.data();
    if (repack.Due(table.size())) RepackTable(table);
    return !table.empty() && table.begin()->second.data() != before;
  };
  struct Step {
    const char* Name;
    int Add;  // entries added before the call
    bool Copied;
  };
  const std::vector<Step> steps = {
      {"empty", 0, false},           {"growing", 2, false},     {"settled", 0, true},
      {"still settled", 0, false},   {"grown again", 1, false}, {"settled again", 0, true},
      {"unchanged since", 0, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.Name);
    for (int i = 0; i < s.Add; ++i) table["key " + std::to_string(table.size())] = long_value;
    EXPECT_EQ(run(), s.Copied);
    for (const auto& [key, value] : table) EXPECT_EQ(value, long_value) << key;
  }
  EXPECT_EQ(table.size(), 3u);
}

}  // namespace
}  // namespace torvelin::base
