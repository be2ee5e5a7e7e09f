// The multipart/form-data writer of the upload body, and the counting writer
// that measures the body and reports the progress of sending it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace zv::upload {

// (bytes so far, total); called on the thread that writes the body.
using ProgressFunc = std::function<void(int64_t sent, int64_t total)>;

// Takes every byte and keeps none: the sink of the measuring pass.
class discard final : public base::Writer {
 public:
  base::Status write(std::string_view) override { return {}; }
};

// Counts what passes through to w and reports it: in pieces of at most 64 KiB
// when there is a report callback, so a large part moves the display smoothly.
class counter final : public base::Writer {
 public:
  counter(base::Writer* w, int64_t total, ProgressFunc report) : w(w), total(total), report(std::move(report)) {}

  // Forwards data piece by piece; the count written before a failure comes back with it.
  std::pair<int64_t, base::Error> Write(std::string_view data);
  base::Status write(std::string_view data) override { return Write(data).second; }

  // True when w discards everything, so a run of bytes may be counted by length alone.
  bool measuring() const;
  // Counts n bytes without seeing them; only while measuring().
  void skip(int64_t n) { this->n += n; }

  base::Writer* w;
  int64_t n = 0;
  int64_t total;
  ProgressFunc report;
};

// Writes parts separated by the boundary, then the closing boundary line.
class MultipartWriter {
 public:
  MultipartWriter(base::Writer& w, std::string boundary) : w_(w), boundary_(std::move(boundary)) {}

  const std::string& boundary() const { return boundary_; }
  // Writes the boundary line and the part's two headers; the part's content
  // then goes to the returned writer, until the next part or close.
  [[nodiscard]] base::Result<base::Writer*> createPart(std::string_view name, std::string_view filename,
                                                       std::string_view contentType);
  // Writes the closing boundary line.
  [[nodiscard]] base::Status close();

 private:
  base::Writer& w_;
  std::string boundary_;
  int parts_ = 0;
};

// A part header: Content-Disposition (name and file name in Go %q quoting),
// then Content-Type; starts a part of mw.
[[nodiscard]] base::Result<base::Writer*> createPart(MultipartWriter& mw, std::string_view name,
                                                     std::string_view filename, std::string_view contentType);

// A part whose content is the given bytes.
[[nodiscard]] base::Status writeField(MultipartWriter& mw, std::string_view name, std::string_view filename,
                                      std::string_view contentType, std::string_view data);

// A part whose content is the file at path. Fails when the file cannot be
// opened or read; into a measuring counter a regular file is counted by its
// size, without reading it.
[[nodiscard]] base::Status writeFilePart(MultipartWriter& mw, std::string_view name, std::string_view filename,
                                         std::string_view contentType, const std::string& path);

}  // namespace zv::upload
