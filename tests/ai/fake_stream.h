// Test doubles for the streamed walk: a scripted provider that writes a
// scripted event stream into the router's writer, and a destination that
// keeps every write with the time it came and the thread that made it,
// safe to read while the walk still writes.
//
// Thread safety: a StreamFakeProvider is called by the walk's task; its
// counters may be read from any thread. A StampedWriter is written by the
// walk's task and read from the test's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/answer_reader.h"
#include "ai/chain_results.h"
#include "ai/fake_provider.h"
#include "ai/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "net/client.h"

namespace vastolin::ai::testing {

// A compact content chunk, as upstreams write them.
inline std::string ContentEvent(std::string_view text) {
  return fmt::format(R"(data: {{"choices":[{{"delta":{{"content":{}}}}}]}})", nlohmann::json(text).dump()) + "\n\n";
}
inline const std::string kRoleEvent =
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n";
inline const std::string kStopEvent = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
inline const std::string kDoneEvent = "data: [DONE]\n\n";
inline std::string ToolCallEvent() {
  return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"f\","
         "\"arguments\":\"{}\"}}]}}]}\n\n";
}

// Writes one scripted event as the relay hands it on: a chunk with the step
// reader reads in it, anything else (a comment, the end marker, a payload
// that does not read) without one.
inline base::Error WriteEvent(Writer& dst, StreamAnswerReader& reader, std::string_view event) {
  if (!event.starts_with("data:")) return dst.Write(event);
  const std::string_view payload = base::TrimSpace(event.substr(5, event.find('\n') - 5));
  if (payload == "[DONE]") return dst.WriteLine(event, nullptr);
  auto step = reader.Read(payload);
  if (!step) return dst.Write(event);
  return dst.WriteLine(event, std::make_shared<const StreamStep>(std::move(*step)));
}

// One scripted attempt: the writes made into the router's writer, then the
// result. A failed write ends the attempt with the writer's error. run,
// when set, replaces the writes.
struct StreamAttempt {
  std::vector<std::string> writes;
  ProviderResult result;
  std::function<ProviderResult(const base::Context&, Writer&)> run;
};

// A successful attempt streaming the given content pieces.
inline StreamAttempt Streams(std::vector<std::string> pieces) {
  StreamAttempt a;
  a.writes.push_back(kRoleEvent);
  std::string text;
  for (auto& p : pieces) {
    a.writes.push_back(ContentEvent(p));
    text += p;
  }
  a.writes.push_back(kStopEvent);
  a.writes.push_back(kDoneEvent);
  a.result = ProviderResult{.Answer = {.Text = text, .Usage = {.PromptTokens = 3, .CompletionTokens = 2}},
                            .HTTPStatus = 200};
  return a;
}

// The class a streamed send gives a failure of status and text: no HTTP
// answer a refused connection (as the client's error gives it), a stream
// that began (2xx) by how it broke (gone silent, ended early, else broken),
// a refusal as ClassOf.
inline FailureClass StreamClassOf(int status, std::string_view text) {
  if (status == 0) return internal::transportClass(net::ErrConnectionRefused);
  if (status >= 200 && status <= 299) {
    if (text.find("idle timeout") != std::string_view::npos) return FailureClass::Timeout;
    if (text.find("ended before") != std::string_view::npos) return FailureClass::StreamIncomplete;
    return FailureClass::ServerError;
  }
  return ClassOf(status, text);
}

// An attempt that writes writes and then fails with status and text.
inline StreamAttempt Breaks(std::vector<std::string> writes, int status, std::string text) {
  StreamAttempt a;
  a.writes = std::move(writes);
  const FailureClass cls = StreamClassOf(status, text);
  a.result = ProviderResult{.HTTPStatus = status, .Err = base::Error::New(std::move(text)), .Failure = cls};
  return a;
}

class StreamFakeProvider : public FakeProvider, public StreamAware, public ToolAware {
 public:
  StreamFakeProvider(std::string name, std::string tier, int64_t keys = 1, bool tools = true)
      : FakeProvider(std::move(name), std::move(tier), keys), tools_(tools) {}

  // Attempts in turn; the last one repeats.
  void ScriptStream(std::vector<StreamAttempt> attempts) {
    std::lock_guard lock(streamMu_);
    attempts_ = std::move(attempts);
  }
  bool SupportsTools() const override { return tools_; }
  int streams() const {
    std::lock_guard lock(streamMu_);
    return streams_;
  }

  ProviderResult SendChatStream(const base::Context& ctx, const std::string& model, const Request&,
                                Writer& dst) override {
    (void)Next(ctx, model);  // counts the send and runs the send hook
    StreamAttempt a = Streams({"ok"});
    {
      std::lock_guard lock(streamMu_);
      ++streams_;
      if (!attempts_.empty()) {
        a = attempts_.front();
        if (attempts_.size() > 1) attempts_.erase(attempts_.begin());
      }
    }
    if (a.run) return a.run(ctx, dst);
    // Each chunk goes on with what the reader read in it, as the relay
    // hands it on: the walk's writers release a held head by the step.
    StreamAnswerReader reader;
    for (const auto& w : a.writes) {
      if (base::Error err = WriteEvent(dst, reader, w)) {
        ProviderResult r = a.result;
        r.Err = err;
        return r;
      }
    }
    return a.result;
  }

 private:
  bool tools_;
  mutable std::mutex streamMu_;
  std::vector<StreamAttempt> attempts_;  // guarded by streamMu_
  int streams_ = 0;                      // guarded by streamMu_
};

// Keeps every write with its arrival time; can refuse writes.
class StampedWriter : public Writer {
 public:
  using Clock = std::chrono::steady_clock;

  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (failWith_) return failWith_;
    writes_.push_back(std::string(data));
    times_.push_back(Clock::now());
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
    return base::Error();
  }

  // From now on every write fails with err.
  void FailWith(base::Error err) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(err);
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& w : writes_) out += w;
    return out;
  }
  // Waits until at least n writes came; false after timeout.
  bool WaitWrites(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return writes_.size() >= n; });
  }
  // The arrival time of write i; call after WaitWrites.
  Clock::time_point TimeOf(size_t i) const {
    std::lock_guard lock(mu_);
    return times_.at(i);
  }
  // The thread that made write i; call after WaitWrites.
  std::thread::id ThreadOf(size_t i) const {
    std::lock_guard lock(mu_);
    return threads_.at(i);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> writes_;  // guarded by mu_
  std::vector<Clock::time_point> times_;
  std::vector<std::thread::id> threads_;
  base::Error failWith_;
};

}  // namespace vastolin::ai::testing
