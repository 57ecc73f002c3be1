// The prepare hook: an optional HTTP service on a loopback address that may
// rewrite a request body before it is routed. This file makes the hook from
// the prepare_hook settings and holds what a call needs: the URL, the time
// limit, an HTTP client that never follows a redirect nor uses a proxy, and
// the loopback addresses to dial, and the counters of its calls; and it
// makes one call (call).
//
// Wire: POST {"kind": <kind>, "request": <client body>} as application/json,
// with X-Brov-Session and X-Brov-Agent copied from the client's request;
// the reply is 200 with {"unchanged": <bool>, "request": <object>}, at most
// kPrepareReplyLimit bytes.
//
// Thread safety: a PrepareHook is immutable after newPrepareHook but for its
// counters, which are atomic; call and the client may be used from many
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/config/prepare_stats.h"
#include "net/client.h"
#include "net/headers.h"

namespace vastolin::gateway {

inline const base::Error ErrPrepareHookURL = base::Error::New("prepare_hook.url must be an http loopback URL");
inline const base::Error ErrPrepareHookNotLoopback =
    base::Error::New("prepare_hook.url must point at a loopback address (127.0.0.1, ::1 or localhost)");

// Time limit of one call when timeout_ms is 0 or less.
inline constexpr base::Duration kDefaultPrepareTimeout = std::chrono::milliseconds(300);
// The largest hook reply that is read.
inline constexpr size_t kPrepareReplyLimit = size_t{32} << 20;

// Why a hook call failed; a status other than 200 gives "hook status N".
inline const base::Error ErrHookUnreachable = base::Error::New("hook unreachable or timed out");
inline const base::Error ErrHookReplyUnreadable = base::Error::New("hook reply unreadable or too large");
inline const base::Error ErrHookReplyNotJSON = base::Error::New("hook reply is not json");
inline const base::Error ErrHookRequestNotObject = base::Error::New("hook request is not a json object");
inline const base::Error ErrHookNotSmaller = base::Error::New("prepared request is not smaller");

// One address to send the hook's request to: the URL with a loopback IP
// literal as its host, and the Host header to send with it (empty: the
// URL's own).
struct PrepareTarget {
  std::string url;
  std::string host;
  friend bool operator==(const PrepareTarget&, const PrepareTarget&) = default;
};

class PrepareHook {
 public:
  PrepareHook(std::string url, base::Duration timeout, std::vector<PrepareTarget> targets);

  // The URL as configured.
  const std::string& URL() const { return url_; }
  base::Duration Timeout() const { return timeout_; }
  // Where to send the request, in order of preference. "localhost" is never
  // looked up: it stands for 127.0.0.1, then ::1, whatever a resolver would
  // answer for the name.
  const std::vector<PrepareTarget>& Targets() const { return targets_; }
  const net::HTTPClient& Client() const { return client_; }
  // What the calls through this hook did; preparation adds to them.
  prepareCounters& Counters() const { return counters_; }

  // One call for a body of kind ("chat", "anthropic" or "responses") under
  // ctx (the client request's, so it ends when the client goes away), with
  // the client's headers in. Answers the new body, none when the hook left
  // it unchanged, or why the call failed: a body that is not JSON, no
  // answer within the time limit, a status other than 200 (redirects are
  // never followed), a reply that is too large or not JSON, a "request"
  // that is not an object or not smaller than body.
  base::Result<std::optional<std::string>> call(const base::Context& ctx, std::string_view kind,
                                                std::string_view body, const net::Headers& in) const;

 private:
  std::string url_;
  base::Duration timeout_;
  std::vector<PrepareTarget> targets_;
  net::HTTPClient client_;
  mutable prepareCounters counters_;
};

// The counters of a configuration's hook; all 0 without one (null).
PrepareStats prepareHookStats(const PrepareHook* hook);

// The hook for url with a limit of timeoutMs milliseconds per call. An empty
// url gives no hook (null) and no error. Otherwise the URL must parse with
// the scheme "http" and a host (else ErrPrepareHookURL), and the host must be
// "localhost" or a loopback IP literal (else ErrPrepareHookNotLoopback).
base::Result<std::shared_ptr<PrepareHook>> newPrepareHook(const std::string& url, int64_t timeoutMs);

}  // namespace vastolin::gateway
