#pragma once
// What the kernel's lock table (/proc/locks) shows, for tests that must see a lock waiter before
// they let the holder go.

#include <sys/types.h>

namespace torvelin::testing {

// Whether a process is blocked waiting for an flock on the file with inode ino.
bool FlockWaiterOn(ino_t ino);

}  // namespace torvelin::testing
