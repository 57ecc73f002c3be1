// Network addresses as text: the one splitter of "host:port", and the
// loopback rules. There is one rule per kind of text, because the texts
// differ in what they may hold:
//   - a peer address (what the server's accept reports) is an IP literal,
//     perhaps with a zone, never a name;
//   - a host someone wrote (a listen address, a Host header, a URL's host)
//     may be the name "localhost", a literal in brackets, never a zone.
// Both come down to IsLoopbackIP.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vastolin::net {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // as written; may be empty ("host:")
};

// "host:port" or "[host]:port" (an IPv6 host inside brackets). Fails with
// "address X: missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address" or "unexpected ']'
// in address".
base::Result<HostPort> SplitHostPort(std::string_view addr);

// A bare IP literal (no brackets, no zone, dotted decimal for IPv4) in
// 127.0.0.0/8, ::1, or an IPv4-mapped address in 127.0.0.0/8.
bool IsLoopbackIP(std::string_view literal);

// A peer address, "ip:port", "[ip]:port" or a bare ip, whose IP is
// loopback; an IPv6 zone ("%lo") is ignored. Names are never loopback here:
// no peer address is one.
bool IsLoopbackAddr(std::string_view addr);

// How the name "localhost" may be spelt for IsLoopbackHost.
enum class LocalhostSpelling { any_case, lower_case };

// A host without port: the name "localhost" (in any ASCII letter case, or
// in lower case only), or a loopback IP literal, also inside one pair of
// brackets. Empty hosts, other names ("localhost.", "127.0.0.1.example"),
// zones and the unspecified addresses (0.0.0.0, ::) are not loopback.
bool IsLoopbackHost(std::string_view host, LocalhostSpelling spelling = LocalhostSpelling::any_case);

}  // namespace vastolin::net
