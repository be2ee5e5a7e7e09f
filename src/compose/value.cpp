#include "compose/value.h"

#include <fmt/format.h>

namespace zv::compose {

std::string Mark::text() const {
  if (!file) return line > 0 ? fmt::format("line {}", line) : std::string();
  if (line <= 0) return *file;
  return fmt::format("{}:{}", *file, line);
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::Scalar;
  v.isString_ = true;
  v.text_ = std::move(s);
  return v;
}

Value Value::Plain(std::string s) {
  Value v;
  v.kind_ = Kind::Scalar;
  v.text_ = std::move(s);
  return v;
}

Value Value::Seq() {
  Value v;
  v.kind_ = Kind::Sequence;
  return v;
}

Value Value::Map() {
  Value v;
  v.kind_ = Kind::Mapping;
  return v;
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Mapping) return nullptr;
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  if (kind_ != Kind::Mapping) return nullptr;
  for (auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

Value& Value::set(std::string key, Value v) {
  if (kind_ != Kind::Mapping) {
    *this = Map();
  }
  for (auto& e : entries_)
    if (e.first == key) {
      e.second = std::move(v);
      return e.second;
    }
  entries_.emplace_back(std::move(key), std::move(v));
  return entries_.back().second;
}

bool Value::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  return false;
}

void Value::push(Value v) {
  if (kind_ != Kind::Sequence) *this = Seq();
  items_.push_back(std::move(v));
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Scalar:
      return a.isString_ == b.isString_ && a.text_ == b.text_;
    case Value::Kind::Sequence:
      return a.items_ == b.items_;
    case Value::Kind::Mapping:
      return a.entries_ == b.entries_;
  }
  return false;
}

}  // namespace zv::compose
