#include "gateway/dialects/anthropic_stream.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/token_count.h"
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

struct anthropicToolDelta {
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};

// What the translator reads of one chat-completion chunk.
struct anthropicChunk {
  bool hasChoice = false;  // of the first choice only
  std::string content;
  std::vector<anthropicToolDelta> tools;
  std::string finishReason;
  bool hasUsage = false;
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
};

bool readAnthropicToolDelta(const json& v, anthropicToolDelta& out) {
  auto rd = base::ObjectReader::Of(v, "tool call delta");
  if (!rd) return false;
  rd->Field("index", out.index);
  rd->Field("id", out.id);
  if (const json* fn = rd->Find("function")) {
    auto frd = base::ObjectReader::Of(*fn, "tool call function");
    if (!frd) return false;
    frd->Field("name", out.name);
    frd->Field("arguments", out.arguments);
    if (frd->Err()) return false;
  }
  return !rd->Err();
}

// One choice; first tells whether its delta is kept.
bool readAnthropicChoice(const json& v, bool first, anthropicChunk& out) {
  auto rd = base::ObjectReader::Of(v, "choice");
  if (!rd) return false;
  std::string finish;
  std::string content;
  std::vector<anthropicToolDelta> tools;
  rd->Field("finish_reason", finish);
  if (const json* delta = rd->Find("delta")) {
    auto drd = base::ObjectReader::Of(*delta, "delta");
    if (!drd) return false;
    drd->Field("content", content);
    if (const json* calls = drd->Find("tool_calls"); calls != nullptr && !calls->is_null()) {
      if (!calls->is_array()) return false;
      for (const json& c : *calls) {
        anthropicToolDelta d;
        if (!readAnthropicToolDelta(c, d)) return false;
        tools.push_back(std::move(d));
      }
    }
    if (drd->Err()) return false;
  }
  if (rd->Err()) return false;
  if (first) {
    out.hasChoice = true;
    out.content = std::move(content);
    out.tools = std::move(tools);
    out.finishReason = std::move(finish);
  }
  return true;
}

// The chunk of a payload; none for one that is not a chunk.
std::optional<anthropicChunk> decodeAnthropicChunk(const json& doc) {
  auto rd = base::ObjectReader::Of(doc, "chunk");
  if (!rd) return std::nullopt;
  anthropicChunk out;
  if (const json* choices = rd->Find("choices"); choices != nullptr && !choices->is_null()) {
    if (!choices->is_array()) return std::nullopt;
    for (size_t i = 0; i < choices->size(); ++i)
      if (!readAnthropicChoice((*choices)[i], i == 0, out)) return std::nullopt;
  }
  if (const json* usage = rd->Find("usage"); usage != nullptr && !usage->is_null()) {
    auto urd = base::ObjectReader::Of(*usage, "usage");
    if (!urd) return std::nullopt;
    ai::readTokenCount(*urd, "prompt_tokens", out.promptTokens);
    ai::readTokenCount(*urd, "completion_tokens", out.completionTokens);
    if (urd->Err()) return std::nullopt;
    out.hasUsage = true;
  }
  return out;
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
  tools_.clear();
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
  base::Result<json> doc = base::ParseJSON(payload);
  if (!doc) return {};
  std::optional<anthropicChunk> chunk = decodeAnthropicChunk(*doc);
  if (!chunk) return {};
  if (chunk->hasUsage) {
    if (chunk->promptTokens > 0) inputTokens_ = upstreamInput_ = chunk->promptTokens;
    if (chunk->completionTokens > 0) outputTokens_ = chunk->completionTokens;
  }
  if (!chunk->hasChoice) return {};
  if (!chunk->finishReason.empty()) finishReason_ = chunk->finishReason;
  if (!chunk->content.empty()) {
    if (base::Error err = ensureStarted()) return err;
    if (base::Error err = openText()) return err;
    json delta = {{"type", "content_block_delta"},
                  {"index", textIndex_},
                  {"delta", {{"type", "text_delta"}, {"text", chunk->content}}}};
    if (base::Error err = event("content_block_delta", delta)) return err;
  }
  for (anthropicToolDelta& d : chunk->tools) {
    anthropicStreamTool& tool = tools_[d.index];
    if (!d.id.empty()) tool.ID = std::move(d.id);
    tool.Name += d.name;
    tool.Arguments += d.arguments;
  }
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
  for (const auto& [upstreamIndex, tool] : tools_) {
    if (tool.ID.empty() || tool.Name.empty()) continue;
    const int64_t index = nextIndex_++;
    (void)event("content_block_start",
                json{{"type", "content_block_start"},
                     {"index", index},
                     {"content_block",
                      {{"type", "tool_use"}, {"id", tool.ID}, {"name", tool.Name}, {"input", json::object()}}}});
    (void)event(
        "content_block_delta",
        json{{"type", "content_block_delta"},
             {"index", index},
             {"delta",
              {{"type", "input_json_delta"}, {"partial_json", tool.Arguments.empty() ? "{}" : tool.Arguments}}}});
    (void)event("content_block_stop", anthropicBlockStop(index));
  }
  const std::string_view stop = anthropicStopReason(!tools_.empty(), finishReason_, outputTokens_, maxTokens_);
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
