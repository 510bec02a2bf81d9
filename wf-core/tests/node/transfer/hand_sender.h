// A sender that speaks the transfer protocol by hand, with alpha's identity,
// to the receiving node beta of TransferPair: for what a sender of the
// product never does (a planted name, a stop at a chosen point, a resumed
// offer made up by hand).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "filenames/received_name.h"
#include "node/dial.h"
#include "secure/sha256.h"
#include "store/ids_and_text.h"
#include "transfer/transfer_fixture.h"

namespace wf::testing_support {

// The local name alpha's item `name` gets today. Appended piece by piece:
// g++ 12 warns (-Wrestrict, wrongly) about the same text built with +.
inline std::string local_name(const std::string& name) {
  std::string text = "alpha__";
  text += today_string();
  text += "__";
  text += name;
  return text;
}

class HandSender : public TransferPair {
 protected:
  asio::awaitable<std::optional<DialledPeer>> dial() {
    auto dialled = co_await dial_peer(loopback(*beta_), alpha_, beta_->identity.device_id,
                                      ConnectionKind::Transfer);
    EXPECT_TRUE(dialled.ok());
    if (!dialled) co_return std::nullopt;
    co_return std::move(*dialled);
  }
  // Beta's next frame; nothing when none came within the tests' patience.
  static asio::awaitable<std::optional<Frame>> reply(SecureReader& reader) {
    auto got = co_await race(read_frame(reader), testing::kPatience);
    if (!got.finished() || !got.value() || !*got.value()) co_return std::nullopt;
    co_return std::move(**got.value());
  }
  // Sends `offer` and gives beta's "accept", or nothing for any other answer.
  static asio::awaitable<std::optional<frame::Accept>> offer_accepted(DialledPeer& peer,
                                                                      const Offer& offer) {
    Frame frame = frame::Offer{offer};
    if (!co_await send_frame(peer.channel.writer, std::move(frame))) co_return std::nullopt;
    std::optional<Frame> answer = co_await reply(peer.channel.reader);
    const auto* accept = answer ? std::get_if<frame::Accept>(&*answer) : nullptr;
    EXPECT_NE(accept, nullptr);
    if (accept == nullptr) co_return std::nullopt;
    co_return *accept;
  }
  // `data` as one message of file data.
  static asio::awaitable<bool> send_data(SecureWriter& w, Bytes data) {
    w.plaintext().clear();
    w.plaintext().push_back(2);
    w.plaintext().append(data);
    co_return (co_await write_noise_message(w)).ok();
  }
  // File `idx` of the transfer: "begin", `data` as one message, "done"
  // with `digest`. False when a send failed.
  static asio::awaitable<bool> send_file(SecureWriter& w, std::string tid, std::uint32_t idx,
                                         Bytes data, std::string digest) {
    Frame begin = frame::Begin{tid, idx, 0};
    if (!co_await send_frame(w, std::move(begin))) co_return false;
    if (!co_await send_data(w, data)) co_return false;
    Frame done = frame::Done{std::move(tid), idx, std::move(digest)};
    co_return (co_await send_frame(w, std::move(done))).ok();
  }
  // The same with `text` and its right digest; true when beta confirmed it.
  static asio::awaitable<bool> send_confirmed(DialledPeer& peer, std::string tid, std::uint32_t idx,
                                              const std::string& text) {
    const Bytes data(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!co_await send_file(peer.channel.writer, tid, idx, data, hex_encode(sha256(data)))) {
      co_return false;
    }
    std::optional<Frame> ok = co_await reply(peer.channel.reader);
    const std::optional<Frame> expected = Frame(frame::Ok{std::move(tid), idx});
    EXPECT_EQ(ok, expected);
    co_return ok == expected;
  }
  // Waits for beta's row of `tid` to reach `state`.
  asio::awaitable<bool> beta_reaches(const std::string& tid, TransferState state) {
    auto e =
        co_await next_event(*beta_events_, is_kind<Event::Transfer>([&](const Event::Transfer& t) {
          return t.transfer.tid == tid && t.transfer.state == state;
        }),
                            std::chrono::seconds(30));
    co_return e.has_value();
  }
};

}  // namespace wf::testing_support
