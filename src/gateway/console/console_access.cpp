/*
 * Controls who reaches the console and carries credentials between forms, sessions and request
 * headers. A login or unlock post is checked first; then the credential goes into a session store
 * and the browser gets a cookie with the session's random id. On later requests the wrap handlers
 * look the id up and put the credential back into the header that the checks behind them read, so
 * they must run before those checks. Session and failure lists are shared between requests and
 * guarded by mutexes. The handlers made by the session classes capture this, so those objects must
 * outlive them.
 */
#include "gateway/console/console_access.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/text.h"
#include "gateway/config/config.h"
#include "gateway/secrets/operator_key.h"
#include "gateway/serving/admission.h"
#include "gateway/serving/reply.h"
#include "net/address.h"

namespace vastolin::gateway {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Each of the 32 random bytes becomes two hex digits, high half first, so byte 0xa7 adds "a7" and
// the id has 64 characters.
std::string newSessionID() {
  std::string raw = base::RandomBytes(32), out;
  out.reserve(64);
  for (unsigned char c : raw) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 15]);
  }
  return out;
}

void consoleRefusal(net::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  nlohmann::json body = {{"error", {{"code", code}, {"message", message}}}};
  writeJSON(w, status, body);
}

// The form of a console post from a body of at most limit bytes; false when
// it cannot be read.
bool readConsoleForm(net::Request& r, size_t limit) { return !r.ParseForm(limit); }

// The input's name must stay "credential", the field that loginHandler reads from the post.
constexpr std::string_view kLoginPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Vastolin console</title>
<style>body{font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;padding:0 1rem}label,input,button{display:block;margin:.5rem 0}</style>
</head><body>
<h1>vastolin console</h1>
<form method="post" action="/console/login" autocomplete="off">
<label for="credential">Access credential</label>
<input type="password" id="credential" name="credential" autocomplete="off" required>
<button type="submit">Open the console</button>
</form>
<p>The credential is posted once and never stored in the address or the page; the console then keeps a session on this machine only.</p>
</body></html>
)";

// The input's name must stay "operator_key", the field that unlockHandler reads.
constexpr std::string_view kOperatorPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Vastolin administration</title>
<style>body{font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;padding:0 1rem}label,input,button{display:block;margin:.5rem 0}</style>
</head><body>
<h1>vastolin administration</h1>
<form method="post" action="/console/operator" autocomplete="off">
<label for="operator_key">Operator key</label>
<input type="password" id="operator_key" name="operator_key" autocomplete="off" required>
<button type="submit">Unlock administration</button>
</form>
<p>The key is in operator.key in the machine home. It is posted once and never stored in the address or the page; the unlock lasts an hour.</p>
</body></html>
)";

// Status 303 makes the browser fetch the console with a GET, so reloading the page does not post
// the credential again.
void seeOther(net::ResponseWriter& w) {
  w.Header().Set("Location", "/console");
  w.WriteHeader(303);
}

}  // namespace

