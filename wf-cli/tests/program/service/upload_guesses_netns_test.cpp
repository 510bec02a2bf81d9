// The upload page's bound on guesses at its code, against the real service
// program in a network namespace, with browsers (curl) on three addresses of
// another namespace: the guesses of two devices, each within its own bound,
// do not shut out a third whose user mistyped the code once. Nothing
// reaches the machine's own network. Skipped where namespaces cannot be
// made (not root).
#include <gtest/gtest.h>

#include <string>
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

  std::uint16_t port_ = 0;
};

// `code` with its character at `i` replaced by another one: a typo.
std::string mistyped(std::string code, std::size_t i) {
  code[i] = code[i] == 'x' ? 'y' : 'x';
  return code;
}

TEST_F(UploadGuessesInNamespaces, AMistypedCodeAfterOtherDevicesGuessesStillOpensThePage) {
  if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const std::vector<std::string> guessers = {"10.213.0.3", "10.213.0.4"};
  for (const std::string& address : guessers) ASSERT_EQ(pair_->add_address(1, address), "");
  const std::string phone = testing::NetnsPair::kAddresses[1];

  TempDir dir, downloads;
  ASSERT_TRUE(write_file_atomically(dir / "config.json",
                                    "{\"display_name\":\"desk\",\"technical_name\":\"desk\","
                                    "\"download_dir\":\"" +
                                        downloads.path() + "\"}")
                  .ok());
  testing::RunningProgram service = pair_->start(
      0, WF_SERVICE_PROGRAM, {}, {{"WOBBLEFERN_DIR", dir.path()}, {"WF_NO_DISCOVERY", "1"}});
  ASSERT_TRUE(service.started());

  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime.ok());
  std::optional<IpcConnection> ipc =
      runtime.value()->block_on(connect_when_ready(runtime.value()->handle(), dir.path()));
  ASSERT_TRUE(ipc.has_value());
  Request start = Request::WebReceiveStart{};
  auto started = runtime.value()->block_on(testing::call(ipc->client, std::move(start)));
  const auto* web = reply_as<Reply::WebReceive>(started);
  ASSERT_TRUE(web != nullptr && !web->state.urls.empty()) << testing_support::error_of(started);
  port_ = web->state.port;
  const std::string& url = web->state.urls.front();
  const std::string code = url.substr(url.rfind('/') + 1);
  ASSERT_EQ(code.size(), 5u) << url;

  // Two devices guess as much as each may within a minute: together they
  // reach the bound of all addresses.
  for (const std::string& from : guessers) {
    for (int i = 0; i < 10; ++i) {
      std::string guess = "qq" + std::to_string(100 + i);
      if (guess == code) guess = mistyped(guess, 0);
      EXPECT_EQ(request(from, "/" + guess).status, "404") << from << " " << guess;
    }
  }

  // The phone's user mistypes the code once, then gets it right.
  EXPECT_EQ(request(phone, "/" + mistyped(code, 2)).status, "404");
  const Answer page = request(phone, "/" + code);
  EXPECT_EQ(page.status, "200");
  EXPECT_NE(page.body.find("desk"), std::string::npos) << page.body;
  const Answer upload =
      request(phone, "/" + code + "/upload?name=photo.jpg",
              {"-A", "Mozilla/5.0 (Linux; Android 14)", "--data-binary", "picture"});
  EXPECT_EQ(upload.status, "200") << upload.body;
  const std::string saved = "web_android__" + today_string() + "__photo.jpg";
  EXPECT_EQ(upload.body, "{\"saved\":\"" + saved + "\"}");
  EXPECT_EQ(testing::read_bytes(downloads / saved), "picture");

  Request quit = Request::Quit{};
  EXPECT_TRUE(runtime.value()->block_on(testing::call(ipc->client, std::move(quit))).ok());
  EXPECT_EQ(service.wait().exit_status, 0);
}

}  // namespace
}  // namespace wf
