// A streaming parallel gzip writer.
//
// The input is cut into 1 MiB blocks that worker threads deflate independently,
// each primed with the last 32 KiB of the block before it (as pigz does) and
// ended with a sync flush so the raw deflate pieces concatenate into one stream;
// the last block ends the stream. Pieces are written to the file in order, and
// at most a few blocks per thread are in flight, so memory stays bounded
// whatever the archive's size. The CRC-32 of each block is combined in order.
// The bytes depend on the block size and the level only, not on the thread count.
#include "ocipull/gzip_file.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "oci/digest.h"

namespace zv::ocipull {
namespace {

constexpr size_t kBlock = 1 << 20;
constexpr size_t kDict = 32 << 10;
constexpr int kLevel = 6;  // zlib's default level
constexpr unsigned kMaxThreads = 8;

struct Job {
  std::vector<char> in;
  size_t used = 0;
  std::vector<char> dict;
  bool last = false;
  std::vector<char> out;
  uLong crc = 0;
  bool done = false;
  bool failed = false;
};

void compress(Job& job) {
  job.crc = crc32(0L, reinterpret_cast<const Bytef*>(job.in.data()), static_cast<uInt>(job.used));
  z_stream zs{};
  if (deflateInit2(&zs, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    job.failed = true;
    return;
  }
  if (!job.dict.empty())
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(job.dict.data()),
                         static_cast<uInt>(job.dict.size()));
  job.out.resize(deflateBound(&zs, job.used) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(job.in.data());
  zs.avail_in = static_cast<uInt>(job.used);
  zs.next_out = reinterpret_cast<Bytef*>(job.out.data());
  zs.avail_out = static_cast<uInt>(job.out.size());
  int rc = deflate(&zs, job.last ? Z_FINISH : Z_SYNC_FLUSH);
  job.failed = job.last ? rc != Z_STREAM_END : (rc != Z_OK || zs.avail_in != 0);
  job.out.resize(job.out.size() - zs.avail_out);
  deflateEnd(&zs);
  std::vector<char>().swap(job.in);
}

}  // namespace

struct GzipFileWriter::Impl {
  Impl(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    maxInFlight_ = n + 2;
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    current_ = newJob();
    static const unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};  // mtime 0, OS unknown
    headerErr_ = writeOut(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  }

  ~Impl() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    workCv_.notify_all();
    workers_.clear();  // joins
  }

  std::span<char> space() {
    return {current_->in.data() + current_->used, current_->in.size() - current_->used};
  }

  base::Status commit(size_t n) {
    if (headerErr_) return headerErr_;
    hash_.update(std::string_view(current_->in.data() + current_->used, n));
    current_->used += n;
    total_ += n;
    if (current_->used == current_->in.size()) return submit(false);
    return {};
  }

  base::Status finish() {
    if (headerErr_) return headerErr_;
    ZV_TRY(submit(true));
    while (!inFlight_.empty()) ZV_TRY(writeFront());
    unsigned char trailer[8];
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
    for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>(total_ >> (8 * i));
    return writeOut(reinterpret_cast<const char*>(trailer), sizeof trailer);
  }

  std::string digest() { return hash_.hex(); }

 private:
  std::shared_ptr<Job> newJob() {
    auto job = std::make_shared<Job>();
    job->in.resize(kBlock);
    return job;
  }

  base::Status submit(bool last) {
    std::shared_ptr<Job> job = std::move(current_);
    job->last = last;
    if (!last) {
      current_ = newJob();
      // The next block is primed with this one's end.
      size_t d = std::min(kDict, job->used);
      current_->dict.assign(job->in.begin() + static_cast<ptrdiff_t>(job->used - d),
                            job->in.begin() + static_cast<ptrdiff_t>(job->used));
    }
    {
      std::lock_guard lock(mu_);
      todo_.push_back(job);
    }
    workCv_.notify_one();
    inFlight_.push_back(std::move(job));
    while (inFlight_.size() >= maxInFlight_) ZV_TRY(writeFront());
    return {};
  }

  base::Status writeFront() {
    std::shared_ptr<Job> job = inFlight_.front();
    {
      std::unique_lock lock(mu_);
      doneCv_.wait(lock, [&] { return job->done; });
    }
    inFlight_.pop_front();
    if (job->failed) return base::newError("gzip: compressor failed");
    crc_ = blocks_++ == 0 ? job->crc : crc32_combine(crc_, job->crc, static_cast<z_off_t>(job->used));
    return writeOut(job->out.data(), job->out.size());
  }

  void work() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        workCv_.wait(lock, [&] { return stop_ || !todo_.empty(); });
        if (todo_.empty()) return;
        job = std::move(todo_.front());
        todo_.pop_front();
      }
      compress(*job);
      {
        std::lock_guard lock(mu_);
        job->done = true;
      }
      doneCv_.notify_all();
    }
  }

  base::Error writeOut(const char* data, size_t n) {
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(fd_, data + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::pathError("write", path_, errno);
      }
      off += static_cast<size_t>(w);
    }
    return {};
  }

  int fd_;
  std::string path_;
  base::Error headerErr_;
  oci::Sha256 hash_;
  uint64_t total_ = 0;
  uLong crc_ = 0;
  uint64_t blocks_ = 0;
  size_t maxInFlight_ = 2;
  std::shared_ptr<Job> current_;
  std::deque<std::shared_ptr<Job>> inFlight_;  // submitted, in stream order; this thread only

  std::mutex mu_;
  std::condition_variable workCv_, doneCv_;
  std::deque<std::shared_ptr<Job>> todo_;  // guarded by mu_
  bool stop_ = false;                      // guarded by mu_
  std::vector<std::jthread> workers_;      // last: joined before the rest goes
};

GzipFileWriter::GzipFileWriter(int fd, std::string path)
    : impl_(std::make_unique<Impl>(fd, std::move(path))) {}
GzipFileWriter::~GzipFileWriter() = default;
std::span<char> GzipFileWriter::space() { return impl_->space(); }
base::Status GzipFileWriter::commit(size_t n) { return impl_->commit(n); }
base::Status GzipFileWriter::finish() { return impl_->finish(); }
std::string GzipFileWriter::digest() { return impl_->digest(); }

}  // namespace zv::ocipull