// Expired sessions are dropped before the size is checked, so a live one is pushed out only when
// the store is full of live ones.
std::string consoleSessions::create(const std::string& credential) {
  std::string id = newSessionID();
  std::lock_guard lock(mu);
  base::Time t = now();
  std::erase_if(m, [&](const auto& kv) { return kv.second.expires < t; });
  // Stops one below the limit, which leaves room for the entry added next. The session closest to
  // its expiry goes first.
  while (m.size() >= consoleSessionMax) {
    auto oldest = std::min_element(m.begin(), m.end(),
                                   [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    m.erase(oldest);
  }
  // A zero ttl stands for the default lifetime.
  m[id] = consoleSession{credential, t + (ttl == base::Duration::zero() ? consoleSessionTTL : ttl)};
  return id;
}

// A session is still good at the exact moment of its expiry and is erased by the first lookup
// after it. A lookup does not extend the lifetime. The credential is returned as a copy, so it
// stays usable once the lock is released.
std::optional<std::string> consoleSessions::lookup(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  if (it->second.expires < now()) {
    m.erase(it);
    return std::nullopt;
  }
  return it->second.credential;
}

// An Authorization header sent by the client wins; the cookie only fills in a blank one. With an
// unknown or expired id the request goes on unchanged and next decides about it.
net::Handler consoleSessions::wrap(net::Handler next) {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (base::TrimSpace(r.Header().Get("Authorization")).empty()) {
      if (auto id = r.Cookie(kConsoleCookie))
        if (auto cred = lookup(*id)) r.Header().Set("Authorization", "Bearer " + *cred);
    }
    next(w, r);
  };
}

// Two handlers are nested here: the outer one moves the posted credential into the Authorization
// header, withAuth judges that header, and the inner one opens the session.
net::Handler consoleSessions::loginHandler(std::string clientKey, std::shared_ptr<const Config> seats) {
  net::Handler made = [this](net::ResponseWriter& w, net::Request& r) {
    std::string header = r.Header().Get("Authorization");
    std::string_view auth = base::TrimSpace(header);
    // Cuts the seven characters of "Bearer ", so "Bearer abc" gives "abc". A shorter header gives
    // an empty credential instead of a substr past the end.
    std::string cred(base::TrimSpace(auth.size() >= 7 ? auth.substr(7) : std::string_view()));
    w.Header().Add("Set-Cookie", sessionCookie(kConsoleCookie, create(cred), consoleSessionTTL));
    seeOther(w);
  };
  return [authed = withAuth(std::move(clientKey), std::move(seats), std::move(made))](net::ResponseWriter& w, net::Request& r) {
    if (!loopbackOnly(w, r)) return;
    consoleLoginHeaders(w);
    // The credential comes from the posted body only, never the address.
    std::string cred;
    if (readConsoleForm(r, consoleFormLimit)) cred = std::string(base::TrimSpace(r.PostFormValue("credential")));
    // Removes whatever header came with the post, so only the form's credential is judged. After
    // an unreadable or empty form the request reaches withAuth without any.
    r.Header().Del("Authorization");
    if (!cred.empty()) r.Header().Set("Authorization", "Bearer " + cred);
    authed(w, r);
  };
}

// Counts failures in a sliding window. One that is exactly operatorFailureSpan old no longer
// counts, and pruning here keeps the list from holding old entries.
bool operatorSessions::throttled() {
  std::lock_guard lock(mu);
  base::Time cut = now() - operatorFailureSpan;
  std::erase_if(fails, [&](base::Time t) { return t <= cut; });
  return fails.size() >= operatorFailureLimit;
}

void operatorSessions::fail() {
  std::lock_guard lock(mu);
  fails.push_back(now());
}

// Returns {proven, throttled}. The throttle comes before the key, so even the right key is turned
// away while it lasts. Those attempts are not recorded, so they do not prolong the wait. A success
// does not clear earlier failures.
std::pair<bool, bool> operatorSessions::judge(const Config& cfg, const net::Request& r) {
  if (throttled()) return {false, true};
  if (operatorProof(cfg, r)) return {true, false};
  fail();
  return {false, false};
}

net::Handler operatorSessions::wrap(std::shared_ptr<Config> cfg, net::Handler next) {
  return [this, cfg = std::move(cfg), next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (base::TrimSpace(r.Header().Get(kOperatorHeader)).empty()) {
      if (auto id = r.Cookie(kOperatorCookie))
        if (auto cred = store.lookup(*id)) r.Header().Set(kOperatorHeader, *cred);
    }
    // Takes the refusal that loopbackOnly writes, since here the call is only a question: a
    // request from another machine is not judged or counted, and goes on to next.
    discardWriter quiet;
    if (!base::TrimSpace(r.Header().Get(kOperatorHeader)).empty() && cfg && loopbackOnly(quiet, r)) {
      // Called to count a wrong key and to notice the throttle. A wrong key is not refused here;
      // next still receives the request and decides.
      auto [proven, isThrottled] = judge(*cfg, r);
      (void)proven;
      if (isThrottled) {
        operatorThrottled(w);
        return;
      }
    }
    next(w, r);
  };
}

net::Handler operatorSessions::unlockHandler(std::shared_ptr<Config> cfg) {
  return [this, cfg = std::move(cfg)](net::ResponseWriter& w, net::Request& r) {
    if (!loopbackOnly(w, r)) return;
    consoleLoginHeaders(w);
    std::string key;
    if (readConsoleForm(r, consoleFormLimit)) key = std::string(base::TrimSpace(r.PostFormValue("operator_key")));
    // judge reads the key from a request header, so the posted key is put into a request made for
    // this purpose, and r's own headers play no part. An unreadable form leaves the key empty,
    // which counts as a failed attempt.
    net::RequestInit init;
    init.method = "GET";
    init.target = "/console";
    init.headers.Set(kOperatorHeader, key);
    auto probe = net::Request::Make(std::move(init));
    bool proven = false, isThrottled = false;
    // Without a probe or a configuration there is nothing to compare with, yet the attempt is
    // throttled and counted like a wrong key.
    if (!probe || !cfg) {
      isThrottled = throttled();
      if (!isThrottled) fail();
    } else {
      std::tie(proven, isThrottled) = judge(*cfg, *probe);
    }
    if (isThrottled) {
      operatorThrottled(w);
      return;
    }
    if (!proven) {
      consoleRefusal(w, 401, "vastolin_operator_invalid", "The operator credential is not valid.");
      return;
    }
    // Reached only with a proven key. The cookie carries the session id, while the key itself
    // stays in the store.
    w.Header().Add("Set-Cookie", sessionCookie(kOperatorCookie, store.create(key), operatorSessionTTL));
    seeOther(w);
  };
}

// A name "s", id "ab" and one hour give "s=ab; Path=/console; Max-Age=3600; HttpOnly;
// SameSite=Strict". Fractions of a second are cut off.
std::string sessionCookie(std::string_view name, const std::string& id, base::Duration maxAge) {
  return std::string(name) + "=" + id + "; Path=/console; Max-Age=" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(maxAge).count()) +
         "; HttpOnly; SameSite=Strict";
}

