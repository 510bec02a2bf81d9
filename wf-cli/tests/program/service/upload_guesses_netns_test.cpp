// The upload page's bound on guesses at its code, against the real service
// program in a network namespace, with browsers (curl) on addresses of
// another namespace: the guesses of other devices, each within its own
// bound, do not shut out one whose user mistyped the code once, and forty
// devices that pace their guesses get no more codes checked than
// SECURITY.md promises. Nothing reaches the machine's own network. Skipped
// where namespaces cannot be made (not root).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filenames/received_name.h"
#include "netns.h"
#include "node/node_fixture.h"
#include "run_program.h"
#include "service_client.h"
#include "store/atomic_file.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using testing::connect_when_ready;
using testing::ProgramRun;
using testing::TempDir;
using testing_support::reply_as;

constexpr const char* kCurl = "/usr/bin/curl";

// What a request answered: the HTTP status and the body.
struct Answer {
  std::string status;  // "000" when there was no answer
  std::string body;
};

class UploadGuessesInNamespaces : public testing::NetnsTest {
 protected:
  // Sends one request from `from`, an address of namespace 1, to the
  // service's upload server in namespace 0.
  Answer request(const std::string& from, const std::string& path,
                 std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"-sS", "--interface", from, "-w", "\n%{http_code}"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(std::string("http://") + testing::NetnsPair::kAddresses[0] + ":" +
                   std::to_string(port_) + path);
    ProgramRun run = pair_->start(1, kCurl, args).wait();
    const std::size_t last = run.out.rfind('\n');
    if (last == std::string::npos) return {"000", run.err};
    return {run.out.substr(last + 1), run.out.substr(0, last)};
  }

  // Starts the service program in namespace 0 with `env` added, on a data
  // folder whose device is called "desk" and whose downloads go to
  // downloads_, and starts its upload server. Sets port_ and code_.
  void start_service(std::vector<testing::EnvChange> env = {}) {
    ASSERT_TRUE(write_file_atomically(dir_ / "config.json",
                                      "{\"display_name\":\"desk\",\"technical_name\":\"desk\","
                                      "\"download_dir\":\"" +
                                          downloads_.path() + "\"}")
                    .ok());
    env.push_back({"WOBBLEFERN_DIR", dir_.path()});
    env.push_back({"WF_NO_DISCOVERY", "1"});
    service_.emplace(pair_->start(0, WF_SERVICE_PROGRAM, {}, env));
    ASSERT_TRUE(service_->started());

    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime.ok());
    runtime_ = std::move(runtime.value());
    ipc_ = runtime_->block_on(connect_when_ready(runtime_->handle(), dir_.path()));
    ASSERT_TRUE(ipc_.has_value());
    Request start = Request::WebReceiveStart{};
    auto started = runtime_->block_on(testing::call(ipc_->client, std::move(start)));
    const auto* web = reply_as<Reply::WebReceive>(started);
    ASSERT_TRUE(web != nullptr && !web->state.urls.empty()) << testing_support::error_of(started);
    port_ = web->state.port;
    const std::string& url = web->state.urls.front();
    code_ = url.substr(url.rfind('/') + 1);
    ASSERT_EQ(code_.size(), 5u) << url;
  }

  // The phone, on the namespace's own address, mistypes the code once and
  // then opens the page and uploads a photo.
  void phone_mistypes_once_then_uploads() {
    const std::string phone = testing::NetnsPair::kAddresses[1];
    EXPECT_EQ(request(phone, "/" + mistyped(code_, 2)).status, "404");
    const Answer page = request(phone, "/" + code_);
    EXPECT_EQ(page.status, "200");
    EXPECT_NE(page.body.find("desk"), std::string::npos) << page.body;
    const Answer upload =
        request(phone, "/" + code_ + "/upload?name=photo.jpg",
                {"-A", "Mozilla/5.0 (Linux; Android 14)", "--data-binary", "picture"});
    EXPECT_EQ(upload.status, "200") << upload.body;
    const std::string saved = "web_android__" + today_string() + "__photo.jpg";
    EXPECT_EQ(upload.body, "{\"saved\":\"" + saved + "\"}");
    EXPECT_EQ(testing::read_bytes(downloads_ / saved), "picture");
  }

  // Asks the service to quit and waits for its end.
  void quit_service() {
    Request quit = Request::Quit{};
    EXPECT_TRUE(runtime_->block_on(testing::call(ipc_->client, std::move(quit))).ok());
    EXPECT_EQ(service_->wait().exit_status, 0);
  }

  static std::string mistyped(std::string code, std::size_t i) {
    code[i] = code[i] == 'x' ? 'y' : 'x';
    return code;
  }

  TempDir dir_, downloads_;
  std::optional<testing::RunningProgram> service_;
  std::unique_ptr<Runtime> runtime_;
  std::optional<IpcConnection> ipc_;
  std::uint16_t port_ = 0;
  std::string code_;
};

