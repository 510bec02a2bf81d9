// What the receiver does on disk when a sender stops at an awkward moment or
// someone with access to the download folder changes it between two steps:
// links planted where received files go, a name taken between the naming
// pass and the move, a partial file that cannot be opened, a disk that
// fills up at the note of a move, and a receiver stopped between moving a
// file into place and logging it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "transfer/hand_sender.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// A folder item "t" with two files of five bytes.
Offer folder_offer(std::string tid) {
  Offer o;
  o.tid = std::move(tid);
  o.tops.push_back(OfferTop{"t", true});
  o.files = {OfferFile{"t/a.txt", 5}, OfferFile{"t/b.txt", 5}};
  o.total = 10;
  return o;
}

// The names in a folder, sorted; none when it cannot be listed.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

std::set<std::string> both_files() { return {"a.txt", "b.txt"}; }

// A file item "f.bin" and a folder item "t" holding "a.txt", five bytes each.
Offer file_and_folder_offer(std::string tid) {
  Offer o;
  o.tid = std::move(tid);
  o.tops = {OfferTop{"f.bin", false}, OfferTop{"t", true}};
  o.files = {OfferFile{"f.bin", 5}, OfferFile{"t/a.txt", 5}};
  o.total = 10;
  return o;
}

class ReceiveOnDisk : public HandSender {
 protected:
  fs::path resume_folder(const std::string& tid) const {
    return fs::path(download_) / ".wobblefern-partial" /
           (alpha_->identity.device_id.substr(0, 16) + "-" + tid);
  }
  // A folder outside the download folder, which links planted inside it
  // point to.
  fs::path outside() const {
    const fs::path path = fs::path(source_.path()) / "outside";
    fs::create_directories(path);
    return path;
  }

  // Sends file 0 of the transfer with five bytes and their digest; the
  // "error" that beta answers with, or nothing when another answer came.
  static asio::awaitable<std::optional<frame::Error>> file_refused(DialledPeer& peer,
                                                                   std::string tid) {
    const std::string text = "hello";
    const Bytes data(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!co_await send_file(peer.channel.writer, tid, 0, data, hex_encode(sha256(data)))) {
      co_return std::nullopt;
    }
    std::optional<Frame> answer = co_await reply(peer.channel.reader);
    const auto* error = answer ? std::get_if<frame::Error>(&*answer) : nullptr;
    if (error == nullptr) co_return std::nullopt;
    co_return *error;
  }

  // Sends file 0 of folder_offer(tid), then drops the connection: beta keeps
  // the transfer's resume folder for a later offer.
  asio::awaitable<bool> first_file_then_stop(const std::string& tid) {
    auto peer = co_await dial();
    if (!peer) co_return false;
    if (!co_await offer_accepted(*peer, folder_offer(tid))) co_return false;
    if (!co_await send_confirmed(*peer, tid, 0, "first")) co_return false;
    peer.reset();
    co_return co_await beta_reaches(tid, TransferState::Interrupted);
  }
};

// Someone renames a received folder away while the transfer is interrupted
// and puts a link to a folder elsewhere at its name. The resumed transfer
// does not write through the link: the item comes again, whole, under a new
// name.
TEST_F(ReceiveOnDisk, AResumedFolderReplacedByALinkArrivesAgainUnderANewName) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    const std::string tid = "t-relink";
    CO_ASSERT_TRUE(co_await first_file_then_stop(tid));
    const fs::path received = fs::path(download_) / local_name("t");
    fs::rename(received, fs::path(download_) / "moved-away");
    fs::create_directory_symlink(outside(), received);

    auto peer = co_await dial();
    CO_ASSERT_TRUE(peer);
    auto accept = co_await offer_accepted(*peer, folder_offer(tid));
    CO_ASSERT_TRUE(accept);
    EXPECT_TRUE(accept->skip.empty());
    EXPECT_TRUE(accept->resume.empty());
    if (accept->skip.empty()) CO_ASSERT_TRUE(co_await send_confirmed(*peer, tid, 0, "first"));
    CO_ASSERT_TRUE(co_await send_confirmed(*peer, tid, 1, "other"));
    auto rows = co_await rows_until_finished(*beta_events_, tid);
    CO_ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Done) << rows.back().error.value_or("");

    EXPECT_TRUE(names_in(outside()).empty());
    EXPECT_TRUE(fs::is_symlink(received));
    const fs::path renamed = fs::path(download_) / local_name("t__2");
    EXPECT_EQ(names_in(renamed), both_files());
    EXPECT_EQ(file_text(renamed / "a.txt"), "first");
    EXPECT_EQ(file_text(renamed / "b.txt"), "other");
    co_await stop_both();
  });
}

