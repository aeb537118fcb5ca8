#pragma once
// The seam behind AccountHomeDir: a lookup that replaces the user database's answer. Only tests
// set one (ScopedAccountHomeForTest in executable_search_test_util.h).

#include <functional>
#include <optional>
#include <string>

namespace torvelin::adapter::internal {

using AccountHomeLookup = std::function<std::optional<std::string>()>;

// Installs lookup as AccountHomeDir's answer (an empty one restores the user database) and
// returns the one it replaces.
AccountHomeLookup ExchangeAccountHomeLookup(AccountHomeLookup lookup);

}  // namespace torvelin::adapter::internal
