// Reading and writing a 1 MiB JSON document: bytes per second of the parser
// (to a value tree), of the compact writer and of the pretty writer.
#include <benchmark/benchmark.h>

#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace {

// Records shaped like chat history lines, with escapes and non-ASCII text.
std::string make_document() {
  std::string doc = "[";
  for (int i = 0; doc.size() < (1u << 20); ++i) {
    if (i) doc += ',';
    doc +=
        R"({"kind":"msg","dir":"in","conv":"abcdefghijklmnopqrstuvwxyz","sender_id":"abcdefghijklmnopqrstuvwxyz","sender_name":"Kitchen \u00e9 Mac","text":"line )";
    doc += std::to_string(i);
    doc +=
        R"( with \"quotes\", a tab\t and caf\u00e9 – ünïcödé","file":null,"ts":1733000000000,"mid":"0123456789abcdef0123456789abcdef","delivered":true,"n":[1,-2,3.5]})";
  }
  doc += ']';
  return doc;
}

const std::string& document() {
  static const std::string doc = make_document();
  return doc;
}

void BM_Parse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = wf::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Write(benchmark::State& state, wf::json::Writer::Style style) {
  const auto v = wf::json::parse(document()).value();
  std::size_t bytes = 0;
  std::string out;  // reused, as the frame and line writers reuse theirs
  for (auto _ : state) {
    out.clear();
    wf::json::Writer(out, style).value(v);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, compact, wf::json::Writer::Style::Compact)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, pretty, wf::json::Writer::Style::Pretty)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
