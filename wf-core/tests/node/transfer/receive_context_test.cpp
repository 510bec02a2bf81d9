/*
 * Checks that the stock cancel wording appears only when the sender gave no text.
 */
#include "transfer/receive_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace wf {
namespace {

TEST(SenderCancelReason, TheSendersTextEvenWhenEmpty) {
  EXPECT_EQ(sender_cancel_reason(std::nullopt), "canceled by sender");
  // Present though empty, so no fallback.
  EXPECT_EQ(sender_cancel_reason(std::string()), "");
  EXPECT_EQ(sender_cancel_reason(std::string("disk full")), "disk full");
}

}  // namespace
}  // namespace wf
