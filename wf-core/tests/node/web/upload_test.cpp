#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "filenames/received_name.h"
#include "transfer/space_claims.h"
#include "web/upload.h"
#include "web/web_fixture.h"

// The test program's own fsync and write stand in for the C library's, so
// that a test can see when an upload's data is synced, make the sync fail,
// slow the writes down or make them fail from some point of the file on.
// They act only on the data file of a browser upload while a test watches,
// and pass every other call through.
namespace {
std::atomic<bool> g_watch_sync{false};
std::atomic<bool> g_fail_sync{false};
std::atomic<bool> g_data_synced{false};
std::atomic<int> g_write_delay_ms{0};           // before each write of the data
std::atomic<long long> g_fail_writes_from{-1};  // a file offset; -1: none

bool is_upload_data(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  const std::string_view p(path, static_cast<std::size_t>(n));
  return p.find("/.wobblefern-partial/web-") != std::string_view::npos && p.ends_with("/data");
}
}  // namespace

extern "C" int fsync(int fd) {
  if (g_watch_sync && is_upload_data(fd)) {
    if (g_fail_sync) {
      errno = EIO;
      return -1;
    }
    // Slow enough that an answer sent before the sync would arrive first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int rc = static_cast<int>(::syscall(SYS_fsync, fd));
    g_data_synced = true;
    return rc;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" ssize_t write(int fd, const void* data, size_t n) {
  if ((g_write_delay_ms > 0 || g_fail_writes_from >= 0) && is_upload_data(fd)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_write_delay_ms.load()));
    if (g_fail_writes_from >= 0 && ::lseek(fd, 0, SEEK_CUR) >= g_fail_writes_from) {
      errno = ENOSPC;
      return -1;
    }
  }
  return ::syscall(SYS_write, fd, data, n);
}

namespace wf {
namespace {

using namespace testing_support;

// Bytes that differ at every position, so that a piece written twice, lost
// or out of order shows.
std::string numbered_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
  return out;
}

// Sets a watch of the upload's writes for one test.
struct WriteWatch {
  WriteWatch(int delay_ms, long long fail_from) {
    g_write_delay_ms = delay_ms;
    g_fail_writes_from = fail_from;
  }
  ~WriteWatch() {
    g_write_delay_ms = 0;
    g_fail_writes_from = -1;
  }
};

TEST(UploadDeviceKind, FirstMatchingWordWins) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "web_iphone"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "web_ipad"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8)", "web_android"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "web_windows"},
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0)", "web_chromebook"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)",
       "web_mac"},  // also an iPad's desktop site
      {"Mozilla/5.0 (X11; Linux x86_64) HeadlessChrome/156", "web_linux"},
      {"curl/7.88.1", "web"},
      {"", "web"},
  };
  for (const auto& [agent, kind] : cases) EXPECT_EQ(upload_device_kind(agent), kind) << agent;
}

TEST(UploadNameFromQuery, DecodesStripsAndSanitizes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"name=a.txt&size=5", "a.txt"},
      {"size=5", "file"},
      {"name=a%2Fb.txt", "b.txt"},
      {"name=..%5C..%5Cx.txt", "x.txt"},
      {"name=my+photo.jpg", "my photo.jpg"},
      {"name=%ZZ", "file"},                // does not decode: dropped
      {"name=a.txt&name=%ZZ", "a.txt"},    // the pair that decodes stays
      {"name=a.txt&name=b.txt", "b.txt"},  // a later pair replaces
      {"NAME=x.txt", "file"},
      {"n%61me=x.txt", "file"},
      {"name=", "_"},
      {"name=dir%2F", "_"},
      {"name=CON", "_CON"},
      {"name=a%3Ab%0A.txt", "a_b_.txt"},
      {"name", "file"},
  };
  for (const auto& [query, name] : cases) EXPECT_EQ(upload_name_from_query(query), name) << query;
}

