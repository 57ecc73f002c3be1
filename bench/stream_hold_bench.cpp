// What a held stream costs in memory: a chunk per token, as upstreams
// stream, is read line by line as the relay reads it (each data line's
// chunk decoded once, its step kept with the line) into the attempt buffer
// of the router's default bound, until the buffer would pass it. The heap
// in use then, less the heap in use before (glibc's mallinfo2, so the
// allocator's own overhead counts), is what holding the stream costs.
//
// Counters: stream_bytes held, the text and chunks (tokens) they carry, the
// heap they cost and that heap per held byte. Two chunk shapes: the bare
// one of a local model server and the one a hosted API sends (id, object,
// created, model, fingerprint, log probabilities).
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ai/answer_reader.h"
#include "ai/stream_attempt.h"
#include "ai/stream_limits.h"

namespace {

using namespace vastolin;

// Takes what the full buffer passes on and notes the heap in use at its
// first byte, while the buffer still holds everything.
class heldSink final : public ai::Writer {
 public:
  base::Error Write(std::string_view) override {
    if (heapAtFull == 0) heapAtFull = mallinfo2().uordblks;
    return base::Error();
  }
  size_t heapAtFull = 0;
};

// The token a chunk carries: a word and its space, as text streams.
std::string tokenOf(int i) { return fmt::format(" w{}", i % 1000); }

void Hold(benchmark::State& state, const char* shape) {
  for (auto _ : state) {
    state.PauseTiming();
    const size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    heldSink sink;
    ai::StreamAnswerReader reader;
    auto buffer = std::make_unique<ai::internal::streamAttemptWriter>(sink, ai::DefaultStreamFailoverBufferLimit);
    int64_t chunks = 0;
    int64_t held = 0;
    for (int i = 0; sink.heapAtFull == 0; ++i) {
      const std::string payload = fmt::format(fmt::runtime(shape), tokenOf(i));
      const std::string line = "data: " + payload + "\n";
      auto step = reader.Read(payload);
      if (!step) {
        state.SkipWithError(step.error().Message().c_str());
        return;
      }
      (void)buffer->WriteLine(line, std::make_shared<const ai::StreamStep>(std::move(*step)));
      (void)buffer->Write("\n");
      if (sink.heapAtFull == 0) {
        ++chunks;
        held = static_cast<int64_t>(buffer->buffered());
      }
    }
    state.PauseTiming();
    const double heap = static_cast<double>(sink.heapAtFull - before);
    state.counters["stream_bytes"] = static_cast<double>(held);
    state.counters["text_bytes"] = static_cast<double>(reader.Text().size());
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["heap_bytes"] = heap;
    state.counters["heap_per_stream_byte"] = heap / static_cast<double>(held);
    buffer.reset();
    state.ResumeTiming();
  }
}

constexpr const char* kBareChunk = R"({{"choices":[{{"index":0,"delta":{{"content":"{}"}}}}]}})";
constexpr const char* kHostedChunk =
    R"({{"id":"chatcmpl-9xQvG2kLmN4pRs7TuVw0YzAb","object":"chat.completion.chunk","created":1700000000,)"
    R"("model":"model-2024-07-18","system_fingerprint":"fp_0ba0d124f1","choices":[{{"index":0,)"
    R"("delta":{{"content":"{}"}},"logprobs":null,"finish_reason":null}}]}})";

void BM_HeldStream_BareChunks(benchmark::State& state) { Hold(state, kBareChunk); }
void BM_HeldStream_HostedChunks(benchmark::State& state) { Hold(state, kHostedChunk); }
BENCHMARK(BM_HeldStream_BareChunks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HeldStream_HostedChunks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
