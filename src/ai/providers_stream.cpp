// The streamed side of the OpenAI-compatible upstream client. One attempt
// posts the request with streaming on and relays the upstream's event
// stream into the caller's writer line by line, byte for byte, each line
// handed over before the next is read. While relaying it reads every data
// line ("data:" in the first column) to learn the answer text, the tool
// calls, the token counts and whether the answer finished; "event:", "id:",
// comment and blank lines pass through uninterpreted. The attempt ends at
// the "[DONE]" marker, at the end of the body, or when the idle watchdog
// cancels it; and once the answer has finished, at the usage chunk the
// request asked for or at the idle limit after the finish, whatever the
// upstream sends meanwhile (keep-alive comments after the answer must not
// hold the client's stream open), or when the walk's hold of what follows
// a finish is full (ErrHoldFull, stream_hold.h). An upstream that answers
// with a plain completion is turned into a short event stream of the same
// meaning. While the walk holds back
// the head of the stream (stream_attempt.h), no read waits longer than the
// hold has left, and the relay releases the head when that is up.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/answer_reader.h"
#include "ai/model.h"
#include "ai/providers.h"
#include "ai/providers_internal.h"
#include "ai/stream_attempt.h"
#include "ai/stream_hold.h"
#include "ai/stream_idle.h"
#include "ai/token_count.h"
#include "ai/upstream_failure.h"
#include "ai/usage_reading.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "net/event_stream.h"

namespace vastolin::ai {

// The provider is the one user of its building blocks.
using namespace internal;

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

// Reads the answer body and tells the watchdog whenever bytes came.
// Writes to the destination never count: a destination that blocks does
// not keep the upstream alive. While the walk holds back the head of the
// stream (hold, may be null), each read waits at most for the time the
// hold has left, and the head goes out once that is up.
class streamProgressReader {
 public:
  streamProgressReader(net::ResponseBody& body, StreamIdleGuard& guard, countingWriter* hold)
      : body_(body), guard_(guard), hold_(hold) {}
  // Waits at most within when given (then net::ErrReadIdleTimeout, at once
  // for none left).
  base::Result<std::string> Read(size_t max, std::optional<base::Duration> within = std::nullopt) {
    const auto until = within ? std::optional(std::chrono::steady_clock::now() + *within) : std::nullopt;
    for (;;) {
      std::optional<base::Duration> left = holdLeft();
      bool bounded = false;  // the wait is within's rest, not the hold's
      if (until) {
        const auto rest = std::chrono::duration_cast<base::Duration>(*until - std::chrono::steady_clock::now());
        if (rest <= base::Duration::zero()) return base::Fail(net::ErrReadIdleTimeout);
        if (!left || rest <= *left) {
          left = rest;
          bounded = true;
        }
      }
      auto r = body_.Read(max, left);
      // The hold's time ran out first; it is released before the next read.
      if (!r && left && !bounded && r.error().Is(net::ErrReadIdleTimeout)) continue;
      if (r && !r->empty() && !answerFinished_) guard_.Progress();
      return r;
    }
  }
  // From now on nothing the upstream sends counts as life: the idle limit
  // runs from the last progress before the answer finished.
  void answerFinished() { answerFinished_ = true; }
  // The upstream said its generation failed: the reads that wait for its
  // counts neither wait on the hold nor release it, so that what it holds
  // stays for the walk to fail over from.
  void answerFailed() {
    answerFinished_ = true;
    hold_ = nullptr;
  }

 private:
  std::optional<base::Duration> holdLeft() {
    if (hold_ == nullptr) return std::nullopt;
    std::optional<base::Duration> left = hold_->holdLeft();
    if (left && *left <= base::Duration::zero()) {
      hold_->releaseIfDue();
      left = hold_->holdLeft();
    }
    return left;
  }

