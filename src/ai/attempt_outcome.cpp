/*
 * Maps the class of one attempt's ending to a log name, to four yes-or-no answers that steer the
 * walk over routes, and to the coarser word that cooldowns record. The functions share no state
 * and can be asked in any order, but their tables must agree with one another. A value outside the
 * enumerators falls past each switch and gets the same answer as Inconclusive.
 */
#include "ai/attempt_outcome.h"

namespace vastolin::ai {

// Each class has a name of its own here, while CoolReasonOf merges several: KeyCap is "key-cap" in
// a log and "quota" in a cooldown. The views point at string literals, so they stay valid for the
// whole run.
std::string_view FailureClassName(FailureClass c) {
  switch (c) {
    case FailureClass::None: return "none";
    case FailureClass::Quota: return "quota";
    case FailureClass::RateLimited: return "rate-limited";
    case FailureClass::KeyCap: return "key-cap";
    case FailureClass::Timeout: return "timeout";
    case FailureClass::KeyRefused: return "key-refused";
    case FailureClass::Unusable: return "unusable";
    case FailureClass::RequestFault: return "request-fault";
    case FailureClass::RouteLimit: return "route-limit";
    case FailureClass::ProviderFault: return "provider-fault";
    case FailureClass::ServerError: return "server-error";
    case FailureClass::StreamIncomplete: return "stream-incomplete";
    case FailureClass::RawMarkup: return "raw-markup";
    case FailureClass::CapabilityMiss: return "capability-miss";
    case FailureClass::Inconclusive: return "inconclusive";
  }
  return "inconclusive";
}

bool EndsWalk(FailureClass c) {
  switch (c) {
    // RouteLimit does not belong here: a request too long for one route may fit the next, so the
    // walk goes on.
    case FailureClass::RequestFault: return true;
    case FailureClass::None:
    case FailureClass::Quota:
    case FailureClass::RateLimited:
    case FailureClass::KeyCap:
    case FailureClass::Timeout:
    case FailureClass::KeyRefused:
    case FailureClass::Unusable:
    case FailureClass::RouteLimit:
    case FailureClass::ProviderFault:
    case FailureClass::ServerError:
    case FailureClass::StreamIncomplete:
    case FailureClass::RawMarkup:
    case FailureClass::CapabilityMiss:
    case FailureClass::Inconclusive: return false;
  }
  return false;
}

bool QuotaOrRateLimited(FailureClass c) {
  switch (c) {
    case FailureClass::Quota:
    case FailureClass::RateLimited:
    // KeyCap counts as quota here and in CoolReasonOf; the two need to change together.
    case FailureClass::KeyCap: return true;
    case FailureClass::None:
    case FailureClass::Timeout:
    case FailureClass::KeyRefused:
    case FailureClass::Unusable:
    case FailureClass::RequestFault:
    case FailureClass::RouteLimit:
    case FailureClass::ProviderFault:
    case FailureClass::ServerError:
    case FailureClass::StreamIncomplete:
    case FailureClass::RawMarkup:
    case FailureClass::CapabilityMiss:
    case FailureClass::Inconclusive: return false;
  }
  return false;
}

bool BlamesRoute(FailureClass c) {
  switch (c) {
    // None is here because nothing failed, the other two because the request was the cause.
    case FailureClass::None:
    case FailureClass::RequestFault:
    case FailureClass::RouteLimit: return false;
    case FailureClass::Quota:
    case FailureClass::RateLimited:
    case FailureClass::KeyCap:
    case FailureClass::Timeout:
    case FailureClass::KeyRefused:
    case FailureClass::Unusable:
    case FailureClass::ProviderFault:
    case FailureClass::ServerError:
    case FailureClass::StreamIncomplete:
    case FailureClass::RawMarkup:
    case FailureClass::CapabilityMiss:
    // Inconclusive still counts against the route, although the cause is not known.
    case FailureClass::Inconclusive: return true;
  }
  return true;
}

bool ShowsRefusal(FailureClass c) {
  switch (c) {
    // Both classes are ones BlamesRoute answers false for, so a refusal shown to the client is
    // never also held against the route.
    case FailureClass::RequestFault:
    case FailureClass::RouteLimit: return true;
    case FailureClass::None:
    case FailureClass::Quota:
    case FailureClass::RateLimited:
    case FailureClass::KeyCap:
    case FailureClass::Timeout:
    case FailureClass::KeyRefused:
    case FailureClass::Unusable:
    case FailureClass::ProviderFault:
    case FailureClass::ServerError:
    case FailureClass::StreamIncomplete:
    case FailureClass::RawMarkup:
    case FailureClass::CapabilityMiss:
    case FailureClass::Inconclusive: return false;
  }
  return false;
}

std::string_view CoolReasonOf(FailureClass c) {
  switch (c) {
    // Only an accepted answer gives "ok"; its log name is "none", so the two vocabularies cannot
    // be swapped.
    case FailureClass::None: return kClassOK;
    // The classes QuotaOrRateLimited groups part here into two words: a spent quota or key cap
    // gives "quota", a rate limit keeps its own.
    case FailureClass::Quota:
    case FailureClass::KeyCap: return kClassQuota;
    case FailureClass::RateLimited: return kClassRateLimited;
    case FailureClass::Timeout: return kClassTimeout;
    // A refused key is recorded as the route's: cooldowns.json keeps no
    // other word for it.
    case FailureClass::KeyRefused:
    case FailureClass::Unusable: return kClassUnusable;
    // Eight classes share this word, so the class cannot be recovered from a record: a ServerError
    // and a RawMarkup read alike. RequestFault and RouteLimit get it too, though BlamesRoute is
    // false for them.
    case FailureClass::RequestFault:
    case FailureClass::RouteLimit:
    case FailureClass::ProviderFault:
    case FailureClass::ServerError:
    case FailureClass::StreamIncomplete:
    case FailureClass::RawMarkup:
    case FailureClass::CapabilityMiss:
    case FailureClass::Inconclusive: return kClassInconclusive;
  }
  return kClassInconclusive;
}

}  // namespace vastolin::ai
