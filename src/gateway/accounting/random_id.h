// The random identifier behind every id the gateway hands to a client
// (request ids, completion ids, response ids).
//
// Thread safety: the functions hold no state.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace vastolin::gateway {

// The length of randomID's identifier and the random bytes behind it.
inline constexpr size_t kRandomIDBytes = 9;
inline constexpr size_t kRandomIDLength = 12;

// A source of n cryptographically random bytes.
using randomSource = std::function<base::Result<std::string>(size_t n)>;

// 12 characters: 9 random bytes in unpadded URL-safe base64. Ids stay
// distinct even when the random source fails: the decimal Unix time in
// nanoseconds takes their place then.
std::string randomID();
// randomID over a given source and clock (the seams of randomID).
std::string randomIDFrom(const randomSource& source, const base::NowFunc& now);

}  // namespace vastolin::gateway
