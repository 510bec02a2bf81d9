// The texts by which the other side of a transfer refuses or ends it, as
// the transfer's row keeps them: whole up to 256 bytes, and only their
// first 256 bytes (cut before a character that would not fit) beyond, on
// either side and for every frame that carries one.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "store/ids_and_text.h"
#include "transfer/receive_context.h"
#include "transfer/send.h"

namespace wf {
namespace {

TEST(EndingTexts, WhatTheOtherSideSaysIsKeptBounded) {
  // What this side keeps of the text that the frame carries.
  struct Ending {
    const char* what;
    std::function<std::string(const std::string&)> kept;
  };
  const Ending endings[] = {
      {"the sender's \"cancel\"", [](const std::string& t) { return sender_cancel_reason(t); }},
      {"the sender's \"error\"",
       [](const std::string& t) {
         return sender_error_message(frame::Error{"protocol", t});
       }},
      {"the receiver's \"reject\"", [](const std::string& t) { return reject_reason(t); }},
      {"the receiver's \"cancel\"", [](const std::string& t) { return receiver_cancel_reason(t); }},
      {"the receiver's \"error\"",
       [](const std::string& t) {
         return receiver_error(frame::Error{"protocol", t}).text;
       }},
      {"the receiver's storage \"error\"",
       [](const std::string& t) {
         return receiver_error(frame::Error{std::string(kStorageErrorCode), t}).text;
       }},
  };
  std::string euros;  // 3-byte characters: the 86th would end at byte 258
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";
  struct Text {
    std::string sent;
    std::string kept;
  };
  const Text texts[] = {
      {"disk full", "disk full"},
      {std::string(256, 'r'), std::string(256, 'r')},
      {std::string(257, 'r'), std::string(256, 'r')},
      {std::string(15 << 20, 'r'), std::string(256, 'r')},
      {euros, euros.substr(0, 255)},
  };
  for (const Ending& e : endings) {
    for (const Text& t : texts) {
      const std::string kept = e.kept(t.sent);
      // Sizes first: a text kept whole would fill the output.
      if (kept.size() != t.kept.size()) {
        ADD_FAILURE() << e.what << " of " << t.sent.size() << " bytes keeps " << kept.size();
      } else {
        EXPECT_EQ(kept, t.kept) << e.what << " of " << t.sent.size() << " bytes";
      }
    }
  }
}

}  // namespace
}  // namespace wf