TEST_F(WebServerTest, TheAnswerComesOnlyAfterTheDataIsSynced) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    g_data_synced = false;
    g_watch_sync = true;
    const std::string ok = co_await exchange(port_, upload_request("name=s.txt", "synced"));
    const bool synced_before_answer = g_data_synced;
    EXPECT_EQ(status_line(ok), "HTTP/1.1 200 OK");
    EXPECT_TRUE(synced_before_answer);

    // A sync that fails is a failed upload, never "sent".
    g_fail_sync = true;
    const std::string failed = co_await exchange(port_, upload_request("name=f.txt", "lost"));
    g_fail_sync = false;
    g_watch_sync = false;
    EXPECT_EQ(status_line(failed), "HTTP/1.1 500 Internal Server Error");
    EXPECT_TRUE(body_of(failed).starts_with("can't write the file: ")) << body_of(failed);
    EXPECT_EQ(names_in(downloads_.path()),
              std::vector<std::string>{"web__" + today_string() + "__s.txt"});
    EXPECT_FALSE(std::filesystem::exists(partial_dir()));
    co_await stop();
  });
}

TEST_F(WebServerTest, TooLargeForTheDiskIsRefusedBeforeAnyByte) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    const std::string head = "POST /" + code_ +
                             "/upload?name=huge.bin HTTP/1.1\r\nContent-Length: "
                             "18446744073709551615\r\n\r\nsome bytes";
    const std::string answer = co_await exchange(port_, head, true);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 507 Insufficient Storage");
    EXPECT_EQ(body_of(answer), "Not enough free disk space on the receiving device.");
    EXPECT_TRUE(node_->web.with([](const WebSession& s) { return s.state.uploads.empty(); }));
    co_await stop();
  });
}

// The room that accepted incoming transfers still have to fill is not the
// upload's to take.
TEST_F(WebServerTest, TheRoomTransfersStillNeedIsRefusedToAnUpload) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    // More than any disk holds (claimed without a look at the free space),
    // counted for a day without moving.
    auto claimed = node_->transfers.space_claims().claim(downloads_.path(), std::uint64_t{1} << 62,
                                                         0, std::nullopt, std::chrono::hours(24));
    CO_ASSERT_TRUE(claimed != nullptr);
    const std::string answer = co_await exchange(port_, upload_request("name=f.txt", "small"));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 507 Insufficient Storage");
    claimed.reset();
    const std::string later = co_await exchange(port_, upload_request("name=f.txt", "small"));
    EXPECT_EQ(status_line(later), "HTTP/1.1 200 OK");
    co_await stop();
  });
}

// A link that points nowhere takes its name: the upload is saved under the
// next free one, and nothing appears where the link points.
TEST_F(WebServerTest, ADanglingLinkAtTheUploadsNameTakesTheName) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    testing::TempDir elsewhere;
    const std::string target = elsewhere / "planted";
    const std::string link = download("web__" + today_string() + "__l.txt");
    CO_ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string answer = co_await exchange(port_, upload_request("name=l.txt", "landed"));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << body_of(answer);
    EXPECT_EQ(testing::read_bytes(download("web__" + today_string() + "__l__2.txt")), "landed");
    EXPECT_EQ(std::filesystem::read_symlink(link), target);
    EXPECT_TRUE(names_in(elsewhere.path()).empty());
    co_await stop();
  });
}

