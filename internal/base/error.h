#pragma once
// Errors as values. An Error is a cheap, immutable handle: empty means success. A failure carries
// its full message (already formatted, each layer's words before its cause's: "pkg: what:
// cause"), the errors it wraps (its causes, for identity tests through any depth of wrapping) and
// an optional typed detail.

#include <fmt/format.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace torvelin::base {

// A typed capability carried by an error (an exit code, a silent flag, an errno). Found with As<T>.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// [[nodiscard]]: a call whose Error is dropped is a compile warning; write (void) where a failure
// is deliberately ignored.
class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // True when this is a failure: `if (err) return err;`.
  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }

  // The full message; empty for success.
  const std::string& Message() const;
  // The directly wrapped causes, in the order they were wrapped.
  const std::vector<Error>& Causes() const;
  const ErrorDetail* Detail() const;

  // Identity: two errors are the same when they are the same node (a sentinel and its copies).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // Low-level constructor; prefer NewError, Errorf and WithDetail.
  static Error Make(std::string message, std::vector<Error> causes,
                    std::shared_ptr<const ErrorDetail> detail);

 private:
  struct Node {
    std::string Text;
    std::vector<Error> CauseList;
    std::shared_ptr<const ErrorDetail> TypedDetail;
  };
  std::shared_ptr<const Node> node_;
};

// std::expected<T, Error> that must be used: a call whose Result is dropped is a compile warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
  // Two results compare as the expected values they are.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <class U>
    requires(!std::is_base_of_v<Base, U>)
  friend bool operator==(const Result& a, const U& value) {
    return static_cast<const Base&>(a) == value;
  }
};

// A new error with a fixed text and no cause; use it for sentinels:
//   inline const Error ErrBranchNotFound = NewError("tcf: branch not found");
Error NewError(std::string message);

// An error with a typed detail (and optional causes).
Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                 std::vector<Error> causes = {});

// Marks an argument of Errorf as wrapped: it prints as its message and becomes a cause; an
// Error passed without W prints the same but is no cause.
struct Wrapped {
  Error Cause;
};
inline Wrapped W(Error err) { return Wrapped{std::move(err)}; }

namespace internal {
template <class T>
void CollectCause(std::vector<Error>& out, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Wrapped>) {
    if (arg.Cause) out.push_back(arg.Cause);
  }
}
}  // namespace internal

// Formats a message with fmt syntax; every W(...) argument becomes a cause.
//   Errorf("tcf: event {} ({}): {}", i, id, W(cause))
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (internal::CollectCause(causes, args), ...);
  return Error::Make(fmt::format(format, std::forward<Args>(args)...), std::move(causes), nullptr);
}

// Whether err, or any error it wraps at any depth, is target: the same handle, not merely the
// same text.
bool Is(const Error& err, const Error& target);

// The first detail of type T found in err or its causes
// (depth-first, wrapping order), or null.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* d = dynamic_cast<const T*>(err.Detail())) return d;
  for (const Error& c : err.Causes()) {
    if (auto* d = As<T>(c)) return d;
  }
  return nullptr;
}

// A failure whose text is the messages of the failures among errs joined by line feeds and which
// wraps each of them; success when every argument is success.
Error Join(const std::vector<Error>& errs);

// ---- Operating-system errors ------------------------------------------------------------------

// Errors that OS failures wrap, so that callers can test a failure's kind with Is.
extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrExist;       // "file already exists"
extern const Error ErrPermission;  // "permission denied"
extern const Error ErrClosed;      // "file already closed"

// The errno value of a failure, found with As<Errno>.
struct Errno : ErrorDetail {
  explicit Errno(int v) : Value(v) {}
  int Value;
};

// The C library's text for an errno with its first letter in lower case unless the text starts
// with an acronym ("no such file or directory").
std::string ErrnoText(int errnum);
// An error for errnum alone: its text is ErrnoText, its detail Errno, and it wraps ErrNotExist,
// ErrExist or ErrPermission where errnum means one of them.
Error SysError(int errnum);
// "<op> <path>: <errno text>", wrapping SysError(errnum).
Error PathError(std::string_view op, std::string_view path, int errnum);

// ---- Propagation helpers ----------------------------------------------------------------------

#define TV_CONCAT_INNER_(a, b) a##b
#define TV_CONCAT_(a, b) TV_CONCAT_INNER_(a, b)

// Returns the error of an Error-valued expression when it is a failure.
#define TV_TRY(expr)                                        \
  do {                                                      \
    ::torvelin::base::Error tv_try_err_ = (expr);           \
    if (tv_try_err_) return ::std::unexpected(tv_try_err_); \
  } while (0)

// Same for functions that themselves return a plain Error.
#define TV_TRY_ERR(expr)                          \
  do {                                            \
    ::torvelin::base::Error tv_try_err_ = (expr); \
    if (tv_try_err_) return tv_try_err_;          \
  } while (0)

// Evaluates a Result-valued expression; on failure returns its error (as std::unexpected when the
// enclosing function returns a Result, as the Error itself otherwise), else assigns the value.
#define TV_ASSIGN_OR_RETURN(lhs, expr) \
  TV_ASSIGN_OR_RETURN_IMPL_(TV_CONCAT_(tv_result_, __LINE__), lhs, expr)
#define TV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)  \
  auto tmp = (expr);                               \
  if (!tmp) return ::std::unexpected(tmp.error()); \
  lhs = std::move(*tmp)

#define TV_ASSIGN_OR_RETURN_ERR(lhs, expr) \
  TV_ASSIGN_OR_RETURN_ERR_IMPL_(TV_CONCAT_(tv_result_, __LINE__), lhs, expr)
#define TV_ASSIGN_OR_RETURN_ERR_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp) return tmp.error();                       \
  lhs = std::move(*tmp)

}  // namespace torvelin::base

// Printing an Error (or a W(...) argument) prints its message; success prints "<nil>".
template <>
struct fmt::formatter<torvelin::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const torvelin::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : "<nil>",
                                                    ctx);
  }
};
template <>
struct fmt::formatter<torvelin::base::Wrapped> : fmt::formatter<torvelin::base::Error> {
  template <class Ctx>
  auto format(const torvelin::base::Wrapped& w, Ctx& ctx) const {
    return fmt::formatter<torvelin::base::Error>::format(w.Cause, ctx);
  }
};
