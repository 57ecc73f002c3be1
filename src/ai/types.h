// The vocabulary of the routing engine: the provider contract and its
// optional abilities (asked for at run time with dynamic_cast), the values
// that travel into and out of the router, the chat message with its wire
// form, the engine's fixed error values, the failure classes and the
// request-context options through which a caller steers one request.
//
// Thread safety: the value types are plain values. Provider objects are
// shared by every request task, so every implementation of these interfaces
// must be safe to call from several threads at once. The context options are
// immutable once attached, except the failover trail, which carries its own
// lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/answer.h"
#include "ai/attempt_outcome.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vastolin::ai {

// ---------------------------------------------------------------------------
// Tiers, failure classes, breaker states

// A provider's tier as configured. Only "local" is not a cloud tier; any
// word other than the four counts as "premium".
using ProviderTier = std::string;
inline constexpr std::string_view kTierFree = "free";
inline constexpr std::string_view kTierCheap = "cheap";
inline constexpr std::string_view kTierLocal = "local";
inline constexpr std::string_view kTierPremium = "premium";

// The words of the failure classes (kClassOK, ...) are beside the class,
// in attempt_outcome.h.

// Failover reason of a capability miss.
inline constexpr std::string_view kReasonUnsupportedCapability = "unsupported-capability";

enum class CircuitState { Closed, Open, HalfOpen };
// "closed", "open", "half_open".
std::string_view CircuitStateName(CircuitState s);

// ---------------------------------------------------------------------------
// Error values, tested by identity through any wrapping.

inline const base::Error ErrProviderUnavailable = base::Error::New("ai provider unavailable");
inline const base::Error ErrAllRoutesQuota = base::Error::New("all attempted routes were rate-limited or out of quota");
inline const base::Error ErrAllRoutesCooling = base::Error::New("every route is cooling");
inline const base::Error ErrStreamUnsupported = base::Error::New("ai true-stream unsupported");
inline const base::Error ErrStreamIncomplete = base::Error::New("ai stream incomplete");
inline const base::Error ErrStreamIdleTimeout = base::Error::New("ai stream idle timeout");
inline const base::Error ErrStreamDropped = base::Error::New("stream dropped mid-answer");
// Nothing in the engine produces it; the front end still recognises it.
inline const base::Error ErrStreamLengthLimit = base::Error::New("ai stream output limit reached");

// ---------------------------------------------------------------------------
// Values

// JSONMap, TokenUsage and the finish reasons are in answer.h.

struct ToolCallFunction {
  std::string Name{};
  std::string Arguments{};  // the arguments as JSON text
};

struct ToolCall {
  std::string ID{};    // "id", left out when empty
  std::string Type{};  // "type", left out when empty
  ToolCallFunction Function{};
  // False for a call that came without "function" (a call of another type
  // holds a member of its own, "custom" for one): none is written for it.
  bool HasFunction = true;
  // The call's other members as they came ("custom" and the like).
  JSONMap Extra{};

  // "id", "type", "function", then the other members.
  nlohmann::ordered_json ToJSON() const;
};

// One message of the chat-completions wire form.
struct ChatMessage {
  std::string Role{};
  std::string Content{};
  // The client sent "content" null: it is written so while Content is
  // empty.
  bool NullContent = false;
  std::string Name{};
  std::string ToolCallID{};
  std::vector<ToolCall> ToolCalls{};
  // Members the gateway does not translate ("reasoning_content",
  // "reasoning" and any other), as the client sent them.
  JSONMap Extra{};
  // When present, written as the "content" array in place of Content.
  std::vector<nlohmann::ordered_json> ContentBlocks{};

  // Members in wire order: "role", "content" (always), then "name",
  // "tool_call_id", "tool_calls" when not empty, then the other members;
  // with content blocks, "content" comes last and holds the blocks.
  nlohmann::ordered_json ToJSON() const;
  // The wire form as text, through the project's JSON writer.
  std::string MarshalJSON() const;
};

