#pragma once
// Tests that hand a file to another user (chown to a uid not the process's own) need root. As an
// ordinary user they leave those cases out and end with GTEST_SKIP() << kNeedsRootToChown, so the
// run says what was not checked.

#include <unistd.h>

#include <string>

namespace torvelin::testing {

inline constexpr char kNeedsRootToChown[] =
    "needs root: the case hands a file to another uid (chown)";

// Whether this process can give a file to another user.
inline bool CanChownToOtherUser() { return ::geteuid() == 0; }

}  // namespace torvelin::testing
