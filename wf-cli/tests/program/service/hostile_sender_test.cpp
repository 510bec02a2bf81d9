// Hand-made senders that break the rules a sender keeps, against the real
// service program: names that try to leave the download folder or to be
// too long, names that are one name once normalised, offers beyond every
// bound, data that does not match the offer, a sender that stalls, links
// planted where received items land, transfers ended with reasons of
// megabytes, files ended with digests of megabytes, a chat message and an
// offer of megabytes of tiny values. Each case is refused or ends with a
// clear text; after each, nothing was written outside the download folder,
// the receiver's peak memory is below 64 MiB and a chat message still gets
// through.
//
// Two hundred senders stalled at once are the case of
// StalledTransfers.TwoHundredAtOnceKeepMemoryBoundedAndLetOthersThrough,
// which holds the same receiver to the same memory bound and has a real
// device's transfer and message get through meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "filenames/received_name.h"
#include "filenames/sanitize.h"
#include "ipc/server_msg.h"
#include "node/raw_peer.h"
#include "node/transfer_table.h"
#include "platform/process_status.h"
#include "service_programs.h"
#include "store/config.h"
#include "store/ids_and_text.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::call;
using testing::connect_when_ready;
using testing::status_kib;
using testing_support::RawPeer;
using testing_support::reply_as;

// How long the receiver waits on a silent sender: short, so that the stall
// case ends soon.
constexpr int kIdleSeconds = 3;
constexpr long kPeakBoundKib = 64 * 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

// The receiving service and where a case reaches it.
struct Receiver {
  RuntimeHandle rt;
  asio::ip::tcp::endpoint endpoint;
  IpcConnection& link;
  fs::path root;  // every folder of the test is in it
  fs::path data;
  fs::path downloads;
  fs::path outside;  // beside the download folder; planted links point here
};

// The name under which the receiver saves the hand-made sender's item
// `offered` today (the sender greets without a technical name).
std::string local_name(std::string_view offered) {
  return received_name(sanitize_technical_name(""), today_string(), sanitize_file_name(offered));
}

Bytes bytes_of(std::string_view text) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

struct Item {
  std::string rel;
  std::uint64_t size;
};

// An offer of `tops` (a trailing "/" makes a folder) and `files`, whose
// total is the sum of their sizes, wrapping as 64-bit numbers do.
Offer offer_of(std::string tid, const std::vector<std::string>& tops,
               const std::vector<Item>& files) {
  Offer o;
  o.tid = std::move(tid);
  for (const std::string& top : tops) {
    const bool dir = top.ends_with('/');
    o.tops.push_back(OfferTop{dir ? top.substr(0, top.size() - 1) : top, dir});
  }
  for (const Item& f : files) {
    o.files.push_back(OfferFile{f.rel, f.size});
    o.total += f.size;
  }
  return o;
}

// A sender for one transfer; `device` makes the device (the hostile one by
// default, any other number another device).
asio::awaitable<std::unique_ptr<RawPeer>> hostile_sender(Receiver& r, std::uint8_t device = 1) {
  auto peer = std::make_unique<RawPeer>(device, ConnectionKind::Transfer);
  if (!co_await peer->greet(r.rt, r.endpoint, "hostile")) co_return nullptr;
  co_return peer;
}

// The receiver's row of `tid` once it has stopped moving; nothing when it
// did not within a minute.
asio::awaitable<std::optional<TransferSnapshot>> stopped_row(Receiver& r, std::string tid) {
  co_return co_await testing::row_when(r.link.messages, std::move(tid), is_stopped);
}

asio::awaitable<bool> listed(Receiver& r, std::string tid) {
  Request hello = Request::Hello{};
  auto reply = co_await call(r.link.client, std::move(hello));
  const auto* snapshot = reply_as<Reply::Snapshot>(reply);
  EXPECT_NE(snapshot, nullptr);
  if (snapshot == nullptr) co_return false;
  for (const TransferSnapshot& t : snapshot->snapshot.transfers) {
    if (t.tid == tid) co_return true;
  }
  co_return false;
}