// A link planted at a folder inside a received folder, between the accept
// and the file's move, is not followed: the file is refused with the
// reason, and nothing lands where the link points.
TEST_F(ReceiveOnDisk, ALinkPlantedInsideAReceivedFolderIsNotFollowed) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    Offer o;
    o.tid = "t-inner-link";
    o.tops.push_back(OfferTop{"t", true});
    o.files = {OfferFile{"t/sub/x.txt", 5}};
    o.dirs = {"t/sub"};
    o.total = 5;
    auto peer = co_await dial();
    CO_ASSERT_TRUE(peer);
    CO_ASSERT_TRUE(co_await offer_accepted(*peer, o));
    const fs::path sub = fs::path(download_) / local_name("t") / "sub";
    fs::remove(sub);
    fs::create_directory_symlink(outside(), sub);

    const std::optional<frame::Error> error = co_await file_refused(*peer, o.tid);
    CO_ASSERT_TRUE(error);
    // The system's own error text follows.
    EXPECT_TRUE(error->message.starts_with("cannot save t/sub/x.txt: " + sub.string() +
                                           " is a symbolic link: "))
        << error->message;
    auto rows = co_await rows_until_finished(*beta_events_, o.tid);
    CO_ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Failed);
    EXPECT_TRUE(names_in(outside()).empty());
    co_await stop_both();
  });
}

// A name taken after the naming pass chose it, for a top-level file and for
// a file inside a received folder: the file that is there stays as it was
// and the received one lands beside it under the numbered name.
TEST_F(ReceiveOnDisk, ANameTakenAfterTheNamingPassIsNotReplaced) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    const Offer o = file_and_folder_offer("t-taken");
    auto peer = co_await dial();
    CO_ASSERT_TRUE(peer);
    CO_ASSERT_TRUE(co_await offer_accepted(*peer, o));
    const fs::path top = fs::path(download_) / local_name("f.bin");
    const fs::path inner = fs::path(download_) / local_name("t") / "a.txt";
    testing::write_bytes(top, "mine");
    testing::write_bytes(inner, "mine too");

    CO_ASSERT_TRUE(co_await send_confirmed(*peer, o.tid, 0, "first"));
    CO_ASSERT_TRUE(co_await send_confirmed(*peer, o.tid, 1, "other"));
    auto rows = co_await rows_until_finished(*beta_events_, o.tid);
    CO_ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Done);
    EXPECT_EQ(file_text(top), "mine");
    EXPECT_EQ(file_text(inner), "mine too");
    EXPECT_EQ(file_text(fs::path(download_) / local_name("f__2.bin")), "first");
    EXPECT_EQ(file_text(inner.parent_path() / "a__2.txt"), "other");
    co_await stop_both();
  });
}

// A link that points nowhere, planted at the names a received file and a
// received folder would take, takes those names: both arrive under the next
// free ones, and the links and the places they point to stay as they were.
TEST_F(ReceiveOnDisk, ADanglingLinkAtAReceivedNameTakesTheName) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    fs::create_directories(download_);
    const fs::path file_link = fs::path(download_) / local_name("f.bin");
    const fs::path folder_link = fs::path(download_) / local_name("t");
    fs::create_symlink(outside() / "file", file_link);
    fs::create_directory_symlink(outside() / "folder", folder_link);

    const Offer o = file_and_folder_offer("t-dangling");
    auto peer = co_await dial();
    CO_ASSERT_TRUE(peer);
    CO_ASSERT_TRUE(co_await offer_accepted(*peer, o));
    CO_ASSERT_TRUE(co_await send_confirmed(*peer, o.tid, 0, "first"));
    CO_ASSERT_TRUE(co_await send_confirmed(*peer, o.tid, 1, "other"));
    auto rows = co_await rows_until_finished(*beta_events_, o.tid);
    CO_ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Done) << rows.back().error.value_or("");

    EXPECT_EQ(file_text(fs::path(download_) / local_name("f__2.bin")), "first");
    EXPECT_EQ(file_text(fs::path(download_) / local_name("t__2") / "a.txt"), "other");
    EXPECT_EQ(fs::read_symlink(file_link), outside() / "file");
    EXPECT_EQ(fs::read_symlink(folder_link), outside() / "folder");
    EXPECT_TRUE(names_in(outside()).empty());
    co_await stop_both();
  });
}

