#pragma once
// The test switch of the folder opens in dir_fd.cpp: kept out of dir_fd.h, which most of the
// tree includes.

namespace torvelin::platform::testing {

// Makes OpenBeneath use the openat walk as if openat2 were missing (ENOSYS). Tests only.
void ForceOpenatWalk(bool force);

}  // namespace torvelin::platform::testing