// The offer is answered with `expected` ("reject" or "error"), and the
// connection ends.
asio::awaitable<void> refused(Receiver& r, Offer offer, Frame expected) {
  std::unique_ptr<RawPeer> peer = co_await hostile_sender(r);
  CO_ASSERT_TRUE(peer);
  const std::optional<Frame> answer = co_await peer->offer(std::move(offer));
  EXPECT_EQ(answer, std::optional<Frame>(expected));
  EXPECT_TRUE(co_await peer->closed_within(30s));
}

// A bad offer: an "error" of code "bad-offer" with `text`, and nothing
// listed.
asio::awaitable<void> bad_offer(Receiver& r, Offer offer, std::string text) {
  const std::string tid = offer.tid;
  Frame expected = frame::Error{"bad-offer", std::move(text)};
  co_await refused(r, std::move(offer), std::move(expected));
  EXPECT_FALSE(co_await listed(r, tid));
}

// The offer, from `device`, is accepted and file i arrives with the text
// `contents[i]` (each text found nowhere else): the transfer ends done, and
// each text is in exactly one file under the download folder.
asio::awaitable<void> received(Receiver& r, Offer offer, std::vector<std::string> contents,
                               std::uint8_t device = 1) {
  std::unique_ptr<RawPeer> peer = co_await hostile_sender(r, device);
  CO_ASSERT_TRUE(peer);
  const std::string tid = offer.tid;
  const std::optional<Frame> answer = co_await peer->offer(offer);
  CO_ASSERT_TRUE(answer && std::holds_alternative<frame::Accept>(*answer));
  for (std::uint32_t i = 0; i < contents.size(); ++i) {
    CO_ASSERT_TRUE(co_await peer->begin(tid, i));
    CO_ASSERT_TRUE(co_await peer->data(bytes_of(contents[i])));
    CO_ASSERT_TRUE(co_await peer->done(tid, i, bytes_of(contents[i])));
    const std::optional<Frame> confirmed = co_await peer->next(30s);
    const auto* error = confirmed ? std::get_if<frame::Error>(&*confirmed) : nullptr;
    EXPECT_EQ(error, nullptr) << error->message;
    CO_ASSERT_EQ(confirmed, std::optional<Frame>(frame::Ok{tid, i}));
  }
  Frame complete = frame::Complete{tid};
  EXPECT_TRUE(co_await peer->send(std::move(complete)));
  const std::optional<TransferSnapshot> row = co_await stopped_row(r, tid);
  CO_ASSERT_TRUE(row);
  EXPECT_EQ(row->state, TransferState::Done) << row->error.value_or("");

  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(r.downloads)) {
    if (!e.is_symlink() && e.is_regular_file())
      found.push_back(testing::read_bytes(e.path().string()));
  }
  for (const std::string& text : contents) {
    EXPECT_EQ(std::count(found.begin(), found.end(), text), 1) << text;
  }
}

// The sender does `steps` after its offer was accepted; the receiver
// answers with a "protocol" error of `text`, and the row ends failed with
// the same text.
using Steps = std::function<asio::awaitable<bool>(RawPeer&, const std::string& tid)>;
asio::awaitable<void> ends_with(Receiver& r, Offer offer, Steps steps, std::string text) {
  std::unique_ptr<RawPeer> peer = co_await hostile_sender(r);
  CO_ASSERT_TRUE(peer);
  const std::string tid = offer.tid;
  const std::optional<Frame> answer = co_await peer->offer(std::move(offer));
  CO_ASSERT_TRUE(answer && std::holds_alternative<frame::Accept>(*answer));
  CO_ASSERT_TRUE(co_await steps(*peer, tid));
  const std::optional<Frame> error = co_await peer->next(30s);
  EXPECT_EQ(error, std::optional<Frame>(frame::Error{"protocol", text}));
  const std::optional<TransferSnapshot> row = co_await stopped_row(r, tid);
  CO_ASSERT_TRUE(row);
  EXPECT_EQ(row->state, TransferState::Failed);
  EXPECT_EQ(row->error, std::optional<std::string>(text));
}

