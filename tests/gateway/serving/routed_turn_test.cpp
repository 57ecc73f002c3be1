// The routed turn under a dialect of the test's own, which tags every answer
// it writes: the turn must answer each way out through the dialect, never in
// a shape of its own, and must keep apart the two senses of "output began"
// (bytes handed to the dialect's stream, bytes that reached the client).
#include "gateway/assembly/router_assembly.h"
#include "gateway/serving/routed_turn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "base/log_capture.h"
#include "base/temp_dir.h"
#include "gateway/assembly/loopback_http.h"
#include "gateway/config/config.h"
#include "gateway/secrets/withholding.h"
#include "gateway/serving/refusal.h"
#include "gateway/serving/request_refusal.h"
#include "gateway/serving/turn_pieces.h"
#include "net/fake_server.h"
#include "net/mux.h"
#include "net/server.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using ai::testing::ContentEvent;
using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::catalogConfig;
using vastolin::testing::LogCapture;
using gateway::testing::partialThenReset;
using gateway::testing::providerEntry;
using gateway::testing::reply;
using gateway::testing::upstreamText;
using gateway::testing::writeUpstreamError;
using net::testing::FakeServer;
using nlohmann::json;
using ::testing::HasSubstr;

// What the test dialect saw of one request.
struct dialectLog {
  std::atomic<int> finishes{0};
  std::atomic<bool> finishedWithResponse{false};
  std::atomic<int> fails{0};

  void noteFailDetail(std::string_view detail) {
    std::lock_guard lock(mu);
    failDetail = detail;
  }
  std::string lastFailDetail() {
    std::lock_guard lock(mu);
    return failDetail;
  }

 private:
  std::mutex mu;
  std::string failDetail;  // the detail the last fail was handed
};

// Holds every byte the router hands it until the walk is over (hold), or
// passes each through at once.
class tagStream final : public turnStream {
 public:
  tagStream(ai::Writer& sink, bool hold, dialectLog& log) : sink_(sink), hold_(hold), log_(log) {}
  base::Error Write(std::string_view data) override {
    if (hold_) {
      held_.append(data);
      return {};
    }
    return sink_.Write(data);
  }
  void finish(const ai::Response* response) override {
    ++log_.finishes;
    log_.finishedWithResponse = response != nullptr;
    if (response != nullptr) (void)sink_.Write(held_ + "tag-end " + response->Answer.Text + "\n");
  }
  void fail(const base::Error&, std::string_view requested, std::string_view detail) override {
    log_.noteFailDetail(detail);
    ++log_.fails;
    (void)sink_.Write("tag-failed " + std::string(requested) + "\n");
  }

 private:
  ai::Writer& sink_;
  bool hold_;
  dialectLog& log_;
  std::string held_;
};

void writeTagged(net::ResponseWriter& w, int status, json v) {
  v["dialect"] = "tag";
  w.Header().Set("Content-Type", "application/tag+json");
  w.WriteHeader(status);
  (void)w.Write(v.dump());
}

// A dialect whose requests are {"model", "stream", "text"} and whose every
// answer says which of its operations wrote it.
class tagDialect final : public turnDialect {
 public:
  tagDialect(bool hold, dialectLog& log) : hold_(hold), log_(log) {}

