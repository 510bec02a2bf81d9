// Two nodes on 127.0.0.1 send each other files: the whole road of a tree,
// consent, refusals, cancels from either side and a resumed outbox.
#include <gtest/gtest.h>

#include <cctype>

#include "filenames/received_name.h"

#include "node/device_settings.h"
#include "secure/sha256.h"
#include "store/ids_and_text.h"
#include "transfer/hand_sender.h"
#include "transfer/transfer_fixture.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// The states each side's row goes through, in order (built outside the
// coroutines: g++ 12 refuses a braced list in a coroutine frame).
std::vector<TransferState> sender_states() {
  // The whole list is compared, after states_of has dropped repeats that follow each other: rows
  // Active, Active, Done count as Active, Done. A state that comes back later would show twice and
  // fail the comparison.
  return {TransferState::Queued, TransferState::Connecting, TransferState::Waiting,
          TransferState::Active, TransferState::Done};
}
std::vector<TransferState> receiver_states() {
  // The receiver's row starts at Waiting even when beta accepts by its settings and nobody is
  // asked, as in the test below.
  return {TransferState::Waiting, TransferState::Active, TransferState::Done};
}

// Sends a folder and a single file in one transfer, then compares both sides' rows, the saved
// contents and the reported paths.
TEST_F(TransferPair, TreeArrivesWholeWithProgressInOrder) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    const fs::path tree = fs::path(source_.path()) / std::string("tree");
    write_test_file(tree / std::string("sub") / std::string("deep") / std::string("notes.txt"),
                    5000, 2);
    // Folders without files reach beta only if the offer names them by themselves. tree_of lists
    // "empty" and "empty/inner" with the content "/", so a lost one shows in the comparison.
    fs::create_directories(tree / std::string("empty") / std::string("inner"));
    write_test_file(tree / std::string("Ünïcödé ñame.txt"), 70000, 3);
    // Each "e" followed by the bytes cc 81 becomes one composed letter in normalization form C, so
    // beta saves this file under a name with other bytes than the source has.
    write_test_file(tree / std::string("e\xcc\x81te\xcc\x81.txt"), 10, 4);  // decomposed accents
    // A file without any data must still be created, and it counts in files_done.
    write_test_file(tree / std::string("zero.bin"), 0);
    write_test_file(tree / std::string("big.bin"), 64ull << 20, 5);
    const fs::path single = fs::path(source_.path()) / std::string("single.txt");
    write_test_file(single, 123, 6);

    // The order matters: beta's final row lists the two received paths in the order given here.
    const std::string tid = co_await send(tree.string(), single.string());
    CO_ASSERT_FALSE(tid.empty());
    auto sent = co_await rows_until_finished(*alpha_events_, tid);
    // Beta's rows are read after alpha has finished. That works because start_both subscribed both
    // receivers before the send, so the earlier events are still waiting here.
    auto received = co_await rows_until_finished(*beta_events_, tid);
    CO_ASSERT_FALSE(sent.empty());
    CO_ASSERT_FALSE(received.empty());
    EXPECT_EQ(states_of(sent), sender_states());
    EXPECT_EQ(states_of(received), receiver_states());
    // Five files from the tree and single.txt make six; the folders are not counted.
    EXPECT_EQ(received.back().files_done, 6u);
    // The sizes add up to 5000 + 70000 + 10 + 0 + 67108864 + 123 = 67183997 bytes, and beta must
    // have taken as many as alpha announced.
    EXPECT_EQ(received.back().done_bytes, sent.back().total_bytes);

    const fs::path got = fs::path(download_) / local_name("tree");
    // The source names are normalized for the comparison, while the received ones are read as they
    // stand on disk. Normalizing both would hide a name that was saved in decomposed form.
    EXPECT_EQ(tree_of(got, false), tree_of(tree, true));
    EXPECT_EQ(file_text(fs::path(download_) / local_name("single.txt")), file_text(single));
    std::vector<std::string> paths;
    paths.push_back(got.string());
    paths.push_back((fs::path(download_) / local_name("single.txt")).string());
    // One path for each thing sent, under its local name; the files inside the folder are not
    // listed one by one.
    EXPECT_EQ(received.back().paths, paths);
    // Nothing of the transfer is left behind, and the sender's job is gone.
    EXPECT_FALSE(fs::exists(fs::path(download_) / std::string(".wobblefern-partial")));
    EXPECT_FALSE(fs::exists(fs::path(alpha_dir_.path()) / std::string("outbox") / (tid + ".json")));
    // Stopping a node is a coroutine, so it has to happen here while the runtime still runs.
    // TearDown then just lets go of the pointers.
    co_await stop_both();
  });
}

