// The Anthropic road's fixture: the dialect roads' gateway with the
// messages requests a test sends as the client, and the events of the
// streams it gets back.
//
// Thread safety: as the dialect roads' fixture.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gateway/frontend/dialect_gateway.h"

namespace vastolin::gateway::testing {

inline nlohmann::json messagesRequest(std::string model, bool stream = false) {
  return {{"model", std::move(model)},
          {"max_tokens", 64},
          {"stream", stream},
          {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
}

// The events of an Anthropic stream as the client got them: the name of
// each and its payload.
struct clientEvent {
  std::string name;
  nlohmann::json data;
};
inline std::vector<clientEvent> clientEvents(const std::string& body) {
  std::vector<clientEvent> out;
  std::string_view rest = body;
  while (!rest.empty()) {
    const size_t end = rest.find("\n\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "an event without its end: " << rest;
      break;
    }
    std::string_view ev = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    const size_t nl = ev.find('\n');
    EXPECT_TRUE(ev.starts_with("event: ")) << ev;
    EXPECT_TRUE(nl != std::string_view::npos && ev.substr(nl + 1).starts_with("data: ")) << ev;
    if (nl == std::string_view::npos) break;
    out.push_back({std::string(ev.substr(7, nl - 7)), nlohmann::json::parse(ev.substr(nl + 7), nullptr, false)});
  }
  return out;
}
inline std::vector<std::string> clientEventNames(const std::vector<clientEvent>& events) {
  std::vector<std::string> names;
  for (const clientEvent& e : events)
    names.push_back(e.name + (e.data.contains("index") ? fmt::format("[{}]", e.data["index"].get<int>()) : ""));
  return names;
}
// The payload of a stream's first event of that name; null when none came.
inline nlohmann::json firstEvent(const std::vector<clientEvent>& events, std::string_view name) {
  for (const clientEvent& e : events)
    if (e.name == name) return e.data;
  return nullptr;
}

class anthropicGatewayTest : public dialectGatewayTest {
 protected:
  explicit anthropicGatewayTest(std::string clientKey)
      : dialectGatewayTest(clientKey), messagesKey_(std::move(clientKey)) {}

  // The shared pair, alpha passing cache-control marks on.
  static std::string pair(const std::string& alphaURL, const std::string& betaURL) {
    return dialectGatewayTest::pair(alphaURL, betaURL, "", "    anthropic_cache_control: true\n");
  }

  reply post(const std::string& path, const std::string& body, net::Headers extra = {}) {
    net::Headers h = std::move(extra);
    h.Set("x-api-key", messagesKey_);
    h.Set("anthropic-version", "2023-06-01");
    h.Set("Content-Type", "application/json");
    return gateway->call("POST", path, h, body);
  }
  reply messages(const nlohmann::json& body, net::Headers extra = {}) {
    return post("/v1/messages", body.dump(), std::move(extra));
  }

  // The Anthropic error body as written: sorted members, a newline.
  static std::string errorBody(const std::string& type, const std::string& message) {
    return nlohmann::json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump() + "\n";
  }

 private:
  std::string messagesKey_;
};

}  // namespace vastolin::gateway::testing
