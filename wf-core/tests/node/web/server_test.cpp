// Raw HTTP against a running upload server: the exact status lines, what
// lands in the download folder and what does not.
#include <gtest/gtest.h>

#include "filenames/received_name.h"
#include "web/http_response.h"
#include "web/pages.h"
#include "web/web_fixture.h"

namespace wf {
namespace {

using namespace testing_support;

// One request and all it should cause. The request is built by a function because the code is
// known only once the server has started.
struct HttpCase {
  std::string what;
  std::function<std::string(const std::string& code)> request;
  // Whether the client ends its sending side after the request. With a body cut short this makes
  // the server see a lost connection; left open, the same request would be a sender that has
  // stalled.
  bool close_sending = false;
  std::string status;                        // empty: closed without an answer
  std::string body;                          // checked when not empty
  std::map<std::string, std::string> lands;  // new files and their contents
};

std::string get(const std::string& method, const std::string& target) {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Builds an upload whose announced length can differ from its body: "abcdef" with length 3 has
// bytes to spare, "abcd" with length 10 falls short. Text in `headers` goes in as it stands, so
// each line in it must bring its own CRLF.
std::string post(const std::string& code, const std::string& query, std::string_view body,
                 std::string_view headers = "", std::optional<std::size_t> length = std::nullopt) {
  return "POST /" + code + "/upload?" + query + " HTTP/1.1\r\nHost: x\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(length.value_or(body.size())) + "\r\n\r\n" +
         std::string(body);
}

TEST_F(WebServerTest, RawRequestsGetTheirExactAnswers) {
  const std::string day = today_string();
  const std::string iphone =
      "User-Agent: Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)\r\n";
  // The cases run in this order against one server and one folder, so "same name again" gets "__2"
  // only because the first case saved a.txt. Names are decoded before they are cleaned:
  // "..%5C..%5Cx.txt" becomes "..\..\x.txt" and is saved as x.txt, while "%ZZ" decodes to nothing
  // and falls back to "file".
  const std::vector<HttpCase> cases = {
      {"good upload",
       [](auto& c) { return post(c, "name=a.txt&size=5", "hello"); },
       false,
       "HTTP/1.1 200 OK",
       "{\"saved\":\"web__" + day + "__a.txt\"}",
       {{"web__" + day + "__a.txt", "hello"}}},
      {"same name again",
       [](auto& c) { return post(c, "name=a.txt", "again"); },
       false,
       "HTTP/1.1 200 OK",
       "{\"saved\":\"web__" + day + "__a__2.txt\"}",
       {{"web__" + day + "__a__2.txt", "again"}}},
      {"name from a phone, path stripped",
       [&](auto& c) { return post(c, "name=..%5C..%5Cx.txt", "x", iphone); },
       false,
       "HTTP/1.1 200 OK",
       "",
       {{"web_iphone__" + day + "__x.txt", "x"}}},
      {"non-ASCII name and plus for space",
       [](auto& c) { return post(c, "name=my+f%C3%B6to.jpg", "jpg"); },
       false,
       "HTTP/1.1 200 OK",
       "",
       {{"web__" + day + "__my föto.jpg", "jpg"}}},
      {"no name, bad escape dropped",
       [](auto& c) { return post(c, "name=%ZZ", "f"); },
       false,
       "HTTP/1.1 200 OK",
       "",
       {{"web__" + day + "__file", "f"}}},
      {"empty file",
       [](auto& c) { return post(c, "name=empty.bin", ""); },
       false,
       "HTTP/1.1 200 OK",
       "",
       {{"web__" + day + "__empty.bin", ""}}},
      {"bytes beyond the length are not saved",
       [](auto& c) { return post(c, "name=cut.txt", "abcdef", "", 3); },
       false,
       "HTTP/1.1 200 OK",
       "",
       {{"web__" + day + "__cut.txt", "abc"}}},
      {"body shorter than announced",
       [](auto& c) { return post(c, "name=short.txt", "abcd", "", 10); },
       true,
       "HTTP/1.1 500 Internal Server Error",
       "the connection was lost",
       {}},
      {"missing length",
       [](auto& c) { return "POST /" + c + "/upload?name=b.txt HTTP/1.1\r\nHost: x\r\n\r\n"; },
       false,
       "HTTP/1.1 411 Length Required",
       "The browser didn't say how big the file is.",
       {}},
      {"chunked, even with a length",
       [](auto& c) { return post(c, "name=b.txt", "hello", "Transfer-Encoding: chunked\r\n"); },
       false,
       "HTTP/1.1 411 Length Required",
       "",
       {}},
      {"the page", [](auto& c) { return get("GET", "/" + c); }, false, "HTTP/1.1 200 OK", "", {}},
      {"the page with a slash",
       [](auto& c) { return get("GET", "/" + c + "/"); },
       false,
       "HTTP/1.1 200 OK",
       "",
       {}},
      {"HEAD gets the page too",
       [](auto& c) { return get("HEAD", "/" + c); },
       false,
       "HTTP/1.1 200 OK",
       "",
       {}},
      {"wrong code",
       [](auto&) { return get("GET", "/zzzzz"); },
       false,
       "HTTP/1.1 404 Not Found",
       std::string(kNothingHerePage),
       {}},
      {"below the base",
       [](auto& c) { return get("GET", "/" + c + "/x"); },
       false,
       "HTTP/1.1 404 Not Found",
       "",
       {}},
      {"method in lower case",
       [](auto& c) { return get("get", "/" + c); },
       false,
       "HTTP/1.1 404 Not Found",
       "",
       {}},
      {"other method",
       [](auto& c) { return get("DELETE", "/" + c); },
       false,
       "HTTP/1.1 404 Not Found",
       "",
       {}},
      {"POST to the page",
       [](auto& c) { return "POST /" + c + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n"; },
       false,
       "HTTP/1.1 404 Not Found",
       "",
       {}},
      {"request line without a space",
       [](auto&) { return std::string("GET\r\n\r\n"); },
       false,
       "",
       "",
       {}},
      {"oversized head",
       [](auto& c) { return "GET /" + c + " HTTP/1.1\r\nX: " + std::string(17000, 'a'); },
       false,
       "",
       "",
       {}},
      {"head ended by LF alone",
       [](auto& c) { return "GET /" + c + " HTTP/1.1\nX: y\n\n"; },
       true,
       "",
       "",
       {}},
      {"head not UTF-8",
       [](auto& c) { return "GET /" + c + " HTTP/1.1\r\nX: \xff\r\n\r\n"; },
       false,
       "",
       "",
       {}},
  };
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    for (const HttpCase& c : cases) {
      // Files from earlier cases stay in the folder, so each case is judged by the names that were
      // not there before its request.
      const std::vector<std::string> before = names_in(downloads_.path());
      const std::string response = co_await exchange(port_, c.request(code_), c.close_sending);
      if (c.status.empty()) {
        EXPECT_EQ(response, "") << c.what;
      } else {
        EXPECT_EQ(status_line(response), c.status) << c.what;
      }
      if (!c.body.empty()) {
        EXPECT_EQ(body_of(response), c.body) << c.what;
      }
      std::map<std::string, std::string> landed;
      for (const std::string& name : names_in(downloads_.path())) {
        if (std::find(before.begin(), before.end(), name) == before.end()) {
          landed[name] = testing::read_bytes(download(name));
        }
      }
      // Comparing whole maps also catches a file that should not have landed: a refused or broken
      // upload expects an empty map.
      EXPECT_EQ(landed, c.lands) << c.what;
      // The folder for unfinished files must be gone after each case, the upload that broke off
      // included.
      EXPECT_FALSE(std::filesystem::exists(partial_dir())) << c.what;
    }
    co_await stop();
  });
}

TEST_F(WebServerTest, EveryResponseHasTheStrictHeadAndOneRequestPerConnection) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    // Two requests in one write: only the first is answered.
    const std::string response =
        co_await exchange(port_, get("GET", "/zzzzz") + get("GET", "/" + code_));
    const std::string expected_head =
        response_head("404 Not Found", kHtml, kNothingHerePage.size());
    // Equality with a single 404 answer proves that the second request, which has the right code,
    // got nothing. It also ties the "Connection: close" checked next to the bytes actually
    // received.
    EXPECT_EQ(response, expected_head + std::string(kNothingHerePage));
    EXPECT_NE(expected_head.find("Connection: close\r\n"), std::string::npos);