// A name already in use in the download folder makes the new file take a numbered name, and the
// old file stays as it was.
TEST_F(TransferPair, ReceivedTopLevelFileNeverReplacesOne) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    const fs::path file = fs::path(source_.path()) / std::string("report.pdf");
    write_test_file(file, 100, 7);
    const fs::path taken = fs::path(download_) / local_name("report.pdf");
    // Ten bytes with seed 8 against a hundred with seed 7: the two files differ in length and
    // content, so an overwrite cannot go unnoticed. This call also creates the download folder if
    // it is not there yet.
    write_test_file(taken, 10, 8);
    const std::string before = file_text(taken);

    const std::string tid = co_await send(file.string());
    auto received = co_await rows_until_finished(*beta_events_, tid);
    CO_ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().state, TransferState::Done);
    EXPECT_EQ(file_text(taken), before);
    // The number goes before the extension, so report.pdf becomes report__2.pdf and keeps its
    // type.
    const fs::path numbered = fs::path(download_) / local_name("report__2.pdf");
    EXPECT_EQ(file_text(numbered), file_text(file));
    co_await stop_both();
  });
}

// One way an offer can be settled. The expected state and reason are checked on the rows of both
// nodes, not just on alpha's.
struct ConsentCase {
  const char* name;
  bool auto_accept;            // beta's setting
  FilePolicy policy;           // beta's policy for alpha
  std::optional<bool> answer;  // the user's answer; nothing: no answer (time-out)
  bool asked;                  // an offer event is expected
  TransferState sent_state;    // alpha's final state
  // The error text of both final rows; nothing means that the rows must carry no error.
  std::optional<std::string> reason;
};

class Consent : public TransferPair, public ::testing::WithParamInterface<ConsentCase> {
 protected:
  // Both values must be set before the base SetUp runs or the nodes start: auto_accept_ is written
  // into beta's config.json there, and consent_timeout_ is read by start_one.
  void SetUp() override {
    auto_accept_ = GetParam().auto_accept;
    // The case without an answer waits this time out in full, so it is far shorter than the
    // fixture's 60 seconds.
    consent_timeout_ = 1500ms;
    TransferPair::SetUp();
  }
};

TEST_P(Consent, AnswersAsThePolicyAndTheUserSay) {
  const ConsentCase c = GetParam();
  run([this, c](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    // Needs both nodes running, because the policy is stored under alpha's device id, and must
    // come before the send so that it applies to this offer.
    beta_takes_alphas_files(c.policy);
    const fs::path file = fs::path(source_.path()) / std::string("a.txt");
    write_test_file(file, 1000);
    // Offers and closings get receivers of their own, subscribed before the send. Waiting for them
    // then takes nothing from beta_events_, whose transfer rows are read further down.
    EventReceiver offers = beta_->subscribe();
    EventReceiver closes = beta_->subscribe();
    const std::string tid = co_await send(file.string());

    std::optional<Event> offer;
    // A case that expects no question does not wait here; that none came is checked after the
    // transfer has ended.
    if (c.asked) offer = co_await next_event(offers, is_kind<Event::Offer>());
    EXPECT_EQ(offer.has_value(), c.asked);
    if (offer) {
      const PendingOffer& p = std::get<Event::Offer>(offer->kind).offer;
      EXPECT_EQ(p.tid, tid);
      EXPECT_EQ(p.peer_id, alpha_->identity.device_id);
      EXPECT_EQ(p.label, "a.txt");
      EXPECT_EQ(p.total_bytes, 1000u);
      // Without an answer the test goes straight on to the rows, and beta's consent time-out
      // settles the offer.
      if (c.answer) {
        Request::Kind answer = Request::RespondOffer{tid, *c.answer};
        co_await request(beta_, std::move(answer));
      }
    }
    auto sent = co_await rows_until_finished(*alpha_events_, tid);
    auto received = co_await rows_until_finished(*beta_events_, tid);
    CO_ASSERT_FALSE(sent.empty());
    CO_ASSERT_FALSE(received.empty());
    EXPECT_EQ(sent.back().state, c.sent_state);
    EXPECT_EQ(sent.back().error, c.reason);
    EXPECT_EQ(received.back().state, c.sent_state);
    EXPECT_EQ(received.back().error, c.reason);
    if (!c.asked) {
      // By now the transfer is over, so an offer event raised for it would already be there and a
      // short wait is enough.
      EXPECT_FALSE(co_await next_event(offers, is_kind<Event::Offer>(), 100ms));
    }
    // Every offer that was asked is closed exactly once.
    int closed = 0;
    while (co_await next_event(closes, is_kind<Event::OfferClosed>(), 300ms)) ++closed;
    // The loop goes on until 300 ms pass without a closing, so a second one for the same offer
    // would be counted too. An offer that was settled without asking must not be closed at all.
    EXPECT_EQ(closed, c.asked ? 1 : 0);
    co_await stop_both();
  });
}

