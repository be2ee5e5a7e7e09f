#include "cli/command.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "cli/command_internal.h"
#include "tests/support/process.h"

namespace zv::cli {
namespace {

// A small tree: root with persistent --file/--token/--yes and a local --update;
// "deploy" with local --app and a repeat-only --env; "apps" with "list".
struct Tree {
  base::StringReader in{""};
  base::StringWriter out, err;
  std::unique_ptr<Command> root = std::make_unique<Command>("zv", "root short", "root long");
  std::vector<std::string> files, env;
  std::string token, app;
  bool yes = false, update = false;
  int64_t tail = 0;
  std::string ran;
  std::vector<std::string> ranArgs;
  Command* deploy = nullptr;
  Command* list = nullptr;

  Tree() {
    root->SetIO({&in, &out, &err});
    root->Version = "1.0 (commit x, built y)";
    root->PersistentFlags().StringList(&files, "file", "f", {}, "compose files");
    root->PersistentFlags().String(&token, "token", "", "", "API token");
    root->PersistentFlags().Bool(&yes, "yes", "y", false, "answer yes");
    root->Flags().Bool(&update, "update", "U", false, "update");
    root->Run = record("root");
    auto d = std::make_unique<Command>("deploy [service...]", "Deploy it");
    d->Args = ArbitraryArgs();
    d->Flags().String(&app, "app", "a", "", "application");
    d->Flags().StringArray(&env, "env", "e", {}, "variables");
    d->Flags().Int(&tail, "tail", "", 10, "lines");
    d->Run = record("deploy");
    deploy = &root->AddCommand(std::move(d));
    auto apps = std::make_unique<Command>("apps", "Applications");
    auto l = std::make_unique<Command>("list", "List them");
    l->Run = record("list");
    list = &apps->AddCommand(std::move(l));
    root->AddCommand(std::move(apps));
  }

  Command::Action record(std::string name) {
    return [this, name](Command&, const std::vector<std::string>& args) -> base::Status {
      ran = name;
      ranArgs = args;
      return {};
    };
  }

  base::Status run(std::vector<std::string> args) {
    return root->Execute(base::Context::Background(), std::move(args));
  }
};

TEST(CommandParse, PersistentOptionsBeforeAndAfterTheSubcommand) {
  Tree t;
  ASSERT_TRUE(t.run({"--token", "x", "deploy", "-y", "web", "--app", "shop"}).ok());
  EXPECT_EQ(t.ran, "deploy");
  EXPECT_EQ(t.token, "x");
  EXPECT_TRUE(t.yes);
  EXPECT_EQ(t.app, "shop");
  EXPECT_EQ(t.ranArgs, std::vector<std::string>{"web"});
  EXPECT_TRUE(t.deploy->Changed("token"));
  EXPECT_TRUE(t.deploy->Changed("app"));
  EXPECT_FALSE(t.deploy->Changed("file"));
}

TEST(CommandParse, LaterValueWins) {
  Tree t;
  ASSERT_TRUE(t.run({"--token", "a", "deploy", "--token=b"}).ok());
  EXPECT_EQ(t.token, "b");
}

TEST(CommandParse, ListOptionsSplitAndRepeat) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-f", "a.yml,b.yml"},
                                                                {"-f", "a.yml", "-f", "b.yml"},
                                                                {"--file=a.yml", "--file", "b.yml"},
                                                                {"-f", "a.yml", "deploy", "-f", "b.yml"},
                                                                {"-fa.yml,b.yml"}}) {
    Tree t;
    ASSERT_TRUE(t.run(args).ok()) << args[0];
    EXPECT_EQ(t.files, (std::vector<std::string>{"a.yml", "b.yml"})) << args[0];
  }
  Tree t;
  ASSERT_TRUE(t.run({"deploy", "-e", "A=1,2", "--env", "B=3"}).ok());
  EXPECT_EQ(t.env, (std::vector<std::string>{"A=1,2", "B=3"}));
}

TEST(CommandParse, ExplicitEmptyValueCountsAsGiven) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--token="}, {"--token", ""}}) {
    Tree t;
    t.token = "preset";
    ASSERT_TRUE(t.run(args).ok());
    EXPECT_EQ(t.token, "");
    EXPECT_TRUE(t.root->Changed("token"));
    EXPECT_EQ(t.ran, "root");
  }
}

