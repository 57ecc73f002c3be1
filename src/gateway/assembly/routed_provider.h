// The routed provider: what the router holds for every configured upstream.
// It wraps the upstream client, shapes each request to what the provider
// entry allows, resends once with tool_choice "auto" when the upstream
// refuses a forced tool_choice, learns from each answer whether the model
// carries structured tool calls (proofs and rejections in the capability
// store), fails an answer that writes tool calls as plain text so that the
// router fails over, and records every attempt for accounting (walk
// refusals, served route, usage row).
//
// Thread safety: one routed provider serves every concurrent request of its
// router. Its fields are fixed at construction (the tool flag is atomic);
// the capability store, the router behind the callbacks and the served
// route carry their own locks. The free functions are pure.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "ai/types.h"
#include "base/clock.h"
#include "base/context.h"

namespace vastolin::gateway {

class UsageLedger;
class toolCapabilities;

// Called with the provider's name and the upstream model.
using routeCallback = std::function<void(const std::string& provider, const std::string& model)>;
using ledgerSource = std::function<std::shared_ptr<UsageLedger>()>;

// The request as this provider may receive it; req itself is never changed.
// Without the prompt_cache_key switch the pass-through member of that name
// is left out; without the anthropic_cache_control switch every message
// goes with its text content instead of its content blocks.
ai::Request shapeRequest(const ai::Request& req, bool promptCacheKey, bool cacheControl);
// The request as shapeRequest would make it, without a copy when shaping
// changes nothing: req itself, or the shaped copy kept in storage.
const ai::Request& shapedRequest(const ai::Request& req, bool promptCacheKey, bool cacheControl,
                                 std::optional<ai::Request>& storage);

// Whether a refused request is worth one resend with tool_choice "auto":
// the request has tools and a tool_choice other than the text "auto", the
// answer is a 400 or 422 whose error text speaks of tool_choice, and says
// "unsupported_tool_choice" or that only "auto" is allowed.
bool shouldRetryWithAutoToolChoice(const ai::ProviderResult& res, const ai::Request& req);

// A 400 or 422 that the upstream client judged a capability miss: its
// refusal says that tools (or function calls) are not supported, or that
// the server lacks its tool parser.
bool toolUnsupportedResponse(const ai::ProviderResult& res);

// One chat send through chat, resent once with tool_choice "auto" when the
// upstream refused the forced choice (shouldRetryWithAutoToolChoice); the
// model's tool rejection is cleared in caps (when present) before the
// resend. provider names the upstream in the log line.
ai::ProviderResult sendChatWithToolChoiceFallback(const base::Context& ctx, const std::string& provider,
                                                  toolCapabilities* caps, ai::ChatAware& chat,
                                                  const std::string& model, const ai::Request& req);

class routedProvider final : public ai::Provider,
                             public ai::ChatAware,
                             public ai::StreamAware,
                             public ai::ToolAware,
                             public ai::CostAware,
                             public ai::CapacityAware,
                             public ai::KeyRingAware {
 public:
  // caps may be null (no verdict is written); onMarkup, onFail and usage
  // may be empty.
  routedProvider(std::shared_ptr<ai::Provider> inner, std::shared_ptr<toolCapabilities> caps, bool tools,
                 routeCallback onMarkup, routeCallback onFail, ledgerSource usage, bool promptCacheKey,
                 bool cacheControl);

  std::string Name() const override { return inner_->Name(); }
  ai::ProviderTier Tier() const override { return inner_->Tier(); }
  bool RotateKey() override { return inner_->RotateKey(); }
  bool SupportsTools() const override { return tools_.load(); }
  int64_t KeyCount() const override;
  void NoteKeyAccepted() override;
  double CostOf(int64_t promptTokens, int64_t completionTokens) const override;
  // False at once when this provider refused during the current walk;
  // else the inner provider's wait, true without one.
  bool WaitForCapacity(const base::Context& ctx, int64_t maxWaitMs) override;

  ai::ProviderResult Send(const base::Context& ctx, const std::string& model, const std::string& prompt) override;
  ai::ProviderResult SendChat(const base::Context& ctx, const std::string& model, const ai::Request& req) override;
  // ErrStreamUnsupported (and nothing recorded) when the inner provider
  // cannot stream; else the stream through a toolMarkupGuard into dst.
  ai::ProviderResult SendChatStream(const base::Context& ctx, const std::string& model, const ai::Request& req,
                                    ai::Writer& dst) override;

  // Learns from one answer: a tool refusal becomes a rejection and marks the
  // result's unsupported capability "tools"; structured calls become a
  // proof; raw markup fails the result (rejectMarkup); a failure calls
  // onFail, unless it came after the client of ctx went away
  // (clientGoneAttempt), which says nothing about the route.
  ai::ProviderResult observe(const base::Context& ctx, bool requestedTools, const std::string& model,
                             ai::ProviderResult result);
  // Logs, records a rejection, cools the route through onMarkup, and gives
  // a failed result keeping only the token counts and the duration.
  ai::ProviderResult rejectMarkup(const std::string& model, const ai::ProviderResult& result);

  // Records one upstream attempt: the walk's
  // refusals for 401, 402 and 429, and one usage row, with the request's
  // accounting record when the context has one.
  void recordAttempt(const base::Context& ctx, const std::string& model, const ai::ProviderResult& res,
                     base::Time started);

  const std::shared_ptr<ai::Provider>& inner() const { return inner_; }
  bool promptCacheKey() const { return promptCacheKey_; }
  bool cacheControl() const { return cacheControl_; }

 private:
  ai::ProviderResult sendChatStreamWithToolChoiceFallback(const base::Context& ctx, ai::StreamAware& stream,
                                                          const std::string& model, const ai::Request& req,
                                                          ai::Writer& guard);

  const std::shared_ptr<ai::Provider> inner_;
  const std::shared_ptr<toolCapabilities> caps_;
  std::atomic<bool> tools_;
  const routeCallback onMarkup_;
  const routeCallback onFail_;
  const ledgerSource usage_;
  const bool promptCacheKey_;
  const bool cacheControl_;
};

}  // namespace vastolin::gateway
