// A tar stream writer with exact header control: USTAR headers, a PAX extended header
// only for values USTAR cannot hold, mtime 0, uid/gid 0 and empty owner names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zv::archive {

// Where the tar stream goes. It lends its free space so file content can be read
// straight into it.
class TarSink {
 public:
  virtual ~TarSink() = default;
  // Writable space; never empty.
  virtual std::span<char> space() = 0;
  // The first n bytes of space() now hold data.
  [[nodiscard]] virtual base::Status commit(size_t n) = 0;
  // An entry of bytes (its headers and padded content) starts with the next byte.
  [[nodiscard]] virtual base::Status entryStart(uint64_t /*bytes*/) { return {}; }
  // Copies data in through space()/commit().
  [[nodiscard]] base::Status write(std::string_view data);
};

enum class TarType : char {
  kRegular = '0',
  kSymlink = '2',
  kCharDevice = '3',
  kBlockDevice = '4',
  kDirectory = '5',
  kFifo = '6',
};

// What an entry's header says; the writer adds mtime 0, ids 0 and empty names.
struct TarHeader {
  std::string name;  // as stored: "a/" for a directory, "a/b.txt" for a file
  TarType type = TarType::kRegular;
  uint32_t mode = 0;  // permission bits with set-uid, set-gid and sticky
  uint64_t size = 0;  // content bytes; regular files only
  std::string linkname;
  uint32_t devMajor = 0;
  uint32_t devMinor = 0;
};

// The header blocks for h: a PAX extended header first when a value does not fit
// USTAR, then the USTAR block. A multiple of 512 bytes.
[[nodiscard]] std::string EncodeTarHeader(const TarHeader& h);

class TarWriter {
 public:
  explicit TarWriter(TarSink& sink) : sink_(sink) {}

  // Writes the header; a regular file's content must follow before the next header.
  [[nodiscard]] base::Status writeHeader(const TarHeader& h);
  // Copies the current entry's content from fd, read to its end: a file that holds
  // more or fewer bytes than the header says fails. path names the file in errors.
  // With ctx, a context that ends stops the copy between chunks with its error.
  [[nodiscard]] base::Status copyFrom(int fd, std::string_view path, const base::Context* ctx = nullptr);
  // The same for content already read: data is what one read of the header's size
  // plus one byte gave (until the end of the file), judged as copyFrom would.
  [[nodiscard]] base::Status writeContent(std::string_view data, std::string_view path);
  // Ends the stream with two zero blocks.
  [[nodiscard]] base::Status close();

 private:
  base::Status finishEntry();
  TarSink& sink_;
  uint64_t remaining_ = 0;  // content still owed by the current entry
  uint64_t entrySize_ = 0;
  bool closed_ = false;
};

}  // namespace zv::archive
