// Tar stream writing.
//
// Every entry gets a USTAR header (name split into prefix and name fields when it is
// longer than 100 bytes and a "/" allows it). Only a value that USTAR cannot hold —
// a path that cannot be split, a link target over 100 bytes, a size of 8 GiB or
// more — adds a PAX extended header ("x") with exactly those records in front of
// the entry. Times are 0 and owners are 0/0 with empty names, so the stream depends
// only on names, types, permission bits, link targets and content.
#include "archive/tar_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/text.h"

namespace zv::archive {
namespace {

constexpr size_t kBlock = 512;
constexpr uint64_t kMaxOctal11 = 077777777777ULL;  // largest size in 11 octal digits

// Writes v as width-1 zero-padded octal digits and a NUL.
void putOctal(char* field, size_t width, uint64_t v) {
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  field[width - 1] = '\0';
}

void putString(char* field, size_t width, std::string_view s) {
  if (!s.empty()) std::memcpy(field, s.data(), std::min(width, s.size()));
}

// Splits a long name into USTAR prefix and name fields at a "/"; false if impossible.
bool splitName(std::string_view name, std::string_view& prefix, std::string_view& rest) {
  size_t length = name.size();
  if (length <= 100) return false;
  if (length > 156) {
    length = 156;
  } else if (name[length - 1] == '/') {
    --length;
  }
  size_t i = name.substr(0, length).rfind('/');
  if (i == std::string_view::npos || i == 0) return false;
  size_t nlen = name.size() - i - 1;
  if (nlen == 0 || nlen > 100 || i > 155) return false;
  prefix = name.substr(0, i);
  rest = name.substr(i + 1);
  return true;
}

void paxRecord(std::string& out, std::string_view key, std::string_view value) {
  // "<len> key=value\n", where len counts the whole record including its own digits.
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  out += std::to_string(len);
  out += ' ';
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

std::string ustarBlock(std::string_view name, std::string_view prefix, char type, uint32_t mode,
                       uint64_t size, std::string_view linkname, uint32_t devMajor, uint32_t devMinor) {
  std::string b(kBlock, '\0');
  char* p = b.data();
  putString(p + 0, 100, name);
  putOctal(p + 100, 8, mode & 07777);
  putOctal(p + 108, 8, 0);  // uid
  putOctal(p + 116, 8, 0);  // gid
  putOctal(p + 124, 12, size);
  putOctal(p + 136, 12, 0);  // mtime
  std::memset(p + 148, ' ', 8);
  p[156] = type;
  putString(p + 157, 100, linkname);
  static const char kMagic[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};  // "ustar", NUL, version "00"
  std::memcpy(p + 257, kMagic, sizeof kMagic);
  // uname (265) and gname (297) stay empty.
  putOctal(p + 329, 8, devMajor);
  putOctal(p + 337, 8, devMinor);
  putString(p + 345, 155, prefix);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  putOctal(p + 148, 7, sum);  // six digits and a NUL ...
  p[155] = ' ';               // ... then a blank
  return b;
}

}  // namespace

base::Status TarSink::write(std::string_view data) {
  while (!data.empty()) {
    std::span<char> s = space();
    size_t n = std::min(s.size(), data.size());
    std::memcpy(s.data(), data.data(), n);
    data.remove_prefix(n);
    ZV_TRY(commit(n));
  }
  return {};
}

std::string EncodeTarHeader(const TarHeader& h) {
  std::string records;
  std::string_view name = h.name, prefix;
  if (h.name.size() > 100 && !splitName(h.name, prefix, name)) {
    paxRecord(records, "path", h.name);
    name = std::string_view(h.name).substr(0, 100);
    prefix = {};
  }
  std::string_view linkname = h.linkname;
  if (linkname.size() > 100) {
    paxRecord(records, "linkpath", h.linkname);
    linkname = linkname.substr(0, 100);
  }
  uint64_t size = h.size;
  if (size > kMaxOctal11) {
    paxRecord(records, "size", std::to_string(h.size));
    size = 0;
  }
  std::string out;
  if (!records.empty()) {
    out = ustarBlock("././@PaxHeader", "", 'x', 0644, records.size(), "", 0, 0);
    out += records;
    out.append((kBlock - records.size() % kBlock) % kBlock, '\0');
  }
  out += ustarBlock(name, prefix, static_cast<char>(h.type), h.mode, size, linkname, h.devMajor, h.devMinor);
  return out;
}

base::Status TarWriter::finishEntry() {
  if (remaining_ > 0) return base::errorf("tar: missed writing {} bytes", remaining_);
  size_t pad = (kBlock - entrySize_ % kBlock) % kBlock;
  entrySize_ = 0;
  if (pad == 0) return {};
  static const char kZeros[kBlock] = {};
  return sink_.write(std::string_view(kZeros, pad));
}

base::Status TarWriter::writeHeader(const TarHeader& h) {
  if (closed_) return base::newError("tar: write after close");
  ZV_TRY(finishEntry());
  const std::string header = EncodeTarHeader(h);
  const uint64_t content = h.type == TarType::kRegular ? (h.size + kBlock - 1) / kBlock * kBlock : 0;
  ZV_TRY(sink_.entryStart(header.size() + content));
  ZV_TRY(sink_.write(header));
  entrySize_ = remaining_ = h.type == TarType::kRegular ? h.size : 0;
  return {};
}

base::Status TarWriter::copyFrom(int fd, std::string_view path, const base::Context* ctx) {
  for (;;) {
    if (ctx && ctx->done()) return ctx->err();
    std::span<char> s = sink_.space();
    // Ask for one byte more than is owed so that a grown file shows itself.
    size_t want = remaining_ < s.size() ? static_cast<size_t>(remaining_) + 1 : s.size();
    ssize_t n = ::read(fd, s.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::pathError("read", path, errno);
    }
    if (n == 0) {
      if (remaining_ > 0)
        return base::errorf("tar: missed writing {} bytes: {} shrank while being packed", remaining_, path);
      return {};
    }
    if (static_cast<uint64_t>(n) > remaining_)
      return base::errorf("tar: write too long: {} grew while being packed", path);
    remaining_ -= static_cast<uint64_t>(n);
    ZV_TRY(sink_.commit(static_cast<size_t>(n)));
    // A short read of a regular file means its end was reached.
    if (remaining_ == 0 && static_cast<size_t>(n) < want) return {};
  }
}

base::Status TarWriter::writeContent(std::string_view data, std::string_view path) {
  if (data.size() > remaining_) return base::errorf("tar: write too long: {} grew while being packed", path);
  ZV_TRY(sink_.write(data));
  remaining_ -= data.size();
  if (remaining_ > 0)
    return base::errorf("tar: missed writing {} bytes: {} shrank while being packed", remaining_, path);
  return {};
}

base::Status TarWriter::close() {
  if (closed_) return {};
  ZV_TRY(finishEntry());
  closed_ = true;
  static const char kZeros[2 * kBlock] = {};
  return sink_.write(std::string_view(kZeros, sizeof kZeros));
}

}  // namespace zv::archive
