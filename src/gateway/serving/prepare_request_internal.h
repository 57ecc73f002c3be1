// Request preparation: the step between reading a request body and decoding
// it, where a client's own compression policy or the prepare hook may
// shorten or rewrite the body. Every routed handler calls it with its kind
// ("chat", "anthropic" or "responses") and routes the body it returns; the
// sizes it reports become the preparation figures of the request's usage
// rows and of its X-Vastolin-Usage header.
//
// At most one mechanism changes a body: the client policy first (a body
// compressed to at most 85% of its size), else the prepare hook. A request
// that says it was prepared already (X-Brov-Prepared) is not compressed,
// and loses that header; the hook is still asked.
//
// Thread safety: reads the configuration's settings and adds to the hook's
// atomic counters; safe from any request task. The request is changed
// (X-Brov-Prepared removed) and must belong to the calling task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/accounting/request_accounting.h"

namespace vastolin::net {
class Request;
}

namespace vastolin::gateway {
struct Config;
struct ClientPolicy;
}  // namespace vastolin::gateway

namespace vastolin::gateway::internal {

// A compressed body is used only when it saves at least this share.
inline constexpr int64_t kCompressionFloorPercent = 15;

// The body to route from here on and what preparation did to its size.
struct preparedBody {
  std::string body{};
  PrepareResult result{};
};

// The policy of a request's client (clientName): the entry of the Clients
// setting of that name exactly, else one whose name equals it ignoring case; null
// for an empty name or none found. on: its compression, trimmed, is "on" in
// any case.
struct clientPolicyMatch {
  const ClientPolicy* policy = nullptr;
  bool on = false;
};
clientPolicyMatch clientPolicy(const Config& cfg, const net::Request& r);

// The client compression of one body (PrepareWire with the live zone,
// crushing, the policy's protected tools and the last cache breakpoint):
// the shorter body, or none when it is not of a known kind, empty, or
// could not be shortened into valid JSON.
std::optional<std::string> compressTurn(std::string_view kind, std::string_view body, const ClientPolicy& policy);

// The client-policy step: the compressed body when the client's policy is
// on, the request is not marked prepared and the body shrank to at most
// 85%; else none.
std::optional<std::string> prepared(const Config& cfg, net::Request& r, std::string_view kind,
                                    std::string_view body);

// Prepares body for a request of the given kind. Preparation never fails a
// request: whatever goes wrong, the incoming body is kept, with both sizes 0.
preparedBody prepareRequest(const Config& cfg, net::Request& r, std::string_view kind, std::string body);

}  // namespace vastolin::gateway::internal
