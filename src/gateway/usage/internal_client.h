// The client name reserved for the gateway's own traffic (probes, health
// checks), whose usage rows are told apart from clients' rows.
#pragma once

#include <string_view>

namespace vastolin::gateway {

// The reserved name, and the name a client that claims it is shown under.
inline constexpr std::string_view kInternalClient = "vastolin-internal";
inline constexpr std::string_view kClaimedInternalClient = "x-vastolin-internal";

}  // namespace vastolin::gateway
