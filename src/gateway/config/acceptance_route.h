// The acceptance route and its fence. A provider named "acceptance" is
// reachable only by requests that name the model "acceptance" (or
// "vastolin/acceptance") and carry the key of acceptance.key in the header
// X-Vastolin-Acceptance. Every provider that is the acceptance provider or
// reaches the same network destination (address and port) is fenced: kept
// out of normal routing, the default chain and the catalog. Destinations are
// compared by resolved address, with the legacy numeric IPv4 forms
// understood, so that another spelling of the same server does not get past
// the fence. isFenced and acceptanceChain judge over the data a Config
// holds (the fence's base URLs, its resolver, acceptance.key and the
// acceptance chain), given explicitly.
//
// Thread safety: the functions that resolve ask the resolver they are given
// (host_resolver.h), whose cache has its own lock; the functions are pure
// apart from that cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/types.h"
#include "base/clock.h"
#include "gateway/config/host_resolver.h"

namespace vastolin::net {
class Request;
}

namespace vastolin::gateway {

struct ProviderEntry;

inline constexpr std::string_view kAcceptanceName = "acceptance";
inline constexpr std::string_view kAcceptanceModelID = "vastolin/acceptance";
inline constexpr std::string_view kAcceptanceHeader = "X-Vastolin-Acceptance";
inline constexpr std::string_view kAcceptanceReservedCode = "acceptance_route_reserved";
inline constexpr std::string_view kAcceptanceReservedMessage = "This route is reserved for the acceptance suite.";
// The destination word of every loopback and unspecified address.
inline constexpr std::string_view kLoopbackDestination = "loopback";

// The entry's declared name (keyBase of a split entry), trimmed, is
// "acceptance" ignoring case.
bool isAcceptanceProvider(const ProviderEntry& entry);

// The requested model, trimmed and lower-cased, is "acceptance" or
// "vastolin/acceptance".
bool namesAcceptanceRoute(std::string_view model);

// The destination keys ("address:port") of a base URL, without repeats, in
// resolution order, its host resolved by resolver. A URL that does not parse
// or has no host has its trimmed, lower-cased text as its one key (none when
// that is empty).
std::vector<std::string> destinationKeys(const hostResolver& resolver, std::string_view baseURL);

// The canonical address texts of a host name: "loopback" for localhost
// names and loopback or unspecified addresses, dotted decimal for IPv4 (also
// written as IPv6 or in a legacy form), the shortest form for IPv6; a name
// that resolves to nothing gives itself. Names are resolved by resolver.
std::vector<std::string> hostAddresses(const hostResolver& resolver, std::string_view host);

// The dotted-decimal text of an IPv4 address written in a numeric form that
// system resolvers accept: one to four parts split at ".", each decimal,
// octal (leading "0") or hexadecimal ("0x"), the last filling the remaining
// bytes ("127.1", "0x7f.1", "2130706433"); none for anything else, white
// space anywhere included.
std::optional<std::string> parseLegacyIPv4(std::string_view host);

// The base URL's host is a name that resolver resolves to no address, so
// its destination cannot be compared with the fence. False for URLs without
// a host, localhost names and numeric addresses.
bool destinationUnverifiable(const hostResolver& resolver, std::string_view baseURL);

// The entry is the acceptance provider or reaches the destination of one of
// the acceptance providers, whose base URLs are acceptanceURLs; names are
// resolved by resolver.
bool isFenced(const hostResolver& resolver, const std::vector<std::string>& acceptanceURLs,
              const ProviderEntry& entry);

// The acceptance chain route when the request carries key, which is not
// empty, in X-Vastolin-Acceptance and route is not empty; else none.
std::optional<std::vector<ai::ChainEntry>> acceptanceChain(const net::Request& r, std::string_view key,
                                                           const std::vector<ai::ChainEntry>& route);

}  // namespace vastolin::gateway
