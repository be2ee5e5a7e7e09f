#include "archive/tar_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace zv::archive {
namespace {

using zvtest::TempDir;

void makeDir(const std::string& path) { std::filesystem::create_directories(path); }

// Keeps the stream in a string.
class StringTarSink final : public TarSink {
 public:
  std::span<char> space() override {
    if (used_ == buf_.size()) buf_.resize(std::max<size_t>(buf_.size() * 2, 64 * 1024));
    return {buf_.data() + used_, buf_.size() - used_};
  }
  base::Status commit(size_t n) override {
    used_ += n;
    return {};
  }
  std::string str() const { return buf_.substr(0, used_); }

 private:
  std::string buf_;
  size_t used_ = 0;
};

TEST(TarWriter, FileReplacedByDirectoryFailsInsteadOfPackingEmpty) {
  TempDir tmp;
  makeDir(tmp.join("ctx/d"));
  StringTarSink sink;
  TarWriter tw(sink);
  TarHeader h;
  h.name = "d";
  h.size = 4;
  ASSERT_TRUE(tw.writeHeader(h).ok());
  int fd = ::open((tmp.join("ctx/d")).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  base::Status st = tw.copyFrom(fd, tmp.join("ctx/d"));
  ::close(fd);
  EXPECT_EQ(st.error().message(), "read " + (tmp.join("ctx/d")) + ": is a directory");
}

TEST(TarWriter, SizeChangesDuringTheCopyFail) {
  TempDir tmp;
  tmp.write("f", "12345");
  struct Case {
    uint64_t declared;
    const char* message;
  } cases[] = {
      {3, "tar: write too long: F grew while being packed"},
      {10, "tar: missed writing 5 bytes: F shrank while being packed"},
      {5, ""},
  };
  for (auto& c : cases) {
    StringTarSink sink;
    TarWriter tw(sink);
    TarHeader h;
    h.name = "f";
    h.mode = 0644;
    h.size = c.declared;
    ASSERT_TRUE(tw.writeHeader(h).ok());
    int fd = ::open((tmp.join("f")).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    base::Status st = tw.copyFrom(fd, "F");
    ::close(fd);
    EXPECT_EQ(st.error().message(), c.message);
    if (st.ok()) {
      ASSERT_TRUE(tw.close().ok());
      EXPECT_EQ(sink.str().size(), 512u + 512u + 1024u);
      EXPECT_EQ(sink.str().substr(512, 6), std::string("12345\0", 6));
    }
  }
}

TEST(TarWriter, PaxOnlyForWhatUstarCannotHold) {
  struct Case {
    std::string name;
    std::string link;
    uint64_t size;
    std::string records;  // "" for a plain USTAR header
  } cases[] = {
      {std::string(100, 'a'), "", 0, ""},
      {std::string(100, 'p') + "/" + std::string(100, 'n'), "", 0, ""},
      {std::string(101, 'a'), "", 0, "111 path=" + std::string(101, 'a') + "\n"},
      {"f", std::string(100, 'l'), 0, ""},
      {"f", std::string(101, 'l'), 0, "115 linkpath=" + std::string(101, 'l') + "\n"},
      {"f", "", 077777777777ULL, ""},
      {"big", "", 9ULL << 30, "19 size=9663676416\n"},
  };
  for (auto& c : cases) {
    TarHeader h;
    h.name = c.name;
    h.type = c.link.empty() ? TarType::kRegular : TarType::kSymlink;
    h.linkname = c.link;
    h.size = c.size;
    h.mode = 0644;
    std::string enc = EncodeTarHeader(h);
    if (c.records.empty()) {
      ASSERT_EQ(enc.size(), 512u) << c.name;
    } else {
      ASSERT_EQ(enc.size(), 1536u) << c.name;
      EXPECT_EQ(enc[156], 'x');
      EXPECT_EQ(enc.substr(512, c.records.size()), c.records);
      EXPECT_EQ(enc[1024 + 156], c.link.empty() ? '0' : '2');
    }
  }
}

}  // namespace
}  // namespace zv::archive
