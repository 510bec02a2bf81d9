// Two nodes on 127.0.0.1 that send each other files: "alpha" sends,
// "beta" receives into a download folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <utf8proc.h>

#include "ipc/request.h"
#include "node/dial.h"
#include "node/node_fixture.h"
#include "node/requests.h"
#include "node/transfer_table.h"
#include "node/transfers.h"

namespace wf::testing_support {

namespace fs = std::filesystem;

// Writes `size` bytes of a pattern that differs per file and per offset.
inline void write_test_file(const fs::path& path, std::uint64_t size, std::uint8_t seed = 1) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 16);
  std::uint64_t written = 0;
  std::uint32_t x = 2463534242u ^ seed;
  while (written < size) {
    for (char& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    const std::uint64_t n = std::min<std::uint64_t>(block.size(), size - written);
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The receiver stores names in normalization form C.
inline std::string nfc(const std::string& name) {
  utf8proc_uint8_t* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(name.c_str()));
  std::string text(reinterpret_cast<const char*>(out));
  std::free(out);
  return text;
}

// Every file and folder under `root`, by relative path, each name made as
// the receiver makes it: files map to their contents, folders to "/".
inline std::map<std::string, std::string> tree_of(const fs::path& root, bool as_received) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel;
    for (const auto& part : fs::relative(e.path(), root)) {
      if (!rel.empty()) rel += '/';
      rel += as_received ? nfc(part.string()) : part.string();
    }
    tree[rel] = e.is_directory() ? std::string("/") : file_text(e.path());
  }
  return tree;
}

// An offer of one file "f.bin" of `size` bytes.
inline Offer one_file_offer(std::string tid, std::uint64_t size) {
  Offer o;
  o.tid = std::move(tid);
  o.tops = {OfferTop{"f.bin", false}};
  o.files = {OfferFile{"f.bin", size}};
  o.total = size;
  return o;
}

// The final state of each transfer event's row, in order, without repeats.
inline std::vector<TransferState> states_of(const std::vector<TransferSnapshot>& rows) {
  std::vector<TransferState> states;
  for (const TransferSnapshot& r : rows) {
    if (states.empty() || states.back() != r.state) states.push_back(r.state);
  }
  return states;
}

class TransferPair : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    download_ = beta_dir_.path() + "/downloads";
    configure(alpha_dir_.path(), "alpha", alpha_port_, false);
    configure(beta_dir_.path(), "beta", beta_port_, auto_accept_);
  }

  // The nodes hold executors of the runtime (in their tasks' handles), so
  // they go before it does.
  void TearDown() override {
    alpha_events_.reset();
    beta_events_.reset();
    alpha_.reset();
    beta_.reset();
    NodeTest::TearDown();
  }

  void configure(const std::string& dir, const std::string& name, std::uint16_t port,
                 bool auto_accept) {
    const std::string text =
        "{\"display_name\":\"" + name + "\",\"technical_name\":\"" + name +
        "\",\"tcp_port\":" + std::to_string(port) + ",\"download_dir\":\"" + dir +
        "/downloads\",\"auto_accept\":" + (auto_accept ? "true" : "false") + "}";
    ASSERT_TRUE(write_file_atomically(dir + "/config.json", text).ok());
  }

  asio::awaitable<std::shared_ptr<Node>> start_one(RuntimeHandle rt, const std::string& dir,
                                                   OptionsChange change = {}) {
    NodeOptions options = test_options(dir);
    options.consent_timeout = consent_timeout_;
    if (change) change(options);
    auto started = co_await start_node(rt, options);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().text());
    co_return started.ok() ? std::move(*started) : nullptr;
  }

  // Starts both nodes (beta's options changed by `beta_change`) and lets
  // alpha meet beta, so that it knows beta's address.
  asio::awaitable<bool> start_both(RuntimeHandle rt, OptionsChange beta_change = {}) {
    beta_ = co_await start_one(rt, beta_dir_.path(), std::move(beta_change));
    alpha_ = co_await start_one(rt, alpha_dir_.path());
    if (!alpha_ || !beta_) co_return false;
    beta_id_ = beta_->identity.device_id;
    alpha_events_.emplace(alpha_->subscribe());
    beta_events_.emplace(beta_->subscribe());
    Status met = co_await connect_peer(loopback(*beta_), alpha_, beta_->identity.device_id);
    EXPECT_TRUE(met.ok()) << (met.ok() ? "" : met.error().full_text());
    co_return met.ok() &&
        co_await wait_until([this] { return has_session(*beta_, alpha_->identity.device_id); });
  }

  // How beta answers alpha's offers.
  void beta_takes_alphas_files(FilePolicy policy) {
    beta_->state.with(
        [&](Settings& s) { s.state.peers_seen[alpha_->identity.device_id].files = policy; });
  }

  asio::awaitable<void> stop_both() {
    if (alpha_) co_await stop_node(alpha_);
    if (beta_) co_await stop_node(beta_);
  }

  // Asks alpha to send one or two paths to beta; the transfer id, or empty.
  asio::awaitable<std::string> send(std::string path, std::string second = std::string()) {
    std::vector<std::string> paths(1, std::move(path));
    if (!second.empty()) paths.push_back(std::move(second));
    Request r;
    r.kind = Request::SendFiles{beta_id_, std::move(paths)};
    Result<Reply> reply = co_await handle_request(alpha_, std::move(r));
    const auto* t = reply_as<Reply::Transfer>(reply);
    EXPECT_NE(t, nullptr) << error_of(reply);
    co_return t ? t->tid : std::string();
  }

  // Every transfer event of `tid` until its row reaches a finished state
  // (or one `last` takes: the last row), or the time runs out.
  static asio::awaitable<std::vector<TransferSnapshot>> rows_until_finished(
      EventReceiver& events, const std::string& tid,
      std::chrono::milliseconds timeout = std::chrono::seconds(60),
      bool (*last)(TransferState) = is_finished) {
    std::vector<TransferSnapshot> rows;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) co_return rows;
      auto e = co_await next_event(events, is_kind<Event::Transfer>([&](const Event::Transfer& t) {
                                     return t.transfer.tid == tid;
                                   }),
                                   left);
      if (!e) co_return rows;
      rows.push_back(std::get<Event::Transfer>(e->kind).transfer);
      if (last(rows.back().state)) co_return rows;
    }
  }

  static asio::awaitable<Result<Reply>> request(std::shared_ptr<Node> node, Request::Kind kind) {
    Request r;
    r.kind = std::move(kind);
    co_return co_await handle_request(std::move(node), std::move(r));
  }

  bool auto_accept_ = true;
  std::chrono::milliseconds consent_timeout_{60000};
  const std::uint16_t alpha_port_ = free_port();
  const std::uint16_t beta_port_ = free_port();
  testing::TempDir alpha_dir_, beta_dir_, source_;
  std::string download_;
  std::string beta_id_;
  std::shared_ptr<Node> alpha_, beta_;
  std::optional<EventReceiver> alpha_events_, beta_events_;
};

}  // namespace wf::testing_support
