#include "gateway/config/prepare_hook.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_scan.h"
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

// The client headers that go on to the hook, first value only.
constexpr std::string_view kHookForwardedHeaders[] = {"X-Brov-Session", "X-Brov-Agent"};

// A member of the hook's reply: its name exactly, else ignoring case.
bool hookMemberIs(std::string_view key, std::string_view name) { return key == name || base::EqualFold(key, name); }

// What the reply says: the "request" member's bytes as the reply holds them,
// none when the body stays as it was. A null reply, like a missing member,
// leaves everything as it was.
base::Result<std::optional<std::string_view>> readHookReply(std::string_view reply) {
  auto doc = base::ScanDocument(reply);
  if (!doc) return base::Fail(ErrHookReplyNotJSON);
  const std::string_view value = doc->Of(reply);
  if (value == "null") return std::optional<std::string_view>();
  if (!value.starts_with('{')) return base::Fail(ErrHookReplyNotJSON);
  auto members = base::ScanObjectMembers(reply, doc->begin);
  if (!members) return base::Fail(ErrHookReplyNotJSON);
  bool unchanged = false;
  std::optional<std::string_view> request;
  // A later member of the same name wins, as a decoder would set it again.
  for (const base::JSONMember& m : *members) {
    const std::string_view v = m.value_span.Of(reply);
    if (hookMemberIs(m.key, "unchanged")) {
      if (v == "true")
        unchanged = true;
      else if (v == "false")
        unchanged = false;
      else if (v != "null")
        return base::Fail(ErrHookReplyNotJSON);
    } else if (hookMemberIs(m.key, "request")) {
      request = v;
    }
  }
  if (unchanged || !request) return std::optional<std::string_view>();
  return request;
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

base::Result<std::optional<std::string>> PrepareHook::call(const base::Context& ctx, std::string_view kind,
                                                        std::string_view body, const net::Headers& in) const {
  // The client body goes in as it came, so the hook sees the same value.
  auto value = base::ScanDocument(body);
  if (!value) return base::Fail(value.error());
  net::ClientRequest req;
  req.method = "POST";
  req.body.reserve(body.size() + kind.size() + 32);
  req.body += "{\"kind\":";
  req.body += base::WriteJSONString(kind);
  req.body += ",\"request\":";
  req.body += value->Of(body);
  req.body += '}';
  req.headers.Set("Content-Type", "application/json");
  for (std::string_view name : kHookForwardedHeaders)
    if (in.Has(name)) req.headers.Set(name, in.Get(name));

  // One time limit for the whole call: a second address is tried only when
  // the first refused the connection, within what is left of it.
  const auto deadline = base::DeadlineAfter(std::chrono::steady_clock::now(), timeout_);
  std::optional<net::ClientResponse> res;
  for (size_t i = 0; i < targets_.size() && !res; ++i) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero()) return base::Fail(ErrHookUnreachable);
    req.url = targets_[i].url;
    if (!targets_[i].host.empty()) req.headers.Set("Host", targets_[i].host);
    req.timeout = std::chrono::duration_cast<base::Duration>(left);
    auto got = client_.Do(ctx, req);
    if (got) {
      res = std::move(*got);
    } else if (i + 1 == targets_.size() || !got.error().Is(net::ErrConnectionRefused)) {
      return base::Fail(ErrHookUnreachable);
    }
  }
  if (!res) return base::Fail(ErrHookUnreachable);
  if (res->status != 200) {
    res->body->Close();
    return base::Fail(base::Error::New(fmt::format("hook status {}", res->status)));
  }
  auto reply = res->body->ReadAll(kPrepareReplyLimit);
  if (!reply) return base::Fail(ErrHookReplyUnreadable);
  auto request = readHookReply(*reply);
  if (!request) return base::Fail(request.error());
  if (!*request) return std::optional<std::string>();
  const std::string_view prepared = **request;
  if (!prepared.starts_with('{')) return base::Fail(ErrHookRequestNotObject);
  if (prepared.size() >= body.size()) return base::Fail(ErrHookNotSmaller);
  return std::optional<std::string>(std::string(prepared));
}

PrepareStats prepareHookStats(const PrepareHook* hook) { return hook ? hook->Counters().Stats() : PrepareStats{}; }

}  // namespace vastolin::gateway
