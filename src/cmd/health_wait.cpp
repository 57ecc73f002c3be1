/*
 * Asks a gateway's /healthz over HTTP and turns the answers into verdicts. All requests go through
 * healthGet, and the version checks read the body with versionOfBody. The two waits hand pollUntil
 * a single try that either succeeds or leaves a note, and the note of the last failed try ends up
 * in the timeout error. Time, pauses and the stop signal come in through waitClock. The two tests
 * for a foreign service make one request each, without polling.
 */
#include "cmd/health_wait.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/time_format.h"
#include "net/client.h"

namespace vastolin::cmd {

using base::Error;

namespace {

base::Result<net::ClientResponse> healthGet(const net::HTTPClient& client, const std::string& url,
                                            const base::Context& ctx = base::Context::Background()) {
  net::ClientRequest req;
  req.url = url;
  req.timeout = kHealthRequestLimit;
  return client.Do(ctx, req);
}

// The version member of at most kHealthBodyLimit bytes of the body, which is
// closed; empty when the body is no JSON object or has no text version.
std::string versionOfBody(net::ResponseBody& body) {
  // Each read asks only for what is left of the limit. A body cut off at 65536 bytes in the middle
  // of its object no longer parses, so it counts as having no version.
  std::string text;
  while (text.size() < kHealthBodyLimit) {
    auto chunk = body.Read(kHealthBodyLimit - text.size());
    if (!chunk || chunk->empty()) break;
    text += *chunk;
  }
  body.Close();
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find("version");
  if (it == doc->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Runs one try at a time until it succeeds, limit has passed since the
// first or the wait is stopped; kHealthPoll between tries. The note of the
// last failed try.
template <class Try>
std::optional<std::string> pollUntil(const waitClock& time, base::Duration limit, Try tryOnce) {
  const base::Duration deadline = base::DeadlineAfter(time.now(), limit);
  std::string note;
  for (;;) {
    // The try comes before the time check, so even a zero limit gets one try. With a limit of 1 s,
    // tries that fail at once and a clock moved only by the pauses, tries run at 0, 200, 400, 600,
    // 800 and 1000 ms, and the sixth gives up. A slow last try can overrun the limit.
    if (tryOnce(note)) return std::nullopt;
    if (time.now() >= deadline || time.stop.Done()) return note;
    time.sleep(kHealthPoll);
  }
}

// Passes errWaitStopped itself, not its text, because installBinary tests for it with Is.
Error waitStopped(const std::string& url) { return base::Errorf("{}: {}", url, errWaitStopped); }

}  // namespace

const Error errWaitStopped = Error::New("the wait was stopped by a signal");

base::Duration waitClock::now() const { return (clock != nullptr ? *clock : base::SystemClock()).Monotonic(); }

void waitClock::sleep(base::Duration d) const {
  if (pause)
    pause(d);
  else
    (void)base::SleepContext(stop, d);
}

net::HTTPClient healthClient() {
  net::ClientOptions options;
  options.proxy = "";
  options.connect_timeout = kHealthRequestLimit;
  return net::HTTPClient(options);
}

// An empty string is a success that means "answered without a version", which callers must keep
// apart from a failure.
base::Result<std::string> healthzVersion(const net::HTTPClient& client, const std::string& url,
                                         const base::Context& ctx) {
  auto resp = healthGet(client, url, ctx);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    resp->body->Close();
    return base::Fail(Error::New(fmt::format("HTTP {}", resp->status)));
  }
  return versionOfBody(*resp->body);
}

Error waitVastolin(const std::string& url, const std::string& want, base::Duration timeout, const waitClock& time) {
  const net::HTTPClient client = healthClient();
  auto failed = pollUntil(time, timeout, [&](std::string& note) {
    auto version = healthzVersion(client, url, time.stop);
    if (!version)
      note = version.error().Message();
    else if (version->empty())
      note = "the answer carries no Vastolin version: another service holds this address";
    else if (*version == want)
      return true;
    else
      note = fmt::format("Vastolin {} answers, not the installed {}", *version, want);
    return false;
  });
  if (!failed) return {};
  // Looked at only after a failure, so a last try that succeeds counts even when the stop came
  // during it.
  if (time.stop.Done()) return waitStopped(url);
  return Error::New(fmt::format("{} is not Vastolin {} within {}: {}", url, want, base::FormatDuration(timeout), *failed));
}

Error waitHealthy(const std::string& url, base::Duration timeout, const waitClock& time) {
  const net::HTTPClient client = healthClient();
  auto failed = pollUntil(time, timeout, [&](std::string& note) {
    auto resp = healthGet(client, url, time.stop);
    if (!resp) {
      note = resp.error().Message();
      return false;
    }
    resp->body->Close();
    if (resp->status == 200) return true;
    note = fmt::format("HTTP {}", resp->status);
    return false;
  });
  if (!failed) return {};
  if (time.stop.Done()) return waitStopped(url);
  return Error::New(fmt::format("{} did not answer healthz within {}: {}", url, base::FormatDuration(timeout), *failed));
}

Error refuseForeignHolder(const std::string& url) {
  auto version = healthzVersion(healthClient(), url);
  // A refused connection, a status other than 200 and a running Vastolin of whatever version all
  // pass, so an upgrade over a live service is not refused.
  if (!version || !version->empty()) return {};
  return Error::New(fmt::format(
      "{} is answered by a service that is not Vastolin; free the address or change gateway_addr before installing",
      url));
}

bool answeredByAnother(const std::string& url) {
  // Unlike refuseForeignHolder, this reads the body at every status: a 404 with an HTML page gives
  // true here but passes there.
  auto resp = healthGet(healthClient(), url);
  if (!resp) return false;
  return versionOfBody(*resp->body).empty();
}

}  // namespace vastolin::cmd
