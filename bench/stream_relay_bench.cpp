// Relay throughput and per-event latency of a streamed answer: a local
// upstream on 127.0.0.1 streams 2,000 small chunks and the upstream client
// relays them into a counting destination. Each chunk carries the moment it
// was written (steady clock, same process), so the destination measures how
// long each event took from the upstream's write to the relay's hand-over.
//
// Three upstream paces: "batched" lets the server coalesce writes (the
// relay's raw throughput); "flush_each" pushes every event out on its own
// as fast as it can (a fast model; events queue behind the relay, so their
// latency includes that queue); "lockstep" sends the next event only once
// the destination has the previous one (the latency of one event through
// an idle relay).
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ai/providers.h"
#include "net/mux.h"
#include "net/server.h"

namespace {

using namespace vastolin;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 2000;

// Data events the destination has received in the current stream.
std::atomic<int> g_received{0};

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class Upstream {
 public:
  Upstream() {
    (void)mux_.Handle("POST /v1/chat/completions", [](net::ResponseWriter& w, net::Request& r) {
      (void)r.ReadBody(1 << 20);
      const std::string pace = r.Query("pace");
      const bool flushEach = pace != "batched";
      const bool lockstep = pace == "lockstep";
      g_received.store(0);
      w.Header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      std::string event;
      for (int i = 0; i < kEvents; ++i) {
        event = fmt::format(R"(data: {{"id":"c1","object":"chat.completion.chunk","created":{},)"
                            R"("choices":[{{"index":0,"delta":{{"content":"tok{} "}},"finish_reason":null}}]}})"
                            "\n\n",
                            steadyNanos(), i);
        if (w.Write(event)) return;
        if (flushEach && w.Flush()) return;
        if (lockstep) {
          const auto giveUp = Clock::now() + std::chrono::seconds(5);
          while (g_received.load() <= i)
            if (Clock::now() > giveUp) return;
            else std::this_thread::yield();
        }
      }
      (void)w.Write(
          "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
          "\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":2000}}\n\ndata: [DONE]\n\n");
    });
    server_ = std::make_unique<net::Server>(mux_.AsHandler());
    (void)server_->Listen("127.0.0.1:0");
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Upstream() {
    (void)server_->Shutdown(std::chrono::seconds(5));
    serve_.join();
  }
  std::string URL() const { return "http://" + server_->Addr() + "/v1"; }

 private:
  net::Mux mux_;
  std::unique_ptr<net::Server> server_;
  std::thread serve_;
};

// Counts bytes and measures each data event's age on arrival.
class Sink : public ai::Writer {
 public:
  base::Error Write(std::string_view data) override {
    bytes += data.size();
    constexpr std::string_view kCreated = "\"created\":";
    if (data.starts_with("data: {")) {
      if (size_t at = data.find(kCreated); at != std::string_view::npos) {
        const char* p = data.data() + at + kCreated.size();
        int64_t sent = 0;
        std::from_chars(p, data.data() + data.size(), sent);
        latencies.push_back(steadyNanos() - sent);
        g_received.fetch_add(1);
      }
    }
    return base::Error();
  }
  size_t bytes = 0;
  std::vector<int64_t> latencies;
};

void Relay(benchmark::State& state, std::string_view pace) {
  Upstream up;
  // A base URL that names the endpoint is posted to as it is, query and all.
  auto p = ai::NewOpenAICompatProvider("bench", up.URL() + "/chat/completions?pace=" + std::string(pace), "m",
                                       {"k"}, "local");
  p->SetStreamIdleTimeout(std::chrono::seconds(30));
  ai::Request req;
  ai::ChatMessage m;
  m.Role = "user";
  m.Content = "go";
  req.Messages.push_back(m);
  std::vector<int64_t> all;
  size_t bytes = 0;
  for (auto _ : state) {
    Sink sink;
    ai::ProviderResult res = p->SendChatStream(base::Context(), "m", req, sink);
    if (res.Err) {
      state.SkipWithError(res.Err.Message().c_str());
      return;
    }
    bytes += sink.bytes;
    all.insert(all.end(), sink.latencies.begin(), sink.latencies.end());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEvents);
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    auto us = [&](double q) { return static_cast<double>(all[static_cast<size_t>(q * (all.size() - 1))]) / 1e3; };
    state.counters["lat_p50_us"] = us(0.50);
    state.counters["lat_p99_us"] = us(0.99);
    state.counters["lat_max_us"] = us(1.0);
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kEvents, benchmark::Counter::kIsRate);
}

void BM_StreamRelay_FlushEach(benchmark::State& state) { Relay(state, "flush_each"); }
void BM_StreamRelay_Batched(benchmark::State& state) { Relay(state, "batched"); }
void BM_StreamRelay_Lockstep(benchmark::State& state) { Relay(state, "lockstep"); }
BENCHMARK(BM_StreamRelay_Batched)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamRelay_FlushEach)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamRelay_Lockstep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
