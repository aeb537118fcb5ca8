/*
 * Wraps a failure in a base::Error whose detail carries stage, class, exit code and quiet flag,
 * and finds that detail again among nested causes.
 */
#include "internal/update/update_error.h"

namespace torvelin::update {

base::Error NewError(std::string stage, std::string klass, int code, bool quiet,
                     base::Error cause) {
  // The text must be built first, because stage and cause are moved from below.
  std::string text = stage.empty() ? cause.Message() : stage + ": " + cause.Message();
  auto detail = std::make_shared<Error>();
  detail->Stage = std::move(stage);
  detail->Class = std::move(klass);
  detail->Code = code;
  detail->Quiet = quiet;
  return base::WithDetail(std::move(text), std::move(detail), {std::move(cause)});
}

base::Error Wrap(std::string stage, std::string klass, int code, base::Error cause) {
  if (!cause) return {};
  // The innermost wrap wins: an outer caller cannot replace the stage or exit code already set.
  if (AsUpdateError(cause) != nullptr) return cause;
  return NewError(std::move(stage), std::move(klass), code, false, std::move(cause));
}

base::Error HeldUpdateError(const base::Error& err) {
  if (!err) return {};
  if (dynamic_cast<const Error*>(err.Detail()) != nullptr) return err;
  for (const base::Error& c : err.Causes()) {
    if (base::Error held = HeldUpdateError(c)) return held;
  }
  return {};
}

}  // namespace torvelin::update
