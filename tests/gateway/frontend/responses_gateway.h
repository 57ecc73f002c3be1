// The Responses road's fixture: the dialect roads' gateway with the
// Responses requests a test sends as the client, buffered or streamed, and
// what it reads of their answers.
//
// Thread safety: as the dialect roads' fixture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/dialects/responses.h"
#include "gateway/dialects/responses_events.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/seats/request_credential.h"
#include "gateway/serving/turn_pieces.h"
#include "net/recorder.h"
#include "net/request.h"

namespace vastolin::gateway::testing {

inline constexpr std::string_view kResponsesSSE = "text/event-stream";

// Whether the upstream was asked for a stream.
inline bool streamed(const ai::testing::SeenRequest& seen) { return upstreamBody(seen).value("stream", false); }

// Answers text in the form the upstream was asked for: a buffered answer,
// or a stream of the text in one piece.
inline void answerText(net::ResponseWriter& w, const ai::testing::SeenRequest& seen, const std::string& text) {
  if (!streamed(seen))
    ai::testing::WriteReply(w, 200, "application/json", upstreamText(text));
  else
    ai::testing::WriteReply(w, 200, kResponsesSSE,
                            ai::testing::kRoleEvent + ai::testing::ContentEvent(text) + upstreamFinish("stop", 6, 4) +
                                ai::testing::kDoneEvent);
}

class responsesGatewayTest : public dialectGatewayTest {
 protected:
  explicit responsesGatewayTest(std::string clientKey) : dialectGatewayTest(std::move(clientKey)) {}

  reply respond(const std::string& body) { return postAsClient("/v1/responses", body); }
  reply respond(const nlohmann::json& body) { return respond(body.dump()); }
  // A buffered request that must succeed, as its result object.
  nlohmann::json served(const nlohmann::json& body) {
    reply got = respond(body);
    EXPECT_EQ(got.status, 200) << got.body;
    nlohmann::json v = nlohmann::json::parse(got.body, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << got.body;
    return v;
  }
  // A streamed request that must succeed, as its events.
  std::vector<responsesEvent> streamedEvents(nlohmann::json body) {
    body["stream"] = true;
    reply got = respond(body);
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.headers.Get("Content-Type"), kResponsesSSE);
    return readResponsesEvents(got.body);
  }
  // The request handled as one a seat credential of claims admitted (none:
  // the local client key's), straight by the Responses handler: its status
  // and its body as JSON (discarded when it is not).
  std::pair<int, nlohmann::json> respondAsSeat(const nlohmann::json& body,
                                               const std::optional<credentialClaims>& claims) {
    net::RequestInit init;
    init.method = "POST";
    init.target = "/v1/responses";
    init.headers = {{"Host", "gateway"}};
    init.remote_addr = "127.0.0.1:40000";
    init.body = std::make_unique<net::StringBody>(body.dump());
    auto r = net::Request::Make(std::move(init)).value();
    if (claims) r.SetContext(withRequestCredential(r.Context(), "seat-token", *claims));
    net::ResponseRecorder w;
    handleResponses(w, r, cfg);
    return {w.Code(), nlohmann::json::parse(w.Body(), nullptr, false)};
  }
  // The result of a request that must succeed, buffered or streamed: the
  // streamed one is the response of its last event, "response.completed".
  nlohmann::json answered(const nlohmann::json& body, bool stream) {
    if (!stream) return served(body);
    std::vector<responsesEvent> events = streamedEvents(body);
    if (events.empty() || events.back().type != "response.completed") {
      ADD_FAILURE() << "the stream did not complete";
      return nlohmann::json();
    }
    return events.back().data["response"];
  }
};

}  // namespace vastolin::gateway::testing