// The first four cases follow beta's setting and the last two override it: AlwaysAccept takes the
// file with auto_accept off, AlwaysAsk asks although it is on. The names become part of the test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Transfers, Consent,
    ::testing::Values(ConsentCase{"Accepted", false, FilePolicy::FollowSettings, true, true,
                                  TransferState::Done, std::nullopt},
                      ConsentCase{"Declined", false, FilePolicy::FollowSettings, false, true,
                                  TransferState::Rejected, "declined"},
                      ConsentCase{"TimedOut", false, FilePolicy::FollowSettings, std::nullopt, true,
                                  TransferState::Rejected, "timed out"},
                      ConsentCase{"AutoAccept", true, FilePolicy::FollowSettings, std::nullopt,
                                  false, TransferState::Done, std::nullopt},
                      ConsentCase{"AlwaysAccept", false, FilePolicy::AlwaysAccept, std::nullopt,
                                  false, TransferState::Done, std::nullopt},
                      ConsentCase{"AlwaysAskBeatsAutoAccept", true, FilePolicy::AlwaysAsk, true,
                                  true, TransferState::Done, std::nullopt}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Alpha sees an ordinary refusal, while beta shows its user neither a row nor a question.
TEST_F(TransferPair, BlockedDevicesOfferIsDeclinedUnlisted) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    // The flag is set after the two have met, so the offer travels over a working connection.
    // Beta's auto_accept is on in this fixture, which means that without the flag the file would
    // be taken.
    beta_->state.with(
        [&](Settings& s) { s.state.peers_seen[alpha_->identity.device_id].blocked = true; });
    const fs::path file = fs::path(source_.path()) / std::string("a.txt");
    write_test_file(file, 10);
    const std::string tid = co_await send(file.string());
    auto sent = co_await rows_until_finished(*alpha_events_, tid);
    CO_ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().state, TransferState::Rejected);
    // The same text as when a user declines, so alpha's row does not tell that it is blocked.
    EXPECT_EQ(sent.back().error, std::optional<std::string>("declined"));
    EXPECT_TRUE(transfer_views(*beta_).empty());
    // Waits for an offer event rather than for rows: no row is expected, and rows_until_finished
    // would sit out its full minute.
    EXPECT_FALSE(co_await next_event(*beta_events_, is_kind<Event::Offer>(), 200ms));
    co_await stop_both();
  });
}

// The test plays the sender itself and writes the frames by hand, which lets it send an offer with
// the id "bad id".
TEST_F(HandSender, BadOfferGetsOneErrorAndOneLogAndNothingListed) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    auto peer = co_await dial();
    CO_ASSERT_TRUE(peer);
    Frame offer = frame::Offer{one_file_offer("bad id", 3)};
    CO_ASSERT_TRUE(co_await send_frame(peer->channel.writer, std::move(offer)));
    auto answer = co_await reply(peer->channel.reader);
    CO_ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Frame(frame::Error{"bad-offer", "bad transfer id"}));
    auto log = co_await next_event(*beta_events_, is_kind<Event::Log>(), 5s);
    CO_ASSERT_TRUE(log);
    // The log names the peer by its display name and gives the same reason as the error frame.
    // Beta thus takes the hand-made connection for one from alpha.
    EXPECT_EQ(std::get<Event::Log>(log->kind).message,
              "Rejected a bad file offer from alpha: bad transfer id");
    EXPECT_TRUE(transfer_views(*beta_).empty());
    co_await stop_both();
  });
}

