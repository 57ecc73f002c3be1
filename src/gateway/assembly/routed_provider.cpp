/*
 * The routed provider passes each request to the wrapped upstream client and judges and books what
 * comes back. SendChat and SendChatStream first shape the request, then send it, with one possible
 * resend under tool_choice "auto"; the plain Send forwards its prompt as it is. The result goes
 * through observe, which may write a tool verdict, call the failure callback or replace the answer
 * with a failed one. Only then is it recorded, so accounting sees the judged result and not the
 * raw one. Optional abilities of the inner client are found by dynamic_cast, with a fallback where
 * one is missing.
 */
#include "gateway/assembly/routed_provider.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "ai/chat_wire.h"
#include "ai/failover.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/accounting/request_accounting.h"
#include "gateway/accounting/served.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/capabilities/markup.h"
#include "gateway/config/model_slugs.h"
#include "gateway/planning/walk_refusals.h"

namespace vastolin::gateway {

namespace {

// Both the test in shapedRequest and the erase in shapeRequest use this name, so the decision to
// copy and the removal agree.
constexpr std::string_view kPromptCacheKeyMember = "prompt_cache_key";
// The change of the messages without the anthropic_cache_control switch.
constexpr std::string_view kWithoutContentBlocks = "without content blocks";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Other statuses, such as 401, 429 or 500, never lead to a resend, whatever their text says.
bool fieldRefusalStatus(int status) { return status == 400 || status == 422; }

// What the upstream said of a refusal, lower-cased: its message, type and
// code. Never the gateway's own error text, which quotes more than that.
std::string refusalWords(const ai::ProviderResult& res) {
  // Without a refusal the words are empty, so no phrase matches and no resend follows.
  if (!res.Refusal) return {};
  return base::ToLower(res.Refusal->Message + " " + res.Refusal->Type + " " + res.Refusal->Code);
}

// Works on a copy, so the caller's request keeps its forced choice; only the choice changes, and
// the tools stay.
ai::Request withAutoToolChoice(const ai::Request& req) {
  ai::Request again = req;
  again.ToolChoice = nlohmann::json("auto");
  return again;
}

}  // namespace

ai::Request shapeRequest(const ai::Request& req, bool promptCacheKey, bool cacheControl) {
  ai::Request out = req;
  if (!promptCacheKey) out.Extra.erase(std::string(kPromptCacheKeyMember));
  if (!cacheControl) {
    // Remembers whether a message really lost blocks. If none had any, the messages are unchanged
    // and the request keeps its present Wire.
    bool dropped = false;
    for (ai::ChatMessage& m : out.Messages) {
      dropped = dropped || !m.ContentBlocks.empty();
      m.ContentBlocks.clear();
    }
    // Every copy shaped so makes the same messages, and shares their text.
    if (dropped && out.Wire != nullptr) out.Wire = out.Wire->Derived(kWithoutContentBlocks);
  }
  return out;
}

// The result refers to either req or storage, so both must outlive its use; callers declare
// storage beside the reference and must not pass a temporary request. The two tests mirror the
// changes shapeRequest makes: a new kind of shaping there needs its own test here, or it would be
// skipped for requests that need nothing else.
const ai::Request& shapedRequest(const ai::Request& req, bool promptCacheKey, bool cacheControl,
                                 std::optional<ai::Request>& storage) {
  const bool dropsKey = !promptCacheKey && req.Extra.count(std::string(kPromptCacheKeyMember)) != 0;
  const bool dropsBlocks =
      !cacheControl && std::any_of(req.Messages.begin(), req.Messages.end(),
                                   [](const ai::ChatMessage& m) { return !m.ContentBlocks.empty(); });
  if (!dropsKey && !dropsBlocks) return req;
  return storage.emplace(shapeRequest(req, promptCacheKey, cacheControl));
}

// Judges in two steps: the request must force a choice, then the refusal must be about that
// choice. A JSON null counts as no choice, and an object naming a function counts as forced.
bool shouldRetryWithAutoToolChoice(const ai::ProviderResult& res, const ai::Request& req) {
  if (req.Tools.empty() || !req.ToolChoice.has_value() || req.ToolChoice->is_null()) return false;
  if (!res.Err || !fieldRefusalStatus(res.HTTPStatus)) return false;
  if (req.ToolChoice->is_string() &&
      base::EqualFold(base::TrimSpace(req.ToolChoice->get_ref<const std::string&>()), "auto"))
    return false;
  // The words are lower-cased, so the phrases below must be lower case too. "tool_choice only
  // supports auto" passes both tests; "invalid tool_choice" passes the first and fails the second.
  // A bare code "unsupported_tool_choice" is enough, since it also contains "tool_choice".
  const std::string msg = refusalWords(res);
  if (!contains(msg, "tool_choice") && !contains(msg, "tool choice")) return false;
  return contains(msg, "unsupported_tool_choice") || (contains(msg, "only") && contains(msg, "auto"));
}

bool toolUnsupportedResponse(const ai::ProviderResult& res) {
  // The upstream's words are read once, where the refusal is judged, and
  // they tell a server without its tool template whatever status it sent.
  return res.Err && ai::OutcomeOf(res) == ai::FailureClass::CapabilityMiss;
}

ai::ProviderResult sendChatWithToolChoiceFallback(const base::Context& ctx, const std::string& provider,
                                                  toolCapabilities* caps, ai::ChatAware& chat,
                                                  const std::string& model, const ai::Request& req) {
  // The second result is returned without another check, so there are at most two sends. The first
  // refusal is dropped, and SendChat records one attempt whose start lies before both sends.
  ai::ProviderResult res = chat.SendChat(ctx, model, req);
  if (!shouldRetryWithAutoToolChoice(res, req)) return res;
  if (caps != nullptr) caps->verdicts().clearUnsupported(provider, model);
  base::Logf("provider {} model={} rejected forced tool_choice; retrying with auto", provider, model);
  return chat.SendChat(ctx, model, withAutoToolChoice(req));
}

routedProvider::routedProvider(std::shared_ptr<ai::Provider> inner, std::shared_ptr<toolCapabilities> caps,
                               bool tools, routeCallback onMarkup, routeCallback onFail, ledgerSource usage,
                               bool promptCacheKey, bool cacheControl)
    : inner_(std::move(inner)),
      caps_(std::move(caps)),
      tools_(tools),
      onMarkup_(std::move(onMarkup)),
      onFail_(std::move(onFail)),
      usage_(std::move(usage)),
      promptCacheKey_(promptCacheKey),
      cacheControl_(cacheControl) {}

// Zero stands for an inner client that keeps no key ring.
int64_t routedProvider::KeyCount() const {
  auto* ring = dynamic_cast<ai::KeyRingAware*>(inner_.get());
  return ring == nullptr ? 0 : ring->KeyCount();
}

void routedProvider::NoteKeyAccepted() {
  if (auto* ring = dynamic_cast<ai::KeyRingAware*>(inner_.get())) ring->NoteKeyAccepted();
}

// An inner client without prices costs 0, so its attempts are booked as free unless the result
// carries its own cost.
double routedProvider::CostOf(int64_t promptTokens, int64_t completionTokens) const {
  auto* cost = dynamic_cast<ai::CostAware*>(inner_.get());
  return cost == nullptr ? 0 : cost->CostOf(promptTokens, completionTokens);
}

// The refusal test comes before the capacity call, so a refused provider never uses up any of
// maxWaitMs. The refusals it reads are those recordAttempt noted in the same context.
bool routedProvider::WaitForCapacity(const base::Context& ctx, int64_t maxWaitMs) {
  // A provider that refused for its key, quota or rate limit during this
  // walk will not have capacity before the walk ends.
  if (refusedInWalk(walkRefusalsIn(ctx), Name())) return false;
  auto* capacity = dynamic_cast<ai::CapacityAware*>(inner_.get());
  return capacity == nullptr ? true : capacity->WaitForCapacity(ctx, maxWaitMs);
}

// No tools can be asked for here, so observe gets false and writes no tool verdict; a failure may
// still reach onFail.
ai::ProviderResult routedProvider::Send(const base::Context& ctx, const std::string& model,
                                        const std::string& prompt) {
  const base::Time start = base::Now();
  ai::ProviderResult res = observe(ctx, false, model, inner_->Send(ctx, model, prompt));
  recordAttempt(ctx, model, res, start);
  return res;
}

ai::ProviderResult routedProvider::SendChat(const base::Context& ctx, const std::string& model,
                                            const ai::Request& req) {
  // Taken before shaping and sending, so that a resend falls within the same recorded attempt.
  const base::Time start = base::Now();
  // Must live until the end of the method, because shaped may refer into it.
  std::optional<ai::Request> shapedCopy;
  const ai::Request& shaped = shapedRequest(req, promptCacheKey_, cacheControl_, shapedCopy);
  ai::ProviderResult res;
  if (auto* chat = dynamic_cast<ai::ChatAware*>(inner_.get()))
    res = sendChatWithToolChoiceFallback(ctx, Name(), caps_.get(), *chat, model, shaped);
  else
    res = inner_->Send(ctx, model, shaped.Prompt);
  // The records judge the answer for the client that asked, as the walk does.
  res.ShownIn = req.Calls;
  res = observe(ctx, !shaped.Tools.empty(), model, std::move(res));
  // Follows observe, so an answer turned into a markup failure is noted as a failure here as well.
  if (servedRoute* sr = servedRouteIn(ctx)) sr->recordAttempt(res);
  recordAttempt(ctx, model, res, start);
  return res;
}

ai::ProviderResult routedProvider::sendChatStreamWithToolChoiceFallback(const base::Context& ctx,
                                                                        ai::StreamAware& stream,
                                                                        const std::string& model,
                                                                        const ai::Request& req, ai::Writer& guard) {
  // Passes the first stream on to the guard while counting what is written. The resend writes to
  // the guard directly, since no later decision needs a count.
  countingWriter counted(guard);
  ai::ProviderResult res = stream.SendChatStream(ctx, model, req, counted);
  // Once anything reached the guard the client may already hold part of
  // this answer, so a resend could only duplicate it.
  if (counted.written() > 0 || !shouldRetryWithAutoToolChoice(res, req)) return res;
  if (caps_ != nullptr) caps_->verdicts().clearUnsupported(Name(), model);
  base::Logf("provider {} model={} rejected forced tool_choice; retrying stream with auto", Name(), model);
  return stream.SendChatStream(ctx, model, withAutoToolChoice(req), guard);
}

ai::ProviderResult routedProvider::SendChatStream(const base::Context& ctx, const std::string& model,
                                                  const ai::Request& req, ai::Writer& dst) {
  auto* stream = dynamic_cast<ai::StreamAware*>(inner_.get());
  // Returns before the served route is begun or an attempt recorded, as nothing was sent upstream.
  if (stream == nullptr) {
    ai::ProviderResult res;
    res.Err = ai::ErrStreamUnsupported;
    return res;
  }
  const base::Time start = base::Now();
  std::optional<ai::Request> shapedCopy;
  const ai::Request& shaped = shapedRequest(req, promptCacheKey_, cacheControl_, shapedCopy);
  const bool requestedTools = !shaped.Tools.empty();
  servedRoute* sr = servedRouteIn(ctx);
  // The route is named before streaming starts and cleared again below if the attempt fails or the
  // answer is blank.
  if (sr != nullptr) sr->begin(Name(), model, Tier());

  toolMarkupGuard guard(dst, !requestedTools, std::string(kPublicModelPrefix) + canonicalModelSlug(model, Tier()));
  ai::ProviderResult res = sendChatStreamWithToolChoiceFallback(ctx, *stream, model, shaped, guard);
  // A tripped guard turns the result into a failure before observe runs. Observe then skips its
  // own markup check, which needs a result without an error, so the rejection is logged and
  // recorded once.
  if (guard.tripped()) res = rejectMarkup(model, res);
  // Set after the markup step, because rejectMarkup builds a new result that would not carry it.
  res.ShownIn = req.Calls;
  res = observe(ctx, requestedTools, model, std::move(res));

  if (sr != nullptr) {
    sr->recordAttempt(res);
    // A blank answer serves no more than a failure: an error reply after it
    // must not name this route.
    if (res.Err || ai::isBlankAnswer(res)) sr->clear();
  }
  recordAttempt(ctx, model, res, start);
  return res;
}

ai::ProviderResult routedProvider::observe(const base::Context& ctx, bool requestedTools, const std::string& model,
                                           ai::ProviderResult result) {
  // Counts only when tools were requested: the same refusal of a request without tools writes no
  // rejection.
  const bool unsupported = requestedTools && toolUnsupportedResponse(result);
  // A request refused for its own fault, or for tools the route lacks, asks
  // for no probe of the route.
  if (result.Err && !toolUnsupportedResponse(result) && ai::BlamesRoute(ai::OutcomeOf(result)) && onFail_ &&
      !clientGoneAttempt(ctx, result))
    onFail_(Name(), model);
  if (requestedTools && !result.Err) {
    // Checked before the proof below, so an answer with raw markup never marks the model as
    // supporting tools.
    if (rawToolMarkup(result.Answer.Text, ai::HasShownCall(result.Answer))) return rejectMarkup(model, result);
    // A proof is written only while none is known, which spares a store update on each further
    // tool call. A plain text answer proves nothing either way, since a model may decline to call
    // a tool.
    if (ai::HasShownCall(result.Answer) && caps_ != nullptr && !caps_->verdicts().isKnownSupported(Name(), model))
      caps_->verdicts().markSupported(Name(), model);
  }
  // Needs an error, so it never meets the proof above in one call.
  if (unsupported) {
    if (caps_ != nullptr) caps_->verdicts().markUnsupported(Name(), model);
    result.UnsupportedCapability = "tools";
    result.Failure = ai::FailureClass::CapabilityMiss;
  }
  return result;
}

ai::ProviderResult routedProvider::rejectMarkup(const std::string& model, const ai::ProviderResult& result) {
  base::Logf("raw tool markup rejected provider={} model={}; failing over", Name(), model);
  if (caps_ != nullptr) caps_->verdicts().markUnsupported(Name(), model);
  if (onMarkup_) onMarkup_(Name(), model);
  // Starts from an empty result so that the answer's text and calls cannot travel on with the
  // failure.
  ai::ProviderResult out;
  // The tokens were used although the answer is discarded; keeping them lets recordAttempt price
  // the attempt.
  out.Answer.Usage.PromptTokens = result.Answer.Usage.PromptTokens;
  out.Answer.Usage.CompletionTokens = result.Answer.Usage.CompletionTokens;
  out.DurationMs = result.DurationMs;
  out.Err = errRawToolMarkup;
  out.Failure = ai::FailureClass::RawMarkup;
  return out;
}

void routedProvider::recordAttempt(const base::Context& ctx, const std::string& model, const ai::ProviderResult& res,
                                   base::Time started) {
  const std::string name = Name();
  // Feeds the check in WaitForCapacity; a context without a refusal list simply notes nothing.
  if (walkRefusals* refusals = walkRefusalsIn(ctx); refusals != nullptr && res.Err)
    refusals->note(name, ai::OutcomeOf(res), res.HTTPStatus);

  upstreamAttempt attempt{.provider = name, .model = model, .tier = Tier(), .started = started};
  // A nonzero cost in the result wins. With a cost of 0, 1000 prompt and 200 completion tokens,
  // the price is CostOf(1000, 200).
  attempt.costUSD =
      res.CostUSD != 0 ? res.CostUSD : CostOf(res.Answer.Usage.PromptTokens, res.Answer.Usage.CompletionTokens);
  // Without a ledger source the call still happens, with a null ledger.
  recordUpstreamAttempt(ctx, attempt, res, usage_ ? usage_() : nullptr);
}

}  // namespace vastolin::gateway
