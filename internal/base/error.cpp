/*
 * Implements an error handle as a shared pointer to an immutable node, with a null pointer for
 * success. New failures are built in Error::Make, and Is walks the causes comparing node pointers.
 * OS errors are layered: PathError wraps SysError, which carries the errno as its detail and,
 * where one fits, a sentinel as its cause.
 */
#include "internal/base/error.h"

#include <cstring>

namespace torvelin::base {

namespace {
// Message and Causes return references, so a success needs long-lived empty objects to refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

const std::string& Error::Message() const { return node_ ? node_->Text : kEmpty; }
const std::vector<Error>& Error::Causes() const { return node_ ? node_->CauseList : kNoCauses; }
const ErrorDetail* Error::Detail() const { return node_ ? node_->TypedDetail.get() : nullptr; }

// Each call makes a new node, so equal texts from two calls are still different errors.
Error Error::Make(std::string message, std::vector<Error> causes,
                  std::shared_ptr<const ErrorDetail> detail) {
  Error e;
  e.node_ =
      std::make_shared<const Node>(Node{std::move(message), std::move(causes), std::move(detail)});
  return e;
}

Error NewError(std::string message) { return Error::Make(std::move(message), {}, nullptr); }

Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                 std::vector<Error> causes) {
  return Error::Make(std::move(message), std::move(causes), std::move(detail));
}

bool Is(const Error& err, const Error& target) {
  // With a success on either side, the answer is true only if both are successes.
  if (!err || !target) return err == target;
  if (err == target) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Join(const std::vector<Error>& errs) {
  std::string msg;
  std::vector<Error> causes;
  for (const Error& e : errs) {
    if (!e) continue;
    // causes is still empty at the first failure, so line feeds fall only between messages.
    if (!causes.empty()) msg += '\n';
    msg += e.Message();
    causes.push_back(e);
  }
  if (causes.empty()) return Error();
  return Error::Make(std::move(msg), std::move(causes), nullptr);
}

const Error ErrNotExist = NewError("file does not exist");
const Error ErrExist = NewError("file already exists");
const Error ErrPermission = NewError("permission denied");
const Error ErrClosed = NewError("file already closed");

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  // s may point into the local buf, so the text is copied out before returning.
  std::string text = s ? s : "unknown error";
  // Errno texts start in lower case ("no such file or directory"); acronyms keep their case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Yields a failure even for 0; an errnum without a case below carries the detail but no cause.
Error SysError(int errnum) {
  std::vector<Error> causes;
  switch (errnum) {
    case ENOENT:
      causes.push_back(ErrNotExist);
      break;
    case EEXIST:
    case ENOTEMPTY:
      causes.push_back(ErrExist);
      break;
    case EACCES:
    case EPERM:
      causes.push_back(ErrPermission);
      break;
    default:
      break;
  }
  return WithDetail(ErrnoText(errnum), std::make_shared<Errno>(errnum), std::move(causes));
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  // Kept as a cause, so that As<Errno> and Is still reach the errno and the sentinel.
  Error sys = SysError(errnum);
  return Error::Make(fmt::format("{} {}: {}", op, path, sys.Message()), {sys}, nullptr);
}

}  // namespace torvelin::base