class ChatWire;  // ai/chat_wire.h

// One routed request.
struct Request {
  std::string UseCase{};
  std::string Prompt{};  // used when Messages is empty
  std::vector<ChatMessage> Messages{};
  std::vector<nlohmann::ordered_json> Tools{};  // a non-empty list skips providers without tool support
  std::string Model{};                  // blank or a client alias: each route's own model
  bool NoCloudAllowed = false;          // only tier "local" may serve
  double Temperature = 0;               // 0: the upstream's default, not sent
  std::optional<nlohmann::ordered_json> ToolChoice{};
  JSONMap Extra{};  // pass-through members of the upstream body
  // The wire text of Messages and Tools, shared by the copies of the
  // request; none: each upstream body encodes them. A copy that changes
  // Messages or Tools must drop it or derive its own (see ChatWire).
  std::shared_ptr<ChatWire> Wire{};
  // The dialect the client asked in, which decides what of the answer's
  // calls it can be shown and so whether the answer is blank for it; set by
  // the dialect that decoded the request.
  CallView Calls = CallView::Chat;
};

// What an upstream said when it refused a request (any status but 2xx, 429
// and 5xx): the "message", "type" and "code" of its JSON error body, or its
// whole text as the message. These are the upstream's own words, not
// withheld: nothing logs them, and whatever shows them to a client withholds
// secrets from them first.
struct UpstreamRefusal {
  std::string Message{};  // trimmed
  std::string Type{};     // empty when the body gave none
  std::string Code{};     // a number as its decimal text; empty when none

  friend bool operator==(const UpstreamRefusal&, const UpstreamRefusal&) = default;
};

// The outcome of one provider attempt.
struct ProviderResult {
  // What the upstream answered, as the answer reader read it; its counts
  // also for a failed attempt, as far as they came.
  ai::Answer Answer{};
  int64_t DurationMs = 0;
  double CostUSD = 0;  // exactly 0: not reported
  int HTTPStatus = 0;  // 0: no HTTP answer
  std::string UnsupportedCapability{};
  int64_t RetryAfterSec = 0;
  base::Error Err{};
  // A refused request: what the upstream said (none for every other
  // outcome, and from a provider that does not read refusals).
  std::optional<UpstreamRefusal> Refusal{};
  // How the attempt failed, set wherever Err is: where the upstream's
  // status and body are read, or where the gateway saw the failure itself.
  // Read it through OutcomeOf (failover.h), which also judges an accepted
  // answer.
  FailureClass Failure = FailureClass::None;
  // The view of the request the answer was given for (Request::Calls), in
  // which the blank rule judges it; set wherever a request's result is read
  // (the router's walks, the routed provider).
  CallView ShownIn = CallView::Chat;
};

// The detail of the error a walk ends with when a route refused the request
// itself (FailureClass::RequestFault: another route would refuse it too), or
// when no route got past a route's own limit (FailureClass::RouteLimit),
// found with As<RequestRefused>() through any wrapping. The error's message
// and cause are the route's own error, and the detail holds what the
// upstream said, so a caller can show it without reading error texts.
struct RequestRefused : base::ErrorDetail {
  int Status = 0;
  UpstreamRefusal Refusal{};
  FailureClass Failure = FailureClass::RequestFault;  // RequestFault or RouteLimit
};

// The routed answer: the serving attempt's answer and its route.
struct Response {
  ai::Answer Answer{};
  std::string Provider{};
  std::string Model{};
  ProviderTier Tier{};
  int64_t DurationMs = 0;
  double CostUSD = 0;
};

// One route of a chain. Priority is carried, never consulted by the router.
struct ChainEntry {
  std::string ProviderName{};  // "provider"
  std::string Model{};         // "model"
  int64_t Priority = 0;        // "priority", left out when 0

  nlohmann::ordered_json ToJSON() const;
  // Lenient decoding of one entry from a JSON object (or null).
  static base::Result<ChainEntry> FromJSON(const nlohmann::json& v);

