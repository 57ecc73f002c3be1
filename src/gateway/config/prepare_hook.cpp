#include "gateway/config/prepare_hook.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "base/text.h"

namespace vastolin::gateway {

namespace urls = boost::urls;

namespace {

bool loopbackV6(const urls::ipv6_address& a) {
  if (a.is_loopback()) return true;
  return a.is_v4_mapped() && a.to_bytes()[12] == 127;
}

// An empty port means the scheme's default; any other must be a real one.
bool validPort(std::string_view port) {
  if (port.empty()) return true;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// The body goes to a loopback service only: a proxy from the environment
// would carry it elsewhere.
net::ClientOptions hookClientOptions(base::Duration timeout) {
  net::ClientOptions o;
  o.connect_timeout = timeout;
  o.proxy = std::string();
  return o;
}

std::string withHost(const urls::url_view& u, bool v6) {
  urls::url copy(u);
  if (v6)
    copy.set_host_ipv6(urls::ipv6_address::loopback());
  else
    copy.set_host_ipv4(urls::ipv4_address::loopback());
  return std::string(copy.buffer());
}

}  // namespace

PrepareHook::PrepareHook(std::string url, base::Duration timeout, std::vector<PrepareTarget> targets)
    : url_(std::move(url)),
      timeout_(timeout),
      targets_(std::move(targets)),
      client_(hookClientOptions(timeout)) {}

base::Result<std::shared_ptr<PrepareHook>> newPrepareHook(const std::string& url, int64_t timeoutMs) {
  if (url.empty()) return std::shared_ptr<PrepareHook>();
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) return base::Fail(ErrPrepareHookURL);
  const urls::url_view& u = *parsed;
  if (u.scheme_id() != urls::scheme::http || !u.has_authority() || u.encoded_host().empty() ||
      !validPort(u.port()))
    return base::Fail(ErrPrepareHookURL);
  // After an authority the path is empty or absolute; the parser lets a
  // non-numeric port slip into the path instead ("http://h:port/").
  if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) return base::Fail(ErrPrepareHookURL);

  std::vector<PrepareTarget> targets;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      if (!u.host_ipv4_address().is_loopback()) return base::Fail(ErrPrepareHookNotLoopback);
      targets.push_back({url, ""});
      break;
    case urls::host_type::ipv6:
      if (!loopbackV6(u.host_ipv6_address())) return base::Fail(ErrPrepareHookNotLoopback);
      targets.push_back({url, ""});
      break;
    case urls::host_type::name: {
      // The name is never handed to a resolver, which could answer with any
      // address at all.
      if (base::ASCIIToLower(u.host()) != "localhost") return base::Fail(ErrPrepareHookNotLoopback);
      const std::string host(u.encoded_host_and_port());
      targets.push_back({withHost(u, false), host});
      targets.push_back({withHost(u, true), host});
      break;
    }
    default:
      return base::Fail(ErrPrepareHookNotLoopback);
  }

  // Held in nanoseconds: a larger number of milliseconds saturates.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000;
  const base::Duration timeout = timeoutMs > 0 ? base::Duration(std::chrono::milliseconds(std::min(timeoutMs, kMaxMs)))
                                               : kDefaultPrepareTimeout;
  return std::make_shared<PrepareHook>(url, timeout, std::move(targets));
}

}  // namespace vastolin::gateway
