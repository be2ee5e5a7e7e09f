// Parallel gzip with output that does not depend on the thread count.
//
// The uncompressed stream is cut into blocks of a fixed size. Block i is compressed
// on its own by a fresh raw-deflate state primed (deflateSetDictionary) with the last
// 32 KiB of block i-1, so back-references can still reach across the cut. Every block
// but the last ends with a sync flush (byte-aligned, no final bit), the last with
// Z_FINISH; the pieces concatenated form one valid deflate stream. Each block's CRC-32
// is computed with its compression and the member's CRC is combined in order with
// crc32_combine. Because a block's bytes depend only on its data and the block before
// it, any number of threads gives the same member.
//
// The producer fills one block at a time in place (space/commit). Full blocks go to a
// queue served by worker threads, and to an observer thread that sees them in order
// (packing hashes the tar stream there, off the producer's thread). Finished blocks
// are appended in order by the producer. At most 2 × threads blocks are in flight,
// which bounds memory.
#include "bundle/gzip_writer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <zlib.h>

#ifdef __linux__
#include <sched.h>
#endif

namespace zv::bundle {

ByteBuffer::ByteBuffer(const ByteBuffer& other) { append(other.view()); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::reserve(size_t n) {
  if (n <= capacity_) return;
  // realloc lets the allocator remap large buffers instead of copying them.
  void* p = std::realloc(data_, n);
  if (!p) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = n;
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_)
    reserve(std::max(size_ + bytes.size(), capacity_ + capacity_ / 2 + 4096));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ByteBuffer::shrinkToFit() {
  if (size_ == capacity_) return;
  if (size_ == 0) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    return;
  }
  if (void* p = std::realloc(data_, size_)) {
    data_ = static_cast<char*>(p);
    capacity_ = size_;
  }
}

namespace {

constexpr size_t kWindow = 32 * 1024;

// Owns one raw-deflate stream.
class Deflater {
 public:
  // memLevel 8: deflate blocks of 16 Ki symbols adapt better to mixed text and binary
  // content than 9's larger ones (measured smaller on the packing benchmark).
  explicit Deflater(int level) {
    ok_ = deflateInit2(&zs_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  bool ok() const { return ok_; }
  z_stream* get() { return &zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

struct Job {
  uint64_t index = 0;
  std::vector<char> data;
  size_t len = 0;
  std::vector<char> dict;
  bool last = false;
  std::vector<char> out;
  size_t outLen = 0;
  uint32_t crc = 0;
  base::Error err;
  bool done = false;      // compressed; guarded by the writer's mutex
  bool observed = false;  // seen by the observer; guarded by the writer's mutex
};

base::Status zlibError(const char* what, int rc, z_stream* zs) {
  return base::errorf("{}: {}", what, zs->msg ? zs->msg : zError(rc));
}

base::Status compressJob(Deflater& d, Job& j) {
  if (!d.ok()) return base::newError("deflate: initialisation failed");
  z_stream* zs = d.get();
  int rc = deflateReset(zs);
  if (rc != Z_OK) return zlibError("deflate", rc, zs);
  if (!j.dict.empty()) {
    rc = deflateSetDictionary(zs, reinterpret_cast<const Bytef*>(j.dict.data()),
                              static_cast<uInt>(j.dict.size()));
    if (rc != Z_OK) return zlibError("deflate", rc, zs);
  }
  size_t cap = deflateBound(zs, static_cast<uLong>(j.len)) + 64;
  if (j.out.size() < cap) j.out.resize(cap);
  zs->next_in = reinterpret_cast<Bytef*>(j.data.data());
  zs->avail_in = static_cast<uInt>(j.len);
  size_t written = 0;
  const int flush = j.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    zs->next_out = reinterpret_cast<Bytef*>(j.out.data() + written);
    zs->avail_out = static_cast<uInt>(j.out.size() - written);
    rc = deflate(zs, flush);
    written = j.out.size() - zs->avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return zlibError("deflate", rc, zs);
    if (!j.last && zs->avail_in == 0 && zs->avail_out > 0) break;
    if (zs->avail_out == 0) j.out.resize(j.out.size() * 2);
  }
  j.outLen = written;
  j.crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(j.data.data()), static_cast<uInt>(j.len)));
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

void putLE32(ByteBuffer& out, uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
               static_cast<char>(v >> 24)};
  out.append(std::string_view(b, 4));
}

}  // namespace

struct GzipWriter::Impl {
  Impl(GzipOptions o, BlockObserver obs) : opt(o), observer(std::move(obs)) {
    opt.blockSize = std::max(opt.blockSize, kWindow);
    threads = opt.threads ? opt.threads : usableCpus();
    threads = std::min(threads, 64u);
    maxInFlight = 2 * threads;
    cur.resize(opt.blockSize);
    static const char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 2, '\xff'};
    out.append(std::string_view(kHeader, sizeof kHeader));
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
      base::Status st = compressJob(d, *j);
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
    try {
      out.append(std::string_view(j.out.data(), j.outLen));
    } catch (const std::bad_alloc&) {
      return base::newError("gzip: out of memory");
    }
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
    job->last = last;
    job->dict = std::move(dict);
    // The next block's dictionary is this block's tail.
    if (!last) {
      size_t n = std::min(curLen, kWindow);
      dict.assign(cur.begin() + static_cast<ptrdiff_t>(curLen - n),
                  cur.begin() + static_cast<ptrdiff_t>(curLen));
    }
    job->data = std::move(cur);
    job->out = takeBuffer(outPool, 0);
    if (!last) cur = takeBuffer(dataPool, opt.blockSize);
    curLen = 0;