bool operatorProof(const Config& cfg, const net::Request& r) {
  std::string header = r.Header().Get(kOperatorHeader);
  std::string_view got = base::TrimSpace(header);
  std::string want = readOperatorKey(cfg.ConsoleHome);
  // Without the empty checks, a missing key file read as empty text would match a request without
  // a key.
  if (got.empty() || want.empty() || got.size() != want.size()) return false;
  return base::ConstantTimeEqual(got, want);
}

// Tries the operator key first and otherwise leaves the request to authenticated, also when cfg is
// null. Failures are not counted here; operatorSessions does that.
net::Handler operatorOrAuth(std::shared_ptr<Config> cfg, net::Handler handler, net::Handler authenticated) {
  return [cfg = std::move(cfg), handler = std::move(handler), authenticated = std::move(authenticated)](
             net::ResponseWriter& w, net::Request& r) {
    if (cfg && operatorProof(*cfg, r)) {
      handler(w, r);
      return;
    }
    authenticated(w, r);
  };
}

// On false the 403 has already been written, so a caller must return without writing anything
// more.
bool loopbackOnly(net::ResponseWriter& w, const net::Request& r) {
  // The peer address must have its port: the server always reports one.
  if (auto peer = net::SplitHostPort(r.RemoteAddr()); peer && net::IsLoopbackAddr(peer->host)) return true;
  consoleRefusal(w, 403, "vastolin_console_loopback_only", "The console is served on the loopback interface only.");
  return false;
}

// Must run before the status is written. The callers set these headers ahead of their checks on
// the form, so refusals carry them too.
void consoleLoginHeaders(net::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", std::string(kConsoleCSP));
}

net::Handler consoleFormPageHandler(consoleFormPage page) {
  return [page](net::ResponseWriter& w, net::Request& r) {
    if (!loopbackOnly(w, r)) return;
    consoleLoginHeaders(w);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(page == consoleFormPage::login ? kLoginPage : kOperatorPage);
  };
}

void operatorRequired(net::ResponseWriter& w) {
  consoleRefusal(w, 403, "vastolin_console_operator_required", "Provider administration needs the operator credential.");
}

void operatorThrottled(net::ResponseWriter& w) {
  consoleRefusal(w, 429, "vastolin_operator_throttled", "Too many failed attempts. Wait a minute.");
}

// "localhost:8080" is split and judged as "localhost"; a bare "localhost" does not split and is
// judged whole.
bool consoleLoopbackHost(std::string_view host) {
  // A Host header is a host someone wrote, with or without its port.
  if (auto split = net::SplitHostPort(host)) return net::IsLoopbackHost(split->host);
  return net::IsLoopbackHost(host);
}

// Checks the peer, then the host name, then the origin of a post. The host matters even for a
// loopback peer: a foreign name that resolves to this machine also arrives over loopback, but its
// Host header shows the foreign name.
net::Handler consoleGuard(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (!loopbackOnly(w, r)) return;
    std::string host = r.Host().empty() ? r.Header().Get("Host") : r.Host();
    if (!consoleLoopbackHost(host)) {
      consoleRefusal(w, 403, "vastolin_console_host_refused",
                     "The console answers only to a loopback host name or address.");
      return;
    }
    if (r.Method() == "POST") {
      std::string origin(base::TrimSpace(r.Header().Get("Origin")));
      std::string site = base::TrimmedLower(r.Header().Get("Sec-Fetch-Site"));
      // The pages' no-referrer policy makes a browser send "Origin: null"
      // with their own forms; then only Sec-Fetch-Site can tell, and it
      // must be there. Without either header the client is no browser.
      bool same = false;
      if (!origin.empty() && origin != "null")
        same = base::ASCIIEqualFold(origin, "http://" + host);
      else if (origin.empty())
        same = site.empty() || site == "same-origin" || site == "none";
      else
        same = site == "same-origin";
      if (!same) {
        consoleRefusal(w, 403, "vastolin_console_cross_origin",
                       "The console accepts forms from its own pages only.");
        return;
      }
    }
    next(w, r);
  };
}

}  // namespace vastolin::gateway
