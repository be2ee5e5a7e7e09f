// --json in the shell: the document writer, the error document, questions
// under --json, and the entry's muting of everything else on standard output.
#include "cli/json.h"

#include <gtest/gtest.h>

#include "cli/main.h"
#include "cli/prompt.h"
#include "tests/support/process.h"

namespace zv::cli {
namespace {

TEST(ErrorDocument, MessageAndStatus) {
  EXPECT_EQ(errorDocument("nothing matching \"x\"", 1),
            "{\"error\":{\"message\":\"nothing matching \\\"x\\\"\",\"status\":1}}\n");
  EXPECT_EQ(errorDocument("cancelled \u2014 terminated", 143),
            "{\"error\":{\"message\":\"cancelled \u2014 terminated\",\"status\":143}}\n");
  // Text that is not UTF-8 still makes a document.
  EXPECT_EQ(errorDocument("bad \xff byte", 1),
            "{\"error\":{\"message\":\"bad \uFFFD byte\",\"status\":1}}\n");
}

TEST(PlainText, TerminalSequencesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"\033[1m\033[36mbold\033[0m", "bold"},
      {"see \033]8;;https://x.test/f\033\\https://x.test/f\033]8;;\033\\ now", "see https://x.test/f now"},
      {"bell \033]8;;u\alabel\033]8;;\a", "bell label"},
      {"lone \033", "lone \033"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainText(c.in), c.want) << c.in;
}

TEST(AskedForJson, OnlyBeforeTheDoubleDash) {
  EXPECT_TRUE(askedForJson({"apps", "--json"}));
  EXPECT_TRUE(askedForJson({"--json=true", "apps"}));
  EXPECT_FALSE(askedForJson({"apps"}));
  EXPECT_FALSE(askedForJson({"apps", "--", "--json"}));
  EXPECT_FALSE(askedForJson({"apps", "--jsonx"}));
}

// Questions under --json: none is asked; each fails as on a closed standard
// input, unless --yes answers it, and nothing is written.
TEST(JsonQuestions, NeverAsked) {
  struct Case {
    const char* name;
    bool yes;
    bool confirmed;     // confirm's answer when it has one
    bool confirmFails;  // confirm: the no-answer error
    bool chooseFails;   // choose over two options: the no-answer error
  } cases[] = {
      {"--json", false, false, true, true},
      {"--json --yes", true, true, false, true},
  };
  for (const auto& c : cases) {
    base::StringReader in("y\n1\n");
    base::StringWriter out, err;
    Command cmd("asker", "asks");
    cmd.SetIO({&in, &out, &err});
    Settings settings;
    settings.json->on = true;
    settings.yes = c.yes;
    resetAnswerReader();
    auto yes = confirm(cmd, settings, "Go on?");
    EXPECT_EQ(!yes.ok(), c.confirmFails) << c.name;
    if (yes.ok()) {
      EXPECT_EQ(*yes, c.confirmed) << c.name;
    } else {
      EXPECT_TRUE(base::is(yes.error(), ErrNoAnswer)) << c.name;
    }
    auto chosen = choose(cmd, settings, "Which?", {"a", "b"});
    EXPECT_EQ(!chosen.ok(), c.chooseFails) << c.name;
    if (!chosen.ok()) {
      EXPECT_TRUE(base::is(chosen.error(), ErrNoAnswer)) << c.name;
      EXPECT_EQ(noAnswer(chosen.error(), "pass --which").message(),
                "no answer available (stdin is empty or closed) \u2014 pass --which")
          << c.name;
    }
    // A single option needs no question, --json or not.
    auto only = choose(cmd, settings, "Which?", {"a"});
    ASSERT_TRUE(only.ok()) << c.name;
    EXPECT_EQ(*only, "a") << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
    // The answers waiting on standard input were never read.
    resetAnswerReader();
    std::string rest;
    EXPECT_FALSE(answerReader(cmd).readLine(rest)) << c.name;
    EXPECT_EQ(rest, "y\n") << c.name;
  }
  resetAnswerReader();
}

}  // namespace
}  // namespace zv::cli
