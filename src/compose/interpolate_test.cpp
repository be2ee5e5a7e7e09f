#include "compose/interpolate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zv::compose {
namespace {

std::optional<std::string> env(std::string_view name) {
  if (name == "SET") return std::string("value");
  if (name == "EMPTY") return std::string();
  if (name == "B") return std::string("bee");
  return std::nullopt;
}

struct Case {
  const char* in;
  const char* want;  // nullptr: an error whose message contains err
  const char* err = "";
};

TEST(Substitute, Grammar) {
  const Case cases[] = {
      {"plain", "plain"},
      {"$SET", "value"},
      {"${SET}", "value"},
      {"$UNSET", ""},
      {"${UNSET:-d}", "d"},
      {"${EMPTY:-d}", "d"},
      {"${EMPTY-d}", ""},
      {"${UNSET-d}", "d"},
      {"${SET:+a}", "a"},
      {"${EMPTY:+a}", ""},
      {"${EMPTY+a}", "a"},
      {"${UNSET+a}", ""},
      {"${UNSET:-${B}}", "bee"},
      {"${UNSET:-${UNSET2:-x}}", "x"},
      {"${SET:-${BAD!}}", "value"},  // arguments are expanded only when used
      {"$$SET", "$SET"},
      {"$${SET}", "${SET}"},
      {"a $ b", "a $ b"},
      {"^RE$", "^RE$"},
      {"$SET-bar", "value-bar"},
      {"${SET}${B}", "valuebee"},
      {"${UNSET:?boom}", nullptr, "required variable UNSET is missing a value: boom"},
      {"${EMPTY:?}", nullptr, "required variable EMPTY is missing a value"},
      {"${EMPTY?}", ""},
      {"${UNSET?}", nullptr, "required variable UNSET is missing a value"},
      {"${", nullptr, "invalid interpolation format"},
      {"${}", nullptr, "invalid interpolation format"},
      {"${ }", nullptr, "invalid interpolation format"},
      {"${ foo}", nullptr, "invalid interpolation format"},
      {"${foo }", nullptr, "invalid interpolation format"},
      {"${foo!}", nullptr, "invalid interpolation format"},
      {"${V/a/b}", nullptr, "invalid interpolation format"},
      {"${SET:}", nullptr, "invalid interpolation format"},
  };
  for (const Case& c : cases) {
    auto r = Substitute(c.in, env);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

// Only a reference without a default or alternative that gives "" is a blank.
TEST(Substitute, BlanksAreReferencesWithoutADefault) {
  const struct {
    const char* in;
    std::vector<std::pair<std::string, bool>> blanks;  // (name, set) in order
  } cases[] = {
      {"$UNSET", {{"UNSET", false}}},
      {"${UNSET}", {{"UNSET", false}}},
      {"$EMPTY and ${EMPTY}", {{"EMPTY", true}, {"EMPTY", true}}},
      {"a:${UNSET}@$SET", {{"UNSET", false}}},
      {"$SET ${SET}", {}},
      {"${UNSET:-d} ${UNSET-d} ${UNSET:+a} ${UNSET+a} ${EMPTY-} ${EMPTY?}", {}},
      {"${UNSET:-${INNER}}", {{"INNER", false}}},
      {"${SET:-${INNER}}", {}},  // the argument is not used
      {"$$UNSET", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, bool>> got;
    auto r = Substitute(c.in, env, [&](std::string_view name, bool set) { got.emplace_back(name, set); });
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(got, c.blanks) << c.in;
  }
}

TEST(InterpolateTree, TellsEachUnsetVariableWithTheValuesMark) {
  auto file = std::make_shared<const std::string>("compose.yaml");
  Value root = Value::Map();
  Value image = Value::String("app:${TAG}");
  image.setMark(Mark(file, 3));
  root.set("image", std::move(image));
  Value cmd = Value::String("${TAG}${TAG} ${EMPTY} ${OTHER:-x}");
  cmd.setMark(Mark(file, 4));
  root.set("command", std::move(cmd));
  std::vector<std::string> told;
  auto st =
      InterpolateTree(root, {{"EMPTY", ""}}, "services.a", [&](const std::string& name, const Mark& at) {
        told.push_back(fmt::format("{} {}", name, at.text()));
      });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(told, (std::vector<std::string>{"TAG compose.yaml:3", "TAG compose.yaml:4"}));
  ASSERT_TRUE(root.find("image")->mark().blankedBy);
  EXPECT_EQ(*root.find("image")->mark().blankedBy, "variable TAG is not set");
  EXPECT_FALSE(root.find("image")->mark().emptiedBy);  // "app:" is not empty
  EXPECT_EQ(*root.find("command")->mark().blankedBy, "variables TAG, EMPTY are not set or empty");
}

TEST(Substitute, DeepNestingIsBounded) {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "${U:-";
  s += "x";
  for (int i = 0; i < 200; ++i) s += "}";
  EXPECT_FALSE(Substitute(s, env).ok());
}

TEST(Substitute, NestingBeyondThirtyTwoLevelsIsADepthLimit) {
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "${U:-";
    s += "x";
    for (int i = 0; i < levels; ++i) s += "}";
    return s;
  };
  auto ok = Substitute(nested(32), env);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "x");
  auto deep = Substitute(nested(33), env);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "substitutions nested more than 32 levels deep");
}

}  // namespace
}  // namespace zv::compose
