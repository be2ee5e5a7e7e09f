// An in-memory pipe between the thread that produces the upload body and the
// HTTP transfer that sends it. A write returns only once the reading side has
// taken every byte (or the pipe closed), so whatever the writer reports as
// written has been handed to the transport. The reading side is pollable: its
// descriptor is readable while bytes wait or after the writing side closed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/doorbell.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace zv::upload {

// "write on closed pipe" / "read on closed pipe": the other side, or this one, closed.
extern const base::Error ErrClosedPipe;

class Pipe {
 public:
  // Fails when the wake-up descriptor cannot be created.
  [[nodiscard]] static base::Result<std::unique_ptr<Pipe>> Make();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // The reading end (the request body); fd() is the pollable descriptor.
  base::Reader& reader() { return reader_; }
  // The writing end (the body producer).
  base::Writer& writer() { return writer_; }

  // Ends the data: later reads return what is left, then err (or the end of
  // data when err is null). Only the first close counts.
  void closeWrite(base::Error err = {});
  // Ends reading: a blocked or later write fails with ErrClosedPipe.
  void closeRead();

 private:
  class ReadEnd final : public base::Reader {
   public:
    explicit ReadEnd(Pipe& p) : p_(p) {}
    base::Result<size_t> read(char* buf, size_t n) override { return p_.read(buf, n); }
    int fd() const override { return p_.bell_.fd(); }

   private:
    Pipe& p_;
  };
  class WriteEnd final : public base::Writer {
   public:
    explicit WriteEnd(Pipe& p) : p_(p) {}
    base::Status write(std::string_view data) override { return p_.write(data); }

   private:
    Pipe& p_;
  };

  explicit Pipe(base::Doorbell bell);
  base::Result<size_t> read(char* buf, size_t n);
  base::Status write(std::string_view data);
  // Makes the descriptor readable / not readable; called with mu_ held.
  void raise();
  void lower();

  const base::Doorbell bell_;  // polled by the transfer
  ReadEnd reader_{*this};
  WriteEnd writer_{*this};

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_: the piece the writer offers and the state of both ends.
  const char* pending_ = nullptr;
  size_t left_ = 0;
  bool raised_ = false;
  bool writeClosed_ = false;
  bool readClosed_ = false;
  base::Error writeErr_;
};

}  // namespace zv::upload
