// Compresses the same blocks of a file with zlib (level 9, each block primed with
// the 32 KiB before it, as the gzip writer does) and with libdeflate (levels 9 and
// 12; it takes no preset dictionary, so its blocks stand alone), on one thread,
// and prints each one's total size and CPU time.
//
//   deflate_compare FILE [BLOCK_KIB [LEVELS [COPIES]]]
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

size_t zlibBlocks(const std::string& in, size_t block) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> out(deflateBound(&zs, block) + 64);
  size_t total = 0;
  for (size_t off = 0; off < in.size(); off += block) {
    const size_t n = std::min(block, in.size() - off);
    deflateReset(&zs);
    if (off > 0) {
      const size_t d = std::min<size_t>(off, 32768);
      deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(in.data() + off - d), static_cast<uInt>(d));
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + off));
    zs.avail_in = static_cast<uInt>(n);
    const bool last = off + n == in.size();
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
      total += out.size() - zs.avail_out;
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return total;
}

size_t libdeflateBlocks(const std::string& in, size_t block, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::vector<char> out(libdeflate_deflate_compress_bound(c, block));
  size_t total = 0;
  for (size_t off = 0; off < in.size(); off += block) {
    const size_t n = std::min(block, in.size() - off);
    total += libdeflate_deflate_compress(c, in.data() + off, n, out.data(), out.size());
  }
  libdeflate_free_compressor(c);
  return total;
}

// Runs fn as `copies` simultaneous copies, one a thread: with every core busy, as
// in a parallel pack, caches and memory are shared as they are there. Returns fn's
// result and the CPU seconds of one copy.
std::pair<size_t, double> measure(unsigned copies, const std::function<size_t()>& fn) {
  const double t = cpuSeconds();
  std::vector<size_t> got(copies);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < copies; ++i) threads.emplace_back([&, i] { got[i] = fn(); });
  for (std::thread& th : threads) th.join();
  return {got[0], (cpuSeconds() - t) / copies};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: deflate_compare FILE [BLOCK_KIB [LEVELS [COPIES]]]   (LEVELS: libdeflate's, \"9,12\")\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  const std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t block = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128) << 10;
  const unsigned copies = std::max(1u, argc > 4 ? unsigned(std::strtoul(argv[4], nullptr, 10)) : 1u);
  std::printf("%zu bytes in blocks of %zu KiB, %u cop%s at once\n", in.size(), block >> 10, copies,
              copies == 1 ? "y" : "ies");
  const auto [z, zt] = measure(copies, [&] { return zlibBlocks(in, block); });
  std::printf("%-34s %14zu B %8.2f s cpu   size 1.0000  time 1.000\n", "zlib 9, primed blocks", z, zt);
  std::vector<int> levels;
  std::stringstream list(argc > 3 ? argv[3] : "9,12");
  for (std::string item; std::getline(list, item, ',');) levels.push_back(std::atoi(item.c_str()));
  for (int level : levels) {
    for (size_t b : {block, block * 8}) {
      const auto [d, dt] = measure(copies, [&] { return libdeflateBlocks(in, b, level); });
      std::printf("libdeflate %2d, %5zu KiB blocks       %14zu B %8.2f s cpu   size %.4f  time %.3f\n", level,
                  b >> 10, d, dt, double(d) / double(z), dt / zt);
    }
  }
  return 0;
}
