// The writer behind the receiving side of a transfer and the browser
// upload, with buffers small enough that a few bytes take it round its
// ring many times.
#include "transfer/file_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "node/node_fixture.h"
#include "store/atomic_file.h"
#include "store/ids_and_text.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using namespace testing_support;

Bytes bytes_of(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::shared_ptr<HashedFile> open_for_writing(const std::string& path) {
  Result<int> fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_TRUE(fd.ok());
  return std::make_shared<HashedFile>(platform::UniqueFd(fd.ok() ? *fd : -1));
}

// Puts `text` in through reserve(), room() and took(), `step` bytes at a
// time, as the upload reads its body.
asio::awaitable<Status> read_in(FileWriter& writer, std::string_view text, std::size_t step) {
  while (!text.empty()) {
    WF_CO_TRY(co_await writer.reserve(1));
    const std::span<std::uint8_t> room = writer.room();
    const std::size_t n = std::min({room.size(), text.size(), step});
    std::memcpy(room.data(), text.data(), n);
    writer.took(n);
    text.remove_prefix(n);
  }
  co_return Status();
}

class FileWriterTest : public NodeTest {
 protected:
  testing::TempDir dir_;
};

TEST_F(FileWriterTest, EveryByteReachesTheFileAndTheDigestInOrder) {
  struct Case {
    const char* name;
    std::size_t buffers;
    std::size_t size;
    std::vector<std::string> appended;  // then, read in 3 bytes at a time:
    std::string read;
    FileWriter::Digest digest;
  };
  const Case cases[] = {
      {"pieces that fit and pieces that spill over",
       2,
       5,
       {"ab", "cde", "f", "ghijk", "l", "mnopqrstuvwxyz0123"},
       "",
       FileWriter::Digest::Feed},
      {"reads into the room left, round a ring of three",
       3,
       4,
       {},
       "the quick brown fox",
       FileWriter::Digest::Feed},
      {"both, without the digest", 2, 4, {"abc", "de"}, "fghijklmnop", FileWriter::Digest::Skip},
      {"nothing at all", 2, 4, {}, "", FileWriter::Digest::Feed},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ / "data";
    std::string all;
    for (const std::string& piece : c.appended) all += piece;
    all += c.read;
    std::shared_ptr<HashedFile> file = open_for_writing(path);
    run([&](RuntimeHandle) -> asio::awaitable<void> {
      FileWriter writer(file, std::make_shared<FileBuffers>(c.buffers, c.size), c.digest);
      co_await writer.start();
      for (const std::string& piece : c.appended) {
        EXPECT_TRUE((co_await writer.append(bytes_of(piece))).ok()) << c.name;
      }
      EXPECT_TRUE((co_await read_in(writer, c.read, 3)).ok()) << c.name;
      EXPECT_TRUE((co_await writer.flush()).ok()) << c.name;
    });
    EXPECT_EQ(testing::read_bytes(path), all) << c.name;
    const std::string hashed = c.digest == FileWriter::Digest::Feed ? all : "";
    EXPECT_EQ(file->digest(), hex_encode(sha256(bytes_of(hashed)))) << c.name;
  }
}

// A piece that fits in one buffer is never split: a buffer without the room
// for it goes to the file first, and what the filling buffer holds is left
// to the caller after settle().
TEST_F(FileWriterTest, APieceThatFitsStaysWholeInOneBuffer) {
  const std::string path = dir_ / "data";
  std::shared_ptr<HashedFile> file = open_for_writing(path);
  std::string rest;
  run([&](RuntimeHandle) -> asio::awaitable<void> {
    FileWriter writer(file, std::make_shared<FileBuffers>(2, 8), FileWriter::Digest::Feed);
    co_await writer.start();
    for (std::string_view piece : {"abcde", "fgh", "ijklm", "no"}) {
      EXPECT_TRUE((co_await writer.append(bytes_of(piece))).ok());
    }
    EXPECT_TRUE((co_await writer.settle()).ok());
    const Bytes held = writer.buffered();
    rest.assign(held.begin(), held.end());
  });
  EXPECT_EQ(testing::read_bytes(path), "abcdefgh");
  EXPECT_EQ(rest, "ijklmno");
}

// A full disk: the failure comes back from a later call, whichever, and
// from the flush at the end.
TEST_F(FileWriterTest, AFailedWriteIsGivenByTheCallsAfterIt) {
  Result<int> fd = open_file("/dev/full", O_WRONLY);
  ASSERT_TRUE(fd.ok()) << fd.error().full_text();
  auto file = std::make_shared<HashedFile>(platform::UniqueFd(*fd));
  run([&](RuntimeHandle) -> asio::awaitable<void> {
    FileWriter writer(file, std::make_shared<FileBuffers>(2, 4), FileWriter::Digest::Feed);
    co_await writer.start();
    std::optional<Error> failure;
    for (int i = 0; i < 8 && !failure; ++i) {
      Status st = co_await writer.append(bytes_of("abcd"));
      if (!st) failure = st.error();
    }
    CO_ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->os_code(), ENOSPC) << failure->full_text();
    Status flushed = co_await writer.flush();
    CO_ASSERT_TRUE(!flushed.ok());
    EXPECT_EQ(flushed.error().os_code(), ENOSPC);
  });
}

// The writer may go while its job still writes: the job holds the file and
// the buffers, and writes what was handed over.
TEST_F(FileWriterTest, TheJobFinishesWhatWasHandedOverAfterTheWriterWent) {
  const std::string path = dir_ / "data";
  std::shared_ptr<HashedFile> file = open_for_writing(path);
  run([&](RuntimeHandle) -> asio::awaitable<void> {
    {
      auto buffers = std::make_shared<FileBuffers>(2, 4);
      FileWriter writer(file, buffers, FileWriter::Digest::Feed);
      co_await writer.start();
      EXPECT_TRUE((co_await writer.append(bytes_of("abcd"))).ok());
      EXPECT_TRUE((co_await writer.append(bytes_of("efgh"))).ok());  // "abcd" goes
    }
    // The jobs let go of the file once they are done.
    EXPECT_TRUE(
        co_await wait_until([&] { return file.use_count() == 1; }, std::chrono::seconds(60)));
  });
  EXPECT_EQ(testing::read_bytes(path), "abcd");
}

}  // namespace
}  // namespace wf
