// Planning signals over a full usage ledger: 24 hours of rows at 100
// requests a second (8.64 million rows), and 1 hour for comparison. Each
// iteration of BM_PlanningAfterNewRow is one request's worth: one new
// ledger row, then the demotion and latency of 20 routes and the price
// level of 20 more, as chain planning asks them. The fold is handed each
// row as it is appended, so its cost does not grow with the hours of rows
// and no file is read; BM_FullFold is what every such request cost when
// each new row meant a fold of the whole window.
// BM_PlanningAlternatingConfigurations is BM_PlanningAfterNewRow with every
// other round planned by a seat's configuration over the same ledger, whose
// own key slots give its free plans another set-up: both ask the one fold,
// so alternating costs no read of the files.
//
// The ledger is written once per size into a temporary folder (about 3 GB
// for 24 hours) and folded once before timing. VASTOLIN_BENCH_HOURS, a
// comma list such as "1,6", replaces the sizes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/files.h"
#include "gateway/config/config.h"
#include "gateway/config/route_view.h"
#include "gateway/config/usage_signals.h"
#include "gateway/planning/route_judgement.h"
#include "gateway/usage/usage_ledger.h"

namespace {

using namespace vastolin;
using gateway::UsageRow;

constexpr int kRowsPerSecond = 100;
constexpr int kProviders = 8;
constexpr int kModels = 5;
constexpr int64_t kSegmentBytes = int64_t{256} << 20;

std::string ProviderName(int p) { return "provider-" + std::to_string(p); }
std::string ModelName(int m) { return "vendor/model-" + std::to_string(m); }

// One ledger of the given hours with a configuration reading it.
struct Fixture {
  std::string dir;
  base::FakeClock clock;
  std::shared_ptr<gateway::UsageLedger> ledger;
  std::shared_ptr<gateway::Config> cfg;
  // A seat's configuration over cfg's usage source, whose free-plan
  // providers are split into two key slots each.
  std::shared_ptr<gateway::Config> seat;
  std::mt19937 rng{42};
  double firstFoldSeconds = 0;

  UsageRow NextRow(base::Time t) {
    UsageRow r;
    r.Time = t;
    r.RequestID = "req_0123456789ab";
    r.Client = "editor";
    r.Provider = ProviderName(static_cast<int>(rng() % kProviders));
    r.Model = ModelName(static_cast<int>(rng() % kModels));
    r.Tier = "cheap";
    r.InputTokens = 1000 + static_cast<int64_t>(rng() % 4000);
    r.OutputTokens = static_cast<int64_t>(rng() % 800);
    r.LatencyMs = 200 + static_cast<int64_t>(rng() % 3000);
    const uint32_t o = rng() % 100;
    r.Outcome = o < 92 ? "ok" : o < 95 ? "timeout" : o < 97 ? "rate_limited" : o < 98 ? "quota" : "inconclusive";
    r.CostUSD = 0.0012;
    r.FinalOutcome = r.Outcome == "ok" ? "served" : "";
    return r;
  }
};

Fixture& FixtureFor(int hours) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[hours];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vastolin-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  f.dir = tmpl;
  std::atexit([] {
    for (auto& [h, fx] : fixtures) {
      std::error_code ec;
      std::filesystem::remove_all(fx->dir, ec);
    }
  });

