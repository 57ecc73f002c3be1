// The health waits of the service commands over the gateway's GET /healthz
// (200 and a JSON object whose "version" is the build version): a version
// read, waiting for exactly one version or for any healthy answer, and the
// tests for a program that answers on the address without being Vastolin.
// Every request has a client time limit of 2 seconds and waits poll every
// 200 ms; a proxy from the environment never answers for these loopback
// addresses. A wait's time limit is measured on the monotonic reading of a
// clock and held at the end of its range, so a limit of any length never
// wraps around into one already past.
//
// Thread safety: the functions keep no state and may run on any thread; a
// waitClock is read by the wait it is handed to.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vastolin::net {
class HTTPClient;
}

namespace vastolin::cmd {

inline constexpr base::Duration kHealthRequestLimit = std::chrono::seconds(2);
inline constexpr base::Duration kHealthPoll = std::chrono::milliseconds(200);
// The most of a /healthz body that is read.
inline constexpr size_t kHealthBodyLimit = 65536;
// The cause of a wait's failure when a stop signal ended it.
extern const base::Error errWaitStopped;

// How a wait reads the time and pauses between its tries: by default the
// system clock's monotonic reading and a real sleep. Tests hand a fake
// clock and a pause that moves it, so that nothing waits for real. Once
// stop has ended (a stop signal), the wait gives up after the try in hand,
// with errWaitStopped.
struct waitClock {
  base::Clock* clock = nullptr;                 // unset: base::SystemClock()
  std::function<void(base::Duration)> pause{};  // unset: a real sleep, cut short by stop
  base::Context stop{};                         // unset: never stops

  base::Duration now() const;
  void sleep(base::Duration d) const;
};

// The client of the health requests.
net::HTTPClient healthClient();

// The "version" of url's answer, empty when it has none; a transport failure
// is returned, a status other than 200 is "HTTP %d".
base::Result<std::string> healthzVersion(const net::HTTPClient& client, const std::string& url,
                                         const base::Context& ctx = base::Context::Background());

// Until url answers with version want byte for byte, or timeout has passed:
// then "%s is not Vastolin %s within %s: %s" with the last try's note; or
// until time's stop: then "%s: " and errWaitStopped. So for waitHealthy.
base::Error waitVastolin(const std::string& url, const std::string& want, base::Duration timeout,
                         const waitClock& time = {});

// Until url answers 200, or timeout has passed: then "%s did not answer
// healthz within %s: %s" with the last try's note.
base::Error waitHealthy(const std::string& url, base::Duration timeout, const waitClock& time = {});

// Fails only when url answers 200 without a version: another program holds
// the address.
base::Error refuseForeignHolder(const std::string& url);

// Whether url answers at all, with any status, without a non-empty version.
bool answeredByAnother(const std::string& url);

}  // namespace vastolin::cmd
