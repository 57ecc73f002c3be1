// The providers that refused during one level walk for reasons that will not
// change within the request (no usable key, no quota, a rate limit), carried
// in the walk's request context. Later dispatch groups of the walk leave
// them out, the routed provider reports no capacity for them at once, and
// the front end turns a refused walk into a model refusal with reasons. The
// record never touches the router's cooldowns.
//
// Thread safety: routed providers note refusals from whatever thread runs
// the upstream attempt while the walk reads them from its own, so every
// method takes the record's mutex for one map access.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ai/attempt_outcome.h"
#include "base/context.h"
#include "gateway/config/route_vocabulary.h"

namespace vastolin::gateway {

// A walk records three of the route vocabulary's refusal reasons:
// kReasonNoKey, kReasonOutOfQuota and kReasonCooling.

class walkRefusals {
 public:
  // Records what an attempt of provider that failed as cls (with its HTTP
  // status) leaves for the rest of the walk: "no_key" for a key refused
  // (unusable with 401), "out_of_quota" for a spent quota or key cap,
  // "cooling" for a rate limit; nothing for any other outcome. A later note
  // replaces an earlier one. Names are kept exactly as given.
  void note(const std::string& provider, ai::FailureClass cls, int status);
  // The recorded reason; empty when none.
  std::string reason(std::string_view provider) const;
  bool refused(std::string_view provider) const;
  // Whether any provider refused during this walk.
  bool any() const;

 private:
  mutable std::mutex mu;
  std::map<std::string, std::string, std::less<>> providers;
};

inline const base::ContextKey<std::shared_ptr<walkRefusals>> walkRefusalsKey{"walk refusals"};

// ctx carrying refusals for the walk that runs under it.
base::Context withWalkRefusals(const base::Context& ctx, std::shared_ptr<walkRefusals> refusals);
// The walk's record in ctx; null when no walk runs under it.
walkRefusals* walkRefusalsIn(const base::Context& ctx);

// reason and refused for a record that may be absent: empty and false then.
std::string refusalReason(const walkRefusals* refusals, std::string_view provider);
bool refusedInWalk(const walkRefusals* refusals, std::string_view provider);

}  // namespace vastolin::gateway
