/*
 * Checks the life of a browser upload session, first on plain session objects and then on a
 * running node. A start or stop changes the session held in node_->web and publishes a WebReceive
 * event, so the node tests compare the reply, the stored state and the events taken from events_.
 * Events queue up in that subscription: a test has to take each expected one, or filter for the
 * one it wants, before it can claim that nothing more was published. Running uploads are mostly
 * imitated by editing the session directly, which makes drains and delayed stops testable without
 * sending a body.
 */
#include <gtest/gtest.h>

#include "web/web_fixture.h"

namespace wf {
namespace {

using namespace testing_support;

// Sets the id and state alone; the other fields keep their defaults, so a test that needs a path,
// size or error has to fill it in.
WebUpload upload(std::string id, UploadState state) {
  WebUpload u;
  u.id = std::move(id);
  u.state = state;
  return u;
}

// Keeps the list's order, so one comparison shows both which entries survived and that they were
// not rearranged.
std::vector<std::string> ids(const std::vector<WebUpload>& uploads) {
  std::vector<std::string> out;
  for (const WebUpload& u : uploads) out.push_back(u.id);
  return out;
}

TEST(PruneFinishedUploads, RemovesOldestFinishedOnly) {
  using S = UploadState;
  std::vector<WebUpload> list = {upload("a", S::Active), upload("b", S::Done),
                                 upload("c", S::Failed), upload("d", S::Active),
                                 upload("e", S::Canceled)};
  // Finished means Done, Failed or Canceled here: b, c and e. Two are to go, so the oldest two, b
  // and c, are removed and e stays although it is finished too.
  prune_finished_uploads(list, 2);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "d", "e"}));
  // Asking for more than there is removes what can be removed: only e is finished, and the active
  // a and d stay.
  prune_finished_uploads(list, 5);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "d"}));
}

TEST(AppendUpload, KeepsTheListWithinItsBoundAsFarAsFinishedEntriesAllow) {
  WebSession s;
  // Fills the list with finished entries up to its bound of 500. The append makes room by dropping
  // the oldest, "0", so "1" is at the front and the size is 500 again.
  for (int i = 0; i < 500; ++i)
    s.state.uploads.push_back(upload(std::to_string(i), UploadState::Done));
  append_upload(s, upload("new", UploadState::Active));
  ASSERT_EQ(s.state.uploads.size(), 500u);
  EXPECT_EQ(s.state.uploads.front().id, "1");
  EXPECT_EQ(s.state.uploads.back().id, "new");

  WebSession busy;
  // No entry here is finished, so none may be dropped: 501 active ones plus the new one give 502.
  // The bound gives way rather than an upload in progress losing its entry.
  for (int i = 0; i < 501; ++i)
    busy.state.uploads.push_back(upload(std::to_string(i), UploadState::Active));
  append_upload(busy, upload("new", UploadState::Active));
  EXPECT_EQ(busy.state.uploads.size(), 502u);
}

TEST(ResetWebSession, CancelsActiveUploadsAndStopsTheServer) {
  WebSession s;
  CancellationToken server;
  // A child of the server's token, as a running upload holds. This copy outlives the map entry, so
  // the cancellation can still be seen after the reset has emptied running_uploads.
  CancellationToken one = server.child();
  s.stop_token = server;
  s.running_uploads.emplace("a", one);
  s.state.running = true;
  s.state.draining = true;
  s.state.port = 8080;
  s.state.urls = {"http://192.168.1.2:8080/abcde"};
  s.code = "abcde";
  s.state.uploads = {upload("a", UploadState::Active), upload("b", UploadState::Done)};
  reset_web_session(s);
  EXPECT_TRUE(server.is_cancelled());
  EXPECT_TRUE(one.is_cancelled());
  EXPECT_FALSE(s.stop_token);
  EXPECT_TRUE(s.running_uploads.empty());
  EXPECT_FALSE(s.state.running);
  EXPECT_FALSE(s.state.draining);
  // Only the active entry turns to Canceled; a finished one keeps its outcome.
  EXPECT_EQ(s.state.uploads[0].state, UploadState::Canceled);
  EXPECT_EQ(s.state.uploads[1].state, UploadState::Done);
  // Port, addresses and code outlive the reset, so a stopped session still tells where it was last
  // reachable.
  EXPECT_EQ(s.state.port, 8080);
  EXPECT_EQ(s.state.urls.size(), 1u);
  EXPECT_EQ(s.code, "abcde");
}

