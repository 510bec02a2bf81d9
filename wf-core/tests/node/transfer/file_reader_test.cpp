// The reader ahead of the sending side of a transfer, with buffers small
// enough that a few bytes take several chunks.
#include "transfer/file_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "async/race.h"
#include "node/node_fixture.h"
#include "platform/unique_fd.h"
#include "store/atomic_file.h"
#include "store/ids_and_text.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using namespace testing_support;

Bytes bytes_of(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string text_of(Bytes b) { return std::string(b.begin(), b.end()); }

// What a reader gives from `chunk` on, taken as the sender takes it.
struct ReadAll {
  int part_chunks = 0;  // read back into the digest only
  std::vector<std::string> chunks;
  std::string last;    // "end", or the text of the error that ended it
  std::string digest;  // at the end
};

asio::awaitable<void> read_all(FileReader& reader, Result<Bytes> chunk, ReadAll& out) {
  while (chunk && reader.reading_back()) {
    std::optional<Result<bool>> read = co_await reader.read_back();
    CO_ASSERT_TRUE(read.has_value());
    if (!*read) {
      chunk = read->error();
    } else if (**read) {
      ++out.part_chunks;
    } else {
      co_await reader.read_ahead();
      std::optional<Result<Bytes>> first = co_await reader.next();
      CO_ASSERT_TRUE(first.has_value());
      chunk = std::move(*first);
    }
  }
  while (chunk && !chunk->empty()) {
    out.chunks.push_back(text_of(*chunk));
    co_await reader.read_ahead();
    std::optional<Result<Bytes>> next = co_await reader.next();
    CO_ASSERT_TRUE(next.has_value());
    chunk = std::move(*next);
  }
  out.last = chunk ? "end" : chunk.error().full_text();
  if (chunk) out.digest = reader.digest();
}

class FileReaderTest : public NodeTest {
 protected:
  testing::TempDir dir_;
};

// Chunks in order, and the digest of the whole file, the part before the
// offset included: the part is read back a chunk at a time, each told as
// it is read, and the chunks after it start at the offset. A file shorter
// than it was said to be ends early.
TEST_F(FileReaderTest, GivesTheChunksAfterTheOffsetAndTheDigestOfTheWholeFile) {
  struct Case {
    const char* name;
    std::string contents;
    std::uint64_t offset;
    std::uint64_t length;
    int part_chunks;
    std::vector<std::string> chunks;  // then "end", or the error's text
    std::string last;
  };
  const Case cases[] = {
      {"from the start", "abcdefghij", 0, 10, 0, {"abcd", "efgh", "ij"}, "end"},
      {"one chunk", "abc", 0, 3, 0, {"abc"}, "end"},
      {"after a part", "abcdefghij", 3, 7, 1, {"defg", "hij"}, "end"},
      {"after a part of two chunks", "abcdefghij", 6, 4, 2, {"ghij"}, "end"},
      {"nothing after the part", "abcdefghij", 10, 0, 3, {}, "end"},
      {"an empty file", "", 0, 0, 0, {}, "end"},
      {"shorter than said", "abcde", 0, 7, 0, {"abcd", "e"}, "the file ended early"},
      // Chunks of the part are told only once whole.
      {"shorter than its part", "abc", 5, 2, 0, {}, "the file ended early"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ / "sent";
    testing::write_bytes(path, c.contents);
    ReadAll got;
    run([&](RuntimeHandle) -> asio::awaitable<void> {
      FileReader reader(std::make_shared<FileBuffers>(2, 4), CancellationToken());
      std::optional<Result<Bytes>> chunk = co_await reader.open(path, c.offset, c.length);
      CO_ASSERT_TRUE(chunk.has_value());
      co_await read_all(reader, std::move(*chunk), got);
    });
    EXPECT_EQ(got.part_chunks, c.part_chunks) << c.name;
    EXPECT_EQ(got.chunks, c.chunks) << c.name;
    EXPECT_EQ(got.last, c.last) << c.name;
    if (got.last == "end") {
      EXPECT_EQ(got.digest, hex_encode(sha256(bytes_of(c.contents)))) << c.name;
    }
  }
}

// A read may give fewer bytes than asked for without the file ending (a
// file that grows while it is read here; some file systems do it too): the
// bytes after it still reach the digest, even in a file that fits in one
// chunk.
TEST_F(FileReaderTest, BytesAfterAShortReadStillReachTheDigest) {
  const std::string path = dir_ / "growing";
  testing::write_bytes(path, "ab");
  ReadAll got;
  run([&](RuntimeHandle) -> asio::awaitable<void> {
    FileReader reader(std::make_shared<FileBuffers>(2, 4), CancellationToken());
    std::optional<Result<Bytes>> chunk = co_await reader.open(path, 0, 4);
    CO_ASSERT_TRUE(chunk.has_value());
    const platform::UniqueFd more(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    EXPECT_TRUE(write_all(more.get(), "cd").ok());
    co_await read_all(reader, std::move(*chunk), got);
  });
  EXPECT_EQ(got.chunks, (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(got.last, "end");
  EXPECT_EQ(got.digest, hex_encode(sha256(bytes_of("abcd"))));
}

// A FIFO put in the place of a scanned file is refused at once, with or
// without a writer that never writes: neither the open nor a read waits.
TEST_F(FileReaderTest, AFifoInThePlaceOfTheFileIsRefusedWithoutWaiting) {
  for (const bool with_writer : {false, true}) {
    const std::string path = dir_ / (with_writer ? "written" : "unwritten");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    // Read and write: it opens at once, and writes nothing.
    platform::UniqueFd writer;
    if (with_writer) writer.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    std::optional<std::string> refusal;
    run([&](RuntimeHandle) -> asio::awaitable<void> {
      FileReader reader(std::make_shared<FileBuffers>(2, 4), CancellationToken());
      auto opened = co_await race(reader.open(path, 0, 4), Clock::now() + testing::kPatience);
      if (opened.finished() && opened.value() && !*opened.value()) {
        refusal = opened.value()->error().full_text();
      }
    });
    // A read that waits is let go, so that the test's runtime can end.
    if (!refusal) {
      const platform::UniqueFd other_end(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      writer.reset();
    }
    EXPECT_EQ(refusal, std::optional<std::string>("not a regular file")) << with_writer;
  }
}

TEST_F(FileReaderTest, AFileThatCannotBeOpenedGivesTheSystemsError) {
  run([&](RuntimeHandle) -> asio::awaitable<void> {
    FileReader reader(std::make_shared<FileBuffers>(2, 4), CancellationToken());
    std::optional<Result<Bytes>> chunk = co_await reader.open(dir_ / "missing", 0, 1);
    CO_ASSERT_TRUE(chunk.has_value() && !chunk->ok());
    EXPECT_EQ(chunk->error().kind(), ErrorKind::NotFound);
  });
}

}  // namespace
}  // namespace wf
