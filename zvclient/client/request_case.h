// Test support: one row of a table of client operations and the exact request
// each must send, checked against a FakePlatform.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "zvclient/client/client.h"
#include "zvclient/client/test_server.h"

namespace zvclient::client::testing {

// An operation's exact request: method, target and body.
struct RequestCase {
  const char* name;
  std::function<base::Error(const Client&)> call;
  std::string method, target, body;
  std::string contentType;  // "" when none is sent
};

// An operation returning a Result, as a RequestCase call.
template <class F>
std::function<base::Error(const Client&)> op(F f) {
  return [f](const Client& c) { return f(c).error(); };
}

// Runs the case's call against a platform that answers its target with {} and
// checks the request it recorded.
inline void ExpectExactRequest(const RequestCase& c) {
  FakePlatform p;
  p.on(c.method + " " + c.target, 200, "{}");
  base::Error err = c.call(p.client());
  EXPECT_FALSE(err) << err.message();
  auto r = p.last();
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.target, c.target);
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.header("Content-Type"), c.contentType);
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-secret-123");
  EXPECT_EQ(r.header("Accept"), "application/json");
}

// The case's name, for INSTANTIATE_TEST_SUITE_P.
inline std::string RequestCaseName(const ::testing::TestParamInfo<RequestCase>& info) {
  return info.param.name;
}

}  // namespace zvclient::client::testing
