// Throughput of the JSON reader, scanner and writer on a large chat body, the
// shape that request preparation reads and rewrites.
#include <string>

#include <benchmark/benchmark.h>

#include "base/json.h"

namespace {

using namespace vastolin::base;

std::string ChatBody(size_t messages) {
  std::string body = R"({"model":"auto","stream":true,"messages":[)";
  for (size_t i = 0; i < messages; ++i) {
    if (i) body += ',';
    body += R"({"role":"tool","tool_call_id":"call_)" + std::to_string(i) +
            R"(","content":"PASS test_)" + std::to_string(i) +
            R"( \"quoted\" <ok> \u00e9 line\nline\tend ................................................"})";
  }
  body += "]}";
  return body;
}

// The body is built on the first call and then shared by the benchmarks, so they all work on the
// same bytes.
const std::string& Body() {
  static const std::string body = ChatBody(8000);  // about 1 MiB
  return body;
}

void BM_ParseJSON(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseJSON(Body()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_ParseJSON);

void BM_ScanMessages(benchmark::State& state) {
  for (auto _ : state) {
    // Two scans over the same text: the first finds the top-level members, the second starts at
    // the offset where the value of "messages" begins.
    auto members = ScanObjectMembers(Body());
    for (const auto& m : *members)
      if (m.key == "messages") benchmark::DoNotOptimize(ScanArrayElements(Body(), m.value_span.begin));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_ScanMessages);

void BM_WriteJSON(benchmark::State& state) {
  const nlohmann::json doc = *ParseJSON(Body());
  for (auto _ : state) benchmark::DoNotOptimize(WriteJSON(doc));
  // The document was parsed once ahead of the loop; the rate counts the source body's bytes, not
  // those of the text written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_WriteJSON);

}  // namespace

BENCHMARK_MAIN();
