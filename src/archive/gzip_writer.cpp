// Parallel gzip with output that does not depend on the thread count.
//
// The uncompressed stream is cut into blocks of a fixed size; with entryCut a block
// also ends where a tar entry starts (once it is large enough, or before a large
// entry), so that the cuts after an entry do not move when it changes. Block i is
// compressed on its own by libdeflate (a whole-buffer encoder that takes no preset
// dictionary: at level 8 in 1 MiB blocks it is smaller than zlib's level 9 primed
// with the window before each block, for 0.76 to 0.86 of its CPU, measured). Each
// block's stream gets its final flag cleared and its end byte-aligned
// (MakeJoinable), and the member ends with an empty final block, so the pieces
// concatenated form one valid deflate stream. Each block's CRC-32 is computed with
// its compression and the member's CRC is combined in order with crc32_combine.
// Because a block's bytes depend only on its data, any number of threads gives the
// same member. Stretches of 4 KiB that deflate's search would not shrink (a cheap
// test on their bytes) go out as stored blocks without the search; the rest of the
// block around them is deflated as before.
//
// The producer fills one block at a time in place (space/commit). Full blocks go to a
// queue served by worker threads, and to an observer thread that sees them in order
// (the tar stream is hashed there, off the producer's thread). Finished blocks go to
// the output in order from the producer's thread. At most about 2 × threads blocks
// are in flight, which bounds memory whether the output is a buffer or a file.
#include "archive/gzip_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <libdeflate.h>
#include <openssl/evp.h>
#include <zlib.h>

#ifdef __linux__
#include <sched.h>
#endif

#include "archive/deflate_join.h"
#include "base/fs.h"

