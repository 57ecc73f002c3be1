#include "gateway/frontend/server.h"

#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/memory.h"
#include "gateway/assembly/health_loop.h"
#include "gateway/assembly/seat_configs.h"
#include "gateway/config/config.h"
#include "gateway/config/model_catalog.h"
#include "gateway/console/console_access.h"
#include "gateway/console/console_page.h"
#include "gateway/console/console_write.h"
#include "gateway/dialects/anthropic_messages.h"
#include "gateway/dialects/chat.h"
#include "gateway/dialects/responses.h"
#include "gateway/assembly/credential_sync.h"
#include "gateway/seats/request_credential.h"
#include "gateway/serving/admission.h"
#include "gateway/serving/health_endpoint.h"
#include "gateway/serving/provider_stats.h"
#include "gateway/serving/reply.h"
#include "gateway/serving/round_outcomes.h"
#include "gateway/serving/route_decisions.h"
#include "gateway/serving/seat_limit.h"
#include "gateway/serving/usage_endpoint.h"

namespace vastolin::gateway {

namespace {

using base::Error;
using base::Errorf;

}  // namespace

std::vector<route> routeTable(const std::shared_ptr<Config>& cfg, const std::string& clientKey) {
  const std::string& key = clientKey;
  auto auth = [&](net::Handler next) { return withAuth(key, cfg, std::move(next)); };
  auto seat = [&](net::Handler next) { return withSeatLimit(cfg, std::move(next)); };

  // One console store and one operator store per server; the handlers hold
  // them, so they live as long as the route table.
  auto logins = std::make_shared<consoleSessions>();
  auto unlocks = std::make_shared<operatorSessions>();
  auto keep = [logins, unlocks](net::Handler h) {
    return [logins, unlocks, h = std::move(h)](net::ResponseWriter& w, net::Request& r) { h(w, r); };
  };
  // "GET /console" and "POST /console/provider": operator cookie, console
  // cookie, then operator proof or client admission, then the handler.
  auto console = [&](net::Handler h) {
    return consoleGuard(keep(unlocks->wrap(cfg, logins->wrap(operatorOrAuth(cfg, h, auth(h))))));
  };
  std::vector<route> rows;
  rows.push_back({"GET /healthz", healthzHandler(cfg ? cfg->BuildVersion : std::string())});
  rows.push_back({"GET /v1/health", auth(healthHandler(cfg))});
  rows.push_back({"GET /v1/models", auth(listModelsHandler(cfg))});
  rows.push_back({"GET /v1/providers/stats", auth(providerStatsHandler(cfg))});
  rows.push_back({"GET /v1/route-decisions/{request_id}", auth(routeDecisionHandler(cfg, key))});
  rows.push_back({"GET /console/login", consoleGuard(consoleFormPageHandler(consoleFormPage::login))});
  rows.push_back({"POST /console/login", consoleGuard(keep(logins->loginHandler(key, cfg)))});
  rows.push_back({"GET /console/operator", consoleGuard(consoleFormPageHandler(consoleFormPage::operatorUnlock))});
  rows.push_back({"POST /console/operator", consoleGuard(keep(unlocks->unlockHandler(cfg)))});
  rows.push_back({"GET /console", console(consoleHandler(cfg, key))});
  rows.push_back({"POST /console/provider", console(consoleWriteHandler(cfg))});
  rows.push_back({"GET /v1/usage", auth(usageHandler(cfg))});
  rows.push_back({"POST /v1/round-outcomes", auth(roundOutcomeHandler())});
  rows.push_back({"POST /v1/responses",
                  auth(seat([cfg](net::ResponseWriter& w, net::Request& r) { handleResponses(w, r, cfg); }))});
  rows.push_back({"POST /v1/chat/completions",
                  auth(seat([cfg](net::ResponseWriter& w, net::Request& r) { handleChat(w, r, cfg); }))});
  rows.push_back({"POST /v1/messages", withAnthropicAuth(key, cfg, seat([cfg](net::ResponseWriter& w, net::Request& r) {
                                             handleAnthropicMessages(w, r, cfg);
                                           }))});
  rows.push_back({"POST /v1/messages/count_tokens", withAnthropicAuth(key, cfg, handleAnthropicCountTokens)});
  return rows;
}

base::Result<std::unique_ptr<net::Mux>> serveMux(const std::shared_ptr<Config>& cfg, const std::string& clientKey) {
  auto mux = std::make_unique<net::Mux>();
  for (route& row : routeTable(cfg, clientKey))
    if (Error err = mux->Handle(row.pattern, std::move(row.handler)))
      return base::Fail(Errorf("register {}: {}", row.pattern, err));
  return mux;
}

net::Handler healthzHandler(std::string version) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["status"] = "ok";
  body["version"] = std::move(version);
  // The install, restart and status checks read this body as it stands:
  // the members in this order and no newline after it.
  return [text = base::MustWriteJSON(body)](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(text);
  };
}

