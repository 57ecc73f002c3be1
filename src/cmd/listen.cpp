/*
 * Settles which address a serve uses, whether its host is allowed, and which URL probes it.
 * resolveListen and listenConflict both take the file's values from configuredAddrs, which reads
 * ai.yaml anew on each call. resolveListen lets listen: win over a differing gateway_addr: without
 * a word, so a caller that must notice the clash has to ask listenConflict or warnListenConflict
 * as well.
 */
#include "cmd/listen.h"

#include <arpa/inet.h>

#include <cstring>
#include <ostream>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/yaml.h"
#include "gateway/config/settings.h"
#include "net/address.h"

namespace vastolin::cmd {

using base::Error;
using base::Errorf;

namespace {

// Parses a bare IP literal (no brackets, no zone).
struct parsedIP {
  bool v4 = false, v6 = false;
  in_addr a4{};
  in6_addr a6{};
};
// IPv4 is tried first, so at most one of v4 and v6 is set; a name such as localhost leaves both
// false.
parsedIP parseIP(const std::string& host) {
  parsedIP ip;
  if (::inet_pton(AF_INET, host.c_str(), &ip.a4) == 1)
    ip.v4 = true;
  else if (::inet_pton(AF_INET6, host.c_str(), &ip.a6) == 1)
    ip.v6 = true;
  return ip;
}

bool v4Mapped(const in6_addr& a) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, kMapped, sizeof kMapped) == 0;
}

bool isUnspecified(const std::string& host) {
  parsedIP ip = parseIP(host);
  if (ip.v4) return ip.a4.s_addr == 0;
  if (!ip.v6) return false;
  static constexpr unsigned char kZero[16] = {};
  if (std::memcmp(ip.a6.s6_addr, kZero, 16) == 0) return true;
  return v4Mapped(ip.a6) && std::memcmp(ip.a6.s6_addr + 12, kZero, 4) == 0;
}

// A value of ai.yaml read the way a string field decodes: any scalar as
// written, null as empty; anything else makes the whole file unusable here.
bool scalarText(const base::YAMLNode* n, std::string& out) {
  // A missing key also succeeds and leaves out untouched, so the caller's string must start empty.
  if (n == nullptr || n->IsNull()) return true;
  if (n->kind != base::YAMLKind::Scalar) return false;
  auto v = n->AsString();
  if (!v) return false;
  out = std::string(base::TrimSpace(*v));
  return true;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  // The listen rule has always taken a host with any run of brackets at its
  // ends; checkListen hands it a split host, which holds none.
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return net::IsLoopbackHost(host);
}

Error checkListen(std::string_view addr, bool allowRemote) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return Errorf("invalid --listen {}: {}", base::Quote(addr), hp.error());
  // An address such as :8788 has an empty host, which is not loopback, so it too needs
  // --allow-remote.
  if (isLoopbackHost(hp->host)) return {};
  if (allowRemote) {
    base::Logf(
        "WARNING: --allow-remote set: listening on non-loopback address {}; /healthz is unauthenticated and the machine's network can reach this gateway",
        addr);
    return {};
  }
  return Error::New(fmt::format(
      "--listen {} is not a loopback address; Vastolin serves model keys and must stay on 127.0.0.1 or ::1. Pass --allow-remote to expose it deliberately",
      base::Quote(addr)));
}

configuredAddresses configuredAddrs(const std::string& home) {
  auto body = base::ReadFile(home + "/ai.yaml", gateway::kMaxCatalogBytes);
  if (!body) return {};
  auto docs = base::ParseYAMLDocuments(*body);
  if (!docs || docs->empty()) return {};
  // Only the first YAML document of the file counts; keys in later ones are not seen.
  const base::YAMLNode* root = docs->front().Root();
  if (root == nullptr || root->IsNull()) return {};
  if (root->kind != base::YAMLKind::Mapping) return {};
  configuredAddresses out;
  // One unusable value discards both: if gateway_addr: is a list, a good listen: already stored in
  // out is dropped too, and resolveListen without a flag falls back to the default.
  if (!scalarText(root->Get("listen"), out.listen) || !scalarText(root->Get("gateway_addr"), out.gatewayAddr))
    return {};
  return out;
}

std::string resolveListen(std::string_view flagValue, const std::string& home) {
  if (std::string_view v = base::TrimSpace(flagValue); !v.empty()) return std::string(v);
  configuredAddresses conf = configuredAddrs(home);
  if (!conf.listen.empty()) return conf.listen;
  if (!conf.gatewayAddr.empty()) return conf.gatewayAddr;
  return std::string(kDefaultListen);
}

Error listenConflict(std::string_view flagValue, const std::string& home) {
  // A flag value settles the choice, so a clash in the file no longer matters.
  if (!base::TrimSpace(flagValue).empty()) return {};
  configuredAddresses conf = configuredAddrs(home);
  if (conf.listen.empty() || conf.gatewayAddr.empty() || conf.listen == conf.gatewayAddr) return {};
  return Error::New(fmt::format(
      "ai.yaml names two different addresses: listen: {} and gateway_addr: {}; delete the stale one, or pass --listen to choose",
      conf.listen, conf.gatewayAddr));
}

void warnListenConflict(std::string_view flagValue, const std::string& home, std::ostream& err) {
  if (Error conflict = listenConflict(flagValue, home)) err << "vastolin: WARNING " << conflict.Message() << '\n';
}

std::string healthURL(std::string_view listen) {
  auto hp = net::SplitHostPort(listen);
  if (!hp) return fmt::format("http://{}/healthz", listen);
  std::string host = hp->host;
  if (host.empty() || isUnspecified(host)) host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("http://{}:{}/healthz", host, hp->port);
}

}  // namespace vastolin::cmd
