// The OpenAI-compatible upstream client: one provider object per upstream
// (base URL, default model, a ring of API keys, a tier), speaking the
// chat-completions protocol buffered and streamed. The building blocks of
// its sends (the completion parse, the reading of rate-limit headers, the
// message rewrite, the event-stream chunk reader) are internals, in
// providers_internal.h and upstream_failure.h for their tests.
//
// Every upstream answer is read under a cap, no redirect is ever followed
// (a 3xx is a failed attempt, so an API key never travels to another host),
// and upstream bodies quoted in error texts are cut short with the
// provider's keys blanked out, since those texts reach logs and clients.
//
// Thread safety: one provider serves every concurrent request of its
// configuration. The key index, the set of dropped pass-through fields and
// the members sent under another name change under load and are safe to
// share; every setter must be called before the provider serves its first
// request. The free functions are pure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "ai/upstream_failure.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "net/headers.h"

namespace vastolin::ai {

// Total time limit of one buffered exchange when none is configured.
inline constexpr base::Duration DefaultRequestTimeout = std::chrono::seconds(12);
// The longest wait, from its head, for the words of an answer whose status
// speaks alone (429, 5xx): past it the status is judged alone, so that a
// body that trickles holds no client back.
inline constexpr base::Duration DefaultSpeakingWordsWait = std::chrono::seconds(3);
// Pause between two "/slots" probes of a capacity wait.
inline constexpr base::Duration DefaultCapacityPollInterval = std::chrono::milliseconds(250);

namespace internal {
// Longest event-stream line relayed; a longer one fails the attempt.
inline constexpr size_t maxStreamLineBytes = size_t{8} << 20;
// Most of an upstream body that an error text quotes.
inline constexpr size_t maxQuotedBodyBytes = size_t{2} << 10;
// Most that is read of a plain completion answered to a stream request.
inline constexpr size_t plainCompletionBodyBytes = size_t{8} << 20;
// Most that is read of a "/slots" answer.
inline constexpr size_t slotsBodyBytes = size_t{1} << 20;
// Read size of the event-stream relay.
inline constexpr size_t streamReadBytes = 4096;
}  // namespace internal

// ---------------------------------------------------------------------------
// The provider

class OpenAICompatProvider final : public Provider,
                                   public ChatAware,
                                   public StreamAware,
                                   public ToolAware,
                                   public CostAware,
                                   public CapacityAware,
                                   public KeyRingAware,
                                   public internal::keyIndexAware {
 public:
  // Use NewOpenAICompatProvider.
  OpenAICompatProvider(std::string_view name, std::string_view baseURL, std::string_view defaultModel,
                       std::vector<std::string> keys, ProviderTier tier);

  // Settings; each is made before the provider serves.
  // Total limit of a buffered exchange and of a probe; 0 or less is 12 s.
  void SetRequestTimeout(base::Duration d);
  // Idle limit of a stream; 0 or less means DefaultStreamIdleTimeout.
  void SetStreamIdleTimeout(base::Duration d) { streamIdleTimeout_ = d; }
  // The wait for the words of a status that speaks alone; 0 or less is
  // DefaultSpeakingWordsWait.
  void SetSpeakingWordsWait(base::Duration d) {
    speakingWordsWait_ = d > base::Duration::zero() ? d : DefaultSpeakingWordsWait;
  }
  void SetSupportsTools(bool on) { supportsTools_ = on; }
  // USD per million prompt and completion tokens.
  void SetCosts(double input, double output) {
    costPerMillionInput_ = input;
    costPerMillionOutput_ = output;
  }
  // Probe "/slots" before dispatch whatever the tier.
  void SetSlotsProbe(bool on) { slotsProbe_ = on; }
  // Pause between two capacity probes; 0 or less is 250 ms.
  void SetCapacityPollInterval(base::Duration d);
  // The clock of a capacity wait: its deadline and its pauses between
  // probes. It must outlive the provider; the system clock by default.
  void SetClock(base::Clock& clock) { clock_ = &clock; }

  std::string Name() const override { return name_; }
  ProviderTier Tier() const override { return tier_; }
  std::string BaseURL() const { return baseURL_; }
  int64_t KeyCount() const override { return static_cast<int64_t>(keys_.size()); }
  int64_t KeyIndex() const override;
  bool SupportsTools() const override { return supportsTools_; }
  double CostOf(int64_t promptTokens, int64_t completionTokens) const override;
  // False with fewer than two keys; else moves to the next key.
  bool RotateKey() override;
  void NoteKeyAccepted() override {}

  // True when the route may be dispatched: at once unless the tier is
  // "local" or the slots probe is on; else after a free slot, a failed
  // probe (which never blocks a route) or, false, once maxWaitMs passed or
  // the context ended.
  bool WaitForCapacity(const base::Context& ctx, int64_t maxWaitMs) override;

  // SendChat of one user message holding the prompt.
  ProviderResult Send(const base::Context& ctx, const std::string& model, const std::string& prompt) override;
  // One buffered send, repeated once without a pass-through field that the
  // upstream refused as unsupported, or with one moved to the member the
  // refusal named instead.
  ProviderResult SendChat(const base::Context& ctx, const std::string& model, const Request& req) override;
  // One streamed send relayed line by line into dst, repeated once like
  // SendChat, or without stream_options when the upstream refused that;
  // see providers_stream.cpp.
  ProviderResult SendChatStream(const base::Context& ctx, const std::string& model, const Request& req,
                                Writer& dst) override;

 private:
  // A send's result and, for a refused request, the upstream's body as
  // read (trimmed and uncut), where a refused field name is looked for,
  // and the member a 400 said it takes under another name, whatever class
  // the refusal was judged.
  struct attempt {
    ProviderResult res;
    std::string refusedBody;
    std::optional<internal::RenamedMember> renamed;
    // A streamed send refused for the stream_options member the provider
    // adds itself, whatever class the refusal was judged.
    bool streamOptionsRefused = false;
  };

  std::string currentKey() const;
  base::Result<std::string> chatBody(const std::string& model, const Request& req, bool stream) const;
  std::string chatURL() const;
  std::string slotsURL() const;
  net::ClientRequest newRequest(std::string body, std::string_view accept) const;
  // s with every API key of the ring replaced by "[redacted]": a key may
  // sit in a URL or be echoed by an upstream.
  std::string redactKeys(std::string s) const;
  // The upstream body as an error text may quote it: trimmed, the keys
  // blanked, control characters turned into spaces, cut to
  // maxQuotedBodyBytes.
  std::string quoteBody(std::string_view body) const;
  // The error of a send whose exchange failed: the provider's
  // unavailability, with the transport's text written, not wrapped. Only
  // net::ErrNoDescriptors stays findable in it: such a send never reached
  // the upstream, and the router must not hold it against the route.
  base::Error unavailable(const base::Error& transport) const;
  attempt sendChatOnce(const base::Context& ctx, const std::string& model, const Request& req);
  attempt sendChatStreamOnce(const base::Context& ctx, const std::string& model, const Request& req, Writer& dst);
  bool dropUnsupportedExtra(const attempt& a, const Request& req);
  // Whether the upstream refused the stream_options member of a stream,
  // which from now on its streams are sent without; then the stream is
  // worth one more send.
  bool dropRefusedStreamOptions(const attempt& a);
  // Whether the refusal named a pass-through member of req to be sent
  // under another name, which from now on it is; then the request is worth
  // one more send.
  bool renameRefusedExtra(const attempt& a, const Request& req);
  // Notes a refused request's body in a: what the resends read in it.
  void noteRefusal(attempt& a, const Request& req, std::string_view body) const;
  // True when the upstream has a free slot or the probe failed.
  bool probeSlots(const base::Context& ctx, const std::string& url) const;
  bool extraDropped(const std::string& key) const;

  std::string name_;
  std::string baseURL_;
  std::string defaultModel_;
  std::vector<std::string> keys_;
  std::atomic<uint32_t> keyIndex_{0};
  ProviderTier tier_;
  bool systemForDeveloper_;  // fixed by the base URL
  bool supportsTools_ = true;
  double costPerMillionInput_ = 0;
  double costPerMillionOutput_ = 0;
  net::HTTPClient client_;
  base::Duration requestTimeout_ = DefaultRequestTimeout;
  base::Duration streamIdleTimeout_{0};
  base::Duration speakingWordsWait_ = DefaultSpeakingWordsWait;
  bool slotsProbe_ = false;
  base::Duration capacityPollInterval_ = DefaultCapacityPollInterval;
  base::Clock* clock_ = &base::SystemClock();

  mutable std::shared_mutex droppedMu_;
  std::set<std::string> droppedExtra_;  // guarded by droppedMu_; only grows
  // Pass-through members sent under another name, by their client name;
  // guarded by droppedMu_; only grows.
  std::map<std::string, std::string, std::less<>> renamedExtra_;
  // Streams go without stream_options (and so without a usage chunk); only
  // ever set.
  std::atomic<bool> streamOptionsDropped_{false};
};

// Trims the name, the model and the URL (which also loses every trailing
// "/"); tools on, no prices, a 12 s request limit.
std::shared_ptr<OpenAICompatProvider> NewOpenAICompatProvider(std::string_view name, std::string_view baseURL,
                                                              std::string_view defaultModel,
                                                              std::vector<std::string> keys, ProviderTier tier);

}  // namespace vastolin::ai
