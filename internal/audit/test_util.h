#pragma once
// Test helpers shared by the audit tests and the journal tests, whose records carry audit
// transaction ids: error assertions, plain-syscall file checks and UUIDv7 texts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "internal/base/error.h"

#define ASSERT_OK(expr)                         \
  do {                                          \
    ::torvelin::base::Error ok_err_ = (expr);   \
    ASSERT_FALSE(ok_err_) << ok_err_.Message(); \
  } while (0)

// got is want or wraps it.
#define EXPECT_ERR(got, want)                                                           \
  do {                                                                                  \
    ::torvelin::base::Error got_err_ = (got);                                           \
    EXPECT_TRUE(::torvelin::base::Is(got_err_, want))                                   \
        << "got \"" << got_err_.Message() << "\", want \"" << (want).Message() << "\""; \
  } while (0)

namespace torvelin::audit::testutil {

// Whether anything (a link included, not followed) stands at path.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A canonical UUIDv7 text numbered by i (same time stamp, different random tail).
inline std::string TxN(std::size_t i) {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012zx", i);
  return std::string("0190a1b2-c3d4-7e5f-8a6b-") + tail;
}

}  // namespace torvelin::audit::testutil
