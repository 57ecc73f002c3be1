#include "gateway/seats/seat_urls.h"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/ipv4_address_rule.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.h"

namespace vastolin::gateway {

namespace urls = boost::urls;

namespace {

bool loopbackIPv6(const urls::ipv6_address& a) {
  if (a.is_loopback()) return true;
  return a.is_v4_mapped() && a.to_bytes()[12] == 127;
}

bool loopbackIPv4(const urls::ipv4_address& a) { return a.is_loopback(); }

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<seatURL> parseSeatURL(std::string_view raw) {
  auto parsed = urls::parse_uri_reference(raw);
  if (!parsed) return std::nullopt;
  const urls::url_view& u = *parsed;
  if (!allDigits(u.port())) return std::nullopt;
  // After an authority the path is empty or absolute; the parser lets a
  // port that is not a number slip into the path instead.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) return std::nullopt;
  seatURL out;
  out.scheme = base::ASCIIToLower(u.scheme());
  out.userInfo = u.has_userinfo();
  out.query = u.has_query();
  out.fragment = u.has_fragment();
  if (!u.has_authority()) return out;
  out.host = std::string(u.encoded_host_and_port());
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      out.hostname = std::string(u.host_address());
      out.ipLiteral = true;
      out.loopbackIP = loopbackIPv4(u.host_ipv4_address());
      break;
    case urls::host_type::ipv6:
      out.hostname = std::string(u.host_address());
      out.ipLiteral = true;
      out.loopbackIP = loopbackIPv6(u.host_ipv6_address());
      break;
    default:
      out.hostname = std::string(u.host_address());
      break;
  }
  return out;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto v4 = urls::grammar::parse(host, urls::ipv4_address_rule)) return loopbackIPv4(*v4);
  if (auto v6 = urls::grammar::parse(host, urls::ipv6_address_rule)) return loopbackIPv6(*v6);
  return false;
}

std::string urlHost(std::string_view raw) {
  std::optional<seatURL> u = parseSeatURL(raw);
  if (!u || u->hostname.empty()) return "(none)";
  return u->host;
}

}  // namespace vastolin::gateway
