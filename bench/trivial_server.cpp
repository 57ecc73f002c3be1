// A server with one trivial handler, for load tests with an external client:
//   trivial_server 127.0.0.1:18788
// serves "GET /ping" until interrupted.
#include <csignal>
#include <cstdio>
#include <thread>

#include "net/mux.h"
#include "net/server.h"

using namespace vastolin;

namespace {
net::Server* g_server = nullptr;
}

int main(int argc, char** argv) {
  const char* addr = argc > 1 ? argv[1] : "127.0.0.1:18788";
  net::Mux mux;
  (void)mux.Handle("GET /ping", [](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("pong");
  });
  net::Server server(mux.AsHandler());
  if (auto err = server.Listen(addr)) {
    std::fprintf(stderr, "listen: %s\n", err.Message().c_str());
    return 1;
  }
  // Set before the stopper thread starts, since that thread reads it.
  g_server = &server;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the thread is created, which inherits the mask: a signal then stays pending for
  // sigwait instead of ending the process by its default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    (void)g_server->Shutdown(std::chrono::seconds(2));
  });
  std::printf("serving on %s\n", server.Addr().c_str());
  // Piped output is usually fully buffered, so without the flush a waiting script might not see
  // the address while the server runs.
  std::fflush(stdout);
  (void)server.Serve();
  stopper.join();
  return 0;
}
