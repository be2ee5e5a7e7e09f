#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

const Error kSentinel = newError("sentinel");

struct CodeError : ErrorNode {
  explicit CodeError(int c, Error inner) : code(c), inner(std::move(inner)) {}
  std::string message() const override { return inner.message(); }
  std::vector<Error> unwrap() const override { return {inner}; }
  int code;
  Error inner;
};

TEST(Error, WrapKeepsCauseReachable) {
  Error e = wrap("load compose project", wrap("read file", kSentinel));
  EXPECT_EQ(e.message(), "load compose project: read file: sentinel");
  EXPECT_TRUE(is(e, kSentinel));
  EXPECT_FALSE(is(e, newError("sentinel")));  // identity, not text
  EXPECT_FALSE(wrap("x", Error()));
}

TEST(Error, AsFindsTypedNodeThroughChain) {
  Error e = wrap("outer", makeError<CodeError>(130, kSentinel));
  const CodeError* c = as<CodeError>(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 130);
  EXPECT_TRUE(is(e, kSentinel));
  EXPECT_EQ(as<CodeError>(kSentinel), nullptr);
}

TEST(Error, JoinLooksIntoEveryBranch) {
  Error other = newError("other");
  Error j = join({Error(), other, wrap("w", kSentinel)});
  EXPECT_EQ(j.message(), "other\nw: sentinel");
  EXPECT_TRUE(is(j, kSentinel));
  EXPECT_TRUE(is(j, other));
  EXPECT_FALSE(join({Error(), Error()}));
}

TEST(Error, WrapfFormatsAroundCause) {
  Error e = wrapf(kSentinel, "decode {} response: {}", "me", kSentinel.message());
  EXPECT_EQ(e.message(), "decode me response: sentinel");
  EXPECT_TRUE(is(e, kSentinel));
}

Result<int> half(int v) {
  if (v % 2) return errorf("{} is odd", v);
  return v / 2;
}

Result<int> quarter(int v) {
  ZV_ASSIGN_OR_RETURN(int h, half(v));
  return half(h);
}

Status check(int v) {
  ZV_TRY(half(v));
  return {};
}

TEST(Result, ValueOrErrorAndEarlyReturn) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "3 is odd");
  EXPECT_TRUE(check(4).ok());
  EXPECT_EQ(check(5).error().message(), "5 is odd");
  Result<std::string> s("text");
  EXPECT_EQ(*s, "text");
}

}  // namespace
}  // namespace base
