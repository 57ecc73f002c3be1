// The gateway's HTTP server: the route table with each route's admission in
// front of its handler, the two small handlers it owns ("GET /healthz" and
// "GET /v1/models"), and the start-up, serving and shutdown steps of Serve,
// which runs until the serve command's stop context ends.
//
// Start-up, in order: the shutdown watcher, the listener, the "ready" log
// line, the route health loop, the seat sync, the one-off catalog warm-up;
// then HTTP is served with one task per connection. When the stop context
// ends the server stops accepting and gives requests in flight 5 seconds;
// Serve returns when they have ended or the grace has run out, and not
// before the route health loop and the seat sync have stopped.
//
// Thread safety: Serve and serveWith run on the caller's thread until the
// stop context ends. The route table, the client key and the seat-limit
// settings are fixed when the table is built and read-only while serving;
// handlers run on many connection threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/handler.h"
#include "net/mux.h"
#include "net/server.h"

namespace vastolin::gateway {

struct Config;

// How long requests in flight may run on after the stop context ended.
inline constexpr base::Duration kShutdownGrace = std::chrono::seconds(5);
// Time limits of the server: the request head, and a kept-alive connection
// between requests. Bodies and replies have none; streamed replies get a
// deadline per write instead.
inline constexpr base::Duration kReadHeaderTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kIdleTimeout = std::chrono::seconds(90);

// One row of the route table: "METHOD /path" and the handler with its
// admission in front.
struct route {
  std::string pattern;
  net::Handler handler;
};

// The 17 routes in the order of registration.
std::vector<route> routeTable(const std::shared_ptr<Config>& cfg, const std::string& clientKey);

// A multiplexer with every row of routeTable registered in table order.
base::Result<std::unique_ptr<net::Mux>> serveMux(const std::shared_ptr<Config>& cfg, const std::string& clientKey);

// "GET /healthz": 200 {"status":"ok","version":version}, without a trailing
// newline, and no credential needed.
net::Handler healthzHandler(std::string version);

// "GET /v1/models": the public model list of the request's configuration.
net::Handler listModelsHandler(std::shared_ptr<Config> cfg);

// The steps that serveWith starts after it listens; an empty one means the
// gateway's own. listModels answers how many models it listed.
struct serveSteps {
  std::function<void(const base::Context&)> startHealthLoop{};
  std::function<void(const base::Context&)> startCredentialSync{};
  std::function<size_t(const base::Context&)> listModels{};
};

// Builds the server over serveMux(cfg, clientKey) and runs serveWith. Fails
// with "provider router is not configured" before anything listens when cfg
// is missing or has no router.
base::Error Serve(const base::Context& ctx, const std::string& addr, const std::string& clientKey,
                  const std::shared_ptr<Config>& cfg);

// The start-up and serving steps on an already built server. Fails with
// "listen <addr>: <cause>" when the address cannot be bound (before any
// later step starts) and with the serving error when accepting fails for
// good; a server closed by the shutdown is success.
base::Error serveWith(const base::Context& ctx, const std::string& addr, const std::shared_ptr<Config>& cfg,
                      net::Server& server, const serveSteps& steps = {});

}  // namespace vastolin::gateway
