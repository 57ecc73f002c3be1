/*
 * Turns the steps read from the upstream's chunks into Anthropic events, each written whole to the
 * client sink. While the walk runs, a step's text goes from WriteLine through data and text, which
 * first send "message_start" and open a text block if that is still to be done. The refusal, the
 * tool calls, the stop reason and the final usage wait for finish, which reads them from the
 * complete answer. Text, refusal and tool blocks draw their indexes from one counter, so they
 * number upward from 0 in the order they open. Once an error event has been tried, finish writes
 * nothing more.
 */
#include "gateway/dialects/anthropic_stream.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "gateway/accounting/random_id.h"
#include "gateway/accounting/served.h"
#include "gateway/config/error_category.h"
#include "gateway/dialects/anthropic_reply.h"
#include "gateway/serving/reply.h"

namespace vastolin::gateway {

namespace {

using nlohmann::json;

json anthropicBlockStop(int64_t index) { return {{"type", "content_block_stop"}, {"index", index}}; }

}  // namespace

anthropicStreamWriter::anthropicStreamWriter(ai::Writer& dst, std::string requested,
                                             std::shared_ptr<servedRoute> served, int64_t inputTokens,
                                             int64_t maxTokens)
    : dst_(dst),
      requested_(std::move(requested)),
      served_(std::move(served)),
      estimate_(inputTokens),
      maxTokens_(maxTokens),
      inputTokens_(inputTokens) {}

// The estimate is kept apart from the shown count so that it can be put back here after an
// upstream's count replaced it. Clearing the started flag makes the next output send a new
// "message_start", with block indexes from 0 again.
void anthropicStreamWriter::restart() {
  inputTokens_ = estimate_;
  started_ = false;
  textOpen_ = false;
  textIndex_ = -1;
  nextIndex_ = 0;
  failed_ = false;
  cacheRead_ = 0;
  cacheCreation_ = 0;
  upstreamInput_ = 0;
}

base::Error anthropicStreamWriter::Write(std::string_view) { return {}; }

base::Error anthropicStreamWriter::WriteLine(std::string_view, const std::shared_ptr<const ai::StreamStep>& step) {
  return step != nullptr ? data(*step) : base::Error();
}

base::Error anthropicStreamWriter::data(const ai::StreamStep& step) {
  // Taken before the text, so that a "message_start" sent for this same step already shows the
  // upstream's count. The cache counts are not taken off until finish.
  if (step.Usage && step.Usage->PromptTokens > 0) inputTokens_ = upstreamInput_ = step.Usage->PromptTokens;
  if (base::Error err = text(step.Text)) return err;
  // The refusal is the model's text to the client too, in a block of its
  // own after the text, as the buffered answer has it: written once the
  // text has ended, from the answer the walk returns.
  return step.Refusal.empty() ? base::Error() : ensureStarted();
}

base::Error anthropicStreamWriter::text(std::string_view piece) {
  if (piece.empty()) return {};
  if (base::Error err = ensureStarted()) return err;
  if (base::Error err = openText()) return err;
  return textDelta(piece);
}

base::Error anthropicStreamWriter::textDelta(std::string_view piece) {
  json delta = {{"type", "content_block_delta"},
                {"index", textIndex_},
                {"delta", {{"type", "text_delta"}, {"text", std::string(piece)}}}};
  return event("content_block_delta", delta);
}

base::Error anthropicStreamWriter::openText() {
  if (textOpen_) return {};
  // With text, a refusal and one tool call, the blocks get indexes 0, 1 and 2.
  textIndex_ = nextIndex_++;
  textOpen_ = true;
  json start = {
      {"type", "content_block_start"}, {"index", textIndex_}, {"content_block", {{"type", "text"}, {"text", ""}}}};
  return event("content_block_start", start);
}

void anthropicStreamWriter::closeText() {
  if (!textOpen_) return;
  (void)event("content_block_stop", anthropicBlockStop(textIndex_));
  textOpen_ = false;
}

base::Error anthropicStreamWriter::ensureStarted() {
  if (started_) return {};
  // Set before the write, so a failed "message_start" is not sent a second time by the closing
  // events.
  started_ = true;
  const std::string shown = served_ ? served_->shownModel(requested_) : requested_;
  json message = {{"id", "msg_" + randomID()}, {"type", "message"},
                  {"role", "assistant"},       {"model", shown},
                  {"content", json::array()},  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},  {"usage", {{"input_tokens", inputTokens_}, {"output_tokens", 0}}}};
  return event("message_start", json{{"type", "message_start"}, {"message", std::move(message)}});
}

