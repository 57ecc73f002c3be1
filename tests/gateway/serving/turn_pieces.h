// The pieces of routed-turn tests: the configuration of an ai.yaml text and
// its provider entries, and the answers fake upstreams write (buffered
// answers, stream events, refusals, a stream that breaks after output) with
// the body an upstream was sent. The dialect roads' fixture is built on them;
// they stand on their own for tests that serve a turn their own way.
//
// Thread safety: pure functions; a script runs on its fake server's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "base/temp_dir.h"
#include "gateway/config/config.h"
#include "net/fake_server.h"

namespace vastolin::gateway::testing {

// The configuration of an ai.yaml text kept in dir, reading no environment,
// its router not yet built; null (and a failure) when the text does not
// parse.
inline std::shared_ptr<Config> catalogConfig(const vastolin::testing::TempDir& dir, const std::string& catalog) {
  auto parsed = ParseCatalog(dir.Join("ai.yaml"), catalog);
  if (!parsed) {
    ADD_FAILURE() << parsed.error().Message();
    return nullptr;
  }
  (*parsed)->seams.lookupEnv = [](const std::string&) { return std::string(); };
  return *parsed;
}

// One enabled entry of an ai.yaml providers list; lines are more members,
// each "    key: value\n".
inline std::string providerEntry(std::string_view name, std::string_view url, std::string_view model, int priority,
                                 std::string_view lines = "") {
  return fmt::format("  - name: {}\n    base_url: {}\n    model: {}\n    priority: {}\n    enabled: true\n{}", name,
                     url, model, priority, lines);
}

// The usage member of an upstream answer; extra adds members.
inline nlohmann::json upstreamUsage(int prompt, int completion,
                                    const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json usage = {{"prompt_tokens", prompt}, {"completion_tokens", completion}};
  usage.update(extra);
  return usage;
}

// A buffered upstream answer holding message; a null usage leaves the
// member out.
inline std::string upstreamAnswer(const nlohmann::json& message, const nlohmann::json& usage = upstreamUsage(5, 3)) {
  nlohmann::json body = {{"id", "up-1"},
                         {"object", "chat.completion"},
                         {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}}}};
  if (!usage.is_null()) body["usage"] = usage;
  return body.dump();
}
inline std::string upstreamText(std::string_view text, int prompt = 5, int completion = 3) {
  return upstreamAnswer({{"role", "assistant"}, {"content", std::string(text)}}, upstreamUsage(prompt, completion));
}

// One event of an upstream stream.
inline std::string upstreamEvent(const nlohmann::json& v) { return "data: " + v.dump() + "\n\n"; }
// A streamed tool-call delta: call with its index.
inline std::string upstreamToolDelta(int index, nlohmann::json call) {
  call["index"] = index;
  return upstreamEvent({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {std::move(call)}}}}}}}});
}
// The last content event of an upstream stream, with its usage.
inline std::string upstreamFinish(std::string_view reason, int prompt, int completion) {
  const nlohmann::json choice = {
      {"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", std::string(reason)}};
  return upstreamEvent({{"choices", nlohmann::json::array({choice})}, {"usage", upstreamUsage(prompt, completion)}});
}

// An upstream's refusal with status.
inline void writeUpstreamError(net::ResponseWriter& w, int status) {
  ai::testing::WriteReply(w, status, "application/json", R"({"error":{"message":"upstream says no"}})");
}

// A stream that breaks once output began: the role and "partial" go out,
// then after pause the connection is reset.
inline net::testing::FakeServer::Script partialThenReset(
    std::chrono::milliseconds pause = std::chrono::milliseconds(400)) {
  return [pause](net::testing::FakeConn& c) {
    if (!c.ReadRequest()) return;
    if (!c.Write(net::testing::ChunkedHead(200, {"Content-Type: text/event-stream"}) +
                 net::testing::Chunk(ai::testing::kRoleEvent) +
                 net::testing::Chunk(ai::testing::ContentEvent("partial"))))
      return;
    c.Sleep(pause);
    c.Reset();
  };
}

// The JSON body an upstream was sent; a body that does not parse fails the
// test.
inline nlohmann::json upstreamBody(const ai::testing::SeenRequest& seen) {
  nlohmann::json v = nlohmann::json::parse(seen.body, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << seen.body;
  return v;
}

}  // namespace vastolin::gateway::testing
