// One case of a reader's table of cases.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "util/result.h"

namespace wf::testing {

// With `error` empty the read must succeed and `check` hold of its value;
// otherwise it must fail with exactly the text `error`.
template <class T, class Check>
void expect_read(const Result<T>& read, const std::string& input, const std::string& error,
                 const Check& check) {
  if (error.empty()) {
    ASSERT_TRUE(read.ok()) << input << ": " << read.error().message();
    EXPECT_TRUE(check(*read)) << input;
  } else {
    ASSERT_FALSE(read.ok()) << input;
    EXPECT_EQ(read.error().message(), error) << input;
  }
}

}  // namespace wf::testing
