// Test doubles for the routing engine: a scripted provider with a key ring
// and a free-model rule given as a set of routes.
#pragma once

#include <atomic>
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
class FakeProvider : public Provider, public KeyRingAware, public keyIndexAware {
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
  ProviderResult Send(const base::Context&, const std::string&, const std::string&) override {
    std::lock_guard lock(mu_);
    ++sends_;
    if (script_.empty()) return ProviderResult{.Content = "ok"};
    ProviderResult r = script_.front();
    if (script_.size() > 1) script_.erase(script_.begin());
    return r;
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

 private:
  std::string name_;
  std::string tier_;
  int64_t keys_;
  std::atomic<int64_t> index_{0};
  std::atomic<int> rotations_{0};
  std::atomic<int> sends_{0};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<ProviderResult> script_;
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

// Free models are the listed (provider, model) pairs, compared as given.
class SetFreeAllowanceRule : public FreeAllowance {
 public:
  explicit SetFreeAllowanceRule(std::set<std::pair<std::string, std::string>> free) : free_(std::move(free)) {}
  bool FreeModel(const std::string& provider, const std::string& model) override {
    return free_.contains({provider, model});
  }
  bool Spent(const std::string&, const std::string&) override { return false; }

 private:
  std::set<std::pair<std::string, std::string>> free_;
};

}  // namespace vastolin::ai::testing
