// How one attempt on a route ended, as one typed value: set where the
// upstream's status, headers and body are read (upstream_failure.h), or
// where the gateway itself saw the failure (a transport failure, a stream
// that broke or went silent, raw tool markup, a missing capability), and
// from the answer's blank rule for an accepted answer. Every table that
// maps it (the walk's questions, the consequences, the ledger word, the
// route trace reason, the probe status) is a switch over it with no
// default, so that a new class is a compile warning at each.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <string_view>

namespace vastolin::ai {

enum class FailureClass {
  None,              // an accepted answer
  Quota,             // the route's quota or balance is spent (402, a quota phrase)
  RateLimited,       // the route asks for a wait (429, a rate-limit phrase)
  KeyCap,            // a key's own spending limit (a 402 that says "limit")
  Timeout,           // the gateway waited in vain, or the upstream says it did (408, 504)
  KeyRefused,        // the upstream refused the route's key (401, 403, words that say so): another key may serve
  Unusable,          // the route cannot serve: its model, its setup, its address
  RequestFault,      // the request itself was refused: every route would refuse it
  RouteLimit,        // the request is beyond this route's own limit (its context, its output cap)
  ProviderFault,     // the upstream's own fault in an answer to a good request
  ServerError,       // a 5xx, or a transport failure
  StreamIncomplete,  // the stream ended before its answer did
  RawMarkup,         // tool calls written as plain text
  CapabilityMiss,    // the route lacks what the request needs (tools)
  Inconclusive,      // nothing to tell the route by: a blank answer, an odd status
};

// The class as logs and tests name it ("none", "quota", "rate-limited",
// "key-cap", "timeout", "key-refused", "unusable", "request-fault", "route-limit",
// "provider-fault", "server-error", "stream-incomplete", "raw-markup",
// "capability-miss", "inconclusive").
std::string_view FailureClassName(FailureClass c);

// The words a class is recorded by: the cooldown reasons, the reasons of
// failover events and the verdicts of tool probes (CoolReasonOf).
inline constexpr std::string_view kClassOK = "ok";
inline constexpr std::string_view kClassInconclusive = "inconclusive";
inline constexpr std::string_view kClassQuota = "quota";
inline constexpr std::string_view kClassTimeout = "timeout";
inline constexpr std::string_view kClassRateLimited = "rate-limited";
inline constexpr std::string_view kClassUnusable = "unusable";

// ---- the walk's questions, asked of the class alone

// Whether the walk ends with this failure: the request itself was refused,
// and every other route would refuse it too.
bool EndsWalk(FailureClass c);
// Whether the failure is the route's spent quota or rate limit: it rotates
// the key within the attempt, takes the quota cooldown and counts toward a
// walk that ends "all routes out of quota".
bool QuotaOrRateLimited(FailureClass c);
// Whether the failure says anything about the route: every class but the
// request's own fault, a request beyond the route's own limit (the route
// still serves shorter ones) and none. Only such a failure sets the route's
// last failure, its cooldown reason and its demand for a probe, so that one
// client's request moves no one's traffic.
bool BlamesRoute(FailureClass c);
// Whether the upstream's refusal is what the client is shown when the walk
// ends on it: the request's own fault, and a route's own limit that no
// later route got past (a client that trims its history on it still can).
bool ShowsRefusal(FailureClass c);
// The word a route's cooldown and the tool probe record for the class:
// "ok", "quota", "rate-limited", "timeout", "unusable" or "inconclusive"
// (the words cooldowns.json keeps).
std::string_view CoolReasonOf(FailureClass c);

}  // namespace vastolin::ai
