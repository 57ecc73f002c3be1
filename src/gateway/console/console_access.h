// Console access: the in-memory stores of console logins (8 h) and operator
// unlocks (1 h), the throttle of failed operator attempts, the handlers of
// the login and unlock forms, the wrappers that turn the two session cookies
// back into credentials, the operator proof, and the guard in front of every
// console route (loopback peer, loopback Host, same-origin posts).
//
// Thread safety: each store guards its map with its own mutex; the operator
// store guards its failure list with a second one, never held together with
// the first. The handlers and wrappers may run on many connection threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "net/handler.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace vastolin::gateway {

struct Config;

inline constexpr base::Duration consoleSessionTTL = std::chrono::hours(8);
inline constexpr base::Duration operatorSessionTTL = std::chrono::hours(1);
inline constexpr size_t consoleSessionMax = 64;
inline constexpr size_t operatorFailureLimit = 5;
inline constexpr base::Duration operatorFailureSpan = std::chrono::seconds(60);
inline constexpr size_t consoleFormLimit = 4096;

inline constexpr std::string_view kConsoleCookie = "vastolin_console";
inline constexpr std::string_view kOperatorCookie = "vastolin_console_operator";
inline constexpr std::string_view kOperatorHeader = "X-Vastolin-Operator";
// The policy of every console page: nothing loads, forms post to the console.
inline constexpr std::string_view kConsoleCSP =
    "default-src 'none'; style-src 'unsafe-inline'; font-src 'none'; base-uri 'none'; form-action 'self'";

struct consoleSession {
  std::string credential{};
  base::Time expires{};
};

class consoleSessions {
 public:
  explicit consoleSessions(base::Duration ttl = base::Duration::zero(), base::NowFunc now = {})
      : ttl(ttl), now_(std::move(now)) {}

  // A new session id (64 lower-case hexadecimal characters) for credential;
  // expired sessions go first, then the earliest expiries while 64 remain.
  std::string create(const std::string& credential);
  // The live session's credential, or none (an expired one is deleted).
  std::optional<std::string> lookup(const std::string& id);
  // Without an Authorization header but with a live vastolin_console
  // cookie, the request goes on with "Bearer " and the session's credential.
  net::Handler wrap(net::Handler next);
  // "POST /console/login": the form field credential goes through withAuth
  // (with clientKey); once admitted, a session cookie and 303 to /console.
  net::Handler loginHandler(std::string clientKey, std::shared_ptr<const Config> seats);

  base::Duration ttl;

 private:
  base::Time now() const { return now_ ? now_() : base::Now(); }
  base::NowFunc now_;
  std::mutex mu;
  std::map<std::string, consoleSession> m;
};

class operatorSessions {
 public:
  explicit operatorSessions(base::NowFunc now = {}) : store(operatorSessionTTL, now), now_(std::move(now)) {}

  bool throttled();
  void fail();
  // (proven, throttled); a failed proof is recorded, a throttled request's
  // proof is not looked at.
  std::pair<bool, bool> judge(const Config& cfg, const net::Request& r);
  net::Handler wrap(std::shared_ptr<Config> cfg, net::Handler next);
  // "POST /console/operator".
  net::Handler unlockHandler(std::shared_ptr<Config> cfg);

  consoleSessions store;

 private:
  base::Time now() const { return now_ ? now_() : base::Now(); }
  base::NowFunc now_;
  std::mutex mu;
  std::vector<base::Time> fails;
};

// The session cookie's Set-Cookie value.
std::string sessionCookie(std::string_view name, const std::string& id, base::Duration maxAge);

// Whether the request's X-Vastolin-Operator header (trimmed) equals the
// operator key of cfg.ConsoleHome, compared in constant time.
bool operatorProof(const Config& cfg, const net::Request& r);

// With operator proof straight to handler; otherwise through withAuth.
net::Handler operatorOrAuth(std::shared_ptr<Config> cfg, net::Handler handler, net::Handler authenticated);

// Whether the peer is on loopback, after answering 403 when it is not.
bool loopbackOnly(net::ResponseWriter& w, const net::Request& r);

// The console's protective headers.
void consoleLoginHeaders(net::ResponseWriter& w);

enum class consoleFormPage { login, operatorUnlock };
net::Handler consoleFormPageHandler(consoleFormPage page);

void operatorRequired(net::ResponseWriter& w);
void operatorThrottled(net::ResponseWriter& w);

// Whether host (a Host header, with or without port) names loopback:
// "localhost" in any letter case or a loopback IP literal (the host rule of
// net::IsLoopbackHost after net::SplitHostPort).
bool consoleLoopbackHost(std::string_view host);

// In front of every console route: a peer off loopback gets 403
// "vastolin_console_loopback_only"; a Host that is not a loopback name gets
// 403 "vastolin_console_host_refused" (DNS rebinding); a POST whose Origin,
// or without one (or with "null") Sec-Fetch-Site, is not the console's own
// origin gets 403 "vastolin_console_cross_origin".
net::Handler consoleGuard(net::Handler next);

// A writer that accepts and drops everything.
class discardWriter : public net::ResponseWriter {
 public:
  net::Headers& Header() override {
    h_ = {};
    return h_;
  }
  void WriteHeader(int) override {}
  base::Error Write(std::string_view) override { return {}; }
  base::Error Flush() override { return {}; }
  void SetWriteDeadline(base::Time) override {}
  bool WroteHeader() const override { return false; }
  int Status() const override { return 0; }
  std::int64_t Written() const override { return 0; }

 private:
  net::Headers h_;
};

}  // namespace vastolin::gateway
