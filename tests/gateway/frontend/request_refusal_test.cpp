// An upstream's refusal of the client's request as each dialect's client
// sees it, end to end: the gateway's route table served on 127.0.0.1 and an
// upstream on 127.0.0.1 with a context window, which refuses a request longer
// than its window with status 400 as a real one does. Such a refusal is of
// the route's own limit: the walk asks the next route, and when none serves
// the client gets 400 with the upstream's own reason in its dialect's error
// shape, buffered or before its stream began, so that it trims the request
// instead of retrying what would read as the gateway's failure. A refusal
// that blames the request itself ends the walk there.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/frontend/refusing_upstream.h"
#include "gateway/secrets/withholding.h"
#include "gateway/serving/request_refusal.h"

namespace vastolin::gateway {
namespace {

using ai::testing::FakeUpstream;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::dialect;
using gateway::testing::dialectName;
using gateway::testing::kDialects;
using gateway::testing::reply;
using gateway::testing::upstreamBody;
using gateway::testing::upstreamText;
using nlohmann::json;

constexpr char kRefusalClientKey[] = "request-refusal-test-key";
// The keys the providers send upstream, which some of the refusals quote
// back. Neither looks like a credential by its shape: only the known-secret
// check withholds them.
constexpr char kAlphaKey[] = "sk-alphaProviderKey0123456789abcdef";
constexpr char kBetaKey[] = "sk-betaProviderKey9876543210fedcba";
constexpr int kWindowTokens = 8192;

// What a refusing upstream answers to a request of `tokens` tokens.
struct refusingAnswer {
  std::string contentType;
  std::string body;
};

// One way an upstream words its refusal, and what the client is to see of
// it: its message, type and code (empty when none is to be shown).
struct upstreamWording {
  const char* name;
  std::function<refusingAnswer(const SeenRequest&, int tokens)> refuse;
  std::function<std::string(int tokens)> message;
  std::string type;
  std::string code;
  // The refusal speaks of the window, the route's own limit; otherwise it
  // blames the request.
  bool routeLimit = true;
};

std::string openAIBody(const std::string& message, const std::string& type, const json& code) {
  return json({{"error", {{"message", message}, {"type", type}, {"param", "messages"}, {"code", code}}}}).dump();
}

std::string contextMessage(int tokens) {
  return fmt::format("This model's maximum context length is {} tokens; your request has {} tokens.", kWindowTokens,
                     tokens);
}

// The key the provider sent upstream with the request.
std::string sentKey(const SeenRequest& seen) {
  return std::string(seen.headers.Get("Authorization").substr(std::string_view("Bearer ").size()));
}

// key as an upstream might echo it re-cased and broken into short words, none
// of which looks like a credential on its own.
std::string flattenedKey(const std::string& key) {
  std::string out;
  const std::string flat = flatten(key);
  for (size_t i = 0; i < flat.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += flat[i] >= 'a' && flat[i] <= 'z' ? static_cast<char>(flat[i] - 'a' + 'A') : flat[i];
  }
  return out;
}

// key with its dashes percent-encoded, as a URL would carry them.
std::string percentEncodedKey(const std::string& key) {
  std::string out;
  for (const char c : key) out += c == '-' ? std::string("%2D") : std::string(1, c);
  return out;
}

// key written as HTML character references, one for each character.
std::string entityKey(const std::string& key) {
  std::string out;
  for (const char c : key) out += fmt::format("&#{};", static_cast<int>(c));
  return out;
}

// key as a JSON string's escapes, one for each character.
std::string unicodeEscapedKey(const std::string& key) {
  std::string out;
  for (const char c : key) out += fmt::format("\\u{:04x}", static_cast<int>(c));
  return out;
}

// key with an escaped zero-width space before its last six characters.
std::string zeroWidthKey(const std::string& key) {
  return key.substr(0, key.size() - 6) + "\\u200b" + key.substr(key.size() - 6);
}

// An upstream body without a "message" member, shown whole: detail as it
// stands, not JSON-encoded again.
refusingAnswer detailBody(const std::string& detail) {
  return refusingAnswer{"application/json", R"({"detail":"Invalid value: )" + detail + R"("})"};
}

// The words of a reason that stand before a key which the edge of what is
// shown would cut.
std::string wordsBeforeTheCut() {
  std::string m = "context window exceeded:";
  while (m.size() < kMaxShownRefusalMessage - 6) m += " turn";
  return m;
}

// A reason in which key stands across the edge of what is shown.
std::string keyAcrossTheCut(const std::string& key) { return wordsBeforeTheCut() + " " + key + " was used"; }

// Long enough to be cut: the gateway shows its first kMaxShownRefusalMessage
// bytes.
std::string longMessage() {
  std::string m = "context window exceeded:";
  while (m.size() < 10'000) m += " the history holds more turns than the model can read;";
  return m;
}

const std::vector<upstreamWording>& upstreamWordings() {
  static const std::vector<upstreamWording> cases = {
      {"an OpenAI error body",
       [](const SeenRequest&, int tokens) {
         return refusingAnswer{"application/json",
                                openAIBody(contextMessage(tokens), "invalid_request_error", "context_length_exceeded")};
       },
       contextMessage, "invalid_request_error", "context_length_exceeded"},
      {"another upstream's error body, its code a number",
       [](const SeenRequest&, int tokens) {
         return refusingAnswer{
             "application/json",
             openAIBody(fmt::format("prompt is too long: {} tokens > {} maximum", tokens, kWindowTokens),
                        "context_window_error", 400)};
       },
       [](int tokens) { return fmt::format("prompt is too long: {} tokens > {} maximum", tokens, kWindowTokens); },
       "context_window_error", "400"},
      {"a plain-text body",
       [](const SeenRequest&, int tokens) {
         return refusingAnswer{"text/plain",
                                fmt::format("  Input validation error: inputs tokens must be <= {}. Given: {}\n",
                                            kWindowTokens, tokens)};
       },
       [](int tokens) {
         return fmt::format("Input validation error: inputs tokens must be <= {}. Given: {}", kWindowTokens, tokens);
       },
       "", ""},
      // Of a reason without a known secret, only the words that look like a
      // credential are withheld; the punctuation around them stays.
      {"a reason that ends in a request id",
       [](const SeenRequest&, int tokens) {
         return refusingAnswer{"application/json",
                                openAIBody(contextMessage(tokens) + " (request id: req_a1b2c3d4e5f6)",
                                           "invalid_request_error", "context_length_exceeded")};
       },
       [](int tokens) { return contextMessage(tokens) + " (request id: " + std::string(kWithheld) + ")"; },
       "invalid_request_error", "context_length_exceeded"},
      {"a reason with a URL that carries a credential",
       [](const SeenRequest&, int) {
         return refusingAnswer{"application/json",
                                openAIBody("context window exceeded; see https://docs.example.com/limits?key=q1w2e3r4 "
                                           "or https://docs.example.com/errors/context-length.",
                                           "invalid_request_error", "context_length_exceeded")};
       },
       [](int) {
         return "context window exceeded; see " + std::string(kWithheld) +
                " or https://docs.example.com/errors/context-length.";
       },
       "invalid_request_error", "context_length_exceeded"},
      // Of a reason that holds the provider's key, the word that holds it
      // goes, however the key stands in it; a key spread over several words
      // takes the whole reason.
      {"a message that quotes the provider's key",
       [](const SeenRequest& seen, int) {
         return refusingAnswer{"application/json",
                                openAIBody("the request made with key " + sentKey(seen) +
                                               " is longer than the context window (request id: req_a1b2c3d4e5f6)",
                                           "invalid_request_error", "context_length_exceeded")};
       },
       [](int) {
         return "the request made with key " + std::string(kWithheld) +
                " is longer than the context window (request id: " + std::string(kWithheld) + ")";
       },
       "invalid_request_error", "context_length_exceeded"},
      {"a message that quotes the provider's key flattened",
       [](const SeenRequest& seen, int) {
         return refusingAnswer{"application/json",
                                openAIBody("the request made with key " + flattenedKey(sentKey(seen)) +
                                               " is longer than the context window",
                                           "invalid_request_error", "context_length_exceeded")};
       },
       [](int) { return std::string(kWithheld); }, "invalid_request_error", "context_length_exceeded"},
      // However the key is spelled: percent-encoded, as HTML references,
      // JSON-escaped in a body shown whole, with a zero-width space inside.
      {"a message that quotes the provider's key percent-encoded",
       [](const SeenRequest& seen, int) {
         return refusingAnswer{"application/json",
                                openAIBody("invalid api key " + percentEncodedKey(sentKey(seen)) +
                                               " (request id: req_x)",
                                           "invalid_request_error", "context_length_exceeded")};
       },
       [](int) { return "invalid api key " + std::string(kWithheld) + " (request id: req_x)"; },
       "invalid_request_error", "context_length_exceeded"},
      {"a message that quotes the provider's key as HTML references",
       [](const SeenRequest& seen, int) {
         return refusingAnswer{"application/json",
                                openAIBody("the request made with key " + entityKey(sentKey(seen)) + " is too long",
                                           "invalid_request_error", "context_length_exceeded")};
       },
       [](int) { return "the request made with key " + std::string(kWithheld) + " is too long"; },
       "invalid_request_error", "context_length_exceeded"},
      {"a body without a message that quotes the key JSON-escaped",
       [](const SeenRequest& seen, int) { return detailBody(unicodeEscapedKey(sentKey(seen))); },
       [](int) { return "Invalid value: " + std::string(kWithheld); }, "", "", false},
      {"a body without a message that quotes the key with a zero-width space",
       [](const SeenRequest& seen, int) { return detailBody(zeroWidthKey(sentKey(seen))); },
       [](int) { return "Invalid value: " + std::string(kWithheld); }, "", "", false},
      // A key split between the members is withheld in each of them.
      {"a key split between the message and the code",
       [](const SeenRequest& seen, int) {
         const std::string key = sentKey(seen);
         return refusingAnswer{"application/json",
                                openAIBody("the request made with key " + key.substr(0, 16), "invalid_request_error",
                                           key.substr(16))};
       },
       [](int) { return std::string(kWithheld); }, std::string(kWithheld), std::string(kWithheld), false},
      // A token joined to a harmless URL in one word goes; the words
      // around it stay.
      {"a reason with a token and a URL in one word",
       [](const SeenRequest&, int) {
         return refusingAnswer{"application/json",
                                openAIBody("invalid token:a1b2c3d4e5;url=https://x.example.com given",
                                           "invalid_request_error", "context_length_exceeded")};
       },
       [](int) { return "invalid " + std::string(kWithheld) + " given"; }, "invalid_request_error",
       "context_length_exceeded"},
      {"a message whose key the cut of what is shown would split",
       [](const SeenRequest& seen, int) {
         return refusingAnswer{"application/json", openAIBody(keyAcrossTheCut(sentKey(seen)), "invalid_request_error",
                                                              "context_length_exceeded")};
       },
       // The key's marker would be cut in two: it goes, and the words
       // before it stay.
       [](int) { return wordsBeforeTheCut() + " "; }, "invalid_request_error", "context_length_exceeded"},
      {"a message longer than is shown",
       [](const SeenRequest&, int) {
         return refusingAnswer{"application/json",
                                openAIBody(longMessage(), "invalid_request_error", "context_length_exceeded")};
       },
       [](int) { return longMessage().substr(0, kMaxShownRefusalMessage); }, "invalid_request_error",
       "context_length_exceeded"},
  };
  return cases;
}

// An upstream with a context window of kWindowTokens that counts a token for
// every four bytes of the request body: a request beyond its window is
// refused with status 400 as the case words it, one within it answered.
FakeUpstream::Reply contextWindow(const upstreamWording& c) {
  return [&c](net::ResponseWriter& w, const SeenRequest& seen) {
    const int tokens = static_cast<int>(seen.body.size() / 4);
    if (tokens <= kWindowTokens) {
      WriteReply(w, 200, "application/json", upstreamText("within the window", 3, 2));
      return;
    }
    const refusingAnswer r = c.refuse(seen, tokens);
    WriteReply(w, 400, r.contentType, r.body);
  };
}

class RequestRefusalTest : public gateway::testing::dialectGatewayTest {
 protected:
  RequestRefusalTest() : dialectGatewayTest(kRefusalClientKey) {
    providerKeys["ALPHA_KEY"] = kAlphaKey;
    providerKeys["BETA_KEY"] = kBetaKey;
  }

  // A conversation whose history is `historyBytes` long, in the dialect.
  static std::pair<std::string, json> request(dialect d, bool stream, size_t historyBytes) {
    const json history = {{"role", "user"}, {"content", std::string(historyBytes, 'h')}};
    const json turn = {{"role", "user"}, {"content", "and now?"}};
    switch (d) {
      case dialect::chat:
        return {"/v1/chat/completions",
                {{"model", "vastolin/model-a"}, {"stream", stream}, {"messages", {history, turn}}}};
      case dialect::anthropic:
        return {"/v1/messages",
                {{"model", "vastolin/model-a"},
                 {"max_tokens", 64},
                 {"stream", stream},
                 {"messages", {history, {{"role", "assistant"}, {"content", "noted"}}, turn}}}};
      case dialect::responses:
        return {"/v1/responses", {{"model", "vastolin/model-a"}, {"stream", stream}, {"input", {history, turn}}}};
    }
    return {};
  }

  reply send(dialect d, bool stream, size_t historyBytes) {
    auto [path, body] = request(d, stream, historyBytes);
    return post(d, path, body);
  }

  reply post(dialect d, const std::string& path, const json& body) {
    net::Headers h;
    if (d == dialect::anthropic) h.Set("anthropic-version", "2023-06-01");
    return postAsClient(path, body.dump(), std::move(h));
  }

  // The dialect's error body for what the client is to see.
  static json wantBody(dialect d, const std::string& message, const std::string& type, const std::string& code) {
    switch (d) {
      // Both OpenAI endpoints write the one OpenAI error object.
      case dialect::chat:
      case dialect::responses:
        return {{"error",
                 {{"message", message},
                  {"type", type.empty() ? "invalid_request_error" : type},
                  {"code", code.empty() ? json(nullptr) : json(code)}}}};
      case dialect::anthropic: {
        json inner = {{"message", message}, {"type", "invalid_request_error"}};
        if (!code.empty()) inner["code"] = code;
        return {{"type", "error"}, {"error", inner}};
      }
    }
    return {};
  }
};

// Both routes of the model have the same window. A refusal of the window
// asks the other route too, which refuses alike, and the client gets what
// the first upstream said; one that blames the request ends the walk on it.
TEST_F(RequestRefusalTest, ARequestTheUpstreamRefusesIsAnswered400WithTheUpstreamsReason) {
  for (const upstreamWording& c : upstreamWordings()) {
    SCOPED_TRACE(c.name);
    FakeUpstream alpha(contextWindow(c));
    FakeUpstream beta(contextWindow(c));
    start("providers:\n" +
          gateway::testing::providerEntry("alpha", alpha.URL("/v1"), "model-a", 1, "    api_key_env: ALPHA_KEY\n") +
          gateway::testing::providerEntry("beta", beta.URL("/v1"), "model-a", 2, "    api_key_env: BETA_KEY\n"));

    // Within the window the upstreams answer.
    reply fits = send(dialect::chat, false, 1000);
    EXPECT_EQ(fits.status, 200) << fits.body;

    for (const dialect d : kDialects) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}", dialectName(d), stream ? "streamed" : "buffered"));
        const size_t alphaBefore = alpha.Requests().size();
        const size_t betaBefore = beta.Requests().size();
        reply got = send(d, stream, 40'000);
        const std::vector<SeenRequest> toAlpha = alpha.Requests();
        const std::vector<SeenRequest> toBeta = beta.Requests();
        ASSERT_EQ(toAlpha.size() + toBeta.size(), alphaBefore + betaBefore + (c.routeLimit ? 2 : 1));
        const SeenRequest& refused = toAlpha.size() > alphaBefore ? toAlpha.back() : toBeta.back();
        const int tokens = static_cast<int>(refused.body.size() / 4);
        ASSERT_GT(tokens, kWindowTokens);

        EXPECT_EQ(got.status, 400) << got.body.substr(0, 300);
        EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
        EXPECT_EQ(json::parse(got.body, nullptr, false), wantBody(d, c.message(tokens), c.type, c.code))
            << got.body.substr(0, 300);
        EXPECT_EQ(got.body.find(kAlphaKey), std::string::npos);
        EXPECT_EQ(got.body.find(kBetaKey), std::string::npos);
      }
    }
    gateway.reset();
  }
}

// Beta would refuse the request as alpha did; alpha, the first route, is
// out of its rate limit. The walk ends on beta's refusal of the request, and
// the client is told to fix the request, not that the model is unavailable:
// no retry and no other model would take it as it stands.
TEST_F(RequestRefusalTest, ARefusalOfTheRequestOutweighsTheWalksRefusingProviders) {
  const upstreamWording& openAI = upstreamWordings().front();
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 429, "application/json", R"({"error":{"message":"rate limit reached"}})");
  });
  FakeUpstream beta(contextWindow(openAI));
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    // A fresh gateway each time: alpha's rate limit cools it, and a cooling
    // route is put last.
    start(pair(alpha.URL("/v1"), beta.URL("/v1")));
    reply got = send(dialect::chat, stream, 40'000);
    ASSERT_FALSE(beta.Requests().empty());
    const int tokens = static_cast<int>(beta.Requests().back().body.size() / 4);
    EXPECT_EQ(got.status, 400) << got.body;
    EXPECT_EQ(json::parse(got.body, nullptr, false),
              wantBody(dialect::chat, openAI.message(tokens), openAI.type, openAI.code));
    EXPECT_EQ(alpha.Requests().size(), stream ? 2u : 1u);
    gateway.reset();
  }
}

