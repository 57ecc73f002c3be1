// sse_probe: how long each streamed event takes to reach a client, straight
// from the fake upstream, through the gateway and (optionally) through a
// bare reverse proxy, alternating request by request. The fake upstream stamps every content event with its send time
// (CLOCK_MONOTONIC, see tests/support/fake_upstream.h, "stamp=1"); this
// client notes the arrival time of each read and reports the percentiles of
// arrival minus stamp for both paths, and their difference: the delay the
// gateway adds to every event, batching included.
//
// sse_probe --direct URL --gateway URL [--proxy URL] [--key KEY]
//           [--direct-model M] [--gateway-model M] [--runs N] [--body-bytes N]
// URLs are full chat completion URLs; the proxy gets the direct request's
// body. Prints one line:
// "SSE events=D/G[/P] direct_p50_us=... direct_p99_us=... gateway_p50_us=...
//  gateway_p99_us=... added_p50_us=... added_p99_us=... [proxy_p50_us=...
//  proxy_p99_us=... proxy_added_p50_us=... proxy_added_p99_us=...] errors=..."
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/context.h"
#include "base/json.h"
#include "net/client.h"

namespace {

using Steady = std::chrono::steady_clock;
using vastolin::net::ClientRequest;
using vastolin::net::HTTPClient;

struct Target {
  std::string url;
  std::string model;
  std::string key;
  std::vector<double> latenciesUs;
  int errors = 0;
};

// Takes the stamps of complete lines out of buf (what is left is an
// incomplete line) and records arrival minus stamp for each.
void takeStamps(std::string& buf, std::int64_t arrivedNs, Target& t) {
  constexpr std::string_view kMark = "\"content\":\"T";
  std::size_t start = 0;
  for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(buf.data() + start, nl - start);
    if (!line.starts_with("data: ")) continue;
    std::size_t at = line.find(kMark);
    if (at == std::string_view::npos || at + kMark.size() + 19 > line.size()) continue;
    std::string_view digits = line.substr(at + kMark.size(), 19);
    std::int64_t stamp = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        stamp = -1;
        break;
      }
      stamp = stamp * 10 + (c - '0');
    }
    if (stamp > 0) t.latenciesUs.push_back(static_cast<double>(arrivedNs - stamp) / 1000.0);
  }
  buf.erase(0, start);
}

void runOnce(const HTTPClient& client, Target& t, const std::string& body) {
  ClientRequest req;
  req.method = "POST";
  req.url = t.url;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "text/event-stream");
  if (!t.key.empty()) req.headers.Set("Authorization", "Bearer " + t.key);
  req.body = body;
  req.timeout = std::chrono::seconds(60);
  auto resp = client.Do(vastolin::base::Context(), req);
  if (!resp || resp->status != 200) {
    ++t.errors;
    return;
  }
  std::string buf;
  while (true) {
    auto r = resp->body->Read(0);
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
    if (!r) {
      ++t.errors;
      return;
    }
    if (r->empty()) break;
    buf += *r;
    takeStamps(buf, now, t);
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[i];
}

std::string chatBody(const std::string& model, std::size_t bytes) {
  nlohmann::json body = {{"model", model},
                         {"stream", true},
                         {"messages", nlohmann::json::array({{{"role", "user"}, {"content", std::string(bytes, 'a')}}})}};
  return vastolin::base::MustWriteJSON(body);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Per-event delay of streamed replies, direct, through the gateway and through a proxy"};
  Target direct, gateway, proxy;
  direct.model = "fake-model";
  int runs = 20;
  std::size_t bodyBytes = 1024;
  app.add_option("--direct", direct.url, "chat completions URL of the fake upstream")->required();
  app.add_option("--gateway", gateway.url, "chat completions URL of the gateway")->required();
  app.add_option("--proxy", proxy.url, "chat completions URL of a reverse proxy to the fake upstream");
  app.add_option("--key", gateway.key, "the gateway's client key");
  app.add_option("--direct-model", direct.model, "model sent to the fake upstream (and the proxy)");
  app.add_option("--gateway-model", gateway.model, "model sent to the gateway")->required();
  app.add_option("--runs", runs, "requests per path");
  app.add_option("--body-bytes", bodyBytes, "size of the user message");
  CLI11_PARSE(app, argc, argv);
  proxy.model = direct.model;

  vastolin::net::ClientOptions opts;
  opts.proxy = "";
  HTTPClient client(opts);
  const std::string directBody = chatBody(direct.model, bodyBytes);
  const std::string gatewayBody = chatBody(gateway.model, bodyBytes);
  std::vector<std::pair<Target*, const std::string*>> paths = {{&direct, &directBody}, {&gateway, &gatewayBody}};
  if (!proxy.url.empty()) paths.emplace_back(&proxy, &directBody);
  // One warm-up each (connections, first-use paths), then rotate, each path
  // going first in turn.
  for (auto& [t, body] : paths) {
    Target scratch = *t;
    runOnce(client, scratch, *body);
  }
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < paths.size(); ++k) {
      auto& [t, body] = paths[(static_cast<std::size_t>(i) + k) % paths.size()];
      runOnce(client, *t, *body);
    }
  }
  const double d50 = percentile(direct.latenciesUs, 50), d99 = percentile(direct.latenciesUs, 99);
  const double g50 = percentile(gateway.latenciesUs, 50), g99 = percentile(gateway.latenciesUs, 99);
  std::string events = std::to_string(direct.latenciesUs.size()) + "/" + std::to_string(gateway.latenciesUs.size());
  std::string proxyFields;
  if (!proxy.url.empty()) {
    const double p50 = percentile(proxy.latenciesUs, 50), p99 = percentile(proxy.latenciesUs, 99);
    events += "/" + std::to_string(proxy.latenciesUs.size());
    char buf[256];
    std::snprintf(buf, sizeof buf, " proxy_p50_us=%.1f proxy_p99_us=%.1f proxy_added_p50_us=%.1f proxy_added_p99_us=%.1f",
                  p50, p99, p50 - d50, p99 - d99);
    proxyFields = buf;
  }
  const int errors = direct.errors + gateway.errors + proxy.errors;
  std::printf(
      "SSE events=%s direct_p50_us=%.1f direct_p99_us=%.1f gateway_p50_us=%.1f gateway_p99_us=%.1f "
      "added_p50_us=%.1f added_p99_us=%.1f%s errors=%d\n",
      events.c_str(), d50, d99, g50, g99, g50 - d50, g99 - d99, proxyFields.c_str(), errors);
  const bool proxyOK = proxy.url.empty() || !proxy.latenciesUs.empty();
  return errors == 0 && !gateway.latenciesUs.empty() && proxyOK ? 0 : 1;
}