  std::string_view preparedKind() const override { return "tag"; }
  bool servesAcceptance() const override { return false; }
  bool decode(net::ResponseWriter& w, const Config&, std::string& body, decodedTurn& out) override {
    json v = json::parse(body, nullptr, false);
    if (!v.is_object()) {
      writeTagged(w, 400, {{"kind", "decode"}});
      return false;
    }
    out.model = v.value("model", "");
    out.stream = v.value("stream", false);
    ai::ChatMessage m;
    m.Role = "user";
    m.Content = v.value("text", "hi");
    out.routed.Messages.push_back(std::move(m));
    return true;
  }
  void writeGatewayError(net::ResponseWriter& w, int status, std::string_view type, std::string_view category,
                         std::string_view message) override {
    writeTagged(w, status, {{"kind", "gateway"}, {"type", type}, {"category", category}, {"message", message}});
  }
  void writeRequestRefused(net::ResponseWriter& w, const shownRefusal& refusal) override {
    writeTagged(w, kRequestRefusedStatus,
                {{"kind", "refused"}, {"message", refusal.message}, {"type", refusal.type}, {"code", refusal.code}});
  }
  void writeRequestError(net::ResponseWriter& w, int status, std::string_view type,
                         std::string_view message) override {
    writeTagged(w, status, {{"kind", "request"}, {"type", type}, {"message", message}});
  }
  void writeAcceptanceRefusal(net::ResponseWriter& w) override { writeTagged(w, 403, {{"kind", "acceptance"}}); }
  void writeRefusal(net::ResponseWriter& w, std::string_view code, std::string_view requested,
                    const refusalDetail& detail) override {
    json fields = {{"kind", "refusal"}, {"code", code}};
    writeTagged(w, modelRefusal(code, requested, detail).status, refusalBody(fields, requested, detail));
  }
  void writeReply(net::ResponseWriter& w, const ai::Response& response) override {
    writeTagged(w, 200, {{"kind", "reply"}, {"content", response.Answer.Text}});
  }
  std::unique_ptr<turnStream> beginStream(ai::Writer& sink, const std::shared_ptr<servedRoute>&) override {
    return std::make_unique<tagStream>(sink, hold_, log_);
  }

 private:
  bool hold_;
  dialectLog& log_;
};

class RoutedTurnTest : public ::testing::Test {
 protected:
  // Serves the turn in the tag dialect over catalog (ai.yaml text); a null
  // configuration when catalog is empty.
  void start(const std::string& catalog, bool hold = false) {
    if (!catalog.empty()) {
      cfg_ = catalogConfig(dir_, catalog);
      ASSERT_TRUE(cfg_);
      cfg_->acceptanceKey = "the-acceptance-key";
      for (const auto& [name, value] : keys) cfg_->Keys[name] = value;
      ASSERT_FALSE(buildRouter(*cfg_));
    }
    hold_ = hold;
    mux_ = std::make_unique<net::Mux>();
    ASSERT_FALSE(mux_->Handle("POST /turn", [this](net::ResponseWriter& w, net::Request& r) {
      tagDialect dialect(hold_, seen);
      serveRoutedTurn(w, r, cfg_, dialect);
    }));
    server_ = std::make_unique<net::Server>(mux_->AsHandler());
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) (void)server_->Shutdown(5s);
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }

  reply turn(const json& body, net::Headers h = {}) {
    h.Set("Content-Type", "application/json");
    return testing::call("http://" + server_->Addr(), "POST", "/turn", std::move(h), body.dump());
  }
  static json tagged(const reply& got) {
    json v = json::parse(got.body, nullptr, false);
    EXPECT_EQ(v.value("dialect", ""), "tag") << got.body;
    return v;
  }

  // Two providers of model-a, alpha first, and the acceptance route.
  static std::string pair(const std::string& alphaURL, const std::string& betaURL) {
    return "providers:\n" + providerEntry("alpha", alphaURL, "model-a", 1) +
           providerEntry("beta", betaURL, "model-a", 2) +
           providerEntry("acceptance", "http://127.0.0.1:9/v1", "judge-model", 3, "    tier: free\n");
  }

  LogCapture log;
  dialectLog seen;
  // The keys.env values the next start's configuration holds.
  std::map<std::string, std::string> keys;

 private:
  vastolin::testing::TempDir dir_;
  std::shared_ptr<Config> cfg_;
  bool hold_ = false;
  std::unique_ptr<net::Mux> mux_;
  std::unique_ptr<net::Server> server_;
  std::thread serve_;
};

