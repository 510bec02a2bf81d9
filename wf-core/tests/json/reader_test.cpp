/*
 * Parses one JSON object with a mixed array and checks only for success.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

namespace wf::json {
namespace {

TEST(JsonReader, Smoke) {
  auto v = parse(R"({"a":[1,-2,1.5,"x",null,true]})");
  ASSERT_TRUE(v.ok()) << v.error().message();
}

}  // namespace
}  // namespace wf::json
