#include "selfupdate/update.h"

#include <gtest/gtest.h>

#include "selfupdate/channel.h"
#include "selfupdate/download.h"
#include "selfupdate/test_support.h"
#include "tests/support/process.h"
#include "tools/devplatform/devplatform.h"

namespace zv::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Entry;
using testing::listDir;
using testing::readFile;
using testing::ReleaseServer;
using testing::writeFile;

base::http::Client fresh() {
  return base::http::Client(std::make_shared<base::http::Transport>(), std::chrono::milliseconds(20000));
}

std::string fill(std::string s, const std::string& mark, const std::string& with) {
  for (size_t p = 0; (p = s.find(mark, p)) != std::string::npos; p += with.size())
    s.replace(p, mark.size(), with);
  return s;
}

// ---- channel resolution and the lines of a run, in process ----

struct RunCase {
  const char* name;
  const char* version;  // the running build
  const char* channel;  // --channel
  const char* stable;   // version on the stable channel; "" answers 404
  const char* dev;      // version on the dev channel; "" answers 404
  const char* artifactOS;
  std::string wantOut;  // {P}: the executable, {U}: the endpoint
  std::string wantErr;
  std::vector<std::string> wantPaths;
  const char* wantInstalled;  // the executable's content afterwards
};

class RunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTest, ResolvesPrintsAndInstalls) {
  const RunCase& c = GetParam();
  ReleaseServer s;
  for (const char* channel : {"stable", "dev"}) {
    const std::string version = std::string(channel) == "stable" ? c.stable : c.dev;
    if (version.empty()) continue;
    const std::string archive =
        testing::tarGz({{"bin/zv", testing::hostELF(std::string(channel) + " build")}});
    s.set(std::string("/files/") + channel + ".tar.gz", 200, archive);
    s.set(std::string("/install/") + channel + ".json", 200,
          testing::manifestJSON(channel, version, c.artifactOS, "amd64", std::string(channel) + ".tar.gz",
                                sha256Hex(archive), s.url(std::string("/files/") + channel + ".tar.gz")));
  }
  zvtest::TempDir tmp;
  const std::string exe = tmp.write("bin/zv", "running build", 0755);
  base::StringWriter out;
  Updater u;
  u.Endpoint = s.url();
  u.Version = c.version;
  u.Channel = c.channel;
  u.Out = &out;
  u.HTTP = fresh();
  u.OS = "linux";
  u.Arch = "amd64";
  u.Executable = [&]() -> base::Result<ExecutableFile> { return ExecutableFile{exe, 0100755}; };

  base::Status st = selfupdate::Run(u, base::Context());
  EXPECT_EQ(st.error().message(), fill(c.wantErr, "{U}", s.url()));
  EXPECT_EQ(out.str(), fill(c.wantOut, "{P}", exe));
  EXPECT_EQ(s.paths(), c.wantPaths);
  const std::string installed = c.wantInstalled;
  EXPECT_EQ(readFile(exe), installed == "running build" ? installed : testing::hostELF(installed));
  EXPECT_EQ(listDir(fs::path(exe).parent_path()), std::vector<std::string>{"zv"});
}