TEST_F(WebServerTest, StopWithCancelEndsARunningUpload) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    RawClient client(co_await asio::this_coro::executor);
    CO_ASSERT_TRUE(co_await client.connect(port_));
    co_await client.send("POST /" + code_ +
                         "/upload?name=big.bin HTTP/1.1\r\nContent-Length: 100\r\n\r\nfirst");
    CO_ASSERT_TRUE(co_await wait_until([&] {
      return node_->web.with([](const WebSession& s) {
        return !s.state.uploads.empty() && s.state.uploads[0].received == 5;
      });
    }));
    Request stop_request = Request::WebReceiveStop{true};
    EXPECT_TRUE(reply_as<Reply::Ok>(co_await handle_request(node_, stop_request)));
    // Marked at once, before the upload's task has seen the cancellation.
    EXPECT_EQ(node_->web.with([](const WebSession& s) { return s.state.uploads[0].state; }),
              UploadState::Canceled);
    const std::string answer = co_await client.read_all();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 409 Conflict");
    EXPECT_EQ(body_of(answer), "Canceled on the receiving device.");
    EXPECT_TRUE(names_in(downloads_.path()).empty());
    co_await stop();
  });
}

TEST_F(WebServerTest, StopWithoutCancelLetsTheUploadFinish) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    RawClient client(co_await asio::this_coro::executor);
    CO_ASSERT_TRUE(co_await client.connect(port_));
    co_await client.send("POST /" + code_ +
                         "/upload?name=d.txt HTTP/1.1\r\nContent-Length: 8\r\n\r\nhalf");
    CO_ASSERT_TRUE(co_await wait_until([&] {
      return node_->web.with([](const WebSession& s) { return s.running_uploads.size() == 1; });
    }));
    stop_web_receive(node_, false);
    EXPECT_TRUE(node_->web.with([](const WebSession& s) { return s.state.draining; }));
    // New connections are still served while draining.
    EXPECT_EQ(status_line(co_await exchange(port_, "GET /" + code_ + " HTTP/1.1\r\n\r\n")),
              "HTTP/1.1 200 OK");
    co_await client.send("done");
    EXPECT_EQ(status_line(co_await client.read_all()), "HTTP/1.1 200 OK");
    EXPECT_EQ(testing::read_bytes(download("web__" + today_string() + "__d.txt")), "halfdone");
    auto stopped =
        is_kind<Event::WebReceive>([](const Event::WebReceive& e) { return !e.state.running; });
    CO_ASSERT_TRUE(co_await next_event(*events_, stopped));
    const auto uploads = node_->web.with([](const WebSession& s) { return s.state.uploads; });
    CO_ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].state, UploadState::Done);
    EXPECT_EQ(uploads[0].received, 8u);
    EXPECT_EQ(uploads[0].path, download("web__" + today_string() + "__d.txt"));
    co_await stop();
  });
}

TEST_F(WebServerTest, ALargeBodyArrivesWholeWhenTheDiskIsSlowerThanTheBrowser) {
  // Several MiB sent in uneven pieces, more than the server holds at once,
  // with bytes beyond the length in the last piece; every write of the file
  // is slowed, so the server has to wait for the disk again and again.
  const std::string body = numbered_bytes(5 * 1024 * 1024 + 12345);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    WriteWatch slow(/*delay_ms=*/20, /*fail_from=*/-1);
    RawClient client(co_await asio::this_coro::executor);
    CO_ASSERT_TRUE(co_await client.connect(port_));
    const std::string head =
        "POST /" + code_ +
        "/upload?name=big.bin HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    // The first bytes come with the head.
    co_await client.send(head + body.substr(0, 1000));
    std::size_t at = 1000;
    for (std::size_t piece : {70001u, 300000u, 1u, 2000000u}) {
      co_await client.send(std::string_view(body).substr(at, piece));
      at += piece;
    }
    co_await client.send(body.substr(at) + "bytes beyond the length");
    const std::string answer = co_await client.read_all(std::chrono::seconds(30));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    const std::string saved = download("web__" + today_string() + "__big.bin");
    EXPECT_TRUE(testing::read_bytes(saved) == body) << "the saved file differs from the body sent";
    const auto uploads = node_->web.with([](const WebSession& s) { return s.state.uploads; });
    CO_ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].state, UploadState::Done);
    EXPECT_EQ(uploads[0].received, body.size());
    EXPECT_FALSE(std::filesystem::exists(partial_dir()));
    co_await stop();
  });
}

