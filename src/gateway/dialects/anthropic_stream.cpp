#include "gateway/dialects/anthropic_stream.h"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/stream_chunk.h"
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

// The white space around an event-stream line and its payload.
std::string_view trimAnthropicLine(std::string_view s) {
  constexpr std::string_view space = " \t\r";
  const size_t from = s.find_first_not_of(space);
  if (from == std::string_view::npos) return {};
  return s.substr(from, s.find_last_not_of(space) - from + 1);
}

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

void anthropicStreamWriter::restart() {
  inputTokens_ = estimate_;
  lineBuffer_.clear();
  started_ = false;
  textOpen_ = false;
  textIndex_ = -1;
  nextIndex_ = 0;
  tools_ = {};
  finishReason_.clear();
  outputTokens_ = 0;
  failed_ = false;
  cacheRead_ = 0;
  cacheCreation_ = 0;
  upstreamInput_ = 0;
}

base::Error anthropicStreamWriter::Write(std::string_view data) {
  lineBuffer_.append(data);
  // Lines are taken from the front; what they took goes in one erase.
  size_t from = 0;
  base::Error err;
  for (size_t nl = lineBuffer_.find('\n'); nl != std::string::npos; nl = lineBuffer_.find('\n', from)) {
    const std::string_view line = trimAnthropicLine(std::string_view(lineBuffer_).substr(from, nl - from));
    from = nl + 1;
    if (!line.starts_with("data:")) continue;
    if ((err = this->data(trimAnthropicLine(line.substr(5))))) break;
  }
  lineBuffer_.erase(0, from);
  return err;
}

base::Error anthropicStreamWriter::data(std::string_view payload) {
  if (payload == "[DONE]") return {};
  base::Result<ai::StreamChunk> chunk = ai::ParseStreamChunk(payload);
  if (!chunk) return {};
  if (chunk->Usage) {
    if (chunk->Usage->PromptTokens > 0) inputTokens_ = upstreamInput_ = chunk->Usage->PromptTokens;
    if (chunk->Usage->CompletionTokens > 0) outputTokens_ = chunk->Usage->CompletionTokens;
  }
  if (!chunk->FinishReason.empty()) finishReason_ = chunk->FinishReason;
  if (!chunk->Content.empty()) {
    if (base::Error err = ensureStarted()) return err;
    if (base::Error err = openText()) return err;
    json delta = {{"type", "content_block_delta"},
                  {"index", textIndex_},
                  {"delta", {{"type", "text_delta"}, {"text", chunk->Content}}}};
    if (base::Error err = event("content_block_delta", delta)) return err;
  }
  for (const ai::ToolCallFragment& f : chunk->ToolCalls) tools_.Add(f);
  return {};
}

base::Error anthropicStreamWriter::openText() {
  if (textOpen_) return {};
  textIndex_ = nextIndex_++;
  textOpen_ = true;
  json start = {
      {"type", "content_block_start"}, {"index", textIndex_}, {"content_block", {{"type", "text"}, {"text", ""}}}};
  return event("content_block_start", start);
}

base::Error anthropicStreamWriter::ensureStarted() {
  if (started_) return {};
  started_ = true;
  const std::string shown = served_ ? served_->shownModel(requested_) : requested_;
  json message = {{"id", "msg_" + randomID()}, {"type", "message"},
                  {"role", "assistant"},       {"model", shown},
                  {"content", json::array()},  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},  {"usage", {{"input_tokens", inputTokens_}, {"output_tokens", 0}}}};
  return event("message_start", json{{"type", "message_start"}, {"message", std::move(message)}});
}

base::Error anthropicStreamWriter::event(std::string_view name, const json& payload) {
  base::Result<std::string> text = base::WriteJSON(payload);
  if (!text) return text.error();
  return dst_.Write(fmt::format("event: {}\ndata: {}\n\n", name, *text));
}

void anthropicStreamWriter::finish(bool success, int64_t inputTokens, int64_t outputTokens) {
  if (failed_ || !success) return;
  if (inputTokens > 0) upstreamInput_ = inputTokens;
  if (upstreamInput_ > 0) inputTokens_ = anthropicInputTokens(upstreamInput_, cacheRead_, cacheCreation_);
  if (outputTokens > 0) outputTokens_ = outputTokens;
  // The client may be gone: every closing event is still tried.
  (void)ensureStarted();
  if (textOpen_) {
    (void)event("content_block_stop", anthropicBlockStop(textIndex_));
    textOpen_ = false;
  }
  bool toolUse = false;
  for (const ai::GatheredToolCall& tool : tools_.Gathered()) {
    if (tool.Name.empty()) continue;
    toolUse = true;
    const int64_t index = nextIndex_++;
    const std::string id = tool.ID.empty() ? "toolu_" + randomID() : tool.ID;
    (void)event("content_block_start",
                json{{"type", "content_block_start"},
                     {"index", index},
                     {"content_block",
                      {{"type", "tool_use"}, {"id", id}, {"name", tool.Name}, {"input", json::object()}}}});
    (void)event(
        "content_block_delta",
        json{{"type", "content_block_delta"},
             {"index", index},
             {"delta",
              {{"type", "input_json_delta"}, {"partial_json", tool.Arguments.empty() ? "{}" : tool.Arguments}}}});
    (void)event("content_block_stop", anthropicBlockStop(index));
  }
  const std::string_view stop = anthropicStopReason(toolUse, finishReason_, outputTokens_, maxTokens_);
  // message_start may have gone out with the estimate: the upstream's
  // counts, once known, stand here, where a client takes them from.
  json usage = {{"output_tokens", outputTokens_}};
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
  failed_ = true;
  (void)ensureStarted();
  (void)event("error", json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", safeError(err)}}}});
}

void anthropicStreamWriter::finish(const ai::Response* response) {
  if (response != nullptr && response->Usage.CachedPromptTokens) cacheRead_ = *response->Usage.CachedPromptTokens;
  if (response != nullptr && response->Usage.CacheCreationTokens)
    cacheCreation_ = *response->Usage.CacheCreationTokens;
  finish(response != nullptr, response != nullptr ? response->Usage.PromptTokens : 0,
         response != nullptr ? response->Usage.CompletionTokens : 0);
}

void anthropicStreamWriter::fail(const base::Error& err, std::string_view requested) {
  writeError(err);
  base::Logf("Anthropic stream failed after response began model={} category={}", requested, errorCategory(err));
}

}  // namespace vastolin::gateway
