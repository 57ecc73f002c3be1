// The reply headers of a routed request, which name the route that really
// served it, and the writers every streamed reply goes through on its way
// to the connection:
//
//   router -> flushWriter -> deadlineWriter -> servedWriter -> reply
//
// flushWriter flushes once per event (at the blank line that ends it) and
// counts the bytes, which is the level walk's test of whether output has
// begun; deadlineWriter gives each
// write a fresh write deadline, so a client that stops reading ends the
// stream while a long stream that keeps flowing has no overall limit;
// servedWriter stamps the route headers from the served route at the first
// status, write or flush, whichever comes first.
//
// Thread safety: the writers hold no lock. The router writes a stream from
// one attempt at a time and the handler writes its end only after the walk
// returned, so there is one writer at a time; only flushWriter's byte count
// is atomic, since the walk reads it from its timers' tasks while the router
// writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ai/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/accounting/request_accounting.h"
#include "gateway/accounting/served.h"
#include "net/headers.h"
#include "net/response_writer.h"

namespace vastolin::gateway {

inline constexpr std::string_view kProviderHeader = "X-Vastolin-Provider";
inline constexpr std::string_view kModelHeader = "X-Vastolin-Model";
inline constexpr std::string_view kTierHeader = "X-Vastolin-Tier";
inline constexpr std::string_view kRequestedModelHeader = "X-Vastolin-Requested-Model";
inline constexpr std::string_view kLatencyHeader = "X-Vastolin-Latency-Ms";
inline constexpr std::string_view kDegradedHeader = "X-Vastolin-Degraded";

// The write deadline each streamed write gets, from the moment it starts.
inline constexpr base::Duration kStreamWriteTimeout = std::chrono::seconds(30);

// A text fit for a reply header value: CR, LF and every other control
// character but the tab become a blank, so a value taken from a request can
// neither end the header line nor be refused by the writer.
std::string headerText(std::string_view value);

// The route headers: provider and upstream model (also when empty), the
// shown tier (shownTier), and the trimmed requested model when not blank.
void setServedHeaders(net::Headers& headers, std::string_view requested, std::string_view provider,
                      std::string_view model, std::string_view tier);

// X-Vastolin-Degraded from the served route (may be null) when it reports
// a degraded answer.
void setDegradedHeader(net::Headers& headers, const servedRoute* sr);

// The headers of a buffered routed reply: the route of the response, the
// whole milliseconds elapsed since the handler started (fraction dropped),
// and the usage header with the bytes preparation saved and the response's
// cached and cache-creation tokens.
void setRouteHeaders(net::ResponseWriter& w, std::string_view requested, const PrepareResult& prepare,
                     base::Duration elapsed, const ai::Response& response);

// The reply writer of a streamed request. Its header map is the wrapped
// writer's; the route headers are stamped once, at the first WriteHeader,
// Write or Flush, from the route the router is trying at that moment (the
// router holds back an attempt's first bytes until it commits to it, so
// that is the serving route). The usage header goes only on a 200.
class servedWriter final : public net::ResponseWriter {
 public:
  servedWriter(net::ResponseWriter& w, std::shared_ptr<servedRoute> sr, std::string requested,
               PrepareResult prepare);
  servedWriter(const servedWriter&) = delete;
  servedWriter& operator=(const servedWriter&) = delete;

  // Stamps the headers for a reply of this status; only the first call
  // does anything.
  void apply(int status);
  bool applied() const { return applied_; }

  net::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view data) override;
  base::Error Flush() override;
  // The write deadline is the connection's: passed to the wrapped writer.
  void SetWriteDeadline(base::Time t) override { w_.SetWriteDeadline(t); }
  bool WroteHeader() const override { return w_.WroteHeader(); }
  int Status() const override { return w_.Status(); }
  std::int64_t Written() const override { return w_.Written(); }

  net::ResponseWriter& Unwrap() { return w_; }

 private:
  net::ResponseWriter& w_;
  std::shared_ptr<servedRoute> sr_;
  std::string requested_;
  PrepareResult prepare_;
  bool applied_ = false;
};

// Gives each write a fresh write deadline, perWrite from its start, on the
// reply writer w, then writes to w. now is the clock (the system's when
// empty).
class deadlineWriter final : public ai::Writer {
 public:
  explicit deadlineWriter(net::ResponseWriter& w, base::Duration perWrite = kStreamWriteTimeout,
                          base::NowFunc now = {});
  base::Error Write(std::string_view data) override;

 private:
  net::ResponseWriter& w_;
  base::Duration perWrite_;
  base::NowFunc now_;
};

// Writes to dst, counts the bytes dst accepted, and flushes the reply once
// per event: after a write that ends an event (the blank line after its
// lines), so the lines of one event leave together in one send and every
// complete event leaves at once, never held for the next. A write that
// ends a line inside an event waits for the rest of it, and an empty line
// between events for the next one; any other write (one that stops inside
// a line, or fails) is flushed at once. The result is the write's error,
// else the flush's: bytes that cannot reach the client within their
// deadline fail the write that carried them, so the stream ends there.
class flushWriter final : public ai::Writer {
 public:
  // reply may be null: nothing to flush.
  flushWriter(ai::Writer& dst, net::ResponseWriter* reply)
      : dst_(dst), reply_(reply), n_(std::make_shared<std::atomic<int64_t>>(0)) {}
  base::Error Write(std::string_view data) override;
  // Flushes what waits for the end of its event: the stream has ended (or
  // paused) there. Nothing to do when every write was flushed.
  base::Error flushHeld();
  // Output has begun: at least one byte was written. Safe from any thread.
  bool wrote() const { return n_->load() > 0; }
  int64_t written() const { return n_->load(); }
  // wrote() as a test that stays valid after the writer is gone (the walk's
  // timers may ask it after the handler returned).
  std::function<bool()> began() const {
    return [n = n_] { return n->load() > 0; };
  }

 private:
  ai::Writer& dst_;
  net::ResponseWriter* reply_;
  std::shared_ptr<std::atomic<int64_t>> n_;
  // Where the stream written so far stands: the open line holds only
  // carriage returns so far; non-blank lines came since the last event
  // ended.
  bool lineBlank_ = true;
  bool eventOpen_ = false;
  bool held_ = false;  // written bytes wait for the end of their event
};

// A streamed reply: its context, carrying the served route (and the
// cooldown bypass when the request names a model), and its writers. The
// router writes into sink; a refusal or error before any output goes to
// writer, which stamps the same headers. The writers refer to each other and
// to the reply, so they live as long as the handler call.
struct servedStream {
  base::Context ctx;
  std::unique_ptr<servedWriter> writer;
  std::unique_ptr<deadlineWriter> deadline;  // over writer
  std::unique_ptr<flushWriter> sink;         // over deadline, flushing writer
};

// Begins a streamed reply on w: sets the event-stream headers, takes the
// preparation sizes from the request's accounting record in ctx (none: both
// 0), puts sr into the stream's context with withServedRouteFor and the
// router's stream-route observer (which sets sr to the route of bytes let
// through after their attempt returned), and builds the writers with
// perWrite as each write's deadline.
servedStream beginServedStream(const base::Context& ctx, net::ResponseWriter& w, std::shared_ptr<servedRoute> sr,
                               std::string_view requested, base::Duration perWrite = kStreamWriteTimeout);

}  // namespace vastolin::gateway