    // The server sends the page's body for HEAD as well, so the announced length can be compared
    // with the bytes that follow.
    const std::string page = co_await exchange(port_, get("HEAD", "/" + code_));
    const std::string body = body_of(page);
    EXPECT_NE(page.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(body.find("<h1>Send files to here</h1>"), std::string::npos);
    co_await stop();
  });
}

TEST_F(WebServerTest, ContinueIsSentBeforeTheBody) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    RawClient client(co_await asio::this_coro::executor);
    CO_ASSERT_TRUE(co_await client.connect(port_));
    // Announces four bytes but carries none, so the head arrives alone and the server has to speak
    // first.
    const std::string request = post(code_, "name=c.txt", "", "Expect: 100-continue\r\n", 4);
    co_await client.send(request);
    // Reading the interim answer here, before any of the body is sent, proves the order. It also
    // takes those bytes off the stream, so the status line read below is that of the final answer.
    EXPECT_EQ(co_await client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    co_await client.send("body");
    const std::string response = co_await client.read_all();
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    EXPECT_EQ(testing::read_bytes(download("web__" + today_string() + "__c.txt")), "body");
    co_await stop();
  });
}

TEST_F(WebServerTest, SlowHeadAndStalledBodyAreGivenUp) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    // The head never ends: dropped without an answer at the head deadline.
    RawClient slow(co_await asio::this_coro::executor);
    CO_ASSERT_TRUE(co_await slow.connect(port_));
    // There is no blank line, so the head stays unfinished, and the read below ends only when the
    // server closes the connection.
    co_await slow.send("GET /" + code_ + " HTTP/1.1\r\n");
    EXPECT_EQ(co_await slow.read_all(), "");

    // The body stops half-way without the connection closing.
    RawClient stalled(co_await asio::this_coro::executor);
    CO_ASSERT_TRUE(co_await stalled.connect(port_));
    // Three of ten bytes, with the connection left open. That gives "the browser stopped sending",
    // where a closed sending side gives "the connection was lost".
    co_await stalled.send(post(code_, "name=s.txt", "abc", "", 10));
    const std::string response = co_await stalled.read_all();
    EXPECT_EQ(status_line(response), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(body_of(response), "the browser stopped sending");
    // The lambda returns the list by value, so the checks below work on a copy taken at one
    // moment. It holds one entry: the slow head never became an upload.
    const auto uploads = node_->web.with([](const WebSession& s) { return s.state.uploads; });
    CO_ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].state, UploadState::Failed);
    EXPECT_EQ(uploads[0].error, "the browser stopped sending");
    EXPECT_EQ(uploads[0].from, "127.0.0.1");
    EXPECT_TRUE(names_in(downloads_.path()).empty());
    co_await stop();
  });
}