std::function<bool(const Event&)> is_web_event() { return is_kind<Event::WebReceive>(); }

TEST_F(WebServerTest, StartWhileRunningKeepsCodeAndPortAndStopsOnce) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    auto first = co_await next_event(*events_, is_web_event());
    CO_ASSERT_TRUE(first);
    const auto& started = std::get<Event::WebReceive>(first->kind).state;
    EXPECT_TRUE(started.running);
    EXPECT_EQ(started.port, port_);
    EXPECT_EQ(code_.size(), 5u);
    for (const std::string& url : started.urls) EXPECT_TRUE(url.ends_with("/" + code_)) << url;

    // A mark put in without an event. A start that set up a new session would empty the list, so
    // finding "kept" in the reply shows that the running one was reused.
    node_->web.with(
        [](WebSession& s) { s.state.uploads.push_back(upload("kept", UploadState::Done)); });
    auto again = co_await handle_request(node_, Request::WebReceiveStart{});
    const auto* same = reply_as<Reply::WebReceive>(again);
    CO_ASSERT_TRUE(same != nullptr);
    EXPECT_EQ(same->state.port, port_);
    EXPECT_EQ(ids(same->state.uploads), std::vector<std::string>{"kept"});
    EXPECT_EQ(node_->web.with([](const WebSession& s) { return s.code; }), code_);
    EXPECT_EQ(node_->web.with([](const WebSession& s) { return s.generation; }), 1u);
    // The repeated start publishes an event as well. Left in the queue, it would be taken below
    // for the stop's event, with running still true.
    CO_ASSERT_TRUE(co_await next_event(*events_, is_web_event()));

    // False leaves running uploads alone; as there are none, the server stops at once instead of
    // draining.
    Request stop_request = Request::WebReceiveStop{false};
    EXPECT_TRUE(reply_as<Reply::Ok>(co_await handle_request(node_, stop_request)));
    auto stopped = co_await next_event(*events_, is_web_event());
    CO_ASSERT_TRUE(stopped);
    EXPECT_FALSE(std::get<Event::WebReceive>(stopped->kind).state.running);
    // The port closes as the accept loop sees the stop.
    const auto executor = co_await asio::this_coro::executor;
    EXPECT_TRUE(co_await wait_until([&]() -> asio::awaitable<bool> {
      RawClient probe(executor);
      co_return !co_await probe.connect(port_);
    }));

    // Nothing runs: "ok" and no event.
    EXPECT_TRUE(reply_as<Reply::Ok>(co_await handle_request(node_, stop_request)));
    EXPECT_FALSE(co_await next_event(*events_, is_web_event(), std::chrono::milliseconds(300)));

    // A new start: new code, one generation more, an empty list.
    auto restarted = co_await handle_request(node_, Request::WebReceiveStart{});
    const auto* fresh = reply_as<Reply::WebReceive>(restarted);
    CO_ASSERT_TRUE(fresh != nullptr);
    EXPECT_TRUE(fresh->state.uploads.empty());
    EXPECT_EQ(node_->web.with([](const WebSession& s) { return s.generation; }), 2u);
    // The address of the first start no longer leads anywhere.
    EXPECT_NE(node_->web.with([](const WebSession& s) { return s.code; }), code_);
    co_await stop();
  });
}

