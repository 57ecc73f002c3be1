// A scripted upstream for the routed provider's tests: it chats and streams
// from a list of answers (the last one repeats) and keeps every request.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ai/chain_results.h"
#include "ai/types.h"
#include "gateway/capabilities/step_feed.h"

namespace vastolin::gateway::testing {

// One scripted answer: for a stream, the lines written before the result.
struct answer {
  ai::ProviderResult res;
  std::vector<std::string> lines{};
};

// A failed attempt of status whose upstream body is text, as the upstream
// client's send makes it: classed, and for a refusal with what it said.
inline ai::ProviderResult failure(int status, std::string text) {
  ai::ProviderResult r;
  r.HTTPStatus = status;
  r.Failure = ai::testing::ClassOf(status, text);
  if (status != 0 && !ai::internal::acceptedStatus(status) && !ai::internal::statusSpeaksAlone(status))
    r.Refusal = ai::internal::parseRefusalBody(text);
  r.Err = base::Error::New(std::move(text));
  return r;
}

// A failure the gateway saw itself, with the class its judge gives it.
inline ai::ProviderResult seenFailure(base::Error err, ai::FailureClass cls) {
  return ai::ProviderResult{.Err = std::move(err), .Failure = cls};
}

inline ai::ProviderResult content(std::string text) {
  ai::ProviderResult r;
  r.Answer.Text = std::move(text);
  r.HTTPStatus = 200;
  r.Answer.Usage.PromptTokens = 11;
  r.Answer.Usage.CompletionTokens = 7;
  r.DurationMs = 40;
  return r;
}

// An upstream that chats and streams from a script and keeps every request.
class scriptedUpstream : public ai::Provider, public ai::ChatAware, public ai::StreamAware {
 public:
  explicit scriptedUpstream(std::string name, std::string tier = "premium")
      : name_(std::move(name)), tier_(std::move(tier)) {}
  std::string Name() const override { return name_; }
  ai::ProviderTier Tier() const override { return tier_; }
  bool RotateKey() override { return false; }
  ai::ProviderResult Send(const base::Context&, const std::string&, const std::string& prompt) override {
    std::lock_guard lock(mu_);
    prompts.push_back(prompt);
    return nextLocked().res;
  }
  ai::ProviderResult SendChat(const base::Context&, const std::string&, const ai::Request& req) override {
    std::lock_guard lock(mu_);
    requests.push_back(req);
    return nextLocked().res;
  }
  ai::ProviderResult SendChatStream(const base::Context&, const std::string&, const ai::Request& req,
                                    ai::Writer& dst) override {
    answer a;
    {
      std::lock_guard lock(mu_);
      requests.push_back(req);
      a = nextLocked();
    }
    // The lines go as the relay hands them on, each chunk with its step;
    // the scripted result stands for the attempt's.
    stepFeed feed(dst);
    for (const std::string& line : a.lines) {
      if (base::Error err = feed(line)) {
        a.res.Err = err;
        break;
      }
    }
    return a.res;
  }
  void script(std::vector<answer> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
  }

  std::vector<ai::Request> requests;
  std::vector<std::string> prompts;

 private:
  answer nextLocked() {
    if (script_.empty()) return {content("ok")};
    answer a = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return a;
  }
  std::string name_;
  std::string tier_;
  std::mutex mu_;
  std::deque<answer> script_;
};

}  // namespace vastolin::gateway::testing