TEST_F(HandSender, WrongDigestFailsTheFileAndKeepsNoWrongFile) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    auto peer = co_await dial();
    CO_ASSERT_TRUE(peer);
    // Refers into peer, which therefore has to live as long as the writer is used.
    SecureWriter& w = peer->channel.writer;
    Frame offer = frame::Offer{one_file_offer("t-digest", 5)};
    CO_ASSERT_TRUE(co_await send_frame(w, std::move(offer)));
    auto accept = co_await reply(peer->channel.reader);
    CO_ASSERT_TRUE(accept && std::holds_alternative<frame::Accept>(*accept));
    const Bytes data(reinterpret_cast<const std::uint8_t*>("hello"), 5);
    // Sixty-four zeros have the form of a digest, so this passes the check of the form and fails
    // when compared with the digest of the data.
    CO_ASSERT_TRUE(co_await send_file(w, "t-digest", 0, data, std::string(64, '0')));

    auto answer = co_await reply(peer->channel.reader);
    CO_ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Frame(frame::Error{"protocol", "checksum mismatch for f.bin"}));
    auto received = co_await rows_until_finished(*beta_events_, "t-digest");
    CO_ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().state, TransferState::Failed);
    // The row carries the text that the sender was told in the error frame.
    EXPECT_EQ(received.back().error, std::optional<std::string>("checksum mismatch for f.bin"));
    // No file arrived, and no resume folder is kept for it.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(download_)) {
      left.push_back(e.path().filename().string());
    }
    // The partial folder itself stays, but empty: the listing goes down into subfolders, so a
    // leftover inside would add a second name.
    EXPECT_EQ(left, std::vector<std::string>(1, ".wobblefern-partial"));
    co_await stop_both();
  });
}

// A digest is taken only as 64 hex digits: any other text ends the
// transfer as a protocol error when its "done" comes, told to the sender
// and on the row, and no file is kept. One in upper case has the form; it
// is compared with the digest computed here, which is lower case.
TEST_F(HandSender, ADigestNotOf64HexDigitsEndsTheTransferAsAProtocolError) {
  // The length 5 leaves out the zero that ends the literal.
  const Bytes data(reinterpret_cast<const std::uint8_t*>("hello"), 5);
  const std::string right = hex_encode(sha256(data));
  std::string upper = right;
  // The digits stay and the letters a to f change case. The cast to unsigned char is needed
  // because toupper is undefined for negative values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string malformed = "checksum of f.bin is not 64 hex digits";
  // The field what goes into the failure messages; error is expected both in the frame to the
  // sender and on beta's row.
  struct Case {
    std::string what;
    std::string digest;
    std::string error;
  };
  // The lengths are 0, 63, 65, 64 with a "g" in front, 1048576, and 64 in upper case. The fifth
  // consists of valid hex digits, so its length alone is wrong; the last has the right form and
  // reaches the comparison.
  const std::vector<Case> cases = {
      {"empty", "", malformed},
      {"one digit short", right.substr(1), malformed},
      {"one digit more", right + "0", malformed},
      {"a letter that is no hex digit", "g" + right.substr(1), malformed},
      {"a mebibyte of hex digits", std::string(1 << 20, 'f'), malformed},
      {"the right digest in upper case", upper, "checksum mismatch for f.bin"},
  };
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      // The ids run from t-form-0 to t-form-5. A new id and a new connection for each case keep
      // the error that ended one transfer out of the next.
      const std::string tid = "t-form-" + std::to_string(i);
      auto peer = co_await dial();
      CO_ASSERT_TRUE(peer);
      const Offer offer = one_file_offer(tid, data.size());
      CO_ASSERT_TRUE(co_await offer_accepted(*peer, offer));
      // Size and data match the offer, which leaves the digest as the one thing that can fail.
      CO_ASSERT_TRUE(co_await send_file(peer->channel.writer, tid, 0, data, c.digest));

      const std::optional<Frame> answer = co_await reply(peer->channel.reader);
      // Compared as optionals, so a missing answer fails with a message instead of being
      // dereferenced.
      EXPECT_EQ(answer, std::optional<Frame>(frame::Error{"protocol", c.error}))
          << c.what << ": " << (answer ? frame_to_json(*answer) : "no answer");
      auto rows = co_await rows_until_finished(*beta_events_, tid);
      CO_ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.back().state, TransferState::Failed) << c.what;
      EXPECT_EQ(rows.back().error, std::optional<std::string>(c.error)) << c.what;
    }
    // No file arrived.
    for (const auto& e : fs::recursive_directory_iterator(download_)) {
      // Folders may be left over, such as the one for partial files; a regular file at any depth
      // may not.
      EXPECT_FALSE(e.is_regular_file()) << e.path();
    }
    co_await stop_both();
  });
}

