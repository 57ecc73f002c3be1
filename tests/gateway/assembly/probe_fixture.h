// Shared pieces of the probe, cycle and scheduler tests: an upstream on
// 127.0.0.1 that answers chat completions per provider and model from a
// script and lists models per provider, and a configuration over it whose
// store, router and scheduler read one fake clock and whose probe pauses
// are recorded (and move that clock) instead of waited.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_upstream.h"
#include "ai/router.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "base/test_time.h"
#include "base/text.h"
#include "gateway/assembly/router_assembly.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/capabilities/capabilities_file.h"
#include "gateway/config/config.h"

namespace vastolin::gateway::testing {

using vastolin::testing::At;

// One chat completion the upstream saw.
struct chatCall {
  std::string provider;  // the first path segment
  std::string model;
  std::string key;  // the bearer key, empty without Authorization
  bool hasAuth = false;
  nlohmann::json body;
};

struct cannedReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{};
};

using chatScript = std::function<cannedReply(const chatCall&)>;

inline cannedReply toolCallReply() {
  return {200, R"({"choices":[{"message":{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
               R"("function":{"name":"vastolin_probe","arguments":"{}"}}]},"finish_reason":"tool_calls"}],)"
               R"("usage":{"prompt_tokens":31,"completion_tokens":6}})"};
}

inline cannedReply textReply(int completionTokens) {
  return {200, fmt::format(R"({{"choices":[{{"message":{{"role":"assistant","content":"I would rather talk."}},)"
                           R"("finish_reason":"stop"}}],"usage":{{"prompt_tokens":31,"completion_tokens":{}}}}})",
                           completionTokens)};
}

inline cannedReply statusReply(int status, std::string body = R"({"error":{"message":"refused"}})",
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
  return {status, std::move(body), std::move(headers)};
}

inline chatScript always(cannedReply r) {
  return [r](const chatCall&) { return r; };
}

// Answers "/<provider>/v1/chat/completions" from the script of the
// provider and model (404 without one) and "/<provider>/v1/models" with the
// provider's list (404 without one).
class probeUpstream {
 public:
  probeUpstream()
      : server_([this](net::ResponseWriter& w, const ai::testing::SeenRequest& seen) { serve(w, seen); }) {}

  std::string baseURL(std::string_view provider) const { return server_.URL(fmt::format("/{}/v1", provider)); }
  std::string URL(std::string_view path) const { return server_.URL(path); }