TEST_F(WebServerTest, AWriteThatFailsPartWayFailsTheUploadAndLeavesNothing) {
  // The file takes its first 256 KiB, then the disk is full.
  const std::string body = numbered_bytes(700 * 1024);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    WriteWatch full(/*delay_ms=*/0, /*fail_from=*/256 * 1024);
    const std::string answer = co_await exchange(port_, upload_request("name=full.bin", body));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 500 Internal Server Error");
    const std::string text = body_of(answer);
    EXPECT_TRUE(text.starts_with("can't write the file: ")) << text;
    const auto uploads = node_->web.with([](const WebSession& s) { return s.state.uploads; });
    CO_ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].state, UploadState::Failed);
    EXPECT_EQ(uploads[0].error, text);
    EXPECT_TRUE(names_in(downloads_.path()).empty());
    co_await stop();
  });
}

TEST_F(WebServerTest, TheReadDeadlineCountsEachPauseNotTheWholeUpload) {
  // Pauses of 1 s against a deadline of 3 s: four of them make an upload
  // longer than the deadline, which is fine; a pause as long as the
  // deadline, after some of the body came, ends the upload.
  struct Case {
    std::string what;
    int pieces_sent;  // of four, with a pause before each but the first
    std::string status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"four pieces, one pause each", 4, "HTTP/1.1 200 OK", ""},
      {"two pieces, then silence", 2, "HTTP/1.1 500 Internal Server Error",
       "the browser stopped sending"},
  };
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    WebServerLimits limits = short_limits();
    limits.body_read_timeout = std::chrono::seconds(3);
    CO_ASSERT_TRUE(co_await start_server(rt, limits));
    for (const Case& c : cases) {
      RawClient client(co_await asio::this_coro::executor);
      CO_ASSERT_TRUE(co_await client.connect(port_));
      const std::string name = "p" + std::to_string(c.pieces_sent) + ".txt";
      co_await client.send("POST /" + code_ + "/upload?name=" + name +
                           " HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
      for (int i = 0; i < c.pieces_sent; ++i) {
        if (i > 0) co_await sleep_for(std::chrono::seconds(1));
        co_await client.send(std::string(1, static_cast<char>('a' + i)));
      }
      const std::string answer = co_await client.read_all(std::chrono::seconds(30));
      EXPECT_EQ(status_line(answer), c.status) << c.what;
      if (!c.body.empty()) {
        EXPECT_EQ(body_of(answer), c.body) << c.what;
      }
    }
    EXPECT_EQ(testing::read_bytes(download("web__" + today_string() + "__p4.txt")), "abcd");
    const auto uploads = node_->web.with([](const WebSession& s) { return s.state.uploads; });
    CO_ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].state, UploadState::Failed);
    EXPECT_EQ(uploads[1].received, 2u);
    co_await stop();
  });
}

TEST_F(WebServerTest, ASilenceAfterWaitingForTheDiskStillMeetsTheReadDeadline) {
  // The disk takes 100 ms per 256 KiB, so the server spends the whole read
  // deadline (1.5 s) waiting for the disk, not for the browser; then the
  // browser falls silent short of its length.
  const std::string body = numbered_bytes(8 * 1024 * 1024);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    WriteWatch slow(/*delay_ms=*/100, /*fail_from=*/-1);
    RawClient client(co_await asio::this_coro::executor);
    CO_ASSERT_TRUE(co_await client.connect(port_));
    co_await client.send("POST /" + code_ + "/upload?name=s.bin HTTP/1.1\r\nContent-Length: " +
                         std::to_string(body.size() + 1) + "\r\n\r\n" + body);
    const std::string answer = co_await client.read_all(std::chrono::seconds(30));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(body_of(answer), "the browser stopped sending");
    EXPECT_TRUE(names_in(downloads_.path()).empty());
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
