// The built vastolin executable serving a temporary machine home for the
// fault tests: an ai.yaml written from a list of upstream entries, the
// serve command started as a child on a free loopback port with the usual
// soft limit of open files, its client key, raw HTTP exchanges with it
// (exact bytes out, bounded reads back), and the rows of its usage ledger
// as JSON.
//
// Thread safety: start and stop belong to the test's main thread; once
// started, exchange, chat, ledgerRows, logText and healthy may be called from
// any number of threads at once (each exchange has a connection of its own).
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "cmd/child_process.h"
#include "net/raw_client.h"

namespace vastolin::fault {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Start-up of an instrumented build on a loaded machine takes seconds; the
// limit only bounds a child that never becomes ready.
inline constexpr auto kGatewayStartLimit = 90s;

// The soft limit of open files every gateway starts with, whatever the
// test's own: the usual one of a login session. The gateway must raise it
// itself.
inline constexpr rlim_t kGatewayFileLimit = 1024;

// Lifts the test's own soft limit of open files to the hard one: hundreds
// of concurrent connections need a socket each on this side too.
inline void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

inline size_t openFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return static_cast<size_t>(lim.rlim_cur);
}

// One provider entry of ai.yaml. Every entry offers `model`; its model list
// is fetched from modelsURL (a refusing URL keeps the catalog from
// replacing the declared model with what the upstream lists).
struct upstreamEntry {
  std::string name;
  std::string baseURL;
  std::string model;
  int priority = 0;
  int requestTimeoutSec = 0;  // 0: the gateway's default
  int streamIdleSec = 0;      // 0: the gateway's default
  std::string modelsURL{};
};

// One HTTP exchange as the client saw it.
struct exchangeResult {
  bool answered = false;  // a whole reply arrived within the limit
  net::servertest::RawResponse reply{};
  Millis took{0};
};

// The data payloads of an event stream, in order ("data:" stripped, trimmed).
inline std::vector<std::string> eventPayloads(std::string_view body) {
  std::vector<std::string> out;
  for (const std::string& line : base::Split(body, "\n")) {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.starts_with("data:")) continue;
    out.emplace_back(base::TrimSpace(l.substr(5)));
  }
  return out;
}

// The last data payload of an event stream; "" when it has none.
inline std::string lastEvent(std::string_view body) {
  auto events = eventPayloads(body);
  return events.empty() ? std::string() : events.back();
}

// The text a chat reply carries: the message content of a buffered reply,
// the joined delta contents of a streamed one.
inline std::string replyContent(std::string_view body, bool stream) {
  if (!stream) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    const auto* content = &doc["choices"][0]["message"]["content"];
    return content->is_string() ? content->get<std::string>() : std::string();
  }
  std::string out;
  for (const std::string& p : eventPayloads(body)) {
    auto ev = nlohmann::json::parse(p, nullptr, false);
    if (ev.is_discarded() || !ev.is_object() || !ev.contains("choices")) continue;
    const auto& delta = ev["choices"][0]["delta"];
    if (delta.is_object() && delta.contains("content") && delta["content"].is_string())
      out += delta["content"].get<std::string>();
  }
  return out;
}

inline std::string chatBody(std::string_view model, bool stream, std::string_view extra = "") {
  return fmt::format(R"({{"model":"vastolin/{}","messages":[{{"role":"user","content":"say something"}}],"stream":{}{}}})",
                     model, stream ? "true" : "false", extra);
}

class faultGateway {
 public:
  faultGateway() = default;
  faultGateway(const faultGateway&) = delete;
  faultGateway& operator=(const faultGateway&) = delete;

  const std::string& home() const { return home_; }
  const std::string& addr() const { return addr_; }
  const std::string& key() const { return key_; }
  // Where the child keeps the key of its credential cache: in the test's
  // own folder, never the user's.
  std::string credentialKeyPath() const { return dir_.Join("config/vastolin/credential-cache.key"); }
  cmd::testutil::Child* child() { return child_.get(); }

  // The interval of the route health loop that start writes: -1, the
  // default here, keeps the loop off, since its probes would reach the
  // upstreams and the ledger beside the requests that most tests count.
  int healthProbeIntervalSec = -1;

  // Writes ai.yaml (top-level settings, then the entries) and starts serve;
  // true once the log says it is ready. A port taken in the meantime by
  // someone else is retried on another one.
  bool start(const std::vector<upstreamEntry>& entries, const std::string& top = "") {
    if (base::MkdirAll(home_, 0700)) return false;
    std::string yaml = fmt::format("health_probe_interval_sec: {}\n", healthProbeIntervalSec) + top + "providers:\n";
    for (const upstreamEntry& e : entries) {
      yaml += fmt::format("  - name: {}\n    base_url: {}\n    model: {}\n    tier: cheap\n    priority: {}\n"
                          "    enabled: true\n",
                          e.name, e.baseURL, e.model, e.priority);
      if (e.requestTimeoutSec > 0) yaml += fmt::format("    request_timeout_sec: {}\n", e.requestTimeoutSec);
      if (e.streamIdleSec > 0) yaml += fmt::format("    stream_idle_timeout_sec: {}\n", e.streamIdleSec);
      if (!e.modelsURL.empty()) yaml += fmt::format("    models_url: {}\n", e.modelsURL);
    }
    if (base::WriteFileAtomic(home_ + "/ai.yaml", yaml, 0600)) return false;
    return launch();
  }

