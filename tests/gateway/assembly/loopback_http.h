// Loopback HTTP for tests: a plain HTTP server on 127.0.0.1 for fake
// upstreams, one-call HTTP requests against it or any local server, and a
// poll for a condition that another thread makes true.
//
// Thread safety: a localServer serves on a thread of its own; call may run
// on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/eventually.h"
#include "net/client.h"
#include "net/server.h"

namespace vastolin::gateway::testing {

using namespace std::chrono_literals;

// Polls cond every 10 ms until it holds or timeout passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s) {
  return vastolin::testing::Eventually(cond, timeout, 10ms);
}

struct reply {
  int status = 0;
  net::Headers headers;
  std::string body;
};

// One request to base + path; a transport failure fails the test and gives
// status 0.
inline reply call(const std::string& base, const std::string& method, const std::string& path,
                  net::Headers headers = {}, std::string body = {}) {
  net::ClientOptions opts;
  opts.proxy = "";  // never send test traffic through a proxy from the environment
  net::HTTPClient client(opts);
  net::ClientRequest req;
  req.method = method;
  req.url = base + path;
  req.headers = std::move(headers);
  req.body = std::move(body);
  // Bounds a hang only: a request of megabytes through an instrumented
  // gateway takes long on a loaded machine.
  req.timeout = 120s;
  auto resp = client.Do(base::Context(), req);
  if (!resp) {
    ADD_FAILURE() << method << " " << path << ": " << resp.error().Message();
    return {};
  }
  reply out;
  out.status = resp->status;
  out.headers = resp->headers;
  auto text = resp->body->ReadAll(16 << 20);
  if (!text) ADD_FAILURE() << method << " " << path << " body: " << text.error().Message();
  out.body = text.value_or("");
  return out;
}

// A plain HTTP server on 127.0.0.1 at an ephemeral port.
class localServer {
 public:
  explicit localServer(net::Handler handler) : server_(std::move(handler)) {
    if (base::Error err = server_.Listen("127.0.0.1:0")) ADD_FAILURE() << err.Message();
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~localServer() {
    (void)server_.Shutdown(0s);
    thread_.join();
  }
  std::string url() const { return "http://" + server_.Addr(); }

 private:
  net::Server server_;
  std::thread thread_;
};

}  // namespace vastolin::gateway::testing