TEST_F(RoutedTurnTest, EveryWayOutIsAnsweredInTheDialectsShape) {
  FakeUpstream failing([](net::ResponseWriter& w, const SeenRequest&) {
    writeUpstreamError(w, 500);
  });
  FakeUpstream refusing([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 400, "application/json",
               R"({"error":{"message":"too long","type":"invalid_request_error","code":"context_length_exceeded"}})");
  });
  net::Headers acceptanceKey;
  acceptanceKey.Set("X-Vastolin-Acceptance", "the-acceptance-key");

  struct wayOut {
    std::string name;
    json body;
    net::Headers headers;
    int status;
    json expect;  // members the tagged answer must carry
    bool refused = false;  // the routes refuse the request itself
  };
  const json refusedRequest = {{"kind", "refused"},
                               {"message", "too long"},
                               {"type", "invalid_request_error"},
                               {"code", "context_length_exceeded"}};
  const json failedWalk = {{"kind", "gateway"},
                           {"type", "provider_error"},
                           {"category", "provider_unavailable"},
                           {"message", "no provider route returned a usable response"}};
  const std::vector<wayOut> cases = {
      {"undecodable", json("not an object"), {}, 400, {{"kind", "decode"}}},
      {"planning refusal", {{"model", "vastolin/nope"}}, {}, 404, {{"kind", "refusal"}, {"code", "model_not_found"}}},
      // A dialect that does not serve the acceptance route refuses it even
      // with the right key.
      {"acceptance", {{"model", "vastolin/acceptance"}}, acceptanceKey, 403, {{"kind", "acceptance"}}},
      {"failed walk", {{"model", "vastolin/model-a"}}, {}, 502, failedWalk},
      {"failed walk, streamed", {{"model", "vastolin/model-a"}, {"stream", true}}, {}, 502, failedWalk},
      {"refused request", {{"model", "vastolin/model-a"}}, {}, 400, refusedRequest, true},
      {"refused request, streamed", {{"model", "vastolin/model-a"}, {"stream", true}}, {}, 400, refusedRequest, true},
  };
  for (const wayOut& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh router each time: a failed walk cools its routes.
    const FakeUpstream& up = c.refused ? refusing : failing;
    start(pair(up.URL("/v1"), up.URL("/v2")));
    reply got = turn(c.body, c.headers);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/tag+json");
    json v = tagged(got);
    for (const auto& [k, want] : c.expect.items()) EXPECT_EQ(v[k], want) << k;
    TearDown();
  }
  EXPECT_EQ(seen.fails, 0);
}

TEST_F(RoutedTurnTest, WithoutAConfigurationNoRouteServes) {
  start("");
  reply got = turn({{"model", "vastolin/model-a"}});
  EXPECT_EQ(got.status, 502);
  json v = tagged(got);
  EXPECT_EQ(v["kind"], "gateway");
  EXPECT_EQ(v["category"], "provider_unavailable");
  EXPECT_EQ(v["message"], "no provider route supports this request");
}

