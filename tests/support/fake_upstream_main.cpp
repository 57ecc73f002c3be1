// fake-upstream: serves the fake upstream's recipe URLs (/s/<recipe>/v1) for the
// overhead benchmark. Prints "listening ADDR" once it accepts connections
// and stops on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "support/fake_upstream.h"

int main(int argc, char** argv) {
  CLI::App app{"A fast fake OpenAI-compatible upstream for benchmarks"};
  std::string listen = "127.0.0.1:0";
  app.add_option("--listen", listen, "address to listen on (host:port)");
  CLI11_PARSE(app, argc, argv);

  // Blocked before any thread starts, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto up = vastolin::support::FakeUpstream::Start(listen);
  if (!up) {
    std::fprintf(stderr, "fake-upstream: %s\n", up.error().Message().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*up)->addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  up->reset();
  return 0;
}
