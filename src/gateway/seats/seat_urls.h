// The URL rules of the seat subsystem: one reading of a URL that the
// endpoint table, the provider definitions and their merge all share, the
// gateway's loopback host test and the host shown in log lines.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vastolin::gateway {

// What the seat rules read of a URL.
struct seatURL {
  std::string scheme{};     // lower-cased
  std::string hostname{};   // the host without port and brackets, decoded
  std::string host{};       // the host with its port as written ("[::1]:80")
  bool ipLiteral = false;   // hostname is an IPv4 or IPv6 literal
  bool loopbackIP = false;  // an IP literal in 127.0.0.0/8 or ::1 (also IPv4-mapped)
  bool userInfo = false;
  bool query = false;
  bool fragment = false;
};

// raw read as a URL reference as it stands (no trimming); none when it does
// not parse, or when its port is not a number.
std::optional<seatURL> parseSeatURL(std::string_view raw);

// Exactly "localhost" (lower case only) or an IP literal in a loopback
// range (127.0.0.0/8, ::1); brackets around an IPv6 literal are allowed.
// This is net::IsLoopbackHost with the name in lower case only: it decides
// whether a provider's keys may go out over plain http, for base URLs of the
// catalog and of the definitions credentials servers send, and those are
// judged by the spelling they have always been judged by. (The endpoint
// table, which only says where to fetch, takes any letter case.)
bool isLoopbackHost(std::string_view host);

// The host (with port) of raw, or "(none)" when it does not parse or has no
// host.
std::string urlHost(std::string_view raw);

}  // namespace vastolin::gateway
