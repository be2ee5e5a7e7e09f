#include "zvclient/config/credentials.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/support/process.h"

namespace zvclient::config {
namespace {

// Each test gets its own configuration home.
class CredentialsTest : public testing::Test {
 protected:
  zvtest::TempDir dir_;
  zvtest::ScopedEnv zvHome_{"ZV_CONFIG_HOME", dir_.join("cfg")};
  zvtest::ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
  std::string file() const { return dir_.join("cfg/credentials.json"); }
};

TEST(PathTest, Ladder) {
  zvtest::ScopedEnv home("HOME", "/home/u");
  {
    zvtest::ScopedEnv a("ZV_CONFIG_HOME", "/z/");
    zvtest::ScopedEnv b("XDG_CONFIG_HOME", "/x");
    EXPECT_EQ(Path().value(), "/z/credentials.json");
  }
  {
    zvtest::ScopedEnv a("ZV_CONFIG_HOME", "");
    zvtest::ScopedEnv b("XDG_CONFIG_HOME", "/x//y");
    EXPECT_EQ(Path().value(), "/x/y/zv/credentials.json");
  }
  {
    zvtest::ScopedEnv a("ZV_CONFIG_HOME", std::nullopt);
    zvtest::ScopedEnv b("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(Path().value(), "/home/u/.config/zv/credentials.json");
  }
}

TEST(NormaliseTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://API.Zarvo.com", "https://api.zarvo.com"},
      {"  https://api.zarvo.com//  ", "https://api.zarvo.com"},
      {"https://h/Path/", "https://h/path"},
      {"///", ""},
      {"", ""},
      // Unicode white space is trimmed, Unicode letters are lower-cased.
      {"\u00a0https://api.zarvo.com/\u3000", "https://api.zarvo.com"},
      {"\u0085\u2000https://h//\u200a", "https://h"},
      {"\u2009https://h/\u202f", "https://h"},
      {"https://\u00c9XAMPLE.com", "https://\u00e9xample.com"},
      {"https://h\u00a0/x", "https://h\u00a0/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise(c.in), c.want) << c.in;
}

TEST_F(CredentialsTest, NoFileNoDirectoryIsEmpty) {
  auto c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE(c->Tokens.empty());
  EXPECT_EQ(c->Token("https://api.zarvo.com"), "");
}

TEST_F(CredentialsTest, SetTokenWritesExactBytesAndModes) {
  auto c = Load();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->SetToken("  HTTPS://Api.Example.COM//", "tok-1").ok());
  auto again = Load();
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->SetToken("http://127.0.0.1:8080", "tok-2").ok());
  EXPECT_EQ(dir_.read("cfg/credentials.json").value_or(""),
            "{\n  \"tokens\": {\n    \"http://127.0.0.1:8080\": \"tok-2\",\n"
            "    \"https://api.example.com\": \"tok-1\"\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.join("cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto last = Load();
  ASSERT_TRUE(last.ok());
  for (const char* spelling :
       {"https://api.example.com", "HTTPS://API.EXAMPLE.COM/", " https://api.example.com// "})
    EXPECT_EQ(last->Token(spelling), "tok-1") << spelling;
}

TEST_F(CredentialsTest, NestedMissingParentsAreOwnerOnly) {
  zvtest::ScopedEnv deep("ZV_CONFIG_HOME", dir_.join("a/b/c"));
  Config c;
  ASSERT_TRUE(c.SetToken("https://x", "t").ok());
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir_.join(d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(CredentialsTest, EmptyStoreWrittenForm) {
  EXPECT_EQ(serialise(Config{}), "{\n  \"tokens\": {}\n}\n");
  Config c;
  c.Tokens["a<b>&"] = "\x01\xff";
  EXPECT_EQ(serialise(c),
            "{\n  \"tokens\": {\n    \"a\\u003cb\\u003e\\u0026\": \"\\u0001\\ufffd\"\n  }\n}\n");
}

TEST_F(CredentialsTest, LoadShapes) {
  struct Case {
    const char* content;
    bool ok;
    size_t tokens;
  } cases[] = {
      {"{}", true, 0},
      {"{\"tokens\": null}", true, 0},
      {"{\"tokens\": {\"https://a\": \"t\"}, \"other\": 1}", true, 1},
      {"not json", false, 0},
      {"[]", false, 0},
      {"{\"tokens\": []}", false, 0},
      {"{\"tokens\": {\"a\": 1}}", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    dir_.write("cfg/credentials.json", c.content);
    auto got = Load();
    EXPECT_EQ(got.ok(), c.ok) << c.content;
    if (got.ok()) {
      EXPECT_EQ(got->Tokens.size(), c.tokens) << c.content;
    } else {
      EXPECT_EQ(got.error().message().rfind("parse " + file() + ": ", 0), 0u) << got.error().message();
    }
  }
}

TEST_F(CredentialsTest, BrokenFileErrorDoesNotQuoteTheToken) {
  for (const char* content :
       {"{\"tokens\": {\"https://a\": \"zv_SECRETVALUE", "{\"tokens\": {\"https://a\": zv_SECRETVALUE}}"}) {
    dir_.write("cfg/credentials.json", content);
    auto got = Load();
    ASSERT_FALSE(got.ok()) << content;
    EXPECT_EQ(got.error().message().find("SECRETVALUE"), std::string::npos) << got.error().message();
  }
}

TEST_F(CredentialsTest, UnreadableFileIsAReadError) {
  dir_.mkdir("cfg/credentials.json");  // a directory where the file should be
  auto got = Load();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("read " + file() + ": ", 0), 0u) << got.error().message();
}

TEST_F(CredentialsTest, UnknownMembersDoNotSurvive) {
  dir_.write("cfg/credentials.json", "{\"tokens\": {\"https://a\": \"t\"}, \"extra\": true}");
  auto c = Load();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->SetToken("https://b", "u").ok());
  EXPECT_EQ(dir_.read("cfg/credentials.json").value_or(""),
            "{\n  \"tokens\": {\n    \"https://a\": \"t\",\n    \"https://b\": \"u\"\n  }\n}\n");
}

TEST_F(CredentialsTest, FailedRenameKeepsTheOldFile) {
  Config c;
  ASSERT_TRUE(c.SetToken("https://a", "old").ok());
  std::string before = dir_.read("cfg/credentials.json").value();
  // A non-empty directory at the temporary path's target makes the rename fail:
  // replace the file by a directory holding the old bytes' copy? Simpler: make
  // the real path a non-empty directory so rename(file, dir) fails.
  zvtest::TempDir other;
  zvtest::ScopedEnv home("ZV_CONFIG_HOME", other.path());
  other.mkdir("credentials.json/keep");
  Config d;
  auto st = d.SetToken("https://a", "new");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("save " + other.join("credentials.json") + ": ", 0), 0u)
      << st.error().message();
  std::vector<std::string> temporaries;
  for (const auto& e : std::filesystem::directory_iterator(other.path()))
    if (e.path().filename().string().starts_with("credentials.json.tmp-")) temporaries.push_back(e.path());
  ASSERT_EQ(temporaries.size(), 1u);
  EXPECT_NE(other.read(temporaries[0]).value_or("").find("\"new\""), std::string::npos);
  EXPECT_EQ(dir_.read("cfg/credentials.json").value(), before);
}

// A failed write of the temporary leaves the old file and no part of the new one.
TEST_F(CredentialsTest, FailedWriteKeepsTheOldFile) {
  Config c;
  ASSERT_TRUE(c.SetToken("https://a", "old").ok());
  std::string before = dir_.read("cfg/credentials.json").value();
  // Files may not grow past 8 bytes: the temporary's write fails (EFBIG).
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  struct rlimit limit {
  }, small{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  small = limit;
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = c.SetToken("https://a", "new");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &saved, nullptr), 0);

  ASSERT_FALSE(st.ok());
  const std::string msg = st.error().message();
  EXPECT_TRUE(msg.starts_with("write " + file() + ".tmp-")) << msg;
  EXPECT_NE(msg.find(": write " + file() + ".tmp-"), std::string::npos) << msg;
  EXPECT_TRUE(msg.ends_with(": File too large")) << msg;
  EXPECT_EQ(dir_.read("cfg/credentials.json").value(), before);
  for (const auto& e : std::filesystem::directory_iterator(dir_.join("cfg")))
    EXPECT_TRUE(e.path().filename() == "credentials.json" || e.path().filename() == "credentials.json.lock")
        << e.path();
}

TEST_F(CredentialsTest, LeftOverTemporaryIsNeitherFollowedNorKeptOpen) {
  dir_.write("elsewhere", "untouched");
  dir_.mkdir("cfg");
  ASSERT_EQ(::symlink(dir_.join("elsewhere").c_str(), dir_.join("cfg/credentials.json.tmp").c_str()), 0);
  Config c;
  ASSERT_TRUE(c.SetToken("https://a", "tok-link").ok());
  EXPECT_EQ(dir_.read("elsewhere").value_or(""), "untouched");
  EXPECT_NE(dir_.read("cfg/credentials.json").value_or("").find("tok-link"), std::string::npos);

  dir_.write("cfg/credentials.json.tmp", "old");
  ASSERT_EQ(::chmod(dir_.join("cfg/credentials.json.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(c.SetToken("https://a", "tok-mode").ok());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CredentialsTest, CreateFailure) {
  dir_.write("cfg", "a file, not a directory");
  Config c;
  auto st = c.SetToken("https://a", "t");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("create " + dir_.join("cfg") + ": ", 0), 0u) << st.error().message();
}

// A relative directory would put the store wherever zv runs (a build context
// that a deploy packs): XDG_CONFIG_HOME is then ignored, ZV_CONFIG_HOME refused.
TEST(PathTest, RelativeDirectories) {
  zvtest::ScopedEnv home("HOME", "/home/u");
  for (const char* xdg : {".", "config", "./x/../y"}) {
    zvtest::ScopedEnv a("ZV_CONFIG_HOME", std::nullopt);
    zvtest::ScopedEnv b("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(Path().value(), "/home/u/.config/zv/credentials.json") << xdg;
  }
  for (const char* zv : {".", "cfg", "../cfg"}) {
    zvtest::ScopedEnv a("ZV_CONFIG_HOME", zv);
    zvtest::ScopedEnv b("XDG_CONFIG_HOME", "/x");
    auto p = Path();
    ASSERT_FALSE(p.ok()) << zv;
    EXPECT_EQ(p.error().message(), std::string("$ZV_CONFIG_HOME is \"") + zv +
                                       "\", a relative path: set it to an absolute directory, or unset it");
    EXPECT_FALSE(Load().ok()) << zv;
    Config c;
    EXPECT_FALSE(c.SetToken("https://a", "t").ok()) << zv;
  }
}

// Each way a store cannot be read says where and why, once: no reader's text
// repeated, no JSON library prefix, nothing of the file's content.
TEST_F(CredentialsTest, UnreadableStoresSayWhereAndWhyOnce) {
  struct Case {
    const char* name;
    std::function<void(zvtest::TempDir&)> make;
    std::string why;  // after "read <file>: " or "parse <file>: "
    bool parse;
  } cases[] = {
      {"directory", [](zvtest::TempDir& d) { d.mkdir("cfg/credentials.json"); }, "Is a directory", false},
      {"too large",
       [](zvtest::TempDir& d) { d.write("cfg/credentials.json", std::string((1 << 20) + 1, ' ')); },
       "larger than 1048576 bytes", false},
      {"corrupt", [](zvtest::TempDir& d) { d.write("cfg/credentials.json", "{\"tokens\": [zvt_SECRET"); },
       "parse error at line 1, column 13: syntax error while parsing value - invalid literal", true},
  };
  for (const auto& c : cases) {
    zvtest::TempDir dir;
    zvtest::ScopedEnv zvHome("ZV_CONFIG_HOME", dir.join("cfg"));
    c.make(dir);
    auto got = Load();
    ASSERT_FALSE(got.ok()) << c.name;
    const std::string msg = got.error().message();
    const std::string head =
        std::string(c.parse ? "parse " : "read ") + dir.join("cfg/credentials.json") + ": ";
    EXPECT_TRUE(msg.starts_with(head + c.why)) << c.name << ": " << msg;
    EXPECT_EQ(msg.find(head, 1), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(msg.find("json.exception"), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << c.name << ": " << msg;
  }
}

}  // namespace
}  // namespace zvclient::config

namespace zvclient::config {
namespace {

TEST_F(CredentialsTest, AFifoInPlaceOfTheFileDoesNotHang) {
  dir_.mkdir("cfg");
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto got = Load();
  ASSERT_FALSE(got.ok());  // refused before reading
  EXPECT_EQ(got.error().message(), "read " + file() + ": not a regular file");
}

// A writer that keeps the FIFO open must not hold the reader: it is refused
// at once, not read until the writer goes.
TEST_F(CredentialsTest, AFifoWithALiveWriterIsRefusedAtOnce) {
  dir_.mkdir("cfg");
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  int writer = ::open(file().c_str(), O_RDWR | O_CLOEXEC);  // a writer that never blocks
  ASSERT_GE(writer, 0);
  std::thread late([writer] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    (void)!::write(writer, "{}", 2);
    ::close(writer);
  });
  auto start = std::chrono::steady_clock::now();
  auto got = Load();
  auto took = std::chrono::steady_clock::now() - start;
  late.join();
  EXPECT_FALSE(got.ok());
  EXPECT_LT(took, std::chrono::seconds(1));
}

// Each save writes a temporary file of its own and renames it, under the
// store's lock: every one of many parallel saves succeeds, the file holds one
// whole store with every save's entry, and no temporary file is left behind.
TEST_F(CredentialsTest, ParallelSavesEachReplaceTheFileWhole) {
  constexpr int kSaves = 240;
  std::atomic<int> failed{0};
  std::vector<std::thread> savers;
  for (int i = 0; i < kSaves; ++i)
    savers.emplace_back([i, &failed] {
      Config c;
      if (!c.SetToken("https://e" + std::to_string(i), "t" + std::to_string(i)).ok()) ++failed;
    });
  for (auto& t : savers) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(c->Tokens.size(), static_cast<size_t>(kSaves));
  for (const auto& [endpoint, token] : c->Tokens)
    EXPECT_EQ(endpoint.substr(std::string("https://e").size()), token.substr(1));
  for (const auto& e : std::filesystem::directory_iterator(dir_.join("cfg")))
    EXPECT_TRUE(e.path().filename() == "credentials.json" || e.path().filename() == "credentials.json.lock")
        << e.path();
}

// Twenty programs logging in to twenty endpoints at once, each loading the
// store and then saving its token: every token is kept.
TEST_F(CredentialsTest, TwentyParallelSavesFromProcessesKeepAllTwenty) {
  constexpr int kSavers = 20;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kSavers; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      auto c = Load();
      char byte = 0;
      (void)!::read(go[0], &byte, 1);  // everyone has loaded: start saving together
      ::_exit(
          c.ok() && c->SetToken("https://e" + std::to_string(i) + ".example", "tok-" + std::to_string(i)).ok()
              ? 0
              : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // end of file for every child at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Tokens.size(), static_cast<size_t>(kSavers));
  for (int i = 0; i < kSavers; ++i)
    EXPECT_EQ(c->Token("https://e" + std::to_string(i) + ".example"), "tok-" + std::to_string(i)) << i;
}

// A save starts from the file as it is now, not as the caller loaded it.
TEST_F(CredentialsTest, ASaveKeepsAnEntryWrittenSinceItsLoad) {
  auto early = Load();
  ASSERT_TRUE(early.ok());
  auto other = Load();
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->SetToken("https://b", "tok-b").ok());
  ASSERT_TRUE(early->SetToken("https://a", "tok-a").ok());
  EXPECT_EQ(dir_.read("cfg/credentials.json").value_or(""),
            "{\n  \"tokens\": {\n    \"https://a\": \"tok-a\",\n    \"https://b\": \"tok-b\"\n  }\n}\n");
  EXPECT_EQ(early->Token("https://b"), "tok-b");
  // A later token for the same endpoint replaces the earlier one.
  ASSERT_TRUE(other->SetToken("https://A/", "tok-a2").ok());
  EXPECT_EQ(Load()->Token("https://a"), "tok-a2");
}

TEST_F(CredentialsTest, TheLockFileIsOwnerOnlyAndBesideTheStore) {
  Config c;
  ASSERT_TRUE(c.SetToken("https://a", "t").ok());
  struct stat st {};
  ASSERT_EQ(::lstat((file() + ".lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_.read("cfg/credentials.json.lock").value_or("x"), "");
}

// A save waits while another holds the lock, then starts from what that one wrote.
TEST_F(CredentialsTest, ASaveWaitsForTheLockHolder) {
  Config first;
  ASSERT_TRUE(first.SetToken("https://a", "tok-a").ok());
  int held = ::open((file() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::atomic<bool> saved{false};
  std::thread saver([&saved] {
    Config c;  // loaded before the other save below
    EXPECT_TRUE(c.SetToken("https://c", "tok-c").ok());
    saved = true;
  });
  // What the holder writes while the saver waits for it.
  Config c;
  c.Tokens = {{"https://a", "tok-a"}, {"https://b", "tok-b"}};
  ASSERT_TRUE(base::ReplaceAtomically(file(), 0600, serialise(c)).ok());
  const bool savedEarly = saved.load();
  ASSERT_EQ(::flock(held, LOCK_UN), 0);
  ::close(held);
  saver.join();
  EXPECT_FALSE(savedEarly);
  auto got = Load();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Tokens.size(), 3u);
}

}  // namespace
}  // namespace zvclient::config
