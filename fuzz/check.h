#pragma once
// Invariant checks inside fuzz targets: a broken invariant prints why and aborts, which libFuzzer
// reports as a crash and saves the input.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/file_util.h"

namespace torvelin::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const std::string& why) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, why.c_str());
  std::abort();
}

// A whole file, or "" when it cannot be read (a missing file included).
inline std::string ReadOrEmpty(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : std::string();
}

}  // namespace torvelin::fuzz

#define FUZZ_CHECK(cond, why)                                     \
  do {                                                            \
    if (!(cond)) ::torvelin::fuzz::Fail(__FILE__, __LINE__, why); \
  } while (0)
