// The Responses event stream: the byte sink into which the router writes
// the upstream's chat-completions events, turned into Responses events as
// they come. Each complete "data:" line is one upstream chunk, read as the
// relay reads it (ai/stream_chunk.h); its text pieces extend one message
// item, its tool calls, gathered by the relay's rule
// (ai/tool_call_fragments.h), one function call item each (a custom tool
// call item, with the custom tool call input events, for a function that
// stands for a custom tool). A call is announced once its name is known:
// when its arguments begin, when a later call begins, or at the end; one
// that never gets a name is not shown (a call of another type shows at the
// close, as the result has it). Output indexes are handed out in order of
// announcement, and a call without an upstream id is shown under a "call_"
// id of the gateway's own. The first piece (or the finish) opens the
// stream with "response.created" and "response.in_progress"; finish closes
// every item and ends with "response.completed" carrying the result object
// ("response.incomplete" for a result of status "incomplete"), fail ends
// with "response.failed". Every event is one frame
// "event: <type>\ndata: <compact JSON>\n\n" written to the sink at once,
// numbered by "sequence_number", which grows only when a write succeeds.
//
// One writer serves one request over every route level; when the walk moves
// on while nothing of it reached the client, it starts again from nothing.
//
// Thread safety: Write is called by the router's relay, one call at a time
// (possibly from its hold timer's task), while began() may be asked from
// any thread; restart runs on the handler's task between two router calls,
// flushRemainder, finish and fail after the walk returned, when the router
// writes no more.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tool_call_fragments.h"
#include "ai/types.h"
#include "base/clock.h"
#include "base/error.h"
#include "gateway/dialects/responses_custom_tools.h"

namespace vastolin::gateway {

class responsesStreamWriter final : public ai::Writer {
 public:
  // out receives the events (the client's flushing sink); model is the
  // client's requested model, shown by the opening events until an upstream
  // chunk names one; responseID is the stream's "resp_" id. now is the
  // clock of "created_at" (the system's when empty); custom names the
  // functions that stand for custom tools.
  responsesStreamWriter(ai::Writer& out, std::string model, std::string responseID, base::NowFunc now = {},
                        customToolNames custom = {});

  // Takes all of data; complete lines are translated now, a partial last
  // line waits for the next write. The error of a chunk that cannot be
  // decoded ("decode provider stream chunk: ...") or of a failed event
  // write.
  base::Error Write(std::string_view data) override;
  // The opening events were begun. Safe from any thread.
  bool began() const { return started_.load(); }
  const std::string& responseID() const { return responseID_; }
  // Back to the state the writer was made in, its id kept: the walk moves
  // on to another route while nothing was written.
  void restart();

  // Translates a last line that came without its line end.
  base::Error flushRemainder();
  // The stream's end: announces the named calls still waiting for their
  // arguments. finish does it too; the result that answer builds first
  // needs their ids.
  base::Error announcePending();
  // The id the stream showed for calls[k] of the serving answer: that of
  // the streamed call begun k-th, when it is the same call (the same name)
  // and was announced; empty otherwise. It may be one of the stream's own
  // although the call has an upstream id now: one that came after the call
  // was announced.
  std::string streamedCallID(size_t k, const nlohmann::ordered_json& call) const;
  // result under the stream's id, its output completed with the items
  // streamed but missing from it and ordered as they were streamed, each
  // streamed item under the id its events showed: the result finish sends,
  // whose item ids the client will hold. Placing it again changes nothing.
  nlohmann::json placedResult(nlohmann::json result) const;
  // Places result (placedResult), closes each item (announcing those not
  // streamed) and ends with "response.completed" carrying it, or
  // "response.incomplete" when the result's status is "incomplete". Stops
  // at the first failed write.
  base::Error finish(nlohmann::json result);
  // Ends the stream with "response.failed": a whole result object (of the
  // request that continued previousResponseID, as sent) with the code
  // "provider_request_failed" and message, which must be safe to show, and
  // the items streamed so far, marked incomplete.
  base::Error fail(std::string_view message, std::string_view previousResponseID);

 private:
  // One announced call, by its place among the gathered calls.
  struct responseStreamTool {
    int64_t OutputIndex = 0;
    std::string ItemID{};
    std::string CallID{};     // the upstream's id, or the gateway's own
    std::string Name{};       // as announced
    std::string Arguments{};  // as far as the events showed them
    bool Custom = false;      // announced as a custom tool call
    customInputStream Input{};  // a custom tool call's input as far as it came
  };

  base::Error consumeLines();
  base::Error consume(std::string_view payload);
  base::Error start();
  base::Error emitText(std::string_view delta);
  base::Error emitFragment(const ai::ToolCallFragment& f);
  base::Error announceTool(size_t at);
  base::Error emitArguments(responseStreamTool& tool, std::string_view arguments);
  void withStreamedItems(nlohmann::json& output) const;
  const responseStreamTool* toolByItemID(std::string_view id) const;
  base::Error closeMessage(nlohmann::json& item, int64_t i);
  base::Error closeFunctionCall(const nlohmann::json& item, int64_t i);
  base::Error closeCustomToolCall(const nlohmann::json& item, int64_t i);
  base::Error emit(std::string_view type, nlohmann::json object);
  int64_t timeNowUnix() const;

  ai::Writer& out_;
  const std::string requested_;  // the client's model, shown until a chunk names one
  std::string model_;
  const std::string responseID_;
  const customToolNames custom_;
  base::NowFunc now_;
  int64_t sequence_ = 0;
  std::atomic<bool> started_{false};
  std::string buffer_{};
  std::string textItemID_{};
  int64_t textOutput_ = 0;
  bool textStarted_ = false;
  std::string text_{};
  ai::ToolCallFragments gathered_{};
  std::map<size_t, responseStreamTool> tools_{};  // the announced calls, by place in gathered_
  std::vector<size_t> toolOrder_{};               // in order of announcement
  std::vector<std::string> outputOrder_{};
  int64_t outputIndex_ = 0;
};

}  // namespace vastolin::gateway
