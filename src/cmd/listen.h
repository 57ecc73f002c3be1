// The listen address of a machine home and the rules around it: where the
// address comes from (the --listen flag, else listen: or gateway_addr: in
// ai.yaml, else the default), when the two keys of ai.yaml conflict, which
// hosts count as loopback (only those may serve without --allow-remote),
// and the /healthz URL that reaches a listen address.
//
// Thread safety: pure functions over their arguments and the home's ai.yaml;
// safe from any thread.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vastolin::cmd {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8788";

// "localhost" in any ASCII letter case, or an IPv4 or IPv6 loopback address
// (127.0.0.0/8, ::1) once every bracket at both ends is removed: the host
// rule of net (net::IsLoopbackHost). Empty hosts, other names and the
// unspecified addresses are not loopback.
bool isLoopbackHost(std::string_view host);

// nil for a loopback address; with allowRemote a non-loopback address is
// logged as a warning and passes; otherwise refused. The address is split by
// net::SplitHostPort; a malformed one fails with "invalid --listen %q:
// <cause>".
base::Error checkListen(std::string_view addr, bool allowRemote);

// The trimmed top-level listen: and gateway_addr: of <home>/ai.yaml; both
// empty when the file cannot be read or is not YAML of that shape.
struct configuredAddresses {
  std::string listen;
  std::string gatewayAddr;
};
configuredAddresses configuredAddrs(const std::string& home);

// The trimmed flag value when not empty, else listen:, else gateway_addr:,
// else 127.0.0.1:8788.
std::string resolveListen(std::string_view flagValue, const std::string& home);

// Without a flag value, refuses an ai.yaml whose listen: and gateway_addr:
// are both set and differ.
base::Error listenConflict(std::string_view flagValue, const std::string& home);
// The same conflict as one warning line on err: "vastolin: WARNING <error>".
void warnListenConflict(std::string_view flagValue, const std::string& home, std::ostream& err);

// "http://host:port/healthz" for a listen address; an empty or unspecified
// host becomes 127.0.0.1, an IPv6 host is bracketed, and an address that
// does not split is used as it stands.
std::string healthURL(std::string_view listen);

}  // namespace vastolin::cmd
