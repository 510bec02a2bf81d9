// `wf receive` end to end: the browser server it opens, files uploaded to it
// with curl, and its two-stage interrupt, with a service program and with
// the node in the command's own process.
#include <gtest/gtest.h>

#include <csignal>

#include "clear_line.h"
#include "qr_decode.h"
#include "two_devices.h"

namespace wf {
namespace {

using testing::NodeMode;
using testing::ProgramRun;
using testing::RunningProgram;

using testing::kClearLine;
constexpr const char* kCurl = "/usr/bin/curl";

class ReceiveCommandEndToEnd : public testing::TwoDevices {};

// The first address of `out`, as printed under "open this address".
std::string first_address(const std::string& out) {
  const std::string marker = "open this address in a web browser:\n\n    ";
  const std::size_t start = out.find(marker);
  if (start == std::string::npos) return "";
  const std::size_t from = start + marker.size();
  return out.substr(from, out.find('\n', from) - from);
}

// The same address on 127.0.0.1: tests reach the server on loopback only.
std::string on_loopback(const std::string& url) {
  const std::size_t host = url.find("://") + 3;
  const std::size_t path = url.find('/', host);
  const std::string authority = url.substr(host, path - host);
  const std::size_t host_end = authority.front() == '[' ? authority.find(']') + 1 : 0;
  const std::size_t colon = authority.find(':', host_end);
  const std::string port = colon == std::string::npos ? "" : authority.substr(colon);
  return url.substr(0, host) + "127.0.0.1" + port + url.substr(path);
}

TEST_P(ReceiveCommandEndToEnd, ShowsUploadsFromABrowser) {
  start(named("here"), named("beta"), /*link=*/false);
  testing::TempDir source;
  RunningProgram receive = start_wf({"receive"});
  if (!receive.wait_for_output("Press Ctrl+C to stop.\n\n", 30'000)) {
    ProgramRun failed = receive.wait();
    if (failed.err == "wf: this computer isn't connected to a network\n") {
      GTEST_SKIP() << "this machine has no network address for a browser to use";
    }
    FAIL() << failed.err;
  }
  const std::string url = first_address(receive.out());
  ASSERT_FALSE(url.empty()) << receive.out();
  EXPECT_EQ(testing::decode_qr_lines(testing::leading_qr_lines(receive.out())), url);
  EXPECT_NE(receive.out().find("Files are saved in " + here_.downloads.path() + ". "),
            std::string::npos);

  testing::write_bytes(source / "hello.txt", "hello");
  ProgramRun curl =
      testing::run_program(kCurl, {"-sS", "-f", "--data-binary", "@" + (source / "hello.txt"),
                                   on_loopback(url) + "/upload?name=hello.txt"});
  EXPECT_EQ(curl.exit_status, 0) << curl.err;
  EXPECT_TRUE(
      receive.wait_for_output(kClearLine + "\u2713 hello.txt (5 B) from 127.0.0.1\n", 20'000, true))
      << receive.err();

  // A slow upload still runs at the first interrupt, which lets it finish;
  // the second stops at once.
  testing::write_bytes(source / "slow.bin", std::string(400'000, 's'));
  RunningProgram slow = testing::start_program(
      kCurl, {"-sS", "-f", "--limit-rate", "20K", "--data-binary", "@" + (source / "slow.bin"),
              on_loopback(url) + "/upload?name=slow.bin"});
  ASSERT_TRUE(receive.wait_for_output("\u2B07 slow.bin", 20'000, true)) << receive.err();
  receive.send_signal(SIGINT);
  ASSERT_TRUE(receive.wait_for_output(
      "1 upload(s) still running; finishing them. Ctrl+C again to stop now.\n", 20'000, true));
  receive.send_signal(SIGINT);
  ProgramRun run = receive.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  ProgramRun slow_run = slow.wait();
  EXPECT_NE(slow_run.exit_status, 0) << slow_run.out;
  if (in_process()) {
    EXPECT_TRUE(testing::lock_is_free(here_.dir.path()));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReceiveCommandEndToEnd,
                         ::testing::Values(NodeMode::Service, NodeMode::InProcess),
                         testing::mode_name);

}  // namespace
}  // namespace wf
