// The parsed form of a JSON document.
//
// Numbers keep the class the reader found: an unsigned 64-bit integer (a
// non-negative number without fraction or exponent), a signed 64-bit integer
// (a negative one), or a double (every other number, and integers outside
// both ranges). Objects keep their members in document order with repeated
// keys, so that record readers can refuse a repeated key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace wf::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  // Sequence holds an Array and Map an Object.
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Double, String, Sequence, Map };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  static Value from_u64(std::uint64_t n) {
    Value v;
    v.v_ = n;
    return v;
  }
  static Value from_i64(std::int64_t n);  // non-negative values become UInt
  static Value from_double(double d) {
    Value v;
    v.v_ = d;
    return v;
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_u64() const { return type() == Type::UInt; }
  bool is_i64() const { return type() == Type::Int; }
  bool is_double() const { return type() == Type::Double; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Sequence; }
  bool is_object() const { return type() == Type::Map; }

  // REQUIRES: the value is of the accessor's type.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The value of the first member named `key` of an object; nullptr when
  // there is none or this is not an object.
  const Value* find(std::string_view key) const;
  // How many members of an object are named `key`.
  std::size_t count(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

}  // namespace wf::json