TEST(CommandParse, IntOptionAndDefault) {
  Tree t;
  ASSERT_TRUE(t.run({"deploy"}).ok());
  EXPECT_EQ(t.tail, 10);
  Tree u;
  ASSERT_TRUE(u.run({"deploy", "--tail", "25"}).ok());
  EXPECT_EQ(u.tail, 25);
  Tree v;
  auto st = v.run({"deploy", "--tail", "many"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid argument \"many\" for \"--tail\" flag: not an integer");
}

struct FailCase {
  std::vector<std::string> args;
  std::string want;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << base::listText(c.args); }

class CommandParseFailure : public testing::TestWithParam<FailCase> {};

TEST_P(CommandParseFailure, IsAnErrorAndPrintsNothing) {
  Tree t;
  auto st = t.run(GetParam().args);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), GetParam().want);
  EXPECT_EQ(t.out.str(), "");
  EXPECT_EQ(t.err.str(), "");
  EXPECT_EQ(t.ran, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandParseFailure,
    testing::Values(
        FailCase{{"bogus"}, "unknown command \"bogus\" for \"zv\""},
        FailCase{{"apps", "bogus"}, "unknown command \"bogus\" for \"zv apps\""},
        FailCase{{"apps", "list", "extra"}, "unknown command \"extra\" for \"zv apps list\""},
        // A word that looks like a token is not repeated.
        FailCase{{"apps", "list", "zvt_0123456789abcdef"},
                 "unexpected argument for \"zv apps list\" (not shown: it looks like an API token)"},
        FailCase{{"apps", "list", "--", "ZVT_x"},
                 "unexpected argument for \"zv apps list\" (not shown: it looks like an API token)"},
        FailCase{{"ghp_0123456789abcdefABCDEF"},
                 "unexpected argument for \"zv\" (not shown: it looks like an API token)"},
        FailCase{{"apps", "docker-compose.prod.yml"},
                 "unknown command \"docker-compose.prod.yml\" for \"zv apps\""},
        FailCase{{"--bogus"}, "unknown flag: --bogus"},
        FailCase{{"deploy", "--bogus=1"}, "unknown flag: --bogus"},
        FailCase{{"-q"}, "unknown shorthand flag: 'q' in -q"},
        FailCase{{"apps", "apps"}, "unknown command \"apps\" for \"zv apps\""},
        FailCase{{"--token"}, "flag needs an argument: --token"},
        FailCase{{"deploy", "--app"}, "flag needs an argument: --app"},
        FailCase{{"deploy", "-a"}, "flag needs an argument: --app"},
        FailCase{{"-yf"}, "flag needs an argument: --file"},
        FailCase{{"deploy", "--tail"}, "flag needs an argument: --tail"},
        FailCase{{"--yes=maybe"}, "invalid argument \"maybe\" for \"--yes\" flag: not a boolean"},
        FailCase{{"deploy", "-y", "--yes=nope"},
                 "invalid argument \"nope\" for \"--yes\" flag: not a boolean"},
        FailCase{{"--update", "deploy"}, "unknown flag: --update"},
        FailCase{{"deploy", "--update"}, "unknown flag: --update"},
        FailCase{{"apps", "list", "--app", "x"}, "unknown flag: --app"},
        FailCase{{"completion"}, "accepts 1 arg(s), received 0"},
        FailCase{{"completion", "tcsh"}, "unknown shell \"tcsh\": choose bash, zsh or fish"},
        FailCase{{"help", "nope"}, "unknown help topic \"nope\""}));

// Which command a command line selects, as the parser decides it, and the
// command completion works in for the same words (it never fails: unknown
// words and a missing last value leave it where the parser got to).
struct SelectCase {
  std::vector<std::string> args;
  std::string want;  // the command that ran and its arguments, or "error: " and the message
  std::string completes;
};
void PrintTo(const SelectCase& c, std::ostream* os) { *os << base::listText(c.args); }

class CommandSelect : public testing::TestWithParam<SelectCase> {};