TEST_F(RoutedTurnTest, ServedTurnsGoThroughTheDialectWithTheRouteHeaders) {
  FakeUpstream beta([](net::ResponseWriter& w, const SeenRequest& seen) {
    if (seen.body.find("\"stream\":true") != std::string::npos)
      WriteReply(w, 200, "text/event-stream",
                 kRoleEvent + ContentEvent("streamed") + ai::testing::kStopEvent + kDoneEvent);
    else
      WriteReply(w, 200, "application/json", upstreamText("buffered", 3, 2));
  });
  start(pair(beta.URL("/v1"), beta.URL("/v2")), /*hold=*/true);

  reply got = turn({{"model", "vastolin/model-a"}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(tagged(got)["content"], "buffered");
  EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "alpha");
  EXPECT_TRUE(got.headers.Has("X-Vastolin-Request-Id"));

  got = turn({{"model", "vastolin/model-a"}, {"stream", true}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "alpha");
  // The held upstream events, then the dialect's end with the walk's answer.
  EXPECT_THAT(got.body, HasSubstr(ContentEvent("streamed")));
  EXPECT_THAT(got.body, ::testing::EndsWith("tag-end streamed\n"));
  EXPECT_EQ(seen.finishes, 1);
  EXPECT_TRUE(seen.finishedWithResponse);
}

// The only route breaks its stream after its first content, which the
// router has handed to the dialect's stream. Whether the failure can still be
// answered as an error depends on whether those bytes reached the client.
TEST_F(RoutedTurnTest, AFailureIsAnErrorAnswerUntilBytesReachTheClient) {
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "held by the dialect" : "passed through");
    FakeServer solo(partialThenReset(300ms));
    seen.finishes = 0;
    seen.fails = 0;
    start("providers:\n" + providerEntry("solo", solo.URL("/v1"), "model-s", 1), hold);

    reply got = turn({{"model", "vastolin/model-s"}, {"stream", true}});
    EXPECT_EQ(seen.finishes, 1);
    EXPECT_FALSE(seen.finishedWithResponse);
    if (hold) {
      EXPECT_EQ(got.status, 502) << got.body;
      EXPECT_EQ(tagged(got)["kind"], "gateway");
      EXPECT_EQ(seen.fails, 0);
    } else {
      EXPECT_EQ(got.status, 200);
      EXPECT_THAT(got.body, HasSubstr(ContentEvent("partial")));
      EXPECT_THAT(got.body, ::testing::EndsWith("tag-failed vastolin/model-s\n"));
      EXPECT_EQ(seen.fails, 1);
    }
    TearDown();
  }
}

// What a failed walk's log line quotes of its error, and what the dialect's
// stream is handed to quote, is withheld of the request's secrets by the
// rule of the client's view: here the failing provider's name is the value
// of a key, so that every text of its failure holds a known secret.
TEST_F(RoutedTurnTest, AFailedWalksTextIsWithheldOfTheRequestsSecretsWhereverItIsQuoted) {
  constexpr char kPlanted[] = "zebrasecretphrase";
  keys["PLANTED_KEY"] = kPlanted;
  struct way {
    const char* name;
    bool stream;
    bool hold;
    bool began;  // the dialect's stream is failed: output reached the client
  };
  const std::vector<way> ways = {
      {"buffered", false, false, false},
      {"streamed, held by the dialect", true, true, false},
      {"streamed, passed through", true, false, true},
  };
  for (const way& c : ways) {
    SCOPED_TRACE(c.name);
    // A stream that ends before its answer does: the walk fails after the
    // bytes it sent, which reach the client unless the dialect holds them.
    FakeUpstream failing([](net::ResponseWriter& w, const SeenRequest&) {
      WriteReply(w, 200, "text/event-stream", kRoleEvent + ContentEvent("partial"));
    });
    seen.fails = 0;
    start("providers:\n" + providerEntry(kPlanted, failing.URL("/v1"), "model-s", 1), c.hold);
    const size_t mark = log.Lines().size();
    reply got = turn({{"model", "vastolin/model-s"}, {"stream", c.stream}});
    if (c.began) {
      EXPECT_EQ(seen.fails, 1);
      const std::string detail = seen.lastFailDetail();
      EXPECT_THAT(detail, HasSubstr(kWithheld));
      EXPECT_THAT(detail, ::testing::Not(HasSubstr(kPlanted)));
    } else {
      EXPECT_EQ(got.status, 502) << got.body;
      std::string line;
      const std::vector<std::string> lines = log.Lines();
      for (size_t i = mark; i < lines.size(); ++i)
        if (lines[i].find("request failed") != std::string::npos) line = lines[i];
      EXPECT_THAT(line, HasSubstr("detail=\"")) << line;
      EXPECT_THAT(line, HasSubstr(kWithheld)) << line;
      EXPECT_THAT(line, ::testing::Not(HasSubstr(kPlanted))) << line;
    }
    TearDown();
  }
}

}  // namespace
}  // namespace vastolin::gateway
