// A real browser on the upload page: Chromium, headless, driven by
// playwright-core (installed into the build folder by ./dev.sh) chooses three
// files on the page served at 127.0.0.1 and waits for the page to say they
// were sent. The screenshot stays in the build folder for inspection.
//
// Without Chromium, Node.js or playwright-core the test is skipped on a
// developer's machine and fails in CI (CI set), so a missing install step
// cannot pass unnoticed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "async/blocking_pool.h"
#include "filenames/received_name.h"
#include "web/web_fixture.h"

namespace wf {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string kChromium = "/usr/bin/chromium";
const std::string kPlaywright =
    std::string(WF_BINARY_DIR) + "/web-test/node_modules/playwright-core";
const std::string kDriver = std::string(WF_TEST_DATA_DIR) + "/../../node/web/browser_upload.cjs";
const std::string kScreenshot = std::string(WF_BINARY_DIR) + "/test-artifacts/browser-upload.png";

// What is missing to run a browser, or nothing.
std::optional<std::string> missing_tools() {
  if (!fs::exists(kChromium)) return kChromium;
  if (std::system("node --version >/dev/null 2>&1") != 0) return std::string("node");
  if (!fs::exists(kPlaywright)) return kPlaywright + " (run ./dev.sh build)";
  return std::nullopt;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct CommandRun {
  int status = -1;
  std::string output;
};

CommandRun run_command(const std::string& command) {
  CommandRun r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) r.output.append(buffer, n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

TEST_F(WebServerTest, ChromiumSendsFilesThroughThePage) {
  if (auto missing = missing_tools()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0')
      FAIL() << "the browser test cannot run in CI: missing " << *missing;
    GTEST_SKIP() << "missing " << *missing;
  }
  testing::TempDir picked;
  const std::map<std::string, std::string> files = {
      {"empty.txt", ""},
      {"five-mb.bin", random_bytes(5 * 1000 * 1000)},
      {"Grüße café ☕.txt", "non-ASCII name\n"},
  };
  std::vector<std::string> paths;
  for (const auto& [name, bytes] : files) {
    testing::write_bytes(picked / name, bytes);
    paths.push_back(picked / name);
  }
  fs::create_directories(fs::path(kScreenshot).parent_path());

  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    WebServerLimits limits;  // the product's own limits
    CO_ASSERT_TRUE(co_await start_server(rt, limits));
    std::string command = "node " + quoted(kDriver) + " " + quoted(kPlaywright) + " " +
                          quoted("http://127.0.0.1:" + std::to_string(port_) + "/" + code_) + " " +
                          quoted(kScreenshot);
    for (const std::string& p : paths) command += " " + quoted(p);
    command += " 2>&1";
    // The server answers on the runtime while the browser runs.
    CommandRun browser = co_await run_blocking([&] { return run_command(command); });
    EXPECT_EQ(browser.status, 0) << browser.output;
    EXPECT_NE(browser.output.find("\"summary\":\"3 sent\""), std::string::npos) << browser.output;

    const std::string day = today_string();
    for (const auto& [name, bytes] : files) {
      const std::string saved = download("web_linux__" + day + "__" + name);
      EXPECT_TRUE(fs::exists(saved)) << saved;
      EXPECT_TRUE(testing::read_bytes(saved) == bytes) << saved;
    }
    EXPECT_EQ(names_in(downloads_.path()).size(), files.size());
    const auto uploads = node_->web.with([](const WebSession& s) { return s.state.uploads; });
    EXPECT_EQ(uploads.size(), files.size());
    for (const WebUpload& u : uploads) EXPECT_EQ(u.state, UploadState::Done) << u.name;
    co_await stop();
  });
  EXPECT_TRUE(fs::exists(kScreenshot));
}

}  // namespace
}  // namespace wf
