// Round trip of our HTTP client against our HTTP server on loopback, with a
// trivial handler and a reused keep-alive connection. Reports requests per
// second and the p50/p99 latency of one request.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "net/client.h"
#include "net/mux.h"
#include "net/server.h"

namespace {

using namespace vastolin;

struct TrivialServer {
  net::Mux mux;
  std::unique_ptr<net::Server> server;
  std::thread serving;

  TrivialServer() {
    (void)mux.Handle("GET /ping", [](net::ResponseWriter& w, net::Request&) {
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write("pong");
    });
    server = std::make_unique<net::Server>(mux.AsHandler());
    // Port 0 lets the system pick a free port, so Addr() names a usable address only once Listen
    // has succeeded.
    if (server->Listen("127.0.0.1:0")) std::abort();
    serving = std::thread([this] { (void)server->Serve(); });
  }
  // Shutdown comes before the join because the thread ends only when Serve returns, and destroying
  // a thread that is still joinable would terminate the process.
  ~TrivialServer() {
    (void)server->Shutdown(std::chrono::seconds(2));
    serving.join();
  }
};

void BM_ClientServerRoundTrip(benchmark::State& state) {
  TrivialServer srv;
  net::HTTPClient client;
  net::ClientRequest req;
  req.url = "http://" + srv.server->Addr() + "/ping";
  std::vector<double> micros;
  // Room for 65,536 samples up front keeps the vector from reallocating inside the loop until that
  // many are taken.
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(base::Context::Background(), req);
    if (!resp || resp->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    // The body is read before the clock stops, so a sample covers the whole reply and not just its
    // headers.
    auto body = resp->body->ReadAll(1024);
    benchmark::DoNotOptimize(body);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    // With 1,000 samples this is index 990 of the sorted times; with a single sample it is index
    // 0.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientServerRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