  net::ResponseBody& body_;
  StreamIdleGuard& guard_;
  countingWriter* hold_;
  bool answerFinished_ = false;
};

// What a relay needs of its provider and attempt.
struct relayInfo {
  const std::string& name;
  const OpenAICompatProvider& provider;
  int status;
  std::chrono::steady_clock::time_point start;
  const std::vector<std::string>& offered;  // the request's function names
  std::string_view model;                   // the model asked of the upstream
  // An upstream text as an error text may quote it.
  std::function<std::string(std::string_view)> quote;
};

// One data line of a chunk the gateway writes itself, read by the stream's
// reader like any upstream chunk and handed on with its step, then the
// blank line that ends its event. The line says shown when given (the
// step's chunk then), the chunk read otherwise.
base::Error writeChunk(Writer& dst, StreamAnswerReader& reader, ordered_json chunk,
                       std::optional<ordered_json> shown = std::nullopt) {
  auto step = reader.ReadChunk(std::make_shared<const ordered_json>(std::move(chunk)));
  if (!step) return step.error();
  if (shown) step->Chunk = std::make_shared<const ordered_json>(std::move(*shown));
  auto text = base::WriteJSON(*step->Chunk);
  if (!text) return text.error();
  if (base::Error err = dst.WriteLine("data: " + *text + "\n", std::make_shared<const StreamStep>(std::move(*step))))
    return err;
  return dst.Write("\n");
}

// The members every chunk of a completion's stream carries before its
// choices, as an upstream's own chunks do: the completion's id, created and
// model, a fresh id, now and the model asked for where it gave none.
ordered_json completionSSEHead(const ordered_json& completion, std::string_view asked) {
  const ordered_json* id = nullptr;
  const ordered_json* created = nullptr;
  const ordered_json* model = nullptr;
  if (auto top = base::OrderedObjectReader::Of(completion, "completion")) {
    id = top->Find("id");
    created = top->Find("created");
    model = top->Find("model");
  }
  const auto givenText = [](const ordered_json* v) {
    return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty();
  };
  ordered_json head = ordered_json::object();
  // The tail is as random as a minted call id's.
  head["id"] = givenText(id) ? id->get<std::string>() : "chatcmpl-" + MintCallTail();
  head["object"] = "chat.completion.chunk";
  if (created != nullptr && (created->is_number_integer() || created->is_number_unsigned()))
    head["created"] = *created;
  else
    head["created"] = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  head["model"] = givenText(model) ? model->get<std::string>() : asked;
  return head;
}

// A chunk of the completion's stream: its head, then choice as the first
// choice, then usage when there is one.
ordered_json completionSSEChunk(const ordered_json& head, ordered_json choice, std::optional<ordered_json> usage = {}) {
  ordered_json chunk = head;
  chunk["choices"] = ordered_json::array({std::move(choice)});
  if (usage) chunk["usage"] = std::move(*usage);
  return chunk;
}

ordered_json completionSSEDelta(ordered_json delta) {
  return {{"delta", std::move(delta)}, {"finish_reason", nullptr}, {"index", 0}};
}

// The completion as a stream would have carried it: its reasoning members,
// its text, its refusal, its annotations, each tool call as one whole fragment at its index,
// then the finish, in the words a buffered chat answer gives
// (ChatFinishReason), with the counts and the sources; every chunk under
// head. A call is
// read as the completion gave it, so that every dialect's stream sees what
// its buffered reply sees, and its line shows it as the buffered chat reply
// does (ChatCallJSON: its arguments "{}" when it gave none), but for the id
// of a call that came without one, which the chat stream shows as the
// stream's reader minted it.
base::Error writeCompletionAsSSE(Writer& dst, StreamAnswerReader& reader, const Answer& c, const ordered_json& head) {
  const auto writeDelta = [&](ordered_json delta) {
    return writeChunk(dst, reader, completionSSEChunk(head, completionSSEDelta(std::move(delta))));
  };
  if (!c.Reasoning.empty()) {
    ordered_json delta = ordered_json::object();
    for (const auto& [name, value] : c.Reasoning) delta[name] = value;
    if (base::Error err = writeDelta(std::move(delta))) return err;
  }
  if (!c.Text.empty()) {
    if (base::Error err = writeDelta({{"content", c.Text}})) return err;
  }
  if (!c.Refusal.empty()) {
    if (base::Error err = writeDelta({{"refusal", c.Refusal}})) return err;
  }
  if (c.Annotations) {
    if (base::Error err = writeDelta({{"annotations", *c.Annotations}})) return err;
  }
  int64_t index = 0;
  for (const AnswerCall& call : c.Calls) {
    ordered_json given = {{"index", index}};
    for (const auto& [key, value] : call.Given.items())
      if (key != "index") given[key] = value;
    ordered_json shown = {{"index", index}};
    const ordered_json chat = ChatCallJSON(call);
    for (const auto& [key, value] : chat.items())
      if (key != "index" && (key != "id" || !call.ID.empty())) shown[key] = value;
    ++index;
    const auto chunkOf = [&](ordered_json fragment) {
      return completionSSEChunk(head, completionSSEDelta({{"tool_calls", ordered_json::array({std::move(fragment)})}}));
    };
    if (base::Error err = writeChunk(dst, reader, chunkOf(std::move(given)), chunkOf(std::move(shown)))) return err;
  }
  ordered_json finish = {{"delta", ordered_json::object()}, {"finish_reason", ChatFinishReason(c)}, {"index", 0}};
  // The details go on as the completion gave them, in its order, as an
  // upstream's own stream carries them in its usage chunk.
  ordered_json usage = {{"completion_tokens", c.Usage.CompletionTokens}};
  if (c.Usage.CompletionDetails) usage["completion_tokens_details"] = *c.Usage.CompletionDetails;
  usage["prompt_tokens"] = c.Usage.PromptTokens;
  if (c.Usage.PromptDetails) usage["prompt_tokens_details"] = *c.Usage.PromptDetails;
  usage["total_tokens"] = TotalTokens(c.Usage);
  ordered_json last = completionSSEChunk(head, std::move(finish), std::move(usage));
  // The sources go on the last chunk, where a search model's stream has
  // them whole.
  for (const auto& [name, value] : c.Sources) last[name] = value;
  if (base::Error err = writeChunk(dst, reader, std::move(last))) return err;
  return dst.Write(kDoneEvent);
}

// A 2xx answer that is not an event stream: read it as a completion and
// write it as the events a stream of the same answer would have carried.
// The answer is the one those events read as, so the stream's writers and
// the result show the same calls under the same ids; the completion's
// reasoning, log probabilities, annotations and sources, which a stream's
// reader does not keep, come with it.
ProviderResult streamAsCompletion(const relayInfo& info, streamProgressReader& reader, StreamIdleGuard& guard,
                                  Writer& dst) {
  ProviderResult res;
  res.HTTPStatus = info.status;
  std::string body;
  while (body.size() < plainCompletionBodyBytes) {
    auto r = reader.Read(std::min<size_t>(64 << 10, plainCompletionBodyBytes - body.size()));
    if (!r) {
      // An expiry shows as the cancellation it caused; say what it was.
      res.Failure = guard.TimedOut() ? FailureClass::Timeout : bodyReadClass(r.error());
      base::Error cause = guard.TimedOut() ? base::Errorf("{}: {}", ErrStreamIdleTimeout, info.name) : r.error();
      res.Err = base::Errorf("{}: {}: {}", ErrProviderUnavailable, info.name, cause);
      return res;
    }
    if (r->empty()) break;
    body += *r;
  }
  auto doc = base::ParseOrderedJSON(body);
  auto c = doc ? ReadDecodedCompletion(*doc) : base::Result<Answer>(base::Fail(doc.error()));
  if (mayBeErrorAnswer(c) && failOnErrorAnswer(res, info.name, body, info.quote(body), info.model)) return res;
  if (!c) {
    // Judged as the buffered send judges a body that does not decode.
    res.Err = base::Errorf("{}: {} answered unparseable json: {}", ErrProviderUnavailable, info.name, c.error());
    res.Failure = FailureClass::Inconclusive;
    return res;
  }
  // A failed generation is no answer: none of it goes out.
  if (failOnFailedFinish(res, info.name, c->FinishReason)) {
    res.Answer = std::move(*c);
    return res;
  }
  StreamAnswerReader read(info.offered);
  base::Error err = writeCompletionAsSSE(dst, read, *c, completionSSEHead(*doc, info.model));
  res.Answer = read.Sofar();
  res.Answer.Reasoning = std::move(c->Reasoning);
  res.Answer.Logprobs = std::move(c->Logprobs);
  res.Answer.Sources = std::move(c->Sources);
  res.Answer.Annotations = std::move(c->Annotations);
  // The counts are the completion's: the chunks written carry only those a
  // chat client reads, not the cache counts of every spelling.
  res.Answer.Usage = std::move(c->Usage);
  // A full hold ended the answer at what it holds, as an event stream's.
  if (err && !err.Is(ErrHoldFull)) {
    // Our own destination failed: nothing of the route.
    res.Err = err;
    res.Failure = FailureClass::Inconclusive;
    return res;
  }
  res.CostUSD = info.provider.CostOf(res.Answer.Usage.PromptTokens, res.Answer.Usage.CompletionTokens);
  return res;
}

// Whether s holds word (lower-case) in any ASCII case, without a lower-cased
// copy of s.
bool containsASCIIFold(std::string_view s, std::string_view word) {
  for (size_t i = 0; i + word.size() <= s.size(); ++i)
    if (base::ASCIIEqualFold(s.substr(i, word.size()), word)) return true;
  return false;
}

std::string_view lineText(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Reads the line, one after the stream's answer failed, for its counts:
// whether the stream ends there, at its end marker or at counts that count.
bool streamCountsCame(std::string_view line, StreamAnswerReader& read) {
  if (!line.starts_with("data:")) return false;
  const std::string_view payload = base::TrimSpace(line.substr(5));
  if (payload == "[DONE]") return true;
  if (payload.empty()) return false;
  auto got = read.Read(payload);
  return got && got->Usage && UsageCounted(*got->Usage);
}

ProviderResult relayEventStream(const relayInfo& info, streamProgressReader& reader, StreamIdleGuard& guard,
                                Writer& dst) {
  StreamAnswerReader read(info.offered);
  bool finished = false;
  bool ended = false;  // the end marker came, or a full hold ended the answer
  bool complete = false;  // the answer finished and its usage came
  std::string failedFinish;  // the finish that said the generation failed
  // What the bytes relayed so far still lack to end their event: the line
  // feed of an unfinished last line and the blank line after the event.
  std::string_view unclosed;
  // A write to our own destination that failed says nothing of the route.
  auto fail = [&](base::Error err, FailureClass cls = FailureClass::Inconclusive) {
    ProviderResult res;
    res.Answer.Text = read.Text();
    res.Answer.Usage = read.Usage();
    res.HTTPStatus = info.status;
    res.Err = std::move(err);
    res.Failure = cls;
    return res;
  };

  // The failed attempt keeps the answer and its counts, as a buffered
  // one does: the upstream may bill them.
  auto failedGeneration = [&] {
    ProviderResult res;
    res.Answer = read.Sofar();
    res.HTTPStatus = info.status;
    res.DurationMs = elapsedMs(info.start);
    res.CostUSD = info.provider.CostOf(res.Answer.Usage.PromptTokens, res.Answer.Usage.CompletionTokens);
    (void)failOnFailedFinish(res, info.name, failedFinish);
    return res;
  };

  // Split at line feeds with each line's own ending, so the upstream's bytes
  // pass on unchanged.
  net::LineReader lines([&reader](size_t max) { return reader.Read(max); }, maxStreamLineBytes, streamReadBytes);
  for (;;) {
    const net::LineReader::Line l = lines.Next();
    if (!failedFinish.empty()) {
      // Nothing after a failed finish is written; only the counts that may
      // still follow it are read, up to the end of the stream.
      if (l.err || l.bytes.empty() || streamCountsCame(lineText(l.bytes), read)) return failedGeneration();
      continue;
    }
    if (!l.bytes.empty()) {
      const std::string_view text = lineText(l.bytes);
      std::shared_ptr<const StreamStep> step;
      if (text.starts_with("data:")) {
        const std::string_view payload = base::TrimSpace(text.substr(5));
        if (payload == "[DONE]") {
          if (base::Error err = dst.WriteLine(l.bytes, nullptr); err && !err.Is(ErrHoldFull)) return fail(err);
          ended = true;
          break;
        }
        if (!payload.empty()) {
          const int64_t usageChunks = read.UsageChunks();
          auto got = read.Read(payload);
          if (!got) {
            ProviderResult res = fail(
                base::Errorf("{}: {} returned an invalid stream event", ErrProviderUnavailable, info.name),
                FailureClass::ServerError);
            // An error event in place of a chunk is judged by its words.
            (void)failOnErrorAnswer(res, info.name, payload, info.quote(payload), info.model);
            return res;
          }
          // A finish that says the generation failed ends the attempt, and
          // its line is not written, as an error event's is not.
          if (FailedFinish(got->FinishReason)) {
            failedFinish = got->FinishReason;
            reader.answerFailed();
            if (got->Usage && UsageCounted(*got->Usage)) return failedGeneration();
            continue;
          }
          if (!got->FinishReason.empty() && !finished) {
            finished = true;
            reader.answerFinished();
          }
          // The usage chunk comes with the finish or after it; an earlier
          // one (some upstreams count along), or one of zeros where a later
          // one counts, is not the last word.
          complete = finished && read.UsageChunks() > usageChunks && got->Usage && UsageCounted(*got->Usage);
          step = std::make_shared<const StreamStep>(std::move(*got));
        }
      }
      if (base::Error err = dst.WriteLine(l.bytes, step)) {
        // The hold after the finish is full of what shows nothing: the
        // answer ends here, and the walk judges it by what is held.
        if (!err.Is(ErrHoldFull)) return fail(err);
        ended = true;
        break;
      }
      if (!l.bytes.ends_with('\n'))
        unclosed = "\n\n";
      else
        unclosed = text.empty() ? "" : "\n";
      if (complete) break;
    }
    if (l.err) {
      // An answer that finished and then went quiet is complete.
      if (guard.TimedOut() && finished) break;
      base::Error cause = guard.TimedOut() ? base::Errorf("{}: {}", ErrStreamIdleTimeout, info.name) : l.err;
      return fail(base::Errorf("{}: {}", ErrProviderUnavailable, cause),
                  guard.TimedOut() ? FailureClass::Timeout : bodyReadClass(l.err));
    }
    if (l.bytes.empty()) break;  // end of body
  }

  if (!ended) {
    if (!finished)
      return fail(base::Errorf("{}: {}: {} ended before [DONE] or finish_reason", ErrProviderUnavailable,
                               ErrStreamIncomplete, info.name),
                  FailureClass::StreamIncomplete);
    // The marker the upstream left out goes in an event of its own, never
    // onto the end of the upstream's last line or event.
    if (base::Error err = dst.Write(std::string(unclosed) + std::string(kDoneEvent)); err && !err.Is(ErrHoldFull))
      return fail(err);
  }
  ProviderResult res;
  res.Answer = read.Sofar();
  res.HTTPStatus = info.status;
  res.DurationMs = elapsedMs(info.start);
  res.CostUSD = info.provider.CostOf(res.Answer.Usage.PromptTokens, res.Answer.Usage.CompletionTokens);
  return res;
}

}  // namespace

// ---------------------------------------------------------------------------
// The streamed send

OpenAICompatProvider::attempt OpenAICompatProvider::sendChatStreamOnce(const base::Context& ctx,
                                                                       const std::string& model, const Request& req,
                                                                       Writer& dst) {
  attempt a;
  ProviderResult& res = a.res;
  auto body = chatBody(model, req, true);
  if (!body) {
    res.Err = body.error();
    res.Failure = FailureClass::Inconclusive;
    return a;
  }
  // Declared before the response, so the body is closed before the
  // watchdog, which Close waits for, on every path.
  auto guard = NewStreamIdleGuard(ctx, streamIdleTimeout_);
  // No total limit: a stream may run long; the watchdog and the caller's
  // context bound it.
  net::ClientRequest creq = newRequest(std::move(*body), "text/event-stream");

  const auto start = std::chrono::steady_clock::now();
  auto resp = client_.Do(guard->Context(), std::move(creq));
  if (!resp) {
    res.Failure = guard->TimedOut() ? FailureClass::Timeout : transportClass(resp.error());
    res.Err = guard->TimedOut() ? base::Errorf("{}: {}", ErrStreamIdleTimeout, name_) : unavailable(resp.error());
    return a;
  }
  guard->Progress();
  const int status = resp->status;
  res.HTTPStatus = status;
  const std::string upstreamModel = ResolveUpstreamModel(model, defaultModel_);
  streamProgressReader reader(*resp->body, *guard, headHoldOf(ctx));

  // A 429 or 5xx is read no further than the few words that may outrank
  // its status, and waited for no longer than their own bound; a longer,
  // broken or slower body speaks by its status alone.
  std::optional<std::string> spoken;
  if (statusSpeaksAlone(status))
    spoken = speakingWords([&reader](size_t max, base::Duration wait) { return reader.Read(max, wait); },
                           speakingWordsWait_);
  if (failOnStatus(res, name_, resp->headers, base::Now(),
                   spoken ? std::optional<std::string_view>(*spoken) : std::nullopt))
    return a;
  if (!acceptedStatus(status)) {
    // 1xx, 3xx (never followed), 4xx other than 429 and a 429 or 5xx whose
    // words outrank its status, read and judged within the buffered send's
    // limits of size and time, so that both judge one body alike; a body
    // that broke off or did not end in time is judged by neither.
    const bool spokenWhole = spoken.has_value();
    std::string text = spoken ? std::move(*spoken) : std::string();
    const auto until = std::chrono::steady_clock::now() + requestTimeout_;
    base::Error broke;
    while (!spokenWhole && text.size() <= maxAnswerBodyBytes) {
      const auto left = std::chrono::duration_cast<base::Duration>(until - std::chrono::steady_clock::now());
      auto r = reader.Read(std::min<size_t>(size_t{64} << 10, maxAnswerBodyBytes + 1 - text.size()), left);
      if (!r) broke = r.error();
      if (!r || r->empty()) break;
      text += *r;
    }
    if (text.size() > maxAnswerBodyBytes) {
      failOnOversizedBody(res, name_, net::ErrResponseTooLarge);
      return a;
    }
    if (broke) {
      failOnBrokenBody(res, name_, broke);
      if (guard->TimedOut()) res.Failure = FailureClass::Timeout;
      return a;
    }
    a.refusedBody = failOnRefusal(res, name_, "stream", text, quoteBody(text), !req.Extra.empty(), upstreamModel);
    noteRefusal(a, req, text);
    // Some upstreams (older API versions) take no stream_options, which
    // this send adds itself: the stream goes without it, whatever the class.
    if (status == 400 && a.res.Refusal) {
      const std::vector<std::string> fields = refusedFields(a.res.Refusal->Message);
      a.streamOptionsRefused = std::ranges::find(fields, "stream_options") != fields.end();
    }
    return a;
  }

  const std::vector<std::string> offered = OfferedToolNames(req.Tools);
  const relayInfo info{name_, *this, status, start, offered, upstreamModel,
                       [this](std::string_view text) { return quoteBody(text); }};
  if (!containsASCIIFold(resp->headers.Get("Content-Type"), "event-stream")) {
    a.res = streamAsCompletion(info, reader, *guard, dst);
  } else {
    a.res = relayEventStream(info, reader, *guard, dst);
  }
  return a;
}

ProviderResult OpenAICompatProvider::SendChatStream(const base::Context& ctx, const std::string& model,
                                                    const Request& req, Writer& dst) {
  attempt a = sendChatStreamOnce(ctx, model, req, dst);
  // A refused stream wrote nothing, so the resend starts on a clean
  // destination.
  if (dropRefusedStreamOptions(a) || renameRefusedExtra(a, req) || dropUnsupportedExtra(a, req))
    a = sendChatStreamOnce(ctx, model, req, dst);
  return std::move(a.res);
}

}  // namespace vastolin::ai
