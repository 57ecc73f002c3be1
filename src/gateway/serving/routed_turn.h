// The routed turn: the road every routed dialect endpoint (chat
// completions, Anthropic messages, Responses) takes from the request body
// to its answer, in this order: read the body (at most 32 MiB), prepare it,
// let the dialect decode it, choose the request's configuration, take the
// acceptance route or plan the chain (or refuse, with its usage row), begin
// the request's accounting, walk the route levels buffered or streamed,
// answer. The dialect supplies only what differs between dialects: decoding
// into the routed request, the buffered reply, the stream transcoder that
// sits between the router and the client's flush writer, the shape of its
// errors and refusals, and, if it has one, its own log line for a failed
// walk.
//
// Output has begun in two senses. The router counts every byte handed to
// the dialect's stream (so it never replays an attempt that gave one); the
// walk asks whether the flush writer behind it has written to the client,
// since a transcoder may hold bytes back and a refusal can still be answered
// while it has not. So the walk may move on after a group whose bytes the
// transcoder took in and held: the stream restarts first.
//
// Thread safety: a turn runs on its request's connection thread and shares
// only the configuration, whose own contract applies. During a streamed
// walk the router writes the dialect's stream from its tasks one write at a
// time, and the walk's timers ask the flush writer whether output began
// (its byte count is atomic); the turn calls the stream's restart only
// between two router calls, and its finish and fail only after the walk
// returned.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/types.h"
#include "base/clock.h"
#include "base/error.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace vastolin::gateway {

struct Config;
struct refusalDetail;
struct shownRefusal;
class servedRoute;

// The largest request body a routed endpoint reads.
inline constexpr size_t kMaxRequestBody = size_t{32} << 20;

inline constexpr std::string_view kBodyUnreadableMessage = "request body is too large or unreadable";
inline constexpr std::string_view kInvalidRequestType = "invalid_request_error";
inline constexpr std::string_view kInvalidJSONMessage = "invalid JSON request";

// The 415 a routed endpoint answers a body in a content coding with: the
// gateway reads bodies as sent, and an encoded one must not be taken for
// JSON that is invalid.
inline constexpr int kUnsupportedCodingStatus = 415;

// The use case of every request a client sends through the gateway.
inline constexpr std::string_view kGatewayUseCase = "vastolin";

// The error type words a dialect with typed errors gives the gateway's own
// failures.
inline constexpr std::string_view kBodyTooLargeType = "request_too_large";
inline constexpr std::string_view kProviderErrorType = "provider_error";
// The category of an answer that no route serves, as a failed walk's
// category names a walk without a usable route.
inline constexpr std::string_view kNoRouteCategory = "provider_unavailable";

// A request as its dialect decoded it for routing.
struct decodedTurn {
  std::string model{};  // the requested model as the client sent it
  bool stream = false;
  bool hasTools = false;
  ai::Request routed{};  // the routed chat form; its use case is set by the turn
};

// The stream of one streamed turn in the client's dialect. The router
// writes the upstream's chat-completions events to it (one attempt at a
// time, over every route level); it writes the client's events to the sink
// it was made over.
class turnStream : public ai::Writer {
 public:
  // After the walk, whatever its outcome: response is the walk's answer,
  // null when the walk failed. A stream that needs a closing event writes
  // it on success and nothing after a failure.
  virtual void finish(const ai::Response* response) = 0;
  // After a successful walk, before finish: takes in what the stream still
  // holds (a last line that came without its end). An error turns the
  // walk's success into its failure.
  virtual base::Error settle() { return {}; }
  // Before the walk moves on to another dispatch group, which it does only
  // while nothing of the stream has reached the client: forgets what the
  // routes tried so far gave it (lines, gathered calls, counts), so that the
  // client sees the serving route's answer alone.
  virtual void restart() {}
  // Ends a stream whose output had begun when the walk failed with err:
  // the dialect's error event, and its log line (requested is the model as
  // logs show it, detail err's message as they may quote it: withheld of
  // the request's secrets by the rule of the client's view).
  virtual void fail(const base::Error& err, std::string_view requested, std::string_view detail) = 0;
};