// The paths of an offer are the sender's words: ones that climb with ".."
// (in either separator) still land inside the offered folder, and nothing
// is created beside the download folder or above it.
std::vector<OfferFile> climbing_files() {
  // Resolved plainly, the first two leave "t", then the download folder, and end beside it: t/a
  // and three steps up is the same place as t and two steps up. The third goes one folder higher
  // and is written with backslashes, which beta must treat as separators on every platform. Each
  // size is that of "hello".
  return {OfferFile{"t/../../wf-climb-1.txt", 5}, OfferFile{"t/a/../../../wf-climb-2.txt", 5},
          OfferFile{"t\\..\\..\\..\\wf-climb-3.txt", 5}};
}
// The second path holds nothing but "t" and climbs, so without the ".." parts it names the offered
// folder itself.
std::vector<std::string> climbing_dirs() { return {"t/../../wf-climb-dir", "t/../.."}; }

// What the climbing paths would have made beside the download folder or in
// the folders above it.
std::vector<std::string> climbed_out(const fs::path& download) {
  std::vector<std::string> found;
  // Looks in the download folder first and then in each folder above it: for /tmp/x/downloads
  // these are downloads, /tmp/x and /tmp. The loop ends at the root, which has no relative part.
  for (fs::path above = download; above.has_relative_path() && above != above.parent_path();
       above = above.parent_path()) {
    for (const char* name :
         {"wf-climb-1.txt", "wf-climb-2.txt", "wf-climb-3.txt", "wf-climb-dir"}) {
      // The full path is kept, so a failed comparison shows where the file came out.
      if (fs::exists(above / name)) found.push_back((above / name).string());
    }
  }
  return found;
}

TEST_F(HandSender, ClimbingPathsStayInsideTheOfferedFolder) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    auto peer = co_await dial();
    CO_ASSERT_TRUE(peer);
    SecureWriter& w = peer->channel.writer;
    Offer o;
    o.tid = "t-climb";
    o.tops.push_back(OfferTop{"t", true});
    o.files = climbing_files();
    o.dirs = climbing_dirs();
    // Three files of 5 bytes each.
    o.total = 15;
    Frame offer = frame::Offer{o};
    CO_ASSERT_TRUE(co_await send_frame(w, std::move(offer)));
    auto accept = co_await reply(peer->channel.reader);
    CO_ASSERT_TRUE(accept && std::holds_alternative<frame::Accept>(*accept));
    const Bytes data(reinterpret_cast<const std::uint8_t*>("hello"), 5);
    // The index is the file's place in the offer, and beta's Ok repeats it. Each Ok is awaited
    // before the next file is sent, so a refused path is noticed at its own file.
    for (std::uint32_t idx = 0; idx < o.files.size(); ++idx) {
      CO_ASSERT_TRUE(co_await send_file(w, o.tid, idx, data, hex_encode(sha256(data))));
      auto ok = co_await reply(peer->channel.reader);
      CO_ASSERT_TRUE(ok);
      EXPECT_EQ(*ok, Frame(frame::Ok{o.tid, idx}));
    }
    Frame complete = frame::Complete{o.tid};
    // The Oks cover single files; the row reaches Done after this frame has closed the whole
    // transfer.
    CO_ASSERT_TRUE(co_await send_frame(w, std::move(complete)));
    auto rows = co_await rows_until_finished(*beta_events_, o.tid);
    CO_ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Done);

    const fs::path folder = fs::path(download_) / local_name("t");
    EXPECT_EQ(file_text(folder / "wf-climb-1.txt"), "hello");
    // The climbing parts are dropped, not resolved: t/a/../../../wf-climb-2.txt keeps its "a" and
    // becomes t/a/wf-climb-2.txt. Resolving would have removed "a" as well.
    EXPECT_EQ(file_text(folder / "a" / "wf-climb-2.txt"), "hello");
    EXPECT_EQ(file_text(folder / "wf-climb-3.txt"), "hello");
    EXPECT_TRUE(fs::is_directory(folder / "wf-climb-dir"));
    EXPECT_EQ(climbed_out(download_), std::vector<std::string>{});
    co_await stop_both();
  });
}

