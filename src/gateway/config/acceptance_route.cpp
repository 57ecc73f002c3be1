#include "gateway/config/acceptance_route.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "ai/types.h"
#include "base/crypto.h"
#include "base/text.h"
#include "gateway/config/settings.h"
#include "net/request.h"

namespace vastolin::gateway {

namespace urls = boost::urls;

namespace {

// One address as 16 bytes; an IPv4 address in its IPv4-mapped form.
using ip16 = std::array<uint8_t, 16>;

ip16 mappedV4(const std::array<uint8_t, 4>& v4) {
  ip16 a{};
  a[10] = 0xff;
  a[11] = 0xff;
  std::copy(v4.begin(), v4.end(), a.begin() + 12);
  return a;
}

bool isMappedV4(const ip16& a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

std::string dotted(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// The shortest IPv6 text: groups in lower-case hexadecimal without leading
// zeros, the first longest run of two or more zero groups written "::".
std::string ipv6Text(const ip16& a) {
  std::array<uint16_t, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestAt = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// The canonical text of an address: "loopback" for loopback and unspecified
// addresses, dotted decimal for IPv4, else the shortest IPv6 form.
std::string canonicalAddress(const ip16& a) {
  static const ip16 v6Loopback = [] {
    ip16 l{};
    l[15] = 1;
    return l;
  }();
  if (isMappedV4(a)) {
    if (a[12] == 127) return std::string(kLoopbackDestination);
    if (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0) return std::string(kLoopbackDestination);
    return dotted(a.data() + 12);
  }
  if (a == ip16{} || a == v6Loopback) return std::string(kLoopbackDestination);
  return ipv6Text(a);
}

// An IP address literal: strict dotted decimal IPv4, or any IPv6 form.
std::optional<ip16> parseIPLiteral(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return mappedV4(v4);
  ip16 v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

bool isLocalhostName(std::string_view host) { return host == "localhost" || host.ends_with(".localhost"); }

// The host of a parsed URL as destinations compare it: lower-cased,
// without brackets, port or trailing dots.
std::string urlHost(const urls::url_view& u) {
  std::string host = base::ToLower(u.host_address());
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

}  // namespace

bool isAcceptanceProvider(const ProviderEntry& entry) {
  return base::EqualFold(base::TrimSpace(entry.declaredName()), kAcceptanceName);
}

bool namesAcceptanceRoute(std::string_view model) {
  const std::string m = base::TrimmedLower(model);
  return m == kAcceptanceName || m == kAcceptanceModelID;
}

std::optional<std::string> parseLegacyIPv4(std::string_view host) {
  // inet_aton stops at white space and accepts what came before it, and
  // would stop at a NUL of the view; neither belongs in a host.
  if (host.find_first_of(std::string_view(" \t\n\v\f\r\0", 7)) != std::string_view::npos) return std::nullopt;
  in_addr a{};
  if (inet_aton(std::string(host).c_str(), &a) == 0) return std::nullopt;
  return dotted(reinterpret_cast<const uint8_t*>(&a.s_addr));
}

std::vector<std::string> hostAddresses(const hostResolver& resolver, std::string_view host) {
  if (isLocalhostName(host)) return {std::string(kLoopbackDestination)};
  if (auto v4 = parseLegacyIPv4(host)) return {canonicalAddress(*parseIPLiteral(*v4))};
  const std::string name(host);
  if (auto ip = parseIPLiteral(name)) return {canonicalAddress(*ip)};
  std::vector<std::string> out;
  for (const std::string& text : resolver.cachedLookup(name))
    if (auto ip = parseIPLiteral(text)) out.push_back(canonicalAddress(*ip));
  if (out.empty()) out.push_back(name);
  return out;
}

std::vector<std::string> destinationKeys(const hostResolver& resolver, std::string_view baseURL) {
  const std::string_view trimmed = base::TrimSpace(baseURL);
  auto parsed = urls::parse_uri_reference(trimmed);
  if (!parsed || parsed->encoded_host().empty()) {
    if (trimmed.empty()) return {};
    return {base::ToLower(trimmed)};
  }
  const urls::url_view& u = *parsed;
  const std::string host = urlHost(u);

  std::string port(u.port());
  uint64_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!port.empty() && ec == std::errc() && end == port.data() + port.size() && number <= 0xffffffffu)
    port = std::to_string(number);
  else if (port.empty())
    port = base::EqualFold(u.scheme(), "https") ? "443" : "80";

  std::vector<std::string> keys;
  for (const std::string& addr : hostAddresses(resolver, host)) {
    std::string key = addr + ":" + port;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  return keys;
}

bool destinationUnverifiable(const hostResolver& resolver, std::string_view baseURL) {
  auto parsed = urls::parse_uri_reference(base::TrimSpace(baseURL));
  if (!parsed || parsed->encoded_host().empty()) return false;
  const std::string host = urlHost(*parsed);
  if (isLocalhostName(host) || parseLegacyIPv4(host) || parseIPLiteral(host)) return false;
  return resolver.cachedLookup(host).empty();
}

bool isFenced(const hostResolver& resolver, const std::vector<std::string>& acceptanceURLs,
              const ProviderEntry& entry) {
  if (isAcceptanceProvider(entry)) return true;
  // Without an acceptance provider nothing else can be fenced; looking the
  // entry's host up would only cost a resolver call on the request path.
  if (acceptanceURLs.empty()) return false;

  const std::vector<std::string> keys = destinationKeys(resolver, entry.BaseURL);
  if (keys.empty()) return false;
  for (const std::string& url : acceptanceURLs)
    for (const std::string& k : destinationKeys(resolver, url))
      if (std::find(keys.begin(), keys.end(), k) != keys.end()) return true;
  return false;
}

std::optional<std::vector<ai::ChainEntry>> acceptanceChain(const net::Request& r, std::string_view key,
                                                           const std::vector<ai::ChainEntry>& route) {
  if (key.empty()) return std::nullopt;
  const std::string& given = r.Header().Get(kAcceptanceHeader);
  // Equal lengths first; the content is then compared in constant time.
  if (given.size() != key.size() || !base::ConstantTimeEqual(given, key)) return std::nullopt;
  if (route.empty()) return std::nullopt;
  return route;
}

}  // namespace vastolin::gateway
