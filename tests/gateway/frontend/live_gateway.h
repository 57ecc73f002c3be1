// Test helpers for the front end: the gateway itself served by serveWith
// over its route table on an ephemeral port, with the loopback HTTP of
// loopback_http.h to reach it and its fake upstreams, and a capture of the
// process log.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/eventually.h"
#include "base/log.h"
#include "base/log_capture.h"
#include "gateway/assembly/loopback_http.h"
#include "gateway/config/config.h"
#include "gateway/frontend/server.h"
#include "net/client.h"
#include "net/server.h"

namespace vastolin::gateway::testing {

using namespace std::chrono_literals;

// Steps for serveWith that start nothing in the background: no health
// loop, seat sync or catalog fetch.
inline serveSteps stepsWithoutBackground() {
  serveSteps steps;
  steps.startHealthLoop = [](const base::Context&) {};
  steps.startCredentialSync = [](const base::Context&) {};
  steps.listModels = [](const base::Context&) { return size_t{0}; };
  return steps;
}

// The gateway's route table served by serveWith on 127.0.0.1:0 until stop()
// or destruction.
class liveGateway {
 public:
  liveGateway(std::shared_ptr<Config> cfg, std::string clientKey, serveSteps steps = {})
      : cfg_(std::move(cfg)) {
    auto mux = serveMux(cfg_, clientKey);
    if (!mux) {
      ADD_FAILURE() << mux.error().Message();
      return;
    }
    mux_ = std::move(*mux);
    server_ = std::make_unique<net::Server>(mux_->AsHandler());
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [this, ctx = ctx, steps = std::move(steps)] {
      return serveWith(ctx, "127.0.0.1:0", cfg_, *server_, steps);
    });
    if (!eventually([&] { return !server_->Addr().empty(); })) ADD_FAILURE() << "gateway did not listen";
  }
  ~liveGateway() { (void)stop(); }

  std::string url() const { return server_ ? "http://" + server_->Addr() : ""; }
  reply call(const std::string& method, const std::string& path, net::Headers headers = {},
             std::string body = {}) const {
    return testing::call(url(), method, path, std::move(headers), std::move(body));
  }
  // Ends the stop context and answers what serveWith returned.
  base::Error stop() {
    if (!done_.valid()) return {};
    cancel_();
    return done_.get();
  }

 private:
  std::shared_ptr<Config> cfg_;
  std::unique_ptr<net::Mux> mux_;
  std::unique_ptr<net::Server> server_;
  base::CancelFunc cancel_;
  std::future<base::Error> done_;
};

}  // namespace vastolin::gateway::testing