// A file is finished on the pool while the next ones arrive; a second
// start of it meanwhile must not touch its partial file. Whether the
// receiver has saved it yet or not, the start is refused and the saved
// file is the verified one.
TEST_F(HandSender, AFileStartedAgainAfterItsEndIsRefused) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    auto peer = co_await dial();
    CO_ASSERT_TRUE(peer);
    SecureWriter& w = peer->channel.writer;
    Offer o;
    o.tid = "t-again";
    o.tops.push_back(OfferTop{"t", true});
    // The second file is never sent, so the transfer is still open when file 0 is started again.
    o.files = {OfferFile{"t/a.txt", 5}, OfferFile{"t/b.txt", 5}};
    o.total = 10;
    Frame offer = frame::Offer{o};
    CO_ASSERT_TRUE(co_await send_frame(w, std::move(offer)));
    auto accept = co_await reply(peer->channel.reader);
    CO_ASSERT_TRUE(accept && std::holds_alternative<frame::Accept>(*accept));
    const Bytes data(reinterpret_cast<const std::uint8_t*>("hello"), 5);
    CO_ASSERT_TRUE(co_await send_file(w, o.tid, 0, data, hex_encode(sha256(data))));
    // Same length and a correct digest of its own, so nothing but the repeated start can be
    // refused, and "world" on disk would betray a replaced file. The result of this send is
    // ignored because beta may end the transfer while it is still going on.
    const Bytes other(reinterpret_cast<const std::uint8_t*>("world"), 5);
    (void)co_await send_file(w, o.tid, 0, other, hex_encode(sha256(other)));

    std::optional<Frame> answer = co_await reply(peer->channel.reader);
    // Two orders are right: Ok and then the error if the first file was saved in time, or the
    // error at once. One Ok is therefore skipped if it comes.
    if (answer == Frame(frame::Ok{o.tid, 0})) answer = co_await reply(peer->channel.reader);
    CO_ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Frame(frame::Error{"protocol", "unexpected file start"}));
    auto rows = co_await rows_until_finished(*beta_events_, o.tid);
    CO_ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Failed);
    // The transfer failed, yet the file that had been verified before stays saved.
    EXPECT_EQ(file_text(fs::path(download_) / local_name("t") / "a.txt"), "hello");
    co_await stop_both();
  });
}

// Each side words the end from its own view: the one that cancels reads "canceled", the other
// reads who did it.
struct CancelCase {
  const char* name;
  bool by_sender;
  const char* sender_text;
  const char* receiver_text;
};