TEST_F(WebServerTest, ProgressIsPublishedAtMostEvery150Ms) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    // Dates the last publication back beyond the interval, so that the first progress call
    // publishes at once instead of being held back.
    node_->web.with([](WebSession& s) {
      s.state.uploads.push_back(upload("u", UploadState::Active));
      s.last_published = Clock::now() - std::chrono::seconds(1);
    });
    auto progress = node_->subscribe();
    const auto began = Clock::now();
    // The first call publishes the value 1; the later ones only update the stored count, and one
    // delayed event then carries the last value, 1000.
    for (std::uint64_t i = 1; i <= 1000; ++i) record_upload_progress(node_, "u", i);
    record_upload_progress(node_, "unknown", 5);  // stores nothing
    // On a machine so loaded that the calls themselves took longer than the
    // interval, each interval may publish once more.
    const auto took = Clock::now() - began;
    // Whole intervals that passed during the calls, rounded down: with 150 ms, calls that took 320
    // ms allow 2 more events.
    const std::size_t extra = took < kProgressInterval ? 0 : took / kProgressInterval;

    auto received = [](const Event& e) {
      const auto& s = std::get<Event::WebReceive>(e.kind).state;
      return s.uploads.empty() ? 0 : s.uploads[0].received;
    };
    auto immediate = co_await next_event(progress, is_web_event());
    CO_ASSERT_TRUE(immediate);
    EXPECT_EQ(received(*immediate), 1u);
    std::optional<Event> delayed;
    // Takes at most extra + 1 events and stops at the final count. With no extra ones, the very
    // first delayed event must already say 1000.
    for (std::size_t i = 0; i <= extra; ++i) {
      delayed = co_await next_event(progress, is_web_event());
      CO_ASSERT_TRUE(delayed);
      if (received(*delayed) == 1000u) break;
    }
    EXPECT_EQ(received(*delayed), 1000u);
    // Waits longer than one interval, so a publication still pending would show up here.
    EXPECT_FALSE(co_await next_event(progress, is_web_event(), std::chrono::milliseconds(400)));
    co_await stop();
  });
}

TEST_F(WebServerTest, StopWaitsForRunningUploadsUnlessStartedAgain) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    // Imitates an upload in progress: a child token, its entry in running_uploads, which holds
    // back the stop, and its entry in the visible list.
    CancellationToken upload_token = node_->web.with([](WebSession& s) {
      CancellationToken t = s.stop_token->child();
      s.running_uploads.emplace("u", t);
      s.state.uploads.push_back(upload("u", UploadState::Active));
      return t;
    });
    stop_web_receive(node_, false);
    EXPECT_TRUE(
        node_->web.with([](const WebSession& s) { return s.state.draining && s.state.running; }));
    EXPECT_FALSE(upload_token.is_cancelled());

    // A start calls the stop off; a second stop drains again.
    auto restarted = co_await handle_request(node_, Request::WebReceiveStart{});
    CO_ASSERT_TRUE(reply_as<Reply::WebReceive>(restarted));
    EXPECT_FALSE(reply_as<Reply::WebReceive>(restarted)->state.draining);
    stop_web_receive(node_, false);

    // The upload ends: the server stops 3 s later, with one more event.
    const auto ended = Clock::now();
    // The entry has to be gone before stop_if_drained is called, as the session counts as drained
    // only with no upload running.
    node_->web.with([&](WebSession& s) {
      s.running_uploads.erase("u");
      s.state.uploads[0].state = UploadState::Done;
      stop_if_drained(node_, s);
    });
    // Matches only a stopped state, which passes over the queued events of the starts and drains
    // before it, all with running true.
    auto is_stopped =
        is_kind<Event::WebReceive>([](const Event::WebReceive& e) { return !e.state.running; });
    CO_ASSERT_TRUE(co_await next_event(*events_, is_stopped));
    EXPECT_GE(Clock::now() - ended, kStopAfterDrain - std::chrono::milliseconds(50));
    EXPECT_FALSE(node_->web.with([](const WebSession& s) { return s.stop_token.has_value(); }));
    EXPECT_EQ(node_->web.with([](const WebSession& s) { return s.state.uploads[0].state; }),
              UploadState::Done);
    co_await stop();
  });
}