  // Starts serve again on the same home (after stop or kill), on a new
  // port; true once this start's "ready" line is in the log.
  bool launch() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      addr_ = fmt::format("127.0.0.1:{}", cmd::testutil::freeLoopbackPort());
      auto env = cmd::testutil::childEnvironment(
          {{"VASTOLIN_HOME", home_}, {"HOME", dir_.path()}, {"XDG_CONFIG_HOME", dir_.Join("config")}});
      child_.reset();  // a child still running is killed first
      child_ = std::make_unique<cmd::testutil::Child>(VASTOLIN_EXE, std::vector<std::string>{"serve", "--listen", addr_},
                                                      env, dir_.path(), fmt::format("serve{}", launches_++),
                                                      kGatewayFileLimit);
      const auto deadline = SteadyClock::now() + kGatewayStartLimit;
      const std::string ready = fmt::format("ready addr=http://{}", addr_);
      while (SteadyClock::now() < deadline) {
        // This child's own standard error carries the log lines of this
        // start only.
        if (child_->err().find(ready) != std::string::npos) {
          auto k = base::ReadFile(home_ + "/gateway.agent.key", 4096);
          if (!k) return false;
          key_ = std::string(base::TrimSpace(*k));
          return !key_.empty();
        }
        if (child_->wait(0ms)) break;  // ended before it was ready
        std::this_thread::sleep_for(50ms);
      }
      if (!child_->wait(0ms)) return false;  // hung in start-up
      if (child_->err().find("listen " + addr_) == std::string::npos) return false;
    }
    return false;
  }

  // Stops the child with a terminate signal; its exit code, or nullopt when
  // it did not end in time. The default bounds a hang only: a gateway that
  // held thousands of connections, and its leak check at exit, may take
  // minutes to end on a loaded machine.
  std::optional<int> stop(Millis limit = 180s) {
    if (!child_) return std::nullopt;
    child_->signal(SIGTERM);
    return child_->wait(limit);
  }

  // Ends the child with SIGKILL: no clean-up of any kind runs.
  void kill() {
    if (!child_) return;
    child_->signal(SIGKILL);
    child_->wait(60s);
  }

  // The child still runs.
  bool running() { return child_ && !child_->wait(0ms); }

  // The end of a test that started the child: it must still run, stop on a
  // terminate signal and exit 0 (a sanitizer report or a leak fails it).
  void expectCleanStop() {
    if (!child_) return;
    EXPECT_TRUE(running()) << "the gateway died:\n" << child_->err();
    auto code = stop();
    ASSERT_TRUE(code.has_value()) << "the gateway did not stop on terminate";
    EXPECT_EQ(*code, 0) << child_->err();
  }

  std::string logText() const { return cmd::testutil::readWhole(home_ + "/vastolin.log"); }

  // Sends request as it is on a connection of its own and reads one reply.
  exchangeResult exchange(std::string_view request, Millis limit = 60s) const {
    exchangeResult out;
    const auto start = SteadyClock::now();
    net::servertest::RawClient c(addr_);
    if (c.Connected() && c.Send(request)) {
      if (auto r = c.ReadResponse(limit)) {
        out.answered = true;
        out.reply = std::move(*r);
      }
    }
    out.took = std::chrono::duration_cast<Millis>(SteadyClock::now() - start);
    return out;
  }

  // The head of an authenticated POST with a body of length bytes.
  std::string postHead(std::string_view path, size_t length, std::string_view contentType = "application/json") const {
    return fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: {}\r\n"
                       "Content-Length: {}\r\nConnection: close\r\n\r\n",
                       path, addr_, key_, contentType, length);
  }

  exchangeResult chat(std::string_view body, Millis limit = 60s) const {
    return exchange(postHead("/v1/chat/completions", body.size()) + std::string(body), limit);
  }

  // "GET /healthz" answers 200.
  bool healthy(Millis limit = 20s) const {
    auto r = exchange(fmt::format("GET /healthz HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", addr_), limit);
    return r.answered && r.reply.status == 200;
  }

  // Every row of the active ledger file; a line that is not a JSON object
  // fails the test.
  std::vector<nlohmann::json> ledgerRows() const {
    std::vector<nlohmann::json> rows;
    const std::string text = cmd::testutil::readWhole(home_ + "/usage/usage.jsonl");
    for (const std::string& line : base::Split(text, "\n")) {
      if (line.empty()) continue;
      auto row = nlohmann::json::parse(line, nullptr, false);
      EXPECT_TRUE(row.is_object()) << "ledger line is not a JSON object: " << line;
      if (row.is_object()) rows.push_back(std::move(row));
    }
    return rows;
  }

  // The rows of one client request, by its request id.
  std::vector<nlohmann::json> rowsOf(std::string_view requestID) const {
    std::vector<nlohmann::json> out;
    for (auto& row : ledgerRows())
      if (row.value("request_id", "") == requestID) out.push_back(std::move(row));
    return out;
  }

 private:
  vastolin::testing::TempDir dir_;
  std::string home_ = dir_.Join("home");
  std::string addr_;
  std::string key_;
  std::unique_ptr<cmd::testutil::Child> child_;
  int launches_ = 0;
};

// Polls cond every 20 ms until it holds or limit passes.
template <class F>
bool eventually(F cond, Millis limit = 20s) {
  const auto deadline = SteadyClock::now() + limit;
  while (!cond()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace vastolin::fault