// Beta's auto_accept stays on as in the base fixture, so the data starts to move without an
// answer.
class CancelMidway : public TransferPair, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelMidway, EndsBothSidesCanceled) {
  const CancelCase c = GetParam();
  run([this, c](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    const fs::path file = fs::path(source_.path()) / std::string("big.bin");
    // 512 MiB keep the transfer busy long enough for the cancel to arrive before the end; the
    // check on done_bytes below depends on that.
    write_test_file(file, 512ull << 20);
    const std::string tid = co_await send(file.string());
    // Cancel once data moves.
    auto moving =
        co_await next_event(*beta_events_, is_kind<Event::Transfer>([&](const Event::Transfer& t) {
          // Bytes received mean that the offer was accepted and the file is under way, so the
          // cancel does not hit a transfer that is still waiting.
          return t.transfer.tid == tid && t.transfer.done_bytes > 0;
        }));
    CO_ASSERT_TRUE(moving);
    Request::Kind cancel = Request::CancelTransfer{tid};
    co_await request(c.by_sender ? alpha_ : beta_, std::move(cancel));
    auto sent = co_await rows_until_finished(*alpha_events_, tid);
    auto received = co_await rows_until_finished(*beta_events_, tid);
    CO_ASSERT_FALSE(sent.empty());
    CO_ASSERT_FALSE(received.empty());
    EXPECT_EQ(sent.back().state, TransferState::Canceled);
    EXPECT_EQ(sent.back().error, std::optional<std::string>(c.sender_text));
    EXPECT_EQ(received.back().state, TransferState::Canceled);
    EXPECT_EQ(received.back().error, std::optional<std::string>(c.receiver_text));
    EXPECT_LT(received.back().done_bytes, 512ull << 20);
    // A canceled transfer takes its partial folder with it, unlike the failed one in
    // WrongDigestFailsTheFileAndKeepsNoWrongFile, which leaves the folder empty.
    EXPECT_FALSE(fs::exists(fs::path(download_) / std::string(".wobblefern-partial")));
    // With a job file left here, a restarted alpha would take the transfer up again, as the next
    // test shows.
    EXPECT_FALSE(fs::exists(fs::path(alpha_dir_.path()) / std::string("outbox") / (tid + ".json")));
    co_await stop_both();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, CancelMidway,
    ::testing::Values(CancelCase{"BySender", true, "canceled", "canceled by sender"},
                      CancelCase{"ByReceiver", false, "canceled by receiver", "canceled"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// A file sent while beta is away is kept as a job on disk, and it arrives after both nodes have
// been started anew.
TEST_F(TransferPair, OutboxJobSurvivesTheSendersRestart) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    co_await stop_node(beta_);
    // With beta_ empty, stop_both skips it if the test ends early. The send below still works,
    // since it uses beta_id_, saved by start_both.
    beta_.reset();
    const fs::path file = fs::path(source_.path()) / std::string("later.txt");
    write_test_file(file, 4000, 9);
    const std::string tid = co_await send(file.string());
    auto interrupted =
        co_await next_event(*alpha_events_, is_kind<Event::Transfer>([&](const Event::Transfer& t) {
          // Interrupted is waited for by itself: the attempt has failed but the transfer is not
          // over.
          return t.transfer.tid == tid && t.transfer.state == TransferState::Interrupted;
        }));
    CO_ASSERT_TRUE(interrupted);
    co_await stop_node(alpha_);
    alpha_.reset();
    // Checked after alpha has stopped, so a job removed during shutdown would be noticed.
    EXPECT_TRUE(fs::exists(fs::path(alpha_dir_.path()) / std::string("outbox") / (tid + ".json")));

    // Both start from their old folders, so they find the same config and ports, and alpha finds
    // its outbox.
    beta_ = co_await start_one(rt, beta_dir_.path());
    alpha_ = co_await start_one(rt, alpha_dir_.path());
    CO_ASSERT_TRUE(alpha_ && beta_);
    // Replaces the receivers of the stopped nodes. This comes before the two meet, so that the
    // rows of the new attempt are not missed.
    alpha_events_.emplace(alpha_->subscribe());
    beta_events_.emplace(beta_->subscribe());
    // Listed again as interrupted; meeting beta starts the next attempt.
    const auto views = transfer_views(*alpha_);
    // Must stop the test on failure, because the next line reads the first element.
    CO_ASSERT_EQ(views.size(), 1u);
    // The job keeps its id over the restart, which is why the rows below can be found under the
    // old tid.
    EXPECT_EQ(views[0].tid, tid);
    CO_ASSERT_TRUE(co_await connect_peer(loopback(*beta_), alpha_, beta_->identity.device_id));
    auto sent = co_await rows_until_finished(*alpha_events_, tid);
    CO_ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().state, TransferState::Done);
    EXPECT_EQ(file_text(fs::path(download_) / local_name("later.txt")), file_text(file));
    co_await stop_both();
  });
}

}  // namespace
}  // namespace wf
