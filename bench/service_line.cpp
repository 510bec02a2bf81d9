// Service lines at their largest common size: a history reply of 5000
// entries. Reads the whole line (parse, then the reply's records) and
// writes it; also the parse alone, to show what the record readers add.
#include <benchmark/benchmark.h>

#include <string>

#include "ipc/server_msg.h"
#include "json/reader.h"

namespace {

// The entries vary on purpose: directions alternate, every third is marked delivered, and the
// quotes, tab and accented letter make the text more than plain ASCII copying.
std::string history_line() {
  wf::Reply::History history;
  for (int i = 0; i < 5000; ++i) {
    wf::ChatEntry e;
    e.dir = i % 2 ? wf::Direction::In : wf::Direction::Out;
    e.conv = "abcdefghijklmnopqrstuvwxyz";
    e.sender_id = "abcdefghijklmnopqrstuvwxyz";
    e.sender_name = "Kitchen Mac";
    e.text = "message " + std::to_string(i) + " with \"quotes\", a tab\t and café";
    e.ts = 1733000000000 + i;
    e.mid = "0123456789abcdef0123456789abcdef";
    e.delivered = i % 3 == 0;
    history.entries.push_back(std::move(e));
  }
  std::string line;
  wf::append_reply_line(line, 42, history);
  // Drops the newline that ends the line, so the readers get the JSON text alone.
  line.pop_back();
  return line;
}

// Built once, on the first call, and then shared. Each benchmark calls it before its timed loop,
// so the building is not measured.
const std::string& line() {
  static const std::string text = history_line();
  return text;
}

void BM_ReadHistoryLine(benchmark::State& state) {
  const std::string& text = line();
  for (auto _ : state) {
    auto msg = wf::server_msg_from_json(text);
    if (!msg.ok()) state.SkipWithError("line does not read");
    benchmark::DoNotOptimize(msg);
  }
  // Each iteration reads the whole text, so iterations times its size gives the bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseHistoryLineOnly(benchmark::State& state) {
  const std::string& text = line();
  for (auto _ : state) {
    auto v = wf::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_WriteHistoryLine(benchmark::State& state) {
  // The message is read back from the line once, outside the loop, so only writing is timed.
  const auto msg = wf::server_msg_from_json(line()).value();
  std::string out;
  for (auto _ : state) {
    // Emptied on each pass, or the lines would pile up in one string.
    out.clear();
    wf::append_server_line(out, msg);
    benchmark::DoNotOptimize(out);
  }
  // Every pass writes the same message, so the last length stands for all of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

BENCHMARK(BM_ReadHistoryLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseHistoryLineOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteHistoryLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