// Two price levels: the walk goes on to the next level after the first
// one's route refused the request. Its answer is that of the level it ended
// on: the refusal when the last level refused, the last level's own failure
// otherwise; but a first level's refusal of its own window stays the answer
// when the last level failed otherwise: nothing took the request as it
// stands.
TEST_F(RequestRefusalTest, TheAnswerIsThatOfTheLevelTheWalkEndedOn) {
  const upstreamWording& openAI = upstreamWordings().front();
  FakeUpstream refusing(contextWindow(openAI));
  FakeUpstream blaming([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 400, "application/json",
               R"({"error":{"message":"messages must alternate","type":"invalid_request_error","param":"messages"}})");
  });
  FakeUpstream failing([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 500, "application/json", R"({"error":{"message":"upstream broke"}})");
  });
  auto levels = [](const std::string& cheapURL, const std::string& paidURL) {
    return "providers:\n" +
           gateway::testing::providerEntry("alpha", cheapURL, "model-a", 1, "    tier: cheap\n") +
           gateway::testing::providerEntry("beta", paidURL, "model-b", 2);
  };
  json request = {{"model", "auto"}, {"messages", {{{"role", "user"}, {"content", std::string(40'000, 'h')}}}}};
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    request["stream"] = stream;

    start(levels(blaming.URL("/v1"), failing.URL("/v1")));
    size_t failingBefore = failing.Requests().size();
    reply got = postAsClient("/v1/chat/completions", request.dump());
    EXPECT_EQ(failing.Requests().size(), failingBefore + 1);
    EXPECT_EQ(got.status, 502) << got.body;
    EXPECT_EQ(json::parse(got.body, nullptr, false)["error"]["message"],
              "no provider route returned a usable response");
    gateway.reset();

    start(levels(refusing.URL("/v1"), failing.URL("/v1")));
    failingBefore = failing.Requests().size();
    got = postAsClient("/v1/chat/completions", request.dump());
    EXPECT_EQ(failing.Requests().size(), failingBefore + 1);
    ASSERT_FALSE(refusing.Requests().empty());
    int tokens = static_cast<int>(refusing.Requests().back().body.size() / 4);
    EXPECT_EQ(got.status, 400) << got.body;
    EXPECT_EQ(json::parse(got.body, nullptr, false),
              wantBody(dialect::chat, openAI.message(tokens), openAI.type, openAI.code));
    gateway.reset();

    start(levels(failing.URL("/v1"), refusing.URL("/v1")));
    got = postAsClient("/v1/chat/completions", request.dump());
    ASSERT_FALSE(refusing.Requests().empty());
    tokens = static_cast<int>(refusing.Requests().back().body.size() / 4);
    EXPECT_EQ(got.status, 400) << got.body;
    EXPECT_EQ(json::parse(got.body, nullptr, false),
              wantBody(dialect::chat, openAI.message(tokens), openAI.type, openAI.code));
    gateway.reset();
  }
}

// A server that validates requests answers 422 to one it finds invalid.
// When its body speaks of the request (a validation detail, an error
// object, a refused field), the walk ends as on a 400: the client gets the
// 400 of its dialect with the upstream's reason, no route cools, and the
// next request is served by the same route. A 422 that says nothing of the
// request keeps the rule of its status: the walk goes on and every route
// that answered it cools. (Which route serves next is the router's choice:
// one that failed lately goes after the others.)
TEST_F(RequestRefusalTest, A422ThatBlamesTheRequestIsTheClientsError) {
  struct row {
    const char* name;
    std::string contentType, body;
    std::string message;  // the reason shown; empty: the route rule holds
  };
  const std::vector<row> rows = {
      {"a validation list", "application/json",
       R"({"detail":[{"type":"string_type","loc":["body","messages",0,"content"],)"
       R"("msg":"Input should be a valid string","input":{"note":")" + std::string(kAlphaKey) + R"("}}]})",
       "body.messages.0.content: Input should be a valid string"},
      {"a validation text naming the key", "application/json",
       R"({"detail":"messages must alternate; key )" + std::string(kAlphaKey) + R"("})",
       "messages must alternate; key " + std::string(kWithheld)},
      {"a refused field", "text/plain", "Unrecognized request argument supplied: logit_bias",
       "Unrecognized request argument supplied: logit_bias"},
      {"a plain 422", "text/plain", "Unprocessable Entity", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const dialect d : kDialects) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}", dialectName(d), stream ? "streamed" : "buffered"));
        // Both routes refuse a request that asks for it, and answer any
        // other in the form it was asked for.
        auto validating = [&r](net::ResponseWriter& w, const SeenRequest& seen) {
          if (seen.body.find("refuse-me") != std::string::npos)
            return WriteReply(w, 422, r.contentType, r.body);
          gateway::testing::writeServed(w, seen, "served");
        };
        FakeUpstream alpha(validating);
        FakeUpstream beta(validating);
        start("providers:\n" +
              gateway::testing::providerEntry("alpha", alpha.URL("/v1"), "model-a", 1,
                                              "    api_key_env: ALPHA_KEY\n") +
              gateway::testing::providerEntry("beta", beta.URL("/v1"), "model-a", 2, "    api_key_env: BETA_KEY\n"));

        auto asked = [&] { return alpha.Requests().size() + beta.Requests().size(); };
        const reply refused = askAsClient(d, stream, "refuse-me");
        const size_t refusedAsked = asked();
        const bool usable = cfg->Router->RouteUsable("alpha", "model-a") && cfg->Router->RouteUsable("beta", "model-a");
        const reply next = askAsClient(d, stream, "fine now");
        if (r.message.empty()) {
          EXPECT_EQ(refused.status, 502) << refused.body;
          EXPECT_EQ(refusedAsked, 2u);
          EXPECT_FALSE(cfg->Router->RouteUsable("alpha", "model-a"));
          EXPECT_FALSE(cfg->Router->RouteUsable("beta", "model-a"));
          EXPECT_EQ(next.status, 503) << next.body;
          EXPECT_EQ(asked(), 2u);
        } else {
          EXPECT_EQ(refused.status, 400) << refused.body;
          EXPECT_EQ(json::parse(refused.body, nullptr, false), wantBody(d, r.message, "", "")) << refused.body;
          EXPECT_EQ(refusedAsked, 1u);
          EXPECT_TRUE(usable);
          EXPECT_EQ(next.status, 200) << next.body;
          EXPECT_NE(next.body.find("served"), std::string::npos) << next.body;
          EXPECT_EQ(asked(), 2u);
        }
        EXPECT_EQ(refused.body.find(kAlphaKey), std::string::npos);
        gateway.reset();
      }
    }
  }
}

}  // namespace
}  // namespace vastolin::gateway