  void chat(const std::string& provider, const std::string& model, chatScript script) {
    std::lock_guard lock(mu_);
    scripts_[{provider, model}] = std::move(script);
  }
  void models(const std::string& provider, std::vector<std::string> ids) {
    nlohmann::json data = nlohmann::json::array();
    for (const std::string& id : ids) data.push_back({{"id", id}, {"object", "model"}});
    listing(provider, {200, nlohmann::json{{"data", data}, {"object", "list"}}.dump()});
  }
  void listing(const std::string& provider, cannedReply r) {
    std::lock_guard lock(mu_);
    lists_[provider] = std::move(r);
  }
  // Forgets every script, list, hook and call.
  void reset() {
    std::lock_guard lock(mu_);
    scripts_.clear();
    lists_.clear();
    calls_.clear();
    hook_ = {};
  }
  // Runs before every chat reply, on the connection's thread.
  void onChat(std::function<void(const chatCall&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  std::vector<chatCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The models of the chat calls to one provider, in order.
  std::vector<std::string> modelsAsked(std::string_view provider) const {
    std::vector<std::string> out;
    for (const chatCall& c : calls())
      if (c.provider == provider) out.push_back(c.model);
    return out;
  }
  // Every request the server saw, chat calls and listings alike.
  std::vector<ai::testing::SeenRequest> requests() const { return server_.Requests(); }

 private:
  void serve(net::ResponseWriter& w, const ai::testing::SeenRequest& seen) {
    const std::vector<std::string> parts = base::Split(seen.path, "/");  // "", provider, "v1", ...
    const std::string provider = parts.size() > 1 ? parts[1] : "";
    if (seen.path.ends_with("/models")) {
      cannedReply r{404, R"({"error":{"message":"no list"}})"};
      {
        std::lock_guard lock(mu_);
        if (auto it = lists_.find(provider); it != lists_.end()) r = it->second;
      }
      ai::testing::WriteReply(w, r.status, "application/json", r.body, r.headers);
      return;
    }
    chatCall call;
    call.provider = provider;
    call.body = nlohmann::json::parse(seen.body, nullptr, false);
    if (call.body.is_object() && call.body.contains("model") && call.body["model"].is_string())
      call.model = call.body["model"].get<std::string>();
    const std::string auth = seen.headers.Get("Authorization");
    call.hasAuth = seen.headers.Has("Authorization");
    if (auth.starts_with("Bearer ")) call.key = auth.substr(7);
    chatScript script;
    std::function<void(const chatCall&)> hook;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      if (auto it = scripts_.find({provider, call.model}); it != scripts_.end()) script = it->second;
      hook = hook_;
    }
    if (hook) hook(call);
    const cannedReply r = script ? script(call) : statusReply(404, R"({"error":{"message":"no such model"}})");
    ai::testing::WriteReply(w, r.status, "application/json", r.body, r.headers);
  }

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, chatScript> scripts_;  // guarded by mu_
  std::map<std::string, cannedReply> lists_;                            // guarded by mu_
  std::vector<chatCall> calls_;                                         // guarded by mu_
  std::function<void(const chatCall&)> hook_;                           // guarded by mu_
  ai::testing::FakeUpstream server_;
};

class probeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    oldStderr_ = base::SetLogToStderr(false);
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    base::SetLogSink({});
    base::SetLogToStderr(oldStderr_);
  }

  // The catalog text decoded and assembled, with keys as keys.env and no
  // environment; a store on a file of a directory of its own. Every clock is
  // clock_; a probe pause is recorded and moves clock_ on.
  std::shared_ptr<Config> build(const std::string& yaml, std::map<std::string, std::string> keys = {}) {
    auto got = ParseCatalog(dir_.Join("ai.yaml"), yaml);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    std::shared_ptr<Config> cfg = got ? *got : std::make_shared<Config>();
    cfg->Keys = std::move(keys);
    cfg->seams.lookupEnv = [](const std::string&) { return std::string(); };
    cfg->toolCaps = store(freshDir());
    EXPECT_FALSE(buildRouter(*cfg));
    if (cfg->Router) cfg->Router->SetClock(clock_.Func(), {});
    cfg->seams.now = clock_.Func();
    cfg->seams.nowSeam = clock_.Func();
    cfg->seams.catalogNow = clock_.Func();
    cfg->seams.sweepLoc = [](base::Time) { return 3600; };  // UTC+1
    cfg->seams.probeSleep = [this](const base::Context& ctx, base::Duration d) {
      {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
      }
      clock_.Advance(d);
      return ctx.Err();
    };
    return cfg;
  }

  // A new directory under the test's own.
  std::string freshDir() {
    std::string dir = dir_.Join(fmt::format("home{}", ++homes_));
    std::filesystem::create_directories(dir);
    return dir;
  }
  // A store on the capability file of dir, reading clock_.
  std::shared_ptr<toolCapabilities> store(const std::string& dir) {
    auto caps = std::make_shared<toolCapabilities>(dir + "/" + std::string(kCapabilitiesFileName));
    caps->setNow(clock_.Func());
    EXPECT_FALSE(caps->load());
    return caps;
  }

  std::vector<base::Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  std::vector<std::string> LinesWith(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

  base::FakeClock clock_{At("2031-11-07T13:00:00Z")};
  vastolin::testing::TempDir dir_;
  probeUpstream upstream_;

 private:
  bool oldStderr_ = true;
  int homes_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;         // guarded by mu_
  std::vector<base::Duration> sleeps_;     // guarded by mu_
};

}  // namespace vastolin::gateway::testing
