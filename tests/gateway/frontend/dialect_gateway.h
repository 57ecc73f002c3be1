// End-to-end fixture of the dialect roads: the gateway's route table served
// on 127.0.0.1 over an ai.yaml text, with a usage ledger (or without one) and
// no background steps, the catalogs the road tests share, requests sent as
// the client and the event streams they get back; the answers their fake
// upstreams write are the turn pieces (turn_pieces.h).
//
// Thread safety: a fixture belongs to its test's thread; rows() and the log
// capture may be read while the gateway's handlers still write.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "ai/router.h"
#include "ai/stream_limits.h"
#include "base/clock.h"
#include "base/temp_dir.h"
#include "gateway/assembly/router_assembly.h"
#include "gateway/config/config.h"
#include "gateway/config/prepare_hook.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/live_gateway.h"
#include "gateway/serving/turn_pieces.h"
#include "gateway/usage/usage_ledger.h"
#include "gateway/usage/usage_row.h"
#include "net/client.h"
#include "net/fake_server.h"

namespace vastolin::gateway::testing {

// The "data:" payloads of an event stream as the client got it, [DONE]
// left out; a payload that is not JSON fails the test.
inline std::vector<nlohmann::json> dataPayloads(std::string_view body) {
  std::vector<nlohmann::json> out;
  size_t from = 0;
  for (size_t nl = body.find('\n'); nl != std::string_view::npos; nl = body.find('\n', from)) {
    const std::string_view line = body.substr(from, nl - from);
    from = nl + 1;
    if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
    nlohmann::json v = nlohmann::json::parse(line.substr(6), nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << line;
    out.push_back(std::move(v));
  }
  return out;
}

// The error object of a dialect's error reply; empty when it has none.
inline nlohmann::json errorObject(std::string_view body) {
  const nlohmann::json got = nlohmann::json::parse(body, nullptr, false);
  return got.is_object() ? got.value("error", nlohmann::json::object()) : nlohmann::json::object();
}

// The gateway served for a dialect road, by its client key. A test may
// start it more than once (after gateway.reset()); every start has a
// ledger of its own.
class dialectGatewayTest : public ::testing::Test {
 protected:
  explicit dialectGatewayTest(std::string clientKey) : clientKey_(std::move(clientKey)) {}

  // Serves the gateway over catalog (ai.yaml text), with its prepare hook,
  // providerKeys, a usage ledger unless opensLedger is off, and without
  // background steps, its router holding streams by streamLimits.
  void start(const std::string& catalog, const std::string& acceptanceKey = "") {
    cfg = catalogConfig(dir_, catalog);
    ASSERT_TRUE(cfg);
    // As loading a home would: a prepare_hook in the text is made here.
    const PrepareHookConfig& hookConfig = cfg->settings().PrepareHook;
    auto hook = newPrepareHook(hookConfig.URL, hookConfig.TimeoutMS);
    ASSERT_TRUE(hook.has_value()) << hook.error().Message();
    cfg->prepare = *hook;
    cfg->acceptanceKey = acceptanceKey;
    for (const auto& [name, value] : providerKeys) cfg->Keys[name] = value;
    cfg->seams.speakingWordsWait = speakingWordsWait;
    ASSERT_FALSE(buildRouter(*cfg, streamLimits));
    if (routerNow) cfg->Router->SetClock(routerNow, {});
    if (opensLedger) {
      auto l = OpenUsageLedger(dir_.Join("usage" + std::to_string(starts_++)));
      ASSERT_TRUE(l.has_value()) << l.error().Message();
      ledger = *l;
      cfg->usage->setLedger(ledger, cfg->statsNow());
    }
    const size_t mark = log.Lines().size();
    gateway = std::make_unique<liveGateway>(cfg, clientKey_, stepsWithoutBackground());
    // The warm-up logs from a task of its own; once its line is in, no
    // start-up line can land among those a test counts.
    ASSERT_TRUE(eventually([&] {
      for (const std::string& line : linesSince(mark))
        if (line.find("startup model catalog available") != std::string::npos) return true;
      return false;
    }));
  }

  // Two providers that both hold model-a and take tools, alpha first;
  // alphaLines are more members of alpha, more are more providers.
  static std::string pair(const std::string& alphaURL, const std::string& betaURL, const std::string& more = "",
                          const std::string& alphaLines = "") {
    return "providers:\n" + providerEntry("alpha", alphaURL, "model-a", 1, "    supports_tools: true\n" + alphaLines) +
           providerEntry("beta", betaURL, "model-a", 2, "    supports_tools: true\n") + more;
  }
  // One provider that alone holds model-s.
  static std::string solo(const std::string& url, bool supportsTools) {
    return "providers:\n" + providerEntry("solo", url, "model-s", 1, supportsTools ? "    supports_tools: true\n" : "");
  }
  // One provider, of model-n, that takes no tools.
  static std::string toolless(const std::string& url) {
    return "providers:\n" + providerEntry("plain", url, "model-n", 1, "    supports_tools: false\n");
  }
  // An entry of model-p that is switched off, on an address where nothing
  // answers: planning refuses the model as disabled.
  static std::string parked() {
    return "  - name: parked\n    base_url: " + std::string(kNowhere) +
           "\n    model: model-p\n    priority: 3\n    enabled: false\n";
  }
  // The base URL of an entry that is never asked.
  static constexpr std::string_view kNowhere = "http://127.0.0.1:9/v1";

  // The client key as a bearer token and a JSON body, over extra.
  net::Headers bearerHeaders(net::Headers extra = {}) const {
    extra.Set("Authorization", "Bearer " + clientKey_);
    extra.Set("Content-Type", "application/json");
    return extra;
  }
  reply postAsClient(const std::string& path, const std::string& body, net::Headers extra = {}) const {
    return gateway->call("POST", path, bearerHeaders(std::move(extra)), body);
  }
  // One user turn of text to model, in the dialect d: the least request
  // each dialect takes, with the members of extra besides.
  reply askAsClient(dialect d, bool stream, const std::string& text, const std::string& model = "vastolin/model-a",
                    const nlohmann::json& extra = nlohmann::json::object()) const {
    const nlohmann::json turn = {{"role", "user"}, {"content", text}};
    auto with = [&](nlohmann::json body) {
      body.update(extra);
      return body.dump();
    };
    switch (d) {
      case dialect::chat:
        return postAsClient("/v1/chat/completions",
                            with(nlohmann::json{{"model", model}, {"stream", stream}, {"messages", {turn}}}));
      case dialect::anthropic: {
        net::Headers h;
        h.Set("anthropic-version", "2023-06-01");
        return postAsClient(
            "/v1/messages",
            with(nlohmann::json{{"model", model}, {"max_tokens", 64}, {"stream", stream}, {"messages", {turn}}}),
            std::move(h));
      }
      case dialect::responses:
        return postAsClient("/v1/responses", with(nlohmann::json{{"model", model}, {"stream", stream}, {"input", text}}));
    }
    return {};
  }
  // The same turn offering one tool, "lookup", of no parameters.
  reply askWithToolAsClient(dialect d, bool stream, const std::string& text,
                            const std::string& model = "vastolin/model-a") const {
    const nlohmann::json turn = {{"role", "user"}, {"content", text}};
    const nlohmann::json schema = {{"type", "object"}, {"properties", nlohmann::json::object()}};
    switch (d) {
      case dialect::chat: {
        const nlohmann::json tool = {{"type", "function"}, {"function", {{"name", "lookup"}, {"parameters", schema}}}};
        return postAsClient(
            "/v1/chat/completions",
            nlohmann::json{{"model", model}, {"stream", stream}, {"messages", {turn}}, {"tools", {tool}}}.dump());
      }
      case dialect::anthropic: {
        net::Headers h;
        h.Set("anthropic-version", "2023-06-01");
        const nlohmann::json tool = {{"name", "lookup"}, {"input_schema", schema}};
        return postAsClient("/v1/messages",
                            nlohmann::json{{"model", model},
                                           {"max_tokens", 64},
                                           {"stream", stream},
                                           {"messages", {turn}},
                                           {"tools", {tool}}}
                                .dump(),
                            std::move(h));
      }
      case dialect::responses: {
        const nlohmann::json tool = {{"type", "function"}, {"name", "lookup"}, {"parameters", schema}};
        return postAsClient(
            "/v1/responses",
            nlohmann::json{{"model", model}, {"stream", stream}, {"input", text}, {"tools", {tool}}}.dump());
      }
    }
    return {};
  }
  // The same post, answered once the response head is in: the test reads
  // the body as it comes, or leaves before its end.
  base::Result<net::ClientResponse> openAsClient(const std::string& path, std::string body) const {
    net::ClientOptions opts;
    opts.proxy = "";
    net::HTTPClient client(opts);
    net::ClientRequest req;
    req.method = "POST";
    req.url = gateway->url() + path;
    req.headers = bearerHeaders();
    req.body = std::move(body);
    return client.Do(base::Context(), req);
  }

  std::vector<UsageRow> rows() const { return ledger->Page(base::Time{}, "", 0, "").rows; }
  // Waits for the closing or serving row of the request: the handler writes
  // it as it returns, which may be after the client has the reply.
  std::vector<UsageRow> rowsOnceFinal(size_t atLeast = 1) const {
    std::vector<UsageRow> got;
    eventually([&] {
      got = rows();
      size_t finals = 0;
      for (const UsageRow& r : got) finals += r.FinalOutcome.empty() ? 0 : 1;
      return finals >= 1 && got.size() >= atLeast;
    });
    return got;
  }

  // Lines logged since the mark, by the count of lines before it.
  std::vector<std::string> linesSince(size_t mark) {
    std::vector<std::string> lines = log.Lines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())), lines.end()};
  }
  // How many of the lines logged since the mark hold words.
  size_t linesSaying(size_t mark, std::string_view words) {
    size_t n = 0;
    for (const std::string& line : linesSince(mark)) n += line.find(words) != std::string::npos ? 1 : 0;
    return n;
  }

  vastolin::testing::LogCapture log;
  vastolin::testing::TempDir dir_;
  // What the next start sets up besides its catalog: the hold limits of its
  // router and the clock its route health reads (the system's when unset),
  // its providers' wait for the words of a status that speaks alone (their
  // default when zero), the keys (keys.env names to values) its
  // configuration holds, and whether it keeps a usage ledger; without one,
  // rows() is not to be read.
  ai::StreamLimits streamLimits;
  base::NowFunc routerNow;
  base::Duration speakingWordsWait{};
  std::map<std::string, std::string> providerKeys;
  bool opensLedger = true;
  std::shared_ptr<Config> cfg;
  std::shared_ptr<UsageLedger> ledger;
  std::unique_ptr<liveGateway> gateway;

 private:
  std::string clientKey_;
  int starts_ = 0;
};

}  // namespace vastolin::gateway::testing
