#include "ai/stream.h"

#include <memory>
#include <optional>
#include <utility>

#include "ai/answer.h"
#include "base/text.h"

namespace vastolin::ai {

using namespace internal;

namespace {

// A text-only answer to a tool request, kept while its stream is still
// wholly buffered, in case no later route does better.
struct degradedAnswer {
  Response response;
  std::unique_ptr<streamAttemptWriter> stream;
};

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Tells the observer of ctx, if any, whose bytes are about to go out.
void noteStreamRoute(const base::Context& ctx, const std::string& provider, const std::string& model,
                     const ProviderTier& tier) {
  if (const StreamRouteObserver* on = streamRouteObserverOf(ctx)) (*on)(provider, model, tier);
}

}  // namespace

base::Result<Response> LLMRouter::SendStreamWithChain(const base::Context& ctx, const Request& req, Writer* dst,
                                                      const std::vector<ChainEntry>& chain) {
  if (dst == nullptr) return base::Fail(base::Error::New("stream destination required"));
  // The walk owns the probe ticket of the route admitted last; destroying it
  // on any way out frees a half-open probe that nothing settled.
  auto opened = steps.openWalk(ctx, req, chain, true);
  if (!opened) return base::Fail(opened.error());
  chainWalk& w = opened->walk;
  const routeGate& gate = opened->gate;

  // Declared before everything that writes into it, so it outlives the
  // attempt writers. The relay of each attempt finds it in attemptCtx and
  // releases a held head whose time is up.
  countingWriter out(*dst, streamLimits, base::SystemClock(), req.Calls);
  const base::Context attemptCtx = withHeadHold(ctx, out);
  std::optional<degradedAnswer> degraded;
  const bool wantsTools = gate.wantsTools;
  // Whether a failed attempt of the last route may still be held back: the
  // caller has routes of its own after this walk.
  const bool laterRoutes = laterRoutesOf(ctx);
  std::optional<Request> defaulted;
  const Request& chatReq = asChat(req, defaulted);

  for (size_t i = 0; i < w.order.size(); ++i) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    // Once the client has a byte, the route that sent it is the only one.
    if (out.sent() > 0) break;
    std::optional<gatedRoute> route = steps.gateRoute(ctx, w, i, gate);
    if (!route) continue;
    const std::shared_ptr<Provider>& p = route->provider;
    StreamAware* streamer = route->streamer;
    const std::string& name = route->name;
    const std::string& model = route->model;
    const ProviderTier& tier = route->tier;

    w.dispatching(name, model);
    const bool lastEntry = i + 1 == w.order.size();
    // No route at all comes after this one: its failed attempt is passed on.
    const bool finalRoute = lastEntry && !laterRoutes;
    ProviderResult res;
    std::unique_ptr<streamAttemptWriter> attemptBuf;
    for (int rotations = 0;;) {
      // Every attempt starts on a clean destination.
      out.discard();
      attemptBuf.reset();
      if (!lastEntry || wantsTools) {
        attemptBuf = std::make_unique<streamAttemptWriter>(out, streamLimits.failoverBufferLimit);
      }
      Writer& sink = attemptBuf ? static_cast<Writer&>(*attemptBuf) : static_cast<Writer&>(out);
      res = streamer->SendChatStream(attemptCtx, model, chatReq, sink);
      // The walk judges the answer for the client that asked.
      res.ShownIn = req.Calls;

      const bool capabilityMiss = !blank(res.UnsupportedCapability);
      // A blank answer stays held, so the client never receives it as the
      // answer: while nothing went out the walk can go on; once its head
      // went out, its finish is held back (the counting writer's tail) and
      // the client is told of the failure instead. A filtered one is the
      // answer.
      const bool blankAnswer = isBlankAnswer(res);
      if (attemptBuf && !blankAnswer && out.sent() == 0 && (HasShownCall(res.Answer, req.Calls) || !capabilityMiss) &&
          (!res.Err || finalRoute)) {
        noteStreamRoute(ctx, name, model, tier);
        base::Error err = attemptBuf->commit();
        if (err && !res.Err) {
          // Our own destination failed: nothing of the route.
          res.Err = std::move(err);
          res.Failure = FailureClass::Inconclusive;
        }
      }
      out.settle();
      if (!res.Err && !blankAnswer) (void)out.release();
      if (out.sent() > 0) break;
      if (!failures.rotateForNextSend(*p, model, rotations, res)) break;
    }
    health.RecordUsage(name, res.Answer.Usage);

    const int64_t sent = out.sent();
    if (res.Err && out.destinationFailed()) {
      // The client could not be written to: it went away (perhaps before
      // the departure was marked) or stopped reading. That says nothing
      // about the route, and no other route could reach the client either.
      return base::Fail(res.Err);
    }
    const bool capabilityMiss = !blank(res.UnsupportedCapability);
    if (isBlankAnswer(res)) {
      // Whether or not its head went out. Once it did, no other route may
      // add to the stream: the walk stops at the next entry and ends with
      // the chain's error, which the caller ends the stream with, as after
      // any failure once output began.
      steps.noteEmptyDispatch(w, i, *p, model, res);
      degraded.reset();
      continue;
    }
    if (res.Err && sent > 0) {
      // The client has part of this answer: no other route may add to it.
      if (ctx.Done()) return base::Fail(ctx.Err());
      std::string reason;
      if (FailedFinish(res.Answer.FinishReason)) {
        // The upstream said its generation failed: the route cools as for
        // the same answer buffered, however much of it went out.
        reason = failures.noteFailedAttempt(*p, model, res);
      } else {
        reason = FailureReason(res);
        health.CoolRoute(name, model, midStreamCool, reason);
      }
      w.failed(name, model, reason);
      return base::Fail(
          base::Errorf("{}: {}/{} dropped the stream mid-answer: {}", ErrStreamDropped, name, model, res.Err));
    }
    if (res.Err) {
      degraded.reset();
      if (capabilityMiss) {
        steps.noteCapabilityMiss(w, i, *p, model, res);
        continue;
      }
      if (steps.noteDispatchFailure(ctx, w, i, *p, model, res)) return base::Fail(walkEndingError(res));
      continue;
    }
    if (HasShownCall(res.Answer, req.Calls) || !capabilityMiss) {
      failures.noteAcceptedAnswer(*p);
      w.ticket.reset();
      return responseOf(res, res.Answer.Text, true, name, model, tier, steps.answerCost(*p, res));
    }
    // Text where tools were wanted: kept while its stream is still wholly
    // buffered, so it can be written at the end if nothing better comes.
    steps.noteCapabilityMiss(w, i, *p, model, res);
    if (sent > 0) {
      // Too long to hold: the client has this answer whole already, and no
      // other route may add to it.
      w.ticket.reset();
      return responseOf(res, res.Answer.Text, false, name, model, tier, steps.answerCost(*p, res));
    }
    if (attemptBuf && !attemptBuf->committed()) {
      degraded = degradedAnswer{responseOf(res, res.Answer.Text, false, name, model, tier, steps.answerCost(*p, res)),
                                std::move(attemptBuf)};
    } else {
      degraded.reset();
    }
  }

  if (base::Error err = steps.endWalk(ctx, w, gate, degraded.has_value())) return base::Fail(err);
  noteStreamRoute(ctx, degraded->response.Provider, degraded->response.Model, degraded->response.Tier);
  if (base::Error err = degraded->stream->commit()) return base::Fail(err);
  out.settle();
  if (base::Error err = out.release()) return base::Fail(err);
  return std::move(degraded->response);
}

base::Result<Response> LLMRouter::SendStream(const base::Context& ctx, const Request& req, Writer* dst) {
  if (dst == nullptr) return base::Fail(base::Error::New("stream destination required"));
  if (providers.empty()) return base::Fail(base::Errorf("{}: no providers configured", ErrProviderUnavailable));
  return SendStreamWithChain(ctx, req, dst, resolveChain(req.UseCase));
}

}  // namespace vastolin::ai
