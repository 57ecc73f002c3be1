/*
 * Turns the chat, chain and provider values into JSON, and carries per-request options in a
 * context. The ToJSON methods build ordered objects, so the order of the assignments is the order
 * of the members in the output. Each With function stores an option under a key private to this
 * code, and the matching Of function reads it back. A failoverTrail links two moments of a
 * request: failed records a failure, and the next dispatching reports it together with the route
 * that takes over.
 */
#include "ai/types.h"

#include <utility>

#include "base/json.h"
#include "base/time_format.h"

namespace vastolin::ai {

using namespace internal;

std::string_view CircuitStateName(CircuitState s) {
  switch (s) {
    case CircuitState::Open:
      return "open";
    case CircuitState::HalfOpen:
      return "half_open";
    // Closed shares the fallback below, so a value outside the enum is named "closed" too.
    case CircuitState::Closed:
      break;
  }
  return "closed";
}

nlohmann::ordered_json ToolCall::ToJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!ID.empty()) out["id"] = ID;
  if (!Type.empty()) out["type"] = Type;
  if (HasFunction) {
    nlohmann::ordered_json fn = nlohmann::ordered_json::object();
    fn["name"] = Function.Name;
    fn["arguments"] = Function.Arguments;
    out["function"] = std::move(fn);
  }
  // The three names are skipped even when nothing was written for them above: with an empty ID, an
  // "id" in Extra does not reach the output.
  for (const auto& [name, value] : Extra)
    if (name != "id" && name != "type" && name != "function") out[name] = nlohmann::ordered_json(value);
  return out;
}

nlohmann::ordered_json ChatMessage::ToJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["role"] = Role;
  const bool blocks = !ContentBlocks.empty();
  // The text stands second; with blocks it is not written at all and the
  // block array comes after the optional members.
  if (!blocks) {
    // Null is written only when there is no text; NullContent with the content "hi" still gives
    // "hi", and an empty content without the flag gives "".
    if (NullContent && Content.empty())
      out["content"] = nullptr;
    else
      out["content"] = Content;
  }
  if (!Name.empty()) out["name"] = Name;
  if (!ToolCallID.empty()) out["tool_call_id"] = ToolCallID;
  if (!ToolCalls.empty()) {
    nlohmann::ordered_json calls = nlohmann::ordered_json::array();
    for (const auto& c : ToolCalls) calls.push_back(c.ToJSON());
    out["tool_calls"] = std::move(calls);
  }
  // The members of our own are never taken from the others.
  for (const auto& [name, value] : Extra)
    if (name != "role" && name != "content" && name != "name" && name != "tool_call_id" && name != "tool_calls")
      out[name] = nlohmann::ordered_json(value);
  if (blocks) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& b : ContentBlocks) items.push_back(b);
    out["content"] = std::move(items);
  }
  return out;
}

std::string ChatMessage::MarshalJSON() const { return base::MustWriteJSON(ToJSON()); }

nlohmann::ordered_json ChainEntry::ToJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["provider"] = ProviderName;
  out["model"] = Model;
  // A priority of 0 is left out, so a reader has to take a missing one as 0.
  if (Priority != 0) out["priority"] = Priority;
  return out;
}

base::Result<ChainEntry> ChainEntry::FromJSON(const nlohmann::json& v) {
  auto r = base::ObjectReader::Of(v, "chain entry");
  if (!r) return base::Fail(r.error());
  ChainEntry e;
  r->Field("provider", e.ProviderName);
  r->Field("model", e.Model);
  r->Field("priority", e.Priority);
  // The fields are read without a check after each; this one test after the last decides whether
  // the entry is returned or the error.
  if (base::Error err = r->Err()) return base::Fail(err);
  return e;
}

nlohmann::ordered_json ProviderStats::ToJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["Provider"] = Provider;
  out["State"] = std::string(CircuitStateName(State));
  // CooldownUntil is present either way, as null when no time is set, whereas an empty CoolCause
  // leaves its member out.
  if (CooldownUntil) {
    out["CooldownUntil"] = base::FormatRFC3339Nano(*CooldownUntil);
  } else {
    out["CooldownUntil"] = nullptr;
  }
  if (!CoolCause.empty()) out["CoolCause"] = CoolCause;
  out["KeyCount"] = KeyCount;
  out["KeyIndex"] = KeyIndex;
  out["Rotations"] = Rotations;
  out["Cooldowns"] = Cooldowns;
  out["Cooled402"] = Cooled402;
  return out;
}

// ---------------------------------------------------------------------------
// Request-context options

