#pragma once
// The update check's failure value: a base::Error whose detail says at which stage and of which
// class the failure is, the process exit code it asks for and whether it is silent.

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace torvelin::update {

// Exit codes of the update check.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitConfirmation = 2;
inline constexpr int kExitRollback = 3;
inline constexpr int kExitUpdateAvailable = 10;
inline constexpr int kExitDelegated = 20;
inline constexpr int kExitOwnership = 22;

// The detail of an update failure. The error's text is the cause's text when Stage is empty,
// else "<stage>: <cause>"; the cause is the error's only wrapped error.
struct Error : base::ErrorDetail {
  std::string Stage;
  std::string Class;
  int Code = 0;
  bool Quiet = false;

  int ExitCode() const { return Code; }
  bool Silent() const { return Quiet; }
};

// A new update failure around cause (which must be a failure).
base::Error NewError(std::string stage, std::string klass, int code, bool quiet,
                     base::Error cause);

// Success for no cause; cause unchanged when it already holds an update failure anywhere in its
// chain; else a new, not quiet, update failure.
base::Error Wrap(std::string stage, std::string klass, int code, base::Error cause);

// The update failure's detail held by err or any error it wraps, or null.
inline const Error* AsUpdateError(const base::Error& err) { return base::As<Error>(err); }

// The error in err's chain (err itself or one it wraps, depth-first) that carries the update
// failure's detail; success when there is none.
base::Error HeldUpdateError(const base::Error& err);

}  // namespace torvelin::update
