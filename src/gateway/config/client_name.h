// The client name of a request: who is calling, as route planning (coding
// clients), usage rows and log lines see it.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vastolin::net {
class Request;
}

namespace vastolin::gateway {

inline constexpr size_t kMaxClientNameBytes = 64;

// The trimmed X-Vastolin-Client header when not empty, else the trimmed
// User-Agent cut before its first "/" or blank (unless that is its first
// character); only the characters "!" to "~" are kept, at most 64. A client
// that calls itself "vastolin-internal" (in any case) is named with an "x-"
// before it, as that name is left to the gateway's own traffic. Letter case
// stays as sent; the result may be empty.
std::string clientName(const net::Request& r);
// Only the characters "!" to "~" of name, stopping at 64 bytes.
std::string cleanClient(std::string_view name);
std::string clientNameFrom(std::string_view clientHeader, std::string_view userAgent);

}  // namespace vastolin::gateway
