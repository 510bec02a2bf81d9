// Reading the known-answer files of tests/data with the project's own JSON
// reader.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.h"
#include "secure/crypto.h"
#include "store/atomic_file.h"
#include "store/ids_and_text.h"

namespace wf::testing {

// ADD_FAILURE does not stop the test, so a value is returned even when the file cannot be read. In
// that case the text "null" is parsed instead, which keeps the second check quiet and leaves the
// read error as the one report.
inline json::Value load_vectors(const std::string& name) {
  auto text = read_file(std::string(WF_TEST_DATA_DIR) + "/" + name);
  if (!text) ADD_FAILURE() << name << ": " << text.error().full_text();
  auto value = json::parse(text ? *text : "null");
  if (!value) ADD_FAILURE() << name << ": " << value.error().message();
  return value ? *value : json::Value();
}

// The string member `key` of an object, hex-decoded.
inline std::vector<std::uint8_t> hex_field(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) {
    ADD_FAILURE() << "no string member " << key;
    return {};
  }
  auto bytes = hex_decode(v->as_string());
  if (!bytes) ADD_FAILURE() << key << " is not hex";
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// Returns an all-zero key when the size is wrong. The size check must come before the copy, which
// would otherwise write past the end of the array. A missing member is reported twice, here and in
// hex_field.
inline Key32 key_field(const json::Value& object, std::string_view key) {
  Key32 k{};
  auto bytes = hex_field(object, key);
  if (bytes.size() != k.size()) {
    ADD_FAILURE() << key << " is not 32 bytes";
    return k;
  }
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

inline std::vector<std::uint8_t> to_vector(Bytes b) { return {b.begin(), b.end()}; }

}  // namespace wf::testing
