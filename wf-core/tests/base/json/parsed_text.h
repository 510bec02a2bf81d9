// The parsed value of a JSON text written by a test.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "json/reader.h"

namespace wf::testing {

// A text that does not parse fails the test and gives null.
inline json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

}  // namespace wf::testing
