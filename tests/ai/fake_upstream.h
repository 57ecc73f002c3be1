// A well-behaved fake upstream for provider tests: a real HTTP server on
// 127.0.0.1 at an ephemeral port that answers every method and path through
// one reply function and records each request it saw. Misbehaving upstreams
// (stalls, resets, endless bodies) use net/fake_server.h instead. Also the
// byte sinks the streaming tests relay into.
//
// Thread safety: the reply function runs on the server's connection
// threads; Requests() may be called from any thread. A RecordingWriter is
// written by the relaying thread and read after the send returned.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ai/answer_reader.h"
#include "ai/types.h"
#include "base/error.h"
#include "net/headers.h"
#include "net/mux.h"
#include "net/server.h"

namespace vastolin::ai::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  net::Headers headers;
  std::string body;
};

class FakeUpstream {
 public:
  using Reply = std::function<void(net::ResponseWriter&, const SeenRequest&)>;

  explicit FakeUpstream(Reply reply, net::ServerSettings settings = {}) : reply_(std::move(reply)) {
    EXPECT_FALSE(mux_.Handle("/{rest...}", [this](net::ResponseWriter& w, net::Request& r) {
      SeenRequest seen{r.Method(), r.EscapedPath(), r.Header(), ""};
      auto body = r.ReadBody(size_t{64} << 20);
      if (body) seen.body = std::move(*body);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(seen);
      }
      reply_(w, seen);
    }));
    server_ = std::make_unique<net::Server>(mux_.AsHandler(), std::move(settings));
    EXPECT_FALSE(server_->Listen("127.0.0.1:0"));
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }

  ~FakeUpstream() {
    (void)server_->Shutdown(std::chrono::seconds(5));
    serve_.join();
  }

  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::string URL(std::string_view path = "") const { return fmt::format("http://{}{}", server_->Addr(), path); }

  std::vector<SeenRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Reply reply_;
  net::Mux mux_;
  std::unique_ptr<net::Server> server_;
  std::thread serve_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;  // guarded by mu_
};

// Answers with a status, a content type and a body.
inline void WriteReply(net::ResponseWriter& w, int status, std::string_view contentType, std::string_view body,
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
  if (!contentType.empty()) w.Header().Set("Content-Type", contentType);
  for (const auto& [k, v] : extra) w.Header().Set(k, v);
  w.WriteHeader(status);
  (void)w.Write(body);
}

// Keeps every write as one piece.
class RecordingWriter : public Writer {
 public:
  base::Error Write(std::string_view data) override {
    writes.emplace_back(data);
    steps.emplace_back();
    return base::Error();
  }
  base::Error WriteLine(std::string_view line, const std::shared_ptr<const StreamStep>& step) override {
    writes.emplace_back(line);
    steps.push_back(step);
    return base::Error();
  }
  std::string All() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;
  // The step of each write; null for bytes that came without one.
  std::vector<std::shared_ptr<const StreamStep>> steps;
};

}  // namespace vastolin::ai::testing