TEST_F(WebServerTest, DelayedStopIsCalledOffByAStart) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_server(rt));
    node_->web.with([](WebSession& s) { s.running_uploads.emplace("u", s.stop_token->child()); });
    stop_web_receive(node_, false);
    // Begins the delayed stop; the start that follows arrives while that delay is still running.
    node_->web.with([&](WebSession& s) {
      s.running_uploads.erase("u");
      stop_if_drained(node_, s);
    });
    CO_ASSERT_TRUE(
        reply_as<Reply::WebReceive>(co_await handle_request(node_, Request::WebReceiveStart{})));
    // Sleeps past the moment the delayed stop was due, so a stop that was not called off would
    // have taken effect by now.
    co_await sleep_for(kStopAfterDrain + std::chrono::milliseconds(300));
    EXPECT_TRUE(node_->web.with([](const WebSession& s) { return s.state.running; }));
    // The flag alone would not prove that the port is still served; a page fetched under the first
    // code does.
    EXPECT_EQ(status_line(co_await exchange(port_, "GET /" + code_ + " HTTP/1.1\r\n\r\n")),
              "HTTP/1.1 200 OK");
    co_await stop();
  });
}

// What a front end asks after it missed events: the state as it is,
// whether a server runs, drains or stopped, with nothing changed and
// nothing published (a start would call off the drain, or start a new
// server with a new code).
TEST_F(WebServerTest, TheStatusRequestAnswersTheStateAndChangesNothing) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_ != nullptr);
    // Gives a copy of the state, or nothing if the reply is of another kind.
    auto status = [&]() -> asio::awaitable<std::optional<WebReceiveState>> {
      auto answer = co_await handle_request(node_, Request::WebReceiveStatus{});
      const auto* state = reply_as<Reply::WebReceive>(answer);
      if (state == nullptr) co_return std::nullopt;
      co_return state->state;
    };
    // Goes up by one with each new server, so an unchanged number shows that a status request
    // started none.
    auto generation = [&] {
      return node_->web.with([](const WebSession& s) { return s.generation; });
    };
    // True if 300 ms pass without a web event. Events expected from earlier steps must have been
    // taken first, or they would count as noise.
    auto quiet = [&]() -> asio::awaitable<bool> {
      co_return !co_await next_event(*events_, is_web_event(), std::chrono::milliseconds(300));
    };

    // No server yet: none is started.
    auto none = co_await status();
    CO_ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->running);
    EXPECT_EQ(generation(), 0u);
    EXPECT_TRUE(co_await quiet());

    // Draining: it stays so.
    CO_ASSERT_TRUE(co_await start_serving());
    CO_ASSERT_TRUE(co_await next_event(*events_, is_web_event()));
    node_->web.with([](WebSession& s) {
      s.running_uploads.emplace("u", s.stop_token->child());
      s.state.uploads.push_back(upload("u", UploadState::Active));
    });
    stop_web_receive(node_, false);
    CO_ASSERT_TRUE(co_await next_event(*events_, is_web_event()));
    auto draining = co_await status();
    CO_ASSERT_TRUE(draining.has_value());
    EXPECT_TRUE(draining->running);
    EXPECT_TRUE(draining->draining);
    EXPECT_EQ(draining->port, port_);
    EXPECT_EQ(ids(draining->uploads), std::vector<std::string>{"u"});
    // Compares the whole state, so a field that the checks above don't name can't differ
    // unnoticed.
    EXPECT_EQ(draining, node_->web.with([](const WebSession& s) { return s.state; }));
    EXPECT_TRUE(co_await quiet());

    // Stopped: no new server, the same code.
    stop_web_receive(node_, true);
    CO_ASSERT_TRUE(co_await next_event(*events_, is_web_event()));
    auto stopped = co_await status();
    CO_ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE(stopped->running);
    CO_ASSERT_EQ(stopped->uploads.size(), 1u);
    EXPECT_EQ(stopped->uploads[0].state, UploadState::Canceled);
    EXPECT_FALSE(node_->web.with([](const WebSession& s) { return s.stop_token.has_value(); }));
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(node_->web.with([](const WebSession& s) { return s.code; }), code_);
    EXPECT_TRUE(co_await quiet());
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