net::Handler listModelsHandler(std::shared_ptr<Config> cfg) {
  return [cfg = std::move(cfg)](net::ResponseWriter& w, net::Request& r) {
    auto reqCfg = forRequest(cfg, r.Context());
    if (!reqCfg || !*reqCfg) {
      credentialsAnswer a = credentialsRefusal(reqCfg ? Error() : reqCfg.error());
      writeResponseError(w, a.status, a.type, a.message);
      return;
    }
    writeJSON(w, 200, catalogOf(**reqCfg).publicModelList(r.Context()));
  };
}

base::Error Serve(const base::Context& ctx, const std::string& addr, const std::string& clientKey,
                  const std::shared_ptr<Config>& cfg) {
  if (!cfg || !cfg->Router) return Error::New("provider router is not configured");
  auto mux = serveMux(cfg, clientKey);
  if (!mux) return mux.error();
  net::ServerSettings settings;
  settings.read_header_timeout = kReadHeaderTimeout;
  settings.idle_timeout = kIdleTimeout;
  settings.error_log = [](std::string_view line) { base::LogLine(line); };
  // Once the last client has gone the memory of its requests goes back to
  // the system, instead of staying with the allocator until the next load.
  settings.on_idle = [] { base::ReleaseFreeMemory(); };
  // The mux outlives the server, whose destructor waits for the last
  // handler to return.
  net::Server server((*mux)->AsHandler(), std::move(settings));
  return serveWith(ctx, addr, cfg, server);
}

base::Error serveWith(const base::Context& ctx, const std::string& addr, const std::shared_ptr<Config>& cfg,
                      net::Server& server, const serveSteps& steps) {
  // The watcher waits for the stop context, or for its own end when start-up
  // fails; only the stop context shuts the server down. Shutdown returns
  // once every request in flight has ended or the grace has run out.
  auto [watchCtx, stopWatching] = base::WithCancel(ctx);
  std::thread watcher;
  try {
    watcher = std::thread([&server, ctx, watchCtx = watchCtx] {
      watchCtx.Wait();
      if (ctx.Done()) (void)server.Shutdown(kShutdownGrace);
    });
  } catch (const std::system_error& e) {
    return Errorf("start shutdown watcher: {}", e.what());
  }
  auto endWatcher = [&, stop = stopWatching] {
    stop();
    watcher.join();
  };

  // A stop that came first leaves nothing to serve.
  if (ctx.Done()) {
    endWatcher();
    return {};
  }
  if (Error err = server.Listen(addr)) {
    endWatcher();
    // The stop came before the listener opened: nothing was served, and
    // nothing failed.
    if (err.Is(net::ErrServerClosed) && ctx.Done()) return {};
    return Errorf("listen {}: {}", addr, err);
  }
  base::Logf("ready addr=http://{} catalog=warming", addr);

  // Both loops end with the stop context, and at the latest when serving
  // ends, so no probe and no seat refresh runs on after Serve has returned.
  HealthLoop health;
  if (steps.startHealthLoop)
    steps.startHealthLoop(ctx);
  else if (cfg)
    health = startHealthLoop(cfg, ctx);
  CredentialSync seatSync;
  if (steps.startCredentialSync)
    steps.startCredentialSync(ctx);
  else if (cfg)
    seatSync = StartCredentialSync(cfg, ctx);

  std::function<size_t(const base::Context&)> list = steps.listModels;
  if (!list && cfg)
    list = [cfg](const base::Context& c) {
      const heldSnapshot listed = catalogOf(*cfg).listModels(c);
      return listed->models.size();
    };
  std::thread warm;
  if (list) {
    try {
      warm = std::thread([list, ctx] {
        size_t n = list(ctx);
        base::Logf("startup model catalog available model_ids={}", n);
      });
    } catch (const std::system_error& e) {
      base::Logf("WARNING catalog warm-up not started: {}", e.what());
    }
  }

  Error served = server.Serve();
  // After a shutdown began, this waits for it to finish, so the caller's
  // last steps come after the requests in flight.
  endWatcher();
  health.Stop();
  seatSync.Stop();
  if (warm.joinable()) warm.join();
  if (served.Is(net::ErrServerClosed)) return {};
  return served;
}

}  // namespace vastolin::gateway