namespace zv::archive {

base::Status MemoryOutput::write(std::string_view data) {
  try {
    buf_.append(data);
  } catch (const std::bad_alloc&) {
    return base::newError("gzip: out of memory");
  }
  return {};
}

ByteBuffer MemoryOutput::take() {
  buf_.shrinkToFit();
  return std::exchange(buf_, ByteBuffer());
}

base::Status FileOutput::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::pathError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

namespace {

// The smallest block: below it, blocks on their own lose too much compression.
constexpr size_t kMinBlock = 32 * 1024;
// A member of one block shorter than this is compressed at the options' tinyLevel.
constexpr size_t kTiny = 128 * 1024;
// Repeats that deflate's search can use reach this far back.
constexpr size_t kWindow = 32 * 1024;

// Owns one libdeflate compressor (its hash tables: about a megabyte at level 8).
class Deflater {
 public:
  explicit Deflater(int level) : c_(libdeflate_alloc_compressor(level)) {}
  ~Deflater() {
    if (c_) libdeflate_free_compressor(c_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  libdeflate_compressor* get() { return c_; }

 private:
  libdeflate_compressor* c_;
};

struct Job {
  uint64_t index = 0;
  std::vector<char> data;
  size_t len = 0;
  bool raw = false;    // the whole block went out as stored deflate blocks
  bool found = false;  // the piece came from the store
  std::string key;     // the store's, with one
  uint32_t pieceCrc = 0;
  std::vector<char> out;
  size_t outLen = 0;
  uint32_t crc = 0;
  base::Error err;
  bool done = false;      // compressed; guarded by the writer's mutex
  bool observed = false;  // seen by the observer; guarded by the writer's mutex
};

constexpr size_t kSegment = 4096;
// Segments in the shortest run of noise that goes out stored.
constexpr size_t kMinStoredRun = 4;

// Marks each 4 KiB segment of the block that deflate's search would not shrink:
// near-uniform bytes (order-0 entropy of 7.9 bits a byte or more) and almost no
// 4-byte repeats within the window. A cheap look at the bytes alone, so the choice,
// like the bytes, does not depend on the thread count. The entropy comes first:
// text never gets to the costlier search for repeats.
std::vector<bool> noiseSegments(const char* data, size_t len) {
  const size_t segments = (len + kSegment - 1) / kSegment;
  std::vector<bool> noise(segments, false);
  constexpr unsigned kBits = 14;
  std::vector<uint32_t> last;  // the last position of each 4-byte string's hash
  size_t scanned = 0;          // the search has looked at every position before this
  size_t matchEnd = 0;         // the end of the last repeat found
  for (size_t s = 0; s < segments; ++s) {
    const size_t off = s * kSegment, n = std::min(kSegment, len - off);
    if (n < kSegment) continue;  // a short tail
    uint32_t counts[256] = {};
    for (size_t i = off; i < off + n; ++i) ++counts[static_cast<unsigned char>(data[i])];
    double sum = 0;  // Σ c·log2(c); entropy = log2(n) - sum / n
    for (uint32_t c : counts)
      if (c) sum += double(c) * std::log2(double(c));
    if (std::log2(double(n)) - sum / double(n) < 7.9) continue;
    // Repeated bytes in the segment, from the window before it on.
    if (last.empty()) last.assign(1u << kBits, UINT32_MAX);
    // A repeat found earlier may reach into this segment.
    size_t repeated = matchEnd > off ? std::min(matchEnd, off + n) - off : 0;
    size_t i = std::max(scanned, off - std::min(off, kWindow));
    while (i < off + n && i + 4 <= len) {
      uint32_t v;
      std::memcpy(&v, data + i, 4);
      const uint32_t h = (v * 2654435761u) >> (32 - kBits);
      const uint32_t prev = last[h];
      last[h] = static_cast<uint32_t>(i);
      if (prev != UINT32_MAX && i - prev <= kWindow && std::memcmp(data + prev, data + i, 4) == 0) {
        size_t k = 4;
        while (i + k < len && data[prev + k] == data[i + k]) ++k;
        const size_t from = std::max(i, off), upto = std::min(i + k, off + n);
        if (upto > from) repeated += upto - from;
        i += k;
        matchEnd = i;
        continue;
      }
      ++i;
    }
    scanned = i;
    noise[s] = repeated * 100 <= n;
  }
  // A short run between deflated bytes stays with them: the deflated run after it
  // starts without history, and would lose what it repeats from before it (or from
  // the run itself, once it recurs).
  for (size_t s = 0; s < segments;) {
    size_t e = s;
    while (e < segments && noise[e] == noise[s]) ++e;
    if (noise[s] && e - s < kMinStoredRun && !(s == 0 && e == segments))
      std::fill(noise.begin() + static_cast<ptrdiff_t>(s), noise.begin() + static_cast<ptrdiff_t>(e), false);
    s = e;
  }
  return noise;
}

// Appends data as stored deflate blocks (at most 65,535 bytes each), none final.
// Byte-aligned like every piece.
void appendStored(std::vector<char>& out, size_t& outLen, const char* data, size_t len) {
  const size_t pieces = std::max<size_t>(1, (len + 65534) / 65535);
  if (out.size() < outLen + len + 5 * pieces) out.resize(outLen + len + 5 * pieces);
  char* o = out.data() + outLen;
  size_t off = 0;
  for (size_t p = 0; p < pieces; ++p) {
    const size_t n = std::min<size_t>(65535, len - off);
    *o++ = 0;
    *o++ = static_cast<char>(n & 0xff);
    *o++ = static_cast<char>(n >> 8);
    *o++ = static_cast<char>(~n & 0xff);
    *o++ = static_cast<char>((~n >> 8) & 0xff);
    std::memcpy(o, data + off, n);
    o += n;
    off += n;
  }
  outLen = static_cast<size_t>(o - out.data());
}

// Appends data deflated on its own, ready to be followed by another piece.
base::Status appendDeflated(Deflater& d, const char* data, size_t len, std::vector<char>& out,
                            size_t& outLen) {
  if (!d.get()) return base::newError("deflate: out of memory");
  if (len == 0) return {};
  // Room for the stream and the empty stored block that may align its end.
  const size_t cap = outLen + libdeflate_deflate_compress_bound(d.get(), len) + 8;
  if (out.size() < cap) out.resize(cap);
  size_t n = libdeflate_deflate_compress(d.get(), data, len, out.data() + outLen, out.size() - outLen);
  if (n == 0) return base::newError("deflate: compression failed");
  ZV_TRY(MakeJoinable(out, outLen, n));
  outLen += n;
  return {};
}

// A block is cut into runs of segments: noise goes out stored, without the search;
// the rest is deflated. A block without noise is one deflated run.
base::Status compressJob(Deflater& d, Job& j) {
  const std::vector<bool> noise = noiseSegments(j.data.data(), j.len);
  j.outLen = 0;
  j.raw = !noise.empty() && std::all_of(noise.begin(), noise.end(), [](bool n) { return n; });
  for (size_t off = 0; off < j.len;) {
    const bool stored = noise[off / kSegment];
    size_t end = off;
    do {
      end = std::min(j.len, end + kSegment);
    } while (end < j.len && noise[end / kSegment] == stored);
    if (stored) {
      appendStored(j.out, j.outLen, j.data.data() + off, end - off);
    } else {
      ZV_TRY(appendDeflated(d, j.data.data() + off, end - off, j.out, j.outLen));
    }
    off = end;
  }
  j.crc = static_cast<uint32_t>(libdeflate_crc32(0, j.data.data(), j.len));
  return {};
}

// Version of the cutting and storing rules above: raise it when a piece could
// come out otherwise for the same input.
constexpr int kPieceRules = 2;

// A block compressed, or taken whole from the store.
base::Status compressBlock(Deflater& d, Job& j, int level, const GzipOptions& opt, BlockStore* store) {
  if (!store) return compressJob(d, j);
  const BlockInput in{.engine = PieceEngine(),
                      .level = level,
                      .blockSize = opt.blockSize,
                      .data = std::string_view(j.data.data(), j.len)};
  bool raw = false;
  j.found = store->load(in, j.key, j.out, j.outLen, j.crc, raw);
  if (j.found) {
    j.raw = raw;
    if (raw) {
      // As compressJob writes a block that is noise throughout.
      j.outLen = 0;
      appendStored(j.out, j.outLen, j.data.data(), j.len);
    }
  } else {
    ZV_TRY(compressJob(d, j));
  }
  // Here, on the worker's thread: the store checks pieces it hands out by it.
  if (!j.raw) j.pieceCrc = static_cast<uint32_t>(libdeflate_crc32(0, j.out.data(), j.outLen));
  return {};
}

// The CPUs this process may run on (taskset, cpusets), else the machine's count.
unsigned usableCpus() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

void putLE32(char* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
}

// The header's XFL byte for the level. From level 8 up libdeflate is at least as
// dense as zlib's level 9, for which zlib's own gzip writer sets "slowest, densest".
char extraFlags(int level) {
  if (level >= 8) return 2;
  if (level < 2) return 4;  // fastest
  return 0;
}

}  // namespace

std::string_view PieceEngine() {
  static const std::string engine =
      fmt::format("zv-gzip-pieces {} libdeflate {}", kPieceRules, LIBDEFLATE_VERSION_STRING);
  return engine;
}

struct GzipWriter::Impl {
  Impl(base::Writer& w, GzipOptions o, BlockObserver obs, BlockStore* s)
      : opt(o), observer(std::move(obs)), store(s), out(w) {
    opt.blockSize = std::max(opt.blockSize, kMinBlock);
    threads = opt.threads ? opt.threads : std::min(usableCpus(), std::max(1u, opt.maxThreads));
    threads = std::min(threads, 64u);
    // Two blocks a thread keeps every thread busy; past 64 MiB, one and a bit.
    maxInFlight = std::max<size_t>(threads + 1, std::min<size_t>(2 * threads, (64 << 20) / opt.blockSize));
    cur.resize(opt.blockSize);
    // No name, no comment, mtime 0, OS unknown.
    const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, extraFlags(opt.level), '\xff'};
    failed = out.write(std::string_view(header, sizeof header)).error();
  }

