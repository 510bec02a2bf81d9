// Chat history: appending 100,000 lines through the store (each append opens,
// writes one line and closes, as the node does), and loading the last 5000
// entries of a 50 MB history. Prints rates; asserts nothing.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/chat_history.h"
#include "store/chat_reader.h"
#include "temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A message of a conversation with a peer; `text` short or long.
wf::ChatEntry sample_entry(int i, bool short_text = false) {
  wf::ChatEntry e;
  e.kind = wf::EntryKind::Msg;
  e.dir = i % 2 ? wf::Direction::In : wf::Direction::Out;
  e.conv = "abcdefghijklmnopqrstuvwxyz";
  e.sender_id = "abcdefghijklmnopqrstuvwxyz";
  e.sender_name = "Kitchen Mac";
  e.text = short_text ? "ok " + std::to_string(i % 100)
                      : "message " + std::to_string(i) + " with \"quotes\", a tab\t and café";
  e.ts = 1733000000000 + i;
  e.mid = "0123456789abcdef0123456789abcdef";
  return e;
}

}  // namespace

int main() {
  const auto made = wf::bench::make_temp_folder();
  if (!made) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = *made;
  wf::ChatStore store(dir);

  constexpr int kAppends = 100000;
  const std::string line = wf::chat_entry_line(sample_entry(1));
  auto start = Clock::now();
  for (int i = 0; i < kAppends; ++i) {
    if (!store.append_chat_line("append", line).ok()) {
      std::fprintf(stderr, "append failed\n");
      return 1;
    }
  }
  double ms = ms_since(start);
  std::printf("append_chat_line: %d lines in %.1f ms, %.0f lines/s\n", kAppends, ms,
              kAppends / (ms / 1000.0));

  // Short messages, one acknowledged in twenty, so that the last mebibyte
  // (all that is read) holds more than 5000 entries.
  constexpr std::uint64_t kHistoryBytes = 50ull << 20;
  std::uint64_t written = 0;
  int lines = 0;
  {
    std::ofstream out(store.conversation_file("big"), std::ios::binary);
    while (written < kHistoryBytes) {
      std::string l = lines % 20 == 19 ? wf::ack_line(sample_entry(lines - 1).mid)
                                       : wf::chat_entry_line(sample_entry(lines, true));
      l.push_back('\n');
      out << l;
      written += l.size();
      ++lines;
    }
  }
  constexpr int kLoads = 20;
  std::size_t entries = 0;
  start = Clock::now();
  for (int i = 0; i < kLoads; ++i) entries = wf::load_conversation(store, "big", 5000).size();
  ms = ms_since(start) / kLoads;
  std::printf("load_conversation: last %zu entries of a %.1f MB history (%d lines) in %.2f ms\n",
              entries, written / 1048576.0, lines, ms);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
