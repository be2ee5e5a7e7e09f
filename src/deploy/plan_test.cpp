#include "deploy/plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/byte_buffer.h"

namespace zv::deploy {
namespace {

bundle::SharedBytes archiveOf(size_t n) {
  archive::ByteBuffer b;
  b.append(std::string(n, 'z'));
  return b;
}

bundle::Context context(const std::string& service, const std::string& dir,
                        const bundle::SharedBytes& archive) {
  bundle::Context c;
  c.Service = service;
  c.ContextDir = "/p/" + dir;
  c.RelContext = dir;
  c.TarGz = archive;
  c.Largest = {{"node_modules/", 600u << 20}, {"assets/", 3u << 20}, {"big.bin", 1500}};
  return c;
}

// Only archives over 50 MiB get the note, once per directory, with the largest
// paths in their order and sizes.
TEST(LargeContextNotes, NameTheLargestPathsOfContextsOver50MiB) {
  const bundle::SharedBytes atLimit = archiveOf(kLargeContextBytes);
  const bundle::SharedBytes over = archiveOf(kLargeContextBytes + 1);
  bundle::Bundle b;
  b.Contexts = {context("api", "api", atLimit), context("web", "web", over), context("worker", "web", over)};
  EXPECT_EQ(
      largeContextNotes(b),
      (std::vector<std::string>{
          "note: build context web packs to 50.0 MiB; largest: node_modules/ (600.0 MiB), assets/ (3.0 MiB), "
          "big.bin (1.5 KiB) \u2014 add what the build does not need to .dockerignore"}));
  b.Contexts.resize(1);
  EXPECT_TRUE(largeContextNotes(b).empty());
}

}  // namespace
}  // namespace zv::deploy