  ~Impl() {
    {
      std::lock_guard l(mu);
      stopping = true;
    }
    workCv.notify_all();
    observeCv.notify_all();
    workers.clear();  // joins
  }

  void observerLoop() {
    for (;;) {
      Job* j = nullptr;
      {
        std::unique_lock l(mu);
        observeCv.wait(l, [&] { return stopping || !observeQueue.empty(); });
        if (stopping) return;
        j = observeQueue.front();
        observeQueue.pop_front();
      }
      // The block's data is read-only while it is in flight.
      observer(std::string_view(j->data.data(), j->len));
      {
        std::lock_guard l(mu);
        j->observed = true;
      }
      doneCv.notify_all();
    }
  }

  void workerLoop() {
    Deflater d(opt.level);
    for (;;) {
      Job* j = nullptr;
      {
        std::unique_lock l(mu);
        workCv.wait(l, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        j = queue.front();
        queue.pop_front();
      }
      base::Status st = compressBlock(d, *j, opt.level, opt, store);
      {
        std::lock_guard l(mu);
        j->err = st.error();
        j->done = true;
      }
      doneCv.notify_all();
    }
  }

  std::vector<char> takeBuffer(std::vector<std::vector<char>>& pool, size_t size) {
    std::vector<char> b;
    if (!pool.empty()) {
      b = std::move(pool.back());
      pool.pop_back();
    }
    if (b.size() < size) b.resize(size);
    return b;
  }

  base::Status append(Job& j) {
    if (j.err) return j.err;
    ZV_TRY(out.write(std::string_view(j.out.data(), j.outLen)));
    if (store)
      store->placed({.key = j.key,
                     .offset = written,
                     .piece = std::string_view(j.out.data(), j.outLen),
                     .pieceCrc = j.pieceCrc,
                     .crc = j.crc,
                     .raw = j.raw,
                     .found = j.found});
    written += j.outLen;
    crc = static_cast<uint32_t>(crc32_combine(crc, j.crc, static_cast<z_off_t>(j.len)));
    isize += j.len;
    dataPool.push_back(std::move(j.data));
    outPool.push_back(std::move(j.out));
    return {};
  }

  // Appends finished blocks in order until at most keep remain in flight.
  base::Status drain(size_t keep) {
    std::unique_lock l(mu);
    while (!inFlight.empty()) {
      auto it = inFlight.begin();
      Job* front = it->second.get();
      if (!front->done || !front->observed) {
        if (inFlight.size() <= keep) break;
        doneCv.wait(l, [&] { return front->done && front->observed; });
      }
      std::unique_ptr<Job> j = std::move(it->second);
      inFlight.erase(it);
      l.unlock();
      base::Status st = append(*j);
      l.lock();
      if (!st) return st;
    }
    return {};
  }

  base::Status submit(bool last) {
    auto job = std::make_unique<Job>();
    job->index = nextIndex++;
    job->len = curLen;
    job->data = std::move(cur);
    job->out = takeBuffer(outPool, 0);
    if (!last) cur = takeBuffer(dataPool, opt.blockSize);
    curLen = 0;

    if (threads == 1 || (last && workers.empty())) {
      // A member of one short block: the densest level costs next to nothing there.
      const bool tiny = opt.tinyLevel && last && job->index == 0 && job->len < kTiny;
      const int level = tiny ? opt.tinyLevel : opt.level;
      std::unique_ptr<Deflater>& d = tiny ? tinyDeflater : inlineDeflater;
      if (!d) d = std::make_unique<Deflater>(level);
      ZV_TRY(drain(0));
      if (observer) observer(std::string_view(job->data.data(), job->len));
      job->err = compressBlock(*d, *job, level, opt, store).error();
      return append(*job);
    }
    if (workers.empty()) {
      for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { workerLoop(); });
      if (observer) workers.emplace_back([this] { observerLoop(); });
    }
    {
      std::lock_guard l(mu);
      queue.push_back(job.get());
      if (observer)
        observeQueue.push_back(job.get());
      else
        job->observed = true;
      inFlight.emplace(job->index, std::move(job));
    }
    workCv.notify_one();
    if (observer) observeCv.notify_one();
    return drain(maxInFlight);
  }

