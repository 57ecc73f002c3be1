// The per-seat request limit in front of the routed endpoints: with
// seat_limit and seat_window_sec both above 0, a seat that has made
// seat_limit requests in the last seat_window_sec seconds is answered 429
// until older requests leave the window. A seat's requests are counted in
// the usage ledger, each once by its first upstream attempt, so requests
// refused before routing and the gateway's own traffic never count. The
// local client key is never limited.
//
// Thread safety: the limit's settings are copied when the handler is built;
// counting reads the ledger through its own locking, so the handler may run
// on many connection threads at once. Counting and admission are not one
// step: requests admitted together may pass the limit by those in flight.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/handler.h"

namespace vastolin::gateway {

struct Config;

// A seat over its request limit.
inline const base::Error errSeatLimit = base::Error::New("seat request limit reached");
// What a seat over its limit is told.
inline constexpr std::string_view kSeatLimitMessage = "this seat reached its request limit; retry later";

// The requests of one tenant in the last window of the shared ledger of cfg:
// rows of that tenant since now minus window, not the gateway's own, not
// closing rows, with failover count 0. Counting stops once seat_limit is
// reached; an unreadable page ends it with what was counted. 0 without a
// ledger.
int64_t seatRequests(const Config& cfg, std::string_view tenant, base::Duration window);

// next itself when the limit is off; else a handler that answers a seat at
// or over its limit with 429, Retry-After and a rate_limit_error before next
// runs. Runs behind client admission, which attaches the seat credential.
net::Handler withSeatLimit(const std::shared_ptr<Config>& cfg, net::Handler next);

}  // namespace vastolin::gateway