// The partial file is opened at the file's "begin": one that cannot be
// opened ends the transfer there, before any of its data is sent. It is a
// failure of this device's storage, which the sender tries again later:
// the transfer is interrupted, not failed, and keeps its resume folder.
TEST_F(ReceiveOnDisk, APartialFileThatCannotBeOpenedEndsTheTransferAtItsBegin) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    const Offer o = one_file_offer("t-unopened", 5);
    auto peer = co_await dial();
    CO_ASSERT_TRUE(peer);
    CO_ASSERT_TRUE(co_await offer_accepted(*peer, o));
    fs::create_directory(resume_folder(o.tid) / "0.part");

    Frame begin = frame::Begin{o.tid, 0, 0};
    CO_ASSERT_TRUE(co_await send_frame(peer->channel.writer, std::move(begin)));
    auto rows = co_await rows_until_finished(*beta_events_, o.tid, 30s, is_stopped);
    CO_ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Interrupted);
    EXPECT_EQ(rows.back().error,
              std::optional<std::string>("cannot write file: File exists (os error 17)"));
    EXPECT_EQ(rows.back().done_bytes, 0u);
    EXPECT_TRUE(fs::exists(resume_folder(o.tid) / "meta.json"));
    co_await stop_both();
  });
}

// The disk fills up between a file's data and the note of its move (made
// here by putting the system's always-full device at the note's place, which
// needs root): a failure of this device's storage like a write that does not
// fit, so the sender is told to try again later and the transfer keeps its
// resume folder, instead of ending for good.
TEST_F(ReceiveOnDisk, AFullDiskAtTheNoteOfAMoveLeavesTheTransferToResume) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device file needs root";
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    const Offer o = one_file_offer("t-full-note", 5);
    auto peer = co_await dial();
    CO_ASSERT_TRUE(peer);
    CO_ASSERT_TRUE(co_await offer_accepted(*peer, o));
    const fs::path notes = resume_folder(o.tid) / "moves.log";
    CO_ASSERT_EQ(::mknod(notes.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);  // /dev/full

    const std::optional<frame::Error> error = co_await file_refused(*peer, o.tid);
    CO_ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kStorageErrorCode);
    EXPECT_TRUE(error->message.starts_with("cannot save f.bin: ")) << error->message;
    EXPECT_NE(error->message.find("No space left on device"), std::string::npos) << error->message;
    auto rows = co_await rows_until_finished(*beta_events_, o.tid, 30s, is_stopped);
    CO_ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Interrupted);
    EXPECT_TRUE(fs::exists(resume_folder(o.tid) / "meta.json"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(download_) / local_name("f.bin"))));
    co_await stop_both();
  });
}

// A file resumed by a "begin" with an offset: at that "begin" the first
// bytes of its partial file are read back into the digest and what lies
// beyond the offset is dropped; a partial file shorter than the offset ends
// the transfer there.
struct ResumedBeginCase {
  const char* name;
  const char* kept;      // what the first attempt left in the partial file
  std::uint64_t offset;  // of the second attempt's "begin"
  const char* rest;      // the data after it, up to the size of 10 bytes
  const char* error;     // the receiver's failure; none: the file arrives
};

class ResumedBegin : public ReceiveOnDisk,
                     public ::testing::WithParamInterface<ResumedBeginCase> {};