// What a dialect supplies to the routed turn. One object serves one
// request, so a dialect may keep what decoding found for its reply.
class turnDialect {
 public:
  virtual ~turnDialect() = default;

  // The body kind request preparation is told ("chat", "anthropic", ...).
  virtual std::string_view preparedKind() const = 0;
  // Whether the acceptance route is served in this dialect (when it is
  // not, naming it is refused whatever the request carries).
  virtual bool servesAcceptance() const = 0;

  // Decodes the prepared body into out; on failure writes the answer (a
  // 400 in the dialect's shape) and returns false. cfg is the shared
  // configuration. The body may be consumed.
  virtual bool decode(net::ResponseWriter& w, const Config& cfg, std::string& body, decodedTurn& out) = 0;

  // A failure of the gateway's own: an unreadable body, no route, a walk
  // that failed without a refusal. type is the error type word for a
  // dialect whose errors carry one; category is the failure's category
  // (errorCategory of a failed walk, kNoRouteCategory without a route, the
  // type word of an unreadable body) for a dialect whose errors carry a
  // code; message is safe to show.
  virtual void writeGatewayError(net::ResponseWriter& w, int status, std::string_view type,
                                 std::string_view category, std::string_view message) = 0;
  // No route could take the request (none planned, or no configuration):
  // a gateway error of its own, since its category is also that of a walk
  // whose routes all failed, which a dialect may type apart.
  virtual void writeNoRoute(net::ResponseWriter& w);
  // A walk that ended on a route's refusal of the request itself: 400 with
  // what the upstream said, already withheld and bounded.
  virtual void writeRequestRefused(net::ResponseWriter& w, const shownRefusal& refusal) = 0;
  // A request error with its type word (a credentials refusal, a body in
  // a content coding).
  virtual void writeRequestError(net::ResponseWriter& w, int status, std::string_view type,
                                 std::string_view message) = 0;
  // The acceptance route was named without its key, or in a dialect that
  // does not serve it.
  virtual void writeAcceptanceRefusal(net::ResponseWriter& w) = 0;
  // A model refusal with the status of modelRefusal.
  virtual void writeRefusal(net::ResponseWriter& w, std::string_view code, std::string_view requested,
                            const refusalDetail& detail) = 0;

  // Logs a failed walk (buffered or streamed, before or after output) in
  // the dialect's own line and returns true; false leaves the turn's line
  // before output and the stream's fail after it. detail is the error's
  // message as the line may quote it, withheld as for fail.
  virtual bool logWalkFailure(const base::Error&, std::string_view /*detail*/, base::Duration) { return false; }

  // The buffered reply to a served request: its body, with its content
  // type. The route headers are already set.
  virtual void writeReply(net::ResponseWriter& w, const ai::Response& response) = 0;
  // The stream of a streamed turn, over the client's flush writer sink;
  // sr is the request's served route.
  virtual std::unique_ptr<turnStream> beginStream(ai::Writer& sink, const std::shared_ptr<servedRoute>& sr) = 0;
};

// The message of the 415 for a request whose Content-Encoding names a
// coding other than identity (the first such, quoted); none for a body
// sent as it is.
std::optional<std::string> unsupportedBodyCoding(const net::Request& r);

// Serves one routed request in the given dialect; cfg is the shared
// configuration (none answers that no route serves). A body in a content
// coding is refused before it is read.
void serveRoutedTurn(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Config>& cfg,
                     turnDialect& dialect);

// Logs "request routed requested=... provider=... model=... tier=...
// elapsed=... prompt_tokens=... completion_tokens=..." for a served request.
void logRouteDecision(const Config& cfg, std::string_view requested, base::Duration elapsed,
                      const ai::Response& response);

}  // namespace vastolin::gateway
