// cooldown_save_loop HOME RECORDS: saves a router's cooldowns to
// HOME/cooldowns.json with the gateway's own save, over and over, until it
// is killed. Each save is one generation: RECORDS route cooldowns that all
// carry the same reason, which alternates between generations, so a file
// that mixes two generations (or holds fewer records) was torn. After each
// save it prints "saved <generation> in <microseconds> us" on standard
// output.
//
// A test kills it with SIGKILL at random moments and then reads the file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "ai/router.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cooldown_save_loop HOME RECORDS\n");
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/cooldowns.json";
  const int records = std::atoi(argv[2]);
  if (records <= 0) {
    std::fprintf(stderr, "cooldown_save_loop: RECORDS must be positive\n");
    return 2;
  }
  auto router = vastolin::ai::NewLLMRouter({}, {});
  for (unsigned long long generation = 0;; ++generation) {
    const char* reason = generation % 2 == 0 ? "timeout" : "quota";
    for (int i = 0; i < records; ++i)
      router->CoolRoute(fmt::format("provider-{:05}", i), "model", std::chrono::hours(1), reason);
    const auto start = std::chrono::steady_clock::now();
    if (vastolin::base::Error err = router->SaveCooldownState(path)) {
      std::fprintf(stderr, "cooldown_save_loop: %s\n", err.Message().c_str());
      return 1;
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::printf("saved %llu in %lld us\n", generation, static_cast<long long>(took.count()));
    std::fflush(stdout);
  }
}