TEST_P(ResumedBegin, ReadsBackTheKeptBytesAtTheBegin) {
  const ResumedBeginCase c = GetParam();
  run([this, c](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    const Offer o = one_file_offer("t-resumed-begin", 10);
    {
      auto peer = co_await dial();
      CO_ASSERT_TRUE(peer);
      CO_ASSERT_TRUE(co_await offer_accepted(*peer, o));
      Frame begin = frame::Begin{o.tid, 0, 0};
      CO_ASSERT_TRUE(co_await send_frame(peer->channel.writer, std::move(begin)));
      const std::string kept = c.kept;
      CO_ASSERT_TRUE(co_await send_data(
          peer->channel.writer,
          Bytes(reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size())));
    }
    CO_ASSERT_TRUE(co_await beta_reaches(o.tid, TransferState::Interrupted));

    auto peer = co_await dial();
    CO_ASSERT_TRUE(peer);
    auto accept = co_await offer_accepted(*peer, o);
    CO_ASSERT_TRUE(accept);
    EXPECT_EQ(accept->resume,
              std::vector<ResumePoint>(1, ResumePoint{0, std::string(c.kept).size()}));
    Frame begin = frame::Begin{o.tid, 0, c.offset};
    CO_ASSERT_TRUE(co_await send_frame(peer->channel.writer, std::move(begin)));
    if (c.error != nullptr) {
      auto rows = co_await rows_until_finished(*beta_events_, o.tid, 30s, is_stopped);
      CO_ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.back().state, TransferState::Interrupted);
      EXPECT_EQ(rows.back().error, std::optional<std::string>(c.error));
      co_await stop_both();
      co_return;
    }
    const std::string whole = std::string(c.kept).substr(0, c.offset) + c.rest;
    const std::string rest = c.rest;
    CO_ASSERT_TRUE(
        co_await send_data(peer->channel.writer,
                           Bytes(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size())));
    const Bytes all(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size());
    Frame done = frame::Done{o.tid, 0, hex_encode(sha256(all))};
    CO_ASSERT_TRUE(co_await send_frame(peer->channel.writer, std::move(done)));
    std::optional<Frame> ok = co_await reply(peer->channel.reader);
    EXPECT_EQ(ok, std::optional<Frame>(frame::Ok{o.tid, 0}));
    auto rows = co_await rows_until_finished(*beta_events_, o.tid);
    CO_ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Done) << rows.back().error.value_or("");
    EXPECT_EQ(file_text(fs::path(download_) / local_name("f.bin")), whole);
    co_await stop_both();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, ResumedBegin,
    ::testing::Values(ResumedBeginCase{"DropsWhatLiesBeyondTheOffset", "0123456789", 4, "ABCDEF",
                                       nullptr},
                      ResumedBeginCase{"ContinuesAtTheEnd", "01234", 5, "ABCDE", nullptr},
                      ResumedBeginCase{"ShorterThanTheOffset", "0123", 10, "",
                                       "cannot write file: partial file is shorter than expected"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// The receiver stopped between moving file 0 into place and logging it in
// done.log, or an older receiver that logged it but noted no moves: the
// resumed offer skips the file that stands whole in its place, so it never
// arrives twice; one taken away meanwhile comes again.
struct StopCase {
  const char* name;
  bool logged;                      // done.log lists file 0
  bool noted;                       // moves.log notes its move
  bool in_place;                    // the moved file is still where it was put
  std::vector<std::uint32_t> skip;  // what the resumed offer's accept skips
};

class StoppedAfterAMove : public ReceiveOnDisk, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedAfterAMove, TheResumedTransferKeepsOneCopyOfEachFile) {
  const StopCase c = GetParam();
  run([this, c](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    const std::string tid = "t-stopped";
    CO_ASSERT_TRUE(co_await first_file_then_stop(tid));
    const fs::path received = fs::path(download_) / local_name("t");
    if (!c.logged) testing::write_bytes(resume_folder(tid) / "done.log", "");
    if (!c.noted) fs::remove(resume_folder(tid) / "moves.log");
    if (!c.in_place) fs::rename(received / "a.txt", fs::path(download_) / "taken.txt");

    auto peer = co_await dial();
    CO_ASSERT_TRUE(peer);
    auto accept = co_await offer_accepted(*peer, folder_offer(tid));
    CO_ASSERT_TRUE(accept);
    EXPECT_EQ(accept->skip, c.skip);
    if (accept->skip.empty()) CO_ASSERT_TRUE(co_await send_confirmed(*peer, tid, 0, "first"));
    CO_ASSERT_TRUE(co_await send_confirmed(*peer, tid, 1, "other"));
    auto rows = co_await rows_until_finished(*beta_events_, tid);
    CO_ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Done) << rows.back().error.value_or("");
    EXPECT_EQ(names_in(received), both_files());
    EXPECT_EQ(file_text(received / "a.txt"), "first");
    co_await stop_both();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, StoppedAfterAMove,
    ::testing::Values(StopCase{"MovedAndLogged", true, true, true, {0}},
                      StopCase{"MovedAndLoggedWithoutNotes", true, false, true, {0}},
                      StopCase{"MovedNotLogged", false, true, true, {0}},
                      StopCase{"MovedNotLoggedThenTakenAway", false, true, false, {}}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace wf