  friend bool operator==(const ChainEntry&, const ChainEntry&) = default;
};

struct FailoverEvent {
  std::string FromProvider{};
  std::string FromModel{};
  std::string ToProvider{};
  std::string ToModel{};
  std::string Reason{};

  friend bool operator==(const FailoverEvent&, const FailoverEvent&) = default;
};

// One configured provider's live state, as Stats reports it.
struct ProviderStats {
  std::string Provider{};
  CircuitState State = CircuitState::Closed;
  std::optional<base::Time> CooldownUntil{};  // none when nothing runs
  std::string CoolCause{};                    // "provider_window", "breaker" or empty
  int64_t KeyCount = 0;
  int64_t KeyIndex = -1;  // -1 when the provider does not report one
  int64_t Rotations = 0;
  int64_t Cooldowns = 0;
  int64_t Cooled402 = 0;

  // Members named as the fields; "CoolCause" left out when empty; the
  // cooldown end in RFC 3339 with fraction, null when none.
  nlohmann::ordered_json ToJSON() const;
};

// ---------------------------------------------------------------------------
// Byte sinks for streamed answers

struct StreamStep;  // ai/answer_reader.h

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or returns an error.
  virtual base::Error Write(std::string_view data) = 0;
  // One line of an upstream's event stream, with what the answer reader
  // read in it (null for a line that carries no chunk: a comment, an event
  // name, a blank line, the end marker). A writer that passes lines on
  // passes each step on with its line; one that reads the answer reads the
  // step, never the line. The default writes the line.
  virtual base::Error WriteLine(std::string_view line, const std::shared_ptr<const StreamStep>& step) {
    (void)step;
    return Write(line);
  }
};

// An ability of a Writer: pushes buffered bytes to the client now.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual base::Error Flush() = 0;
};

// ---------------------------------------------------------------------------
// The provider contract and its abilities. A provider object implements
// Provider and any of the ability classes; the router asks with dynamic_cast
// and falls back when an ability is missing.

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string Name() const = 0;
  // Moves to the next API key; true when it did.
  virtual bool RotateKey() = 0;
  virtual ProviderResult Send(const base::Context& ctx, const std::string& model, const std::string& prompt) = 0;
  virtual ProviderTier Tier() const = 0;
};

class ChatAware {
 public:
  virtual ~ChatAware() = default;
  virtual ProviderResult SendChat(const base::Context& ctx, const std::string& model, const Request& req) = 0;
};

class StreamAware {
 public:
  virtual ~StreamAware() = default;
  virtual ProviderResult SendChatStream(const base::Context& ctx, const std::string& model, const Request& req,
                                        Writer& dst) = 0;
};

class ToolAware {
 public:
  virtual ~ToolAware() = default;
  virtual bool SupportsTools() const = 0;
};

class CostAware {
 public:
  virtual ~CostAware() = default;
  virtual double CostOf(int64_t promptTokens, int64_t completionTokens) const = 0;
};

class CapacityAware {
 public:
  virtual ~CapacityAware() = default;
  // False skips the route; waits at most maxWaitMs.
  virtual bool WaitForCapacity(const base::Context& ctx, int64_t maxWaitMs) = 0;
};

class KeyRingAware {
 public:
  virtual ~KeyRingAware() = default;
  virtual int64_t KeyCount() const = 0;
  // Called once after an answer was accepted.
  virtual void NoteKeyAccepted() = 0;
};

namespace internal {
// The index of the key in use, for the statistics.
class keyIndexAware {
 public:
  virtual ~keyIndexAware() = default;
  virtual int64_t KeyIndex() const = 0;
};
}  // namespace internal

// The free-model rule of the gateway. The router asks it only outside its
// own lock, so an implementation may take locks of its own.
class FreeAllowance {
 public:
  virtual ~FreeAllowance() = default;
  // The model is a free model of a paid provider.
  virtual bool FreeModel(const std::string& provider, const std::string& model) = 0;
  // The free allowance of that route is used up.
  virtual bool Spent(const std::string& provider, const std::string& model) = 0;
};