// The text of an offer of `count` files, sent piece by piece as it is made
// for as long as the receiver reads it; true when the receiver stopped
// reading and closed the connection before the offer's end.
asio::awaitable<bool> stream_huge_offer(RawPeer& peer, std::string tid, std::uint64_t count) {
  // The text before and after the list of files, from the frame of an
  // offer of one file; the entries in between are made one by one.
  const std::string one = frame_to_json(frame::Offer{offer_of(tid, {"t/"}, {{"t/0", 1}})});
  const std::string entry = "{\"rel\":\"t/0\",\"size\":1}";
  const std::size_t at = one.find(entry);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no file entry in " << one;
    co_return false;
  }
  std::string piece = one.substr(0, at);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i > 0) piece += ',';
    piece += "{\"rel\":\"t/" + std::to_string(i) + "\",\"size\":1}";
    if (piece.size() >= kPieceSize - 64) {
      if (!co_await peer.send_piece(piece, false)) co_return true;
      piece.clear();
    }
  }
  piece += one.substr(at + entry.size());
  // The whole offer went out: the receiver took a frame beyond its bound.
  (void)co_await peer.send_piece(piece, true);
  co_return false;
}

// `text` as the pieces of one frame, each as large as a piece may be; false
// when a send failed.
asio::awaitable<bool> send_in_pieces(RawPeer& peer, const std::string& text) {
  for (std::size_t at = 0;; at += kPieceSize) {
    const std::string_view piece = std::string_view(text).substr(at, kPieceSize);
    const bool last = at + kPieceSize >= text.size();
    const bool sent = co_await peer.send_piece(piece, last);
    if (!sent) co_return false;
    if (last) co_return true;
  }
}

// A link that points nowhere and one to a folder outside, at the names two
// received folders would take, and a dangling one at a file's: each item
// lands under the next free name, and the links and what they point to stay
// as they were.
asio::awaitable<void> planted_links(Receiver& r, std::string tid) {
  const fs::path dangling = r.downloads / local_name("dangling");
  const fs::path linked = r.downloads / local_name("linked");
  const fs::path file = r.downloads / local_name("file.bin");
  const fs::path elsewhere = r.outside / "folder";
  fs::create_directory_symlink(r.outside / "nowhere", dangling);
  fs::create_directory_symlink(elsewhere, linked);
  fs::create_symlink(r.outside / "nothing", file);
  const Offer offer = offer_of(tid, {"dangling/", "linked/", "file.bin"},
                               {{"dangling/a.txt", 13}, {"linked/b.txt", 11}, {"file.bin", 9}});
  std::vector<std::string> contents = {"dangling link", "folder link", "file link"};
  co_await received(r, offer, std::move(contents));
  EXPECT_EQ(fs::read_symlink(dangling), r.outside / "nowhere");
  EXPECT_EQ(fs::read_symlink(linked), elsewhere);
  EXPECT_EQ(fs::read_symlink(file), r.outside / "nothing");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::exists(r.downloads / local_name("dangling__2") / "a.txt"));
  EXPECT_TRUE(fs::exists(r.downloads / local_name("linked__2") / "b.txt"));
  EXPECT_TRUE(fs::exists(r.downloads / local_name("file__2.bin")));
}

// A front end that connects now is greeted at once, with a snapshot of
// ordinary size.
asio::awaitable<void> new_front_end_greeted(Receiver& r) {
  auto fresh =
      co_await race(ipc_connect(r.rt, r.data.string(), ClientRole::Cli), testing::kPatience);
  CO_ASSERT_TRUE(fresh.finished());
  Result<IpcConnection>& connected = fresh.value();
  if (!connected) {
    ADD_FAILURE() << "a new front end was not greeted: " << connected.error().full_text();
    co_return;
  }
  // The line that answered its hello, as the service wrote it.
  std::string line;
  const Reply greeted = Reply::Snapshot{connected->snapshot};
  append_reply_line(line, 1, greeted);
  EXPECT_LT(line.size(), kMiB);
}

