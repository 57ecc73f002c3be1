#include "gateway/seats/seat_urls.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.h"
#include "net/address.h"

namespace vastolin::gateway {

namespace urls = boost::urls;

namespace {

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
  out.hostname = std::string(u.host_address());
  // Only a host written as a literal is one; a name whose decoded text
  // reads like a literal stays a name.
  out.ipLiteral = u.host_type() == urls::host_type::ipv4 || u.host_type() == urls::host_type::ipv6;
  out.loopbackIP = out.ipLiteral && net::IsLoopbackIP(out.hostname);
  return out;
}

bool isLoopbackHost(std::string_view host) {
  return net::IsLoopbackHost(host, net::LocalhostSpelling::lower_case);
}

std::string urlHost(std::string_view raw) {
  std::optional<seatURL> u = parseSeatURL(raw);
  if (!u || u->hostname.empty()) return "(none)";
  return u->host;
}

}  // namespace vastolin::gateway
