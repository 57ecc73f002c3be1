// The resolver that the acceptance fence compares destinations with
// (acceptance_route.h): the address texts of a host name from a lookup, the
// system resolver unless replaced, each answer reused for lookupTTL, an
// empty one too, so that judging routes does not wait on the resolver on
// every request. A configuration holds one, made from its seams
// (Seams::lookupHost and Seams::lookupNow) when it is loaded, and a seat
// configuration shares its shared configuration's, so the cache is one per
// machine home.
//
// Thread safety: the lookup and the clock are set when the resolver is made
// and only read afterwards. The cache is under the resolver's own mutex,
// which is never held during a lookup; any number of threads may ask one
// resolver at once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace vastolin::gateway {

// The address texts of a host name, empty when it resolves to nothing.
using hostLookupFunc = std::function<std::vector<std::string>(const std::string& host)>;

// How long a resolver answer (an empty one included) is reused.
inline constexpr base::Duration lookupTTL = std::chrono::seconds(60);

// The system resolver's IP lookup.
std::vector<std::string> systemHostLookup(const std::string& host);

class hostResolver {
 public:
  // Unset lookup and now mean the system resolver and the system clock.
  explicit hostResolver(hostLookupFunc lookup = {}, base::NowFunc now = {});
  hostResolver(const hostResolver&) = delete;
  hostResolver& operator=(const hostResolver&) = delete;

  // The host's addresses: an answer younger than lookupTTL is reused, else
  // the lookup is asked again.
  std::vector<std::string> cachedLookup(const std::string& host) const;

 private:
  base::Time clock() const { return now_ ? now_() : base::Now(); }

  struct answer {
    std::vector<std::string> ips;
    base::Time at;
  };

  const hostLookupFunc lookup_;
  const base::NowFunc now_;
  mutable std::mutex mu_;
  // Guarded by mu_; entries are only replaced.
  mutable std::map<std::string, answer> cache_;
};

}  // namespace vastolin::gateway