TEST_F(WebServerTest, WrongCodesShutTheClientOutForAWhile) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    WebServerLimits limits = short_limits();
    limits.wrong_codes_allowed = 3;
    CO_ASSERT_TRUE(co_await start_server(rt, limits));
    // With three wrong codes allowed, the fourth guess is still compared and gets its 404, but it
    // takes the address over the limit. From the next request on the address is refused before its
    // code counts, hence 429 even for the right one.
    for (const char* guess : {"/aaaaa", "/bbbbb", "/ccccc", "/ddddd"}) {
      EXPECT_EQ(status_line(co_await exchange(port_, get("GET", guess))), "HTTP/1.1 404 Not Found");
    }
    // Now even the right address is refused, and so is an upload.
    EXPECT_EQ(status_line(co_await exchange(port_, get("GET", "/" + code_))),
              "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(status_line(co_await exchange(port_, post(code_, "name=z.txt", "z"))),
              "HTTP/1.1 429 Too Many Requests");
    EXPECT_TRUE(names_in(downloads_.path()).empty());
    co_await stop();
  });
}

TEST_F(WebServerTest, ConnectionsAreBoundedPerClient) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    WebServerLimits limits = short_limits();
    // A long head deadline keeps the two silent connections in their slots. If it ran out during
    // the test, a slot would come free and the third connection could be answered.
    limits.head_timeout = std::chrono::seconds(30);
    limits.connections_per_address = 2;
    CO_ASSERT_TRUE(co_await start_server(rt, limits));
    auto ex = co_await asio::this_coro::executor;
    auto idle1 = std::make_unique<RawClient>(ex);
    auto idle2 = std::make_unique<RawClient>(ex);
    CO_ASSERT_TRUE(co_await idle1->connect(port_));
    CO_ASSERT_TRUE(co_await idle2->connect(port_));
    // Both slots are held by connections that send nothing: a third one is
    // closed at once, its complete request unanswered.
    EXPECT_EQ(co_await exchange(port_, get("GET", "/" + code_)), "");

    idle1.reset();
    idle2.reset();
    // The slots come free as the server sees the two connections end.
    std::string answer;
    // The server learns of the closed connections in its own time, so a request may still find
    // both slots taken and come back empty. Each try opens a new connection, until one is
    // answered.
    co_await wait_until([&]() -> asio::awaitable<bool> {
      answer = co_await exchange(port_, get("GET", "/" + code_));
      co_return !answer.empty();
    });
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    co_await stop();
  });
}

