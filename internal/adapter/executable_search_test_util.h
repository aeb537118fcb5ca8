/*
 * A scope guard that installs a fixed home folder when built and puts the earlier lookup back when
 * destroyed, so nested guards must end in reverse order.
 */
#pragma once
// Tests replace the user-database answer of AccountHomeDir for their lifetime.

#include <optional>
#include <string>
#include <utility>

#include "internal/adapter/executable_search_internal.h"

namespace torvelin::adapter {

class ScopedAccountHomeForTest {
 public:
  // The lambda keeps its own copy of home; nullopt plays a failed lookup.
  explicit ScopedAccountHomeForTest(std::optional<std::string> home)
      : previous_(internal::ExchangeAccountHomeLookup([home] { return home; })) {}
  ~ScopedAccountHomeForTest() { internal::ExchangeAccountHomeLookup(std::move(previous_)); }
  ScopedAccountHomeForTest(const ScopedAccountHomeForTest&) = delete;
  ScopedAccountHomeForTest& operator=(const ScopedAccountHomeForTest&) = delete;

 private:
  internal::AccountHomeLookup previous_;
};

}  // namespace torvelin::adapter
