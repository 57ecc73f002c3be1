// Model refusals: what a client is told when the gateway cannot serve the
// model it asked for. Route planning may refuse before anything is sent, or
// a failed walk may turn into a refusal here; either way the client gets
// the model as it may be echoed, the most telling reason, cheaper alternates
// and the routes passed over with each one's reason. The status, message and
// members are shared by every dialect; the chat dialect's body is written by
// writeChatRefusal, the others wrap the same members in their own shapes.
//
// Thread safety: the functions keep no state; those taking a Config only
// read it (planning reads the router's current cooldowns under its lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "gateway/planning/chain_plan.h"
#include "net/headers.h"
#include "net/response_writer.h"

namespace vastolin::gateway {

struct Config;
struct walkBudgetErr;
struct walkRefusedErr;

// Longest model id, in code points, that a refusal echoes.
inline constexpr size_t kMaxEchoedModel = 100;

// The requested model as it may be echoed to a client: trimmed, cut to its
// first 100 code points.
std::string echoModelID(std::string_view requested);

struct refusalStatus {
  int status = 0;
  std::string message{};
};

// The status and message of a refusal: 503 for "model_unavailable" (the
// ranking sentence for "out_of_top_n", else the model sentence, extended
// when cheaper alternates exist), 404 for any other code.
refusalStatus modelRefusal(std::string_view code, std::string_view requested, const refusalDetail& detail);

// Adds the refusal members to fields (an object, or null, which becomes
// one) and returns it: "model" always, "reason" and "cheaper_alternates"
// when not empty, "skipped" when any skipped route has a public id of at
// most 100 code points.
nlohmann::json& refusalBody(nlohmann::json& fields, std::string_view requested, const refusalDetail& detail);

// The chat dialect's refusal with the status of modelRefusal:
// {"error":{"type":"invalid_request_error","code","message",...members}}.
void writeChatRefusal(net::ResponseWriter& w, std::string_view code, std::string_view requested,
                      const refusalDetail& detail);

// Whether the level walk's failure err is answered as a refusal (code
// "model_unavailable"), and its detail; none when the handler answers with
// safeError and routeStatus instead. A spent walk budget and refusing
// providers give their own details; a failure for quota or cooldowns, or a
// model now out of quota, is planned again against the router's current
// state. Acceptance names never become refusals.
std::optional<refusalDetail> dispatchRefusal(const Config& cfg, const base::Error& err, std::string_view requested,
                                             bool hasTools, bool coding);

// The detail of a walk in which providers refused: each route of the walk's
// chain (and, for automatic routing with tools, of the automatic chain
// without the tool filter) listed with its skip reason, else the reason its
// provider refused with; routes with neither, or without a configured
// provider, are left out. The reason is the most telling one listed,
// "cooling" when none is.
refusalDetail walkRefusedDetail(const Config& cfg, const walkRefusedErr& refused, std::string_view requested,
                                bool hasTools, bool coding);

// The whole seconds a client is to wait after a refusal whose reason is
// "cooling" before it asks again: until the earliest of the detail's
// cooling routes (none listed: of walked, the chain the walk was handed)
// leaves its cooldown on the router's clock, rounded up, and at least 1;
// none for any other reason.
std::optional<int64_t> coolingRetryAfter(const Config& cfg, const refusalDetail& detail,
                                         const std::vector<ai::ChainEntry>& walked);
// Sets "Retry-After" to coolingRetryAfter when there is one.
void setCoolingRetryAfter(net::Headers& headers, const Config& cfg, const refusalDetail& detail,
                          const std::vector<ai::ChainEntry>& walked);

// The reason the walk noted for a provider that refused during it ("no_key",
// "out_of_quota" or "cooling"); empty when it noted none.
std::string walkNotedReason(const walkRefusedErr& refused, std::string_view provider);

// The detail of a walk that spent its budget: every route of the walk's
// chain whose provider is configured, with its skip reason, else "cooling".
refusalDetail walkBudgetRefusal(const Config& cfg, const walkBudgetErr& spent, bool hasTools);

}  // namespace vastolin::gateway