  // Rows are written straight into segment files, the last thousand into
  // the active file, so that opening finds the last id without a long scan.
  const int64_t total = int64_t{hours} * 3600 * kRowsPerSecond;
  const base::Time start = f.clock.Now() - std::chrono::hours(hours);
  FILE* out = nullptr;
  int64_t written = 0;
  for (int64_t id = 1; id <= total; ++id) {
    const bool active = id > total - 1000;
    if (out == nullptr || (!active && written >= kSegmentBytes) || (active && id == total - 999)) {
      if (out) std::fclose(out);
      const std::string name = active ? std::string(gateway::kUsageActiveFile) : gateway::usageSegmentName(id);
      out = std::fopen((f.dir + "/" + name).c_str(), "w");
      if (out == nullptr) std::abort();
      written = 0;
    }
    // Attempts end out of order: a row's time is its start.
    const base::Time t = start + std::chrono::milliseconds(id * 1000 / kRowsPerSecond) -
                         std::chrono::milliseconds(f.rng() % 2000);
    UsageRow r = f.NextRow(t);
    r.ID = std::to_string(id);
    std::string line = *gateway::encodeUsageRow(r);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), out);
    written += static_cast<int64_t>(line.size());
  }
  std::fclose(out);

  auto ledger = gateway::OpenUsageLedger(f.dir, kSegmentBytes, 1000);
  if (!ledger) std::abort();
  f.ledger = *ledger;
  f.cfg = std::make_shared<gateway::Config>();
  f.cfg->seams.now = f.clock.Func();
  gateway::Settings settings;
  for (int p = 0; p < kProviders; ++p) {
    gateway::ProviderEntry e;
    e.Name = ProviderName(p);
    e.Tier = p < 2 ? "free" : "cheap";
    e.Enabled = true;
    if (p < 2) {
      e.FreePlanTokens = 1'000'000'000;
      e.FreePlanStart = "2023-11-01";
    }
    settings.Providers.push_back(e);
  }
  gateway::Settings seatSettings;
  for (const gateway::ProviderEntry& e : settings.Providers) {
    seatSettings.Providers.push_back(e);
    if (e.FreePlanTokens <= 0) continue;
    seatSettings.Providers.back().keyBase = e.Name;
    seatSettings.Providers.push_back(e);
    seatSettings.Providers.back().Name = e.Name + "-2";
    seatSettings.Providers.back().keyBase = e.Name;
  }
  f.cfg->setSettings(std::move(settings));
  f.seat = std::make_shared<gateway::Config>();
  f.seat->seams.now = f.clock.Func();
  f.seat->usage = std::make_shared<gateway::usageSignals>(f.cfg->usage->source());
  f.seat->setSettings(std::move(seatSettings));
  // Setting the ledger reads its files: the one read of them.
  const auto began = std::chrono::steady_clock::now();
  f.cfg->usage->setLedger(f.ledger, f.cfg->statsNow());
  (void)f.cfg->usage->stats(f.cfg->statsNow());
  (void)f.cfg->usage->plans(f.cfg->settings().Providers, f.cfg->statsNow());
  f.firstFoldSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return f;
}

// One request's worth of planning per round, on cfg, or alternately on cfg
// and the seat's configuration.
void planRounds(benchmark::State& state, bool alternate) {
  Fixture& f = FixtureFor(static_cast<int>(state.range(0)));
  int64_t demoted = 0;
  bool onSeat = false;
  for (auto _ : state) {
    f.clock.Advance(std::chrono::milliseconds(1000 / kRowsPerSecond));
    f.ledger->Append(f.NextRow(f.clock.Now() - std::chrono::milliseconds(f.rng() % 2000)));
    onSeat = alternate && !onSeat;
    // One view per round, as a request's planner holds one.
    const gateway::routeView view = gateway::routeViewOf(onSeat ? *f.seat : *f.cfg);
    for (int i = 0; i < 20; ++i) {
      const int route = i % (kProviders * kModels);
      demoted += gateway::modelStats(view, ProviderName(route % kProviders), ModelName(route / kProviders)).demoted;
    }
    for (int i = 0; i < 20; ++i) {
      const ai::ChainEntry route{ProviderName(i % kProviders), ModelName(i % kModels), 0};
      benchmark::DoNotOptimize(gateway::routeKind(view, route));
    }
  }
  benchmark::DoNotOptimize(demoted);
  state.counters["rows"] = static_cast<double>(f.ledger->Seq());
  state.counters["first_fold_s"] = f.firstFoldSeconds;
}

void BM_PlanningAfterNewRow(benchmark::State& state) { planRounds(state, false); }
void BM_PlanningAlternatingConfigurations(benchmark::State& state) { planRounds(state, true); }

void BM_FullFold(benchmark::State& state) {
  Fixture& f = FixtureFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(gateway::foldModelStats(*f.ledger, f.clock.Now()));
    benchmark::DoNotOptimize(gateway::foldFreePlanSpent(f.cfg->settings().Providers, *f.ledger));
  }
  state.counters["rows"] = static_cast<double>(f.ledger->Seq());
}

std::vector<int64_t> Hours() {
  std::vector<int64_t> out;
  const char* env = std::getenv("VASTOLIN_BENCH_HOURS");
  std::string list = env && *env ? env : "1,24";
  size_t at = 0;
  while (at <= list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const int h = std::atoi(list.substr(at, comma - at).c_str());
    if (h > 0) out.push_back(h);
    at = comma + 1;
  }
  return out;
}

[[maybe_unused]] const bool registered = [] {
  for (int64_t h : Hours()) {
    benchmark::RegisterBenchmark("BM_PlanningAfterNewRow", BM_PlanningAfterNewRow)
        ->Arg(h)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_PlanningAlternatingConfigurations", BM_PlanningAlternatingConfigurations)
        ->Arg(h)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_FullFold", BM_FullFold)->Arg(h)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
