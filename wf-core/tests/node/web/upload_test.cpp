#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "filenames/received_name.h"
#include "transfer/space_claims.h"
#include "web/upload.h"
#include "web/web_fixture.h"

// The test program's own fsync stands in for the C library's, so that a
// test can see when an upload's data is synced and make the sync fail. It
// acts only on the data file of a browser upload while a test watches, and
// passes every other call through.
namespace {
std::atomic<bool> g_watch_sync{false};
std::atomic<bool> g_fail_sync{false};
std::atomic<bool> g_data_synced{false};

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

namespace wf {
namespace {

using namespace testing_support;

TEST(UploadDeviceKind, FirstMatchingWordWins) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "web_iphone"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "web_ipad"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8)", "web_android"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "web_windows"},
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0)", "web_chromebook"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "web_mac"},  // also an iPad's desktop site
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
    // More than any disk holds (claimed without a look at the free space).
    auto claimed = node_->space_claims.claim(downloads_.path(), std::uint64_t{1} << 62, 0, std::nullopt);
    CO_ASSERT_TRUE(claimed != nullptr);
    const std::string answer = co_await exchange(port_, upload_request("name=f.txt", "small"));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 507 Insufficient Storage");
    claimed.reset();
    const std::string later = co_await exchange(port_, upload_request("name=f.txt", "small"));
    EXPECT_EQ(status_line(later), "HTTP/1.1 200 OK");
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
    CO_ASSERT_TRUE(co_await eventually([&] {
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
    co_await client.send("POST /" + code_ + "/upload?name=d.txt HTTP/1.1\r\nContent-Length: 8\r\n\r\nhalf");
    CO_ASSERT_TRUE(co_await eventually([&] {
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
    auto stopped = is_kind<Event::WebReceive>([](const Event::WebReceive& e) { return !e.state.running; });
    CO_ASSERT_TRUE(co_await next_event(*events_, stopped));
    const auto uploads = node_->web.with([](const WebSession& s) { return s.state.uploads; });
    CO_ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].state, UploadState::Done);
    EXPECT_EQ(uploads[0].received, 8u);
    EXPECT_EQ(uploads[0].path, download("web__" + today_string() + "__d.txt"));
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
