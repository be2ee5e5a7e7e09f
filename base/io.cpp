#include "base/io.h"

#include <cstring>

namespace base {

Status StringWriter::write(std::string_view data) {
  std::lock_guard lk(mu_);
  buf_.append(data);
  return {};
}

std::string StringWriter::str() const {
  std::lock_guard lk(mu_);
  return buf_;
}

void StringWriter::clear() {
  std::lock_guard lk(mu_);
  buf_.clear();
}

Result<size_t> StringReader::read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace base
