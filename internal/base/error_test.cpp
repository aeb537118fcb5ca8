/*
 * Exercises the error type end to end: text building, cause lookup, typed details, errno mapping,
 * joining and the early-return macros. An error passed through W joins the chain of causes that Is
 * searches by identity and As searches by detail type.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace torvelin::base {
namespace {

// Shared by several tests, because identity belongs to this one object and its copies, not to its
// text.
const Error ErrSentinel = NewError("pkg: sentinel");

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : Code(c) {}
  int Code;
};

TEST(ErrorTest, WrappingKeepsTextAndIdentity) {
  Error inner = Errorf("safepath: {}: {}", "dot component", W(ErrSentinel));
  Error outer = Errorf("privatefs: unsafe path component: {}", W(inner));
  EXPECT_EQ(outer.Message(),
            "privatefs: unsafe path component: safepath: dot component: pkg: sentinel");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, NewError("pkg: sentinel")));  // same text, other identity
  // A plain (unwrapped) error argument prints but is no cause.
  Error plain = Errorf("x: {}", ErrSentinel);
  EXPECT_EQ(plain.Message(), "x: pkg: sentinel");
  EXPECT_FALSE(Is(plain, ErrSentinel));
}

TEST(ErrorTest, SeveralWrappedCauses) {
  Error a = NewError("a"), b = NewError("b");
  Error both = Errorf("{} and {}", W(a), W(b));
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
  // A default Error means success: it converts to false and matches another empty one.
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(ErrorTest, AsFindsDetailThroughWrapping) {
  Error coded = WithDetail("exit 3", std::make_shared<CodeDetail>(3));
  Error outer = Errorf("config edit: {}", W(coded));
  const CodeDetail* d = As<CodeDetail>(outer);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code, 3);
  // The sentinel carries no detail, so the lookup yields null.
  EXPECT_EQ(As<CodeDetail>(ErrSentinel), nullptr);
}

TEST(ErrorTest, PathErrorsMatchGoTextAndKinds) {
  Error e = PathError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_FALSE(Is(e, ErrExist));
  // The kind check and the raw errno are both available from the same error.
  ASSERT_NE(As<Errno>(e), nullptr);
  EXPECT_EQ(As<Errno>(e)->Value, ENOENT);
  EXPECT_TRUE(Is(SysError(EEXIST), ErrExist));
  EXPECT_TRUE(Is(SysError(EACCES), ErrPermission));
}

TEST(ErrorTest, JoinSkipsSuccess) {
  // With only successes to join, the result is itself success.
  EXPECT_FALSE(Join({Error(), Error()}));
  Error j = Join({NewError("a"), Error(), ErrSentinel});
  EXPECT_EQ(j.Message(), "a\npkg: sentinel");
  EXPECT_TRUE(Is(j, ErrSentinel));
}

Result<int> Half(int v) {
  if (v % 2) return std::unexpected(Errorf("odd {}", v));
  return v / 2;
}
Result<int> Quarter(int v) {
  TV_ASSIGN_OR_RETURN(int h, Half(v));
  TV_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ErrorTest, PropagationMacros) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // 6 halves to 3, then the second Half fails, so the message names 3, not 6.
  EXPECT_EQ(Quarter(6).error().Message(), "odd 3");
}

}  // namespace
}  // namespace torvelin::base