// Addresses in 127/8 all lead back to this machine, so clients bound to different ones look to the
// server like different devices.
asio::ip::address_v4 loopback(std::uint8_t last) {
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{127, 0, 0, last});
}

// A connection from `from` that sends the start of a request head and then
// nothing; null when it could not connect or send.
asio::awaitable<std::unique_ptr<RawClient>> slow_head(
    std::uint16_t port, const std::string& code,
    asio::ip::address_v4 from = asio::ip::address_v4::loopback()) {
  auto client = std::make_unique<RawClient>(co_await asio::this_coro::executor);
  if (!co_await client->connect(port, from)) co_return nullptr;
  // The request line and one header, without the blank line that would end the head. The server
  // therefore keeps waiting on a connection that can still be made to give way.
  if (!co_await client->send("GET /" + code + " HTTP/1.1\r\nHost: x\r\n")) co_return nullptr;
  co_return client;
}

TEST_F(WebServerTest, SlowHeadsFromEightAddressesGiveWayToANinth) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    WebServerLimits limits;  // the product's bounds: 8 per address, 64 in all
    // A head deadline as long as the test, so only making room lets the
    // ninth address in.
    limits.head_timeout = std::chrono::seconds(60);
    CO_ASSERT_TRUE(co_await start_server(rt, limits));
    std::vector<std::unique_ptr<RawClient>> slow;
    for (std::uint8_t address = 2; address < 10; ++address) {
      for (int i = 0; i < 8; ++i) {
        slow.push_back(co_await slow_head(port_, code_, loopback(address)));
        CO_ASSERT_TRUE(slow.back() != nullptr);
      }
    }
    const std::string page = co_await exchange(port_, get("GET", "/" + code_), false, loopback(10));
    EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
    // The place given up was that of the oldest slow head.
    EXPECT_TRUE(co_await slow.front()->closed_within(std::chrono::seconds(10)));
    co_await stop();
  });
}

TEST_F(WebServerTest, TheAddressHoldingTheMostGivesWayFirst) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    WebServerLimits limits = short_limits();
    limits.head_timeout = std::chrono::seconds(60);
    limits.connections_total = 3;
    CO_ASSERT_TRUE(co_await start_server(rt, limits));
    // A browser's connection that has not sent its request yet, then slow
    // heads from another device.
    RawClient browser(co_await asio::this_coro::executor);
    CO_ASSERT_TRUE(co_await browser.connect(port_, loopback(2)));
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 3; ++i) {
      slow.push_back(co_await slow_head(port_, code_, loopback(3)));
      CO_ASSERT_TRUE(slow.back() != nullptr);
    }
    // The third slow head took the place of the first, though the
    // browser's connection is older.
    EXPECT_TRUE(co_await slow.front()->closed_within(std::chrono::seconds(10)));
    // Only now does the browser send its request, and the answer proves its connection survived
    // the crowding.
    CO_ASSERT_TRUE(co_await browser.send(get("GET", "/" + code_)));
    EXPECT_EQ(status_line(co_await browser.read_all()), "HTTP/1.1 200 OK");
    co_await stop();
  });
}

