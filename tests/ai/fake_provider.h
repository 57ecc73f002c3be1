// Test doubles for the routing engine: a scripted provider with a key ring,
// variants of it with one more ability each, and a free-model rule given as
// a set of routes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ai/types.h"

namespace vastolin::ai::testing {

// A provider whose answers are scripted; it counts sends and rotations.
// Without keys (keys == 0) it reports no key ring at all.
class FakeProvider : public Provider, public KeyRingAware, public internal::keyIndexAware {
 public:
  FakeProvider(std::string name, std::string tier, int64_t keys = 1)
      : name_(std::move(name)), tier_(std::move(tier)), keys_(keys) {}

  std::string Name() const override { return name_; }
  ProviderTier Tier() const override { return tier_; }
  bool RotateKey() override {
    if (keys_ < 2) return false;
    index_ = (index_ + 1) % keys_;
    ++rotations_;
    return true;
  }
  ProviderResult Send(const base::Context& ctx, const std::string& model, const std::string& prompt) override {
    {
      std::lock_guard lock(mu_);
      prompts_.push_back(prompt);
    }
    return Next(ctx, model);
  }
  int64_t KeyCount() const override { return keys_; }
  void NoteKeyAccepted() override { ++accepted_; }
  int64_t KeyIndex() const override { return index_; }

  // Answers in turn; the last one repeats.
  void Script(std::vector<ProviderResult> answers) {
    std::lock_guard lock(mu_);
    script_ = std::move(answers);
  }
  int sends() const { return sends_; }
  int rotations() const { return rotations_; }
  int accepted() const { return accepted_; }
  // The model of every send, in order.
  std::vector<std::string> models() const {
    std::lock_guard lock(mu_);
    return models_;
  }
  // The prompt of every plain Send, in order.
  std::vector<std::string> prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  // Runs at every send before the answer is taken (to cancel a context, say).
  void OnSend(std::function<void(const base::Context&)> fn) {
    std::lock_guard lock(mu_);
    onSend_ = std::move(fn);
  }

 protected:
  // The next scripted answer, counting the send.
  ProviderResult Next(const base::Context& ctx, const std::string& model) {
    std::function<void(const base::Context&)> hook;
    ProviderResult r{.Answer = {.Text = "ok"}};
    {
      std::lock_guard lock(mu_);
      ++sends_;
      models_.push_back(model);
      hook = onSend_;
      if (!script_.empty()) {
        r = script_.front();
        if (script_.size() > 1) script_.erase(script_.begin());
      }
    }
    if (hook) hook(ctx);
    return r;
  }

 private:
  std::string name_;
  std::string tier_;
  int64_t keys_;
  std::atomic<int64_t> index_{0};
  std::atomic<int> rotations_{0};
  std::atomic<int> sends_{0};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<ProviderResult> script_;
  std::vector<std::string> models_;
  std::vector<std::string> prompts_;
  std::function<void(const base::Context&)> onSend_;
};

// A scripted provider that also takes chat requests; it keeps the last one.
class ChatFakeProvider : public FakeProvider, public ChatAware {
 public:
  using FakeProvider::FakeProvider;
  ProviderResult SendChat(const base::Context& ctx, const std::string& model, const Request& req) override {
    {
      std::lock_guard lock(reqMu_);
      lastRequest_ = req;
      ++chats_;
    }
    return Next(ctx, model);
  }
  Request lastRequest() const {
    std::lock_guard lock(reqMu_);
    return lastRequest_;
  }
  int chats() const { return chats_; }

 private:
  mutable std::mutex reqMu_;
  Request lastRequest_;
  std::atomic<int> chats_{0};
};

// A scripted chat provider that says whether it supports tools.
class ToolFakeProvider : public ChatFakeProvider, public ToolAware {
 public:
  ToolFakeProvider(std::string name, std::string tier, bool tools)
      : ChatFakeProvider(std::move(name), std::move(tier)), tools_(tools) {}
  bool SupportsTools() const override { return tools_; }

 private:
  bool tools_;
};

// A scripted provider with a capacity gate; it records every wait asked for.
class CapacityFakeProvider : public FakeProvider, public CapacityAware {
 public:
  CapacityFakeProvider(std::string name, std::string tier, bool capacity)
      : FakeProvider(std::move(name), std::move(tier)), capacity_(capacity) {}
  bool WaitForCapacity(const base::Context&, int64_t maxWaitMs) override {
    std::lock_guard lock(waitMu_);
    waits_.push_back(maxWaitMs);
    return capacity_;
  }
  std::vector<int64_t> waits() const {
    std::lock_guard lock(waitMu_);
    return waits_;
  }

 private:
  bool capacity_;
  mutable std::mutex waitMu_;
  std::vector<int64_t> waits_;
};

// A scripted provider with its own price: perToken USD for every token.
class CostFakeProvider : public FakeProvider, public CostAware {
 public:
  CostFakeProvider(std::string name, std::string tier, double perToken)
      : FakeProvider(std::move(name), std::move(tier)), perToken_(perToken) {}
  double CostOf(int64_t promptTokens, int64_t completionTokens) const override {
    return perToken_ * static_cast<double>(promptTokens + completionTokens);
  }

 private:
  double perToken_;
};

// A provider with no abilities beyond the contract.
class BareProvider : public Provider {
 public:
  BareProvider(std::string name, std::string tier) : name_(std::move(name)), tier_(std::move(tier)) {}
  std::string Name() const override { return name_; }
  ProviderTier Tier() const override { return tier_; }
  bool RotateKey() override {
    ++rotations;
    return rotateAnswer;
  }
  ProviderResult Send(const base::Context&, const std::string&, const std::string&) override { return {}; }

  bool rotateAnswer = false;
  std::atomic<int> rotations{0};

 private:
  std::string name_;
  std::string tier_;
};

// Free models are the listed (provider, model) pairs, compared as given;
// so are the routes whose allowance is spent.
class SetFreeAllowanceRule : public FreeAllowance {
 public:
  explicit SetFreeAllowanceRule(std::set<std::pair<std::string, std::string>> free,
                                std::set<std::pair<std::string, std::string>> spent = {})
      : free_(std::move(free)), spent_(std::move(spent)) {}
  bool FreeModel(const std::string& provider, const std::string& model) override {
    return free_.contains({provider, model});
  }
  bool Spent(const std::string& provider, const std::string& model) override {
    return spent_.contains({provider, model});
  }

 private:
  std::set<std::pair<std::string, std::string>> free_;
  std::set<std::pair<std::string, std::string>> spent_;
};

}  // namespace vastolin::ai::testing
