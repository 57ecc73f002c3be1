// The Anthropic event stream of a streamed "POST /v1/messages": the sink
// the router relays the upstream's chat-completions event stream into. It
// reads what the relay's answer reader read in each chunk (its step, never
// the bytes) and writes Anthropic events to the client sink: text as it
// arrives, in one text block; once the walk has ended, the refusal's text
// in a text block of its own, then the serving answer's tool calls as whole
// blocks, as the buffered answer writes them (anthropic_reply.h), then the
// stop reason and the usage, with the upstream's input and cache counts and
// the output count of anthropicOutputTokens.
// One writer serves a request over every route level, and starts again
// from nothing when the walk moves on to another dispatch group, so the
// calls and counts of a route that broke off never mix with those of the
// route that serves.
//
// Thread safety: none of its own. The router writes to it from one attempt
// at a time while the walk runs; restart runs on the handler's task between
// two router calls, finish and writeError after the walk returned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ai/answer_reader.h"
#include "ai/types.h"
#include "base/error.h"
#include "gateway/serving/routed_turn.h"

namespace vastolin::gateway {

class servedRoute;

class anthropicStreamWriter final : public turnStream {
 public:
  // dst is the client sink; requested the model the client asked for
  // (shown while no route has served); served may be null; inputTokens the
  // request's input estimate; maxTokens its "max_tokens", for the stop
  // reason (anthropicStopReason, as the buffered answer has it).
  anthropicStreamWriter(ai::Writer& dst, std::string requested, std::shared_ptr<servedRoute> served,
                        int64_t inputTokens, int64_t maxTokens);

  // Bytes without a step carry no chunk: taken and dropped.
  base::Error Write(std::string_view data) override;
  // The error is the first failed event write.
  base::Error WriteLine(std::string_view line, const std::shared_ptr<const ai::StreamStep>& step) override;
  // Ends a stream whose walk failed after output had begun with the "error"
  // event; only the first call writes.
  void writeError(const base::Error& err);

  // The routed turn's ends: after a successful walk, the closing events of
  // its response: the first "message_start" when none went out yet, the
  // open text block's stop, the refusal's block, the tool blocks of the
  // answer's calls, then
  // "message_delta" and "message_stop". Token counts above 0 replace the
  // ones seen in the stream (its cached and cache-creation prompt tokens
  // become the cache counts); once the upstream has given its prompt
  // tokens, "message_delta" carries them less the cache counts as the
  // input tokens. Nothing after a failure (a null response). And a failure
  // after output, logged.
  void finish(const ai::Response* response) override;
  void fail(const base::Error& err, std::string_view requested, std::string_view detail) override;
  // Back to the state the writer was made in.
  void restart() override;

  bool started() const { return started_; }

 private:
  base::Error data(const ai::StreamStep& step);
  base::Error text(std::string_view piece);
  base::Error textDelta(std::string_view piece);
  base::Error ensureStarted();
  base::Error event(std::string_view name, const nlohmann::json& payload);
  base::Error openText();
  void closeText();

  ai::Writer& dst_;
  std::string requested_;
  std::shared_ptr<servedRoute> served_;
  int64_t estimate_;  // the request's input estimate
  int64_t maxTokens_;
  int64_t inputTokens_;        // shown: the estimate until the upstream's count is known
  int64_t upstreamInput_ = 0;  // the upstream's prompt tokens, 0 until given
  bool started_ = false;
  bool textOpen_ = false;
  int64_t textIndex_ = -1;
  int64_t nextIndex_ = 0;
  bool failed_ = false;
  int64_t cacheRead_ = 0;
  int64_t cacheCreation_ = 0;
};

}  // namespace vastolin::gateway