TEST_P(CommandSelect, ParserAndCompletionAgree) {
  Tree t;
  t.deploy->Aliases = {"ship"};
  ASSERT_TRUE(t.run({}).ok());  // adds the built-in commands
  std::string got;
  std::function<void(Command&)> recordAll = [&](Command& c) {
    c.Run = [&got](Command& self, const std::vector<std::string>& args) -> base::Status {
      got = self.CommandPath();
      for (const auto& a : args) got += " [" + a + "]";
      return {};
    };
    for (const auto& child : c.Commands()) recordAll(*child);
  };
  recordAll(*t.root);
  const SelectCase& c = GetParam();
  auto st = t.run(c.args);
  EXPECT_EQ(st.ok() ? got : "error: " + st.error().message(), c.want);
  EXPECT_EQ(selectCommand(*t.root, c.args).CommandPath(), c.completes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandSelect,
    testing::Values(
        SelectCase{{}, "zv", "zv"}, SelectCase{{"deploy", "web"}, "zv deploy [web]", "zv deploy"},
        SelectCase{{"ship", "web"}, "zv deploy [web]", "zv deploy"},
        SelectCase{{"apps", "list"}, "zv apps list", "zv apps list"},
        SelectCase{{"--token", "x", "deploy"}, "zv deploy", "zv deploy"},
        SelectCase{{"-y", "apps", "list"}, "zv apps list", "zv apps list"},
        SelectCase{{"--token", "deploy"}, "zv", "zv"},
        SelectCase{{"-f", "apps", "deploy"}, "zv deploy", "zv deploy"},
        SelectCase{{"-yf", "apps", "deploy"}, "zv deploy", "zv deploy"},
        SelectCase{{"-fapps", "deploy"}, "zv deploy", "zv deploy"},
        SelectCase{{"--file=deploy", "apps", "list"}, "zv apps list", "zv apps list"},
        SelectCase{{"--token=", "deploy"}, "zv deploy", "zv deploy"},
        SelectCase{{"help", "deploy"}, "zv help [deploy]", "zv help"},
        SelectCase{{"help", "apps", "list"}, "zv help [apps] [list]", "zv help"},
        SelectCase{{"completion", "bash"}, "zv completion [bash]", "zv completion"},
        SelectCase{{"deploy", "apps"}, "zv deploy [apps]", "zv deploy"},
        SelectCase{{"deploy", "list", "--app", "a"}, "zv deploy [list]", "zv deploy"},
        SelectCase{{"deploy", "--", "apps", "--app"}, "zv deploy [apps] [--app]", "zv deploy"},
        SelectCase{{"--", "deploy"}, "error: unknown command \"deploy\" for \"zv\"", "zv"},
        SelectCase{{"apps", "--", "list"}, "error: unknown command \"list\" for \"zv apps\"", "zv apps"},
        SelectCase{{"bogus"}, "error: unknown command \"bogus\" for \"zv\"", "zv"},
        SelectCase{{"bogus", "apps"}, "error: unknown command \"bogus\" for \"zv\"", "zv apps"},
        SelectCase{{"--bogus", "apps", "list"}, "error: unknown flag: --bogus", "zv apps list"},
        SelectCase{{"apps", "bogus"}, "error: unknown command \"bogus\" for \"zv apps\"", "zv apps"},
        SelectCase{{"apps", "deploy"}, "error: unknown command \"deploy\" for \"zv apps\"", "zv apps"},
        SelectCase{{"apps", "list", "deploy"},
                   "error: unknown command \"deploy\" for \"zv apps list\"",
                   "zv apps list"},
        SelectCase{{"deploy", "--app"}, "error: flag needs an argument: --app", "zv deploy"}));

TEST(CommandParse, DoubleDashEndsOptions) {
  Tree t;
  ASSERT_TRUE(t.run({"deploy", "--", "--app"}).ok());
  EXPECT_EQ(t.ranArgs, std::vector<std::string>{"--app"});
  EXPECT_EQ(t.app, "");
}

TEST(CommandParse, PreRunOfTheNearestAncestorRunsFirst) {
  Tree t;
  std::vector<std::string> order;
  t.root->PersistentPreRun = [&](Command& c, const std::vector<std::string>&) -> base::Status {
    order.push_back("pre:" + c.Name());
    return {};
  };
  t.list->Run = [&](Command&, const std::vector<std::string>&) -> base::Status {
    order.push_back("run");
    return {};
  };
  ASSERT_TRUE(t.run({"apps", "list"}).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"pre:list", "run"}));
  Tree u;
  u.root->PersistentPreRun = [](Command&, const std::vector<std::string>&) {
    return base::Status(base::newError("stop"));
  };
  auto st = u.run({"deploy"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(u.ran, "");
  // help and completion work even when the pre-run step would fail
  EXPECT_TRUE(u.run({"help"}).ok());
  EXPECT_TRUE(u.run({"completion", "bash"}).ok());
}

TEST(CommandParse, AliasSelectsTheCommandAndShowsInItsHelp) {
  Tree t;
  t.deploy->Aliases = {"ship"};
  ASSERT_TRUE(t.run({"ship", "--app", "a1", "web"}).ok());
  EXPECT_EQ(t.ran, "deploy");
  EXPECT_EQ(t.app, "a1");
  EXPECT_EQ(t.ranArgs, std::vector<std::string>{"web"});
  ASSERT_TRUE(t.run({"deploy", "--help"}).ok());
  EXPECT_NE(t.out.str().find("\nAliases:\n  deploy, ship\n"), std::string::npos) << t.out.str();
}

TEST(CommandHelp, ListsSubcommandsInNameOrderAndFlags) {
  Tree t;
  ASSERT_TRUE(t.run({"--help"}).ok());
  std::string h = t.out.str();
  EXPECT_EQ(t.ran, "");
  EXPECT_EQ(h.rfind("root long\n\nUsage:\n  zv [flags]\n  zv [command]\n", 0), 0u) << h;
  auto at = [&](const char* s) { return h.find(s); };
  EXPECT_LT(at("  apps "), at("  completion "));
  EXPECT_LT(at("  completion "), at("  deploy "));
  EXPECT_LT(at("  deploy "), at("  help "));
  EXPECT_EQ(at("__complete"), std::string::npos);
  EXPECT_NE(at("  -f, --file strings"), std::string::npos) << h;
  EXPECT_NE(at("  -v, --version "), std::string::npos) << h;
}

TEST(CommandHelp, SubcommandShowsInheritedFlagsApart) {
  Tree t;
  ASSERT_TRUE(t.run({"help", "deploy"}).ok());
  std::string viaCommand = t.out.str();
  Tree u;
  ASSERT_TRUE(u.run({"deploy", "-h"}).ok());
  EXPECT_EQ(viaCommand, u.out.str());
  EXPECT_NE(viaCommand.find("Usage:\n  zv deploy [service...] [flags]\n"), std::string::npos) << viaCommand;
  auto flags = viaCommand.find("\nFlags:\n"), global = viaCommand.find("\nGlobal Flags:\n");
  ASSERT_NE(global, std::string::npos);
  EXPECT_LT(flags, viaCommand.find("--app"));
  EXPECT_GT(viaCommand.find("--token"), global);
  EXPECT_EQ(viaCommand.find("--update"), std::string::npos);
  EXPECT_NE(viaCommand.find("--tail int "), std::string::npos);
  EXPECT_NE(viaCommand.find("(default 10)"), std::string::npos);
}

TEST(CommandVersion, PrintsNameAndVersion) {
  Tree t;
  ASSERT_TRUE(t.run({"-v"}).ok());
  EXPECT_EQ(t.out.str(), "zv version 1.0 (commit x, built y)\n");
  Tree u;
  auto st = u.run({"deploy", "--version"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unknown flag: --version");
}

TEST(CommandCompletion, Candidates) {
  Tree t;
  t.run({}).ok();  // adds the built-in commands
  using V = std::vector<std::string>;
  EXPECT_EQ(t.root->CompletionCandidates({""}), (V{"apps", "completion", "deploy", "help"}));
  EXPECT_EQ(t.root->CompletionCandidates({"de"}), (V{"deploy"}));
  EXPECT_EQ(t.root->CompletionCandidates({"apps", ""}), (V{"list"}));
  EXPECT_EQ(t.root->CompletionCandidates({"--token", "apps", "deploy", "--a"}), (V{"--app"}));
  EXPECT_EQ(t.root->CompletionCandidates({"apps", "list", "--t"}), (V{"--token"}));
  EXPECT_EQ(t.root->CompletionCandidates({"--up"}), (V{"--update"}));
  // a value, even one that names a command, is not a command
  EXPECT_EQ(t.root->CompletionCandidates({"-yf", "apps", ""}), (V{"apps", "completion", "deploy", "help"}));
  EXPECT_EQ(t.root->CompletionCandidates({"--token=", "apps", ""}), (V{"list"}));
  EXPECT_EQ(t.root->CompletionCandidates({"deploy", "--app", "apps", "--t"}), (V{"--tail", "--token"}));
}

TEST(CommandCompletion, BashScriptCompletes) {
  if (zvtest::RunProgram("bash", {"-c", "true"}).status != 0) GTEST_SKIP() << "no bash";
  Tree t;
  ASSERT_TRUE(t.run({"completion", "bash"}).ok());
  zvtest::TempDir dir;
  // A stand-in program named zv that answers __complete the way the real one does.
  std::string script = t.out.str();
  dir.write("zv",
            "#!/bin/sh\n[ \"$1\" = __complete ] && shift && case \"$*\" in 'de') echo deploy;; *) echo apps; "
            "echo deploy;; esac\n",
            0755);
  dir.write("comp.bash", script);
  auto r = zvtest::RunProgram(
      "bash", zvtest::RunOptions()
                  .withArgs({"-c",
                             "source ./comp.bash; COMP_WORDS=(zv de); COMP_CWORD=1; _zv_complete; "
                             "echo \"${COMPREPLY[*]}\"; complete -p zv"})
                  .withEnv("PATH", dir.path() + ":/usr/bin:/bin")
                  .withCwd(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deploy\ncomplete -o default -F _zv_complete zv\n");
}

TEST(CommandCompletion, ScriptsParse) {
  Tree t;
  ASSERT_TRUE(t.run({"completion", "zsh"}).ok());
  EXPECT_EQ(t.out.str().rfind("#compdef zv\n", 0), 0u);
  Tree u;
  ASSERT_TRUE(u.run({"completion", "fish"}).ok());
  EXPECT_NE(u.out.str().find("complete -c zv"), std::string::npos);
  zvtest::TempDir dir;
  for (auto [shell, text] :
       {std::pair<std::string, std::string>{"zsh", t.out.str()}, {"fish", u.out.str()}}) {
    if (zvtest::RunProgram(shell, {"-c", "true"}).status != 0) continue;  // not installed
    std::string f = dir.write("s." + shell, text);
    auto r = zvtest::RunProgram(shell, {"-n", f});
    EXPECT_EQ(r.status, 0) << shell << ": " << r.err;
  }
}

TEST(FlagSet, TargetIsTheCallersVariable) {
  FlagSet set;
  bool b = true;
  std::string s;
  int64_t i = 0;
  std::vector<std::string> list, array;
  EXPECT_EQ(std::get<bool*>(set.Bool(&b, "b", "", false, "").target), &b);
  EXPECT_EQ(std::get<std::string*>(set.String(&s, "s", "x", "v", "").target), &s);
  EXPECT_EQ(std::get<int64_t*>(set.Int(&i, "i", "", 3, "").target), &i);
  EXPECT_EQ(std::get<std::vector<std::string>*>(set.StringList(&list, "l", "", {"a", "b"}, "").target),
            &list);
  EXPECT_EQ(std::get<std::vector<std::string>*>(set.StringArray(&array, "a", "", {}, "").target), &array);
  EXPECT_FALSE(b);
  EXPECT_EQ(s, "v");
  EXPECT_EQ(i, 3);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set.Lookup("l")->defaultText, "[a,b]");
  EXPECT_EQ(set.Lookup("s")->defaultText, "\"v\"");
  EXPECT_EQ(set.LookupShorthand("x"), set.Lookup("s"));
  EXPECT_EQ(set.LookupShorthand(""), nullptr);
}

TEST(ArgsRules, Messages) {
  Command c("x", "");
  using V = std::vector<std::string>;
  EXPECT_TRUE(ExactArgs(1)(c, V{"a"}).ok());
  EXPECT_EQ(ExactArgs(1)(c, V{}).error().message(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(MaximumNArgs(1)(c, V{"a", "b"}).error().message(), "accepts at most 1 arg(s), received 2");
  EXPECT_EQ(RangeArgs(1, 2)(c, V{}).error().message(), "accepts between 1 and 2 arg(s), received 0");
  EXPECT_TRUE(ArbitraryArgs()(c, V{"a", "b"}).ok());
}

}  // namespace
}  // namespace zv::cli