const std::vector<std::string> kBoth = {"/install/dev.json", "/install/stable.json"};
std::vector<std::string> plus(std::vector<std::string> a, const std::string& b) {
  a.push_back(b);
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunTest,
    ::testing::Values(
        RunCase{"SnapshotOvertakenByRelease", "1.4.2-snapshot-0a1b2c3", "", "1.4.2", "1.4.2-snapshot-0a1b2c3",
                "linux",
                "Leaving the dev channel: zv follows stable from here.\n"
                "Updating zv 1.4.2-snapshot-0a1b2c3 \u2192 1.4.2 (stable channel)\n"
                "Installed zv 1.4.2 to {P}\n",
                "", plus(kBoth, "/files/stable.tar.gz"), "stable build"},
        RunCase{"DevNewer", "1.4.2-snapshot-0a1b2c3", "", "1.4.1", "1.4.3-snapshot-abc1234", "linux",
                "Updating zv 1.4.2-snapshot-0a1b2c3 \u2192 1.4.3-snapshot-abc1234 (dev channel)\n"
                "Installed zv 1.4.3-snapshot-abc1234 to {P}\n",
                "", plus(kBoth, "/files/dev.tar.gz"), "dev build"},
        RunCase{"StableAsksForOlderDev",
                "1.4.2",
                "dev",
                "1.4.2",
                "1.4.2-snapshot-0a1b2c3",
                "linux",
                "Leaving the stable channel: zv follows dev from here.\n"
                "Rolling back zv 1.4.2 \u2192 1.4.2-snapshot-0a1b2c3 (dev channel)\n"
                "Installed zv 1.4.2-snapshot-0a1b2c3 to {P}\n",
                "",
                {"/install/dev.json", "/files/dev.tar.gz"},
                "dev build"},
        RunCase{"StableTrimmedAndLowerCased",
                "1.4.1",
                " Stable\t",
                "1.4.2",
                "1.4.3-snapshot-abc1234",
                "linux",
                "Updating zv 1.4.1 \u2192 1.4.2 (stable channel)\nInstalled zv 1.4.2 to {P}\n",
                "",
                {"/install/stable.json", "/files/stable.tar.gz"},
                "stable build"},
        RunCase{"ReleaseFollowsStable",
                "1.4.1",
                "",
                "1.4.2",
                "1.4.3-snapshot-abc1234",
                "linux",
                "Updating zv 1.4.1 \u2192 1.4.2 (stable channel)\nInstalled zv 1.4.2 to {P}\n",
                "",
                {"/install/stable.json", "/files/stable.tar.gz"},
                "stable build"},
        RunCase{"BetaRefused",
                "1.4.1",
                "beta",
                "1.4.2",
                "1.4.3-snapshot-abc1234",
                "linux",
                "",
                "\"beta\" is not a channel; zv publishes stable and dev",
                {},
                "running build"},
        RunCase{"UnreleasedWithoutChannel",
                "dev",
                "",
                "1.4.2",
                "1.4.3-snapshot-abc1234",
                "linux",
                "",
                "this is an unreleased local build (version \"dev\"), so it follows no channel\n"
                "name the one to replace it from:\n    zv update --channel stable",
                {},
                "running build"},
        RunCase{"EmptyVersionWithoutChannel",
                "",
                "  ",
                "1.4.2",
                "1.4.3-snapshot-abc1234",
                "linux",
                "",
                "this is an unreleased local build (version \"dev\"), so it follows no channel\n"
                "name the one to replace it from:\n    zv update --channel stable",
                {},
                "running build"},
        RunCase{"UnreleasedAsksForStable",
                "dev",
                "stable",
                "1.4.2",
                "1.4.3-snapshot-abc1234",
                "linux",
                "Updating zv dev \u2192 1.4.2 (stable channel)\nInstalled zv 1.4.2 to {P}\n",
                "",
                {"/install/stable.json", "/files/stable.tar.gz"},
                "stable build"},
        RunCase{"AlreadyNewestWithoutArtifactForThisPlatform",
                "1.4.2",
                "",
                "1.4.2",
                "",
                "windows",
                "zv 1.4.2 is already the newest build on the stable channel.\n",
                "",
                {"/install/stable.json"},
                "running build"},
        RunCase{"AlreadyNewestOnDev", "1.4.3-snapshot-abc1234", "", "1.4.2", "1.4.3-snapshot-abc1234",
                "linux", "zv 1.4.3-snapshot-abc1234 is already the newest build on the dev channel.\n", "",
                kBoth, "running build"},
        RunCase{"EqualByOrderIsStillAnUpdate",
                "v1.4.2",
                "",
                "1.4.2",
                "",
                "linux",
                "Updating zv v1.4.2 \u2192 1.4.2 (stable channel)\nInstalled zv 1.4.2 to {P}\n",
                "",
                {"/install/stable.json", "/files/stable.tar.gz"},
                "stable build"},
        RunCase{
            "OnlyDevFails", "1.4.2-snapshot-0a1b2c3", "", "1.4.2", "", "linux",
            "Leaving the dev channel: zv follows stable from here.\n"
            "Updating zv 1.4.2-snapshot-0a1b2c3 \u2192 1.4.2 (stable channel)\nInstalled zv 1.4.2 to {P}\n",
            "", plus(kBoth, "/files/stable.tar.gz"), "stable build"},
        RunCase{"OnlyStableFails", "1.4.2-snapshot-0a1b2c3", "", "", "1.4.3-snapshot-abc1234", "linux",
                "Updating zv 1.4.2-snapshot-0a1b2c3 \u2192 1.4.3-snapshot-abc1234 (dev channel)\n"
                "Installed zv 1.4.3-snapshot-abc1234 to {P}\n",
                "", plus(kBoth, "/files/dev.tar.gz"), "dev build"},
        RunCase{"BothFailGivesTheDevFailure", "1.4.2-snapshot-0a1b2c3", "", "", "", "linux", "",
                "{U} has no dev channel manifest (404 Not Found)", kBoth, "running build"},
        RunCase{"StableMissing",
                "1.4.2",
                "",
                "",
                "1.4.3-snapshot-abc1234",
                "linux",
                "",
                "{U} has no stable channel manifest (404 Not Found)",
                {"/install/stable.json"},
                "running build"},
        RunCase{"NoBuildForThisPlatform",
                "1.4.1",
                "",
                "1.4.2",
                "",
                "windows",
                "",
                "the stable channel publishes no zv 1.4.2 build for linux/amd64",
                {"/install/stable.json"},
                "running build"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunTest, ExecutableFailureIsReturnedBeforeAnythingIsPrinted) {
  ReleaseServer s;
  s.set("/install/stable.json", 200,
        testing::manifestJSON("stable", "1.4.2", "linux", "amd64", "f", "00", s.url("/f")));
  base::StringWriter out;
  Updater u;
  u.Endpoint = s.url();
  u.Version = "1.4.1";
  u.Out = &out;
  u.HTTP = fresh();
  u.OS = "linux";
  u.Arch = "amd64";
  const base::Error gone = base::newError("finding the running zv binary: readlink /proc/self/exe: gone");
  u.Executable = [&]() -> base::Result<ExecutableFile> { return gone; };
  base::Status st = selfupdate::Run(u, base::Context());
  EXPECT_EQ(st.error(), gone);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(s.paths(), std::vector<std::string>{"/install/stable.json"});
}

TEST(RunTest, UnreleasedBuildMakesNoRequest) {
  Updater u;
  u.Endpoint = "http://127.0.0.1:1";
  u.Version = "dev";
  base::Status st = selfupdate::Run(u, base::Context());
  EXPECT_TRUE(base::is(st.error(), ErrUnreleasedBuild));
}

TEST(PrepareTest, FillsWhatIsUnset) {
  Updater u;
  u.Channel = " DEV ";
  prepare(u);
  ASSERT_TRUE(u.HTTP);
  EXPECT_EQ(u.HTTP->timeout(), std::chrono::milliseconds(120000));
  EXPECT_EQ(u.OS, buildOS());
  EXPECT_EQ(u.Arch, buildArch());
  EXPECT_EQ(u.Channel, "dev");
  ASSERT_TRUE(u.Executable);
  auto e = u.Executable();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Path, fs::canonical("/proc/self/exe").string());
}

// ---- the run on a copy of an executable that must keep running ----

constexpr const char* kOld = "1.4.2-snapshot-0a1b2c3";
constexpr const char* kNew = "1.4.3-snapshot-abc1234";
constexpr const char* kToken = "zvt_must_not_travel_0123456789";

const std::string& newBinary() {
  static const std::string b = readFile(FAKE_ZV_NEW);
  return b;
}
// The new build in a release archive, behind a directory that is itself named zv.
const std::string& newTarGz() {
  static const std::string a = testing::tarGz({{"zv/", "", testing::Kind::Dir}, {"zv/zv", newBinary()}});
  return a;
}

// A copy of the old build in an install directory of its own.
class InstalledCopy {
 public:
  explicit InstalledCopy(const std::string& rel = "bin/zv") {
    exe_ = tmp_.write(rel, readFile(FAKE_ZV_OLD), 0755);
    // Reachable by an unprivileged user, for the tests that switch to one.
    for (fs::path p = fs::path(exe_).parent_path(); p.string().size() >= tmp_.path().size();
         p = p.parent_path())
      ::chmod(p.c_str(), 0755);
  }
  const std::string& exe() const { return exe_; }
  std::string dir() const { return fs::path(exe_).parent_path().string(); }
  const zvtest::TempDir& tmp() const { return tmp_; }

  zvtest::RunResult run(std::vector<std::string> args, const std::string& program = "") const {
    return zvtest::RunProgram(
        program.empty() ? exe_ : program,
        zvtest::RunOptions().withArgs(std::move(args)).withEnv("ZV_TOKEN", kToken).withTimeout(60s));
  }
  std::string version(const std::string& program = "") const {
    auto r = run({"version"}, program);
    return r.out;
  }

 private:
  zvtest::TempDir tmp_;
  std::string exe_;
};

void expectNoToken(const ReleaseServer& s) {
  for (const auto& seen : s.seen()) {
    EXPECT_EQ(seen.headers.count("authorization"), 0u) << seen.path;
    for (const auto& [k, v] : seen.headers) EXPECT_EQ(v.find(kToken), std::string::npos) << k;
  }
}

// A dev manifest for the archive, served with the file at /files/<file>.
void publish(ReleaseServer& s, const std::string& file, const std::string& archive,
             const std::string& sha = "", const std::string& os = buildOS()) {
  s.set("/files/" + file, 200, archive);
  s.set("/install/dev.json", 200,
        testing::manifestJSON("dev", kNew, os, buildArch(), file, sha.empty() ? sha256Hex(archive) : sha,
                              s.url("/files/" + file)));
}

TEST(BinaryUpdateTest, DevPlatformReplacesTheCopyWithANewerBuildThatRuns) {
  InstalledCopy copy;
  zvtest::TempDir releases;
  const std::string archive =
      releases.write("zv_1.4.3_" + buildOS() + "_" + buildArch() + ".tar.gz", newTarGz());
  const std::string stable = releases.write("zv_1.4.1.tar.gz", testing::tarGz({{"zv", "old release"}}));
  devplatform::Options o;
  o.releases.push_back({"dev", kNew, buildOS(), buildArch(), archive});
  o.releases.push_back({"stable", "1.4.1", buildOS(), buildArch(), stable});
  devplatform::Server server(o);
  auto url = server.Start();
  ASSERT_TRUE(url.ok()) << url.error().message();

  ASSERT_EQ(copy.version(), std::string("zv ") + kOld + "\n");
  auto r = copy.run({"update", *url, "dev"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string("Updating zv ") + kOld + " \u2192 " + kNew + " (dev channel)\nInstalled zv " +
                       kNew + " to " + copy.exe() + "\n");
  EXPECT_EQ(copy.version(), std::string("zv ") + kNew + "\n");
  EXPECT_EQ(listDir(copy.dir()), std::vector<std::string>{"zv"});

  // Run again: nothing newer.
  auto again = copy.run({"update", *url});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, std::string("zv ") + kNew + " is already the newest build on the dev channel.\n");
}

TEST(BinaryUpdateTest, SymlinkedExecutableIsReplacedAtItsTarget) {
  InstalledCopy copy("real/zv");
  const std::string link = copy.tmp().join("bin/zv");
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink("../real/zv", link);
  ReleaseServer s;
  publish(s, "zv.tar.gz", newTarGz());
  auto r = copy.run({"update", s.url(), "dev"}, link);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Updating zv ") + kOld + " \u2192 " + kNew + " (dev channel)\nInstalled zv " +
                       kNew + " to " + copy.exe() + "\n");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../real/zv");
  EXPECT_EQ(copy.version(link), std::string("zv ") + kNew + "\n");
  EXPECT_EQ(listDir(copy.dir()), std::vector<std::string>{"zv"});
  expectNoToken(s);
}

