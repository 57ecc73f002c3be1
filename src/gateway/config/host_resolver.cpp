/*
 * Turns host names into address texts through getaddrinfo and keeps the answers in a map under a
 * mutex.
 */
#include "gateway/config/host_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <utility>

namespace vastolin::gateway {

std::vector<std::string> systemHostLookup(const std::string& host) {
  std::vector<std::string> out;
  // c_str() would end at an embedded NUL, and a shorter, different name would be looked up.
  if (host.empty() || host.find('\0') != std::string::npos) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list one address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET)
      addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6)
      addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (addr != nullptr && inet_ntop(ai->ai_family, addr, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

hostResolver::hostResolver(hostLookupFunc lookup, base::NowFunc now)
    : lookup_(lookup ? std::move(lookup) : hostLookupFunc(systemHostLookup)), now_(std::move(now)) {}

std::vector<std::string> hostResolver::cachedLookup(const std::string& host) const {
  {
    // Released before the lookup, so two threads that miss together both ask, and the later answer
    // stays.
    std::lock_guard lock(mu_);
    auto it = cache_.find(host);
    if (it != cache_.end() && clock() - it->second.at < lookupTTL) return it->second.ips;
  }
  std::vector<std::string> ips = lookup_(host);
  std::lock_guard lock(mu_);
  // The time is read after the lookup, so a slow resolver does not shorten the answer's life.
  cache_[host] = answer{ips, clock()};
  return ips;
}

}  // namespace vastolin::gateway
