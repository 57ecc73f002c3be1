/*
 * Splits "host:port" text and decides whether an address is loopback. IsLoopbackAddr cuts a peer
 * address down to a bare IP by way of SplitHostPort, IsLoopbackHost takes off brackets, and both
 * leave the verdict on literals to IsLoopbackIP, which compares parsed bytes, so different
 * spellings of one address agree. No name is ever resolved.
 */
#include "net/address.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace vastolin::net {

namespace {

base::Error badHostPort(std::string_view addr, std::string_view why) {
  return base::Error::New(fmt::format("address {}: {}", addr, why));
}

}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view addr) {
  HostPort hp;
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(badHostPort(addr, "missing port in address"));
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return base::Fail(badHostPort(addr, "missing ']' in address"));
    if (close + 1 == addr.size()) return base::Fail(badHostPort(addr, "missing port in address"));
    // The last colon must follow the bracket directly: in "[::1]:80" both positions are 5.
    // "[::1]:80:90" has too many colons, and "[::1]x:80" counts as missing its port.
    if (close + 1 != colon) {
      if (addr[close + 1] == ':') return base::Fail(badHostPort(addr, "too many colons in address"));
      return base::Fail(badHostPort(addr, "missing port in address"));
    }
    hp.host = std::string(addr.substr(1, close - 1));
    if (addr.substr(1).find('[') != std::string_view::npos)
      return base::Fail(badHostPort(addr, "unexpected '[' in address"));
  } else {
    hp.host = std::string(addr.substr(0, colon));
    // A bare "::1" ends here: cut at its last colon, it leaves the host ":".
    if (hp.host.find(':') != std::string::npos) return base::Fail(badHostPort(addr, "too many colons in address"));
    if (hp.host.find('[') != std::string::npos) return base::Fail(badHostPort(addr, "unexpected '[' in address"));
    if (hp.host.find(']') != std::string::npos) return base::Fail(badHostPort(addr, "unexpected ']' in address"));
  }
  hp.port = std::string(addr.substr(colon + 1));
  if (hp.port.find(']') != std::string::npos) return base::Fail(badHostPort(addr, "unexpected ']' in address"));
  return hp;
}

bool IsLoopbackIP(std::string_view literal) {
  // inet_pton wants a terminated C string, which a string_view does not promise.
  const std::string text(literal);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kLoop, sizeof kLoop) == 0) return true;
  return std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0 && v6.s6_addr[12] == 127;
}

bool IsLoopbackAddr(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  // A bare IP such as "::1" does not split, so the whole text is then tried as the address.
  std::string_view ip = hp ? std::string_view(hp->host) : addr;
  // The kernel names the interface of a link-local peer; the address alone
  // says whether it is loopback.
  if (auto pct = ip.find('%'); pct != std::string_view::npos) ip = ip.substr(0, pct);
  return IsLoopbackIP(ip);
}

bool IsLoopbackHost(std::string_view host, LocalhostSpelling spelling) {
  if (spelling == LocalhostSpelling::lower_case ? host == "localhost" : base::ASCIIEqualFold(host, "localhost"))
    return true;
  // Only one pair comes off: "[[::1]]" leaves "[::1]", which does not parse as an IP.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return IsLoopbackIP(host);
}

}  // namespace vastolin::net