TEST_F(UploadGuessesInNamespaces, AMistypedCodeAfterOtherDevicesGuessesStillOpensThePage) {
  if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const std::vector<std::string> guessers = {"10.213.0.3", "10.213.0.4"};
  for (const std::string& address : guessers) ASSERT_EQ(pair_->add_address(1, address), "");
  ASSERT_NO_FATAL_FAILURE(start_service());

  // Two devices guess as much as each may within a minute: together they
  // reach the bound of all addresses.
  for (const std::string& from : guessers) {
    for (int i = 0; i < 10; ++i) {
      std::string guess = "qq" + std::to_string(100 + i);
      if (guess == code_) guess = mistyped(guess, 0);
      EXPECT_EQ(request(from, "/" + guess).status, "404") << from << " " << guess;
    }
  }
  phone_mistypes_once_then_uploads();
  quit_service();
}

// Forty devices each guess twice a minute, each guess a little over a
// minute after the one before, for three minutes: the pace that stays
// within every address's own bound. The service runs with minutes of a few
// seconds, so that the test does not take minutes. From outside, a "404"
// is a code that was checked; a "429" is one that was checked and refused,
// except while its address is shut out, which the test counts only where
// the answer came before that shut-out could have ended.
TEST_F(UploadGuessesInNamespaces, FortyDevicesPacingTheirGuessesGetNoMoreCheckedThanPromised) {
  if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  constexpr std::chrono::seconds kMinute{5};
  constexpr std::chrono::seconds kShutOut = 5 * kMinute;
  constexpr std::size_t kDevices = 40;
  std::vector<std::string> guessers;
  for (std::size_t i = 0; i < kDevices; ++i) {
    guessers.push_back("10.213.0." + std::to_string(10 + i));
    ASSERT_EQ(pair_->add_address(1, guessers.back()), "");
  }
  ASSERT_NO_FATAL_FAILURE(
      start_service({{"WF_WRONG_CODE_WINDOW_SECONDS", std::to_string(kMinute.count())}}));

  struct Try {
    std::string status;
    Clock::time_point sent, answered;
  };
  std::vector<std::vector<Try>> tries(kDevices);
  int guesses = 0;
  // Every device at once sends one guess; each guess holds a "0", which
  // no code has.
  auto guess_once = [&] {
    std::vector<testing::RunningProgram> curls;
    const Clock::time_point sent = Clock::now();
    for (const std::string& from : guessers) {
      const std::string url = std::string("http://") + testing::NetnsPair::kAddresses[0] + ":" +
                              std::to_string(port_) + "/0" + std::to_string(1000 + guesses++);
      curls.push_back(pair_->start(
          1, kCurl, {"-sS", "-o", "/dev/null", "--interface", from, "-w", "%{http_code}", url}));
    }
    for (std::size_t i = 0; i < kDevices; ++i) {
      tries[i].push_back({curls[i].wait().out, sent, {}});
    }
    const Clock::time_point answered = Clock::now();
    for (auto& mine : tries) mine.back().answered = answered;
  };

  const Clock::time_point first = Clock::now();
  Clock::time_point last = first;
  for (int minute = 0; minute < 3; ++minute) {
    // A minute after the last guess, each device's own window is over.
    if (minute > 0) std::this_thread::sleep_until(last + kMinute + std::chrono::milliseconds(100));
    guess_once();
    guess_once();
    last = Clock::now();
    // Other devices have passed the bound of all addresses within this
    // minute: a device whose user mistypes once still gets the page.
    if (minute == 1) phone_mistypes_once_then_uploads();
  }
  const Clock::duration span = last - first;

  std::size_t checked = 0;
  for (std::size_t i = 0; i < kDevices; ++i) {
    std::optional<Clock::time_point> refused;  // when the last checked "429" was sent
    for (const Try& t : tries[i]) {
      if (t.status == "404") {
        ++checked;
      } else if (t.status == "429") {
        if (refused && t.answered < *refused + kShutOut) continue;  // shut out: not checked
        ++checked;
        refused = t.sent;
      } else {
        ADD_FAILURE() << guessers[i] << " got " << t.status;
      }
    }
  }
  // SECURITY.md: 20 codes in each minute plus three per address in each 5
  // minutes, each minute and each 5 minutes begun counting whole.
  const auto minutes = static_cast<std::size_t>(span / kMinute) + 1;
  const auto fives = static_cast<std::size_t>(span / kShutOut) + 1;
  EXPECT_LE(checked, 20 * minutes + 3 * kDevices * fives)
      << "in " << std::chrono::duration<double>(span).count() << " s";
  quit_service();
}

}  // namespace
}  // namespace wf