// After a case of frames of megabytes: a front end that connects now is
// greeted at once, and a small file from another device gets through.
asio::awaitable<void> still_whole(Receiver& r, std::string tid, std::string contents) {
  co_await new_front_end_greeted(r);
  Offer small = offer_of(tid + "-small", {"small.txt"}, {{"small.txt", contents.size()}});
  std::vector<std::string> arriving = {std::move(contents)};
  co_await received(r, std::move(small), std::move(arriving), 2);
}

// Ten transfers, each accepted and then canceled with a reason of 15 MiB (a
// frame the wire allows): each row keeps the reason's first 256 bytes, and
// a front end that connects afterwards is greeted with a snapshot of
// ordinary size.
asio::awaitable<void> long_cancel_reasons(Receiver& r, std::string tid) {
  const std::string reason(15 * kMiB, 'c');
  for (int i = 0; i < 10; ++i) {
    std::unique_ptr<RawPeer> peer = co_await hostile_sender(r);
    CO_ASSERT_TRUE(peer);
    const std::string id = tid + "-" + std::to_string(i);
    Offer offer = offer_of(id, {"canceled.bin"}, {{"canceled.bin", kMiB}});
    const std::optional<Frame> answer = co_await peer->offer(std::move(offer));
    CO_ASSERT_TRUE(answer && std::holds_alternative<frame::Accept>(*answer));
    Frame cancel = frame::Cancel{id, reason};
    CO_ASSERT_TRUE(co_await peer->send(std::move(cancel)));
    const std::optional<TransferSnapshot> row = co_await stopped_row(r, id);
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TransferState::Canceled);
    // The size first: a reason kept whole would fill the output.
    const std::string kept = row->error.value_or("");
    EXPECT_EQ(kept.size(), kMaxAnnouncedBytes);
    if (kept.size() == kMaxAnnouncedBytes) {
      EXPECT_EQ(kept, reason.substr(0, kMaxAnnouncedBytes));
    }
  }
  co_await new_front_end_greeted(r);
}

// A transfer of sixty one-byte files, each ended by a "done" whose digest is
// 15 MiB of hex digits, sent without waiting for any answer: the receiver
// ends the transfer at the first one, as the protocol error it is, keeping
// none of them.
asio::awaitable<void> long_digests(Receiver& r, std::string tid) {
  std::vector<Item> files;
  for (int i = 0; i < 60; ++i) files.push_back({"digests/" + std::to_string(i), 1});
  {
    std::unique_ptr<RawPeer> peer = co_await hostile_sender(r);
    CO_ASSERT_TRUE(peer);
    Offer offer = offer_of(tid, {"digests/"}, files);
    const std::optional<Frame> answer = co_await peer->offer(std::move(offer));
    CO_ASSERT_TRUE(answer && std::holds_alternative<frame::Accept>(*answer));
    // The text of each "done" frame is made once and sent piece by piece:
    // so the sender stays ahead of a receiver that reads each frame whole,
    // and one that kept the digests would keep all of them.
    const std::string digest(15 * kMiB, 'f');
    std::string done;
    for (std::uint32_t i = 0; i < files.size(); ++i) {
      // The receiver that ended the transfer closes the connection: the
      // sends after that fail.
      if (!co_await peer->begin(tid, i)) break;
      if (!co_await peer->data(bytes_of("d"))) break;
      done = "{\"t\":\"done\",\"tid\":\"" + tid + "\",\"idx\":" + std::to_string(i) +
             ",\"sha256\":\"" + digest + "\"}";
      if (!co_await send_in_pieces(*peer, done)) break;
    }
    const std::optional<TransferSnapshot> row = co_await stopped_row(r, tid);
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TransferState::Failed);
    EXPECT_EQ(row->error, std::optional<std::string>("checksum of digests/0 is not 64 hex digits"));
  }
  co_await still_whole(r, std::move(tid), "still comes");
}

// The text of one frame of about 15 MiB: `head`, then `unit` (a few bytes
// holding a value or two) again and again, then `tail`.
std::string frame_of_tiny_values(const std::string& head, std::string_view unit,
                                 std::string_view tail) {
  std::string text = head;
  text.reserve(15 * kMiB + unit.size() + tail.size() + 1);
  while (text.size() < 15 * kMiB) {
    if (text.size() > head.size()) text += ',';
    text += unit;
  }
  text += tail;
  return text;
}

