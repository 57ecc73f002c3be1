// Coding clients: the client names whose automatic routing follows the
// coding ranking. The list comes from ai.yaml's coding_clients (validated by
// Config::validateCodingKeys) or is the built-in one; Config::isCodingClient
// tests a request's client name against it.
//
// Thread safety: the default list is immutable; the Config methods follow
// the Config contract (validate while building, test from any thread after).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vastolin::gateway {

// The coding clients when ai.yaml names none, in order.
const std::vector<std::string>& defaultCodingClients();

// The client name reserved for the gateway's own traffic, and the name a
// client that claims it is shown under.
inline constexpr std::string_view kInternalClient = "vastolin-internal";
inline constexpr std::string_view kClaimedInternalClient = "x-vastolin-internal";

}  // namespace vastolin::gateway