TEST_F(WebServerTest, AConnectionWhoseHeadArrivedKeepsItsPlace) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    WebServerLimits limits = short_limits();
    limits.connections_total = 3;
    // The uploads stop half-way while the test looks at them, and a short body deadline would fail
    // them as stalled and free their places.
    limits.body_read_timeout = std::chrono::seconds(30);
    CO_ASSERT_TRUE(co_await start_server(rt, limits));
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::unique_ptr<RawClient>> uploads;
    for (int i = 0; i < 3; ++i) {
      uploads.push_back(std::make_unique<RawClient>(ex));
      CO_ASSERT_TRUE(co_await uploads.back()->connect(port_));
      const std::string name = "name=u" + std::to_string(i) + ".txt";
      // Three of the six announced bytes: the head is complete, so the upload is running, but it
      // cannot finish until the rest is sent below.
      CO_ASSERT_TRUE(co_await uploads.back()->send(post(code_, name, "abc", "", 6)));
    }
    auto running = [&] {
      return node_->web.with([](const WebSession& s) { return s.running_uploads.size(); });
    };
    // A finished send says only that the bytes left the client. Until the server has read a head,
    // its connection could still give way, so the test waits for all three to be registered as
    // uploads.
    co_await wait_until([&] { return running() >= 3; });
    CO_ASSERT_EQ(running(), 3u);

    // All three places are taken by uploads: another device is closed at
    // once, unanswered, and no upload gives way.
    EXPECT_EQ(co_await exchange(port_, get("GET", "/" + code_), false, loopback(2)), "");
    for (auto& upload : uploads) {
      CO_ASSERT_TRUE(co_await upload->send("def"));
      EXPECT_EQ(status_line(co_await upload->read_all()), "HTTP/1.1 200 OK");
    }
    for (int i = 0; i < 3; ++i) {
      const std::string name = "web__" + today_string() + "__u" + std::to_string(i) + ".txt";
      EXPECT_EQ(testing::read_bytes(download(name)), "abcdef") << name;
    }
    co_await stop();
  });
}

TEST_F(WebServerTest, ASlowHeadIsDroppedWithinSecondsByDefault) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt, WebServerLimits{}));
    std::unique_ptr<RawClient> slow = co_await slow_head(port_, code_);
    CO_ASSERT_TRUE(slow != nullptr);
    // The limits are the product's own, so this sets a ceiling on its default head deadline:
    // raising that to 30 seconds or more fails the test.
    EXPECT_TRUE(co_await slow->closed_within(std::chrono::seconds(30)));
    co_await stop();
  });
}