TEST(BinaryUpdateTest, UpperCaseChecksumMatches) {
  InstalledCopy copy;
  ReleaseServer s;
  std::string sha = sha256Hex(newTarGz());
  for (char& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  publish(s, "zv.tar.gz", newTarGz(), sha);
  auto r = copy.run({"update", s.url(), "dev"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(copy.version(), std::string("zv ") + kNew + "\n");
}

TEST(BinaryUpdateTest, LeftoverOldFileIsRemoved) {
  InstalledCopy copy;
  writeFile(copy.exe() + ".old", "from an earlier update", 0755);
  ReleaseServer s;
  publish(s, "zv.tar.gz", newTarGz());
  auto r = copy.run({"update", s.url(), "dev"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(copy.version(), std::string("zv ") + kNew + "\n");
  EXPECT_EQ(listDir(copy.dir()), std::vector<std::string>{"zv"});
}

TEST(BinaryUpdateTest, WindowsZipMemberIsTaken) {
  // The copy asks for the windows build; the zip's zv.exe is what gets installed.
  InstalledCopy copy;
  ReleaseServer s;
  publish(s, "zv_windows_amd64.zip", testing::zip({{"README.txt", "hi"}, {"zv.exe", newBinary()}}), "",
          "windows");
  auto r = copy.run({"update", s.url(), "dev", "windows", buildArch()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(copy.version(), std::string("zv ") + kNew + "\n");
}

// A failure on the copy: the message, and the old build still runs at its path.
struct BinaryFailureCase {
  const char* name;
  std::function<void(ReleaseServer&, const InstalledCopy&)> setup;
  std::string want;  // {U}: the endpoint, {P}: the executable, {SUM}: the new archive's SHA-256
  std::vector<std::string> left;
};

class BinaryFailureTest : public ::testing::TestWithParam<BinaryFailureCase> {};

TEST_P(BinaryFailureTest, OldBuildKeepsRunning) {
  const BinaryFailureCase& c = GetParam();
  InstalledCopy copy;
  ReleaseServer s;
  c.setup(s, copy);
  auto r = copy.run({"update", s.url(), "dev"});
  EXPECT_EQ(r.status, 1);
  std::string want =
      fill(fill(fill(fill(c.want, "{U}", s.url()), "{P}", copy.exe()), "{SUM}", sha256Hex(newTarGz())),
           "{SYS}", buildOS() + "/" + buildArch());
  EXPECT_EQ(r.err, "zv: " + want + "\n");
  EXPECT_EQ(copy.version(), std::string("zv ") + kOld + "\n");
  EXPECT_EQ(listDir(copy.dir()), c.left);
  expectNoToken(s);
}

const std::string kBadSum = std::string(64, '0');

// The new build with another processor named in its ELF header.
std::string newBinaryFor(uint16_t machine) {
  std::string b = newBinary();
  b[18] = static_cast<char>(machine & 0xff);
  b[19] = static_cast<char>(machine >> 8);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BinaryFailureTest,
    ::testing::Values(
        BinaryFailureCase{
            "ChecksumMismatch",
            [](ReleaseServer& s, const InstalledCopy&) { publish(s, "zv.tar.gz", newTarGz(), kBadSum); },
            "checksum mismatch on zv.tar.gz: the manifest says " + kBadSum +
                ", the download hashes to {SUM} \u2014 nothing was replaced",
            {"zv"}},
        BinaryFailureCase{"ArtifactNotFound",
                          [](ReleaseServer& s, const InstalledCopy&) {
                            publish(s, "zv.tar.gz", newTarGz());
                            s.set("/files/zv.tar.gz", 404, "");
                          },
                          "downloading zv.tar.gz: 404 Not Found",
                          {"zv"}},
        BinaryFailureCase{"ManifestNotFound",
                          [](ReleaseServer&, const InstalledCopy&) {},
                          "{U} has no dev channel manifest (404 Not Found)",
                          {"zv"}},
        BinaryFailureCase{
            "OversizedManifest",
            [](ReleaseServer& s, const InstalledCopy&) {
              s.set("/install/dev.json", 200,
                    "{\"version\":\"9.9.9\",\"pad\":\"" + std::string(2 << 20, 'x') + "\"}");
            },
            "the dev manifest is not JSON: invalid JSON: parse error at line 1, column 1048577: syntax "
            "error while parsing value - invalid string: missing closing quote",
            {"zv"}},
        BinaryFailureCase{"UpperCaseZipReadAsTarGz",
                          [](ReleaseServer& s, const InstalledCopy&) {
                            publish(s, "zv_linux_amd64.ZIP", testing::zip({{"zv", newBinary()}}));
                          },
                          "reading the archive: gzip: invalid header",
                          {"zv"}},
        BinaryFailureCase{
            "NoMember",
            [](ReleaseServer& s, const InstalledCopy&) {
              publish(s, "zv.tar.gz", testing::tarGz({{"zv/", "", testing::Kind::Dir}, {"zvx", "x"}}));
            },
            "no zv in the archive",
            {"zv"}},
        BinaryFailureCase{
            "PlainHTTPArtifactOffLoopback",
            [](ReleaseServer& s, const InstalledCopy&) {
              s.set("/install/dev.json", 200,
                    testing::manifestJSON("dev", kNew, buildOS(), buildArch(), "zv.tar.gz", kBadSum,
                                          "http://downloads.example.com/zv.tar.gz"));
            },
            "downloading zv.tar.gz: \"http://downloads.example.com/zv.tar.gz\" is not an https address "
            "\u2014 zv takes updates only over https (plain http only from a loopback address)",
            {"zv"}},
        // Hostile or broken releases whose checksum matches: refused before the swap.
        BinaryFailureCase{"EmptyMember",
                          [](ReleaseServer& s, const InstalledCopy&) {
                            publish(s, "zv.tar.gz", testing::tarGz({{"zv", ""}}));
                          },
                          "zv in the archive is empty \u2014 nothing was replaced",
                          {"zv"}},
        BinaryFailureCase{
            "ScriptMember",
            [](ReleaseServer& s, const InstalledCopy&) {
              publish(s, "zv.tar.gz", testing::tarGz({{"bin/zv", "#!/bin/sh\necho installed\n"}}));
            },
            "the new zv is not an executable for {SYS}: it is a script, not an ELF executable "
            "\u2014 nothing was replaced",
            {"zv"}},
        BinaryFailureCase{
            "OnlyASymlinkMember",
            [](ReleaseServer& s, const InstalledCopy&) {
              publish(s, "zv.tar.gz", testing::tarGz({{"zv", "/bin/sh", testing::Kind::Symlink}}));
            },
            "no zv in the archive",
            {"zv"}},
        BinaryFailureCase{
            "BuildForAnotherProcessor",
            [](ReleaseServer& s, const InstalledCopy&) {
              publish(s, "zv.tar.gz", testing::tarGz({{"zv", newBinaryFor(4242)}}));
            },
            "the new zv is not an executable for {SYS}: it is an ELF executable for machine 4242; "
            "this system runs x86-64 (machine 62) \u2014 nothing was replaced",
            {"zv"}},
        BinaryFailureCase{"OldPathIsADirectory",
                          [](ReleaseServer& s, const InstalledCopy& copy) {
                            publish(s, "zv.tar.gz", newTarGz());
                            writeFile(copy.exe() + ".old/keep", "x");
                          },
                          "moving the current binary aside: link {P} {P}.old: file exists",
                          {"zv", "zv.old"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BinaryUpdateTest, UnwritableDirectoryAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv";
  InstalledCopy copy;
  ReleaseServer s;
  publish(s, "zv.tar.gz", newTarGz());
  auto r =
      copy.run({"--reuid=65534", "--regid=65534", "--clear-groups", copy.exe(), "update", s.url(), "dev"},
               "/usr/bin/setpriv");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string("Updating zv ") + kOld + " \u2192 " + kNew + " (dev channel)\n");
  EXPECT_EQ(r.err, "zv: " + copy.exe() +
                       " is not writable by this user, so zv cannot replace itself\n"
                       "install the new version by hand instead:\n"
                       "    curl -fsSL " +
                       s.url() + "/install.sh | sh\n");
  EXPECT_EQ(copy.version(), std::string("zv ") + kOld + "\n");
  EXPECT_EQ(listDir(copy.dir()), std::vector<std::string>{"zv"});
}

TEST(BinaryUpdateTest, FailedFinalRenameRestoresARunningExecutable) {
  InstalledCopy copy;
  FileOps ops = systemFileOps();
  FileOps real = systemFileOps();
  ops.rename = [&](const std::string& from, const std::string& to) {
    return to == copy.exe() && from != copy.exe() + ".old" ? EXDEV : real.rename(from, to);
  };
  base::Status st = replaceExecutableWith(ops, copy.exe(), newBinary(), 0755, "https://api.zarvo.com");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(
      st.error().message().starts_with("installing the new binary: rename " + copy.dir() + "/.zv-update-"))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(" " + copy.exe() + ": invalid cross-device link"))
      << st.error().message();
  EXPECT_EQ(copy.version(), std::string("zv ") + kOld + "\n");
  EXPECT_EQ(listDir(copy.dir()), std::vector<std::string>{"zv"});
}

TEST(BinaryUpdateTest, RequestsNeverCarryTheToken) {
  InstalledCopy copy;
  ReleaseServer s;
  publish(s, "zv.tar.gz", newTarGz());
  // No channel asked: the snapshot build looks at both channels.
  auto r = copy.run({"update", s.url()});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(s.paths(),
            (std::vector<std::string>{"/install/dev.json", "/install/stable.json", "/files/zv.tar.gz"}));
  expectNoToken(s);
}

}  // namespace
}  // namespace zv::selfupdate