base::Error anthropicStreamWriter::event(std::string_view name, const json& payload) {
  // A payload that cannot be written as JSON returns its error before any byte reaches the sink.
  // The blank line after the data ends the event.
  base::Result<std::string> text = base::WriteJSON(payload);
  if (!text) return text.error();
  return dst_.Write(fmt::format("event: {}\ndata: {}\n\n", name, *text));
}

void anthropicStreamWriter::finish(const ai::Response* response) {
  if (failed_ || response == nullptr) return;
  const ai::Answer& answer = response->Answer;
  if (answer.Usage.CachedPromptTokens) cacheRead_ = *answer.Usage.CachedPromptTokens;
  if (answer.Usage.CacheCreationTokens) cacheCreation_ = *answer.Usage.CacheCreationTokens;
  if (answer.Usage.PromptTokens > 0) upstreamInput_ = answer.Usage.PromptTokens;
  // Worked from the upstream's own count, not the shown one: 1000 prompt tokens with 600 read from
  // the cache and 100 written to it give 300. Without an upstream count the estimate stays.
  if (upstreamInput_ > 0) inputTokens_ = anthropicInputTokens(upstreamInput_, cacheRead_, cacheCreation_);
  // The client may be gone: every closing event is still tried.
  (void)ensureStarted();
  // The text block must end before the refusal, or openText would find it open and the refusal
  // would run on in the same block.
  closeText();
  if (!answer.Refusal.empty()) {
    (void)openText();
    (void)textDelta(answer.Refusal);
    closeText();
  }
  const std::vector<const ai::AnswerCall*> calls = anthropicShownCalls(answer);
  for (const ai::AnswerCall* call : calls) {
    const int64_t index = nextIndex_++;
    nlohmann::ordered_json block = anthropicToolUseBlock(*call);
    // The input goes in its delta, as the arguments came, in their order.
    const std::string arguments = block["input"].dump();
    // Emptied after the arguments were dumped, so the start event shows an empty input and the
    // client gathers the arguments from the delta alone. The dump comes from the ordered block,
    // since plain json sorts its keys.
    block["input"] = nlohmann::ordered_json::object();
    (void)event("content_block_start",
                json{{"type", "content_block_start"}, {"index", index}, {"content_block", json(block)}});
    (void)event("content_block_delta",
                json{{"type", "content_block_delta"},
                     {"index", index},
                     {"delta", {{"type", "input_json_delta"}, {"partial_json", arguments}}}});
    (void)event("content_block_stop", anthropicBlockStop(index));
  }
  // Gets the upstream's completion count as it stands, not the estimate shown as output tokens, so
  // a missing count is not measured as an estimate against the limit.
  const std::string_view stop =
      anthropicStopReason(answer, !calls.empty(), answer.Usage.CompletionTokens, maxTokens_);
  // message_start may have gone out with the estimate: the upstream's
  // counts, once known, stand here, where a client takes them from.
  json usage = {{"output_tokens", anthropicOutputTokens(answer)}};
  // Tests the upstream's count, not the result: a prompt wholly read from the cache still reports
  // 0 input tokens.
  if (upstreamInput_ > 0) usage["input_tokens"] = inputTokens_;
  if (cacheRead_ > 0) usage["cache_read_input_tokens"] = cacheRead_;
  if (cacheCreation_ > 0) usage["cache_creation_input_tokens"] = cacheCreation_;
  (void)event("message_delta", json{{"type", "message_delta"},
                                    {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                    {"usage", std::move(usage)}});
  (void)event("message_stop", json{{"type", "message_stop"}});
}

void anthropicStreamWriter::writeError(const base::Error& err) {
  if (failed_) return;
  // Set before the events are tried, so a failed write is not repeated by a later call.
  failed_ = true;
  (void)ensureStarted();
  (void)event("error", json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", safeError(err)}}}});
}

void anthropicStreamWriter::fail(const base::Error& err, std::string_view requested, std::string_view) {
  // A repeated failure writes no second event but is logged again.
  writeError(err);
  base::Logf("Anthropic stream failed after response began model={} category={}", requested, errorCategory(err));
}

}  // namespace vastolin::gateway