TEST_F(WebServerTest, GuessesFromAllAddressesTogetherAreBounded) {
  struct Step {
    std::uint8_t from;  // last byte of the loopback address
    std::function<std::string(const std::string& code)> request;
    std::string status;
  };
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string not_found = "HTTP/1.1 404 Not Found";
  const std::string refused = "HTTP/1.1 429 Too Many Requests";
  // The steps build on each other. The first four guesses use up the overall allowance of four.
  // After that an address still gets two wrong codes compared, and its third is refused: address 4
  // spends both on "eeeee" and "fffff", while address 2 had spent its two before the bound was
  // reached. Address 5 guesses nothing and is served throughout.
  const std::vector<Step> steps = {
      {2, [](auto&) { return get("GET", "/aaaaa"); }, not_found},
      {2, [](auto&) { return get("GET", "/bbbbb"); }, not_found},
      {3, [](auto&) { return get("GET", "/ccccc"); }, not_found},
      {3, [](auto&) { return get("GET", "/ddddd"); }, not_found},
      // The bound for all addresses is reached. Asking for something that
      // cannot be the code, as browsers do by themselves, is no guess.
      {4, [](auto&) { return get("GET", "/favicon.ico"); }, not_found},
      {4, [](auto& c) { return get("GET", "/" + c + "/x"); }, not_found},
      // A device whose user mistypes the code twice is not shut out by the
      // others' guesses: the right code gives the page and takes uploads.
      {4, [](auto&) { return get("GET", "/eeeee"); }, not_found},
      {4, [](auto&) { return get("GET", "/fffff"); }, not_found},
      {4, [](auto& c) { return get("GET", "/" + c); }, ok},
      {4, [](auto& c) { return post(c, "name=t.txt", "typo"); }, ok},
      // A third guess is refused, and so is its address from then on.
      {4, [](auto&) { return get("GET", "/ggggg"); }, refused},
      {4, [](auto& c) { return get("GET", "/" + c); }, refused},
      // So is the third guess of an address that guessed before the bound
      // was reached.
      {2, [](auto&) { return get("GET", "/hhhhh"); }, refused},
      // A device that asks for the right address still gets the page and
      // uploads.
      {5, [](auto& c) { return get("GET", "/" + c); }, ok},
      {5, [](auto&) { return get("GET", "/favicon.ico"); }, not_found},
      {5, [](auto& c) { return post(c, "name=g.txt", "good"); }, ok},
  };
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    WebServerLimits limits = short_limits();
    // No address makes more than three guesses here, so each 429 can come only from the bound over
    // all addresses.
    limits.wrong_codes_allowed = 6;  // no address passes its own bound here
    limits.wrong_guesses_allowed_overall = 4;
    CO_ASSERT_TRUE(co_await start_server(rt, limits));
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::string response =
          co_await exchange(port_, steps[i].request(code_), false, loopback(steps[i].from));
      EXPECT_EQ(status_line(response), steps[i].status) << "step " << i;
    }
    // A 200 alone would not show that the bytes were kept, so both uploads made after the bound
    // was reached are read back.
    EXPECT_EQ(testing::read_bytes(download("web__" + today_string() + "__t.txt")), "typo");
    EXPECT_EQ(testing::read_bytes(download("web__" + today_string() + "__g.txt")), "good");
    co_await stop();
  });
}

TEST_F(WebServerTest, AClientThatNeverReadsIsLetGoAtTheWriteDeadline) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    WebServerLimits limits = short_limits();
    // The long head deadline and the one-second write deadline are kept far apart, so that a place
    // freed early points to the write deadline.
    limits.head_timeout = std::chrono::seconds(30);
    limits.response_write_timeout = std::chrono::seconds(1);
    // One place per address makes the stuck connection visible from outside: a second request from
    // the same address goes unanswered for as long as the first is held.
    limits.connections_per_address = 1;
    CO_ASSERT_TRUE(co_await start_server(rt, limits));
    // A page far larger than what the two sockets' buffers can take.
    node_->state.with([](Settings& s) { s.config.display_name = std::string(3 << 20, 'n'); });

    RawClient reader_not(co_await asio::this_coro::executor);
    CO_ASSERT_TRUE(co_await reader_not.connect(port_, asio::ip::address_v4::loopback(), 4096));
    CO_ASSERT_TRUE(co_await reader_not.send(get("GET", "/" + code_)));
    // It holds the address's one place while the page is being written...
    const std::string upload = post(code_, "name=w.txt", "w");
    // An upload serves as the probe because its answer is short, while asking for the page would
    // bring back megabytes.
    EXPECT_EQ(co_await exchange(port_, upload), "");
    // ...until the write deadline lets it go.
    std::string answer;
    // Tries that come too early are closed unanswered, so the loop repeats the same upload every
    // 100 ms until one is let in.
    co_await wait_until(
        [&]() -> asio::awaitable<bool> {
          answer = co_await exchange(port_, upload);
          co_return !answer.empty();
        },
        kPatience, std::chrono::milliseconds(100));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
