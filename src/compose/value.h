// A plain YAML value tree (null, scalar, sequence, mapping) with source marks,
// used by the Compose loader for the parts of a project it does not type.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::compose {

// Where a node came from: file name and 1-based line (0 when unknown).
struct Mark {
  Mark() = default;
  Mark(std::shared_ptr<const std::string> f, int l) : file(std::move(f)), line(l) {}

  std::shared_ptr<const std::string> file;
  int line = 0;
  // For a value that interpolation left empty: which variables were unset or
  // empty ("variable X is not set"); null otherwise.
  std::shared_ptr<const std::string> emptiedBy;
  // For a value in which a variable used without a default ($V, ${V}) was
  // unset or empty: the same kind of text; null otherwise.
  std::shared_ptr<const std::string> blankedBy;
  // "file:line" or "file" or "" as far as known.
  std::string text() const;
};

class Value {
 public:
  enum class Kind { Null, Scalar, Sequence, Mapping };
  using Entry = std::pair<std::string, Value>;

  Value() = default;
  // A string scalar (always rendered as a string).
  static Value String(std::string s);
  // A plain scalar whose text is rendered as is (numbers, booleans).
  static Value Plain(std::string s);
  static Value Seq();
  static Value Map();

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isScalar() const { return kind_ == Kind::Scalar; }
  bool isSeq() const { return kind_ == Kind::Sequence; }
  bool isMap() const { return kind_ == Kind::Mapping; }

  // Scalar text ("" for non-scalars).
  const std::string& str() const { return text_; }
  // True when the scalar is a string by construction (quoted or typed as one).
  bool isString() const { return isString_; }

  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }

  // Mapping lookup; nullptr when absent or not a mapping.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets key (replacing in place or appending); makes this a mapping.
  Value& set(std::string key, Value v);
  // Removes key from a mapping; true when it was there.
  bool erase(std::string_view key);
  void push(Value v);

  // A local YAML tag such as "!reset" (empty when none).
  const std::string& tag() const { return tag_; }
  void setTag(std::string t) { tag_ = std::move(t); }

  const Mark& mark() const { return mark_; }
  void setMark(Mark m) { mark_ = std::move(m); }

  // Structural equality; marks are ignored, mapping order matters.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  bool isString_ = false;
  std::string text_;
  std::string tag_;
  std::vector<Value> items_;
  std::vector<Entry> entries_;
  Mark mark_;
};

}  // namespace zv::compose
