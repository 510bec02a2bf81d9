/*
 * Stores signed numbers under one class per sign and looks up object members by exact key with
 * linear scans.
 */
#include "json/value.h"

namespace wf::json {

Value Value::from_i64(std::int64_t n) {
  Value v;
  // Equality compares the class too, so 5 must be UInt however it was made.
  if (n >= 0) {
    v.v_ = static_cast<std::uint64_t>(n);
  } else {
    v.v_ = n;
  }
  return v;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::size_t Value::count(std::string_view key) const {
  if (!is_object()) return 0;
  std::size_t n = 0;
  for (const auto& m : as_object()) n += (m.first == key);
  return n;
}

}  // namespace wf::json
