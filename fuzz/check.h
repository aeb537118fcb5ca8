#pragma once
// Invariant checks inside fuzz targets: a broken invariant prints why and aborts, which libFuzzer
// reports as a crash and saves the input.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace torvelin::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const std::string& why) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, why.c_str());
  std::abort();
}

}  // namespace torvelin::fuzz

#define FUZZ_CHECK(cond, why)                                   \
  do {                                                          \
    if (!(cond)) ::torvelin::fuzz::Fail(__FILE__, __LINE__, why); \
  } while (0)