// A chat message of 15 MiB whose unknown member is an array of zeros: far
// more values than a frame may hold. It is refused as a frame that does not
// read, unacknowledged, and its session ends.
asio::awaitable<void> chat_message_of_tiny_values(Receiver& r, std::string tid) {
  RawPeer chatty(3, ConnectionKind::Chat);
  CO_ASSERT_TRUE(co_await chatty.greet(r.rt, r.endpoint, "chatty"));
  const std::string text = frame_of_tiny_values(
      R"({"t":"msg","mid":")" + tid + R"(","text":"x","ts":1,"x":[)", "0", "]}");
  CO_ASSERT_TRUE(co_await send_in_pieces(chatty, text));
  EXPECT_EQ(co_await chatty.next(30s), std::nullopt);
  EXPECT_TRUE(co_await chatty.closed_within(30s));
  co_await still_whole(r, std::move(tid), "after the message");
}

// An offer of 15 MiB of tiny files, in the array form: refused as a frame
// that does not read, unanswered and unlisted, and its connection ends.
asio::awaitable<void> offer_of_tiny_values(Receiver& r, std::string tid) {
  std::unique_ptr<RawPeer> peer = co_await hostile_sender(r);
  CO_ASSERT_TRUE(peer);
  const std::string text =
      frame_of_tiny_values(R"(["offer",")" + tid + R"(",[["t",true]],[)", R"(["t",1])", "],[],0]");
  CO_ASSERT_TRUE(co_await send_in_pieces(*peer, text));
  EXPECT_EQ(co_await peer->next(30s), std::nullopt);
  EXPECT_TRUE(co_await peer->closed_within(30s));
  EXPECT_FALSE(co_await listed(r, tid));
  co_await still_whole(r, std::move(tid), "after the offer");
}

struct Case {
  std::string what;
  std::function<asio::awaitable<void>(Receiver&, std::string tid)> run;
};