namespace internal {
// The rule in force until another is installed: nothing is free or spent.
class noFreeAllowance final : public FreeAllowance {
 public:
  bool FreeModel(const std::string&, const std::string&) override { return false; }
  bool Spent(const std::string&, const std::string&) override { return false; }
};
}  // namespace internal

// An optional source of chains by use case, asked before the router's own.
class ChainSource {
 public:
  virtual ~ChainSource() = default;
  virtual std::vector<ChainEntry> ChainForUseCase(const std::string& useCase) = 0;
};

// ---------------------------------------------------------------------------
// Request-context options

using FailoverObserver = std::function<void(const FailoverEvent&)>;
using CoolingSkipObserver =
    std::function<void(const std::string& provider, const std::string& model, const std::string& reason)>;
using CooldownBypassFunc = std::function<void(const std::string& provider, const std::string& model)>;
using StreamRouteObserver =
    std::function<void(const std::string& provider, const std::string& model, const ProviderTier& tier)>;

// Installs a failover trail; an empty observer leaves the context unchanged.
base::Context WithFailoverObserver(const base::Context& ctx, FailoverObserver on);
// An empty observer leaves the context unchanged.
base::Context WithCoolingSkipObserver(const base::Context& ctx, CoolingSkipObserver on);
// A value of 0 or more replaces the capacity wait the router would give.
base::Context WithCapacityWait(const base::Context& ctx, int64_t ms);
// Cooling routes are still dispatched (unless unusable or breaker-held) and
// cooling chains are not waited for; on hears each bypassed route once it is
// admitted. It runs with no lock of the router held, so it may call into
// the router. An empty on is replaced by one that does nothing.
base::Context WithCooldownBypass(const base::Context& ctx, CooldownBypassFunc on);
// The caller has routes of its own to try when this walk fails: a streamed
// walk then holds back a failed attempt of its last route as it holds those
// of the routes before it, so none of it reaches the destination and the
// caller can still go on.
base::Context WithLaterRoutes(const base::Context& ctx);
// on hears the route of the bytes a streamed walk lets through once their
// attempt has returned (a failed attempt's held bytes, or a kept answer
// written at the walk's end), just before they go to the destination. An
// empty on leaves the context unchanged.
base::Context WithStreamRouteObserver(const base::Context& ctx, StreamRouteObserver on);

namespace internal {
// The trail of one request: the failure of the last dispatched route waits
// here until the next route is dispatched. Its own lock guards pending; the
// observer runs outside it.
class failoverTrail {
 public:
  explicit failoverTrail(FailoverObserver on) : on_(std::move(on)) {}
  // Replaces the pending event with the failure of this route.
  void failed(const std::string& provider, const std::string& model, const std::string& reason);
  // Completes the pending event, if any, with this route and reports it.
  void dispatching(const std::string& provider, const std::string& model);

 private:
  FailoverObserver on_;
  std::mutex mu_;
  std::optional<FailoverEvent> pending_;  // guarded by mu_
};
}  // namespace internal

struct coolingSkips {
  CoolingSkipObserver on;
};

struct cooldownBypass {
  CooldownBypassFunc on;
};

namespace internal {
// Accessors for the router: nullptr / nullopt when the option is absent.
std::shared_ptr<failoverTrail> failoverTrailOf(const base::Context& ctx);
}  // namespace internal

const coolingSkips* coolingSkipsOf(const base::Context& ctx);
// Only a value of 0 or more counts.
std::optional<int64_t> capacityWaitOf(const base::Context& ctx);
const cooldownBypass* cooldownBypassOf(const base::Context& ctx);
bool laterRoutesOf(const base::Context& ctx);
const StreamRouteObserver* streamRouteObserverOf(const base::Context& ctx);

}  // namespace vastolin::ai
