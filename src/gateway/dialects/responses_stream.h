// The Responses event stream: the sink into which the router relays the
// upstream's chat-completions events, turned into Responses events as they
// come. It reads what the relay's answer reader read in each chunk (its
// step, never the bytes): text pieces extend the text part of one message
// item, refusal pieces its refusal part, and the gatherer's events of the
// tool calls (ai/tool_call_fragments.h) one function call item each (a
// custom tool call item, with the custom tool call input events, for a
// function that stands for a custom tool). A call is announced once its name
// is known: when its arguments begin, when a later call begins, when a later
// call takes over its index, or at the end; while its name so far is only
// the start of a custom tool's name it waits for the end of its fragments
// (a later call at its index, or the end), since its kind is not known yet;
// one that never gets a name is not shown (a call of another type shows
// once its fragments end, as the result has it). Calls are announced in the
// order they began, as the result lists them, so a call that waits holds
// back those after it. Output indexes are handed out in order of
// announcement, and a call is shown under ai::ShownCallID with "call_", as
// the result is. The first piece (or the finish) opens the stream with "response.created" and
// "response.in_progress"; finish closes every item and ends with
// "response.completed" carrying the result object ("response.incomplete"
// for a result of status "incomplete"), fail ends with "response.failed".
// Every event is one frame "event: <type>\ndata: <compact JSON>\n\n"
// written to the sink at once, numbered by "sequence_number", which grows
// only when a write succeeds.
//
// One writer serves one request over every route level; when the walk moves
// on while nothing of it reached the client, it starts again from nothing.
//
// Thread safety: WriteLine is called by the router's relay, one call at a
// time (possibly from its hold timer's task), while began() may be asked
// from any thread; restart runs on the handler's task between two router
// calls, finish and fail after the walk returned, when the router writes no
// more.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/answer_reader.h"
#include "ai/types.h"
#include "base/clock.h"
#include "base/error.h"
#include "gateway/dialects/responses_custom_tools.h"
#include "gateway/dialects/responses_namespaces.h"

namespace vastolin::gateway {

class responsesStreamWriter final : public ai::Writer {
 public:
  // out receives the events (the client's flushing sink); model is the
  // client's requested model, shown by the opening events until an upstream
  // chunk names one; responseID is the stream's "resp_" id. now is the
  // clock of "created_at" (the system's when empty); custom names the
  // functions that stand for custom tools, namespaces those that stand for
  // members of namespaces, whose calls every item shows under the member's
  // own name and namespace (showCallNamespace).
  responsesStreamWriter(ai::Writer& out, std::string model, std::string responseID, base::NowFunc now = {},
                        customToolNames custom = {}, toolNamespaces namespaces = {});

  // Bytes without a step carry no chunk: taken and dropped.
  base::Error Write(std::string_view data) override;
  // The error of a failed event write.
  base::Error WriteLine(std::string_view line, const std::shared_ptr<const ai::StreamStep>& step) override;
  // The opening events were begun. Safe from any thread.
  bool began() const { return started_.load(); }
  const std::string& responseID() const { return responseID_; }
  // Back to the state the writer was made in, its id kept: the walk moves
  // on to another route while nothing was written.
  void restart();

  // The stream's end: announces the calls still waiting, in order. finish
  // does it too.
  base::Error announcePending();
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
  // A call as far as the steps showed it, by its place among the answer's
  // calls.
  struct streamCall {
    ai::AnswerCall call{};  // its arguments as far as they came
    int64_t index = 0;      // the upstream's index of its fragments
    bool closed = false;    // a later call took its index over
  };
  // What a call not yet announced awaits.
  enum class callTurn {
    wait,      // more fragments may change its name or kind
    announce,  // it is shown
    pass,      // it is never shown
  };
  // One announced call.
  struct responseStreamTool {
    int64_t OutputIndex = 0;
    std::string ItemID{};
    std::string CallID{};
    std::string Name{};       // the upstream's
    std::string Arguments{};  // as far as the events showed them
    bool Custom = false;      // announced as a custom tool call
    customInputStream Input{};  // a custom tool call's input as far as it came
  };

  base::Error consume(const ai::StreamStep& step);
  base::Error start();
  base::Error openMessage();
  // A piece of the message's text, or of its refusal.
  base::Error emitPartDelta(bool refusal, std::string_view delta);
  base::Error emitCall(const ai::CallStep& s);
  // The turn of the call at, at the end of the stream or before it.
  callTurn turnOf(size_t at, bool end) const;
  // Announces the calls from nextCall_ on whose turn has come, in order.
  base::Error announceReady(bool end);
  base::Error announceTool(size_t at);
  base::Error emitArguments(responseStreamTool& tool, std::string_view arguments);
  // Whether name is only the start of a custom tool's name.
  bool nameMayGrow(std::string_view name) const;
  void withStreamedItems(nlohmann::json& output) const;
  const responseStreamTool* toolByItemID(std::string_view id) const;
  base::Error closeMessage(nlohmann::json& item, int64_t i);
  base::Error closePart(const nlohmann::json& part, const std::string& id, int64_t i, int64_t ci);
  base::Error closeFunctionCall(const nlohmann::json& item, int64_t i);
  base::Error closeCustomToolCall(const nlohmann::json& item, int64_t i);
  base::Error emit(std::string_view type, nlohmann::json object);
  int64_t timeNowUnix() const;

  ai::Writer& out_;
  const std::string requested_;  // the client's model, shown until a chunk names one
  std::string model_;
  const std::string responseID_;
  const customToolNames custom_;
  const toolNamespaces namespaces_;
  base::NowFunc now_;
  int64_t sequence_ = 0;
  std::atomic<bool> started_{false};
  // The message item: its id, output index, and the content index of its
  // text and refusal parts (-1 while not begun).
  std::string textItemID_{};
  int64_t textOutput_ = 0;
  bool messageStarted_ = false;
  int64_t textPart_ = -1;
  int64_t refusalPart_ = -1;
  std::string text_{};
  std::string refusal_{};
  std::vector<streamCall> calls_{};
  size_t nextCall_ = 0;  // the first call neither announced nor passed
  std::map<size_t, responseStreamTool> tools_{};  // the announced calls, by place in calls_
  std::vector<size_t> toolOrder_{};               // in order of announcement
  std::vector<std::string> outputOrder_{};
  int64_t outputIndex_ = 0;
};

}  // namespace vastolin::gateway