namespace {
const base::ContextKey<std::shared_ptr<failoverTrail>> kFailoverTrailKey{"ai failover trail"};
const base::ContextKey<coolingSkips> kCoolingSkipsKey{"ai cooling skips"};
const base::ContextKey<int64_t> kCapacityWaitKey{"ai capacity wait"};
const base::ContextKey<cooldownBypass> kCooldownBypassKey{"ai cooldown bypass"};
const base::ContextKey<bool> kLaterRoutesKey{"ai later routes"};
const base::ContextKey<StreamRouteObserver> kStreamRouteKey{"ai stream route"};
}  // namespace

base::Context WithFailoverObserver(const base::Context& ctx, FailoverObserver on) {
  if (!on) return ctx;
  // The trail is held by shared pointer, so whoever reads it from the context works on the same
  // pending failure; a copy would separate failed from dispatching.
  return base::WithValue(ctx, kFailoverTrailKey, std::make_shared<failoverTrail>(std::move(on)));
}

base::Context WithCoolingSkipObserver(const base::Context& ctx, CoolingSkipObserver on) {
  if (!on) return ctx;
  return base::WithValue(ctx, kCoolingSkipsKey, coolingSkips{std::move(on)});
}

base::Context WithCapacityWait(const base::Context& ctx, int64_t ms) {
  return base::WithValue(ctx, kCapacityWaitKey, ms);
}

base::Context WithCooldownBypass(const base::Context& ctx, CooldownBypassFunc on) {
  // An empty callback becomes one that does nothing instead of returning ctx unchanged as the
  // observers do: the stored value is itself the request for a bypass, with or without someone to
  // tell.
  if (!on) on = [](const std::string&, const std::string&) {};
  return base::WithValue(ctx, kCooldownBypassKey, cooldownBypass{std::move(on)});
}

base::Context WithLaterRoutes(const base::Context& ctx) { return base::WithValue(ctx, kLaterRoutesKey, true); }

base::Context WithStreamRouteObserver(const base::Context& ctx, StreamRouteObserver on) {
  if (!on) return ctx;
  return base::WithValue(ctx, kStreamRouteKey, std::move(on));
}

namespace internal {
std::shared_ptr<failoverTrail> failoverTrailOf(const base::Context& ctx) {
  // Value gives a pointer to the stored shared pointer, null when no observer was set; the copy
  // returned shares ownership of the trail.
  const auto* trail = ctx.Value(kFailoverTrailKey);
  return trail ? *trail : nullptr;
}
}  // namespace internal

const coolingSkips* coolingSkipsOf(const base::Context& ctx) { return ctx.Value(kCoolingSkipsKey); }

std::optional<int64_t> capacityWaitOf(const base::Context& ctx) {
  const int64_t* ms = ctx.Value(kCapacityWaitKey);
  // A negative wait reads as if none had been set, while 0 is returned as a real value, so callers
  // can tell "no wait" from "not given".
  if (ms == nullptr || *ms < 0) return std::nullopt;
  return *ms;
}

const cooldownBypass* cooldownBypassOf(const base::Context& ctx) { return ctx.Value(kCooldownBypassKey); }

bool laterRoutesOf(const base::Context& ctx) {
  const bool* later = ctx.Value(kLaterRoutesKey);
  return later != nullptr && *later;
}

const StreamRouteObserver* streamRouteObserverOf(const base::Context& ctx) { return ctx.Value(kStreamRouteKey); }

void failoverTrail::failed(const std::string& provider, const std::string& model, const std::string& reason) {
  std::lock_guard lock(mu_);
  // Replaces a failure not yet reported: if A fails and then B fails before anything is
  // dispatched, the next dispatch to C reports B to C only.
  pending_ = FailoverEvent{.FromProvider = provider, .FromModel = model, .Reason = reason};
}

void failoverTrail::dispatching(const std::string& provider, const std::string& model) {
  std::optional<FailoverEvent> ev;
  {
    std::lock_guard lock(mu_);
    // Taking the event and clearing it under one lock means each failure is reported at most once,
    // even when two threads dispatch together.
    ev = std::exchange(pending_, std::nullopt);
  }
  // Without a failure before it, as on a first dispatch, there is nothing to report; a failure
  // that no dispatch follows stays pending and is not reported.
  if (!ev) return;
  ev->ToProvider = provider;
  ev->ToModel = model;
  // Called after the lock is released, so an observer that is slow or comes back into this trail
  // does not block on mu_.
  if (on_) on_(*ev);
}

}  // namespace vastolin::ai
