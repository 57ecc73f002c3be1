// The prepare hook: an optional HTTP service on a loopback address that may
// rewrite a request body before it is routed. This file makes the hook from
// the prepare_hook settings and holds what a call needs: the URL, the time
// limit, an HTTP client that never follows a redirect nor uses a proxy, and
// the loopback addresses to dial, and the counters of its calls.
//
// Thread safety: a PrepareHook is immutable after newPrepareHook but for its
// counters, which are atomic; its client may be used from many threads at
// once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "gateway/config/prepare_stats.h"
#include "net/client.h"

namespace vastolin::gateway {

inline const base::Error ErrPrepareHookURL = base::Error::New("prepare_hook.url must be an http loopback URL");
inline const base::Error ErrPrepareHookNotLoopback =
    base::Error::New("prepare_hook.url must point at a loopback address (127.0.0.1, ::1 or localhost)");

// Time limit of one call when timeout_ms is 0 or less.
inline constexpr base::Duration kDefaultPrepareTimeout = std::chrono::milliseconds(300);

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

 private:
  std::string url_;
  base::Duration timeout_;
  std::vector<PrepareTarget> targets_;
  net::HTTPClient client_;
  mutable prepareCounters counters_;
};

// The hook for url with a limit of timeoutMs milliseconds per call. An empty
// url gives no hook (null) and no error. Otherwise the URL must parse with
// the scheme "http" and a host (else ErrPrepareHookURL), and the host must be
// "localhost" or a loopback IP literal (else ErrPrepareHookNotLoopback).
base::Result<std::shared_ptr<PrepareHook>> newPrepareHook(const std::string& url, int64_t timeoutMs);

}  // namespace vastolin::gateway