  GzipOptions opt;
  BlockObserver observer;
  BlockStore* store;
  unsigned threads = 1;
  size_t maxInFlight = 2;

  // Producer side.
  std::vector<char> cur;
  size_t curLen = 0;
  uint64_t nextIndex = 0;
  base::Writer& out;
  uint32_t crc = 0;
  uint64_t isize = 0;
  uint64_t written = 10;  // member bytes so far: the header
  std::vector<std::vector<char>> dataPool, outPool;
  std::unique_ptr<Deflater> inlineDeflater, tinyDeflater;
  bool finished = false;
  base::Error failed;

  std::mutex mu;  // guards the queues, inFlight, stopping, Job::done and Job::observed
  std::condition_variable workCv, observeCv, doneCv;
  std::deque<Job*> queue;         // waiting for compression
  std::deque<Job*> observeQueue;  // waiting for the observer, in order
  std::map<uint64_t, std::unique_ptr<Job>> inFlight;
  bool stopping = false;
  std::vector<std::jthread> workers;  // last: joined before the rest is torn down
};

GzipWriter::GzipWriter(base::Writer& out, GzipOptions options, BlockObserver observer, BlockStore* store)
    : impl_(std::make_unique<Impl>(out, options, std::move(observer), store)) {}

GzipWriter::~GzipWriter() = default;

std::span<char> GzipWriter::space() {
  return {impl_->cur.data() + impl_->curLen, impl_->cur.size() - impl_->curLen};
}

base::Status GzipWriter::commit(size_t n) {
  Impl& m = *impl_;
  if (m.failed) return m.failed;
  if (m.finished) return base::newError("gzip: write after finish");
  m.curLen += n;
  if (m.curLen == m.cur.size()) {
    base::Status st = m.submit(false);
    if (!st) m.failed = st.error();
    return st;
  }
  return {};
}

base::Status GzipWriter::entryStart(uint64_t bytes) {
  Impl& m = *impl_;
  if (m.failed) return m.failed;
  if (m.opt.entryCut == 0 || m.finished || m.curLen == 0) return {};
  if (m.curLen < m.opt.entryCut && bytes < m.opt.blockSize) return {};
  base::Status st = m.submit(false);
  if (!st) m.failed = st.error();
  return st;
}

base::Status GzipWriter::finish() {
  Impl& m = *impl_;
  if (m.failed) return m.failed;
  if (m.finished) return base::newError("gzip: finished twice");
  m.finished = true;
  ZV_TRY(m.submit(true));
  ZV_TRY(m.drain(0));
  ZV_TRY(m.out.write(kFinalEmptyBlock));
  char trailer[8];
  putLE32(trailer, m.crc);
  putLE32(trailer + 4, static_cast<uint32_t>(m.isize));
  return m.out.write(std::string_view(trailer, sizeof trailer));
}

struct HashingGzipWriter::Hash {
  struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  Hash() : md(EVP_MD_CTX_new()) { ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1; }
  void update(std::string_view block) {
    if (ok && EVP_DigestUpdate(md.get(), block.data(), block.size()) != 1) updateOk = false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md;
  bool ok = false;
  bool updateOk = true;  // written by the observer; read after finish() joined it in order
};

// The digest is fed by the gzip writer's observer, in stream order.
HashingGzipWriter::HashingGzipWriter(base::Writer& out, GzipOptions options, BlockStore* store)
    : hash_(std::make_unique<Hash>()),
      gz_(
          out, options, [h = hash_.get()](std::string_view b) { h->update(b); }, store) {}

HashingGzipWriter::~HashingGzipWriter() = default;

std::span<char> HashingGzipWriter::space() { return gz_.space(); }

base::Status HashingGzipWriter::commit(size_t n) {
  if (!hash_->ok) return base::newError("sha256: initialisation failed");
  return gz_.commit(n);
}

base::Status HashingGzipWriter::entryStart(uint64_t bytes) { return gz_.entryStart(bytes); }

base::Status HashingGzipWriter::finish() {
  if (!hash_->ok) return base::newError("sha256: initialisation failed");
  ZV_TRY(gz_.finish());
  if (!hash_->updateOk) return base::newError("sha256: update failed");
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(hash_->md.get(), sum, &len) != 1) return base::newError("sha256: final failed");
  static const char kHex[] = "0123456789abcdef";
  digest_.clear();
  for (unsigned i = 0; i < len; ++i) {
    digest_ += kHex[sum[i] >> 4];
    digest_ += kHex[sum[i] & 15];
  }
  return {};
}

}  // namespace zv::archive
