// The texts by which the other side of a transfer refuses or ends it, as
// the transfer's row keeps them: whole up to 256 bytes, and only their
// first 256 bytes (cut before a character that would not fit) beyond, on
// either side and for every frame that carries one. And a long one sent by
// a hand-made peer through each place where a node reads one.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "node/device_settings.h"
#include "store/ids_and_text.h"
#include "transfer/hand_receiver.h"
#include "transfer/hand_sender.h"
#include "transfer/receive_context.h"
#include "transfer/send.h"

namespace wf {
namespace {

using namespace testing_support;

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

// Alpha and beta, beside a hand-made sender to beta (alpha's key) and a
// hand-made receiver for alpha.
class LongEndingText : public HandSender {
 protected:
  // The last row of `tid` in `events` once it has stopped moving; nothing
  // when it did not stop in time.
  static asio::awaitable<std::optional<TransferSnapshot>> stopped_row(EventReceiver& events,
                                                                      std::string tid) {
    std::vector<TransferSnapshot> rows =
        co_await rows_until_finished(events, tid, std::chrono::seconds(60), is_stopped);
    if (rows.empty() || !is_stopped(rows.back().state)) co_return std::nullopt;
    co_return rows.back();
  }

  // Beta's row after the hand-made sender offered a file and, once beta
  // had taken it up (waiting for the user, or accepted), sent `ending`.
  asio::awaitable<std::optional<TransferSnapshot>> beta_hears(std::string tid, Frame ending,
                                                              bool asks) {
    auto peer = co_await dial();
    if (!peer) co_return std::nullopt;
    const Offer offered = one_file_offer(tid, 5);
    if (asks) {
      Frame offer = frame::Offer{offered};
      if (!co_await send_frame(peer->channel.writer, std::move(offer))) co_return std::nullopt;
      auto asked = co_await next_event(
          *beta_events_,
          is_kind<Event::Offer>([&](const Event::Offer& o) { return o.offer.tid == tid; }));
      EXPECT_TRUE(asked) << "beta did not ask about " << tid;
      if (!asked) co_return std::nullopt;
    } else if (!co_await offer_accepted(*peer, offered)) {
      co_return std::nullopt;
    }
    if (!co_await send_frame(peer->channel.writer, std::move(ending))) co_return std::nullopt;
    co_return co_await stopped_row(*beta_events_, tid);
  }

  // Alpha's row after it offered a small file to `hand`, which accepted it
  // and then sent `ending` (made for the transfer's id) and kept the
  // connection open.
  asio::awaitable<std::optional<TransferSnapshot>> alpha_hears(
      HandReceiver& hand, std::function<Frame(const std::string& tid)> ending) {
    const fs::path file = fs::path(source_.path()) / "small.bin";
    write_test_file(file, 1000);
    std::vector<std::string> paths(1, file.string());
    Request::Kind send = Request::SendFiles{hand.id(), std::move(paths)};
    Result<Reply> reply = co_await request(alpha_, std::move(send));
    const auto* sent = reply_as<Reply::Transfer>(reply);
    EXPECT_NE(sent, nullptr) << error_of(reply);
    if (sent == nullptr) co_return std::nullopt;
    const std::string tid = sent->tid;
    auto in = co_await hand.next_transfer();
    EXPECT_TRUE(in) << "no transfer reached the hand-made receiver";
    if (!in) co_return std::nullopt;
    Frame accept = frame::Accept{tid, {}, {}};
    if (!co_await HandReceiver::send(in->channel, std::move(accept))) co_return std::nullopt;
    Frame ended = ending(tid);
    if (!co_await HandReceiver::send(in->channel, std::move(ended))) co_return std::nullopt;
    co_return co_await stopped_row(*alpha_events_, tid);
  }
};

TEST_F(LongEndingText, EachPlaceThatReadsOneKeepsOnlyItsStart) {
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += std::to_string(i) + " ";
  const std::string kept = text.substr(0, kMaxAnnouncedBytes);
  // A place's transfer, to its end: the row that ends it. `tid` is the id
  // under which a hand-made sender offers (alpha picks its own).
  using Ends =
      std::function<asio::awaitable<std::optional<TransferSnapshot>>(HandReceiver&, std::string)>;
  struct Place {
    std::string what;
    Ends ends;
    TransferState state;
  };
  const std::vector<Place> places = {
      {"the sender's \"cancel\" while the receiver asks the user",
       [&](HandReceiver&, std::string tid) {
         beta_takes_alphas_files(FilePolicy::AlwaysAsk);
         return beta_hears(tid, frame::Cancel{tid, text}, true);
       },
       TransferState::Canceled},
      {"the sender's \"error\" during the data",
       [&](HandReceiver&, std::string tid) {
         beta_takes_alphas_files(FilePolicy::AlwaysAccept);
         return beta_hears(tid, frame::Error{"protocol", text}, false);
       },
       TransferState::Failed},
      {"the receiver's \"cancel\" during the data",
       [&](HandReceiver& hand, std::string) {
         return alpha_hears(hand, [&](const std::string& tid) { return frame::Cancel{tid, text}; });
       },
       TransferState::Canceled},
      {"the receiver's \"error\" during the data",
       [&](HandReceiver& hand, std::string) {
         return alpha_hears(hand, [&](const std::string&) {
           return frame::Error{"protocol", text};
         });
       },
       TransferState::Failed},
  };
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    HandReceiver hand(rt);
    hand.save_in(*alpha_);
    for (std::size_t i = 0; i < places.size(); ++i) {
      const Place& place = places[i];
      const std::string tid = "t-long-" + std::to_string(i);
      const std::optional<TransferSnapshot> row = co_await place.ends(hand, tid);
      if (!row) {
        ADD_FAILURE() << place.what << ": the transfer did not end";
        continue;
      }
      EXPECT_EQ(row->state, place.state) << place.what;
      // The size first: a text kept whole would fill the output.
      const std::string error = row->error.value_or("");
      if (error.size() != kept.size()) {
        ADD_FAILURE() << place.what << " keeps " << error.size() << " bytes";
      } else {
        EXPECT_EQ(error, kept) << place.what;
      }
    }
    co_await stop_both();
  });
}

}  // namespace
}  // namespace wf