std::vector<Case> cases() {
  const std::string nfc = "\xc3\xa9.txt";   // "é.txt" as one code point
  const std::string nfd = "e\xcc\x81.txt";  // the same with a combining accent
  return {
      {"\"..\" as an item name",
       [](Receiver& r, std::string tid) {
         return bad_offer(r, offer_of(tid, {".."}, {{"../x", 1}}), "illegal item name");
       }},
      {"\"..\" inside a folder",
       [](Receiver& r, std::string tid) {
         Offer o = offer_of(tid, {"dots/"},
                            {{"dots/../../escaped-dots.txt", 8}, {"dots/x/../../../y.txt", 9}});
         o.dirs = {"dots/../../made-dir"};
         return received(r, std::move(o), {"dots one", "dots two!"});
       }},
      {"an absolute item name",
       [](Receiver& r, std::string tid) {
         return bad_offer(r, offer_of(tid, {"/etc"}, {{"/etc/x", 1}}), "illegal item name");
       }},
      {"an absolute path inside an item",
       [](Receiver& r, std::string tid) {
         // Its first component is offered as an item: a receiver that took
         // the path as it is would write into the test's folder.
         const std::string absolute = (r.root / "escaped-absolute.txt").string();
         const std::string first = std::next(r.root.begin())->string();
         return received(r, offer_of(tid, {first + "/"}, {{absolute, 8}}), {"absolute"});
       }},
      {"backslashes in an item name",
       [](Receiver& r, std::string tid) {
         return bad_offer(r, offer_of(tid, {"..\\..\\bs.txt"}, {{"..\\..\\bs.txt", 1}}),
                          "illegal item name");
       }},
      {"backslashes inside an item",
       [](Receiver& r, std::string tid) {
         return received(r, offer_of(tid, {"bs/"}, {{"bs\\..\\..\\escaped-bs.txt", 10}}),
                         {"backslash!"});
       }},
      {"NUL in names",
       [](Receiver& r, std::string tid) {
         const std::string nul("n\0l.txt", 7);
         return received(r, offer_of(tid, {nul, "nd/"}, {{nul, 3}, {"nd/" + nul, 4}}),
                         {"nul", "nul2"});
       }},
      {"300-byte names",
       [](Receiver& r, std::string tid) {
         const std::string name = std::string(296, 'n') + ".txt";
         return received(r, offer_of(tid, {name, "long/"}, {{name, 4}, {"long/" + name, 5}}),
                         {"long", "long2"});
       }},
      {"a 5,000-byte item name",
       [](Receiver& r, std::string tid) {
         const std::string name(5000, 'n');
         return bad_offer(r, offer_of(tid, {name}, {{name, 1}}), "illegal item name");
       }},
      {"a 5,000-byte name inside an item",
       [](Receiver& r, std::string tid) {
         return bad_offer(r, offer_of(tid, {"f/"}, {{"f/" + std::string(5000, 'n'), 1}}),
                          "bad file path");
       }},
      {"names equal after normalisation",
       [nfc, nfd](Receiver& r, std::string tid) {
         return received(r,
                         offer_of(tid, {nfc, nfd, "norm/"},
                                  {{nfc, 3}, {nfd, 4}, {"norm/" + nfc, 6}, {"norm/" + nfd, 6}}),
                         {"nfc", "nfd!", "nfc in", "nfd in"});
       }},
      {"an offer of 10 million files",
       [](Receiver& r, std::string tid) -> asio::awaitable<void> {
         std::unique_ptr<RawPeer> peer = co_await hostile_sender(r);
         CO_ASSERT_TRUE(peer);
         // Its text is far beyond the bound of one frame: the receiver stops
         // reading at the bound and closes the connection.
         auto streamed = co_await race(stream_huge_offer(*peer, tid, 10'000'000), 120s);
         EXPECT_TRUE(streamed.finished() && streamed.value());
         EXPECT_FALSE(co_await listed(r, tid));
       }},
      {"an offer of 20,001 files",
       [](Receiver& r, std::string tid) {
         std::vector<Item> files;
         for (int i = 0; i <= 20000; ++i) files.push_back({"many/" + std::to_string(i), 1});
         return bad_offer(r, offer_of(tid, {"many/"}, files), "too many files");
       }},
      {"an offer of 2^63 bytes",
       [](Receiver& r, std::string tid) -> asio::awaitable<void> {
         const std::string reason = "not enough free disk space on the receiving device";
         Offer huge = offer_of(tid, {"huge.bin"}, {{"huge.bin", std::uint64_t{1} << 63}});
         Frame expected = frame::Reject{tid, reason};
         co_await refused(r, std::move(huge), std::move(expected));
         const std::optional<TransferSnapshot> row = co_await stopped_row(r, tid);
         CO_ASSERT_TRUE(row);
         EXPECT_EQ(row->state, TransferState::Rejected);
         EXPECT_EQ(row->error, std::optional<std::string>(reason));
       }},
      {"sizes that add up beyond 2^64",
       [](Receiver& r, std::string tid) {
         const std::uint64_t half = std::uint64_t{1} << 63;
         return bad_offer(r, offer_of(tid, {"a", "b"}, {{"a", half}, {"b", half}}),
                          "size overflow");
       }},
      {"data beyond the announced size",
       [](Receiver& r, std::string tid) {
         Steps steps = [](RawPeer& peer, const std::string& id) -> asio::awaitable<bool> {
           if (!co_await peer.begin(id, 0)) co_return false;
           co_return co_await peer.data(bytes_of("sixsix"));
         };
         return ends_with(r, offer_of(tid, {"beyond.bin"}, {{"beyond.bin", 5}}), steps,
                          "more data than the offered size");
       }},
      {"a wrong digest",
       [](Receiver& r, std::string tid) -> asio::awaitable<void> {
         Steps steps = [](RawPeer& peer, const std::string& id) -> asio::awaitable<bool> {
           if (!co_await peer.begin(id, 0)) co_return false;
           if (!co_await peer.data(bytes_of("hello"))) co_return false;
           co_return co_await peer.done(id, 0, bytes_of("world"));
         };
         Offer offer = offer_of(tid, {"digest.bin"}, {{"digest.bin", 5}});
         std::string text = "checksum mismatch for digest.bin";
         co_await ends_with(r, std::move(offer), std::move(steps), std::move(text));
         EXPECT_FALSE(fs::exists(fs::symlink_status(r.downloads / local_name("digest.bin"))));
       }},
      {"the same file begun twice",
       [](Receiver& r, std::string tid) {
         Steps steps = [](RawPeer& peer, const std::string& id) -> asio::awaitable<bool> {
           if (!co_await peer.begin(id, 0)) co_return false;
           if (!co_await peer.data(bytes_of("tw"))) co_return false;
           co_return co_await peer.begin(id, 0);
         };
         return ends_with(r, offer_of(tid, {"twice.bin"}, {{"twice.bin", 5}}), steps,
                          "unexpected file start");
       }},
      {"the same file begun again after it arrived",
       [](Receiver& r, std::string tid) {
         Steps steps = [](RawPeer& peer, const std::string& id) -> asio::awaitable<bool> {
           if (!co_await peer.begin(id, 0)) co_return false;
           if (!co_await peer.data(bytes_of("again"))) co_return false;
           if (!co_await peer.done(id, 0, bytes_of("again"))) co_return false;
           const std::optional<Frame> ok = co_await peer.next(30s);
           if (ok != std::optional<Frame>(frame::Ok{id, 0})) co_return false;
           co_return co_await peer.begin(id, 0);
         };
         return ends_with(r, offer_of(tid, {"a.bin", "b.bin"}, {{"a.bin", 5}, {"b.bin", 5}}), steps,
                          "unexpected file start");
       }},
      {"a stall in the middle",
       [](Receiver& r, std::string tid) -> asio::awaitable<void> {
         std::unique_ptr<RawPeer> peer = co_await hostile_sender(r);
         CO_ASSERT_TRUE(peer);
         Offer stalled = offer_of(tid, {"stall.bin"}, {{"stall.bin", 2 * kMiB}});
         const std::optional<Frame> answer = co_await peer->offer(std::move(stalled));
         CO_ASSERT_TRUE(answer && std::holds_alternative<frame::Accept>(*answer));
         const std::string first_mib(kMiB, 's');
         CO_ASSERT_TRUE(co_await peer->begin(tid, 0));
         CO_ASSERT_TRUE(co_await peer->data(bytes_of(first_mib)));
         const std::optional<TransferSnapshot> row = co_await stopped_row(r, tid);
         CO_ASSERT_TRUE(row);
         EXPECT_EQ(row->state, TransferState::Interrupted);
         EXPECT_EQ(row->error, std::optional<std::string>("the other side stopped responding"));
         EXPECT_TRUE(co_await peer->closed_within(30s));
       }},
      {"links planted where received items land", planted_links},
  };
}