    if (threads == 1 || (last && workers.empty())) {
      if (!inlineDeflater) inlineDeflater = std::make_unique<Deflater>(opt.level);
      ZV_TRY(drain(0));
      if (observer) observer(std::string_view(job->data.data(), job->len));
      job->err = compressJob(*inlineDeflater, *job).error();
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
  unsigned threads = 1;
  size_t maxInFlight = 2;

  // Producer side.
  std::vector<char> cur;
  size_t curLen = 0;
  std::vector<char> dict;
  uint64_t nextIndex = 0;
  ByteBuffer out;
  uint32_t crc = 0;
  uint64_t isize = 0;
  std::vector<std::vector<char>> dataPool, outPool;
  std::unique_ptr<Deflater> inlineDeflater;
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

GzipWriter::GzipWriter(GzipOptions options, BlockObserver observer)
    : impl_(std::make_unique<Impl>(options, std::move(observer))) {}

GzipWriter::~GzipWriter() = default;

std::span<char> GzipWriter::space() {
  return {impl_->cur.data() + impl_->curLen, impl_->cur.size() - impl_->curLen};
}

base::Status GzipWriter::commit(size_t n) {
  Impl& m = *impl_;
  if (m.failed) return m.failed;
  if (m.finished) return base::newError("gzip: write after finish");
  m.curLen += n;
  totalIn_ += n;
  if (m.curLen == m.cur.size()) {
    base::Status st = m.submit(false);
    if (!st) m.failed = st.error();
    return st;
  }
  return {};
}

base::Status GzipWriter::write(std::string_view data) {
  while (!data.empty()) {
    std::span<char> s = space();
    size_t n = std::min(s.size(), data.size());
    std::memcpy(s.data(), data.data(), n);
    data.remove_prefix(n);
    ZV_TRY(commit(n));
  }
  return {};
}

base::Result<ByteBuffer> GzipWriter::finish() {
  Impl& m = *impl_;
  if (m.failed) return m.failed;
  if (m.finished) return base::newError("gzip: finished twice");
  m.finished = true;
  ZV_TRY(m.submit(true));
  ZV_TRY(m.drain(0));
  try {
    putLE32(m.out, m.crc);
    putLE32(m.out, static_cast<uint32_t>(m.isize));
  } catch (const std::bad_alloc&) {
    return base::newError("gzip: out of memory");
  }
  m.out.shrinkToFit();
  return std::move(m.out);
}

}  // namespace zv::bundle