// Every path under `root` but those inside `inside`, as text.
std::set<std::string> paths_outside(const fs::path& root, const std::vector<fs::path>& inside) {
  std::set<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    paths.insert(it->path().string());
    if (std::find(inside.begin(), inside.end(), it->path()) != inside.end())
      it.disable_recursion_pending();
  }
  return paths;
}

// A message from a device of the test's own is taken and acknowledged.
asio::awaitable<bool> chat_gets_through(Receiver& r, std::string mid) {
  RawPeer friendly(2, ConnectionKind::Chat);
  if (!co_await friendly.greet(r.rt, r.endpoint, "friendly")) co_return false;
  std::vector<Frame> message = {frame::Msg{mid, "still here", now_millis()}};
  const std::string acked = co_await friendly.send_then_ack(std::move(message));
  co_return acked == mid;
}

// Runs each case of `table` against one receiving service, whose idle
// limit is `idle_seconds` when given, and checks after each that nothing
// was written outside the download folder, that the service stays below its
// memory bound and that a chat message gets through.
void run_cases(const std::vector<Case>& table, std::optional<int> idle_seconds) {
  testing::TempDir root;
  const fs::path data = fs::path(root.path()) / "data";
  const fs::path downloads = fs::path(root.path()) / "downloads";
  const fs::path outside = fs::path(root.path()) / "outside";
  for (const fs::path& p : {data, downloads, outside, outside / "folder"}) fs::create_directory(p);
  Config config;
  config.display_name = config.technical_name = "beta";
  config.download_dir = downloads.string();
  config.auto_accept = true;
  config.start_at_login = false;
  config.check_for_updates = false;
  config.tcp_port = testing_support::free_port();
  ASSERT_TRUE(save_config(data.string(), config).ok());
  std::vector<testing::EnvChange> env = {{"WOBBLEFERN_DIR", data.string()},
                                         {"WF_NO_DISCOVERY", "1"}};
  if (idle_seconds) env.push_back({"WF_TRANSFER_IDLE_SECONDS", std::to_string(*idle_seconds)});
  testing::RunningProgram service = testing::start_program(WF_SERVICE_PROGRAM, {}, env);
  ASSERT_TRUE(service.started());

  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime.value()->handle();
    std::optional<IpcConnection> link = co_await connect_when_ready(rt, data.string());
    CO_ASSERT_TRUE(link);
    Receiver r{rt,     asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), config.tcp_port),
               *link,  root.path(),
               data,   downloads,
               outside};
    // The service writes its own files into its data folder.
    const std::vector<fs::path> written_inside = {data, downloads};
    const std::set<std::string> before = paths_outside(root.path(), written_inside);
    for (std::size_t i = 0; i < table.size(); ++i) {
      // The case's name goes to the output: a scoped trace cannot follow a
      // coroutine from thread to thread.
      const std::string& what = table[i].what;
      std::cout << "case " << i << ": " << what << std::endl;
      const std::string tid = "hostile-" + std::to_string(i);
      co_await table[i].run(r, tid);
      EXPECT_EQ(paths_outside(root.path(), written_inside), before) << what;
      const long peak_kib = status_kib(service.pid(), "VmHWM");
      EXPECT_GT(peak_kib, 0) << what;
      if (testing::kMemoryBoundsHold) {
        EXPECT_LT(peak_kib, kPeakBoundKib) << what;
      }
      std::string mid = "after-" + tid;
      const bool delivered = co_await chat_gets_through(r, std::move(mid));
      EXPECT_TRUE(delivered) << what;
    }
    std::cout << "receiver's peak memory: " << status_kib(service.pid(), "VmHWM") << " KiB\n";
  }());
  // Not a skip: the rest was checked, and a sanitizer report from the
  // service must still fail the test.
  if (!testing::kMemoryBoundsHold) std::cout << testing::kMemoryBoundsSkipped << "\n";
}

TEST(HostileSender, EveryCaseIsRefusedOrEndsClearlyAndLeavesTheReceiverWhole) {
  run_cases(cases(), kIdleSeconds);
}

// With the usual idle limit: a frame of 15 MiB must arrive whole within it,
// which a busy machine may not manage within the short one of the cases
// above.
TEST(HostileSender, LongReasonsToEndTransfersLeaveTheReceiverWhole) {
  const std::vector<Case> table = {
      {"ten transfers canceled with reasons of 15 MiB", long_cancel_reasons}};
  run_cases(table, std::nullopt);
}

// Also with the usual idle limit, for the same reason, and with a service of
// its own: its peak memory is this case's alone.
TEST(HostileSender, LongDigestsEndTheTransferAtOnceAndLeaveTheReceiverWhole) {
  const std::vector<Case> table = {
      {"sixty one-byte files each ended by a digest of 15 MiB", long_digests}};
  run_cases(table, std::nullopt);
}

// A frame from another device may hold only so many values: frames of 15
// MiB of tiny values, which decoded whole would take many times their size,
// are refused as they are read. With the usual idle limit, like the long
// reasons above.
TEST(HostileSender, FramesOfTinyValuesAreRefusedAndLeaveTheReceiverWhole) {
  const std::vector<Case> table = {
      {"a chat message of 15 MiB of zeros in an unknown member", chat_message_of_tiny_values},
      {"an offer of 15 MiB of tiny files", offer_of_tiny_values},
  };
  run_cases(table, std::nullopt);
}

}  // namespace
}  // namespace wf
